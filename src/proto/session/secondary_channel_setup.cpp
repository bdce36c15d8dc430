// The secondary channels of a session: the server's offer in its Response, and on both sides the bonding filter
// and the cluster of channels built from that offer, started, stopped and joined.
#include "base/exception.h"
#include "base/protocol_version.h"
#include "base/system.h"
#include "base/terminal_logger.h"
#include "proto/session/bonding_filter.h"
#include "proto/session/secondary_channel.h"
#include "proto/session/session_handler.h"
#include "proto/session/session_identifier.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace kyv::proto {

using msg::body_of;
using msg::KyvpResponseMessage;

namespace {
constexpr std::wstring_view owner = KyvpSessionHandler::class_name;
}  // namespace

// Runs while the server fills a Response and turns the configured services into option records.
// Each early return leaves the session without secondary channels. It ends by passing the same
// Response to load_sch, so the server builds its cluster from exactly the records the client will
// read.
void KyvpSessionHandler::prepare_resp_msg_sch(KyvpResponseMessage& response) {
    auto& p = *properties_;
    if (p.app_type != 1 && p.app_type != 126) {
        ivra::log_debug(owner, L"prepare_resp_msg_sch skipped [app_type_mcd_not_supported].");
        return;
    }
    // The validated version wins over the one still being negotiated. With neither known, 0 goes
    // to the feature check. The log splits the byte into the upper five bits and the lower three,
    // so 26 prints as 3.2.
    const std::uint8_t ver = validated_ver_.value_or(negotiating_ver_.value_or(0));
    if (!is_feature_supported(Feature::bonding, ver)) {
        ivra::log_debug(owner, L"prepare_resp_msg_sch skipped [mcd_not_supported, ver=(%u.%u)].", unsigned(ver >> 3),
                        unsigned(ver & 7));
        return;
    }
    // The client's wish for a single connection, copied from its Hello by notify_hello_msg,
    // overrides whatever services are configured.
    if (p.single_connection != 0) {
        ivra::log_debug(owner, L"prepare_resp_msg_sch skipped [mcd_not_requested].");
        return;
    }
    if (p.sch_services.empty()) return;
    auto& body = body_of<SessionPropertiesResponseBody>(response.bodies);
    bool identified = false;
    std::uint16_t options = 0;
    for (std::size_t e = 0; e < p.sch_services.size(); ++e) {
        // A copy, because advance() changes the ports while the records are made and the
        // configured service must keep its starting ports.
        KyvpSessionSecondaryChannelServiceProperties service = p.sch_services[e];
        std::uint16_t first = 0;
        // Moves both ports on together, and only for a zulk service with port_increment; otherwise
        // every channel of the service repeats the same port. After 65535 comes 1, so port 0 is
        // never produced by the step.
        const auto advance = [&] {
            if (service.zulk && service.port_increment) {
                service.port = service.port == 0xFFFF ? 1 : service.port + 1;
                service.zulk_port = service.zulk_port == 0xFFFF ? 1 : service.zulk_port + 1;
            }
        };
        if (e == 0) {
            // An identifier is needed only if a channel beyond the primary can exist: a second
            // service, or more than one channel in the first. It is decided at the first service,
            // before any record is added.
            if (p.sch_services.size() > 1 || service.channels > 1) {
                if (!identified) {
                    // Kept until the session ends, so that no other session of this process is given the same.
                    session_id_ = KyvpSessionIdentifier::generate();
                    body.session_id.assign(session_id_->bytes().begin(), session_id_->bytes().end());
                    body.flags |= SessionPropertiesResponseBody::flag_secondary;
                    identified = true;
                }
            }
            // The primary channel counts as channel 0 of the first service and uses up its first
            // port pair. With 3 channels, port 5000 and incrementing zulk ports, the records made
            // are two, for 5001 and 5002.
            first = 1;  // the primary channel
            advance();
        }
        // Reached without an identifier only when there is a single service with at most one
        // channel. No record is added then, and load_sch returns without building a cluster.
        if (!identified) continue;
        for (std::uint16_t c = first; c < service.channels; ++c) {
            SecondaryChannelOptionRecord record;
            record.port = service.port;
            if (service.tcp) record.flags |= SecondaryChannelOptionRecord::flag_tcp;
            if (service.websocket) record.flags |= SecondaryChannelOptionRecord::flag_websocket;
            if (service.secure_websocket) record.flags |= SecondaryChannelOptionRecord::flag_secure_websocket;
            if (service.zulk) {
                record.flags |= SecondaryChannelOptionRecord::flag_zulk;
                record.zulk_port = service.zulk_port;
            }
            if (!service.host.empty()) {
                record.flags |= SecondaryChannelOptionRecord::flag_host;
                const std::string host = ivra::text::to_utf8(service.host);
                record.host.assign(host.begin(), host.end());
            }
            body.add_option(std::move(record));
            // The index runs on across all services from 0, so it matches the position of the
            // record among those added here. The values are read from service because record has
            // just been moved from, and before advance() changes the ports for the next channel.
            channel_handler_->on_sch_loaded(options++,
                                            {.port = service.port,
                                             .tcp = service.tcp,
                                             .zulk = service.zulk,
                                             .zulk_port = service.zulk ? service.zulk_port : std::uint16_t{0},
                                             .secure_websocket = service.secure_websocket,
                                             .websocket = service.websocket,
                                             .host = service.host});
            advance();
        }
    }
    load_sch(response);
}

