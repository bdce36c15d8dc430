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

}  // namespace kyv::proto
