#include "proto/session/operation_manager.h"

#include <thread>

#include "base/string_converter.h"
#include "proto/msg/message.h"
#include "proto/session/pause_handler.h"
#include "proto/struct/environment_modifier.h"
#include "proto/struct/session_bodies.h"
#include "runtime/exception.h"
#include "runtime/log.h"

namespace kyv::proto {

namespace {
constexpr std::wstring_view owner = KyvpSessionOperationManager::class_name;
constexpr std::wstring_view op_owner = L"_kyv::proto::KyvpSessionOperationHandler";

// Reasons whose signal ends an operation's outbound messages.
bool is_final_reason(std::uint16_t reason) {
    return reason == 0x9FFB || reason == 0x9FFD || reason == 0xB002 || reason == 0xBFFC;
}

std::uint16_t seq_of(const KyvpMessage& m) {
    return m.header.operation_indicator ? m.header.operation_indicator->value : 0;
}

// Keeps one reference for a scope.
struct Retained {
    KyvpManagedOperation* op;
    ~Retained() {
        if (op != nullptr) op->release();
    }
};
}  // namespace

KyvpSessionOperationManager::~KyvpSessionOperationManager() = default;

void KyvpSessionOperationManager::write_shared_data() {
    refuse_shared_data(class_name);
}

void KyvpSessionOperationManager::setup(KyvpSessionPauseHandler* pause_handler, KyvpOperationManagerListener* listener,
                                        std::uint32_t idle_timeout_sec, bool idle_pause) {
    if (pause_handler == nullptr) throw ivra::IvraNullPointerException(std::wstring(owner));
    std::lock_guard lock(mutex_);
    if (set_up_) throw ivra::IvraIllegalStateException(std::wstring(owner), L"The manager is set up already.");
    set_up_ = true;
    pause_handler_ = pause_handler;
    listener_ = listener;
    idle_timeout_sec_ = idle_timeout_sec;
    idle_pause_ = idle_pause;
    last_unload_ = std::chrono::steady_clock::now();
}

void KyvpSessionOperationManager::log_registry(std::wstring_view format, KyvpManagedOperation* op) {
    ivra::log_debug(owner, ivra::LogFormat(format), static_cast<unsigned>(op->get_seq()),
                    static_cast<unsigned>(op->get_type()), registry_.size(), all_.size(),
                    message_rotation_.members.size(), wait_rotation_.members.size(), event_rotation_.members.size(),
                    static_cast<void*>(negotiating_));
}

void KyvpSessionOperationManager::load_op_handler_negotiating(KyvpManagedOperation* op) {
    if (op == nullptr) throw ivra::IvraNullPointerException(std::wstring(owner));
    bool resume = false;
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return negotiating_ == nullptr; });  // unreg_op wakes it
        if (!set_up_) throw ivra::IvraIllegalStateException(std::wstring(owner), L"The manager is not set up.");
        resume = registry_.empty() && idle_pause_;
        negotiating_ = op;
        log_registry(
            L"load_op_handler_negotiating loaded (opseq=%u, optype=%02X, opreg[map=%zu, lists=%zu[%zu, %zu, %zu], "
            L"neg=%p]).",
            op);
    }
    if (resume && pause_handler_->is_paused_locally()) pause_handler_->unpause(true);
    if (listener_ != nullptr) listener_->on_negotiating_op_loaded(op->get_seq(), op->get_type());
}

void KyvpSessionOperationManager::Rotation::add_front(KyvpManagedOperation* op) {
    members.push_front(op);
    cursor = members.begin();
}

void KyvpSessionOperationManager::Rotation::remove(KyvpManagedOperation* op) {
    members.remove(op);
    cursor = members.begin();
}

KyvpManagedOperation* KyvpSessionOperationManager::Rotation::next(KyvpManagedOperation* after) {
    if (members.empty()) return nullptr;
    if (cursor == members.end()) cursor = members.begin();
    KyvpManagedOperation* op = *cursor;
    if (op == nullptr) throw ivra::IvraIllegalStateException(std::wstring(owner), L"Internal error.");
    if (op == after) return nullptr;
    if (++cursor == members.end()) cursor = members.begin();
    if (!op->retain()) return nullptr;
    return op;
}

