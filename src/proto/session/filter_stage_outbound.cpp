// The outbound half of a filter stage: the head of the chain fetches from the session (or the bonding filter),
// each transform stage encrypts or compresses into its output queue, and the sender writes to the end point and
// reports what went out.
#include <array>

#include "proto/session/bonding_filter.h"
#include "proto/session/filter_stage.h"
#include "proto/session/operation_manager.h"
#include "proto/session/session_channel.h"
#include "runtime/log.h"
#include "transport/io_exception.h"

namespace kyv::proto {

namespace {

using Clock = std::chrono::steady_clock;

// The order in which one round hands its slots on.
constexpr std::array<Slot, 12> send_order = {Slot::file_request, Slot::file_response,     Slot::data_chunk,
                                             Slot::text_block,   Slot::file_sync_request, Slot::file_sync_response,
                                             Slot::request,      Slot::response,          Slot::signal,
                                             Slot::nop,          Slot::compressed,        Slot::secure};
constexpr std::array<Slot, 11> transform_order = {
    Slot::data_chunk,   Slot::text_block,    Slot::request,           Slot::response,
    Slot::file_request, Slot::file_response, Slot::file_sync_request, Slot::file_sync_response,
    Slot::signal,       Slot::nop,           Slot::compressed};

std::uint64_t usec_since(Clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
}

}  // namespace

// ---- outbound ---------------------------------------------------------------------------------------------------

bool KyvpFilterStage::source_done() {
    const bool produced_taken = !queue_ || queue_->count() == 0;
    if (upstream_ != nullptr) return upstream_->finished_.load() && upstream_->queue_->count() == 0;
    if (bonding_ != nullptr) return bonding_->is_outbound_done() && produced_taken;
    if (session_is_neighbour_) return session_->is_ready_to_stop(false) && produced_taken;
    internal_error(class_name());
}

void KyvpFilterStage::fetch(MessageSlots& slots) {
    if (upstream_ != nullptr) {
        Msg m = upstream_->queue_->take_msg();
        if (!m) return;
        const std::optional<Slot> slot = slot_of(*m);
        if (slot == Slot::secure && upstream_->role_ == StageRole::compressor) {
            throw KyvpException(std::wstring(upstream_->class_name()), L"Unexpected secure message.", Reason::none);
        }
        if (!slot) throw KyvpException(std::wstring(upstream_->class_name()), L"Unknown type message.", Reason::none);
        slots[*slot] = std::move(m);
        return;
    }
    if (bonding_ != nullptr) {
        const bool header = channel_ == nullptr || channel_->header_msgs.load();
        const bool content = channel_ == nullptr || channel_->content_msgs.load();
        if (header || content) {
            bonding_->prepare_next_msgs(channel_ ? channel_->get_channel_no() : 0, slots, header, content);
        }
        return;
    }
    if (!session_is_neighbour_) internal_error(class_name());
    bool short_recv = false;
    session_->prepare_next_msgs(slots, short_recv);
    if (short_recv) {
        KyvpFilterStage* s = sender();
        if (s == nullptr) throw ivra::IvraIllegalStateException(std::wstring(class_name()));
        if (s->endpoint_ == nullptr) internal_error(owner_of(StageRole::sender));
        s->endpoint_->set_short_recv_timeout();
    }
}

void KyvpFilterStage::dispatch_outbound() {
    std::uint32_t d = 0;
    MessageSlots slots;
    for (;;) {
        if (abort_.load() || failed_.load()) return;
        if (source_done()) return;
        slots.clear();
        fetch(slots);
        if (role_ == StageRole::sender && pending_keep_alive_) {
            if (slots[Slot::nop]) {
                ivra::log_debug(class_name(), L"run keep_alive_multi_cvonn discarded (%p).",
                                static_cast<void*>(pending_keep_alive_.get()));
            } else {
                ivra::log_debug(class_name(), L"run keep_alive_multi_cvonn set (%p).",
                                static_cast<void*>(pending_keep_alive_.get()));
                slots[Slot::nop] = pending_keep_alive_;
            }
            pending_keep_alive_.reset();
        }
        if (process_outbound(slots) > 0) {
            d = 1000;
            continue;
        }
        if (role_ == StageRole::sender && endpoint_ != nullptr && !endpoint_->is_loopback()) {
            Msg ka = session_->pause_handler().check_keep_alive(endpoint_->get_timeout(), is_bonded() ? this : nullptr);
            if (ka) {
                ivra::log_debug(class_name(), L"run keep_alive_multi_conn created (%p).", static_cast<void*>(ka.get()));
                pending_keep_alive_ = std::move(ka);
            }
        }
        const auto idle_start = Clock::now();
        idle_wait_outbound(d);
        idle_usec_ += usec_since(idle_start);
        ++idle_rounds_;
        d = next_backoff(d);
    }
}

void KyvpFilterStage::idle_wait_outbound(std::uint32_t usec) {
    if (upstream_ != nullptr) {
        upstream_->queue_->wait_for_msg(usec);
        return;
    }
    if (session_is_neighbour_ || bonding_ != nullptr) {
        int status = driver_status::done;
        session_->operation_manager().wait_for_msgs(usec, status);
        // With no driver to wait on (none loaded, or one leaving) the manager has waited on its own wake-ups,
        // which the end of the session's operations gives; a second wait here would outlast that end.
        if (driver_status::failed(status) && status != driver_status::missing_callback) idle_wait(usec);
        return;
    }
    idle_wait(usec);
}

bool KyvpFilterStage::drops(const KyvpMessage& message) noexcept {
    const KyvpFilterStage* s = sender();
    if (s == nullptr || !s->discarding_.load()) return false;
    const KyvpMessage* plain = &message;
    if (const auto* c = message.get<msg::KyvpCompressedMessage>()) plain = c->plain.get();
    if (const auto* e = message.get<msg::KyvpSecureMessage>()) plain = e->plain.get();
    const bool signal = plain != nullptr && slot_of(*plain) == Slot::signal;
    if (!signal) {
        ivra::log_debug(class_name(), L"run discarded (type=%02X).", unsigned{message.header.type});
    }
    return !signal;
}

std::size_t KyvpFilterStage::process_outbound(MessageSlots& slots) {
    std::size_t n = 0;
    if (role_ == StageRole::sender) {
        for (Slot s : send_order) {
            Msg m = std::move(slots[s]);
            if (!m) continue;
            ++n;
            if (drops(*m)) continue;
            if (s == Slot::secure && discarding_.load()) {
                // In clear: its counter may follow a dropped message, and the peer's receiving side, which sees
                // the kind of a secure message only once it is deciphered, takes the end of the stream after a
                // signal as the peer's abort.
                Msg inner = m->get<msg::KyvpSecureMessage>()->take_plain_msg();
                if (!inner) throw ivra::IvraNullPointerException(std::wstring(class_name()));
                send_plain(Slot::signal, inner);
            } else if (s == Slot::compressed || s == Slot::secure) {
                send_wrapper(m);
            } else {
                send_plain(s, m);
            }
        }
        return n;
    }
    for (Slot s : transform_order) {
        Msg m = std::move(slots[s]);
        if (!m) continue;
        ++n;
        if (!drops(*m)) transform_and_queue(s, m);
    }
    if (slots[Slot::secure]) internal_error(class_name());
    return n;
}

void KyvpFilterStage::send_plain(Slot slot, const Msg& message) {
    const SentFacts facts = facts_of(*message, message->prepare());  // read before the hand-over
    const bool network = !endpoint_->is_loopback();
    try {
        const auto start = Clock::now();
        endpoint_->send_message(message);
        if (network) {
            const std::uint64_t spent = usec_since(start);
            if (slot == Slot::data_chunk) {
                data_bytes_ += facts.encoded_length;
                data_usec_ += spent;
            } else {
                other_bytes_ += facts.encoded_length;
                other_usec_ += spent;
            }
            session_->raise_msg_event(KyvpStageSession::MessageEvent::sent, *message);
        }
        if (slot == Slot::nop) {
            if (network && is_bonded() && !message->header.message_sequence) {
                ivra::log_debug(class_name(), L"run keep_alive_multi_conn sent (%p).",
                                static_cast<void*>(message.get()));
            }
        } else {
            session_->on_msg_sent(slot, message, facts);
        }
    } catch (...) {
        if (slot != Slot::nop || message->header.message_sequence) lost_message_ = true;
        if (network) session_->raise_msg_event(KyvpStageSession::MessageEvent::send_failed, *message);
        if (slot != Slot::nop) report_send_failed(slot, message, facts);
        throw;
    }
}

void KyvpFilterStage::send_wrapper(const Msg& wrapper) {
    if (endpoint_->is_loopback()) internal_error(class_name());
    Msg inner;
    if (auto* c = wrapper->get<msg::KyvpCompressedMessage>()) inner = c->take_plain_msg();
    if (auto* s = wrapper->get<msg::KyvpSecureMessage>()) inner = s->take_plain_msg();
    if (!inner) throw ivra::IvraNullPointerException(std::wstring(class_name()));
    const std::optional<Slot> slot = slot_of(*inner);
    if (!slot || *slot == Slot::compressed || *slot == Slot::secure) {
        throw KyvpException(std::wstring(class_name()), L"Unknown type of message.", Reason::none);
    }
    const SentFacts facts = facts_of(*inner);
    const std::uint8_t inner_kind = wrapper->header.body_encoding ? wrapper->header.body_encoding->inner_kind : 0;
    try {
        const auto start = Clock::now();
        endpoint_->send_message(wrapper);
        const std::uint64_t spent = usec_since(start);
        const std::uint64_t length = wrapper->get_encoded_length();
        if (is_data_chunk_kind(inner_kind)) {
            data_bytes_ += length;
            data_usec_ += spent;
        } else {
            other_bytes_ += length;
            other_usec_ += spent;
        }
    } catch (const ivra::IvraException& e) {
        log_exception(class_name(), e);
        if (*slot != Slot::nop || inner->header.message_sequence) lost_message_ = true;
        session_->raise_msg_event(KyvpStageSession::MessageEvent::send_failed, *inner);
        if (*slot != Slot::nop) report_send_failed(*slot, inner, facts);
        throw;
    }
    session_->raise_msg_event(KyvpStageSession::MessageEvent::sent, *inner);
    if (*slot != Slot::nop) session_->on_msg_sent(*slot, inner, facts);
}

bool KyvpFilterStage::flag_for(Slot slot) const noexcept {
    return is_content(slot) ? content_flag_ : header_flag_;
}

void KyvpFilterStage::transform_and_queue(Slot slot, const Msg& message) {
    if (slot != Slot::compressed) message->prepare();
    Msg out = message;
    if (flag_for(slot)) {
        if (filter_ == nullptr) throw ivra::IvraIllegalStateException(std::wstring(class_name()));
        const bool timed = slot == Slot::data_chunk || (slot == Slot::compressed && role_ == StageRole::encrypter &&
                                                        message->header.body_encoding &&
                                                        is_data_chunk_kind(message->header.body_encoding->inner_kind));
        const auto start = Clock::now();
        out = filter_->send(message);
        if (!out) {
            throw KyvpMessageException(std::wstring(class_name()),
                                       role_ == StageRole::encrypter
                                           ? L"No message encrypted is taken from encryption filter."
                                           : L"No message compressed is taken from compression filter.");
        }
        if (timed) {
            data_bytes_ += message->get_encoded_length();
            data_usec_ += usec_since(start);
        }
    }
    queue_->put_until(out, [this] { return give_up_put(); });
}

}  // namespace kyv::proto
