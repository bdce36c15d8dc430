// Byte buffers and views shared by every layer, and the wiping storage for secrets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ivra {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using MutableByteView = std::span<std::uint8_t>;

inline ByteView as_bytes(std::string_view text) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view as_chars(ByteView bytes) noexcept {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Overwrites memory so that the compiler cannot drop the stores.
void wipe(void* data, std::size_t size) noexcept;
inline void wipe(MutableByteView bytes) noexcept {
    wipe(bytes.data(), bytes.size());
}

// An allocator that wipes what it frees: containers of secrets never leave them behind in the heap.
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        wipe(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        return true;
    }
};

// Memory for large byte buffers that are filled as soon as they grow (received and enciphered records). Growth
// leaves the new bytes uninitialised, and blocks of 64 KiB and more go back to a small cache shared by all threads
// when they are freed, so that a steady stream of records of about the same size allocates and faults in nothing.
namespace bulk {
// Sizes are rounded up to this grain, so that a block freed at one size serves the next request of about that size.
inline constexpr std::size_t grain = std::size_t{64} * 1024;
void* allocate(std::size_t size);
void deallocate(void* block, std::size_t size) noexcept;
// Moves the largest cached block of at most `limit` bytes into this thread's hand and returns its size (0 when
// there is none): the next allocation of that size on this thread takes it. A reader grows into memory the
// process already holds this way, never into memory that only a declared length asks for.
std::size_t hold_cached(std::size_t limit) noexcept;
}  // namespace bulk

template <class T>
struct BulkAllocator {
    using value_type = T;
    BulkAllocator() noexcept = default;
    template <class U>
    BulkAllocator(const BulkAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(bulk::allocate(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { bulk::deallocate(p, n * sizeof(T)); }
    // Growing by resize leaves the new elements uninitialised; they are written right after.
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    template <class U>
    bool operator==(const BulkAllocator<U>&) const noexcept {
        return true;
    }
};

// A byte buffer for records: see BulkAllocator. `resize` does not clear what it adds.
using BulkBytes = std::vector<std::uint8_t, BulkAllocator<std::uint8_t>>;

// Secret bytes (keys, pass phrases). A vector has no inline buffer, so every byte it held is wiped.
using SecureBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

// Secret text (passwords). Holds its characters in a wiping vector, so short texts are wiped as well.
class SecretText {
  public:
    SecretText() = default;
    explicit SecretText(std::wstring_view text) : chars_(text.begin(), text.end()) {}
    SecretText(const SecretText&) = default;
    SecretText& operator=(const SecretText&) = default;
    SecretText(SecretText&&) noexcept = default;
    SecretText& operator=(SecretText&&) noexcept = default;
    ~SecretText() { clear(); }

    std::wstring_view view() const noexcept { return {chars_.data(), chars_.size()}; }
    bool empty() const noexcept { return chars_.empty(); }
    std::size_t size() const noexcept { return chars_.size(); }
    void clear() noexcept {
        wipe(chars_.data(), chars_.size() * sizeof(wchar_t));
        chars_.clear();
    }
    bool operator==(const SecretText& other) const noexcept { return view() == other.view(); }

  private:
    std::vector<wchar_t, WipingAllocator<wchar_t>> chars_;
};

}  // namespace ivra
