// The runtime's path object: a path text ("/" separated) and the operations on the file it names. Symbolic and
// hard links, devices and special files (FIFOs, sockets) are really made, and the attributes of a link itself can
// be read. Paths compare with case. No file is hidden and every file is archive.
//
// Failures follow one rule: access denied raises IvraSecurityException; the standard errors raise
// IvraStdException; other errors of the answering operations (mkdir, delete, rename, making links) are logged at
// INFO and answered with false, and those of the querying ones raise an IvraIOException.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/filesystem.h"
#include "runtime/bytes.h"
#include "runtime/file_attributes.h"

namespace ivra {

// One thread uses an object at a time; copies are independent.
class IvraFile {
  public:
    // Takes an entry's name and answers whether the iteration hands it out.
    using NameFilter = std::function<bool(const std::wstring& name)>;

    IvraFile() = default;
    explicit IvraFile(std::wstring path) : path_(std::move(path)) {}
    // A copy names the same path; a running directory iteration is not copied.
    IvraFile(const IvraFile& other) : path_(other.path_) {}
    IvraFile& operator=(const IvraFile& other);
    IvraFile(IvraFile&&) noexcept = default;
    IvraFile& operator=(IvraFile&&) noexcept = default;
    ~IvraFile() = default;

    static IvraFile create(std::wstring path) { return IvraFile(std::move(path)); }
    static IvraFile create_from_wstring(const std::wstring& path) { return IvraFile(path); }
    // The parent, "/" (left out when the parent already ends in "/"), and the child without a leading "./";
    // an empty child gives the parent, an empty parent the child.
    static IvraFile create_child(std::wstring_view parent, std::wstring_view child);

    // The parent path; nullopt for a path without one ("name", "/").
    std::optional<IvraFile> get_parent_file() const;
    bool equals(const IvraFile& other) const noexcept { return path_ == other.path_; }
    bool operator==(const IvraFile& other) const noexcept { return equals(other); }

    const std::wstring& get_path() const noexcept { return path_; }
    // "." and ".." folded and repeated "/" joined, without touching the disk; "." for an empty result.
    std::wstring get_normalized_path() const;
    std::wstring get_absolute_path() const;
    std::wstring get_normalized_absolute_path() const;
    // Every symbolic link resolved; the file must exist.
    std::wstring get_canonical_path() const;
    // The last element ("" for "/").
    std::wstring get_name() const;
    std::wstring read_symlink() const;
    std::int64_t length() const;

    // Whether the path exists, following links; with `no_follow` a dangling link exists too.
    bool exists(bool no_follow = false) const;
    bool is_absolute() const noexcept { return !path_.empty() && path_.front() == L'/'; }
    bool is_relative() const noexcept { return !is_absolute(); }
    // Type tests follow links unless `no_follow`; a missing path is none of them.
    bool is_file(bool no_follow = false) const;
    bool is_dir(bool no_follow = false) const;
    bool is_symlink() const;
    bool is_dev(bool no_follow = false) const;   // character or block device
    bool is_spec(bool no_follow = false) const;  // FIFO or socket
    bool is_hidden() const noexcept { return false; }
    bool is_archive() const noexcept { return true; }
    // A file of no bytes or a directory without entries.
    bool is_empty() const;
    FileTime last_mod() const;
    // Whether both paths lie on one file system (their st_dev agree), following links; false when either is
    // missing.
    bool is_same_device(const IvraFile& other) const;
    // Permission tests are not offered: each raises IvraRuntimeException.
    [[noreturn]] bool can_read() const;
    [[noreturn]] bool can_write() const;
    [[noreturn]] bool can_execute() const;

    // True when the directory was made or already is one.
    bool mkdir() const;
    bool mkdirs() const;
    // Makes this path a hard link to `existing`, or a symbolic link holding `target`.
    bool mklink(const std::wstring& existing) const;
    bool mksymlink(const std::wstring& target) const;
    // A character or block device (`mode` holds S_IFCHR or S_IFBLK and the permissions).
    bool mkdev(std::uint32_t mode, std::uint64_t device) const;
    // A FIFO or a socket node (`mode` holds S_IFIFO or S_IFSOCK and the permissions).
    bool mkspec(std::uint32_t mode) const;
    // Replaces a file already at the other path.
    bool rename_to(const IvraFile& destination) const;
    // Removes the file, link or empty directory; true also when nothing was there.
    bool delete_file() const;

    // Directory iteration: "." and ".." never come. Starting it on a path that is no directory is no error;
    // the iteration is then empty.
    void reset_dir_it(NameFilter filter);
    void reset_dir_it() { reset_dir_it(nullptr); }
    void finish_dir_it() noexcept;
    // The error that kept the last reset_dir_it from opening the directory (it then lists nothing), or 0; a
    // missing directory is no error.
    int dir_it_error() const noexcept { return iteration_ ? iteration_->error : 0; }
    bool has_next_file();
    // The next entry; IvraIllegalStateException when no iteration was started; nullopt at the end.
    std::optional<IvraFile> next_file();

    // Fills `attributes` from the path (see IvraFileAttributes::load_stat). A symbolic link is refused unless
    // links are followed: IvraIllegalArgumentException.
    void read_attrs(IvraFileAttributes& attributes, bool follow_links, std::uint32_t options = 0) const;
    // Applies a received record to the path.
    void write_attrs(std::uint8_t type, ByteView bytes) const;

  private:
    struct Iteration {
        std::unique_ptr<platform::Directory> directory;  // null when the path is no directory
        NameFilter filter;
        std::optional<std::wstring> pending;
        int error = 0;
    };

    std::wstring path_;
    std::unique_ptr<Iteration> iteration_;
};

// "." and ".." folded and repeated "/" joined in a "/" path, lexically.
std::wstring normalize_path(std::wstring_view path);

}  // namespace ivra
