// The session handler once negotiation has finished: the outbound stage asks it for messages, the sender reports
// what went out and the inbound stage hands it what arrived. Each message goes to the operation its
// OperationIndicator names (operation 0 without one), and from there to the driver through the callback table.
#include "base/exception.h"
#include "proto/session/session_handler.h"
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
void judge(int status) {
    if (driver_status::failed(status) && status != driver_status::no_table)
        throw KyvpException(std::wstring(owner), Reason::none);
}
// Only done (0) and raised (0x80) are no error: an operation without a driver table is one too.
void judge_strictly(int status) {
    if (driver_status::failed(status)) throw KyvpException(std::wstring(owner), Reason::none);
}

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

void KyvpSessionHandler::prepare_next_msgs(MessageSlots& slots, bool& short_recv_timeout) {
    if (!established_) return;
    std::array<bool, plain_slot_count> held{};
    for (std::size_t i = 0; i < plain_slot_count; ++i) held[i] = slots.slots[i] != nullptr;
    bool final_msgs = false;
    int status = 0;
    operation_manager_.next_msgs(slots, is_aborted(), final_msgs, status, short_recv_timeout);
    if (!slots[Slot::nop]) {
        std::lock_guard lock(nop_mutex_);
        if (pending_nop_) slots[Slot::nop] = std::exchange(pending_nop_, nullptr);
    }
    for (std::size_t i = 0; i < plain_slot_count; ++i) {
        const Msg& m = slots.slots[i];
        if (held[i] || !m || is_withheld(m)) continue;
        // Signals handed out by the operations are counted when they are sent.
        if (const auto slot = static_cast<Slot>(i); slot != Slot::signal)
            count_sender(slot, *m, KyvnSenderMessageCounters::handed_out);
        if (msg_listener_ == nullptr) continue;
        KyvpMessageEvent e = message_event(*m);
        msg_listener_->on_msg_prepared(&e);
    }
}

void KyvpSessionHandler::on_msg_sent(Slot slot, const Msg& message, const SentFacts& facts) {
    if (!established_ || slot == Slot::nop) return;
    if (slot == Slot::signal) {
        const std::uint16_t code = code_of(*message);
        log_signal(signal_sent_text, code, facts.operation);
        int status = 0;
        operation_manager_.on_sent(slot, message, facts, status);
        judge(status);
        if (status == driver_status::done) count_sender(slot, *message, KyvnSenderMessageCounters::sent);
        if (facts.operation == 0) abort(code);
        return;
    }
    if (slot == Slot::response) count_sender(slot, *message, KyvnSenderMessageCounters::sent);
    if (is_aborted()) return;
    KyvpSessionOperationHandler* op = find_operation(facts.operation);
    if (slot == Slot::request) {
        if (op != nullptr && op->is_negotiated()) complete_req(*op, message, facts);
        const auto* request = message->get<msg::KyvpRequestMessage>();
        if (op != nullptr && request != nullptr && (request->flags & msg::KyvpRequestMessage::flag_fin) != 0 &&
            facts.operation == op->get_seq()) {
            op->fin_req_sent = true;
            ivra::log_debug(owner, L"complete_req FIN sent.");
            operation_manager_.wake();  // wait_for_op_idle looks again
        }
        return;
    }
    if (slot == Slot::response) {
        const auto* response = message->get<msg::KyvpResponseMessage>();
        if (op != nullptr && response != nullptr && op->fin_req_received.load() && !op->fin_resp_sent.load() &&
            (response->flags & msg::KyvpResponseMessage::flag_positive) != 0 && facts.operation == op->get_seq()) {
            op->fin_resp_sent = true;
            ivra::log_debug(owner, L"complete_resp FIN response sent.");
            operation_manager_.finish_op(op);
            operation_manager_.wake();  // the session may end now: every stage looks again
        }
        return;
    }
    int status = 0;
    operation_manager_.on_sent(slot, message, facts, status);
    judge(status);
    if (status == driver_status::done)
        count_sender(slot, *message, KyvnSenderMessageCounters::sent, facts.encoded_length);
}

void KyvpSessionHandler::complete_req(KyvpSessionOperationHandler& op, const Msg& message, const SentFacts& facts) {
    // A closed operation's driver hears nothing more; its Requests still count.
    int status = driver_status::done;
    if (!op.is_closed()) {
        if (!op.retain()) return;
        try {
            status = op.on_sent(Slot::request, message, facts);
        } catch (...) {
            op.release();
            throw;
        }
        op.release();
        judge_strictly(status);
    }
    if (status == driver_status::done) count_sender(Slot::request, *message, KyvnSenderMessageCounters::sent);
}