// Serves both roles: the server calls it on the Response it has just filled, and a client on one
// that carries an offer. It creates the filter and cluster and registers the channels, but starts
// nothing; that is left to start_sch_cluster.
void KyvpSessionHandler::load_sch(const KyvpResponseMessage& response) {
    const auto* body = find_body<SessionPropertiesResponseBody>(response.bodies);
    ivra::log_debug(owner, L"load_sch (%d, %u) ...", body != nullptr ? 1 : 0,
                    body != nullptr ? static_cast<unsigned>(body->options.size()) : 0u);
    if (body == nullptr || body->options.empty()) return;
    // A session takes one offer only. Replacing the cluster would destroy channels that the
    // handler has already been told of, so a second non-empty offer throws.
    if (cluster_) throw ivra::IvraIllegalStateException(std::wstring(owner), L"The secondary channels are loaded.");
    auto& p = *properties_;
    // Only a warning to the user: the client still goes on to build the channels the server
    // offered.
    if (!server_role_ && p.single_connection != 0) {
        static constexpr wchar_t text[] =
            L"The server responded information to build a bonding function of connections though you requested an "
            L"option to use a single connection explicitly. That might make some difference of performance from the "
            L"normal way in high throughput on broadband networks.";
        KyvTerminalLogger::print(false, L"%ls", std::wstring(text));
        ivra::log_info(owner, text);
    }
    // The filter must exist before the cluster, which is constructed with a reference to it.
    bonding_ = std::make_unique<KyvpSessionChannelBondingFilter>(*this);
    cluster_ = std::make_unique<KyvpSessionSecondaryChannelCluster>(
        body->session_id, server_role_, *this, *channel_handler_, *bonding_, p.cluster_start_interval_ms);
    // These settings are in place before the first channel is added. On the server
    // content_off_primary comes from a flag of the client's Hello.
    cluster_->server_host = p.host;
    cluster_->connector = p.secondary_connector;
    cluster_->content_off_primary = p.hello_flag_08 != 0;
    if (!server_role_) channel_handler_->on_sess_id_loaded(body->session_id);
    // Channels are added in the order of the records, so both ends walk the same list in the same
    // order.
    for (const SecondaryChannelOptionRecord& r : body->options) {
        KyvpSecondaryChannelOption o{
            .port = r.port,
            .tcp = (r.flags & SecondaryChannelOptionRecord::flag_tcp) != 0,
            .zulk = (r.flags & SecondaryChannelOptionRecord::flag_zulk) != 0,
            .zulk_port = r.zulk_port,
            .secure_websocket = (r.flags & SecondaryChannelOptionRecord::flag_secure_websocket) != 0,
            .websocket = (r.flags & SecondaryChannelOptionRecord::flag_websocket) != 0};
        // The host is read only if its flag is set, the counterpart of the non-empty test in
        // prepare_resp_msg_sch. It travels as UTF-8 and is wide text on both sides.
        if ((r.flags & SecondaryChannelOptionRecord::flag_host) != 0) {
            o.host = ivra::text::from_utf8(std::string(r.host.begin(), r.host.end()));
        }
        KyvpSessionSecondaryChannel& channel = cluster_->add_channel(o);
        channel_handler_->on_sch_registered(channel, o);
    }
    // Comes after the last add_channel, once the set of channels is complete, and before the
    // server registers the cluster so that incoming connections can be bound to it.
    cluster_->fix();
    if (server_role_) cluster_->register_for_binding();
}

