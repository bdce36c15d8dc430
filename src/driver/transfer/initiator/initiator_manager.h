// The mediator of the sending side. Every module and the session report each step of a file here; the manager
// moves the file through its states, writes its output records, fires its events, keeps the counters, and takes
// the file out of the working maps at its end. It also decides when this side has no further requests, when
// paused modules may run, and how the transfer ends.
//
// Per-file states merge: "supply finished" (125) and "the peer's final write reported" (126) make "completed"
// (127) in either order, and the notice that arrives second completes the file, with the reason of the final
// write report. A file's state changes before anyone else may see the file's end: a module that hands a file on
// has already set what it reports.
//
// Threads: all notifications come concurrently from module threads and the session's thread. No lock is held
// around a notification; each file, map, counter and module state has its own, and the listeners are called with
// none of them held.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "driver/module_state.h"
#include "driver/transfer/common/failure_notes.h"
#include "driver/transfer/common/operation_file.h"
#include "driver/transfer/common/output_record.h"
#include "driver/transfer/common/side_manager.h"
#include "driver/transfer/common/sync_file_map.h"
#include "driver/transfer/initiator/initiator_events.h"
#include "driver/transfer/initiator/initiator_file.h"
#include "driver/transfer/initiator/initiator_properties.h"
#include "driver/transfer/initiator/output_listener.h"
#include "driver/transfer/initiator/session_port.h"

namespace kyv::driver::transfer::initiator {

// The module numbers that a module reports when it finishes, and its slot in the manager's table.
enum class Module : std::uint32_t {
    generator = 1,
    supplier = 2,
    digest_calculator = 3,
    finder = 4,
    requester = 5,
    sync_responder = 6,
};

// The bytes are those of completed files: what this run sent of them, or their sizes without content transmission.
using KyvdtiCounters = KyvdtFileCounters;

struct KyvdtiManagerSide {
    using Module = initiator::Module;
    static constexpr std::size_t module_count = 6;
    using EventListener = KyvdtiEventListener;
    using DefaultEventListener = KyvdtiEventListenerImpl;
    using OutputListener = KyvdiTransferOutputListener;
    using DefaultOutputListener = KyvdiTransferOutputListenerImpl;
    using Counters = KyvdtiCounters;
    using Properties = KyvdtiProperties;
    static constexpr std::wstring_view owner = L"_kyv::driver::transfer::initiator::KyvdtiManager";
    static constexpr std::wstring_view word = L"initiator";
};

class KyvdtiManager : public KyvdtSideManager<KyvdtiManagerSide> {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::transfer::initiator::KyvdtiManager";
    static constexpr std::uint64_t default_buffering_capacity = 104857600;
    // The bytes and the number of files in flight when the receiving half runs in this process (a local copy): it
    // keeps a record of every file that this side has in flight, and the two halves share one memory, so the window
    // holds what keeps both busy (twice the loopback's queue), not what the session's buffer would allow.
    static constexpr std::uint64_t in_process_window = 64 << 20;
    static constexpr std::size_t in_process_files = 16384;

    struct Setup {
        KyvdtSessionDriver* session_driver = nullptr;
        const KyvnProperties* node = nullptr;
        std::vector<std::wstring> sources;
        bool sources_complete = true;
        bool in_process = false;                               // the receiving half runs in this process
        KyvdtFailureNotes* failure_notes = nullptr;            // with in_process: the receiving half's notes
        KyvdTransferOutputParser* previous_records = nullptr;  // when resuming
        KyvdiTransferOutputListenerImpl::Sinks sinks;          // the record file is the node's outlog when unset
    };

    KyvdtiManager();
    ~KyvdtiManager() override;

    void setup(const Setup& setup);
    void set_session_port(KyvdtiSessionPort* port) noexcept { port_ = port; }
    KyvdiTransferOutputListenerImpl& default_output_writer() noexcept { return default_output(); }

