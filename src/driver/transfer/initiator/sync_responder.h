// The sending side's answers to the receiving side's sync queries: for each destination entry, whether a source
// still holds it (0: keep), or not (0xA001: delete), or whether it stays for another reason (the status the query
// carried, 0x2FFE at the delete limit, 0x2FFF for an entry the filter rules exclude or protect).
//
// A query names a path relative to the transfer root. Each source is resolved the way the file finder names its
// entries: the directory it walks (its base) and the transfer path its entries get (its prefix: "./", "./NAME/",
// or the implied directories of a relative source). A query inside a source's prefix is looked up below its base;
// a query that lies outside every source's prefix is kept, and so is one whose entry cannot be examined (only "no
// such file" and "not a directory" mean absent). A query with a ".." element is kept without looking.
//
// In the compatible mode the receiving side reports each deletion back as a notice; the entries answered 0xA001
// wait for it outside the manager's bounded sync-file map, so any number of deletions may be delayed.
//
// Threads: queries and notices arrive on the session's receiving thread (notify_fsync_req), the answers are made
// on the module's worker thread. The query queue and the notice list have their own mutexes; the completion marks
// are atomics set by the session's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "driver/transfer/common/filter_rules.h"
#include "driver/transfer/initiator/file_finder.h"
#include "driver/transfer/initiator/initiator_file.h"
#include "driver/transfer/initiator/initiator_module.h"
#include "driver/transfer/initiator/initiator_properties.h"

namespace kyv::driver::transfer::session {
class KyvpSessionInitiator_;
}

namespace kyv::driver::transfer::initiator {

struct KyvdtiFileSyncResponderStatistics {
    std::uint64_t received = 0;
    std::uint64_t queued = 0;
    std::uint64_t taken = 0;
    std::uint64_t answered = 0;
    std::uint64_t deletions_answered = 0;
};

class KyvdtiFileSyncResponder : public KyvdtiModule {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::transfer::initiator::KyvdtiFileSyncResponder";
    static constexpr std::size_t queue_capacity = 10000;
    // Queries answered in one pass before the pass reports its work.
    static constexpr std::size_t answers_per_pass = 512;

    KyvdtiFileSyncResponder();
    ~KyvdtiFileSyncResponder() override;

    void set_adapter(session::KyvpSessionInitiator_* adapter) noexcept { adapter_ = adapter; }
    // The finder whose naming of entries the answers follow.
    void set_finder(KyvdtiFileFinder* finder) noexcept { finder_ = finder; }
    void setup();
    // Sources that the receiving side names (a pull) and the end of their list.
    void add_source(const std::wstring& path);
    void close_sources();

    // One query or notice of the receiving side, on the session's thread. A full query queue holds the thread in
    // 16 ms waits; an abort meanwhile raises the aborted KyvdException.
    void notify_fsync_req(std::uint32_t seq, const std::wstring& path, std::uint16_t status, bool notice);
    // The peer's sync requester finished (or its fin came); the peer's sync deleter finished.
    void set_requests_finished() noexcept;
    void set_deletions_finished() noexcept;

    // The answer for one query, without queues or records (also for tests).
    std::uint16_t decide(KyvdtiSyncFile& file);
    KyvdtiFileSyncResponderStatistics statistics() const;

  protected:
    std::uint8_t perform() override;

  private:
    // Where one source's entries live and how the transfer names them.
    struct Space {
        std::uint32_t index = 0;
        bool as_directory = false;
        bool generated = false;  // no disk I/O: existence is not asked
        std::wstring base;       // the directory walked, or the single file
        std::wstring prefix;     // "./..." ending in "/"; for a single file, "./NAME"
        std::optional<std::uint64_t> device;
    };
    enum class Presence { held, absent, outside };

    void resolve_spaces();
    // `local` becomes the path that the source would hold the entry at.
    Presence presence_in(const Space& space, const std::wstring& queried, bool& bound, std::wstring& local) const;
    bool protected_by_rules(const std::wstring& queried) const;
    void answer(KyvdtiSyncFile& file, std::uint16_t code);
    void complete(KyvdtiSyncFile* file, std::uint16_t code, bool rejected);
    void flush_answers();
    void wait_sources_closed();
    void check_abort() const;

    session::KyvpSessionInitiator_* adapter_ = nullptr;
    KyvdtiFileFinder* finder_ = nullptr;
    KyvdOperationFileQueue queries_;

    std::mutex sources_mutex_;  // guards the three below
    std::vector<std::wstring> source_paths_;
    bool sources_closed_ = false;
    bool spaces_resolved_ = false;
    std::vector<Space> spaces_;  // written once by the worker, before the first answer

    std::mutex notice_mutex_;                                            // guards awaiting_ and notices_
    std::map<std::uint32_t, std::shared_ptr<KyvdtiSyncFile>> awaiting_;  // answered 0xA001, waiting for a notice
    std::deque<std::shared_ptr<KyvdtiSyncFile>> notices_;

    std::atomic<bool> requests_finished_{false};
    std::atomic<bool> deletions_finished_{false};
    std::atomic<bool> pending_answers_{false};
    std::int64_t delete_limit_ = -1;
    std::uint64_t delete_count_ = 0;
    filter::KyvdTransferFileFilterList protect_rules_;  // protect and risk rules alone, for deleting excluded entries

    mutable std::mutex counts_mutex_;  // guards counts_
    KyvdtiFileSyncResponderStatistics counts_;
};

}  // namespace kyv::driver::transfer::initiator
