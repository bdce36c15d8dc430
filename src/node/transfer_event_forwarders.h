// The forwarders between each transfer driver and the caller's event listener. Every event goes first to the
// driver's default listener (one DEBUG line per event) while that is in use, then to the caller's listener; the
// per-file outcome events (completed, rejected, error), and on the receiving side a deletion that failed, record
// the file's reason in the failure status first.
// Exceptions from a listener pass to the calling module. Events arrive on the modules' threads.
#pragma once

#include <cstdint>

#include "base/reason.h"
#include "driver/transfer/initiator/initiator_events.h"
#include "driver/transfer/responder/responder_events.h"
#include "node/transfer_listeners.h"
#include "runtime/log.h"

namespace kyv {

// What both forwarders share: the default listener and its switch, the caller's target and the failure status.
template <class Listener, class DefaultListener>
class KyvnTransferEventForwarder : public Listener {
  public:
    // The default is switched off only when a target is given.
    KyvnTransferEventForwarder(bool lenient_a013, Listener* target, bool keep_default_off) noexcept
        : target_(target),
          default_target_(target != nullptr && keep_default_off ? nullptr : &default_),
          failure_(lenient_a013) {}

    Listener* target() const noexcept { return target_; }
    bool is_default_on() const noexcept { return default_target_ != nullptr; }
    std::uint16_t get_status_a() const noexcept { return 0; }
    std::uint16_t get_failure_status() const noexcept { return failure_.get(); }
    std::uint16_t get_status_c() const noexcept { return 0; }
    void record_outcome(std::uint16_t reason) noexcept { failure_.record(reason); }
    // Whether the target takes the events of a file before its outcome, or the default listener, whose lines are
    // DEBUG lines, writes them.
    bool forwards_files() const {
        return (target_ != nullptr && target_->follows_files()) ||
               (default_target_ != nullptr &&
                (ivra::log_enabled(ivra::LogLevel::debug) || ivra::investigation_enabled()));
    }

  protected:
    // Calls one event on the default listener, then on the target.
    template <class Event>
    void forward(void (Listener::*event)(const Event&), const Event& e) {
        if (default_target_ != nullptr) (default_target_->*event)(e);
        if (target_ != nullptr) (target_->*event)(e);
    }

