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
const wchar_t* kind(const KyvpSessionChannel& ch) {
    if (ch.has_loopback_endpoint()) return L"llb";
    return ch.get_endpoint() != nullptr ? L"tcp" : L"unknown";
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
                    no(ch), primary(ch), kind(ch), -1, int(ch.header_msgs.load()), int(ch.content_msgs.load()),
                    int(ch.encrypter() != nullptr && ch.decrypter() != nullptr),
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
                    no(ch), primary(ch), kind(ch), -1, int(ch.header_msgs.load()), int(ch.content_msgs.load()),
                    double(send), double(encryption), double(compression));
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
void KyvpSessionChannelDefaultHandler::on_can_send_content_disabled(KyvpSessionChannel& ch) {
    ivra::log_investigation(owner, L"on_can_send_content_disabled ch[%u, primary=%d].", no(ch), primary(ch));
}

}  // namespace kyv::proto
