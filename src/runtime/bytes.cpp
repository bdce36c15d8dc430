#include "runtime/bytes.h"

#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace ivra {

void wipe(void* data, std::size_t size) noexcept {
    if (data != nullptr && size != 0) explicit_bzero(data, size);
}

namespace bulk {
namespace {

// The cache keeps at most this many bytes in blocks of at most a quarter of it.
constexpr std::size_t cache_limit = std::size_t{32} * 1024 * 1024;

struct Block {
    void* data;
    std::size_t size;
};

struct Cache {
    std::mutex mutex;
    std::vector<Block> blocks;
    std::size_t bytes = 0;
};

Cache& cache() {
    static Cache* const instance = new Cache;  // never destroyed: blocks may be freed while the program ends
    return *instance;
}

// A block taken out of the cache for this thread's next allocation of its size.
struct Hand : Block {
    Hand() : Block{nullptr, 0} {}
    Hand(const Hand&) = delete;
    Hand& operator=(const Block& b) noexcept {
        data = b.data;
        size = b.size;
        return *this;
    }
    ~Hand() { ::operator delete(data); }
};
thread_local Hand hand;

std::size_t rounded(std::size_t size) noexcept {
    return size < grain ? size : (size + grain - 1) / grain * grain;
}

}  // namespace

void* allocate(std::size_t size) {
    size = rounded(size);
    if (size < grain) return ::operator new(size);
    if (hand.data != nullptr && hand.size == size) return std::exchange(hand.data, nullptr);
    Cache& c = cache();
    {
        std::lock_guard lock(c.mutex);
        for (std::size_t i = c.blocks.size(); i-- > 0;) {
            if (c.blocks[i].size != size) continue;
            void* data = c.blocks[i].data;
            c.blocks[i] = c.blocks.back();
            c.blocks.pop_back();
            c.bytes -= size;
            return data;
        }
    }
    return ::operator new(size);
}

void deallocate(void* block, std::size_t size) noexcept {
    if (block == nullptr) return;
    size = rounded(size);
    if (size >= grain && size <= cache_limit / 4) {
        Cache& c = cache();
        std::lock_guard lock(c.mutex);
        if (c.bytes + size <= cache_limit) {
            try {
                c.blocks.push_back({block, size});
                c.bytes += size;
                return;
            } catch (const std::bad_alloc&) {
            }
        }
    }
    ::operator delete(block);
}

std::size_t hold_cached(std::size_t limit) noexcept {
    limit = rounded(limit);
    if (hand.data != nullptr) {
        if (hand.size <= limit) return hand.size;
        deallocate(std::exchange(hand.data, nullptr), hand.size);
    }
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    std::size_t best = c.blocks.size();
    for (std::size_t i = 0; i < c.blocks.size(); ++i) {
        if (c.blocks[i].size <= limit && (best == c.blocks.size() || c.blocks[i].size > c.blocks[best].size)) best = i;
    }
    if (best == c.blocks.size()) return 0;
    hand = c.blocks[best];
    c.blocks[best] = c.blocks.back();
    c.blocks.pop_back();
    c.bytes -= hand.size;
    return hand.size;
}

}  // namespace bulk

}  // namespace ivra