  private:
    DefaultListener default_;
    Listener* const target_;
    Listener* const default_target_;
    KyvnFailureStatus failure_;
};

namespace fwd {
namespace ini = driver::transfer::initiator;
namespace res = driver::transfer::responder;
}  // namespace fwd

class KyvnTransferInitiatorEventListener final
    : public KyvnTransferEventForwarder<fwd::ini::KyvdtiEventListener, fwd::ini::KyvdtiEventListenerImpl> {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::node::KyvnTransferInitiatorEventListener";
    using KyvnTransferEventForwarder::KyvnTransferEventForwarder;
    using Event = fwd::ini::KyvdtiEvent;
    using FileEvent = fwd::ini::KyvdtiFileEvent;
    using SyncEvent = fwd::ini::KyvdtiSyncFileEvent;
    using L = fwd::ini::KyvdtiEventListener;

    bool follows_files() const override { return forwards_files(); }
    void on_begin(const Event& e) override { forward(&L::on_begin, e); }
    void on_listed(const Event& e) override { forward(&L::on_listed, e); }
    void on_completed(const Event& e) override { forward(&L::on_completed, e); }
    void on_failed(const Event& e) override { forward(&L::on_failed, e); }
    void file_on_waiting(const FileEvent& e) override { forward(&L::file_on_waiting, e); }
    void file_on_pre_confirming(const FileEvent& e) override { forward(&L::file_on_pre_confirming, e); }
    void file_on_pre_confirmed(const FileEvent& e) override { forward(&L::file_on_pre_confirmed, e); }
    void file_on_confirming(const FileEvent& e) override { forward(&L::file_on_confirming, e); }
    void file_on_accepted(const FileEvent& e) override { forward(&L::file_on_accepted, e); }
    void file_on_transfer(const FileEvent& e) override { forward(&L::file_on_transfer, e); }
    void file_on_read(const FileEvent& e) override { forward(&L::file_on_read, e); }
    void file_on_read_finished(const FileEvent& e) override { forward(&L::file_on_read_finished, e); }
    void file_on_supply_finished(const FileEvent& e) override { forward(&L::file_on_supply_finished, e); }
    void file_on_write_start_received(const FileEvent& e) override { forward(&L::file_on_write_start_received, e); }
    void file_on_written_received(const FileEvent& e) override { forward(&L::file_on_written_received, e); }
    void file_on_write_fin_received(const FileEvent& e) override { forward(&L::file_on_write_fin_received, e); }
    void file_on_completed(const FileEvent& e) override { outcome(&L::file_on_completed, e); }
    void file_on_rejected(const FileEvent& e) override { outcome(&L::file_on_rejected, e); }
    void file_on_error(const FileEvent& e) override { outcome(&L::file_on_error, e); }
    void sync_file_on_waiting(const SyncEvent& e) override { forward(&L::sync_file_on_waiting, e); }
    void sync_file_on_confirming(const SyncEvent& e) override { forward(&L::sync_file_on_confirming, e); }
    void sync_file_on_confirmed(const SyncEvent& e) override { forward(&L::sync_file_on_confirmed, e); }
    void sync_file_on_syncing(const SyncEvent& e) override { forward(&L::sync_file_on_syncing, e); }
    void sync_file_on_completed(const SyncEvent& e) override { forward(&L::sync_file_on_completed, e); }
    void sync_file_on_rejcected(const SyncEvent& e) override { forward(&L::sync_file_on_rejcected, e); }
    void sync_file_on_error(const SyncEvent& e) override { forward(&L::sync_file_on_error, e); }

  private:
    void outcome(void (L::*event)(const FileEvent&), const FileEvent& e) {
        record_outcome(e.reason);
        forward(event, e);
    }
};

class KyvnTransferResponderEventListener final
    : public KyvnTransferEventForwarder<fwd::res::KyvdtrEventListener, fwd::res::KyvdtrEventListenerImpl> {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::node::KyvnTransferResponderEventListener";
    using KyvnTransferEventForwarder::KyvnTransferEventForwarder;
    using Event = fwd::res::KyvdtrEvent;
    using FileEvent = fwd::res::KyvdtrFileEvent;
    using SyncEvent = fwd::res::KyvdtrSyncFileEvent;
    using L = fwd::res::KyvdtrEventListener;

    bool follows_files() const override { return forwards_files(); }
    void on_begin(const Event& e) override { forward(&L::on_begin, e); }
    void on_listed(const Event& e) override { forward(&L::on_listed, e); }
    void on_completed(const Event& e) override { forward(&L::on_completed, e); }
    void on_failed(const Event& e) override { forward(&L::on_failed, e); }
    void file_on_waiting(const FileEvent& e) override { forward(&L::file_on_waiting, e); }
    void file_on_pre_confirming(const FileEvent& e) override { forward(&L::file_on_pre_confirming, e); }
    void file_on_pre_confirmed(const FileEvent& e) override { forward(&L::file_on_pre_confirmed, e); }
    void file_on_confirming(const FileEvent& e) override { forward(&L::file_on_confirming, e); }
    void file_on_accepted(const FileEvent& e) override { forward(&L::file_on_accepted, e); }
    void file_on_transfer(const FileEvent& e) override { forward(&L::file_on_transfer, e); }
    void file_on_written(const FileEvent& e) override { forward(&L::file_on_written, e); }
    void file_on_fin_received(const FileEvent& e) override { forward(&L::file_on_fin_received, e); }
    void file_on_write_finished(const FileEvent& e) override { forward(&L::file_on_write_finished, e); }
    void file_on_completed(const FileEvent& e) override { outcome(&L::file_on_completed, e); }
    void file_on_rejected(const FileEvent& e) override { outcome(&L::file_on_rejected, e); }
    void file_on_error(const FileEvent& e) override { outcome(&L::file_on_error, e); }
    void sync_file_on_waiting(const SyncEvent& e) override { forward(&L::sync_file_on_waiting, e); }
    void sync_file_on_confirming(const SyncEvent& e) override { forward(&L::sync_file_on_confirming, e); }
    void sync_file_on_accepted(const SyncEvent& e) override { forward(&L::sync_file_on_accepted, e); }
    void sync_file_on_syncing(const SyncEvent& e) override { forward(&L::sync_file_on_syncing, e); }
    // An entry that the synchronisation was to delete and could not (a refused backup among the causes) is still
    // there: the run does not end as a success.
    void sync_file_on_completed(const SyncEvent& e) override {
        if (e.left != 0 && e.reason == code(Reason::entry_not_deleted)) record_outcome(e.reason);
        forward(&L::sync_file_on_completed, e);
    }
    void sync_file_on_rejected(const SyncEvent& e) override { forward(&L::sync_file_on_rejected, e); }
    void sync_file_on_error(const SyncEvent& e) override { forward(&L::sync_file_on_error, e); }

  private:
    void outcome(void (L::*event)(const FileEvent&), const FileEvent& e) {
        record_outcome(static_cast<std::uint16_t>(e.reason));
        forward(event, e);
    }
};

}  // namespace kyv