KyvpManagedOperation* KyvpSessionOperationManager::next_in(Rotation& rotation, KyvpManagedOperation* after) {
    std::lock_guard lock(mutex_);
    return rotation.next(after);
}

void KyvpSessionOperationManager::reg_op(KyvpManagedOperation* op) {
    if (op == nullptr) throw ivra::IvraNullPointerException(std::wstring(owner));
    {
        std::lock_guard lock(mutex_);
        if (negotiating_ != op) {
            throw ivra::IvraIllegalStateException(std::wstring(owner), L"The operation is not the negotiating one.");
        }
        registry_[op->get_seq()] = op;
        all_.push_front(op);
        message_rotation_.add_front(op);
        wait_rotation_.add_front(op);
        event_rotation_.add_front(op);
    }
    if (listener_ != nullptr) listener_->on_op_registered(op->get_seq(), op->get_type());
    {
        std::lock_guard lock(mutex_);
        negotiating_ = nullptr;
        log_registry(L"reg_op loaded (opseq=%u, optype=%02X, opreg[map=%zu, lists=%zu[%zu, %zu, %zu], neg=%p]).", op);
        ++wake_count_;
    }
    changed_.notify_all();
    if (listener_ != nullptr) listener_->on_op_ready(op->get_seq(), op->get_type());
}

void KyvpSessionOperationManager::unreg_op(KyvpManagedOperation* op) {
    if (op == nullptr) throw ivra::IvraNullPointerException(std::wstring(owner));
    bool was_negotiating = false;
    bool pause = false;
    {
        std::lock_guard lock(mutex_);
        if (negotiating_ == op) {
            negotiating_ = nullptr;
            was_negotiating = true;
        } else {
            auto found = registry_.find(op->get_seq());
            if (found == registry_.end() || found->second != op) {
                // Unloaded before: a second unload does nothing.
                ivra::log_debug(owner, L"unreg_op skipped [not_found, %u].", static_cast<unsigned>(op->get_seq()));
                return;
            }
            registry_.erase(found);
            all_.remove(op);
            message_rotation_.remove(op);
            wait_rotation_.remove(op);
            event_rotation_.remove(op);
        }
        log_registry(L"unreg_op unloaded (opseq=%u, optype=%02X, opreg[map=%zu, lists=%zu[%zu, %zu, %zu], neg=%p]).",
                     op);
        last_unload_ = std::chrono::steady_clock::now();
        pause = registry_.empty() && negotiating_ == nullptr && idle_pause_ &&
                !(op->get_seq() != 0 && op->get_type() == 127);
        ++wake_count_;
    }
    if (listener_ != nullptr) {
        if (was_negotiating) {
            listener_->on_negotiating_op_unloaded(op->get_seq(), op->get_type(), op->get_negotiation_reason());
        } else {
            listener_->on_op_unregistered(op->get_seq(), op->get_type(), op->get_abort_code());
        }
    }
    if (pause && !pause_handler_->is_paused_locally()) pause_handler_->pause(true);
    changed_.notify_all();
}

KyvpManagedOperation* KyvpSessionOperationManager::find_op(std::uint16_t seq, bool required, bool allow_negotiating) {
    std::lock_guard lock(mutex_);
    KyvpManagedOperation* op = nullptr;
    if (auto found = registry_.find(seq); found != registry_.end()) {
        if (found->second == nullptr) throw ivra::IvraIllegalStateException(std::wstring(owner), L"Internal error.");
        op = found->second;
    } else if (allow_negotiating && negotiating_ != nullptr && (seq == 0 || seq == negotiating_->get_seq())) {
        op = negotiating_;
    }
    if (op == nullptr) {
        ivra::log_debug(owner, L"find_op skipped [not_found, %u, %p, %d, %d].", static_cast<unsigned>(seq),
                        static_cast<void*>(negotiating_), allow_negotiating ? 1 : 0, required ? 1 : 0);
        if (required) throw ivra::IvraIllegalStateException(std::wstring(owner), L"No operation was found.");
        return nullptr;
    }
    if (!op->retain()) {
        ivra::log_debug(owner, L"find_op skipped [retain_failed].");
        return nullptr;
    }
    return op;
}

