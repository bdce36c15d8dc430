// Paths: status, directories, links, devices, ownership, modes and times. Paths are the system's bytes.
// Errors come back as errno values (never thrown here). Every call can be made to fail by an injected fault.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "platform/file.h"

namespace ivra::platform {

struct FileStatus {
    std::uint32_t mode = 0;  // type and permission bits, as st_mode
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::uint64_t size = 0;
    std::uint64_t device = 0;       // the file system's device (st_dev)
    std::uint64_t represented = 0;  // the device that a device file stands for (st_rdev)
    std::uint64_t inode = 0;
    std::uint64_t links = 0;
    timespec access{};
    timespec modification{};
    timespec change{};
};

// stat(2) follows a final symbolic link; `link_status` (lstat(2)) describes the link itself.
int file_status(const std::string& path, FileStatus& out) noexcept;
int link_status(const std::string& path, FileStatus& out) noexcept;
// fstat(2): the open file itself.
int open_file_status(int fd, FileStatus& out) noexcept;

int make_directory(const std::string& path, mode_t mode) noexcept;
int remove_directory(const std::string& path) noexcept;
int remove_file(const std::string& path) noexcept;
// rename(2): replaces a file already at `to`.
int rename_path(const std::string& from, const std::string& to) noexcept;
int make_symlink(const std::string& target, const std::string& path) noexcept;
int read_symlink(const std::string& path, std::string& target) noexcept;
int make_hard_link(const std::string& existing, const std::string& path) noexcept;
// mknod(2): devices (S_IFCHR, S_IFBLK with `device`), FIFOs and sockets.
int make_node(const std::string& path, mode_t mode, std::uint64_t device) noexcept;

int change_mode(const std::string& path, mode_t mode) noexcept;
// chown(2), or lchown(2) when `no_follow`; an id of -1 leaves that id.
int change_owner(const std::string& path, uid_t uid, gid_t gid, bool no_follow) noexcept;
// utimensat(2): access and modification times; UTIME_OMIT in tv_nsec leaves one.
int change_times(const std::string& path, const timespec& access, const timespec& modification,
                 bool no_follow) noexcept;

// realpath(3): the path with every link resolved.
int resolve_path(const std::string& path, std::string& out) noexcept;
int current_directory(std::string& out) noexcept;

// An open directory through which the entries below it are reached by name (the *at calls): a name is one
// element, resolved from this directory and not from a path, so the way to it is not walked again and cannot be
// changed by a link put in between. Errors come back as errno values.
class DirectoryHandle {
  public:
    DirectoryHandle() noexcept = default;

    // The directory at `path` (links followed).
    static DirectoryHandle open(const std::string& path, int& error) noexcept;
    // The directory `name` below this one; `follow` false refuses a link there (ELOOP or ENOTDIR).
    DirectoryHandle open_directory(const std::string& name, bool follow, int& error) const noexcept;
    // The directory `relative` ("a/b", elements joined by "/") below this one, walked one element at a time and
    // through no link; with `make`, missing directories are made with `mode` (less the umask). An empty element,
    // "." or ".." is EINVAL.
    DirectoryHandle open_path(const std::string& relative, bool make, mode_t mode, int& error) const noexcept;

    bool valid() const noexcept { return fd_.valid(); }
    int get() const noexcept { return fd_.get(); }

    // open(2) of `name` with O_CLOEXEC added.
    Fd open_file(const std::string& name, int flags, mode_t mode, int& error) const noexcept;
    // fstatat(2); `follow` false describes a link itself.
    int status(const std::string& name, FileStatus& out, bool follow) const noexcept;
    int make_directory(const std::string& name, mode_t mode) const noexcept;
    int remove_file(const std::string& name) const noexcept;
    int remove_directory(const std::string& name) const noexcept;
    // Removes the entry `name`; a directory (not a link to one) with everything below it, each entry reached from
    // its own directory's handle, so that no link below is followed.
    int remove_tree(const std::string& name) const noexcept;
    // renameat(2) within this directory: replaces an entry already at `to`.
    int rename(const std::string& from, const std::string& to) const noexcept;
    // renameat(2) from this directory into `directory`: replaces an entry already at `to` there.
    int rename_into(const std::string& from, const DirectoryHandle& directory, const std::string& to) const noexcept;
    int make_symlink(const std::string& target, const std::string& name) const noexcept;
    int read_symlink(const std::string& name, std::string& target) const noexcept;
    // mknodat(2): as make_node.
    int make_node(const std::string& name, mode_t mode, std::uint64_t device) const noexcept;
    // fchmodat(2) of an entry that is not a link.
    int change_mode(const std::string& name, mode_t mode) const noexcept;
    // fchownat(2); a link itself when `no_follow`; an id of -1 leaves that id.
    int change_owner(const std::string& name, uid_t uid, gid_t gid, bool no_follow) const noexcept;
    int change_times(const std::string& name, const timespec& access, const timespec& modification,
                     bool no_follow) const noexcept;

  private:
    explicit DirectoryHandle(Fd fd) noexcept : fd_(std::move(fd)) {}
    Fd fd_;
};

// The entries of a directory, "." and ".." left out.
class Directory {
  public:
    // `error` is 0 when the directory was opened.
    Directory(const std::string& path, int& error) noexcept;
    // The entries of a directory held open.
    Directory(const DirectoryHandle& directory, int& error) noexcept;
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;
    ~Directory();

    // The next name; nullopt at the end (or on an error, which `error` then holds).
    std::optional<std::string> next(int& error);
    void rewind() noexcept;

  private:
    // Takes over `fd` (an open directory, or -1 with errno set) as the stream.
    void adopt(int fd, int& error) noexcept;
    struct Stream;
    std::unique_ptr<Stream> stream_;
};

}  // namespace ivra::platform
