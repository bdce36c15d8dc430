// What the receiving side reports about the transfer, each file and each synchronisation entry. The events are the
// transfer's own (KyvdtEvent and its kin); the listener names the receiving side's steps. The default listener
// writes one log line per event and keeps no state, so one instance serves every thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "driver/transfer/common/transfer_events.h"

namespace kyv::driver::transfer::responder {

using KyvdtrEvent = KyvdtEvent;
using KyvdtrFileEvent = KyvdtFileEvent;
using KyvdtrSyncFileEvent = KyvdtSyncFileEvent;

// Called on the thread of the module that fires the event, after the state change, with no manager lock held.
class KyvdtrEventListener {
  public:
    virtual ~KyvdtrEventListener() = default;
    // Whether the events of a file before its outcome (waiting to write-finished) reach anything; the outcome
    // events (completed, rejected, error) are raised whatever this says.
    virtual bool follows_files() const { return true; }
    virtual void on_begin(const KyvdtrEvent& e) = 0;
    virtual void on_listed(const KyvdtrEvent& e) = 0;
    virtual void on_completed(const KyvdtrEvent& e) = 0;
    virtual void on_failed(const KyvdtrEvent& e) = 0;
    virtual void file_on_waiting(const KyvdtrFileEvent& e) = 0;
    virtual void file_on_pre_confirming(const KyvdtrFileEvent& e) = 0;
    virtual void file_on_pre_confirmed(const KyvdtrFileEvent& e) = 0;
    virtual void file_on_confirming(const KyvdtrFileEvent& e) = 0;
    virtual void file_on_accepted(const KyvdtrFileEvent& e) = 0;
    virtual void file_on_transfer(const KyvdtrFileEvent& e) = 0;
    virtual void file_on_written(const KyvdtrFileEvent& e) = 0;
    virtual void file_on_fin_received(const KyvdtrFileEvent& e) = 0;
    virtual void file_on_write_finished(const KyvdtrFileEvent& e) = 0;
    virtual void file_on_completed(const KyvdtrFileEvent& e) = 0;
    virtual void file_on_rejected(const KyvdtrFileEvent& e) = 0;
    virtual void file_on_error(const KyvdtrFileEvent& e) = 0;
    virtual void sync_file_on_waiting(const KyvdtrSyncFileEvent& e) = 0;
    virtual void sync_file_on_confirming(const KyvdtrSyncFileEvent& e) = 0;
    virtual void sync_file_on_accepted(const KyvdtrSyncFileEvent& e) = 0;
    virtual void sync_file_on_syncing(const KyvdtrSyncFileEvent& e) = 0;
    virtual void sync_file_on_completed(const KyvdtrSyncFileEvent& e) = 0;
    virtual void sync_file_on_rejected(const KyvdtrSyncFileEvent& e) = 0;
    virtual void sync_file_on_error(const KyvdtrSyncFileEvent& e) = 0;
};

class KyvdtrEventListenerImpl : public KyvdtrEventListener {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::transfer::responder::KyvdtrEventListenerImpl";

    void on_begin(const KyvdtrEvent& e) override;
    void on_listed(const KyvdtrEvent& e) override;
    void on_completed(const KyvdtrEvent& e) override;
    void on_failed(const KyvdtrEvent& e) override;
    void file_on_waiting(const KyvdtrFileEvent& e) override;
    void file_on_pre_confirming(const KyvdtrFileEvent& e) override;
    void file_on_pre_confirmed(const KyvdtrFileEvent& e) override;
    void file_on_confirming(const KyvdtrFileEvent& e) override;
    void file_on_accepted(const KyvdtrFileEvent& e) override;
    void file_on_transfer(const KyvdtrFileEvent& e) override;
    void file_on_written(const KyvdtrFileEvent& e) override;
    void file_on_fin_received(const KyvdtrFileEvent& e) override;
    void file_on_write_finished(const KyvdtrFileEvent& e) override;
    void file_on_completed(const KyvdtrFileEvent& e) override;
    void file_on_rejected(const KyvdtrFileEvent& e) override;
    void file_on_error(const KyvdtrFileEvent& e) override;
    void sync_file_on_waiting(const KyvdtrSyncFileEvent& e) override;
    void sync_file_on_confirming(const KyvdtrSyncFileEvent& e) override;
    void sync_file_on_accepted(const KyvdtrSyncFileEvent& e) override;
    void sync_file_on_syncing(const KyvdtrSyncFileEvent& e) override;
    void sync_file_on_completed(const KyvdtrSyncFileEvent& e) override;
    void sync_file_on_rejected(const KyvdtrSyncFileEvent& e) override;
    void sync_file_on_error(const KyvdtrSyncFileEvent& e) override;
};

}  // namespace kyv::driver::transfer::responder
