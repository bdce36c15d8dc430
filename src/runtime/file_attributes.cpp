#include "runtime/file_attributes.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <map>

#include "platform/filesystem.h"
#include "platform/users.h"
#include "runtime/charset.h"
#include "runtime/exception.h"
#include "runtime/file.h"
#include "runtime/file_errors.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "runtime/wire.h"

namespace ivra {

namespace {

constexpr std::wstring_view owner = L"ivra::io::IvraFileAttributes";

[[noreturn]] void malformed(std::wstring_view what, std::source_location where) {
    throw IvraIllegalArgumentException(std::wstring(owner),
                                       L"The attribute record is malformed (" + std::wstring(what) + L").", where);
}

FileTime read_time(WireReader& in) {
    FileTime t;
    t.seconds = in.i64();
    t.nanoseconds = in.u32();
    return t;
}

void write_time(WireWriter& out, const FileTime& t) {
    out.i64(t.seconds).u32(t.nanoseconds);
}

// The id of an owner or group name, remembered for a few seconds on each thread: every look-up reads the whole
// user database, and a copy gives the same few names to every file. A name the database lacks is remembered too.
// The name asked last is found again without a search, and its age is read from the clock once in a few uses.
std::optional<std::uint32_t> id_of_name(const std::string& host_name,
                                        std::optional<std::uint32_t> (*look_up)(const std::string&)) {
    using Clock = std::chrono::steady_clock;
    constexpr auto kept_for = std::chrono::seconds(5);
    constexpr unsigned uses_between_clock_reads = 64;
    struct Known {
        std::optional<std::uint32_t> id;
        Clock::time_point looked;
        unsigned uses = 0;
    };
    struct Names {
        std::map<std::string, Known, std::less<>> by_name;
        std::pair<const std::string, Known>* last = nullptr;
    };
    // By look-up (users or groups), then by name: a name seen before is found without a copy of it.
    thread_local std::map<decltype(look_up), Names> known;
    auto& names = known[look_up];
    auto* at = names.last;
    if (at == nullptr || at->first != host_name) {
        auto found = names.by_name.find(host_name);
        const bool added = found == names.by_name.end();
        if (added) found = names.by_name.emplace(host_name, Known{}).first;
        at = &*found;
        names.last = at;
        if (added) at->second.looked = Clock::time_point::min();
        at->second.uses = uses_between_clock_reads;
    }
    Known& entry = at->second;
    if (++entry.uses >= uses_between_clock_reads) {
        entry.uses = 0;
        if (const auto now = Clock::now(); entry.looked == Clock::time_point::min() || now - entry.looked > kept_for) {
            entry.id = look_up(text::to_system(string::from_host_bytes(host_name)));
            entry.looked = now;
        }
    }
    return entry.id;
}

// A text of a 16-bit length and its bytes, read straight into the string.
std::string sized16_text(WireReader& in) {
    const std::size_t length = in.u16();
    const ByteView text = in.view(length);
    return {text.begin(), text.end()};
}

FileTime from_timespec(const timespec& t) {
    return {static_cast<std::int64_t>(t.tv_sec), static_cast<std::uint32_t>(t.tv_nsec)};
}

timespec to_timespec(const std::optional<FileTime>& t) {
    timespec out{};
    if (!t) {
        out.tv_nsec = UTIME_OMIT;
    } else {
        out.tv_sec = static_cast<time_t>(t->seconds);
        out.tv_nsec = static_cast<long>(t->nanoseconds);
    }
    return out;
}

}  // namespace

std::uint32_t AttributeFields::presence() const noexcept {
    std::uint32_t word = 0;
    if (mode) word |= attr::mode;
    if (uid) word |= attr::uid;
    if (gid) word |= attr::gid;
    if (mtime) word |= attr::mtime;
    if (atime) word |= attr::atime;
    if (wn_ctime) word |= attr::wn_ctime;
    if (wn_attr) word |= attr::wn_attr;
    if (size) word |= attr::size;
    if (device) word |= attr::device;
    if (owner_name) word |= attr::owner_name;
    if (group_name) word |= attr::group_name;
    if (exec_keep_mode) word |= attr::exec_keep;
    return word;
}

void IvraFileAttributes::load_bytes(std::uint8_t type, ByteView bytes) {
    AttributeFields f;
    if (type == attr::posix_type) {
        WireReader in(bytes, &malformed);
        std::uint32_t word = in.u32();
        if ((word & ~attr::known) != 0) in.fail(L"unknown fields");
        if (word & attr::mode) f.mode = in.u16();
        if (word & attr::uid) f.uid = in.u32();
        if (word & attr::gid) f.gid = in.u32();
        if (word & attr::mtime) f.mtime = read_time(in);
        if (word & attr::atime) f.atime = read_time(in);
        if (word & attr::wn_ctime) f.wn_ctime = read_time(in);
        if (word & attr::wn_attr) f.wn_attr = in.u32();
        if (word & attr::size) f.size = in.u64();
        if (word & attr::device) f.device = in.u64();
        if (word & attr::owner_name) f.owner_name = sized16_text(in);
        if (word & attr::group_name) f.group_name = sized16_text(in);
        if (word & attr::exec_keep) f.exec_keep_mode = in.u16();
        if (!in.empty()) in.fail(L"bytes after the last field");
    }
    fields_ = std::move(f);
}

void IvraFileAttributes::set_posix(AttributeFields fields) {
    fields_ = std::move(fields);
}

Bytes IvraFileAttributes::to_bytes() const {
    const AttributeFields& f = fields();
    Bytes bytes;
    // The fixed fields take at most 62 bytes: one allocation for a record without names.
    bytes.reserve(64 + (f.owner_name ? f.owner_name->size() + 2 : 0) + (f.group_name ? f.group_name->size() + 2 : 0));
    WireWriter out(bytes, &malformed);
    out.u32(f.presence());
    if (f.mode) out.u16(*f.mode);
    if (f.uid) out.u32(*f.uid);
    if (f.gid) out.u32(*f.gid);
    if (f.mtime) write_time(out, *f.mtime);
    if (f.atime) write_time(out, *f.atime);
    if (f.wn_ctime) write_time(out, *f.wn_ctime);
    if (f.wn_attr) out.u32(*f.wn_attr);
    if (f.size) out.u64(*f.size);
    if (f.device) out.u64(*f.device);
    if (f.owner_name) out.sized16(as_bytes(*f.owner_name));
    if (f.group_name) out.sized16(as_bytes(*f.group_name));
    if (f.exec_keep_mode) out.u16(*f.exec_keep_mode);
    return bytes;
}

const AttributeFields& IvraFileAttributes::fields() const {
    if (!fields_) {
        throw IvraIllegalStateException(std::wstring(owner),
                                        L"A buffer where the information should be saved is null.");
    }
    return *fields_;
}

AttributeFields& IvraFileAttributes::mutable_fields() {
    fields();
    return *fields_;
}

void IvraFileAttributes::load_stat(const std::wstring& path, std::uint32_t options, bool follow_links) {
    platform::FileStatus st;
    std::string system_path = text::to_system(path);
    int error = follow_links ? platform::file_status(system_path, st) : platform::link_status(system_path, st);
    if (error != 0) file_errors::raise(error, owner, file_errors::reading_status, path);
    load_status(st, options);
}

void IvraFileAttributes::load_status(const platform::FileStatus& st, std::uint32_t options) {
    AttributeFields f;
    f.mode = static_cast<std::uint16_t>(st.mode);
    f.uid = st.uid;
    f.gid = st.gid;
    f.mtime = from_timespec(st.modification);
    f.atime = from_timespec(st.access);
    f.wn_attr = attr::wn_archive | ((st.mode & 0222) == 0 ? attr::wn_read_only : 0);
    if (options & attr::size) f.size = st.size;
    bool is_device = S_ISCHR(st.mode) || S_ISBLK(st.mode);
    if ((options & attr::device) && is_device) f.device = st.represented;
    if (options & attr::owner_name) {
        if (auto name = platform::user_name(st.uid)) f.owner_name = string::to_host_bytes(text::from_system(*name));
    }
    if (options & attr::group_name) {
        if (auto name = platform::group_name(st.gid)) f.group_name = string::to_host_bytes(text::from_system(*name));
    }
    set_posix(std::move(f));
}

namespace {
// An entry named by its path.
struct ByPath {
    std::string path;
    int status(platform::FileStatus& st) const { return platform::link_status(path, st); }
    int owner(uid_t uid, gid_t gid, bool link) const { return platform::change_owner(path, uid, gid, link); }
    int mode(mode_t mode) const { return platform::change_mode(path, mode); }
    int times(const timespec& a, const timespec& m, bool link) const {
        return platform::change_times(path, a, m, link);
    }
};
// An entry named in an open directory.
struct InDirectory {
    const platform::DirectoryHandle& directory;
    const std::string& name;
    int status(platform::FileStatus& st) const { return directory.status(name, st, false); }
    int owner(uid_t uid, gid_t gid, bool link) const { return directory.change_owner(name, uid, gid, link); }
    int mode(mode_t mode) const { return directory.change_mode(name, mode); }
    int times(const timespec& a, const timespec& m, bool link) const {
        return directory.change_times(name, a, m, link);
    }
};
}  // namespace

void IvraFileAttributes::save(const std::wstring& path) const {
    const auto named = [&] { return path; };
    apply(ByPath{text::to_system(path)}, named, nullptr);
}

bool IvraFileAttributes::save_at(const platform::DirectoryHandle& directory, const std::string& name,
                                 const std::wstring& path, platform::FileStatus* status) const {
    const auto named = [&] { return path; };
    return apply(InDirectory{directory, name}, named, status);
}

bool IvraFileAttributes::save_at_normalized(const platform::DirectoryHandle& directory, const std::string& name,
                                            const std::wstring& path, platform::FileStatus* status) const {
    const auto named = [&] { return normalize_path(path); };
    return apply(InDirectory{directory, name}, named, status);
}

namespace {
// The coarsest power of ten nanoseconds (a second at most) that divides every time of a status. A file system
// keeps times on a grain of a power of ten, so its grain is no coarser than this.
long grain_bound(const platform::FileStatus& st) {
    long grain = 1000000000L;
    for (const long ns : {st.access.tv_nsec, st.modification.tv_nsec, st.change.tv_nsec}) {
        while (grain > 1 && ns % grain != 0) grain /= 10;
    }
    return grain;
}

// Whether a time set on the file is stored as it was given: on the grain, and within the range of every file
// system (outside it some clamp).
bool stored_as_given(const timespec& t, long grain) {
    return t.tv_sec >= 0 && t.tv_sec <= std::numeric_limits<std::int32_t>::max() && t.tv_nsec % grain == 0;
}
}  // namespace

template <typename Entry, typename PathOf>
bool IvraFileAttributes::apply(const Entry& entry, const PathOf& path_of, platform::FileStatus* known) const {
    const AttributeFields& f = fields();
    platform::FileStatus looked;
    platform::FileStatus& st = known != nullptr ? *known : looked;
    if (known == nullptr) {
        if (int error = entry.status(st)) {
            file_errors::raise(error, owner, file_errors::applying_attributes, path_of());
        }
    }
    bool link = S_ISLNK(st.mode);
    // Whether `st` still describes the entry after each change made below.
    bool kept = true;
    const long grain = grain_bound(st);

    // Owner: by name, else by id.
    std::optional<std::uint32_t> uid = f.uid;
    std::optional<std::uint32_t> gid = f.gid;
    if (f.owner_name) {
        if (auto id = id_of_name(*f.owner_name, &platform::user_id)) uid = id;
    }
    if (f.group_name) {
        if (auto id = id_of_name(*f.group_name, &platform::group_id)) gid = id;
    }
    bool new_uid = uid && *uid != st.uid;
    bool new_gid = gid && *gid != st.gid;
    if (new_uid || new_gid) {
        int error = entry.owner(new_uid ? *uid : static_cast<uid_t>(-1), new_gid ? *gid : static_cast<gid_t>(-1), link);
        // An owner that the process may not give is left, and so is a group of which it is no member; the rest
        // of the record is applied all the same.
        if (error == EPERM && new_uid) {
            log_info(owner, L"The owner %u was not given to a file%ls", *uid, file_errors::detail(path_of(), error));
            new_uid = false;
            error = new_gid ? entry.owner(static_cast<uid_t>(-1), *gid, link) : 0;
        }
        if (error == EPERM && new_gid) {
            log_info(owner, L"The group %u was not given to a file%ls", *gid, file_errors::detail(path_of(), error));
            new_gid = false;
            error = 0;
        }
        if (error != 0) file_errors::raise(error, owner, file_errors::applying_attributes, path_of());
        if (new_uid) st.uid = *uid;
        if (new_gid) st.gid = *gid;
        // A change of owner may clear the set-id bits.
        if ((st.mode & (S_ISUID | S_ISGID)) != 0) kept = false;
    }

    // Mode: a link has none of its own.
    if (!link) {
        std::uint32_t current = st.mode & 07777;
        std::uint32_t mode = f.mode ? (*f.mode & 07777u) : current;
        // Executability is kept for a file whose mode the record leaves: a mode applied brings the source's.
        if (f.exec_keep_mode && !f.mode && !S_ISDIR(st.mode)) mode = keep_executability(current, *f.exec_keep_mode);
        if (f.wn_attr && (*f.wn_attr & attr::wn_read_only)) mode &= ~0222u;
        // A mode already there is not set again, unless a change of owner may have cleared its set-id bits.
        if (mode != current || (f.mode && (new_uid || new_gid))) {
            if (int error = entry.mode(static_cast<mode_t>(mode))) {
                file_errors::raise(error, owner, file_errors::applying_attributes, path_of());
            }
            st.mode = (st.mode & S_IFMT) | mode;
            // The system may drop a set-id or sticky bit that the process may not set.
            if ((mode & 07000) != 0) kept = false;
        }
    }

    if (f.mtime || f.atime) {
        const timespec access = to_timespec(f.atime);
        const timespec modification = to_timespec(f.mtime);
        if (int error = entry.times(access, modification, link)) {
            file_errors::raise(error, owner, file_errors::applying_attributes, path_of());
        }
        if (f.atime) {
            kept = kept && stored_as_given(access, grain);
            st.access = access;
        }
        if (f.mtime) {
            kept = kept && stored_as_given(modification, grain);
            st.modification = modification;
        }
    }
    return known != nullptr && kept;
}

void IvraFileAttributes::replace_by_owner_name(std::wstring_view name) {
    AttributeFields& f = mutable_fields();
    if (!f.uid) throw IvraIllegalStateException(std::wstring(owner), L"No owner id is present.");
    if (f.owner_name) {
        log_debug(owner, L"replace_by_owner_name replaced=%ls, by=%ls.", string::from_host_bytes(*f.owner_name),
                  std::wstring(name));
    } else {
        log_debug(owner, L"replace_by_owner_name replaced=null, by=%ls.", std::wstring(name));
    }
    f.owner_name = string::to_host_bytes(name);
}

void IvraFileAttributes::replace_by_group_name(std::wstring_view name) {
    AttributeFields& f = mutable_fields();
    if (!f.gid) throw IvraIllegalStateException(std::wstring(owner), L"No group id is present.");
    if (f.group_name) {
        log_debug(owner, L"replace_by_group_name replaced=%ls, by=%ls.", string::from_host_bytes(*f.group_name),
                  std::wstring(name));
    } else {
        log_debug(owner, L"replace_by_group_name replaced=(null), by=%ls.", std::wstring(name));
    }
    f.group_name = string::to_host_bytes(name);
}

void IvraFileAttributes::replace_by_uid(std::uint32_t uid) {
    AttributeFields& f = mutable_fields();
    if (!f.uid) throw IvraIllegalStateException(std::wstring(owner), L"No owner id is present.");
    log_debug(owner, L"replace_by_uid replaced=%d, by=%d.", *f.uid, uid);
    f.uid = uid;
}

void IvraFileAttributes::replace_by_gid(std::uint32_t gid) {
    AttributeFields& f = mutable_fields();
    if (!f.gid) throw IvraIllegalStateException(std::wstring(owner), L"No group id is present.");
    log_debug(owner, L"replace_by_gid replaced=%d, by=%d.", *f.gid, gid);
    f.gid = gid;
}

std::wstring IvraFileAttributes::to_string() const {
    if (!fields_) return L"(none)";
    const AttributeFields& f = *fields_;
    auto time_text = [](const FileTime& t) { return format_printf(L"%lld.%09u", t.seconds, t.nanoseconds); };
    std::wstring out = format_printf(L"flags=0x%08x", f.presence());
    if (f.mode) out += format_printf(L" mode=%06o(%ls)", *f.mode, permission_text(*f.mode));
    if (f.uid) out += format_printf(L" uid=%u", *f.uid);
    if (f.gid) out += format_printf(L" gid=%u", *f.gid);
    if (f.mtime) out += L" mtime=" + time_text(*f.mtime);
    if (f.atime) out += L" atime=" + time_text(*f.atime);
    if (f.wn_ctime) out += L" ctime=" + time_text(*f.wn_ctime);
    if (f.wn_attr) out += format_printf(L" attr=0x%08x", *f.wn_attr);
    if (f.size) out += format_printf(L" size=%llu", *f.size);
    if (f.device) out += format_printf(L" device=0x%llx", *f.device);
    if (f.owner_name) out += L" owner=" + string::from_host_bytes(*f.owner_name);
    if (f.group_name) out += L" group=" + string::from_host_bytes(*f.group_name);
    if (f.exec_keep_mode) out += format_printf(L" exec_keep=%04o", *f.exec_keep_mode);
    return out;
}

std::wstring permission_text(std::uint32_t mode) {
    std::wstring text = L"rwxrwxrwx";
    for (int i = 0; i < 9; ++i) {
        if ((mode & (0400u >> i)) == 0) text[static_cast<std::size_t>(i)] = L'-';
    }
    auto special = [&](std::uint32_t bit, std::size_t at, wchar_t set, wchar_t set_without_x) {
        if (mode & bit) text[at] = text[at] == L'x' ? set : set_without_x;
    };
    special(S_ISUID, 2, L's', L'S');
    special(S_ISGID, 5, L's', L'S');
    special(S_ISVTX, 8, L't', L'T');
    return text;
}

std::uint32_t keep_executability(std::uint32_t destination_mode, std::uint32_t source_mode) noexcept {
    std::uint32_t mode = destination_mode & ~0111u;
    if ((source_mode & 0111u) != 0) mode |= (destination_mode & 0444u) >> 2;
    return mode;
}

}  // namespace ivra
