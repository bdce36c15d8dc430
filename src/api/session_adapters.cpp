#include "api/session_adapters.h"

#include <variant>

namespace kyv::_mod {
namespace {

using namespace kyv::evt::session;

// Bits per second over an interval; 0 for an interval under a microsecond.
double bps(std::uint64_t bytes, std::uint64_t interval_usec) {
    if (interval_usec < 1) return 0;
    return static_cast<double>(bytes) * 8.0 * 1000.0 / (static_cast<double>(interval_usec) / 1000.0);
}

}  // namespace

// ---- authentication ------------------------------------------------------------------------------------------

void evt::KyvAuthenticationEventAPI::set_values(const std::wstring& host, const std::wstring& user_name,
                                                const ivra::SecretText* secret, std::uint16_t reason) {
    f_.host = host;
    f_.user_name = user_name;
    try {
        if (secret) f_.secret = *secret;
    } catch (const std::exception& e) {
        // No copy of the secret: the record goes without one.
        ivra::log_info_always(L"kyv::_mod::evt::KyvAuthenticationEventAPI", L"Unexpected std::exception was caught.%hs",
                              e.what());
    }
    f_.reason = reason;
}

void KyvpAuthenticationEventListenerAPI::forward(
    const KyvpAuthenticationEvent* event, void (KyvAuthenticationEventListener::*slot)(const KyvAuthenticationEvent&)) {
    if (!event) return;
    deliver<evt::KyvAuthenticationEventAPI>(
        class_name,
        [&](evt::KyvAuthenticationEventAPI& record) {
            record.set_values(event->host, event->user, event->secret_text ? &*event->secret_text : nullptr,
                              event->reason);
        },
        [&](KyvAuthenticationEventListener& user, const KyvAuthenticationEvent& record) { (user.*slot)(record); });
}

void KyvpAuthenticationEventListenerAPI::on_auth_started(KyvpAuthenticationEvent* event) {
    forward(event, &KyvAuthenticationEventListener::on_started);
}
void KyvpAuthenticationEventListenerAPI::on_auth_succeeded(KyvpAuthenticationEvent* event) {
    forward(event, &KyvAuthenticationEventListener::on_completed);
}
void KyvpAuthenticationEventListenerAPI::on_auth_failed(KyvpAuthenticationEvent* event) {
    forward(event, &KyvAuthenticationEventListener::on_failed);
}

// ---- connection ----------------------------------------------------------------------------------------------

void KyvpConnectionEventListenerAPI::forward(const KyvpConnectionEvent* event,
                                             void (KyvConnectionEventListener::*slot)(const KyvConnectionEvent&)) {
    if (!event) return;
    deliver<evt::KyvConnectionEventAPI>(
        class_name,
        [&](evt::KyvConnectionEventAPI& record) {
            record.fields() = {.host = event->host,
                               .port = event->port,
                               .error = event->error,
                               .cipher_name = event->cipher_name,
                               .cipher_description = event->cipher_description,
                               .error_text = event->error_text};
        },
        [&](KyvConnectionEventListener& user, const KyvConnectionEvent& record) { (user.*slot)(record); });
}

void KyvpConnectionEventListenerAPI::on_resolving(KyvpHostnameResolutionEvent* event) {
    if (!event) return;
    deliver<evt::KyvConnectionEventAPI>(
        class_name,
        [&](evt::KyvConnectionEventAPI& r) {
            r.fields() = {.host = event->host, .port = event->port, .error = event->error};
        },
        [](KyvConnectionEventListener& user, const KyvConnectionEvent& r) { user.on_resolving(r); });
}

void KyvpConnectionEventListenerAPI::on_resolved(KyvpHostnameResolutionEvent* event) {
    if (!event) return;
    deliver<evt::KyvConnectionEventAPI>(
        class_name,
        [&](evt::KyvConnectionEventAPI& r) {
            r.fields() = {.host = event->host, .port = event->port, .error = event->error};
        },
        [](KyvConnectionEventListener& user, const KyvConnectionEvent& r) {
            if (r.get_error() == 0) {
                user.on_resolved(r);
            } else {
                user.on_resolution_failed(r);
            }
        });
}

void KyvpConnectionEventListenerAPI::on_socket_creating(KyvpConnectionEvent* event) {
    forward(event, &KyvConnectionEventListener::on_socket_creating);
}
void KyvpConnectionEventListenerAPI::on_socket_set_up(KyvpConnectionEvent* event) {
    forward(event, &KyvConnectionEventListener::on_socket_set_up);
}
void KyvpConnectionEventListenerAPI::on_connecting(KyvpConnectionEvent* event) {
    forward(event, &KyvConnectionEventListener::on_connecting);
}
void KyvpConnectionEventListenerAPI::on_connected(KyvpConnectionEvent* event) {
    forward(event, &KyvConnectionEventListener::on_connected);
}
void KyvpConnectionEventListenerAPI::on_connect_failed(KyvpConnectionEvent* event) {
    forward(event, &KyvConnectionEventListener::on_connect_failed);
}

// ---- session -------------------------------------------------------------------------------------------------

void KyvpSessionEventListenerAPI::forward(const KyvpSessionEvent* event,
                                          void (KyvSessionEventListener::*slot)(const KyvSessionEvent&)) {
    if (!event) return;
    deliver<evt::KyvSessionEventAPI>(
        class_name,
        [&](evt::KyvSessionEventAPI& record) {
            record.fields() = {.state = event->state,
                               .text1 = event->host_key_text,
                               .text2 = event->host_key_fingerprint,
                               .text3 = event->cipher_text};
        },
        [&](KyvSessionEventListener& user, const KyvSessionEvent& record) { (user.*slot)(record); });
}

void KyvpSessionEventListenerAPI::on_session_negotiating(KyvpSessionEvent* event) {
    forward(event, &KyvSessionEventListener::on_negotiation_started);
}
void KyvpSessionEventListenerAPI::on_session_established(KyvpSessionEvent* event) {
    forward(event, &KyvSessionEventListener::on_negotiated);
}
void KyvpSessionEventListenerAPI::on_session_failed(KyvpSessionEvent* event) {
    forward(event, &KyvSessionEventListener::on_negotiation_failed);
}

// ---- operations and messages ---------------------------------------------------------------------------------

void KyvpOperationEventListenerAPI::operation(const KyvpOperationEvent* event,
                                              void (KyvOperationEventListener::*slot)(const KyvOperationEvent&)) {
    if (!event) return;
    deliver_throwing<evt::KyvOperationEventAPI>(
        [&](evt::KyvOperationEventAPI& r) {
            r.fields() = {.operation = event->opseq, .kind = event->optype, .code = event->reason};
        },
        [&](KyvOperationEventListener& user, const KyvOperationEvent& r) { (user.*slot)(r); });
}

void KyvpOperationEventListenerAPI::on_negotiating_op_loaded(KyvpOperationEvent* event) {
    operation(event, &KyvOperationEventListener::on_operation_event1);
}
void KyvpOperationEventListenerAPI::on_op_registered(KyvpOperationEvent* event) {
    operation(event, &KyvOperationEventListener::on_operation_event2);
}
void KyvpOperationEventListenerAPI::on_negotiating_op_unloaded(KyvpOperationEvent* event) {
    operation(event, &KyvOperationEventListener::on_operation_event3);
}
void KyvpOperationEventListenerAPI::on_op_ready(KyvpOperationEvent* event) {
    operation(event, &KyvOperationEventListener::on_operation_event4);
}
void KyvpOperationEventListenerAPI::on_op_unregistered(KyvpOperationEvent* event) {
    operation(event, &KyvOperationEventListener::on_operation_event6);
}

evt::KyvOperationEventAPI KyvpOperationEventListenerAPI::count_message(const proto::msg::KyvpMessage& message) {
    namespace msg = proto::msg;
    evt::KyvOperationEventAPI event;
    auto& record = event.fields();
    if (message.header.operation_indicator) record.operation = message.header.operation_indicator->value;
    // The items are read in place: no cursor of the message moves, so other threads may read it at the same time.
    if (const auto* chunks = message.get<msg::KyvpMultipleDataChunkMessage>()) {
        for (const auto& item : chunks->items) record.data_bytes += item.slice.chunk.content.size();
    } else if (const auto* chunk = message.get<msg::KyvpSingleDataChunkMessage>()) {
        record.data_bytes = chunk->chunk.content.size();
    } else if (const auto* blocks = message.get<msg::KyvpMultipleTextBlockMessage>()) {
        for (const auto& item : blocks->items) record.text_bytes += item.text.block.text.size();
    } else if (const auto* block = message.get<msg::KyvpSingleTextBlockMessage>()) {
        record.text_bytes = block->block.text.size();
    }
    return event;
}

void KyvpOperationEventListenerAPI::message(int slot, const KyvpMessageEvent* event) {
    if (!event || !event->message) return;
    // The raiser passes the protocol message under the event's forward-declared name.
    const auto& message = *reinterpret_cast<const proto::msg::KyvpMessage*>(event->message);
    using Slot = void (KyvOperationEventListener::*)(const KyvOperationEvent&);
    static constexpr Slot data[] = {
        &KyvOperationEventListener::on_data_message1, &KyvOperationEventListener::on_data_message2,
        &KyvOperationEventListener::on_data_message3, &KyvOperationEventListener::on_data_message4,
        &KyvOperationEventListener::on_data_message5};
    static constexpr Slot text[] = {
        &KyvOperationEventListener::on_text_message1, &KyvOperationEventListener::on_text_message2,
        &KyvOperationEventListener::on_text_message3, &KyvOperationEventListener::on_text_message4,
        &KyvOperationEventListener::on_text_message5};
    deliver<evt::KyvOperationEventAPI>(
        class_name, [&](evt::KyvOperationEventAPI& r) { r = count_message(message); },
        [slot](KyvOperationEventListener& user, const KyvOperationEvent& r) {
            const auto n = static_cast<std::size_t>(slot - 1);
            if (r.get_data_bytes() > 0) {
                (user.*data[n])(r);
            } else if (r.get_text_bytes() > 0) {
                (user.*text[n])(r);
            }
        });
}

// ---- questions -----------------------------------------------------------------------------------------------

std::unique_ptr<KyvpKnownHostsKeyConfirmationEventResponse> KyvpKnownHostsKeyConfirmationEventAPIHandler::respond(
    KyvpKnownHostsKeyConfirmationEvent& event) {
    if (!user_) return nullptr;
    return ask(class_name,
               L"Returning no response on request of unknown server key because of an user thrown exception : %hs.",
               [&] {
                   std::wstring note;
                   return KyvpKnownHostsKeyConfirmationEventResponse::create(user_->confirm_host_key(
                       event.host, event.digest_name, event.fingerprint, event.unknown, event.changed, note));
               });
}

std::unique_ptr<KyvpPassphraseInputEventResponse> KyvpPassphraseInputEventAPIHandler::respond(
    KyvpPassphraseInputEvent& event) {
    if (!user_) return nullptr;
    return ask(
        class_name, L"Returning no response on request of pass phrase because of an user thrown exception : %hs.", [&] {
            std::wstring note;
            std::wstring answer = user_->input_passphrase(event.host, event.user, event.prompt, event.message, note);
            ivra::SecretText passphrase(answer);
            ivra::wipe(answer.data(), answer.size() * sizeof(wchar_t));
            return KyvpPassphraseInputEventResponse::create(std::move(passphrase));
        });
}

std::unique_ptr<KyvpUsernameInputEventResponse> KyvpUsernameInputEventAPIHandler::respond(
    KyvpUsernameInputEvent& event) {
    if (!user_) return nullptr;
    return ask(class_name, L"Returning no response on request of user name because of an user thrown exception : %hs.",
               [&] {
                   std::wstring note;
                   return KyvpUsernameInputEventResponse::create(user_->input_user_name(event.host, note));
               });
}

// ---- transport statistics ------------------------------------------------------------------------------------

template <class Internal, class Public>
bool KyvtStatisticsListenerAPI<Internal, Public>::open(const TransportRecorderSettings&,
                                                       const std::wstring& description) {
    if (!this->user_) return false;
    try {
        return this->user_->begin_recording(description);
    } catch (const std::exception& e) {
        ivra::log_info_always(class_name, L"Unexpected std::exception was caught.%hs", e.what());
        return false;
    }
}

template <class Internal, class Public>
stat::KyvStatisticsFilling<Public> KyvtStatisticsListenerAPI<Internal, Public>::make_record(
    const std::tm& local_time, std::int32_t usec, const Internal& current, std::uint64_t interval_usec) {
    stat::KyvStatisticsFilling<Public> record;
    auto& t = record.fields();
    auto& c = record.counters();
    t.description = current.description;
    t.date_time = local_time;
    t.microseconds = usec;
    t.interval_usec = static_cast<std::int64_t>(interval_usec);
    t.tx_bytes = current.interval_tx_bytes;
    t.rx_bytes = current.interval_rx_bytes;
    t.total_tx_bytes = current.tx_bytes;
    t.total_rx_bytes = current.rx_bytes;
    t.tx_bps = bps(current.interval_tx_bytes, interval_usec);
    t.rx_bps = bps(current.interval_rx_bytes, interval_usec);
    t.average_tx_bps = current.get_average_tx_bps();
    t.average_rx_bps = current.get_average_rx_bps();
    if constexpr (std::is_same_v<Public, kyv::stat::KyvZulkStatistics>) {
        c.cwnd = current.cwnd_bytes;
        c.rtt_usec = current.rtt_usec;
        c.retransmitted_bytes = current.retrans_bytes;
        c.congestion = current.congestion_count;
        c.mss = current.mss;
        c.max_throughput = current.max_throughput;
        c.long_context_wait = current.long_wait_count;
        c.counter8 = current.send_buffered_bytes;
        c.counter9 = current.recv_buffered_bytes;
        c.counter10 = current.peer_throughput;
        c.counter11 = current.local_rx_throughput;
        c.counter12 = current.peer_window;
        c.counter13 = current.send_head_seq;
        c.counter14 = static_cast<std::uint64_t>(current.session_state);
        c.counter15 = current.reserved;
    } else {
        c.cwnd = current.cwnd_bytes;
        c.rtt_usec = current.rtt_usec;
        c.retransmissions = current.retrans;
        c.extra1 = current.reserved[0];
        c.extra2 = current.reserved[1];
        c.extra3 = current.reserved[2];
    }
    return record;
}

template <class Internal, class Public>
void KyvtStatisticsListenerAPI<Internal, Public>::on_statistics(const std::tm* local_time, std::int32_t usec,
                                                                const Internal& current, const Internal&,
                                                                std::uint64_t interval_usec, bool forced) {
    if (!local_time) return;
    this->template deliver<stat::KyvStatisticsFilling<Public>>(
        class_name,
        [&](stat::KyvStatisticsFilling<Public>& record) {
            record = make_record(*local_time, usec, current, interval_usec);
        },
        [forced](kyv::stat::KyvTransportStatisticsListener<Public>& user, const Public& record) {
            user.on_statistics(record, forced);
        });
}

template class KyvtStatisticsListenerAPI<KyvtSocketUtilStatistics, kyv::stat::KyvTcpStatistics>;
template class KyvtStatisticsListenerAPI<KyvtWebSocketUtilStatistics, kyv::stat::KyvWsStatistics>;
template class KyvtStatisticsListenerAPI<KyvtZulkUtilStatistics, kyv::stat::KyvZulkStatistics>;

}  // namespace kyv::_mod