KyvpManagedOperation* KyvpSessionOperationManager::retain_negotiating_op() {
    std::lock_guard lock(mutex_);
    if (negotiating_ == nullptr || !negotiating_->retain()) return nullptr;
    return negotiating_;
}

bool KyvpSessionOperationManager::has_op(KyvpManagedOperation* op, bool allow_negotiating) {
    if (op == nullptr) return false;
    std::lock_guard lock(mutex_);
    if (auto found = registry_.find(op->get_seq()); found != registry_.end()) return found->second == op;
    if (allow_negotiating && negotiating_ != nullptr && negotiating_->get_seq() == op->get_seq()) {
        return negotiating_ == op;
    }
    ivra::log_debug(owner, L"has_op skipped [not_found, %u, %p, %d].", static_cast<unsigned>(op->get_seq()),
                    static_cast<void*>(negotiating_), allow_negotiating ? 1 : 0);
    throw ivra::IvraIllegalStateException(std::wstring(owner), L"The operation is not registered.");
}

KyvpManagedOperation* KyvpSessionOperationManager::find_session_level_op() {
    std::lock_guard lock(mutex_);
    for (KyvpManagedOperation* op : all_) {
        if ((op->get_seq() == 0 || op->is_closed()) && op->retain()) return op;
    }
    return nullptr;
}

void KyvpSessionOperationManager::announce(const Msg& message) {
    if (listener_ != nullptr && message) listener_->on_msg_prepared(*message);
}

void KyvpSessionOperationManager::stamp(const Msg& message, const KyvpManagedOperation& op) {
    if (message) stamp_operation_id(*message, op.get_seq());
}

bool KyvpSessionOperationManager::take_manager_msgs(MessageSlots& slots) {
    bool any = false;
    if (!slots[Slot::nop]) {
        if (Msg nop = pause_handler_->next_msg()) {
            slots[Slot::nop] = std::move(nop);
            announce(slots[Slot::nop]);
            any = true;
        }
    }
    if (!slots[Slot::response]) {
        Msg pending;
        {
            std::lock_guard lock(mutex_);
            pending = std::move(pending_response_);
        }
        if (pending) {
            slots[Slot::response] = std::move(pending);
            announce(slots[Slot::response]);
            any = true;
        }
    }
    return any;
}

void KyvpSessionOperationManager::prepare_resp_msg() {
    if (env_modifiers_ == nullptr || !env_modifiers_->fixed()) return;
    env_modifiers_->rewind();
    if (!env_modifiers_->has_next()) return;
    if (string_converter_ == nullptr)
        throw ivra::IvraIllegalStateException(std::wstring(class_name), L"No string converter is loaded.");
    ivra::log_debug(class_name, L"prepare_resp_msg env-modifiers ...");
    msg::KyvpResponseMessage response;
    while (env_modifiers_->has_next()) {
        const EnvironmentVariableModifier m = env_modifiers_->next();
        ivra::log_debug(class_name, L"prepare_resp_msg env_modifier_as_resp %u, %d, %ls, %ls, %u", unsigned{m.command},
                        m.overwrite ? 1 : 0, m.name.c_str(), m.value.c_str(), unsigned{m.error_code});
        SessionEnvironmentModifierBody body;
        body.record.set_command(m.command);
        // Each body holds one record, the last of its body.
        body.record.flags = static_cast<std::uint8_t>(EnvironmentModifierRecord::flag_last |
                                                      (m.overwrite ? EnvironmentModifierRecord::flag_overwrite : 0));
        body.record.error_code = m.error_code;
        body.record.name = string_converter_->encode_for_transfer(m.name);
        body.record.value = string_converter_->encode_for_transfer(m.value);
        response.bodies.push_back(std::move(body));
    }
    auto message = std::make_shared<msg::KyvpMessage>(msg::KyvpMessage::create(std::move(response)));
    message->prepare();
    set_pending_response(std::move(message));
    ivra::log_debug(class_name, L"prepare_resp_msg env-modifiers done.");
}

