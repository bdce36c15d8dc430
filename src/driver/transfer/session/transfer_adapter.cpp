#include "driver/transfer/session/transfer_adapter.h"

#include <thread>

#include "base/reason.h"
#include "driver/manager.h"
#include "runtime/log.h"

namespace kyv::driver::transfer::session {

KyvdtSessionAdapter::KyvdtSessionAdapter(std::wstring_view owner, AdapterSettings settings)
    : proto::KyvdSessionAdapter(settings.in_process, settings.supports_no_more_msg),
      owner_(owner),
      settings_(settings) {}

KyvdtSessionAdapter::~KyvdtSessionAdapter() = default;

bool KyvdtSessionAdapter::is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_flag_;
}

bool KyvdtSessionAdapter::is_transport_failed() const {
    std::lock_guard lock(mutex_);
    return transport_failed_flag_;
}

void KyvdtSessionAdapter::set_aborting() {
    std::lock_guard lock(mutex_);
    aborting_ = true;
    changed_.notify_all();
}

bool KyvdtSessionAdapter::is_drained() {
    if (!closed_flag_.load()) return false;
    std::lock_guard lock(mutex_);
    // After the peer's abort the session sends nothing more: what is left here never leaves.
    if (transport_failed_flag_ || peer_aborted_.load()) return true;
    return signals_.size() == 0 && queues_empty_locked();
}

bool KyvdtSessionAdapter::refused_closed_locked(std::source_location where) const {
    if (!closed_flag_) return false;
    ivra::log_debug(owner_, L"offer_req could_not_be_performed (%ls:L%d).", std::wstring(owner_).c_str(),
                    static_cast<int>(where.line()));
    return true;
}

bool KyvdtSessionAdapter::queue_signal_locked(std::uint16_t reason) {
    if (!signals_.push_signal(reason)) return false;
    mark_signaled_locked();
    signal_queued_ = true;
    return true;
}

bool KyvdtSessionAdapter::offer_signal(std::uint16_t reason) {
    std::unique_lock lock(mutex_);
    // A closed adapter takes no more work, but an abort must still reach a peer that is still there: its signal
    // is queued unless a signal already ended this side's messages, or the peer has ended or aborted itself (the
    // session then sends nothing more). A side closes once it has produced everything, often long before all of
    // it has left.
    const bool peer_gone = peer_finished_.load() || peer_aborted_.load() || transport_failed_flag_;
    if ((signal_queued_ || peer_gone) && refused_closed_locked()) return true;
    if (!queue_signal_locked(reason)) return false;
    release_and_wake(lock, true);
    return true;
}

void KyvdtSessionAdapter::offer_unit_size_range(std::uint32_t min, std::uint32_t max, std::uint8_t block_type) {
    ivra::log_debug(owner_, L"offer_unit_size_range (min=%u, max=%u, type=%u).", min, max, unsigned{block_type});
    if (!offer_tx_unit_size_setup(min, max, block_type))
        ivra::log_info(owner_, L"The range of unit size to transfer could not be queued (type=%u).",
                       unsigned{block_type});
}

void KyvdtSessionAdapter::offer_unit_size_in_use(std::uint32_t size, std::uint8_t block_type) {
    ivra::log_debug(owner_, L"offer_unit_size_in_use (size=%u, type=%u).", size, unsigned{block_type});
    if (!offer_tx_unit_size(size, block_type))
        ivra::log_info(owner_, L"The unit size to transfer in use could not be queued (type=%u).",
                       unsigned{block_type});
}

void KyvdtSessionAdapter::set_end_watcher(std::function<void()> watcher) {
    std::lock_guard lock(watcher_mutex_);
    end_watcher_ = std::move(watcher);
}

void KyvdtSessionAdapter::wake_end_watcher() noexcept {
    try {
        std::lock_guard lock(watcher_mutex_);
        if (end_watcher_) end_watcher_();
    } catch (const std::exception&) {
        // The watcher only shortens a wait that has its own bound.
    }
}

void KyvdtSessionAdapter::close() {
    {
        std::lock_guard lock(mutex_);
        pack_pending_locked();
        closed_flag_ = true;
        changed_.notify_all();
    }
    wake_end_watcher();
}

void KyvdtSessionAdapter::abort() {
    {
        std::lock_guard lock(mutex_);
        discard_all_locked();
        if (settings_.supports_no_more_msg && !queue_signal_locked(code(Reason::peer_finished)))
            ivra::log_info(owner_, L"Requesting a signal of APP_NO_MORE_MSG was failed.");
        closed_flag_ = true;
        changed_.notify_all();
    }
    wake_end_watcher();
}

namespace {
// The adapter whose delivery the calling thread is inside, if any.
thread_local const KyvdtSessionAdapter* delivering = nullptr;
}  // namespace

bool KyvdtSessionAdapter::begin_delivery() {
    std::lock_guard lock(delivery_mutex_);
    if (deliveries_ended_) return false;
    ++deliveries_;
    return true;
}

void KyvdtSessionAdapter::end_delivery() noexcept {
    std::lock_guard lock(delivery_mutex_);
    if (--deliveries_ == 0) delivery_done_.notify_all();
}

