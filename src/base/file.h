// The product's file object: an owning wrapper over one runtime file with the same operations, all virtual so
// that product classes can replace any of them. Results that are files come back wrapped, directory iteration can
// be narrowed by a name filter, and broken symbolic links can be told apart.
//
// A wrapper without a runtime file (only a clone of such a wrapper has none) raises IvraIllegalStateException from
// every forwarding operation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/file.h"

namespace kyv {

class KyvFile;

// Decides which entries a filtered directory iteration hands out.
class KyvFilenameFilter {
  public:
    virtual ~KyvFilenameFilter() = default;
    virtual bool accept(const KyvFile& directory, const std::wstring& name) = 0;
};

class KyvFile {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::_rt::KyvFile";

    explicit KyvFile(std::optional<ivra::IvraFile> file) : file_(std::move(file)) {}
    // Wraps a copy of the other's runtime file, without its iteration; one without a runtime file:
    // IvraIllegalArgumentException "The given input file is illegal state.".
    KyvFile(const KyvFile& other);
    KyvFile& operator=(const KyvFile&) = delete;
    virtual ~KyvFile() = default;

    static std::unique_ptr<KyvFile> create(std::wstring path);
    static std::unique_ptr<KyvFile> create_from_chars(const std::wstring& path) { return create(path); }
    static std::unique_ptr<KyvFile> create_child(std::wstring_view parent, std::wstring_view child);
    static std::unique_ptr<KyvFile> clone_of(const KyvFile& other) { return std::make_unique<KyvFile>(other); }
    static std::unique_ptr<KyvFile> wrap(ivra::IvraFile file);
    static std::unique_ptr<KyvFile> wrap_entry(ivra::IvraFile file) { return wrap(std::move(file)); }

    // A wrapper without a runtime file gives another one without.
    virtual std::unique_ptr<KyvFile> clone() const;
    // "No file is loaded yet." when there is none.
    const ivra::IvraFile& get_file() const;
    ivra::IvraFile& get_file();

    virtual std::unique_ptr<KyvFile> get_parent_file() const;
    // The other wrapper without a runtime file: IvraIllegalArgumentException.
    virtual bool equals(const KyvFile& other) const;
    virtual std::wstring get_path() const { return file().get_path(); }
    virtual std::wstring get_normalized_path() const { return file().get_normalized_path(); }
    virtual std::wstring get_absolute_path() const { return file().get_absolute_path(); }
    virtual std::wstring get_normalized_absolute_path() const { return file().get_normalized_absolute_path(); }
    virtual std::wstring get_canonical_path() const { return file().get_canonical_path(); }
    virtual std::wstring get_name() const { return file().get_name(); }
    virtual std::wstring read_symlink() const { return file().read_symlink(); }
    virtual std::int64_t length() const { return file().length(); }
    virtual bool exists(bool no_follow = false) const { return file().exists(no_follow); }
    virtual bool is_absolute() const { return file().is_absolute(); }
    virtual bool is_relative() const { return file().is_relative(); }
    virtual bool is_file(bool no_follow = false) const { return file().is_file(no_follow); }
    virtual bool is_dir(bool no_follow = false) const { return file().is_dir(no_follow); }
    virtual bool is_symlink() const { return file().is_symlink(); }
    // A link that exists itself but whose target does not.
    virtual bool is_broken_symlink() const;
    virtual bool is_dev(bool no_follow = false) const { return file().is_dev(no_follow); }
    virtual bool is_spec(bool no_follow = false) const { return file().is_spec(no_follow); }
    virtual bool is_hidden() const { return file().is_hidden(); }
    virtual bool is_archive() const { return file().is_archive(); }
    virtual bool is_empty() const { return file().is_empty(); }
    virtual ivra::FileTime last_mod() const { return file().last_mod(); }
    virtual bool can_read() const { return file().can_read(); }
    virtual bool can_write() const { return file().can_write(); }
    virtual bool can_execute() const { return file().can_execute(); }
    virtual bool mkdir() const { return file().mkdir(); }
    virtual bool mkdirs() const { return file().mkdirs(); }
    virtual bool mklink(const std::wstring& existing) const { return file().mklink(existing); }
    virtual bool mksymlink(const std::wstring& target) const { return file().mksymlink(target); }
    virtual bool mkdev(std::uint32_t mode, std::uint64_t device) const { return file().mkdev(mode, device); }
    virtual bool mkspec(std::uint32_t mode) const { return file().mkspec(mode); }
    virtual bool rename_to(const KyvFile& destination) const;
    virtual bool delete_file() const { return file().delete_file(); }
    virtual void read_attrs(ivra::IvraFileAttributes& attributes, bool follow_links, std::uint32_t options = 0) const {
        file().read_attrs(attributes, follow_links, options);
    }
    virtual void write_attrs(std::uint8_t type, ivra::ByteView bytes) const { file().write_attrs(type, bytes); }

    // Starts a directory iteration that hands out only the entries the filter accepts (all without one). The
    // filter is not owned and must outlive the iteration.
    virtual void reset_dir_it(KyvFilenameFilter* filter);
    virtual void reset_dir_it() { reset_dir_it(nullptr); }
    virtual void finish_dir_it();
    virtual bool has_next_file();
    // The next accepted entry, which the caller owns; null at the end.
    virtual std::unique_ptr<KyvFile> next_file();

    // Whether both files exist (links not followed) on one file system (the same st_dev).
    bool resides_in_device_of(const KyvFile& other) const;

  private:
    const ivra::IvraFile& file() const;
    ivra::IvraFile& file();
    void next_filtered_file();

    std::optional<ivra::IvraFile> file_;
    std::unique_ptr<KyvFile> prefetched_;
    KyvFilenameFilter* filter_ = nullptr;
};

}  // namespace kyv
