// The events of the sending side: one per step of the transfer and of each file, fired on the current event
// listener from whichever module thread reports the step, with no manager lock held. The events are the
// transfer's own (KyvdtEvent and its kin); the listener names the sending side's steps. The default listener
// writes one debug line per event.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "driver/transfer/common/transfer_events.h"
#include "driver/transfer/initiator/initiator_file.h"

namespace kyv::driver::transfer::initiator {

using KyvdtiEvent = KyvdtEvent;
using KyvdtiFileEvent = KyvdtFileEvent;
using KyvdtiSyncFileEvent = KyvdtSyncFileEvent;

// The event of one file's step: its identity and kind, with what the step carries.
KyvdtiFileEvent file_event(const KyvdtiFileInfo& info, std::uint16_t reason, std::int64_t size, std::int64_t amount,
                           std::int64_t resume_offset);

// Installed listeners must be thread-safe and must not keep an event after the call.
class KyvdtiEventListener {
  public:
    virtual ~KyvdtiEventListener() = default;
    // Whether the events of a file before its outcome (waiting to write-finished) reach anything; the outcome
    // events (completed, rejected, error) are raised whatever this says.
    virtual bool follows_files() const { return true; }
    virtual void on_begin(const KyvdtiEvent& event) = 0;
    virtual void on_listed(const KyvdtiEvent& event) = 0;
    virtual void on_completed(const KyvdtiEvent& event) = 0;
    virtual void on_failed(const KyvdtiEvent& event) = 0;
    virtual void file_on_waiting(const KyvdtiFileEvent& event) = 0;
    virtual void file_on_pre_confirming(const KyvdtiFileEvent& event) = 0;
    virtual void file_on_pre_confirmed(const KyvdtiFileEvent& event) = 0;
    virtual void file_on_confirming(const KyvdtiFileEvent& event) = 0;
    virtual void file_on_accepted(const KyvdtiFileEvent& event) = 0;
    virtual void file_on_transfer(const KyvdtiFileEvent& event) = 0;
    virtual void file_on_read(const KyvdtiFileEvent& event) = 0;
    virtual void file_on_read_finished(const KyvdtiFileEvent& event) = 0;
    virtual void file_on_supply_finished(const KyvdtiFileEvent& event) = 0;
    virtual void file_on_write_start_received(const KyvdtiFileEvent& event) = 0;
    virtual void file_on_written_received(const KyvdtiFileEvent& event) = 0;
    virtual void file_on_write_fin_received(const KyvdtiFileEvent& event) = 0;
    virtual void file_on_completed(const KyvdtiFileEvent& event) = 0;
    virtual void file_on_rejected(const KyvdtiFileEvent& event) = 0;
    virtual void file_on_error(const KyvdtiFileEvent& event) = 0;
    virtual void sync_file_on_waiting(const KyvdtiSyncFileEvent& event) = 0;
    virtual void sync_file_on_confirming(const KyvdtiSyncFileEvent& event) = 0;
    virtual void sync_file_on_confirmed(const KyvdtiSyncFileEvent& event) = 0;
    virtual void sync_file_on_syncing(const KyvdtiSyncFileEvent& event) = 0;
    virtual void sync_file_on_completed(const KyvdtiSyncFileEvent& event) = 0;
    virtual void sync_file_on_rejcected(const KyvdtiSyncFileEvent& event) = 0;
    virtual void sync_file_on_error(const KyvdtiSyncFileEvent& event) = 0;
};

class KyvdtiEventListenerImpl : public KyvdtiEventListener {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::transfer::initiator::KyvdtiEventListenerImpl";

    void on_begin(const KyvdtiEvent& event) override;
    void on_listed(const KyvdtiEvent& event) override;
    void on_completed(const KyvdtiEvent& event) override;
    void on_failed(const KyvdtiEvent& event) override;
    void file_on_waiting(const KyvdtiFileEvent& event) override;
    void file_on_pre_confirming(const KyvdtiFileEvent& event) override;
    void file_on_pre_confirmed(const KyvdtiFileEvent& event) override;
    void file_on_confirming(const KyvdtiFileEvent& event) override;
    void file_on_accepted(const KyvdtiFileEvent& event) override;
    void file_on_transfer(const KyvdtiFileEvent& event) override;
    void file_on_read(const KyvdtiFileEvent& event) override;
    void file_on_read_finished(const KyvdtiFileEvent& event) override;
    void file_on_supply_finished(const KyvdtiFileEvent& event) override;
    void file_on_write_start_received(const KyvdtiFileEvent& event) override;
    void file_on_written_received(const KyvdtiFileEvent& event) override;
    void file_on_write_fin_received(const KyvdtiFileEvent& event) override;
    void file_on_completed(const KyvdtiFileEvent& event) override;
    void file_on_rejected(const KyvdtiFileEvent& event) override;
    void file_on_error(const KyvdtiFileEvent& event) override;
    void sync_file_on_waiting(const KyvdtiSyncFileEvent& event) override;
    void sync_file_on_confirming(const KyvdtiSyncFileEvent& event) override;
    void sync_file_on_confirmed(const KyvdtiSyncFileEvent& event) override;
    void sync_file_on_syncing(const KyvdtiSyncFileEvent& event) override;
    void sync_file_on_completed(const KyvdtiSyncFileEvent& event) override;
    void sync_file_on_rejcected(const KyvdtiSyncFileEvent& event) override;
    void sync_file_on_error(const KyvdtiSyncFileEvent& event) override;
};

}  // namespace kyv::driver::transfer::initiator
