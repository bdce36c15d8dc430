// The walk of the sources. Each source is walked depth first with an explicit stack of contexts (one per source
// root and one per directory being listed); every entry that survives the entry rules becomes a file record in
// the manager's working map and in the requester's found-file queue. Besides files, directories and links the walk
// emits directory-enter and directory-exit markers and records for sources and directories it cannot use.
//
// Each entry is looked at once: one lstat, and for a link one stat of its target. What that read tells (kind, size,
// device, attributes) travels with the record, and nothing later looks at the disk again to learn it.
//
// Threads: the finder's own thread steps; add_source may come from any thread (the source list locks itself).
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "base/wildcard.h"
#include "driver/transfer/common/bounded_containers.h"
#include "driver/transfer/initiator/initiator_module.h"
#include "driver/transfer/initiator/initiator_properties.h"
#include "platform/filesystem.h"

namespace kyv::driver::transfer::initiator {

// Files from the finder to the requester.
using KyvdtiFileQueue = BoundedQueue<KyvdtiFilePtr>;

// What one look at an entry told.
struct EntryStat {
    bool exists = false;  // the entry itself (a dangling link exists)
    bool is_link = false;
    bool target_ok = false;
    ivra::platform::FileStatus self;    // lstat
    ivra::platform::FileStatus target;  // stat, when a link's target exists
    int error = 0;                      // of the lstat

    // Kinds following links.
    bool is_dir() const noexcept;
    bool is_file() const noexcept;
    bool is_dev() const noexcept;
    bool is_spec() const noexcept;
    bool broken() const noexcept { return is_link && !target_ok; }
    // Raises IvraSecurityException for access denied; a missing entry gives exists false.
    static EntryStat of(const std::wstring& path);
    // What a generated entry (a source without disk I/O, or one of its files) is: a directory of files or a file
    // of its size, owned by this process's user.
    static EntryStat generated(const KyvFile& entry, bool exists);
};

class KyvdtiFileFinder;

class KyvdtiFileFinderContext {
  public:
    struct Entry {
        std::wstring path;  // on disk
        std::wstring name;
        EntryStat stat;
        bool is_source_itself = false;
    };

    KyvdtiFileFinderContext(KyvdtiFileFinder& finder, KyvdtiSource& source, std::uint32_t sources);
    KyvdtiFileFinderContext(KyvdtiFileFinder& finder, KyvdtiFileFinderContext& parent, const Entry& entry);

    // One step of this context: 0 handled, 1 push a child for the current entry, 2 retry later, 63 skipped for
    // its path length, 127 done.
    std::uint8_t perform();
    const Entry& current_entry() const noexcept { return entry_; }
    const std::wstring& prefix() const noexcept { return prefix_; }
    // The directory listed (or the single entry), and whether a pattern picks its entries.
    const std::wstring& find_at() const noexcept { return find_at_; }
    bool has_pattern() const noexcept { return pattern_.has_value(); }

  private:
    friend class KyvdtiFileFinder;

    std::uint8_t check_source_root(bool dir);
    std::uint8_t dispatch_single(const std::wstring& relative, bool prefixed);
    // A source without disk I/O that generates files or content: it has no directory markers of its own.
    bool generates_content() const noexcept;
    bool needs_dir_enter() const;
    bool needs_dir_exit() const;
    std::uint8_t offer_marker(bool enter);
    // The directories implied by a relative source path ("a/b/./c/d" implies c): their enter markers come before
    // the context's own, their exit markers after it, innermost first.
    void setup_dirs_implied(const std::wstring& used_path, bool parent_used, const std::wstring& additional);
    std::uint8_t offer_implied(bool enter);
    // A record of an entry that is not sent, with its reason: `path` is where it lies here, `relative` the name it
    // goes by on the wire (a source that cannot be used goes by its full path, anything below it by its name
    // relative to the source).
    std::uint8_t offer_reason_record(std::uint16_t reason, const std::wstring& path, const std::wstring& relative);
    std::uint8_t offer_read_error(const std::wstring& path, const std::wstring& relative);

