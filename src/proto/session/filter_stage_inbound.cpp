// The inbound half of a filter stage: the receiver reads from the end point, the decrypter and the decompressor
// take from their input queues, and the last stage hands each message to the session (or the bonding filter);
// the receiver also waits out the peer's end of stream.
#include "proto/session/bonding_filter.h"
#include "proto/session/filter_stage.h"
#include "proto/session/session_channel.h"
#include "runtime/log.h"
#include "transport/io_exception.h"

namespace kyv::proto {

namespace {

using Clock = std::chrono::steady_clock;

bool is_keep_alive(const KyvpMessage& m) {
    const auto* nop = m.get<msg::KyvpNopMessage>();
    return nop != nullptr && !m.header.message_sequence;
}

}  // namespace

// ---- inbound ----------------------------------------------------------------------------------------------------

bool KyvpFilterStage::receiver_to_stop() {
    if (thread_.is_stop_requested() || abort_.load()) return true;
    const bool stuck = is_bonded() && session_bonding_->is_stuck();
    return session_->is_ready_to_stop(stuck) || failed_.load();
}

void KyvpFilterStage::dispatch_receiver() {
    std::uint32_t h = 0;
    for (;;) {
        if (receiver_to_stop()) {
            if (!thread_.is_stop_requested() && !abort_.load() && endpoint_->drains_after_abort()) drain_to_end();
            return;
        }
        bool end_of_stream = false;
        Msg m;
        try {
            m = receive_one(end_of_stream);
        } catch (const KyvtTimeoutException&) {
            continue;  // no message yet: look at the stop test and read again
        }
        if (end_of_stream) wait_on_eos();
        if (m) {
            handle_inbound(m, false);
            endpoint_->release_message(m);
            h = 1000;
            continue;
        }
        if (endpoint_->is_loopback()) {
            endpoint_->wait_for_message();  // wakes as soon as the peer queues one
        } else {
            idle_wait(h);
        }
        h = next_backoff(h);
    }
}

void KyvpFilterStage::drain_to_end() {
    ivra::log_debug(class_name(), L"run draining ...");
    while (!thread_.is_stop_requested() && !abort_.load()) {
        bool end_of_stream = false;
        Msg m;
        try {
            m = receive_one(end_of_stream);
        } catch (const KyvtTimeoutException&) {
            continue;
        }
        if (m) {
            // On as before, so that the peer's answer to the abort is seen even enciphered; on a bonded channel
            // the answer takes its place in the stream order behind what every connection still delivers.
            handle_inbound(m, false);
            endpoint_->release_message(m);
        }
        if (end_of_stream) break;
    }
    ivra::log_debug(class_name(), L"run draining done.");
}

Msg KyvpFilterStage::receive_one(bool& end_of_stream) {
    Msg m = endpoint_->receive_message(end_of_stream, KyvtMessageKinds::received());
    if (m && kind_of_type(m->header.type) == KyvtMessageKind::signal) signal_received_ = true;
    return m;
}

void KyvpFilterStage::wait_on_eos() {
    if (receiver_to_stop() || endpoint_ == nullptr || endpoint_->is_loopback()) return;
    const std::uint32_t t = endpoint_->get_timeout();
    // A peer that ended its part closes after the FIN exchange, and the end only waits for this side to finish. A
    // stream that ends before that is a dropped connection, unless what came before its end says why: a peer that
    // aborted closes right after its signal. A wrapped signal shows its kind only in a later stage, so a client
    // judges the end once those stages handed on what the stream delivered, within the end point's time-out. On a
    // bonded connection they hand on into the stream order, which may wait on a gap that only the failure closes.
    if (!session_->has_peer_ended() && !signal_received_ && downstream_ != nullptr && !is_bonded() &&
        channel_ != nullptr && !channel_->is_server_role() && !finished_.exchange(true)) {
        downstream_->queue_->finish_producing();
        const auto start = Clock::now();
        const auto later_stages_done = [this] {
            for (KyvpFilterStage* s = downstream_; s != nullptr; s = s->downstream_)
                if (!s->finished_.load()) return false;
            return true;
        };
        while (!later_stages_done()) {
            if (thread_.is_stop_requested() || abort_.load()) return;
            const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
            if (t != 0 && elapsed >= t) {
                throw KyvtIOException(L"_kyv::proto::KyvpSessionReceiver",
                                      L"Transport timeout is detected in waiting on end of stream (" +
                                          std::to_wstring(elapsed) + L" sec).");
            }
            idle_wait(64000);  // a later stage's end wakes it
        }
    }
    if (!session_->has_peer_ended() && !signal_received_) {
        throw KyvtIOException(L"_kyv::proto::KyvpSessionReceiver",
                              L"The connection was closed by the peer before the session ended.");
    }
    // Nothing more can arrive: a peer that vanished after its part and after this side's FIN does not make the
    // session wait out the time-out for an answer that cannot come.
    session_->on_stream_ended_after_fin();
    if (t == 0) return;
    const auto now = Clock::now();
    if (!eos_wait_started_) {
        eos_wait_start_ = now;
        eos_wait_started_ = true;
        ivra::log_debug(class_name(), L"wait_on_eos started (%u sec, ch=%u).", t,
                        static_cast<unsigned>(channel_ ? channel_->get_channel_no() : 0));
        if (is_bonded()) session_bonding_->set_end_of_stream();
        return;
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - eos_wait_start_).count();
    if (elapsed >= t) {
        throw KyvtIOException(
            L"_kyv::proto::KyvpSessionReceiver",
            L"Transport timeout is detected in waiting on end of stream (" + std::to_wstring(elapsed) + L" sec).");
    }
}

bool KyvpFilterStage::inbound_finished() {
    if (abort_.load()) return true;
    if (producer_ == nullptr) internal_error(class_name());
    return producer_->finished_.load() && queue_->count() == 0;
}

void KyvpFilterStage::dispatch_inbound_queue() {
    std::uint32_t a = 0;
    for (;;) {
        if (inbound_finished()) return;
        Msg m = queue_->take_msg();
        if (!m) {
            queue_->wait_for_msg(a);
            a = next_backoff(a);
            continue;
        }
        handle_inbound(m, false);
        a = 1000;
    }
}

bool KyvpFilterStage::refuses_plain(Slot slot, const KyvpMessage& m) const {
    if (role_ != StageRole::decrypter || !flag_for(slot)) return false;
    if (slot == Slot::signal) return false;
    if (slot == Slot::nop && is_keep_alive(m) && m.get<msg::KyvpNopMessage>()->code == 0) return false;
    if (slot == Slot::response) {
        const auto* r = m.get<msg::KyvpResponseMessage>();
        if ((r->flags & msg::KyvpResponseMessage::flag_negotiation) != 0 && m.get_abort_reason()) return false;
    }
    return true;
}

void KyvpFilterStage::handle_inbound(const Msg& message, bool unwrapped) {
    const std::optional<Slot> slot = slot_of(*message);
    if (!slot) throw KyvpException(std::wstring(class_name()), L"Unknown type message.", Reason::none);
    const bool receiver = role_ == StageRole::receiver;
    if (*slot == Slot::secure || *slot == Slot::compressed) {
        const StageRole wanted = *slot == Slot::secure ? StageRole::decrypter : StageRole::decompressor;
        if (role_ == wanted) {
            unwrap(message);
            return;
        }
        if (role_ == StageRole::decompressor) {
            throw KyvpException(std::wstring(class_name()), L"Unexpected secure message.", Reason::none);
        }
        if (downstream_ != nullptr && downstream_->role_ == wanted) {
            downstream_->put_msg(message);
            return;
        }
        if (downstream_ == nullptr && bonding_ == nullptr && !session_is_neighbour_) internal_error(class_name());
        ivra::log_info_always(class_name(), L"Internal error.");
        if (receiver) throw KyvpException(std::wstring(class_name()), L"Internal error.", reason_wrong_wrapper);
        throw ivra::IvraIllegalStateException(std::wstring(class_name()), L"Internal error.");
    }
    if (receiver && !endpoint_->is_loopback()) {
        session_->raise_msg_event(KyvpStageSession::MessageEvent::read, *message);
    }
    if (*slot == Slot::nop && is_bonded() && is_keep_alive(*message)) {
        ivra::log_debug(class_name(), L"notify_nop_msg keep_alive_multi_conn_received.");
        return;
    }
    if (!unwrapped && refuses_plain(*slot, *message)) {
        throw KyvpException(std::wstring(class_name()), L"A message that must be encrypted arrived in clear.",
                            Reason::none);
    }
    pass_on(*slot, message);
}

void KyvpFilterStage::pass_on(Slot slot, const Msg& message) {
    if (bonding_ != nullptr) {
        bonding_->put_received_msg(message);
    } else if (session_is_neighbour_) {
        session_->notify_msg(slot, message);
    } else if (downstream_ != nullptr) {
        downstream_->put_msg(message);
    } else {
        internal_error(class_name());
    }
}

void KyvpFilterStage::unwrap(const Msg& wrapper) {
    if (filter_ == nullptr) throw ivra::IvraIllegalStateException(std::wstring(class_name()));
    const bool decrypting = role_ == StageRole::decrypter;
    Msg inner;
    try {
        inner = std::make_shared<KyvpMessage>(filter_->unwrap(*wrapper));
    } catch (const KyvtIOException& e) {
        throw KyvpException(std::wstring(class_name()), e);
    } catch (const KyvpMessageException& e) {
        throw KyvpException(std::wstring(class_name()), e);
    }
    const std::optional<Slot> slot = slot_of(*inner);
    const bool nested = !slot || *slot == Slot::secure || (!decrypting && *slot == Slot::compressed);
    if (nested) {
        throw KyvpException(std::wstring(class_name()),
                            decrypting ? L"Unknown type of message is found in decryption."
                                       : L"Unknown type of message is found in decompression.",
                            Reason::none);
    }
    if (*slot == Slot::compressed) {
        if (downstream_ == nullptr) throw ivra::IvraIllegalStateException(std::wstring(class_name()));
        downstream_->put_msg(inner);
        return;
    }
    session_->raise_msg_event(KyvpStageSession::MessageEvent::read, *inner);
    handle_inbound(inner, true);
}

}  // namespace kyv::proto
