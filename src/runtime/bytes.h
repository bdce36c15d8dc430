// Byte buffers and views shared by every layer, and the wiping storage for secrets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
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