    // The entry rules.
    bool is_directory();
    std::uint8_t perform_file(const std::wstring& relative);
    std::uint8_t perform_child_dir(const std::wstring& relative);
    std::uint8_t perform_empty_dir(const std::wstring& relative);
    bool require_to_perform_as_symlink(bool as_dir) const;
    bool is_safe_symlink() const;
    bool is_rejected_by_filter(const std::wstring& relative, bool as_dir) const;
    bool is_on_root_device(const EntryStat& stat) const;
    bool is_boundary_dir_kept(const EntryStat& stat) const;
    bool name_matches() const;
    std::uint8_t offer_entry(const std::wstring& relative, EntryKind kind, std::wstring link_target);

    KyvdtiFileFinder& finder_;
    KyvdtiFileFinderContext* parent_ = nullptr;
    std::uint32_t src_index_ = 0;
    std::uint32_t sources_ = 0;
    std::wstring source_path_;  // as given (root contexts) or inherited
    std::wstring given_base_;   // the folder that a relative source was joined to, with its "/"
    std::optional<std::uint64_t> root_device_;
    std::unique_ptr<KyvdtiDirectory> pending_dir_;
    std::wstring copy_tree_root_;
    bool walk_as_dir_ = false;
    bool create_own_name_ = false;
    bool prefix_modified_ = false;
    bool directories_only_ = false;
    bool skip_own_files_ = false;
    std::uint64_t entries_ = 0;
    bool root_reported_ = false;
    bool read_error_reported_ = false;
    std::optional<CompiledPattern> pattern_;
    std::wstring prefix_;
    std::wstring find_at_;  // the listed directory, or the single entry
    EntryStat find_at_stat_;
    bool dir_known_ = false;
    bool dir_ = false;
    bool iteration_started_ = false;
    std::unique_ptr<KyvFile> lister_;
    // The generated source this root context walks instead of the disk (without disk I/O).
    std::unique_ptr<KyvdtiNoApplicationIOSource> generated_;
    Entry entry_;
    bool entry_pending_ = false;
    bool single_flags_ = false;
    bool own_entry_offered_ = false;
    bool enter_emitted_ = false;
    bool exit_emitted_ = false;
    struct Implied {
        std::wstring path;      // on disk
        std::wstring relative;  // in the transfer
    };
    std::deque<Implied> implied_;  // deepest first
    std::size_t implied_entered_ = 0;
    bool implied_present_ = false;
    KyvdtiFilePtr retry_map_;
    KyvdtiFilePtr retry_queue_;
};

class KyvdtiFileFinder : public KyvdtiModule {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::initiator::KyvdiFileFinder";
    static constexpr std::size_t max_path_bytes = 2047;

    KyvdtiFileFinder();
    ~KyvdtiFileFinder() override;

    void set_found_queue(KyvdtiFileQueue* queue) noexcept { found_ = queue; }
    void setup();
    // A source added while the list is open; a closed list: KyvdException.
    void add_source(const std::wstring& path);
    void close_sources() { sources_.close(); }
    KyvdtiSourceList& source_list() noexcept { return sources_; }

  protected:
    std::uint8_t perform() override;

  private:
    friend class KyvdtiFileFinderContext;

    void register_source(std::unique_ptr<KyvdtiSource> source);
    void finish_ctx();
    // Makes a record of an entry (kind and size from its stat) and offers it.
    std::uint8_t offer(KyvdtiFileFinderContext& ctx, KyvdtiFilePtr file, bool with_lookup);
    std::uint8_t retry(KyvdtiFileFinderContext& ctx);
    void fail_directory(KyvdtiFileFinderContext& ctx, std::uint16_t reason, const std::wstring& path,
                        const std::wstring& relative);

    KyvdtiFileQueue* found_ = nullptr;
    KyvdtiSourceList sources_;
    std::unique_ptr<KyvdtiFileFinderContext> current_;
    std::deque<std::unique_ptr<KyvdtiFileFinderContext>> stack_;
};

// The attributes a stat read, as a record.
ivra::IvraFileAttributes attributes_of(const ivra::platform::FileStatus& st);

}  // namespace kyv::driver::transfer::initiator