// Sets up the cluster's authentication from the session's shared key, once. It can be called at
// any time: without a cluster, with authentication ready or with the key still empty it does
// nothing, and a later call tries again.
void KyvpSessionHandler::release_sch_key() {
    if (!cluster_ || cluster_->auth().is_ready()) return;
    ivra::SecureBytes key = get_shared_key();
    if (key.empty()) return;
    cluster_->auth().setup({key.data(), key.size()}, cluster_->identifier().length());
}

// Only a client starts channels here. On the server the call just releases the key, as its
// channels get their transports through bind_sch_transport.
void KyvpSessionHandler::start_sch_cluster() {
    if (!cluster_) throw ivra::IvraIllegalStateException(std::wstring(owner), L"No secondary channels.");
    auto& p = *properties_;
    ivra::log_debug(owner, L"start_sch_cluster (server=%d, wait_for_secondaries=%d, ipc_secondary=%d) ...",
                    server_role_ ? 1 : 0, int(p.wait_for_secondaries), privsep_.has_sch_cluster() ? 1 : 0);
    // Goes before start_all_sch, so that the authentication is set up, if the key is there, by the
    // time the first channel starts.
    release_sch_key();
    if (!server_role_) cluster_->start_all_sch(false, p.cluster_start_value);
    if (p.wait_for_secondaries != 0 && !server_role_) {
        ivra::log_debug(owner, L"start_sch_cluster wait_for_sch_started ...");
        // Only the channels that were started are waited for, each within the primary's transport time-out.
        cluster_->wait_for_all_started(cluster_->get_transport_timeout());
        // Reached only when the wait has returned; an exception from it leaves the cluster
        // unmarked.
        cluster_->mark_all_started();
    }
    ivra::log_debug(owner, L"start_sch_cluster done.");
}

// Guards both binding methods, which use cluster_ without a test of their own. Binding is refused
// only if the process is privilege-separated and privsep_ has a cluster of secondary channels as
// well.
void KyvpSessionHandler::refuse_sch_binding_if_separated() {
    if (!cluster_) throw ivra::IvraIllegalStateException(std::wstring(owner), L"No secondary channels.");
    if (KyvSystem::is_proc_sep() && privsep_.has_sch_cluster()) {
        throw KyvInterProcessException(std::wstring(owner),
                                       L"Secondary connections are not bound in a privilege-separated process.");
    }
}

// The endpoint is passed on as a reference to the caller's unique_ptr and is not moved here, so a
// refusal by the guard leaves it with the caller.
KyvpSessionSecondaryChannel& KyvpSessionHandler::bind_sch_transport(std::unique_ptr<KyvtEndPoint>& endpoint,
                                                                    std::uint16_t port, std::uint16_t channel_no,
                                                                    ivra::ByteView token, ivra::ByteView mac) {
    refuse_sch_binding_if_separated();
    return cluster_->bind(endpoint, port, channel_no, token, mac);
}

std::uint16_t KyvpSessionHandler::setup_sch_bound_transport(std::uint16_t channel_no) {
    refuse_sch_binding_if_separated();
    return cluster_->setup_bound(channel_no);
}

// Throws without a cluster, whereas join_sch_cluster does nothing then, so a caller that is not
// sure of the offer can join but not stop.
void KyvpSessionHandler::stop_sch_cluster() {
    if (!cluster_) throw ivra::IvraIllegalStateException(std::wstring(owner), L"No secondary channels.");
    cluster_->stop_all();
}

void KyvpSessionHandler::join_sch_cluster() {
    if (cluster_) cluster_->join_all();
}

}  // namespace kyv::proto