void KyvpSessionOperationManager::set_pending_response(Msg response) {
    {
        std::lock_guard lock(mutex_);
        pending_response_ = std::move(response);
        ++wake_count_;
    }
    changed_.notify_all();
}

bool KyvpSessionOperationManager::on_finalize(KyvpManagedOperation* op, Msg* request_slot, Msg* response_slot,
                                              bool aborted, bool& final_msgs) {
    if (aborted) return false;
    bool result = false;
    if (op->get_seq() == 0 || op->is_closed()) {
        final_msgs = true;
        result = true;
    }
    if (!op->fin_req_handed_out.load() && request_slot != nullptr && !*request_slot) {
        msg::KyvpRequestMessage fin;
        fin.flags = msg::KyvpRequestMessage::flag_fin;
        auto m = std::make_shared<KyvpMessage>(KyvpMessage::create(std::move(fin), true));
        if (op->get_seq() != 0) m->header.set_operation_id(op->get_seq());
        if (seq_of(*m) == op->get_seq()) op->fin_req_handed_out = true;
        *request_slot = m;
        ivra::log_debug(owner, L"on_finalize done (req=%p, FIN).", static_cast<void*>(m.get()));
        return true;
    }
    if (op->fin_req_received.load() && !op->fin_resp_handed_out.load() && response_slot != nullptr && !*response_slot) {
        msg::KyvpResponseMessage fin;
        fin.flags = msg::KyvpResponseMessage::flag_positive;
        auto m = std::make_shared<KyvpMessage>(KyvpMessage::create(std::move(fin), true));
        if (op->get_seq() != 0) m->header.set_operation_id(op->get_seq());
        if (seq_of(*m) == op->get_seq()) op->fin_resp_handed_out = true;
        *response_slot = m;
        ivra::log_debug(owner, L"on_finalize done (resp=%p, FIN).", static_cast<void*>(m.get()));
        return true;
    }
    return result;
}

bool KyvpSessionOperationManager::fetch_op_msgs(KyvpManagedOperation* op, MessageSlots& slots, bool aborted,
                                                bool& final_msgs, int& status, bool& short_recv_timeout) {
    if (op->is_closed()) {
        const bool own = take_manager_msgs(slots);
        return on_finalize(op, &slots[Slot::request], &slots[Slot::response], aborted, final_msgs) || own;
    }
    if (!op->started.load()) {
        const bool ready = op->has_driver_context();
        if (ready) op->started = true;
        take_manager_msgs(slots);
        return ready;
    }
    if (op->is_aborted()) {
        bool handed = false;
        if (!slots[Slot::signal]) {
            if (Msg signal = op->take_abort_signal()) {
                stamp(signal, *op);
                const std::uint16_t reason = signal->header.reset ? signal->header.reset->value : 0;
                ivra::log_info(op_owner, L"Abort signal retrieved : 0x%04X", static_cast<unsigned>(reason));
                slots[Slot::signal] = std::move(signal);
                announce(slots[Slot::signal]);
                if (op->get_seq() == 0 || is_final_reason(reason)) final_msgs = true;
                handed = true;
            }
        }
        if (op->is_final_signal_sent()) {
            handed = on_finalize(op, &slots[Slot::request], &slots[Slot::response], aborted, final_msgs) || handed;
        }
        return handed;
    }
    bool finished = false;
    status = op->is_send_finished(finished);
    if (status != driver_status::done && status != driver_status::raised) {
        throw ivra::IvraException(std::wstring(op_owner), L"The driver could not tell whether it finished sending.");
    }
    status = driver_status::done;
    if (finished) {
        const bool own = take_manager_msgs(slots);
        return on_finalize(op, &slots[Slot::request], &slots[Slot::response], aborted, final_msgs) || own;
    }
    if (aborted) {
        MessageSlots scratch;
        bool ignored = false;
        status = op->next_msgs(scratch, ignored);
        if (scratch[Slot::signal] && !slots[Slot::signal]) slots[Slot::signal] = std::move(scratch[Slot::signal]);
        if (driver_status::failed(status)) throw KyvpException(std::wstring(op_owner), Reason::none);
    } else {
        status = op->next_msgs(slots, short_recv_timeout);
        if (driver_status::failed(status)) throw KyvpException(std::wstring(op_owner), Reason::none);
    }
    take_manager_msgs(slots);
    bool any = false;
    for (Slot s : {Slot::request, Slot::response, Slot::file_request, Slot::file_response, Slot::file_sync_request,
                   Slot::file_sync_response, Slot::data_chunk, Slot::text_block}) {
        if (!slots[s] || is_withheld(slots[s])) continue;
        stamp(slots[s], *op);
        announce(slots[s]);
        any = true;
    }
    if (const Msg& signal = slots[Slot::signal]; signal && !is_withheld(signal)) {
        stamp(signal, *op);
        announce(signal);
        const std::uint16_t reason = signal->header.reset ? signal->header.reset->value : 0;
        if (op->get_seq() == 0 || is_final_reason(reason)) final_msgs = true;
        any = true;
    }
    return any || (slots[Slot::nop] != nullptr && !is_withheld(slots[Slot::nop]));
}

