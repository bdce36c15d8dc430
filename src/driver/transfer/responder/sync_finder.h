// The walk of the destination in the sync modes: every entry it keeps becomes a sync file for the sync requester,
// which asks the sending side whether a source still holds it.
//
// The walk keeps a stack of directory levels and handles one entry per step. A directory is asked for after all its
// entries, so that it is deleted after them. Symbolic links are entries of their own and are never entered; only a
// destination root that is a link to a directory is followed. A missing root is walked only when its last name is
// a pattern (over its parent), which every name below must match too, directories unless `any_dirs` is on; a missing
// plain name has nothing to walk. With one file system, nothing on another is asked for nor entered.
//
// What the transfer itself writes into the destination is not the destination's own: live temporary files, the
// partial and temporary directories, the backup directory and, without one, the backups beside their files.
//
// Threads: the finder's own thread; the sync queue is shared with the requester's thread.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/wildcard.h"
#include "driver/module_state.h"
#include "driver/runner.h"
#include "driver/transfer/common/bounded_containers.h"
#include "driver/transfer/responder/noio_destination.h"
#include "driver/transfer/responder/recorded_runner.h"
#include "driver/transfer/responder/responder_manager.h"
#include "driver/transfer/responder/sync_file.h"
#include "platform/filesystem.h"

namespace kyv::driver::transfer::responder {

using KyvdtrSyncFilePtr = std::shared_ptr<KyvdtrSyncFile>;
using KyvdtrSyncQueue = BoundedQueue<KyvdtrSyncFilePtr>;

// Numbers of the sync files this side makes: the top bit marks them.
inline constexpr std::uint32_t sync_seq_prefix = 0x80000000;

class KyvdtrFileFinder : public KyvdtrRecordedRunner {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::transfer::responder::KyvdtrFileFinder";
    static constexpr std::size_t queue_capacity = 10000;
    static constexpr std::size_t max_path_bytes = 2047;

    KyvdtrFileFinder();
    ~KyvdtrFileFinder() override;

    void set_manager(KyvdtrManager* manager);
    // The source supplier's state: the walk waits until it has finished.
    void set_gate(const KyvdModuleState* gate) noexcept { gate_ = gate; }
    KyvdModuleState& state() noexcept { return state_; }
    KyvdtrSyncQueue& sync_queue() noexcept { return queue_; }
    void setup();
    std::uint64_t found() const noexcept { return found_; }

  protected:
    std::uint8_t step() override;

  private:
    struct Level {
        std::wstring path;      // on disk
        std::wstring relative;  // "./..." in the transfer, "." for the root
        std::unique_ptr<ivra::platform::Directory> lister;
        std::uint64_t entries = 0;
        bool root = false;
    };
    enum class Root { directory, file, pattern, none };

    std::uint8_t perform();
    std::uint8_t finish(std::uint8_t code);
    void open_root();
    // One entry of the current level: 0 handled, 1 entered, 2 waits for room, 127 level done.
    std::uint8_t perform_level(Level& level);
    std::uint8_t perform_entry(Level& level, const std::string& name);
    // Ends the current level; its parent becomes current.
    void finish_ctx();
    bool keeps_file(const std::wstring& path, const std::wstring& name, const ivra::platform::FileStatus& st);
    // 1 when the finder enters the directory; 0 when it is skipped; 63 when its path is too long to be asked for.
    std::uint8_t perform_child_dir(const std::wstring& path, const std::wstring& relative, const std::wstring& name,
                                   const ivra::platform::FileStatus& st);
    bool on_other_file_system(std::uint64_t device) const { return root_device_ && device != *root_device_; }
    bool is_transfer_own(const std::wstring& path, const std::wstring& name, bool directory,
                         const ivra::platform::FileStatus& st) const;
    std::uint8_t request(const std::wstring& path, const std::wstring& relative, std::int64_t size);
    std::uint8_t offer_pending();
    // The walk of a run without application I/O: the numbered files of the no-I/O destination.
    std::uint8_t perform_noio();

    KyvdtrManager* manager_ = nullptr;
    const KyvdModuleState* gate_ = nullptr;
    KyvdModuleState state_;
    KyvdtrSyncQueue queue_;
    std::wstring root_path_;
    bool root_consumed_ = false;
    std::deque<Level> levels_;  // the current level last; a new level leaves the others where they are
    std::optional<CompiledPattern> pattern_;
    std::optional<std::wstring> root_file_;                   // a destination that is one file
    std::unique_ptr<KyvdtrNoApplicationIODestination> noio_;  // replaces the disk in a run without I/O
    KyvdtrSyncFilePtr pending_;                               // waits for room in the map or the queue
    bool pending_registered_ = false;
    std::int64_t pending_size_ = 0;  // its length, when it is a regular file
    std::uint32_t next_seq_ = 1;
    std::optional<std::uint64_t> root_device_;  // one file system in the compatible mode
    std::uint64_t found_ = 0;
    // What the transfer writes into the destination.
    std::wstring part_dir_;  // a name when relative, else a path
    std::wstring temp_dir_;
    std::wstring backup_dir_;  // a path
    std::wstring backup_suffix_;
};

}  // namespace kyv::driver::transfer::responder
