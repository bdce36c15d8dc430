// The two modules that finish the destination walk of the sync modes.
//
// The sync requester asks the sending side about every sync file that the finder queued. The sync deleter takes
// the answers: 0 keeps the entry, 0xA001 deletes it (at once, or from the delayed-delete list after the transfer),
// any other code keeps it as a rejected entry. Before it deletes, the deleter applies this side's own limits too:
// the protect rules and the "max-delete" number, which a remote sender might not apply. A directory is removed
// only when it is empty: its entries were asked for, and deleted, before it. An entry whose path passes through a
// link is not touched. A failed deletion is reported and the transfer goes on.
//
// Threads: each module has its own worker thread; answers arrive on the session's receiving thread
// (notify_sync_response), which feeds the delete queue.
#pragma once

#include <atomic>
#include <memory>

#include "driver/module_state.h"
#include "driver/runner.h"
#include "driver/transfer/common/filter_rules.h"
#include "driver/transfer/responder/sync_finder.h"

namespace kyv::driver::transfer::session {
class KyvpSessionResponder_;
}

namespace kyv::driver::transfer::responder {

class KyvdtrFileSyncRequester : public KyvdtrRecordedRunner {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::transfer::responder::KyvdtrFileSyncRequester";

    KyvdtrFileSyncRequester();
    void set_manager(KyvdtrManager* manager);
    void set_adapter(session::KyvpSessionResponder_* adapter) noexcept { adapter_ = adapter; }
    void set_finder(KyvdtrFileFinder* finder) noexcept { finder_ = finder; }
    KyvdModuleState& state() noexcept { return state_; }
    void setup();
    std::uint64_t requests() const noexcept { return requests_.load(); }

  protected:
    std::uint8_t step() override;

  private:
    std::uint8_t perform();
    void request_sync(KyvdtrSyncFile& file);
    std::uint8_t finish(std::uint8_t code);

    KyvdtrManager* manager_ = nullptr;
    session::KyvpSessionResponder_* adapter_ = nullptr;
    KyvdtrFileFinder* finder_ = nullptr;
    KyvdModuleState state_;
    std::atomic<std::uint64_t> requests_{0};
    bool unflushed_ = false;
};

class KyvdtrFileSyncDeleter : public KyvdtrRecordedRunner {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::transfer::responder::KyvdtrFileSyncDeleter";
    static constexpr std::size_t queue_capacity = 10000;

    KyvdtrFileSyncDeleter();
    ~KyvdtrFileSyncDeleter() override;
    void set_manager(KyvdtrManager* manager);
    void set_adapter(session::KyvpSessionResponder_* adapter) noexcept { adapter_ = adapter; }
    void set_requester(KyvdtrFileSyncRequester* requester) noexcept { requester_ = requester; }
    KyvdModuleState& state() noexcept { return state_; }
    void setup();

    // One answer of the sending side, on the session's thread; a number that is not waiting: KyvdException.
    void notify_sync_response(std::uint32_t seq, std::uint16_t code);
    std::uint64_t deleted() const noexcept { return deleted_.load(); }

  protected:
    std::uint8_t step() override;

  private:
    std::uint8_t perform();
    std::uint8_t finish(std::uint8_t code);
    void queue_for_deletion(const KyvdtrSyncFilePtr& file);
    KyvdtrSyncFilePtr next_sync_file();
    void delete_sync_file(const KyvdtrSyncFilePtr& file);
    // The code that keeps an entry which the sending side let go, or 0 when it may be deleted.
    std::uint16_t own_limits(const KyvdtrSyncFile& file);
    // Whether the entry is one that the sources this side asked for could hold (always, without such sources).
    bool asked_for(const KyvdtrSyncFile& file) const;
    // Whether the entry lies below the destination, reached through real directories only.
    bool within_destination(const KyvdtrSyncFile& file) const;
    // Tells the destination when the entry about to go is a link, so that nothing is made through its name later.
    void note_if_link(const KyvdtrSyncFile& file) const;
    // Whether the entry (below the destination) is there, reached from the destination's directory.
    bool still_there(const KyvdtrSyncFile& file) const;
    // Removes one entry: a file or link, or an empty directory.
    bool remove_entry(const KyvdtrSyncFile& file, bool& non_empty_dir);

    KyvdtrManager* manager_ = nullptr;
    session::KyvpSessionResponder_* adapter_ = nullptr;
    KyvdtrFileSyncRequester* requester_ = nullptr;
    KyvdModuleState state_;
    KyvdtrSyncQueue queue_;
    std::unique_ptr<KyvdrTransferDelayedDeleteFiles> delayed_;
    std::mutex delayed_mutex_;  // guards delayed_ writes from the session's thread
    bool delayed_reading_ = false;
    bool delayed_finished_ = false;
    bool unflushed_ = false;  // notices wait in a bundle
    std::int64_t delete_limit_ = -1;
    std::uint64_t delete_count_ = 0;  // by the deleter's thread
    filter::KyvdTransferFileFilterList protect_rules_;
    std::atomic<std::uint64_t> deleted_{0};
};

}  // namespace kyv::driver::transfer::responder
