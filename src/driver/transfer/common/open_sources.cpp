/*
 * Counts for the whole process how many live marks each file has, keyed by device and inode so
 * that different paths to one file share an entry. A marking constructor adds one and the
 * destructor takes it away, while is_open_source only looks whether the entry exists. One mutex
 * covers all these steps.
 */
#include "driver/transfer/common/open_sources.h"

#include <map>
#include <mutex>
#include <utility>

#include "platform/filesystem.h"
#include "runtime/text.h"

namespace kyv::driver::transfer {

namespace {
std::mutex registry_mutex;
std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint32_t> registry;  // guarded by registry_mutex

bool identify(const std::wstring& path, std::uint64_t& device, std::uint64_t& inode) {
    ivra::platform::FileStatus status;
    if (ivra::platform::file_status(ivra::text::to_utf8(path), status) != 0) return false;
    device = status.device;
    inode = status.inode;
    return true;
}
}  // namespace

KyvdtOpenSources::Mark::Mark(const std::wstring& path) {
    // A failed lookup leaves held_ false, so the destructor takes nothing away.
    if (!identify(path, device_, inode_)) return;
    std::lock_guard lock(registry_mutex);
    ++registry[{device_, inode_}];
    held_ = true;
}

KyvdtOpenSources::Mark::Mark(std::uint64_t device, std::uint64_t inode) : device_(device), inode_(inode) {
    std::lock_guard lock(registry_mutex);
    ++registry[{device_, inode_}];
    held_ = true;
}

KyvdtOpenSources::Mark::Mark(Mark&& other) noexcept
    : held_(std::exchange(other.held_, false)), device_(other.device_), inode_(other.inode_) {}

KyvdtOpenSources::Mark& KyvdtOpenSources::Mark::operator=(Mark&& other) noexcept {
    if (this != &other) {
        // The old mark moves into a local that gives up its count at the end of this block;
        // overwriting the fields alone would leave that count behind.
        Mark released(std::move(*this));
        held_ = std::exchange(other.held_, false);
        device_ = other.device_;
        inode_ = other.inode_;
    }
    return *this;
}

KyvdtOpenSources::Mark::~Mark() {
    if (!held_) return;
    std::lock_guard lock(registry_mutex);
    auto found = registry.find({device_, inode_});
    // With two marks on one file the first release leaves 1 and the entry stays; the second
    // reaches 0 and removes it.
    if (found != registry.end() && --found->second == 0) registry.erase(found);
}

bool KyvdtOpenSources::is_open_source(const std::wstring& path) {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    if (!identify(path, device, inode)) return false;
    return is_open_source(device, inode);
}

bool KyvdtOpenSources::is_open_source(std::uint64_t device, std::uint64_t inode) {
    std::lock_guard lock(registry_mutex);
    return registry.contains({device, inode});
}

}  // namespace kyv::driver::transfer
