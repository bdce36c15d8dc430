#include "proto/session/channel_default_handler.h"

#include "runtime/log.h"

namespace kyv::proto {

namespace {
constexpr std::wstring_view owner = KyvpSessionChannelDefaultHandler::class_name;

unsigned no(const KyvpSessionChannel& ch) {
    return ch.get_channel_no();
}
int primary(const KyvpSessionChannel& ch) {
    return ch.is_primary() ? 1 : 0;
}
// The transport kind of the log lines and its socket (-1 where there is none).
struct TransportName {
    const wchar_t* kind;
    int socket;
};
TransportName transport_name(const KyvpSessionChannel& ch) {
    if (auto* network = dynamic_cast<KyvtTxCtrlEndPoint*>(ch.get_endpoint())) {
        if (network->is_zulk()) return {L"zulk", static_cast<int>(network->get_zulk_socket())};
        if (network->is_websocket()) return {L"ws", static_cast<int>(network->get_websocket_socket())};
        return {L"tcp", static_cast<int>(network->get_tcp_socket())};
    }
    return {ch.has_loopback_endpoint() ? L"llb" : L"unknown", -1};
}
// "ports[%u, tcp[%d], zulk[%d, %u], wss[%d], ws[%d]]" of an option.
std::wstring ports(const KyvpSecondaryChannelOption& o) {
    return ivra::format_printf(L"ports[%u, tcp[%d], zulk[%d, %u], wss[%d], ws[%d]]", unsigned{o.port}, int(o.tcp),
                               int(o.zulk), unsigned{o.zulk_port}, int(o.secure_websocket), int(o.websocket));
}
}  // namespace

void KyvpSessionChannelDefaultHandler::on_setup(KyvpSessionChannel& ch) {
    ivra::log_investigation(owner, L"on_setup ch[%u, primary=%d].", no(ch), primary(ch));
}
void KyvpSessionChannelDefaultHandler::on_setup_failed(KyvpSessionChannel& ch, const ivra::IvraException&) {
    ivra::log_debug(owner, L"on_setup_failed ch[%u, primary=%d] setup failed.", no(ch), primary(ch));
}
void KyvpSessionChannelDefaultHandler::on_started(KyvpSessionChannel& ch) {
    ivra::log_debug(owner,
                    L"on_started ready ch[%u, primary=%d, %ls[%d], message[header=%d, content=%d], encryption=%d, "
                    L"compression=%d].",
                    no(ch), primary(ch), transport_name(ch).kind, transport_name(ch).socket, int(ch.header_msgs.load()),
                    int(ch.content_msgs.load()), int(ch.encrypter() != nullptr && ch.decrypter() != nullptr),
                    int(ch.compressor() != nullptr && ch.decompressor() != nullptr));
}
void KyvpSessionChannelDefaultHandler::on_start_failed(KyvpSessionChannel& ch, const ivra::IvraException&) {
    ivra::log_debug(owner, L"on_start_failed ch[%u, primary=%d] start failed.", no(ch), primary(ch));
}
void KyvpSessionChannelDefaultHandler::on_shutting_down(KyvpSessionChannel& ch) {
    float send = 0, encryption = 0, compression = 0;
    ch.get_stage_throughputs(&send, &encryption, &compression);
    ivra::log_debug(owner,
                    L"on_shutting_down terminated ch[%u, primary=%d, %ls[%d], message[header=%d, content=%d [send=%f "
                    L"bps, encryption=%f bps, compression=%f bps]].",
                    no(ch), primary(ch), transport_name(ch).kind, transport_name(ch).socket, int(ch.header_msgs.load()),
                    int(ch.content_msgs.load()), double(send), double(encryption), double(compression));
}
void KyvpSessionChannelDefaultHandler::on_shutdown(KyvpSessionChannel& ch) {
    ivra::log_investigation(owner, L"on_shutdown ch[%u, primary=%d].", no(ch), primary(ch));
}
void KyvpSessionChannelDefaultHandler::on_shutdown_failed(KyvpSessionChannel& ch, const ivra::IvraException&) {
    ivra::log_debug(owner, L"on_shutdown_failed ch[%u, primary=%d] shutdown failed.", no(ch), primary(ch));
}
void KyvpSessionChannelDefaultHandler::on_joined(KyvpSessionChannel& ch) {
    ivra::log_investigation(owner, L"on_joined ch[%u, primary=%d].", no(ch), primary(ch));
}
void KyvpSessionChannelDefaultHandler::on_transport_timeout_set(KyvpSessionChannel& ch, std::uint32_t seconds) {
    ivra::log_investigation(owner, L"on_transport_timeout_set ch[%u, primary=%d, timeout=%u].", no(ch), primary(ch),
                            unsigned(seconds));
}
void KyvpSessionChannelDefaultHandler::on_bwmgt_set(KyvpSessionChannel& ch, std::int64_t send_bps,
                                                    std::int64_t receive_bps, bool load_management, bool disabled) {
    ivra::log_investigation(
        owner, L"on_bwmgt_set ch[%u, primary=%d, bwmgt=[send=%lld bps, recv=%lld bps, loadManager=%d, disabled=%d]].",
        no(ch), primary(ch), static_cast<long long>(send_bps), static_cast<long long>(receive_bps),
        load_management ? 1 : 0, disabled ? 1 : 0);
}
void KyvpSessionChannelDefaultHandler::on_transport_stat_recording_setup(KyvpSessionChannel& ch,
                                                                         const std::wstring& output) {
    ivra::log_investigation(owner, L"on_transport_stat_recording_setup ch[%u, primary=%d, %ls].", no(ch), primary(ch),
                            output);
}
void KyvpSessionChannelDefaultHandler::on_zulk_cong_ctrl_modified(KyvpSessionChannel& ch, const std::wstring& mode) {
    ivra::log_debug(owner, L"on_zulk_cong_ctrl_modified ch[%u, primary=%d, mode=%ls].", no(ch), primary(ch), mode);
}
void KyvpSessionChannelDefaultHandler::on_can_send_content_disabled(KyvpSessionChannel& ch) {
    ivra::log_investigation(owner, L"on_can_send_content_disabled ch[%u, primary=%d].", no(ch), primary(ch));
}

void KyvpSessionChannelDefaultHandler::on_sess_id_loaded(ivra::ByteView identifier) {
    ivra::log_investigation(owner, L"SESS_ID loaded (length=%u).", static_cast<unsigned>(identifier.size()));
}
void KyvpSessionChannelDefaultHandler::on_sch_loaded(std::uint16_t index, const KyvpSecondaryChannelOption& o) {
    ivra::log_debug(owner, L"on_sch_loaded opts[%u, %ls, hostname[%ls]].", unsigned{index}, ports(o), o.host);
}
void KyvpSessionChannelDefaultHandler::on_sch_registered(KyvpSessionChannel& ch, const KyvpSecondaryChannelOption& o) {
    if (!ch.is_secondary()) return;
    ivra::log_debug(owner, L"on_sch_registered ch[%u, %ls, hostname[%ls]].", no(ch), ports(o), o.host);
}
void KyvpSessionChannelDefaultHandler::on_connected(KyvpSessionChannel& ch, std::int64_t tcp, std::int64_t zulk,
                                                    std::int64_t ws) {
    ivra::log_investigation(owner, L"on_connected ch[%u, primary=%d, socket[tcp=%d, zulk=%d, ws/wss=%d]].", no(ch),
                            primary(ch), int(tcp), int(zulk), int(ws));
}
void KyvpSessionChannelDefaultHandler::on_connect_failed(KyvpSessionChannel& ch) {
    ivra::log_debug(owner, L"on_connect_failed ch[%u, primary=%d] connect failed.", no(ch), primary(ch));
}
void KyvpSessionChannelDefaultHandler::on_negotiated(KyvpSessionChannel& ch) {
    ivra::log_investigation(owner, L"on_negotiated ch[%u, primary=%d].", no(ch), primary(ch));
}
void KyvpSessionChannelDefaultHandler::on_negotiate_failed(KyvpSessionChannel& ch, const ivra::IvraException&) {
    ivra::log_debug(owner, L"on_negotiate_failed ch[%u, primary=%d] negotiate failed.", no(ch), primary(ch));
}
void KyvpSessionChannelDefaultHandler::on_transport_bind_validated(KyvpSessionChannel& ch) {
    ivra::log_investigation(owner, L"on_transport_bind_validated ch[%u, primary=%d].", no(ch), primary(ch));
}
bool KyvpSessionChannelDefaultHandler::can_bind_transport(KyvpSessionChannel& ch, const KyvpSecondaryChannelOption& o) {
    ivra::log_investigation(owner, L"can_bind_transport ch[%u, primary=%d, %ls].", no(ch), primary(ch), ports(o));
    return false;
}
void KyvpSessionChannelDefaultHandler::on_transport_bound(KyvpSessionChannel& ch, const KyvpSecondaryChannelOption& o) {
    ivra::log_investigation(owner, L"on_transport_bound ch[%u, primary=%d, %ls].", no(ch), primary(ch), ports(o));
}
void KyvpSessionChannelDefaultHandler::on_transport_unbound(KyvpSessionChannel& ch,
                                                            const KyvpSecondaryChannelOption& o) {
    ivra::log_investigation(owner, L"on_transport_unbound ch[%u, primary=%d, %ls].", no(ch), primary(ch), ports(o));
}

}  // namespace kyv::proto