    std::uint64_t buffering_capacity() const noexcept { return buffering_capacity_; }
    KyvdtiFileSequenceGenerator& sequence_generator() noexcept { return sequence_; }
    KyvdtOutputRecordFinder* record_finder() const noexcept { return record_finder_.get(); }
    KyvdtiWorkingFileMap& working_map() noexcept { return maps_.working(); }
    KyvdtiWorkingFileMap& listed_map() noexcept { return maps_.listed(); }
    KyvdtSyncFileMap<KyvdtiSyncFile>& sync_file_map() noexcept { return sync_file_map_; }
    bool ahead_listing() const noexcept { return properties_.options.ahead_listing; }
    bool proper_cp_and_sync() const noexcept { return proper_cp_and_sync_; }
    bool keeps_partial_files() const noexcept;
    bool use_aligned_io(std::uint64_t size) const noexcept;
    bool is_secure_session() const noexcept { return secure_session_; }
    void set_secure_session(bool secure) noexcept { secure_session_ = secure; }
    // Whether the given feature is supported at the negotiated version.
    bool feature(int number) const noexcept;

    bool put_working_file(const KyvdtiFilePtr& file);
    // Unknown and absence not allowed: KyvdException.
    KyvdtiFilePtr get_working_file(std::uint32_t seq, bool may_be_absent);

    // ---- per-file notifications; a null file: IvraNullPointerException -----------------------------------------
    void notify_file_waiting(const KyvdtiFilePtr& file);
    void notify_file_deletion(const KyvdtiFilePtr& file, std::uint16_t code);
    void notify_file_pre_confirming(const KyvdtiFilePtr& file);
    void notify_file_pre_confirmed(const KyvdtiFilePtr& file);
    void notify_file_confirming(const KyvdtiFilePtr& file);
    void notify_file_accepted(const KyvdtiFilePtr& file);
    void notify_file_transfer(const KyvdtiFilePtr& file);
    void notify_file_read(const KyvdtiFilePtr& file, std::uint64_t amount);
    void notify_file_read_finished(const KyvdtiFilePtr& file);
    void notify_file_supply_finished(const KyvdtiFilePtr& file);
    void notify_file_write_start_received(const KyvdtiFilePtr& file);
    // The receiving side's first report of writing the file came, and the file goes on.
    void notify_file_begun(const KyvdtiFilePtr& file);
    void notify_file_written_received(const KyvdtiFilePtr& file, std::int64_t amount);
    void notify_file_write_fin_received(const KyvdtiFilePtr& file, std::uint16_t reason);
    // With a previous record (resume): the record's path is written and the file is neither removed nor counted.
    void notify_file_completed(const KyvdtiFilePtr& file, std::uint16_t reason,
                               const KyvdtOutputRecord* previous = nullptr);
    void notify_file_rejected(const KyvdtiFilePtr& file, std::uint16_t reason);
    void notify_file_error(const KyvdtiFilePtr& file, std::uint16_t reason, bool wait_for_readers, bool keep);
    void notify_sync_file_completed(KyvdtiSyncFile* file, std::uint16_t reason);
    void notify_sync_file_rejected(KyvdtiSyncFile* file, std::uint16_t reason);

    // ---- transfer level --------------------------------------------------------------------------------------
    void unpause_transfer_modules();
    void unpause_sync_modules();
    void no_further_requests();
    void end_unload() override;

  protected:
    bool perform_abort(std::uint16_t status) override;
    void on_peer_abort() override;
    void on_session_failure() override;
    void after_module_finished() override;
    void close_requests() override;

  private:
    KyvdtiFileEvent event_of(const KyvdtiFile& file, std::uint16_t reason = 0, std::int64_t size = 0,
                             std::int64_t amount = 0, std::int64_t resume = 0) const;
    KyvdtiSessionPort& port() const;
    // A local copy: what the receiving half noted of the file's failure becomes the file's own.
    void take_failure_note(KyvdtiFile& file);

    KyvdtWorkingFiles<KyvdtiWorkingFileMap> maps_;
    KyvdtiFileSequenceGenerator sequence_;
    KyvdtSyncFileMap<KyvdtiSyncFile> sync_file_map_;
    std::uint64_t buffering_capacity_ = default_buffering_capacity;
    std::unique_ptr<KyvdtOutputRecordFinder> record_finder_;
    KyvdtiSessionPort* port_ = nullptr;
    bool proper_cp_and_sync_ = false;
    bool secure_session_ = false;
    KyvdtFailureNotes* failure_notes_ = nullptr;
};

}  // namespace kyv::driver::transfer::initiator
