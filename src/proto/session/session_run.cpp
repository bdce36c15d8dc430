// The running part of a session, after its negotiation: the primary channel and its stage threads, the event
// thread and the secondary channels of a bond; bandwidth limits and statistics recording, which may be given
// before the channel exists; the transport statistics; and the session's end (abort, no further operation, join).
#include <typeinfo>

#include "proto/session/bonding_filter.h"
#include "proto/session/client_session.h"
#include "proto/session/secondary_channel.h"
#include "runtime/exception.h"
#include "runtime/log.h"

namespace kyv::proto {

namespace {
constexpr std::wstring_view owner = KyvpSession::class_name;
}  // namespace

void KyvpSession::start() {
    if (!owned_endpoint_)
        throw ivra::IvraIllegalStateException(std::wstring(owner), L"The session has no end point of its own.");
    start(*owned_endpoint_);
}

void KyvpSession::start(KyvtEndPoint& endpoint) {
    if (channel_) throw ivra::IvraIllegalStateException(std::wstring(owner), L"The session has started.");
    if (!handler_->is_established())
        throw ivra::IvraIllegalStateException(std::wstring(owner), L"The session is not established.");
    if (!endpoint.is_loopback()) handler_->pause_handler().set_transport(&endpoint);
    if (endpoint.is_loopback()) handler_->operation_manager().set_inbound_endpoint(&endpoint);
    if (auto* network = dynamic_cast<KyvtTxCtrlEndPoint*>(&endpoint); network != nullptr && server_side_) {
        network->set_close_on_destroy();  // the server's end closes its connection with the session
    }
    channel_ = KyvpSessionPrimaryChannel::create_loopback(endpoint, *handler_, &handler_->channel_handler(),
                                                          handler_->is_server_role());
    if (bandwidth_) {
        const Bandwidth& b = *bandwidth_;
        channel_->setup_bwmgt(b.send, b.receive, b.session_send, b.session_receive, b.load_management, b.disable);
    }
    if (const KyvuStatisticsRecorderParameters* p = recording_ ? recording_.get() : borrowed_recording_) {
        channel_->start_recording(recording_interval_, *p);
    }
    KyvpSessionChannelBondingFilter* bonding = handler_->bonding_filter();
    if (bonding != nullptr) bonding->set_buffer_total(handler_->properties().sess_buffer_size);
    channel_->setup_channel();
    channel_->start_channel();
    handler_->set_primary_endpoint(&endpoint);
    event_handler_ = std::make_unique<KyvpSessionEventHandler>(*handler_);
    if (bonding != nullptr) event_handler_->set_bonding_filter(bonding);
    event_handler_->start();
    if (bonding != nullptr) {
        // The secondaries connect on their own threads while data already moves over the primary, whose settings
        // they take.
        handler_->sch_cluster()->set_primary_channel(channel_.get());
        handler_->start_sch_cluster();
        bonding->start_thread();
    }
}

void KyvpSession::setup_bwmgt(std::int64_t send_limit, std::int64_t receive_limit, std::int64_t session_send_limit,
                              std::int64_t session_receive_limit, bool load_management, bool disable) {
    bandwidth_ =
        Bandwidth{send_limit, receive_limit, session_send_limit, session_receive_limit, load_management, disable};
    if (channel_) {
        channel_->setup_bwmgt(send_limit, receive_limit, session_send_limit, session_receive_limit, load_management,
                              disable);
    }
}

void KyvpSession::start_recording(std::uint32_t interval_sec, const KyvuStatisticsRecorderParameters& parameters) {
    recording_interval_ = interval_sec;
    if (typeid(parameters) == typeid(KyvuStatisticsRecorderDefaultParameters)) {
        recording_ = static_cast<const KyvuStatisticsRecorderDefaultParameters&>(parameters).clone();
    } else {
        borrowed_recording_ = &parameters;  // the caller's own kind of parameters, which must outlive the session
    }
    if (channel_) channel_->start_recording(interval_sec, recording_ ? *recording_ : parameters);
}

std::uint32_t KyvpSession::get_interval_sec() const {
    return channel_ ? channel_->get_interval_sec() : recording_interval_;
}

bool KyvpSession::record_if_due(std::chrono::microseconds* wait, bool forced) {
    if (!channel_) return false;
    const bool recorded = channel_->record_if_due(wait, forced);
    if (KyvpSessionSecondaryChannelCluster* cluster = handler_->sch_cluster()) cluster->record_statistics(wait, forced);
    if (recorded) log_progress();
    return recorded;
}

void KyvpSession::log_progress() {
    try {
        const auto now = std::chrono::steady_clock::now();
        if (now - last_progress_ < std::chrono::seconds(5)) return;
        const KyvpTransportStatistics t = get_transport_statistics();
        ivra::log_debug(owner, L"progress (tx=%llu bytes, rx=%llu bytes).", static_cast<unsigned long long>(t.tx_bytes),
                        static_cast<unsigned long long>(t.rx_bytes));
        last_progress_ = now;
    } catch (const ivra::IvraException&) {
        // a progress line is worth no failure
    } catch (const std::exception& e) {
        ivra::log_info_always(owner, L"Unexpected std::exception was caught.%hs", e.what());
    } catch (...) {
        ivra::log_info_always(owner, L"Unexpected something as exception was caught.");
    }
}

KyvpTransportStatistics KyvpSession::get_transport_statistics() const {
    KyvpTransportStatistics record;
    if (channel_) channel_->get_transport_settings(record);
    // A bonded session adds what its secondary connections moved.
    if (KyvpSessionSecondaryChannelCluster* cluster = handler_->sch_cluster()) {
        for (std::size_t i = 0; i < cluster->size(); ++i) {
            if (cluster->channel(i).is_started()) cluster->channel(i).get_transport_settings(record);
        }
    }
    return record;
}

std::array<KyvpProtocolChannelsEstablishedInfo, 3> KyvpSession::get_channels_established_info() const {
    std::array<KyvpProtocolChannelsEstablishedInfo, 3> info;
    auto* network = channel_ ? dynamic_cast<KyvtTxCtrlEndPoint*>(channel_->get_endpoint()) : nullptr;
    if (network == nullptr) return info;
    KyvpProtocolChannelsEstablishedInfo& used = info[network->is_zulk() ? 1 : network->is_websocket() ? 2 : 0];
    used.used_by_primary = true;
    ++used.channels;
    const TransportDescriptions d = channel_->describe_transport();
    used.description = d.kind + L" " + d.local + L" " + d.peer;
    used.kind = d.kind;
    if (KyvpSessionSecondaryChannelCluster* cluster = handler_->sch_cluster()) {
        for (std::size_t i = 0; i < cluster->size(); ++i) {
            auto* e = cluster->channel(i).is_started()
                          ? dynamic_cast<KyvtTxCtrlEndPoint*>(cluster->channel(i).get_endpoint())
                          : nullptr;
            if (e == nullptr) continue;
            KyvpProtocolChannelsEstablishedInfo& record = info[e->is_zulk() ? 1 : e->is_websocket() ? 2 : 0];
            ++record.channels;
            if (record.kind.empty()) record.kind = cluster->channel(i).describe_transport().kind;
        }
    }
    return info;
}

void KyvpSession::share_transport_with_separated_proc() {
    if (!channel_) throw ivra::IvraIllegalStateException(std::wstring(class_name), L"No primary channel.");
    channel_->share_transport_with_separated_proc();
}

void KyvpSession::abort(std::uint16_t reason) {
    if (!channel_ || channel_->get_endpoint() == nullptr)
        throw ivra::IvraIllegalStateException(std::wstring(owner), L"No primary channel.");
    // The drivers stop before the signal leaves: a message they refuse meanwhile is the abort's, not a failure.
    handler_->note_abort_coming();
    Msg signal = channel_->get_endpoint()->send_signal(reason);
    if (signal) handler_->on_msg_sent(Slot::signal, signal, facts_of(*signal));
    handler_->abort(reason);
    handler_->operation_manager().wake();
}

void KyvpSession::discard_unsent() {
    if (!channel_) return;
    if (KyvpFilterStage* sender = channel_->sender()) sender->discard_unsent();
    KyvpSessionSecondaryChannelCluster* cluster = handler_->sch_cluster();
    // A bond is one ordered stream: the peer takes the signal only after what every connection carried before it,
    // and the end of any one connection before then would fail its session. The primary connection waits for the
    // answer, which may come on any of them, before it ends; every connection reads on until it closes.
    if (auto* network = dynamic_cast<KyvtTxCtrlEndPoint*>(channel_->get_endpoint())) {
        network->lift_budget(cluster == nullptr ? KyvtAbortClose::answer_after_end : KyvtAbortClose::answer_before_end);
    }
    if (cluster == nullptr) return;
    for (std::size_t i = 0; i < cluster->size(); ++i) {
        KyvpSessionSecondaryChannel& secondary = cluster->channel(i);
        if (!secondary.is_started()) continue;
        if (auto* network = dynamic_cast<KyvtTxCtrlEndPoint*>(secondary.get_endpoint())) {
            network->lift_budget(KyvtAbortClose::no_wait);
        }
    }
}

void KyvpSession::no_further_op(bool close) {
    handler_->mark_no_further_op();
    if (channel_) channel_->shutdown(close && !channel_->has_loopback_endpoint());
    if (handler_->sch_cluster() != nullptr) handler_->stop_sch_cluster();
}

void KyvpSession::shutdown_channels() {
    if (channel_) channel_->join();
    if (event_handler_) {
        event_handler_->stop();
        event_handler_->join();
    }
    if (KyvpSessionSecondaryChannelCluster* cluster = handler_->sch_cluster()) {
        handler_->stop_sch_cluster();
        handler_->join_sch_cluster();
        cluster->set_primary_channel(nullptr);
    }
    if (KyvpSessionChannelBondingFilter* bonding = handler_->bonding_filter()) bonding->stop_thread();
    handler_->operation_manager().set_inbound_endpoint(nullptr);
    handler_->set_primary_endpoint(nullptr);
}

}  // namespace kyv::proto
