// The sending side's sources and settings: one entry per source path, the virtual source that generates files
// without touching the disk, the thread-safe list of sources that the finder walks, and the initiator's part of
// the transfer settings.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "driver/transfer/common/operation_file.h"
#include "driver/transfer/common/transfer_properties.h"
#include "driver/transfer/initiator/initiator_file.h"

namespace kyv {
class KyvdtSessionDriver;
}

namespace kyv::driver::transfer::initiator {

class KyvdtiSource : public KyvdFile {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::transfer::initiator::KyvdtiSource";

    // `path` is absolute; `given` the path as given when it was relative (empty otherwise).
    KyvdtiSource(std::wstring path, std::uint32_t src_index, std::wstring given);
    static std::unique_ptr<KyvdtiSource> create(std::wstring path, std::uint32_t src_index, std::wstring given = {});

    // Builds the entry of one source path. A relative path without a base directory: KyvdException.
    struct MakeEntry {
        std::wstring path;
        std::uint32_t src_index = 0;
        NoAppIo no_app_io;
        bool sync_ex2 = false;
        std::wstring files_from;
        std::wstring files_from_src_dir;
        std::wstring base_dir;
    };
    static std::unique_ptr<KyvdtiSource> setup_make_entry(const MakeEntry& entry);

    std::unique_ptr<KyvFile> clone() const override;
    std::uint32_t get_src_index() const noexcept { return src_index_; }
    bool has_given_path() const noexcept { return !given_.empty(); }
    // None: IvraIllegalStateException.
    const std::wstring& get_given_path() const;
    // The path as the user named it: with the "/" or "/." tail that marks "the contents of".
    const std::wstring& get_source_path() const noexcept { return source_path_; }
    // Generated sources (no disk I/O).
    virtual bool is_generated() const noexcept { return false; }
    std::wstring intermediate_path;

  protected:
    std::uint32_t src_index_;
    std::wstring given_;
    std::wstring source_path_;
};

// Generates `files` children of `size` bytes each (a single file when files is 0), without touching the disk.
class KyvdtiNoApplicationIOSource : public KyvdtiSource {
  public:
    KyvdtiNoApplicationIOSource(std::wstring path, std::wstring given, std::uint32_t src_index, std::uint32_t files,
                                std::int64_t size, bool root);
    std::unique_ptr<KyvFile> clone() const override;
    bool is_generated() const noexcept override { return true; }
    bool exists(bool no_follow = false) const override;
    bool is_file(bool = false) const override { return files_ == 0; }
    bool is_dir(bool = false) const override { return files_ != 0; }
    bool is_symlink() const override { return false; }
    bool is_broken_symlink() const override { return false; }
    bool is_dev(bool = false) const override { return false; }
    bool is_spec(bool = false) const override { return false; }
    std::int64_t length() const override { return size_; }
    bool is_empty() const override { return size_ <= 0; }
    void reset_dir_it(KyvFilenameFilter* filter) override;
    void finish_dir_it() override { next_ = files_; }
    bool has_next_file() override { return next_ < files_; }
    std::unique_ptr<KyvFile> next_file() override;
    std::int64_t file_size() const noexcept { return size_; }
    std::uint32_t file_count() const noexcept { return files_; }

  private:
    std::uint32_t next_ = 0;
    std::uint32_t files_;
    std::int64_t size_;
    bool root_;
};

// The sources in the order they were given; the finder takes them, the application adds them while the list is
// open. Every operation but the two setters takes the list's mutex.
class KyvdtiSourceList {
  public:
    void set_regex(bool on) noexcept { regex_ = on; }
    void set_dir_check(bool on) noexcept { dir_check_ = on; }
    std::size_t count();
    void rewind();
    bool has_current();
    // Lends the current source and advances; none: IvraIllegalStateException.
    KyvdtiSource* take();
    std::int64_t index_of_last();
    // Null: IvraNullPointerException.
    void add(std::unique_ptr<KyvdtiSource> source);
    void close();
    bool is_closed();
    bool none_found();
    bool all_dirs_omitted();

  private:
    std::mutex mutex_;  // guards everything below
    std::list<std::unique_ptr<KyvdtiSource>> sources_;
    std::size_t cursor_ = 0;
    std::size_t taken_ = 0;
    bool regex_ = false;
    bool dir_check_ = false;
    bool closed_ = false;
    bool none_found_ = true;
    bool all_dirs_omitted_ = true;
};

class KyvdtiProperties : public KyvdtProperties {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::initiator::KyvdiProperties";

    // The sources come from the session's binding, which knows them; `src_supplied` says the list is complete.
    void setup(KyvdtSessionDriver* session_driver, const KyvnProperties& node, std::vector<std::wstring> source_paths,
               bool sources_complete);

    std::vector<std::wstring> sources;
    bool src_supplied = false;
    bool node_switch_a = false;
    bool no_sess_io = false;
    std::uint64_t buffer_size = 0;
    std::int64_t max_file_size = -1;
    bool skip_chunk_supplier = false;
};

// Whether a name holds "*" or "?".
bool has_wildcard(std::wstring_view name) noexcept;
// Whether a source path ends with "/" or "/." (it stands for the directory's contents).
bool ends_with_separator(std::wstring_view path) noexcept;

}  // namespace kyv::driver::transfer::initiator
