// What the two transfer session adapters share: the one mutex and condition variable that guard every outgoing
// queue and flag, the rule that a queued signal leaves only after every message built before it, the hand-out of
// finished messages to the session, and the wait for the transfer driver that incoming messages need.
//
// Threads: the driver's modules offer (producers, one bounded wait each when a queue is full); the session's
// sending stage pulls with next_msgs and waits with wait_for_msgs; the session's receiving thread delivers incoming
// messages, holding no adapter lock while it calls into the driver. The base's signal and event queues lock
// themselves, inside the adapter mutex. An incoming message reaches the driver only within a delivery, which the
// driver ends before it checks what its files came to: after that, nothing the peer sends changes a file.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <source_location>
#include <string_view>

#include "driver/session_driver.h"
#include "driver/transfer/session/bundling_queue.h"
#include "proto/session/driver_callback_table.h"
#include "proto/session/session_adapter.h"

namespace kyv {
class KyvdManager;
}

namespace kyv::driver::transfer::session {

using proto::Msg;

// The nine outgoing slots of a pull, in the driver callback table's order.
enum class OutSlot : std::size_t {
    request = 0,
    response = 1,
    file_request = 2,
    file_response = 3,
    file_sync_request = 4,
    file_sync_response = 5,
    data_chunk = 6,
    text_block = 7,
    signal = 8,
};

// The facts every adapter needs: whether both ends run in this process, and whether the peer takes the
// no-more-messages signal (0x9FFA).
// `peer_sources`: whether the peer may name sources for this side to send. Only the answering side takes them as
// they come; a client takes them only for a files-from list it asked the peer to read, and only relative paths
// without "..": otherwise a server could make the client upload any file.
struct AdapterSettings {
    enum class PeerSources : std::uint8_t { refused, relative_only, any };
    bool in_process = false;
    bool supports_no_more_msg = false;
    PeerSources peer_sources = PeerSources::refused;
};

class KyvdtSessionAdapter : public proto::KyvdSessionAdapter, public KyvdModuleControlHandler {
  public:
    static constexpr std::chrono::milliseconds producer_wait{16};
    static constexpr int manager_load_polls = 30;
    static constexpr std::chrono::milliseconds manager_load_poll{100};

    KyvdtSessionAdapter(std::wstring_view owner, AdapterSettings settings);
    ~KyvdtSessionAdapter() override;

    // ---- what the driver and its manager use ---------------------------------------------------------------
    bool is_peer_finished() const noexcept { return peer_finished_.load(); }
    bool is_finished() const noexcept { return peer_finished_.load(); }
    // Offers are refused (and reported as done) from now on.
    bool is_closed() const;
    void set_peer_finished() noexcept {
        peer_finished_.store(true);
        wake_end_watcher();
    }
    // Called (on any thread) whenever the driver may have stopped running: the peer finished, the adapter closed
    // or handed out its last message, the transport failed. Null removes it; it is not called after that returns.
    void set_end_watcher(std::function<void()> watcher);
    // Ends the session's wait_for_msgs at once: the session has work of its own (a FIN to answer, an abort).
    void wake_session_wait();
    bool is_transport_failed() const;
    bool is_in_process() const noexcept { return settings_.in_process; }
    // From now on only signals leave; other messages are discarded, one per queue per pull.
    void set_aborting();
    // Closed, and nothing is left to hand out (or the transport failed).
    bool is_drained();
    bool is_send_finished() override { return is_drained(); }
    // A signal with the reason; false when 1024 signals wait. Also taken when closed, while the peer may still
    // read it.
    bool offer_signal(std::uint16_t reason) override;
    bool send_module_control(std::uint8_t module) override { return offer_request(module); }
    // The range of a block type (1 header, 2 content) and the size a module applied, as events for the session's
    // unit-size optimizer; an event the full queue refuses is only logged.
    void offer_unit_size_range(std::uint32_t min, std::uint32_t max, std::uint8_t block_type);
    void offer_unit_size_in_use(std::uint32_t size, std::uint8_t block_type);
    // A unit size the session's optimizer chose (table position 43): to the module that uses that block type.
    void notify_tx_unit_size(const proto::evt::KyvpTxUnitSizeEvent& event) override = 0;
    void no_transport_work_anymore() override { on_transport_failure(); }
    void close() override;
    void abort() override;

