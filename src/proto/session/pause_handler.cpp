/*
 * Counts the pauses asked for by this side and by the peer and turns them into two effects. The
 * transport's send time-out monitor follows the change between no pause and some pause, and NOP
 * messages are parked in one-message slots, which pause, unpause and check_keep_alive fill and
 * next_msg empties. The monitor is switched after the mutex is released, because switch_monitor
 * takes the same non-recursive mutex.
 */
#include "proto/session/pause_handler.h"

#include "proto/session/filter_stage.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "transport/end_point.h"

namespace kyv::proto {

std::chrono::seconds KeepAliveTimer::interval(std::uint32_t timeout_sec) noexcept {
    // Whole-number division: 100 s gives 6 s and 16 s gives 1 s, while 15 s or 0 s would give 0
    // and takes the fixed 3 s instead.
    const std::uint32_t f = timeout_sec / 16;
    return std::chrono::seconds(f == 0 ? 3 : f);
}

// The first call opens a wait and ignores last_check. With a time-out of 160 s the interval is 10
// s: checks at 0, 4 and 8 s answer waiting, the one at 12 s due. Due and restarted both clear
// waiting_, so the next call, not this one, opens a new wait.
KeepAliveTimer::Step KeepAliveTimer::check(std::uint32_t timeout_sec, Clock::time_point now,
                                           Clock::time_point last_check) {
    const auto f = interval(timeout_sec);
    if (!waiting_) {
        wait_start_ = now;
        waiting_ = true;
        return Step::waiting;
    }
    const auto e = now - last_check;
    if (e < Clock::duration::zero() || e > f) {
        waiting_ = false;
        wait_start_ = {};
        return Step::restarted;
    }
    const auto g = now - wait_start_;
    if (g >= Clock::duration::zero() && g < f) return Step::waiting;
    waiting_ = false;
    wait_start_ = {};
    return Step::due;
}

void KyvpSessionPauseHandler::set_transport(KyvtEndPoint* transport) {
    std::lock_guard lock(mutex_);
    transport_ = transport;
}

bool KyvpSessionPauseHandler::is_paused_locally() {
    std::lock_guard lock(mutex_);
    return local_pauses_ > 0;
}

bool KyvpSessionPauseHandler::is_paused() {
    std::lock_guard lock(mutex_);
    return local_pauses_ > 0 || remote_pauses_ > 0;
}

std::int32_t KyvpSessionPauseHandler::remote_pauses() {
    std::lock_guard lock(mutex_);
    return remote_pauses_;
}

namespace {
Msg make_nop(std::uint8_t code, bool session_level) {
    msg::KyvpNopMessage nop;
    nop.code = code;
    auto m = std::make_shared<KyvpMessage>(KyvpMessage::create(std::move(nop), session_level));
    m->prepare();
    return m;
}
}  // namespace

void KyvpSessionPauseHandler::pause(bool local) {
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        const bool before = local_pauses_ > 0 || remote_pauses_ > 0;
        if (local) {
            if (local_pauses_ != 0) throw ivra::IvraIllegalStateException(std::wstring(owner), L"Already paused.");
            // Built before the count changes: if making the NOP throws, this side still counts as
            // not paused.
            pending_pause_ = make_nop(msg::KyvpNopMessage::code_pause, false);
            local_pauses_ = 1;
            ivra::log_debug(owner, L"pause local (%u).", local_pauses_);
        } else {
            ++remote_pauses_;
            ivra::log_debug(owner, L"pause remote (%u).", remote_pauses_);
        }
        first = !before;
    }
    if (first) switch_monitor(false);
}

void KyvpSessionPauseHandler::unpause(bool local) {
    bool last = false;
    {
        std::lock_guard lock(mutex_);
        const bool before = local_pauses_ > 0 || remote_pauses_ > 0;
        if (local) {
            if (local_pauses_ != 1) throw ivra::IvraIllegalStateException(std::wstring(owner), L"Not paused.");
            pending_unpause_ = make_nop(msg::KyvpNopMessage::code_resume, false);
            local_pauses_ = 0;
            ivra::log_debug(owner, L"unpause local (%u).", local_pauses_);
        } else {
            if (remote_pauses_ > 0) --remote_pauses_;
            ivra::log_debug(owner, L"unpause remote (%u).", remote_pauses_);
        }
        // With one local and one remote pause, ending either leaves the monitor off. `before`
        // keeps a stray remote resume, with both counts at 0, from switching it on again.
        last = before && local_pauses_ == 0 && remote_pauses_ == 0;
    }
    if (last) switch_monitor(true);
}

void KyvpSessionPauseHandler::switch_monitor(bool on) {
    KyvtEndPoint* transport;
    {
        std::lock_guard lock(mutex_);
        transport = transport_;
    }
    if (transport != nullptr) transport->set_timeout_monitor_sending(on);
}

Msg KyvpSessionPauseHandler::check_keep_alive(std::uint32_t timeout_sec, KyvpSessionSender* sender) {
    std::lock_guard lock(mutex_);
    if (local_pauses_ <= 0 && remote_pauses_ <= 0) return nullptr;
    const auto now = KeepAliveTimer::Clock::now();
    // Runs with mutex_ held, so transport_idling must not call back into this handler.
    if (sender != nullptr) return sender->transport_idling(timeout_sec, now);
    const KeepAliveTimer::Step step = keep_alive_.check(timeout_sec, now, last_idle_check_);
    if (step == KeepAliveTimer::Step::restarted) ivra::log_debug(owner, L"transport_idling nop_for_keepalive_reset.");
    if (step == KeepAliveTimer::Step::due) {
        pending_keep_alive_ = make_nop(0, true);
        ivra::log_debug(owner, L"transport_idling keepalive_set.");
    }
    last_idle_check_ = now;
    return nullptr;
}

Msg KyvpSessionPauseHandler::next_msg() {
    std::lock_guard lock(mutex_);
    for (Msg* pending : {&pending_pause_, &pending_unpause_, &pending_keep_alive_}) {
        // Moving out empties the slot, so a NOP is handed out once.
        if (*pending) return std::move(*pending);
    }
    return nullptr;
}

}  // namespace kyv::proto