void KyvpSessionOperationManager::next_msgs(MessageSlots& slots, bool aborted, bool& final_msgs, int& status,
                                            bool& short_recv_timeout) {
    status = driver_status::done;
    KyvpManagedOperation* first = next_in(message_rotation_, nullptr);
    if (first == nullptr) {
        take_manager_msgs(slots);
        return;
    }
    Retained keep{first};
    KyvpManagedOperation* op = first;
    // The walk's own reference, released below with `keep`; an operation that is being unloaded gives none.
    if (!first->retain()) return;
    for (;;) {
        bool produced = false;
        try {
            produced = fetch_op_msgs(op, slots, aborted, final_msgs, status, short_recv_timeout);
        } catch (...) {
            op->release();
            throw;
        }
        op->release();
        if (produced || status != driver_status::done) return;
        if (!has_op(first, false)) return;
        op = next_in(message_rotation_, first);
        if (op == nullptr) return;
    }
}

void KyvpSessionOperationManager::wait_for_msgs(std::uint32_t usec, int& status) {
    status = driver_status::missing_callback;
    std::uint64_t seen;
    {
        std::lock_guard lock(mutex_);
        seen = wake_count_;
    }
    KyvpManagedOperation* first = next_in(wait_rotation_, nullptr);
    KyvpManagedOperation* op = first;
    Retained keep{first};
    if (first != nullptr && !first->retain()) op = nullptr;  // being unloaded: no driver waits
    while (op != nullptr) {
        if (!op->is_closed()) {
            int s = driver_status::done;
            try {
                s = op->wait_for_msgs(usec);
            } catch (...) {
                status = driver_status::raised;
                op->release();
                throw;
            }
            status = s;
            op->release();
            if (s != driver_status::done) break;
            return;  // the driver waited
        }
        op->release();
        op = next_in(wait_rotation_, first);
    }
    // No driver waited: wait for a wake-up of the session's own.
    std::unique_lock lock(mutex_);
    if (wake_count_ == seen) {
        changed_.wait_for(lock, std::chrono::microseconds(usec == 0 ? 16000 : usec),
                          [&] { return wake_count_ != seen; });
    }
}

std::uint64_t KyvpSessionOperationManager::wake_count() const {
    std::lock_guard lock(mutex_);
    return wake_count_;
}

void KyvpSessionOperationManager::wait_for_wake(std::uint64_t seen, std::chrono::milliseconds max) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, max, [&] { return wake_count_ != seen; });
}

