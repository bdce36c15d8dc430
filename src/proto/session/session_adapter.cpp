/*
 * Carries signals, events and messages between a driver and its session. Signals and events go
 * through bounded queues that the session empties, while overlapping pause holds are counted so
 * that only the first hold and the last release produce an event. The message queues keep a byte
 * total in step with their entries, and module-control requests are built and queued on top of
 * them.
 */
#include "proto/session/session_adapter.h"

#include "runtime/log.h"

namespace kyv::proto {

bool KyvdSignalMessageQueue::push_signal(std::uint16_t reason) {
    return push(std::make_shared<msg::KyvpMessage>(msg::KyvpMessage::create_signal(reason, false)));
}

bool KyvdEventQueue::push_tx_unit_size_setup_event(std::uint32_t min, std::uint32_t max, std::uint8_t block_type) {
    auto e = std::make_unique<evt::KyvpTxUnitSizeSetupEvent>();
    e->min = min;
    e->max = max;
    e->block_type = block_type;
    return push(std::move(e));
}

bool KyvdEventQueue::push_tx_unit_size_event(std::uint32_t size, std::uint8_t block_type) {
    auto e = std::make_unique<evt::KyvpTxUnitSizeEvent>();
    e->size = size;
    e->block_type = block_type;
    return push(std::move(e));
}

bool KyvdEventQueue::push_pause_event(bool pause) {
    auto e = std::make_unique<evt::KyvpPauseEvent>();
    e->pause = pause ? 1 : 0;
    return push(std::move(e));
}

// Looks at the newest event only. If a size event was queued behind the pause, nothing is removed
// and hold_pause() queues an unpause event instead.
bool KyvdEventQueue::withdraw_pause_event() {
    return remove_newest_if([](const std::unique_ptr<evt::KyvpEvent>& e) {
        return e && e->kind == evt::KyvpPauseEvent::id && static_cast<const evt::KyvpPauseEvent&>(*e).pause != 0;
    });
}

void KyvdSessionAdapter::hold_pause(bool hold) {
    std::lock_guard lock(pause_mutex_);
    // A release without a hold is ignored, so the count cannot go below zero.
    if (!hold && pause_holds_ == 0) return;
    pause_holds_ += hold ? 1 : -1;
    // Two holds count 1, 2 and two releases 1, 0: only the first step to 1 and the last to 0 pass
    // this test. The lock stays held through the push, so events are queued in the order of the
    // counts.
    if (pause_holds_ != (hold ? 1 : 0)) return;
    // A pause released before the session took it never reaches the peer: a short final writing sends nothing.
    if (!hold && events_.withdraw_pause_event()) return;
    if (!events_.push_pause_event(hold)) {
        ivra::log_info(class_name, L"hold_pause could not queue the event (pause=%d).", hold ? 1 : 0);
    }
}

void KyvdSessionAdapter::pop_signal(Msg& out) {
    if (signals_.size() == 0) return;
    out = signals_.pop();
}

void KyvdMessageQueue::set_signaled() {
    ivra::log_debug(class_name, L"set_signaled ...");
    signaled_ = true;
    ivra::log_debug(class_name, L"set_signaled done.");
}

void KyvdMessageQueue::abort() {
    ivra::log_debug(class_name, L"abort ...");
    messages_.clear();
    bytes_ = 0;
    ivra::log_debug(class_name, L"abort done.");
}

void KyvdMessageQueue::push_back(Msg message, std::uint64_t counted_bytes) {
    if (!message) return;
    messages_.push_back({std::move(message), counted_bytes});
    bytes_ += counted_bytes;
}

Msg KyvdMessageQueue::pop_front() {
    if (messages_.empty()) return nullptr;
    Entry e = std::move(messages_.front());
    messages_.pop_front();
    bytes_ -= e.bytes;
    return std::move(e.message);
}

bool KyvdRequestMessageQueue::offer_request(std::uint8_t code) {
    if (is_over_threshold()) return false;
    msg::KyvpRequestMessage request;
    request.set_module_control_flag();
    request.set_module_control_code(code);
    auto m = std::make_shared<msg::KyvpMessage>(msg::KyvpMessage::create(std::move(request)));
    // Fixed when the request is made: a later set_signaled() does not change requests already
    // waiting.
    m->send_class = is_signaled() ? 1 : 0;
    push_back(std::move(m));
    return true;
}

}  // namespace kyv::proto
