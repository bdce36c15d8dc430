// The session handler once negotiation has finished: the outbound stage asks it for messages, the sender reports
// what went out and the inbound stage hands it what arrived. Each message goes to the operation its
// OperationIndicator names (operation 0 without one), and from there to the driver through the callback table.
#include "base/exception.h"
#include "proto/session/session_handler.h"
#include "proto/struct/operation_bodies.h"
#include "runtime/log.h"

#include <algorithm>
#include <utility>

namespace kyv::proto {

using msg::KyvpMessage;

namespace {
constexpr std::wstring_view owner = KyvpSessionHandler::class_name;

std::uint16_t seq_of(const KyvpMessage& m) {
    return m.header.operation_indicator ? m.header.operation_indicator->value : 0;
}
std::uint16_t code_of(const KyvpMessage& m) {
    return m.header.reset ? m.header.reset->value : 0;
}
// The event carries the protocol message under the name the base layer forward-declares for it.
KyvpMessageEvent message_event(const KyvpMessage& m) {
    KyvpMessageEvent e;
    e.message = reinterpret_cast<const kyv::KyvpMessage*>(&m);
    return e;
}
// A signal's status: done (0), raised (0x80) and an operation without a driver table (254) are no error.
void judge(int status) {
    if (driver_status::failed(status) && status != driver_status::no_table)
        throw KyvpException(std::wstring(owner), Reason::none);
}
// Only done (0) and raised (0x80) are no error: an operation without a driver table is one too.
void judge_strictly(int status) {
    if (driver_status::failed(status)) throw KyvpException(std::wstring(owner), Reason::none);
}

// The class of the Requests and Responses in which an operation loaded on a running session negotiates.
constexpr std::uint32_t negotiation_class = 2;

// An operation still negotiating records each of its own Requests and Responses once its send completed or failed;
// its driver has not heard of them.
void negotiation_sent(KyvpSessionOperationHandler& op, const msg::KyvpMessage& message) {
    op.on_msg_complete(message, negotiation_class);
    op.on_msg_completed(message, negotiation_class);
}
void negotiation_send_failed(KyvpSessionOperationHandler& op, const msg::KyvpMessage& message) {
    op.on_msg_fail(message, negotiation_class);
    op.on_msg_failed(message, negotiation_class);
}

// Keeps the reference that retain() took for a scope.
struct Held {
    KyvpManagedOperation* op;
    ~Held() { op->release(); }
};

// The counted kind of a slot; none for the file-sync messages and NOPs.
std::optional<MessageKind> counted_kind(Slot slot) {
    switch (slot) {
        case Slot::request:
            return MessageKind::request;
        case Slot::response:
            return MessageKind::response;
        case Slot::file_request:
            return MessageKind::file_request;
        case Slot::file_response:
            return MessageKind::file_response;
        case Slot::data_chunk:
            return MessageKind::data_chunk;
        case Slot::text_block:
            return MessageKind::text_block;
        case Slot::signal:
            return MessageKind::signal;
        default:
            return std::nullopt;
    }
}

// A message's weight in the second block: its length, or 1 for the kinds that carry no content. A message that is
// handed out before its preparation has no JumboFrame header yet: its length counts the one that it will get.
std::uint64_t weight_of(MessageKind kind, const KyvpMessage& message, std::optional<std::size_t> length) {
    if (kind == MessageKind::request || kind == MessageKind::response || kind == MessageKind::signal) return 1;
    if (length) return *length;
    const std::size_t encoded = message.get_encoded_length();
    return !message.header.jumbo_frame && encoded >= 0x10000 ? encoded + 4 : encoded;
}

// "... by the message (reason=0x%04X, oseq=%u)." for a signal of an operation, without the oseq for the session's.
void log_signal(const wchar_t* head, std::uint16_t code, std::uint16_t seq) {
    if (seq != 0) {
        ivra::log_info(owner, L"%ls (reason=0x%04X, oseq=%u).", head, unsigned(code), unsigned(seq));
    } else {
        ivra::log_info(owner, L"%ls (reason=0x%04X).", head, unsigned(code));
    }
}
constexpr const wchar_t* signal_sent_text =
    L"A signal message was sent to the remote host. The session will abort in a reason specified by the message";
constexpr const wchar_t* signal_received_text =
    L"A signal message was received from the remote host. The session will abort in a reason specified by the "
    L"message";
}  // namespace

void KyvpSessionHandler::count_sender(Slot slot, const KyvpMessage& message, std::size_t counter,
                                      std::optional<std::size_t> length) {
    const auto kind = counted_kind(slot);
    if (!kind) return;
    counters_.sender.add(*kind, counter);
    counters_.sender_multiple.add(*kind, counter, weight_of(*kind, message, length));
}

void KyvpSessionHandler::count_receiver(Slot slot, const KyvpMessage& message, std::size_t counter) {
    const auto kind = counted_kind(slot);
    if (!kind) return;
    counters_.receiver.add(*kind, counter);
    counters_.receiver_multiple.add(*kind, counter, weight_of(*kind, message, std::nullopt));
}

void KyvpSessionHandler::load_op(KyvpSessionOperationHandler& op) {
    // An aborted session takes no operation, and refuses it with the reason that ended its negotiation or the
    // session; one that will take no further operation refuses it with reason 0.
    if (const bool aborted = is_aborted(); aborted || is_negotiating_op_done()) {
        const std::uint16_t reason = !aborted ? 0 : nego_abort_reason_ != 0 ? nego_abort_reason_ : get_abort_reason();
        throw KyvpException(std::wstring(owner), Reason{reason});
    }
    op.set_session_handler(*this);
    {
        std::lock_guard lock(ops_mutex_);
        operations_.push_back(&op);
    }
    operation_manager_.load_op_handler_negotiating(&op);
}

void KyvpSessionHandler::reg_op(KyvpSessionOperationHandler& op) {
    operation_manager_.reg_op(&op);
}

KyvpSessionOperationHandler* KyvpSessionHandler::negotiating_op() {
    KyvpManagedOperation* managed = operation_manager_.retain_negotiating_op();
    if (managed == nullptr) return nullptr;
    Held held{managed};
    return dynamic_cast<KyvpSessionOperationHandler*>(managed);
}

void KyvpSessionHandler::unload_driver(KyvpSessionOperationHandler& op) {
    // After a time-limit abort the end point unloads again: the second time the operation is gone already, and
    // the manager, which refuses an operation it does not hold, is not asked.
    {
        std::lock_guard lock(ops_mutex_);
        if (std::erase(operations_, &op) == 0) return;
        ended_ops_.push_back(op.get_seq());
    }
    op.unload_driver();
    operation_manager_.unreg_op(&op);
}

bool KyvpSessionHandler::has_ended(std::uint16_t seq) {
    std::lock_guard lock(ops_mutex_);
    return std::find(ended_ops_.begin(), ended_ops_.end(), seq) != ended_ops_.end();
}

KyvpSessionOperationHandler* KyvpSessionHandler::find_operation(std::uint16_t seq) {
    std::lock_guard lock(ops_mutex_);
    for (auto* op : operations_)
        if (op->get_seq() == seq) return op;
    // A message without an operation number belongs to the negotiating operation; an unknown number to none.
    return seq == 0 && !operations_.empty() ? operations_.front() : nullptr;
}

void KyvpSessionHandler::mark_no_further_op() {
    if (!no_further_op_.exchange(true)) ivra::log_debug(owner, L"no_further_op ...");
    set_pending_op_starter(nullptr);
    operation_manager_.wake();
}

bool KyvpSessionHandler::is_negotiating_op_done() {
    if (!no_further_op_.load()) return false;
    std::lock_guard lock(ops_mutex_);
    for (auto* op : operations_) {
        if (!(op->fin_resp_sent.load() && op->fin_resp_received.load())) return false;
    }
    return true;
}

bool KyvpSessionHandler::has_peer_ended() {
    if (is_aborted()) return true;
    std::lock_guard lock(ops_mutex_);
    for (auto* op : operations_) {
        if (!op->fin_req_received.load()) return false;
    }
    return true;
}

void KyvpSessionHandler::on_stream_ended_after_fin() {
    std::vector<KyvpSessionOperationHandler*> waiting;
    {
        std::lock_guard lock(ops_mutex_);
        for (auto* op : operations_) {
            if (op->fin_req_received.load() && op->fin_req_sent.load() && op->fin_resp_sent.load() &&
                !op->fin_resp_received.load()) {
                waiting.push_back(op);
            }
        }
    }
    for (auto* op : waiting) {
        if (op->fin_resp_received.exchange(true)) continue;
        ivra::log_info(owner, L"The peer closed the connection before its FIN response; the operation ends (opseq=%u).",
                       unsigned{op->get_seq()});
        operation_manager_.finish_op(op);
    }
    if (!waiting.empty()) operation_manager_.wake();
}

bool KyvpSessionHandler::is_fin_exchange_over() {
    std::lock_guard lock(ops_mutex_);
    if (operations_.empty()) return false;
    for (auto* op : operations_) {
        if (!(op->fin_req_received.load() && op->fin_req_sent.load() && op->fin_resp_sent.load())) return false;
    }
    return true;
}

bool KyvpSessionHandler::is_ready_to_stop(bool stuck) {
    if (is_negotiating_op_done()) return true;
    if (!is_aborted()) return false;
    if (stuck) return true;
    {
        std::lock_guard lock(nop_mutex_);
        if (pending_nop_) return false;
    }
    int status = 0;
    const bool can = operation_manager_.can_shutdown(status);
    if (status == driver_status::done || status == driver_status::raised) return can;
    return status == driver_status::no_table;
}

void KyvpSessionHandler::raise_msg_event(MessageEvent event, const KyvpMessage& message) {
    if (msg_listener_ == nullptr) return;
    KyvpMessageEvent e = message_event(message);
    switch (event) {
        case MessageEvent::sent:
            msg_listener_->on_msg_sent(&e);
            break;
        case MessageEvent::send_failed:
            msg_listener_->on_msg_send_failed(&e);
            break;
        case MessageEvent::read:
            msg_listener_->on_msg_read(&e);
            break;
    }
}

void KyvpSessionHandler::notify_msg_event(const KyvpMessage& message) {
    if (msg_listener_ == nullptr) return;
    KyvpMessageEvent e = message_event(message);
    msg_listener_->on_msg_received(&e);
}

void KyvpSessionHandler::announce_prepared(const KyvpMessage& message) {
    if (msg_listener_ == nullptr) return;
    KyvpMessageEvent e = message_event(message);
    msg_listener_->on_msg_prepared(&e);
}

std::shared_ptr<KyvpPendingOperationStarter> KyvpSessionHandler::pending_op_starter() {
    std::lock_guard lock(starter_mutex_);
    return starter_;
}

void KyvpSessionHandler::set_pending_op_starter(std::unique_ptr<KyvpPendingOperationStarter> starter) {
    std::lock_guard lock(starter_mutex_);
    starter_ = std::move(starter);
}

bool KyvpSessionHandler::prepare_negotiation_msg(MessageSlots& slots) {
    // A server answers an operation's Request with a Response of its own, a client opens one with a Request.
    const Slot own = server_role_ ? Slot::response : Slot::request;
    const auto negotiation_msg = [&] {
        return server_role_ ? std::make_shared<KyvpMessage>(KyvpMessage::create(msg::KyvpResponseMessage{}, true))
                            : std::make_shared<KyvpMessage>(KyvpMessage::create(msg::KyvpRequestMessage{}, true));
    };
    if (KyvpManagedOperation* managed = operation_manager_.retain_negotiating_op()) {
        Held held{managed};
        auto* op = dynamic_cast<KyvpSessionOperationHandler*>(managed);
        if (op != nullptr && !slots[own] && op->has_next_msg(negotiation_class)) {
            Msg message = negotiation_msg();
            op->on_next_msg(*message, negotiation_class);
            ivra::log_debug(owner, L"prepare_next_msgs negotiating_op (opseq=%u, type=%02X).", unsigned{op->get_seq()},
                            unsigned{message->header.type});
            slots[own] = message;
            announce_prepared(*message);
        }
        return true;
    }
    const std::shared_ptr<KyvpPendingOperationStarter> starter = pending_op_starter();
    if (!starter || slots[own] || !starter->has_next_msg(negotiation_class)) return false;
    Msg message = negotiation_msg();
    KyvpSessionOperationHandler* op = starter->on_next_msg(*message, negotiation_class);
    ivra::log_debug(owner, L"prepare_next_msgs pending_op_starter (opseq=%u, type=%02X).",
                    unsigned{op != nullptr ? op->get_seq() : 0u}, unsigned{message->header.type});
    slots[own] = message;
    announce_prepared(*message);
    if (op != nullptr) load_op(*op);
    return true;
}

void KyvpSessionHandler::prepare_next_msgs(MessageSlots& slots, bool& short_recv_timeout) {
    if (!established_) return;
    if (!prepare_negotiation_msg(slots)) {
        std::array<bool, plain_slot_count> held{};
        for (std::size_t i = 0; i < plain_slot_count; ++i) held[i] = slots.slots[i] != nullptr;
        bool final_msgs = false;
        int status = 0;
        operation_manager_.next_msgs(slots, is_aborted(), final_msgs, status, short_recv_timeout);
        for (std::size_t i = 0; i < plain_slot_count; ++i) {
            const Msg& m = slots.slots[i];
            if (held[i] || !m || is_withheld(m)) continue;
            // Signals handed out by the operations are counted when they are sent.
            if (const auto slot = static_cast<Slot>(i); slot != Slot::signal)
                count_sender(slot, *m, KyvnSenderMessageCounters::handed_out);
            announce_prepared(*m);
        }
    }
    if (!slots[Slot::nop]) {
        Msg nop;
        {
            std::lock_guard lock(nop_mutex_);
            nop = std::exchange(pending_nop_, nullptr);
        }
        if (nop) {
            slots[Slot::nop] = nop;
            announce_prepared(*nop);
        }
    }
}

void KyvpSessionHandler::on_msg_sent(Slot slot, const Msg& message, const SentFacts& facts) {
    if (!message || !established_ || slot == Slot::nop) return;
    // A Response counts as sent whatever became of the session; every other kind only while the session runs.
    if (slot == Slot::response) return complete_resp(message, facts);
    if (is_aborted()) return;
    if (slot == Slot::request) return complete_req(message, facts);
    if (slot == Slot::signal) return complete_signal(message, facts);
    int status = 0;
    operation_manager_.on_sent(slot, message, facts, status);
    judge_strictly(status);
    if (status == driver_status::done)
        count_sender(slot, *message, KyvnSenderMessageCounters::sent, facts.encoded_length);
}

void KyvpSessionHandler::complete_req(const Msg& message, const SentFacts& facts) {
    KyvpSessionOperationHandler* op = find_operation(facts.operation);
    if (op == nullptr || !op->retain()) return;
    Held held{op};
    if (!op->is_negotiated()) {
        if (op->has_opseq()) negotiation_sent(*op, *message);
    } else if (!op->is_closed()) {
        const int status = op->on_sent(Slot::request, message, facts);
        judge_strictly(status);
        if (status == driver_status::done) count_sender(Slot::request, *message, KyvnSenderMessageCounters::sent);
    } else {
        // A closed operation's driver hears nothing more; its Requests still count.
        count_sender(Slot::request, *message, KyvnSenderMessageCounters::sent);
    }
    const auto* request = message->get<msg::KyvpRequestMessage>();
    if (request != nullptr && (request->flags & msg::KyvpRequestMessage::flag_fin) != 0 && !op->fin_req_sent.load() &&
        facts.operation == op->get_seq()) {
        op->fin_req_sent = true;
        ivra::log_debug(owner, L"complete_req FIN sent.");
        operation_manager_.wake();  // wait_for_op_idle looks again
    }
}

void KyvpSessionHandler::complete_resp(const Msg& message, const SentFacts& facts) {
    count_sender(Slot::response, *message, KyvnSenderMessageCounters::sent);
    if (is_aborted()) return;
    KyvpSessionOperationHandler* op = find_operation(facts.operation);
    if (op == nullptr || !op->retain()) return;
    Held held{op};
    if (!op->is_negotiated()) {
        if (op->has_opseq()) negotiation_sent(*op, *message);
        return;
    }
    const auto* response = message->get<msg::KyvpResponseMessage>();
    if (response != nullptr && op->fin_req_received.load() && !op->fin_resp_sent.load() &&
        (response->flags & msg::KyvpResponseMessage::flag_positive) != 0 && facts.operation == op->get_seq()) {
        op->fin_resp_sent = true;
        ivra::log_debug(owner, L"complete_resp FIN response sent.");
        operation_manager_.finish_op(op);
        operation_manager_.wake();  // the session may end now: every stage looks again
    }
}

void KyvpSessionHandler::complete_signal(const Msg& message, const SentFacts& facts) {
    const std::uint16_t code = code_of(*message);
    log_signal(signal_sent_text, code, facts.operation);
    int status = 0;
    operation_manager_.on_sent(Slot::signal, message, facts, status);
    judge(status);
    if (status == driver_status::done) count_sender(Slot::signal, *message, KyvnSenderMessageCounters::sent);
    if (facts.operation == 0) abort(code);
}

void KyvpSessionHandler::on_msg_send_failed(Slot slot, const Msg& message, const SentFacts& facts) {
    if (!message || !established_ || is_aborted() || slot == Slot::nop) return;
    if (slot == Slot::request) return fail_req(message, facts);
    if (slot == Slot::response) return fail_resp(message, facts);
    int status = 0;
    operation_manager_.on_send_failed(slot, message, facts, status);
    judge_strictly(status);
    if (status == driver_status::done)
        count_sender(slot, *message, KyvnSenderMessageCounters::failed, facts.encoded_length);
}

void KyvpSessionHandler::fail_req(const Msg& message, const SentFacts& facts) {
    KyvpSessionOperationHandler* op = find_operation(facts.operation);
    if (op == nullptr || !op->retain()) return;
    Held held{op};
    if (!op->is_negotiated()) {
        if (op->has_opseq()) negotiation_send_failed(*op, *message);
        return;
    }
    int status = driver_status::done;
    if (!op->is_closed()) {
        status = op->on_send_failed(Slot::request, message, facts);
        judge_strictly(status);
    }
    if (status == driver_status::done) count_sender(Slot::request, *message, KyvnSenderMessageCounters::failed);
}

void KyvpSessionHandler::fail_resp(const Msg& message, const SentFacts& facts) {
    KyvpSessionOperationHandler* op = find_operation(facts.operation);
    if (op == nullptr || !op->retain()) return;
    Held held{op};
    if (!op->is_negotiated()) {
        negotiation_send_failed(*op, *message);
        return;
    }
    count_sender(Slot::response, *message, KyvnSenderMessageCounters::failed);
}

void KyvpSessionHandler::notify_msg(Slot slot, const Msg& message) {
    if (!message) return;
    deliver(slot, message);
    if (msg_listener_ == nullptr) return;
    if (slot == Slot::nop) {  // only a pause or a resume is news
        const auto* nop = message->get<msg::KyvpNopMessage>();
        if (nop == nullptr || (nop->code & (msg::KyvpNopMessage::code_pause | msg::KyvpNopMessage::code_resume)) == 0)
            return;
    }
    KyvpMessageEvent e = message_event(*message);
    msg_listener_->on_msg_received(&e);
}

void KyvpSessionHandler::notify_signal(const Msg& message, std::uint16_t seq) {
    const std::uint16_t code = code_of(*message);
    count_receiver(Slot::signal, *message, KyvnReceiverMessageCounters::received);
    if (!established_ || is_aborted()) {
        // Before the session runs, or once it is aborted, a signal changes nothing: the first reason stays and no
        // NOP answers it.
        count_receiver(Slot::signal, *message, KyvnReceiverMessageCounters::delivered);
        return;
    }
    KyvpSessionOperationHandler* op = find_operation(seq);
    if (op != nullptr && op->retain()) {
        Held held{op};
        if (!op->is_negotiated()) {
            // An operation still negotiating takes the signal as part of its negotiation; the session goes on.
            op->on_msg_notify(*message, negotiation_class);
            count_receiver(Slot::signal, *message, KyvnReceiverMessageCounters::delivered);
            op->on_msg_notified(*message, negotiation_class);
            return;
        }
        log_signal(signal_received_text, code, seq);
        const int status = op->notify(Slot::signal, message);
        judge(status);
        if (status == driver_status::done)
            count_receiver(Slot::signal, *message, KyvnReceiverMessageCounters::delivered);
    } else {
        log_signal(signal_received_text, code, seq);
    }
    if (seq != 0) return;
    {
        std::lock_guard lock(nop_mutex_);
        if (!pending_nop_)
            pending_nop_ = std::make_shared<KyvpMessage>(KyvpMessage::create(msg::KyvpNopMessage{}, false));
    }
    abort(code);
    operation_manager_.wake();
}

void KyvpSessionHandler::notify_req(const Msg& message, std::uint16_t seq) {
    const auto* request = message->get<msg::KyvpRequestMessage>();
    if (request == nullptr) return;
    KyvpSessionOperationHandler* op = find_operation(seq);
    // A Request that names another operation in its body is not for the one its header leads to.
    const auto* named = find_body<OperationIndicatorBody>(request->bodies);
    if (op != nullptr && named != nullptr && named->sequence != 0 && named->sequence != op->get_seq()) op = nullptr;
    if (op == nullptr || !op->retain()) {
        if (named == nullptr) return;
        if (const std::shared_ptr<KyvpPendingOperationStarter> starter = pending_op_starter()) {
            ivra::log_debug(owner, L"notify_req_msg pending_op_starter (opseq=%u).", unsigned{named->sequence});
            starter->on_msg_notify(*message, negotiation_class);
            starter->on_msg_notified(*message, negotiation_class);
        }
        return;
    }
    Held held{op};
    if (!op->is_negotiated()) {
        op->on_msg_notify(*message, negotiation_class);
        count_receiver(Slot::request, *message, KyvnReceiverMessageCounters::delivered);
        op->on_msg_notified(*message, negotiation_class);
        return;
    }
    // The operation's driver hears its Requests too: module controls and the end of the peer's Requests.
    if (!op->is_closed()) {
        int status = 0;
        try {
            status = op->notify(Slot::request, message);
        } catch (const IvraException&) {
            if (ended_by_abort(seq, *message)) return;
            throw;
        }
        if (driver_status::failed(status) && ended_by_abort(seq, *message)) return;
        judge_strictly(status);
    }
    count_receiver(Slot::request, *message, KyvnReceiverMessageCounters::delivered);
    if ((request->flags & msg::KyvpRequestMessage::flag_fin) != 0 && !op->fin_req_received.load() &&
        seq == op->get_seq()) {
        op->fin_req_received = true;
        ivra::log_debug(owner, L"notify_req_msg FIN received.");
        operation_manager_.wake();
    }
}

void KyvpSessionHandler::notify_resp(const Msg& message, std::uint16_t seq) {
    KyvpSessionOperationHandler* op = find_operation(seq);
    if (op == nullptr || !op->retain()) return;
    Held held{op};
    if (!op->is_negotiated()) {
        op->on_msg_notify(*message, negotiation_class);
        count_receiver(Slot::response, *message, KyvnReceiverMessageCounters::delivered);
        op->on_msg_notified(*message, negotiation_class);
        return;
    }
    // Only the Response to this side's FIN Request means anything to a negotiated operation.
    const auto* response = message->get<msg::KyvpResponseMessage>();
    if (response != nullptr && (response->flags & msg::KyvpResponseMessage::flag_positive) != 0 &&
        !op->fin_resp_received.load() && seq == op->get_seq()) {
        op->fin_resp_received = true;
        ivra::log_debug(owner, L"notify_resp_msg FIN response received.");
        operation_manager_.finish_op(op);
        operation_manager_.wake();
    }
}

// A driver that the session's abort stopped while it took a message refuses it: that is the abort's end, not a
// failure of its own.
bool KyvpSessionHandler::ended_by_abort(std::uint16_t seq, const KyvpMessage& message) {
    if (!is_aborted() && !is_abort_coming()) return false;
    ivra::log_debug(owner, L"notify_msg skipped [aborted] (opseq=%u, type=%02X).", unsigned{seq},
                    unsigned{message.header.type});
    return true;
}

void KyvpSessionHandler::deliver(Slot slot, const Msg& message) {
    if (slot == Slot::nop) {
        const auto* nop = message->get<msg::KyvpNopMessage>();
        if (nop == nullptr) return;
        if ((nop->code & msg::KyvpNopMessage::code_pause) != 0) {
            pause_handler_.pause(false);
        } else if ((nop->code & msg::KyvpNopMessage::code_resume) != 0) {
            pause_handler_.unpause(false);
        } else if (!message->header.session_level()) {
            // A peer answers a session's signal with a NOP of its own once it has read it (a keep-alive is
            // session-level). It may come before this side's sender has marked the session aborted.
            if (KyvtEndPoint* endpoint = primary_endpoint()) endpoint->set_abort_answered();
        }
        return;
    }
    const std::uint16_t seq = seq_of(*message);
    if (slot == Slot::signal) return notify_signal(message, seq);
    if (!established_ || is_aborted()) return;
    if (slot == Slot::request) return notify_req(message, seq);
    if (slot == Slot::response) return notify_resp(message, seq);
    KyvpSessionOperationHandler* op = find_operation(seq);
    if (op == nullptr && has_ended(seq)) {
        // What the peer sent before it learnt that the operation ended (an abort, whose session-wide mark may
        // follow the unload) has no driver to go to.
        ivra::log_debug(owner, L"notify_msg skipped [op_ended] (opseq=%u, type=%02X).", unsigned{seq},
                        unsigned{message->header.type});
        return;
    }
    if (op == nullptr || !op->is_negotiated())
        throw KyvpException(std::wstring(owner), L"A message for an operation not negotiated.", Reason::none);
    count_receiver(slot, *message, KyvnReceiverMessageCounters::received);
    if (!op->retain()) return;
    Held held{op};
    int status = 0;
    try {
        status = op->notify(slot, message);
    } catch (const IvraException&) {
        if (ended_by_abort(seq, *message)) return;
        throw;
    }
    if (driver_status::failed(status) && ended_by_abort(seq, *message)) return;
    judge_strictly(status);
    if (status == driver_status::done) count_receiver(slot, *message, KyvnReceiverMessageCounters::delivered);
}

void KyvpSessionHandler::on_transport_failure(Reason reason) {
    ivra::log_info(owner, L"Failure in transport was detected.The session will abort in a reason (reason=0x%04X).",
                   unsigned(code(reason)));
    try {
        int status = 0;
        operation_manager_.no_transport_work_any_more(status);
        if (driver_status::failed(status) && status != driver_status::no_table)
            ivra::log_info(owner, L"Unexpected driver status on calling noTransportWorkAnyMore : %d", status);
    } catch (const IvraException& e) {
        ivra::log_debug(owner, L"%hs", e.what());
    }
    abort(code(reason));
    operation_manager_.wake();
}

KyvpChannelSettings KyvpSessionHandler::channel_settings() {
    const auto& p = *properties_;
    return {.header_encryption = p.resp_cipher_bit7 != 0,
            .content_encryption = p.resp_cipher_bit6 != 0,
            .cipher = p.cipher,
            .digest_alg = p.digest_alg,
            .integrity_check_disabled = p.integrity_check_disabled != 0,
            .compress_alg = p.resp_compress_alg,
            .header_compression = p.header_compression != 0,
            .content_compression = p.content_compression != 0,
            .compress_level = p.resp_compress_level,
            .requested_congestion = p.transport_conf,
            .actual_congestion = static_cast<std::uint16_t>(p.response_transport_word)};
}

}  // namespace kyv::proto