void KyvpSessionOperationManager::wake() {
    if (KyvtEndPoint* inbound = inbound_.load()) inbound->interrupt_wait();
    std::vector<KyvpManagedOperation*> ops;
    {
        std::lock_guard lock(mutex_);
        ++wake_count_;
        for (KyvpManagedOperation* op : all_) {
            if (op->retain()) ops.push_back(op);
        }
    }
    changed_.notify_all();
    for (KyvpManagedOperation* op : ops) {
        op->wake();
        op->release();
    }
}

void KyvpSessionOperationManager::next_event(std::unique_ptr<evt::KyvpEvent>& event, int& status) {
    status = driver_status::done;
    KyvpManagedOperation* first = next_in(event_rotation_, nullptr);
    Retained keep{first};
    if (first != nullptr && !first->retain()) return;  // being unloaded
    KyvpManagedOperation* op = first;
    while (op != nullptr) {
        if (!op->is_closed()) {
            try {
                status = op->next_event(event);
            } catch (...) {
                op->release();
                throw;
            }
        }
        op->release();
        if (status != driver_status::done || event) return;
        op = next_in(event_rotation_, first);
    }
}

template <class Call>
void KyvpSessionOperationManager::dispatch(std::uint16_t seq, int& status, Call&& call) {
    ivra::log_investigation(owner, L"call _findOperation : %u", static_cast<unsigned>(seq));
    KyvpManagedOperation* op = find_op(seq, false, false);
    if (op == nullptr) return;
    Retained keep{op};
    status = call(*op);
}

void KyvpSessionOperationManager::on_sent(Slot slot, const Msg& message, const SentFacts& facts, int& status) {
    dispatch(facts.operation, status, [&](KyvpManagedOperation& op) { return op.on_sent(slot, message, facts); });
}

void KyvpSessionOperationManager::on_send_failed(Slot slot, const Msg& message, const SentFacts& facts, int& status) {
    dispatch(facts.operation, status,
             [&](KyvpManagedOperation& op) { return op.on_send_failed(slot, message, facts); });
}

void KyvpSessionOperationManager::on_event_completed(evt::KyvpEvent& event, int& status) {
    dispatch(event.opseq, status, [&](KyvpManagedOperation& op) { return op.complete_event(event); });
}

void KyvpSessionOperationManager::notify_usize_evt(const evt::KyvpTxUnitSizeEvent& event, int& status) {
    dispatch(event.opseq, status, [&](KyvpManagedOperation& op) { return op.notify_tx_unit_size(event); });
}

bool KyvpSessionOperationManager::can_shutdown(int& status) {
    std::lock_guard lock(mutex_);
    status = driver_status::done;
    for (KyvpManagedOperation* op : all_) {
        if (op->is_closed() || !op->retain()) continue;
        Retained keep{op};
        bool finished = false;
        status = op->is_send_finished(finished);
        if (status == driver_status::missing_callback || status == driver_status::no_table || !finished) return false;
    }
    return true;
}

void KyvpSessionOperationManager::no_transport_work_any_more(int& status) {
    std::lock_guard lock(mutex_);
    status = driver_status::done;
    for (KyvpManagedOperation* op : all_) {
        if (!op->retain()) continue;
        Retained keep{op};
        status = op->no_transport_work_anymore();
        if (status != driver_status::done) return;
    }
}

void KyvpSessionOperationManager::notify_no_more_msgs(int& status) {
    std::lock_guard lock(mutex_);
    status = driver_status::done;
    for (KyvpManagedOperation* op : all_) {
        if (!op->retain()) continue;
        Retained keep{op};
        status = op->finish_op();
        if (status != driver_status::done) return;
    }
}

void KyvpSessionOperationManager::finish_op(KyvpManagedOperation* op) {
    if (op == nullptr) throw ivra::IvraNullPointerException(std::wstring(owner));
    if (!op->fin_resp_handed_out.load() || !op->fin_resp_received.load() || op->is_closed()) return;
    const int status = op->finish_op();
    if (status != driver_status::done && status != driver_status::raised) {
        throw KyvpException(std::wstring(owner), Reason::none);
    }
}

std::size_t KyvpSessionOperationManager::size() const {
    std::lock_guard lock(mutex_);
    return registry_.size();
}

}  // namespace kyv::proto
