/*
 * Carries out path operations in two forms: free functions that resolve a whole path, and
 * DirectoryHandle methods that resolve a name from a directory already open. The usual shape is to
 * take a fault, make one system call and turn its outcome into 0 or an errno value, with stat
 * results copied into FileStatus by fill. open_path and remove_tree are built from the
 * single-entry methods, so faults armed for those calls strike inside them too. Directory reads
 * names from a stream with its own descriptor, and its constructor's error must be checked before
 * the first name is asked for.
 */
#include "platform/filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "platform/fault.h"

namespace ivra::platform {

namespace {

void fill(const struct stat& st, FileStatus& out) noexcept {
    out.mode = st.st_mode;
    out.uid = st.st_uid;
    out.gid = st.st_gid;
    out.size = static_cast<std::uint64_t>(st.st_size);
    out.device = st.st_dev;
    out.represented = st.st_rdev;
    out.inode = st.st_ino;
    out.links = st.st_nlink;
    out.access = st.st_atim;
    out.modification = st.st_mtim;
    out.change = st.st_ctim;
}

// Reads errno for the call whose return value is passed in, so nothing that could change errno may
// run between the two.
int result(int rc) noexcept {
    return rc == 0 ? 0 : errno;
}

// The target of the link at `path` below the folder `dir` (AT_FDCWD: the current one), however long it is.
int read_symlink_at(int dir, const std::string& path, std::string& target) noexcept {
    if (int e = take_fault(Call::readlink)) return e;
    try {
        std::vector<char> buffer(256);
        for (;;) {
            const ssize_t n = ::readlinkat(dir, path.c_str(), buffer.data(), buffer.size());
            if (n < 0) return errno;
            // readlinkat cuts a long target short without an error and adds no terminator, so only
            // a count below the buffer size proves that the target is whole. A target of exactly
            // 256 bytes fills the first buffer, is read again into 512 bytes and is accepted
            // there.
            if (static_cast<std::size_t>(n) < buffer.size()) {
                target.assign(buffer.data(), static_cast<std::size_t>(n));
                return 0;
            }
            buffer.resize(buffer.size() * 2);
        }
    } catch (const std::bad_alloc&) {
        // The function is noexcept, so a failed allocation has to be turned into an errno value
        // here or it would end the program.
        return ENOMEM;
    }
}

}  // namespace

int file_status(const std::string& path, FileStatus& out) noexcept {
    if (int e = take_fault(Call::stat)) return e;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno;
    // Reached only on success; after a failure `out` keeps what it held before.
    fill(st, out);
    return 0;
}

int link_status(const std::string& path, FileStatus& out) noexcept {
    if (int e = take_fault(Call::lstat)) return e;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno;
    fill(st, out);
    return 0;
}

int open_file_status(int fd, FileStatus& out) noexcept {
    if (int e = take_fault(Call::stat)) return e;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    fill(st, out);
    return 0;
}

int make_directory(const std::string& path, mode_t mode) noexcept {
    if (int e = take_fault(Call::mkdir)) return e;
    return result(::mkdir(path.c_str(), mode));
}

int remove_directory(const std::string& path) noexcept {
    if (int e = take_fault(Call::rmdir)) return e;
    return result(::rmdir(path.c_str()));
}

int remove_file(const std::string& path) noexcept {
    if (int e = take_fault(Call::unlink)) return e;
    return result(::unlink(path.c_str()));
}

int rename_path(const std::string& from, const std::string& to) noexcept {
    if (int e = take_fault(Call::rename)) return e;
    return result(::rename(from.c_str(), to.c_str()));
}

int make_symlink(const std::string& target, const std::string& path) noexcept {
    if (int e = take_fault(Call::symlink)) return e;
    return result(::symlink(target.c_str(), path.c_str()));
}

int read_symlink(const std::string& path, std::string& target) noexcept {
    // AT_FDCWD makes a relative path start at the current directory, as readlink(2) does.
    return read_symlink_at(AT_FDCWD, path, target);
}

int make_hard_link(const std::string& existing, const std::string& path) noexcept {
    if (int e = take_fault(Call::link)) return e;
    return result(::link(existing.c_str(), path.c_str()));
}

int make_node(const std::string& path, mode_t mode, std::uint64_t device) noexcept {
    if (int e = take_fault(Call::mknod)) return e;
    return result(::mknod(path.c_str(), mode, static_cast<dev_t>(device)));
}

int change_mode(const std::string& path, mode_t mode) noexcept {
    if (int e = take_fault(Call::chmod)) return e;
    return result(::chmod(path.c_str(), mode));
}

int change_owner(const std::string& path, uid_t uid, gid_t gid, bool no_follow) noexcept {
    if (int e = take_fault(Call::chown)) return e;
    return result(no_follow ? ::lchown(path.c_str(), uid, gid) : ::chown(path.c_str(), uid, gid));
}

int change_times(const std::string& path, const timespec& access, const timespec& modification,
                 bool no_follow) noexcept {
    if (int e = take_fault(Call::utimens)) return e;
    const timespec times[2] = {access, modification};
    return result(::utimensat(AT_FDCWD, path.c_str(), times, no_follow ? AT_SYMLINK_NOFOLLOW : 0));
}

int resolve_path(const std::string& path, std::string& out) noexcept {
    if (int e = take_fault(Call::realpath)) return e;
    // realpath and getcwd allocate their answers with malloc.
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    // A null answer means that realpath failed and set errno; otherwise the pointer frees the
    // malloc'd text on each way out, including a failed copy into `out`.
    if (!resolved) return errno;
    int error = 0;
    try {
        out = resolved.get();
    } catch (const std::bad_alloc&) {
        error = ENOMEM;
    }
    return error;
}

DirectoryHandle DirectoryHandle::open(const std::string& path, int& error) noexcept {
    error = take_fault(Call::opendir);
    if (error != 0) return {};
    int fd;
    do {
        // O_DIRECTORY makes the open fail with ENOTDIR when the path leads to something else, so a
        // valid handle is known to be a directory.
        fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    error = fd < 0 ? errno : 0;
    return DirectoryHandle(Fd(fd));
}

DirectoryHandle DirectoryHandle::open_directory(const std::string& name, bool follow, int& error) const noexcept {
    error = take_fault(Call::opendir);
    if (error != 0) return {};
    int fd;
    do {
        // O_NOFOLLOW guards only the last element of a name, which is why open_path passes its
        // elements one by one.
        fd = ::openat(fd_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    } while (fd < 0 && errno == EINTR);
    error = fd < 0 ? errno : 0;
    return DirectoryHandle(Fd(fd));
}

// Walks down by opening each element from the handle of the one before. Elements are checked as
// they are reached, and directories already made stay when a later element fails: with `make`,
// "a/.." creates "a" and then gives EINVAL.
DirectoryHandle DirectoryHandle::open_path(const std::string& relative, bool make, mode_t mode,
                                           int& error) const noexcept {
    error = 0;
    std::optional<DirectoryHandle> below;
    // The bound is <= so that an empty last element is seen too. For "a/b" the passes start at 0
    // and 2, and `at` ends at 4; for "a/" the second pass starts at 2, finds an empty name and
    // gives EINVAL, as an empty `relative` does on its first pass.
    for (std::size_t at = 0; at <= relative.size();) {
        const std::size_t slash = std::min(relative.find('/', at), relative.size());
        const std::string name = relative.substr(at, slash - at);
        at = slash + 1;
        if (name.empty() || name == "." || name == "..") {
            error = EINVAL;
            return {};
        }
        // Refers into `below`, so it may be used only until `below` is replaced at the end of the
        // pass; that replacement closes the parent's descriptor.
        const DirectoryHandle& from = below ? *below : *this;
        DirectoryHandle next = from.open_directory(name, false, error);
        if (!next.valid() && error == ENOENT && make) {
            error = from.make_directory(name, mode);
            // EEXIST means that another process or thread made the entry after the first open,
            // which is as good as making it here. The second open still refuses a link and sets
            // `error` afresh, clearing the EEXIST on success.
            if (error == 0 || error == EEXIST) next = from.open_directory(name, false, error);
        }
        if (!next.valid()) return {};
        below = std::move(next);
    }
    // The loop body runs at least once, even for an empty `relative`, and returns early on
    // failure, so `below` holds a handle here.
    return std::move(*below);
}

Fd DirectoryHandle::open_file(const std::string& name, int flags, mode_t mode, int& error) const noexcept {
    error = take_fault(Call::open);
    if (error != 0) return {};
    int fd;
    do {
        // A link at `name` is followed unless the caller puts O_NOFOLLOW in `flags`.
        fd = ::openat(fd_.get(), name.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    error = fd < 0 ? errno : 0;
    return Fd(fd);
}

int DirectoryHandle::status(const std::string& name, FileStatus& out, bool follow) const noexcept {
    // The fault follows the kind of lookup, so a test can fail the link-aware status without
    // touching the other.
    if (int e = take_fault(follow ? Call::stat : Call::lstat)) return e;
    struct stat st {};
    if (::fstatat(fd_.get(), name.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return errno;
    fill(st, out);
    return 0;
}

int DirectoryHandle::make_directory(const std::string& name, mode_t mode) const noexcept {
    if (int e = take_fault(Call::mkdir)) return e;
    return result(::mkdirat(fd_.get(), name.c_str(), mode));
}

int DirectoryHandle::remove_file(const std::string& name) const noexcept {
    if (int e = take_fault(Call::unlink)) return e;
    return result(::unlinkat(fd_.get(), name.c_str(), 0));
}

int DirectoryHandle::remove_directory(const std::string& name) const noexcept {
    if (int e = take_fault(Call::rmdir)) return e;
    return result(::unlinkat(fd_.get(), name.c_str(), AT_REMOVEDIR));
}

// Works depth first, because rmdir accepts only an empty directory. The first error ends the walk,
// and entries removed before it stay removed. Each level keeps two descriptors open during the
// recursion, the handle and the stream, so three nested directories hold six at once.
int DirectoryHandle::remove_tree(const std::string& name) const noexcept {
    FileStatus status;
    if (int e = this->status(name, status, false)) return e;
    // The status was taken without following, so a link to a directory lands here and only the
    // link is removed.
    if (!S_ISDIR(status.mode)) return remove_file(name);
    int error = 0;
    // Refuses a link again, in case the entry was replaced by one after its status was taken.
    const DirectoryHandle below = open_directory(name, false, error);
    if (!below.valid()) return error;
    {
        // The stream lives in a block of its own, so it is closed before the directory is removed.
        Directory entries(below, error);
        if (error != 0) return error;
        try {
            while (const auto child = entries.next(error)) {
                // The child is removed through `below`, the handle of its own directory, and not
                // through a path joined from names.
                if (int e = below.remove_tree(*child)) return e;
            }
        } catch (const std::bad_alloc&) {
            return ENOMEM;
        }
        // next gives nullopt both at the end and on a read error, so the loop's end alone does not
        // show that the directory was read through.
        if (error != 0) return error;
    }
    return remove_directory(name);
}

int DirectoryHandle::rename(const std::string& from, const std::string& to) const noexcept {
    if (int e = take_fault(Call::rename)) return e;
    return result(::renameat(fd_.get(), from.c_str(), fd_.get(), to.c_str()));
}

int DirectoryHandle::rename_into(const std::string& from, const DirectoryHandle& directory,
                                 const std::string& to) const noexcept {
    if (int e = take_fault(Call::rename)) return e;
    // Both directories must be on one file system; otherwise renameat fails with EXDEV and moves
    // nothing.
    return result(::renameat(fd_.get(), from.c_str(), directory.fd_.get(), to.c_str()));
}

int DirectoryHandle::make_symlink(const std::string& target, const std::string& name) const noexcept {
    if (int e = take_fault(Call::symlink)) return e;
    // The target is stored as given and not checked; a relative one is later resolved from the
    // directory that holds the link.
    return result(::symlinkat(target.c_str(), fd_.get(), name.c_str()));
}

int DirectoryHandle::make_node(const std::string& name, mode_t mode, std::uint64_t device) const noexcept {
    if (int e = take_fault(Call::mknod)) return e;
    return result(::mknodat(fd_.get(), name.c_str(), mode, static_cast<dev_t>(device)));
}

int DirectoryHandle::read_symlink(const std::string& name, std::string& target) const noexcept {
    return read_symlink_at(fd_.get(), name, target);
}

int DirectoryHandle::change_mode(const std::string& name, mode_t mode) const noexcept {
    if (int e = take_fault(Call::chmod)) return e;
    // With flags 0 a link is followed and its target's mode changes, so callers must know that
    // `name` is not a link.
    return result(::fchmodat(fd_.get(), name.c_str(), mode, 0));
}

int DirectoryHandle::change_owner(const std::string& name, uid_t uid, gid_t gid, bool no_follow) const noexcept {
    if (int e = take_fault(Call::chown)) return e;
    return result(::fchownat(fd_.get(), name.c_str(), uid, gid, no_follow ? AT_SYMLINK_NOFOLLOW : 0));
}

int DirectoryHandle::change_times(const std::string& name, const timespec& access, const timespec& modification,
                                  bool no_follow) const noexcept {
    if (int e = take_fault(Call::utimens)) return e;
    // utimensat expects the access time first and the modification time second.
    const timespec times[2] = {access, modification};
    return result(::utimensat(fd_.get(), name.c_str(), times, no_follow ? AT_SYMLINK_NOFOLLOW : 0));
}

int current_directory(std::string& out) noexcept {
    // Given a null buffer and size 0, getcwd allocates as much as the path needs, so no length
    // limit applies here. No fault is taken.
    const std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
    if (!cwd) return errno;
    int error = 0;
    try {
        out = cwd.get();
    } catch (const std::bad_alloc&) {
        error = ENOMEM;
    }
    return error;
}

// The header only declares this type, so the destructor of Directory must be defined after this
// point, where unique_ptr can delete a complete Stream.
struct Directory::Stream {
    DIR* dir = nullptr;
};

Directory::Directory(const std::string& path, int& error) noexcept {
    error = take_fault(Call::opendir);
    // stream_ stays empty when opening fails, which next, rewind and the destructor all check for.
    if (error != 0) return;
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    adopt(fd, error);
}

Directory::Directory(const DirectoryHandle& directory, int& error) noexcept {
    error = take_fault(Call::opendir);
    if (error != 0) return;
    // A description of its own: the stream's position is not shared with the handle.
    int fd;
    do {
        fd = ::openat(directory.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    adopt(fd, error);
}

// Must be called straight after the open, while errno still belongs to it. Whatever happens, `fd`
// is no longer the caller's to close.
void Directory::adopt(int fd, int& error) noexcept {
    if (fd < 0) {
        error = errno;
        return;
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        // Saved before the close below, which may change errno. A failed fdopendir has not taken
        // the descriptor, so it is closed here; after a successful one, closedir closes it.
        error = errno;
        ::close(fd);
        return;
    }
    try {
        stream_ = std::make_unique<Stream>();
        stream_->dir = dir;
        error = 0;
    } catch (const std::bad_alloc&) {
        ::closedir(dir);
        error = ENOMEM;
    }
}

Directory::~Directory() {
    if (stream_ && stream_->dir != nullptr) ::closedir(stream_->dir);
}

std::optional<std::string> Directory::next(int& error) {
    error = 0;
    // With no stream this looks like an empty directory with error 0, so a failed open shows only
    // in the constructor's `error`.
    if (!stream_) return std::nullopt;
    for (;;) {
        // readdir returns null both at the end and on failure and leaves errno alone at the end,
        // so errno must be cleared before each call to tell the two apart.
        errno = 0;
        // One stream per Directory, read by one thread at a time: readdir's buffer is the stream's own.
        const dirent* entry = ::readdir(stream_->dir);  // NOLINT(concurrency-mt-unsafe)
        if (entry == nullptr) {
            error = errno;
            return std::nullopt;
        }
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        // Copied because the entry's bytes may be overwritten by the next readdir.
        return std::string(name);
    }
}

void Directory::rewind() noexcept {
    if (stream_) ::rewinddir(stream_->dir);
}

}  // namespace ivra::platform