    // ---- what the session calls (through the callback table) -----------------------------------------------
    // Fills the slots the session offers (non-null entries of `slots` are left alone).
    void next_msgs(Msg* slots, bool& short_recv_timeout);
    // Waits up to `usec` for a queued message or the end.
    void wait_for_msgs(std::uint32_t usec);
    // A message of this operation was sent (group position of the callback table).
    virtual void on_sent(std::size_t group, const Msg& message);
    // A message of this operation arrived.
    virtual void notify(std::size_t group, const Msg& message) = 0;
    // The session's way in: notify, unless the driver ended the deliveries.
    void deliver(std::size_t group, const Msg& message);
    // From now on incoming messages are dropped; returns once no other thread is inside a delivery (a delivery of
    // the calling thread's own does not wait for itself).
    void end_deliveries();
    // The transport under the session failed: the driver's manager is told 0xBFFC.
    virtual void on_transport_failure();
    // A Request of this side left, or failed to leave; `fin` its fin bit.
    void on_request_sent(bool fin);
    void on_request_failed(bool fin);
    // A signal of this side left (0x9FFA is only the end of messages).
    virtual void on_signal_sent(std::uint16_t reason) = 0;
    // The peer's signal: its reason ends the transfer, except 0x9FFA, which says only that the peer sends no
    // more. `wait_loaded` gives a manager that is loading up to 3 s.
    void on_signal_received(std::uint16_t reason, bool wait_loaded);

  protected:
    struct HandOut {
        std::optional<QueuedMessage> message;
        OutSlot slot;
    };
    // Under the mutex: the subclass's queues.
    virtual void pack_pending_locked() = 0;   // every bundle into a finished message
    virtual void mark_signaled_locked() = 0;  // every queue signaled
    virtual void discard_all_locked() = 0;
    virtual bool queues_empty_locked() const = 0;
    // Some queue holds a finished message that a pull would hand out (a bundle still being built is not one).
    virtual bool has_ready_locked() const = 0;
    // One finished message per queue for this pull; slots the session did not offer are skipped.
    virtual void take_locked(Msg* slots, bool& pre_signal) = 0;

    // Logs the offer on a closed adapter; true when the adapter is closed (the offer then reports success).
    bool refused_closed_locked(std::source_location where = std::source_location::current()) const;
    bool queue_signal_locked(std::uint16_t reason);
    static Msg to_msg(QueuedMessage&& queued);
    // The manager of the attached driver, waited for as the incoming handlers do; null without a driver.
    virtual KyvdManager* attached_manager() const = 0;
    virtual bool has_driver() const = 0;
    // Waits until a driver is attached (incoming messages that arrive during set-up wait here); false when the
    // adapter closed or the transport failed first.
    bool wait_for_driver() const;
    // Under the mutex, by the subclass's attach: wakes wait_for_driver.
    void driver_attached_locked() { changed_.notify_all(); }
    // Under the mutex: whether the session's wait for messages would end now. An offer that leaves nothing ready
    // (its item joined a bundle that stays open) wakes nobody: the session would only look and wait again.
    bool session_has_work_locked() const { return signals_.size() != 0 || has_ready_locked(); }
    // Releases the mutex, then wakes the waiters when `wake` holds: woken after the release, the session does not
    // wait for the mutex that its waker still holds.
    void release_and_wake(std::unique_lock<std::mutex>& lock, bool wake) {
        lock.unlock();
        if (wake) changed_.notify_all();
    }
    // Polls the manager's loaded state up to 30 times, 100 ms apart; whether it is loaded.
    bool wait_for_manager_loaded() const;

    std::wstring_view owner_;
    const AdapterSettings settings_;
    mutable std::mutex mutex_;  // guards every queue of the subclass and the flags below
    mutable std::condition_variable changed_;
    // Set under the mutex; the session's test whether the adapter is drained reads it without the mutex first, so
    // that its every pass does not contend with the modules' offers while the adapter is open.
    std::atomic<bool> closed_flag_{false};
    bool aborting_ = false;
    bool session_woken_ = false;  // wake_session_wait since the session's last wait
    bool signal_queued_ = false;
    bool transport_failed_flag_ = false;
    std::atomic<bool> peer_finished_{false};
    std::atomic<bool> peer_aborted_{false};  // a signal of the peer other than its end of messages arrived

  private:
    void wake_end_watcher() noexcept;
    bool begin_delivery();
    void end_delivery() noexcept;

    std::mutex watcher_mutex_;  // guards end_watcher_ and each call of it
    std::function<void()> end_watcher_;
    std::mutex delivery_mutex_;  // guards deliveries_ and deliveries_ended_
    std::condition_variable delivery_done_;
    int deliveries_ = 0;  // in progress
    bool deliveries_ended_ = false;
};

}  // namespace kyv::driver::transfer::session
