#include "platform/users.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/environment.h"

namespace ivra::platform {

namespace {

// Runs one of the reentrant database look-ups, growing its buffer until the record fits.
template <class Record, class Lookup>
std::optional<Record> look_up(Lookup lookup, std::vector<char>& buffer) {
    buffer.resize(1024);
    for (;;) {
        Record record{};
        Record* found = nullptr;
        int rc = lookup(&record, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 4);
            continue;
        }
        if (rc != 0 || found == nullptr) return std::nullopt;
        return record;
    }
}

}  // namespace

std::optional<std::uint32_t> user_id(const std::string& name) {
    std::vector<char> buffer;
    auto record = look_up<passwd>(
        [&](passwd* r, char* b, std::size_t n, passwd** f) { return getpwnam_r(name.c_str(), r, b, n, f); }, buffer);
    if (!record) return std::nullopt;
    return record->pw_uid;
}

std::optional<std::uint32_t> group_id(const std::string& name) {
    std::vector<char> buffer;
    auto record = look_up<group>(
        [&](group* r, char* b, std::size_t n, group** f) { return getgrnam_r(name.c_str(), r, b, n, f); }, buffer);
    if (!record) return std::nullopt;
    return record->gr_gid;
}

std::optional<std::string> user_name(std::uint32_t uid) {
    std::vector<char> buffer;
    auto record = look_up<passwd>(
        [&](passwd* r, char* b, std::size_t n, passwd** f) { return getpwuid_r(uid, r, b, n, f); }, buffer);
    if (!record) return std::nullopt;
    return std::string(record->pw_name);
}

std::optional<std::string> group_name(std::uint32_t gid) {
    std::vector<char> buffer;
    auto record = look_up<group>(
        [&](group* r, char* b, std::size_t n, group** f) { return getgrgid_r(gid, r, b, n, f); }, buffer);
    if (!record) return std::nullopt;
    return std::string(record->gr_name);
}

std::uint32_t effective_user() noexcept {
    return ::geteuid();
}

std::uint32_t effective_group() noexcept {
    return ::getegid();
}

std::string local_user_name() {
    for (const char* variable : {"USERNAME", "USER", "LOGNAME"}) {
        if (auto value = environment(variable)) return *value;
    }
    return user_name(::getuid()).value_or(std::string());
}

}  // namespace ivra::platform