void KyvdtSessionAdapter::deliver(std::size_t group, const Msg& message) {
    if (!begin_delivery()) {
        ivra::log_debug(owner_, L"A message of group %zu came after the deliveries ended; dropped.", group);
        return;
    }
    struct Leave {
        KyvdtSessionAdapter& adapter;
        const KyvdtSessionAdapter* outer;
        ~Leave() {
            delivering = outer;
            adapter.end_delivery();
        }
    } leave{*this, delivering};
    delivering = this;
    notify(group, message);
}

void KyvdtSessionAdapter::end_deliveries() {
    std::unique_lock lock(delivery_mutex_);
    deliveries_ended_ = true;
    const int own = delivering == this ? 1 : 0;
    delivery_done_.wait(lock, [&] { return deliveries_ <= own; });
}

Msg KyvdtSessionAdapter::to_msg(QueuedMessage&& queued) {
    return std::make_shared<proto::msg::KyvpMessage>(std::move(queued.message));
}

void KyvdtSessionAdapter::next_msgs(Msg* slots, bool& short_recv_timeout) {
    std::unique_lock lock(mutex_);
    short_recv_timeout = false;
    bool took = false;
    Msg& signal = slots[static_cast<std::size_t>(OutSlot::signal)];
    if (aborting_) {
        // Only signals leave; one message of each queue is discarded per pull.
        Msg discarded[proto::msg_group_size];
        bool unused_pre_signal = false;
        take_locked(discarded, unused_pre_signal);
        for (const Msg& m : discarded) took = took || m != nullptr;
        if (!signal && signals_.size() != 0) {
            pop_signal(signal);
            took = true;
        }
    } else {
        bool pre_signal = false;
        Msg before[proto::msg_group_size];
        for (std::size_t i = 0; i < proto::msg_group_size; ++i) before[i] = slots[i];
        take_locked(slots, pre_signal);
        for (std::size_t i = 0; i < proto::msg_group_size; ++i) took = took || (slots[i] && slots[i] != before[i]);
        // A signal leaves only in a pull that hands out nothing built before it.
        if (!pre_signal && !signal && signals_.size() != 0) {
            pop_signal(signal);
            took = true;
        }
    }
    if (!took) return;
    const bool may_be_drained = closed_flag_;
    release_and_wake(lock, true);  // producers that wait for room
    if (may_be_drained) wake_end_watcher();
}

void KyvdtSessionAdapter::wait_for_msgs(std::uint32_t usec) {
    std::unique_lock lock(mutex_);
    // The close wakes the session once; a closed adapter that stayed "ready" would have it spin until the end.
    const bool closed_before = closed_flag_;
    const auto ready = [&] {
        return signals_.size() != 0 || has_ready_locked() || (closed_flag_ && !closed_before) || aborting_ ||
               session_woken_;
    };
    changed_.wait_for(lock, std::chrono::microseconds(usec), ready);
    session_woken_ = false;
}

void KyvdtSessionAdapter::wake_session_wait() {
    {
        std::lock_guard lock(mutex_);
        session_woken_ = true;
    }
    changed_.notify_all();
}

void KyvdtSessionAdapter::on_sent(std::size_t, const Msg&) {}

void KyvdtSessionAdapter::on_transport_failure() {
    if (has_driver()) {
        if (KyvdManager* manager = attached_manager()) {
            if (manager->is_loaded()) manager->notify_session_failure(code(Reason::session_failure));
        }
    }
    {
        std::lock_guard lock(mutex_);
        transport_failed_flag_ = true;
        changed_.notify_all();
    }
    wake_end_watcher();
}

void KyvdtSessionAdapter::on_request_sent(bool fin) {
    KyvdManager* manager = attached_manager();
    if (fin && manager != nullptr && manager->is_loaded()) manager->notify_fin_sent();
}

void KyvdtSessionAdapter::on_request_failed(bool fin) {
    KyvdManager* manager = attached_manager();
    if (fin && manager != nullptr && manager->is_loaded()) close();
}

void KyvdtSessionAdapter::on_signal_received(std::uint16_t reason, bool wait_loaded) {
    if (reason != code(Reason::peer_finished)) peer_aborted_.store(true);
    if (!wait_for_driver()) return;
    if (wait_loaded) wait_for_manager_loaded();
    KyvdManager* manager = attached_manager();
    if (reason != code(Reason::peer_finished) && (wait_loaded || manager->is_loaded()))
        manager->notify_peer_abort(reason);
    if (reason == code(Reason::peer_finished)) set_peer_finished();
}

bool KyvdtSessionAdapter::wait_for_driver() const {
    if (has_driver()) return true;
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return has_driver() || closed_flag_ || transport_failed_flag_; });
    return has_driver();
}

bool KyvdtSessionAdapter::wait_for_manager_loaded() const {
    KyvdManager* manager = attached_manager();
    if (manager == nullptr) return false;
    // A manager that has begun unloading never becomes loaded: the wait ends there, so that a failure or a notice
    // that comes after an abort costs nothing.
    for (int i = 0; i < manager_load_polls && !manager->is_loaded() && manager->may_become_loaded(); ++i)
        std::this_thread::sleep_for(manager_load_poll);
    return manager->is_loaded();
}

}  // namespace kyv::driver::transfer::session
