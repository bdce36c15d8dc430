#include "runtime/file.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "platform/filesystem.h"
#include "runtime/exception.h"
#include "runtime/file_errors.h"
#include "runtime/text.h"

namespace ivra {

namespace {

constexpr std::wstring_view owner = L"ivra::io::IvraFile";

// Errors that mean "no such path": the path or a folder on it is missing, or the name cannot exist.
bool is_missing(int error) noexcept {
    return error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG || error == ELOOP;
}

std::string system_path(const std::wstring& path) {
    return text::to_system(path);
}

// The status of a path; nullopt when it is missing; other failures raise.
std::optional<platform::FileStatus> status_of(const std::wstring& path, bool no_follow,
                                              const file_errors::Action& doing) {
    platform::FileStatus st;
    std::string p = system_path(path);
    int error = no_follow ? platform::link_status(p, st) : platform::file_status(p, st);
    if (error == 0) return st;
    if (is_missing(error)) return std::nullopt;
    file_errors::raise_if_grave(error, owner, doing);
    throw IvraStdException(std::wstring(owner), error);
}

bool has_type(const std::wstring& path, bool no_follow, auto test) {
    auto st = status_of(path, no_follow, file_errors::reading_status);
    return st && test(st->mode);
}

std::wstring strip_trailing_slashes(std::wstring_view path) {
    while (path.size() > 1 && path.back() == L'/') path.remove_suffix(1);
    return std::wstring(path);
}

}  // namespace

IvraFile& IvraFile::operator=(const IvraFile& other) {
    if (this != &other) {
        path_ = other.path_;
        iteration_.reset();
    }
    return *this;
}

IvraFile IvraFile::create_child(std::wstring_view parent, std::wstring_view child) {
    if (child.starts_with(L"./")) child.remove_prefix(2);
    if (child.empty()) return IvraFile(std::wstring(parent));
    if (parent.empty()) return IvraFile(std::wstring(child));
    std::wstring path(parent);
    if (path.back() != L'/') path += L'/';
    path += child;
    return IvraFile(std::move(path));
}

std::optional<IvraFile> IvraFile::get_parent_file() const {
    std::wstring path = strip_trailing_slashes(path_);
    auto slash = path.rfind(L'/');
    if (slash == std::wstring::npos || path == L"/") return std::nullopt;
    if (slash == 0) return IvraFile(L"/");
    std::wstring_view parent(path.data(), slash);
    while (parent.size() > 1 && parent.back() == L'/') parent.remove_suffix(1);
    return IvraFile(std::wstring(parent));
}

namespace {

// No empty, "." or ".." element: the path is its own normal form ("/" included).
bool is_normal(std::wstring_view path) noexcept {
    if (path.empty()) return false;
    if (path == L"/") return true;
    std::size_t start = path.front() == L'/' ? 1 : 0;
    for (;;) {
        std::size_t end = path.find(L'/', start);
        if (end == std::wstring_view::npos) end = path.size();
        const std::wstring_view part = path.substr(start, end - start);
        if (part.empty() || part == L"." || part == L"..") return false;
        if (end == path.size()) return true;
        start = end + 1;
    }
}

}  // namespace

std::wstring normalize_path(std::wstring_view path) {
    if (is_normal(path)) return std::wstring(path);
    bool absolute = !path.empty() && path.front() == L'/';
    std::vector<std::wstring_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(L'/', start);
        if (end == std::wstring_view::npos) end = path.size();
        std::wstring_view part = path.substr(start, end - start);
        if (part == L"..") {
            if (!parts.empty() && parts.back() != L"..") {
                parts.pop_back();
            } else if (!absolute) {
                parts.push_back(part);
            }
        } else if (!part.empty() && part != L".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::wstring out = absolute ? L"/" : L"";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i != 0) out += L'/';
        out += parts[i];
    }
    if (out.empty()) out = L".";
    return out;
}

std::wstring IvraFile::get_normalized_path() const {
    return normalize_path(path_);
}

std::wstring IvraFile::get_absolute_path() const {
    if (is_absolute()) return path_;
    std::string cwd;
    if (int error = platform::current_directory(cwd)) throw IvraStdException(std::wstring(owner), error);
    return create_child(text::from_system(cwd), path_).get_path();
}

std::wstring IvraFile::get_normalized_absolute_path() const {
    return normalize_path(get_absolute_path());
}

std::wstring IvraFile::get_canonical_path() const {
    std::string resolved;
    if (int error = platform::resolve_path(system_path(path_), resolved)) {
        file_errors::raise(error, owner, file_errors::canonical_path, path_);
    }
    return text::from_system(resolved);
}

std::wstring IvraFile::get_name() const {
    std::wstring path = strip_trailing_slashes(path_);
    if (path == L"/") return {};
    auto slash = path.rfind(L'/');
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

std::wstring IvraFile::read_symlink() const {
    std::string target;
    if (int error = platform::read_symlink(system_path(path_), target)) {
        file_errors::raise(error, owner, file_errors::reading_link, path_);
    }
    return text::from_system(target);
}

std::int64_t IvraFile::length() const {
    platform::FileStatus st;
    if (int error = platform::file_status(system_path(path_), st)) {
        file_errors::raise(error, owner, file_errors::reading_status, path_);
    }
    return static_cast<std::int64_t>(st.size);
}

bool IvraFile::exists(bool no_follow) const {
    if (status_of(path_, false, file_errors::reading_status)) return true;
    return no_follow && is_symlink();
}

bool IvraFile::is_file(bool no_follow) const {
    return has_type(path_, no_follow, [](std::uint32_t m) { return S_ISREG(m); });
}
bool IvraFile::is_dir(bool no_follow) const {
    return has_type(path_, no_follow, [](std::uint32_t m) { return S_ISDIR(m); });
}
bool IvraFile::is_symlink() const {
    return has_type(path_, true, [](std::uint32_t m) { return S_ISLNK(m); });
}
bool IvraFile::is_dev(bool no_follow) const {
    return has_type(path_, no_follow, [](std::uint32_t m) { return S_ISCHR(m) || S_ISBLK(m); });
}
bool IvraFile::is_spec(bool no_follow) const {
    return has_type(path_, no_follow, [](std::uint32_t m) { return S_ISFIFO(m) || S_ISSOCK(m); });
}

bool IvraFile::is_empty() const {
    auto st = status_of(path_, false, file_errors::reading_status);
    if (!st) return false;
    if (!S_ISDIR(st->mode)) return st->size == 0;
    int error = 0;
    platform::Directory directory(system_path(path_), error);
    if (error != 0) file_errors::raise(error, owner, file_errors::reading_directory, path_);
    return !directory.next(error).has_value();
}

FileTime IvraFile::last_mod() const {
    platform::FileStatus st;
    if (int error = platform::file_status(system_path(path_), st)) {
        file_errors::raise(error, owner, file_errors::reading_status, path_);
    }
    return {static_cast<std::int64_t>(st.modification.tv_sec), static_cast<std::uint32_t>(st.modification.tv_nsec)};
}

bool IvraFile::is_same_device(const IvraFile& other) const {
    auto mine = status_of(path_, false, file_errors::reading_status);
    auto theirs = status_of(other.path_, false, file_errors::reading_status);
    return mine && theirs && mine->device == theirs->device;
}

bool IvraFile::can_read() const {
    throw IvraRuntimeException(std::wstring(owner), L"Not implemented.");
}
bool IvraFile::can_write() const {
    throw IvraRuntimeException(std::wstring(owner), L"Not implemented.");
}
bool IvraFile::can_execute() const {
    throw IvraRuntimeException(std::wstring(owner), L"Not implemented.");
}

bool IvraFile::mkdir() const {
    int error = platform::make_directory(system_path(path_), 0777);
    if (error == 0) return true;
    if (error == EEXIST && is_dir()) return true;
    return file_errors::log_failure(error, owner, file_errors::making_directory, path_);
}

bool IvraFile::mkdirs() const {
    int error = platform::make_directory(system_path(path_), 0777);
    if (error == 0) return true;
    if (error == EEXIST && is_dir()) return true;
    if (error == ENOENT) {
        // Make the missing parents first (a parent that fails has logged why), then this one.
        auto parent = get_parent_file();
        if (parent && !parent->mkdirs()) return false;
        error = platform::make_directory(system_path(path_), 0777);
        if (error == 0 || (error == EEXIST && is_dir())) return true;
    }
    return file_errors::log_failure(error, owner, file_errors::making_directories, path_);
}

bool IvraFile::mklink(const std::wstring& existing) const {
    int error = platform::make_hard_link(system_path(existing), system_path(path_));
    return error == 0 || file_errors::log_failure(error, owner, file_errors::making_hard_link, path_);
}

bool IvraFile::mksymlink(const std::wstring& target) const {
    int error = platform::make_symlink(system_path(target), system_path(path_));
    return error == 0 || file_errors::log_failure(error, owner, file_errors::making_symlink, path_);
}

bool IvraFile::mkdev(std::uint32_t mode, std::uint64_t device) const {
    if (!S_ISCHR(mode) && !S_ISBLK(mode)) {
        throw IvraIllegalArgumentException(std::wstring(owner), L"The mode is not one of a device.");
    }
    int error = platform::make_node(system_path(path_), static_cast<mode_t>(mode), device);
    return error == 0 || file_errors::log_failure(error, owner, file_errors::making_device, path_);
}

bool IvraFile::mkspec(std::uint32_t mode) const {
    if (!S_ISFIFO(mode) && !S_ISSOCK(mode)) {
        throw IvraIllegalArgumentException(std::wstring(owner), L"The mode is not one of a special file.");
    }
    int error = platform::make_node(system_path(path_), static_cast<mode_t>(mode), 0);
    return error == 0 || file_errors::log_failure(error, owner, file_errors::making_special, path_);
}

bool IvraFile::rename_to(const IvraFile& destination) const {
    int error = platform::rename_path(system_path(path_), system_path(destination.path_));
    return error == 0 || file_errors::log_failure(error, owner, file_errors::renaming, path_);
}

bool IvraFile::delete_file() const {
    std::string p = system_path(path_);
    int error = platform::remove_file(p);
    if (error == EISDIR || error == EPERM) {
        // unlink refuses directories (EISDIR on Linux, EPERM elsewhere); a directory goes with rmdir.
        platform::FileStatus st;
        if (platform::link_status(p, st) == 0 && S_ISDIR(st.mode)) error = platform::remove_directory(p);
    }
    if (error == 0 || error == ENOENT) return true;
    return file_errors::log_failure(error, owner, file_errors::deleting, path_);
}

void IvraFile::reset_dir_it(NameFilter filter) {
    auto iteration = std::make_unique<Iteration>();
    iteration->filter = std::move(filter);
    int error = 0;
    auto directory = std::make_unique<platform::Directory>(system_path(path_), error);
    if (error == 0) {
        iteration->directory = std::move(directory);
    } else if (!is_missing(error)) {
        file_errors::raise_if_grave(error, owner, file_errors::reading_directory);
        iteration->error = error;
    }
    iteration_ = std::move(iteration);
}

void IvraFile::finish_dir_it() noexcept {
    iteration_.reset();
}

bool IvraFile::has_next_file() {
    if (!iteration_) throw IvraIllegalStateException(std::wstring(owner), L"The iteration was not reset.");
    Iteration& it = *iteration_;
    while (!it.pending && it.directory) {
        int error = 0;
        auto name = it.directory->next(error);
        if (!name) {
            if (error != 0) file_errors::raise(error, owner, file_errors::reading_directory, path_);
            it.directory.reset();
            break;
        }
        std::wstring wide = text::from_system(*name);
        if (!it.filter || it.filter(wide)) it.pending = std::move(wide);
    }
    return it.pending.has_value();
}

std::optional<IvraFile> IvraFile::next_file() {
    if (!has_next_file()) return std::nullopt;
    IvraFile child = create_child(path_, *iteration_->pending);
    iteration_->pending.reset();
    return child;
}

void IvraFile::read_attrs(IvraFileAttributes& attributes, bool follow_links, std::uint32_t options) const {
    // A link describes itself only through the attribute record's own reader; here it is followed or refused.
    if (!follow_links && is_symlink()) {
        throw IvraIllegalArgumentException(std::wstring(owner), L"A symbolic link is read only by following it.");
    }
    attributes.load_stat(path_, options, follow_links);
}

void IvraFile::write_attrs(std::uint8_t type, ByteView bytes) const {
    IvraFileAttributes(type, bytes).save(path_);
}

}  // namespace ivra