void KyvpSessionHandler::on_msg_send_failed(Slot slot, const Msg& message, const SentFacts& facts) {
    if (!established_ || is_aborted() || slot == Slot::nop) return;
    if (slot == Slot::response) {
        if (KyvpSessionOperationHandler* op = find_operation(facts.operation); op != nullptr && op->is_negotiated())
            count_sender(slot, *message, KyvnSenderMessageCounters::failed);
        return;
    }
    int status = 0;
    operation_manager_.on_send_failed(slot, message, facts, status);
    judge(status);
    if (status == driver_status::done)
        count_sender(slot, *message, KyvnSenderMessageCounters::failed, facts.encoded_length);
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
    if (slot == Slot::signal) {
        const std::uint16_t code = code_of(*message);
        count_receiver(slot, *message, KyvnReceiverMessageCounters::received);
        if (established_ && !is_aborted()) {
            log_signal(signal_received_text, code, seq);
            if (KyvpSessionOperationHandler* op = find_operation(seq); op != nullptr && op->retain()) {
                int status = 0;
                try {
                    status = op->notify(slot, message);
                } catch (...) {
                    op->release();
                    throw;
                }
                op->release();
                judge(status);
                if (status == driver_status::done)
                    count_receiver(slot, *message, KyvnReceiverMessageCounters::delivered);
            }
        } else {
            // Before the session runs, or once it is aborted, a signal changes nothing: the first reason stays
            // and no NOP answers it.
            count_receiver(slot, *message, KyvnReceiverMessageCounters::delivered);
            return;
        }
        if (seq == 0) {
            {
                std::lock_guard lock(nop_mutex_);
                if (!pending_nop_)
                    pending_nop_ = std::make_shared<KyvpMessage>(KyvpMessage::create(msg::KyvpNopMessage{}, false));
            }
            abort(code);
            operation_manager_.wake();
        }
        return;
    }
    if (!established_ || is_aborted()) return;
    KyvpSessionOperationHandler* op = find_operation(seq);
    if (slot == Slot::request) {
        const auto* request = message->get<msg::KyvpRequestMessage>();
        if (op != nullptr && request != nullptr && (request->flags & msg::KyvpRequestMessage::flag_fin) != 0 &&
            seq == op->get_seq()) {
            op->fin_req_received = true;
            ivra::log_debug(owner, L"notify_req_msg FIN received.");
            operation_manager_.wake();
        }
        // The operation's driver hears its requests too: module controls and the end of the peer's requests.
        if (op == nullptr || request == nullptr || seq != op->get_seq()) return;
    } else if (slot == Slot::response) {
        const auto* response = message->get<msg::KyvpResponseMessage>();
        if (op != nullptr && response != nullptr && (response->flags & msg::KyvpResponseMessage::flag_positive) != 0 &&
            !op->fin_resp_received.load() && seq == op->get_seq()) {
            op->fin_resp_received = true;
            ivra::log_debug(owner, L"notify_resp_msg FIN response received.");
            operation_manager_.finish_op(op);
            operation_manager_.wake();
        }
        return;
    }
    if (op == nullptr && has_ended(seq)) {
        // What the peer sent before it learnt that the operation ended (an abort, whose session-wide mark may
        // follow the unload) has no driver to go to.
        ivra::log_debug(owner, L"notify_msg skipped [op_ended] (opseq=%u, type=%02X).", unsigned{seq},
                        unsigned{message->header.type});
        return;
    }
    if (op == nullptr || !op->is_negotiated())
        throw KyvpException(std::wstring(owner), L"A message for an operation not negotiated.", Reason::none);
    if (slot != Slot::request) count_receiver(slot, *message, KyvnReceiverMessageCounters::received);
    if (!op->retain()) return;
    // A driver that the session's abort stopped while it took the message refuses it: that is the abort's end,
    // not a failure of its own.
    const auto ended_by_abort = [&] {
        if (!is_aborted() && !is_abort_coming()) return false;
        ivra::log_debug(owner, L"notify_msg skipped [aborted] (opseq=%u, type=%02X).", unsigned{seq},
                        unsigned{message->header.type});
        return true;
    };
    int status = 0;
    try {
        status = op->notify(slot, message);
    } catch (const IvraException&) {
        op->release();
        if (ended_by_abort()) return;
        throw;
    } catch (...) {
        op->release();
        throw;
    }
    op->release();
    if (driver_status::failed(status) && ended_by_abort()) return;
    judge(status);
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
