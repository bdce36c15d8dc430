/*
 * Makes session identifiers from given or random bytes and orders them as unsigned big-endian
 * numbers. Only generated ones enter a process-wide, mutex-guarded registry, which holds plain
 * pointers and owns nothing.
 */
#include "proto/session/session_identifier.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "runtime/exception.h"
#include "runtime/security/random.h"

namespace kyv::proto {

namespace {
std::mutex registry_mutex;                        // guards registry
// An entry must be gone before its object is freed, because generate() dereferences each one.
std::set<const KyvpSessionIdentifier*> registry;  // by address, as generated
constexpr std::wstring_view owner = KyvpSessionIdentifier::class_name;
}  // namespace

std::unique_ptr<KyvpSessionIdentifier> KyvpSessionIdentifier::create(ivra::ByteView bytes) {
    // 65535 bytes still pass, as does an empty view.
    if (bytes.size() > 0xFFFF) throw ivra::IvraIllegalArgumentException(std::wstring(owner), L"Too long.");
    return std::unique_ptr<KyvpSessionIdentifier>(new KyvpSessionIdentifier(ivra::Bytes(bytes.begin(), bytes.end())));
}

std::unique_ptr<KyvpSessionIdentifier> KyvpSessionIdentifier::generate() {
    ivra::Bytes bytes(generated_length);
    ivra::random_bytes(bytes);
    std::unique_ptr<KyvpSessionIdentifier> id(new KyvpSessionIdentifier(std::move(bytes)));
    std::lock_guard lock(registry_mutex);
    // Duplicates are sought by value, since a new object's address says nothing about its bytes.
    // Search and insert share one lock, so two threads can't both register equal identifiers.
    for (const KyvpSessionIdentifier* held : registry) {
        if (*held == *id) throw ivra::IvraIllegalStateException(std::wstring(owner), L"The identifier exists already.");
    }
    registry.insert(id.get());
    return id;
}

void KyvpSessionIdentifier::unregister(const KyvpSessionIdentifier& identifier) {
    std::lock_guard lock(registry_mutex);
    registry.erase(&identifier);
}

bool KyvpSessionIdentifier::is_registered(const KyvpSessionIdentifier& identifier) {
    std::lock_guard lock(registry_mutex);
    // Looks up the address: an equal identifier built by create() isn't found.
    return registry.contains(&identifier);
}

bool KyvpSessionIdentifier::compare(const KyvpSessionIdentifier& other) const {
    const std::size_t n = std::max(bytes_.size(), other.bytes_.size());
    // Right-aligned: the shorter one reads as if led by zero bytes.
    auto at = [n](const ivra::Bytes& b, std::size_t i) -> std::uint8_t {
        // With {01} against {00, 02}, n is 2 and the first has lead 1, so it reads 00 01 and is
        // less.
        const std::size_t lead = n - b.size();
        return i < lead ? 0 : b[i - lead];
    };
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t a = at(bytes_, i);
        const std::uint8_t b = at(other.bytes_, i);
        if (a != b) return a < b;
    }
    // Equal values, including {05} and {00, 05}, are not less either way, as a strict ordering
    // needs.
    return false;
}

}  // namespace kyv::proto
