#include "operation_services.h"

#include <fstream>
#include <memory>
#include <mutex>

#include "ops/chattr/server/chattr_server.h"
#include "ops/framework/server/server_pipeline.h"
#include "ops/framework/server/text_server.h"
#include "ops/link/server/link_server.h"
#include "ops/list/server/list_server.h"
#include "ops/mkdir/server/mkdir_server.h"
#include "ops/pwd/server/pwd_server.h"
#include "ops/remove/server/remove_server.h"
#include "ops/rename/server/rename_server.h"
#include "proto/msg/message.h"
#include "proto/session/client_session.h"
#include "proto/session/session_properties.h"
#include "runtime/text.h"

namespace kyv::test_server {

void OperationRequestCapture::on_notified(proto::KyvpSessionProperties& p, std::uint32_t b, proto::msg::KyvpMessage& m,
                                          bool o) {
    inner_.on_notified(p, b, m, o);
    if ((m.header.type & 0x7F) == proto::msg::kind::hello && on_hello_) on_hello_(p.app_type);
    if (o && (m.header.type & 0x7F) == proto::msg::kind::request)
        request_ = std::make_shared<proto::msg::KyvpMessage>(m);
}

void OperationRequestCapture::on_next_msg(proto::KyvpSessionProperties& p, std::uint32_t b, proto::msg::KyvpMessage& m,
                                          bool o) {
    inner_.on_next_msg(p, b, m, o);
    if (!o || (m.header.type & 0x7F) != proto::msg::kind::response || !request_) return;
    const auto check = checks_.find(p.app_type);
    if (check == checks_.end()) return;
    refused_ = check->second(p, *request_);
    if (refused_ != 0) m.set_abort_reason(refused_);
}

namespace {

// A file that receives whole lines from any thread; none when its path is empty.
std::function<void(const std::wstring&)> file_sink(const std::string& path) {
    if (path.empty()) return {};
    auto mutex = std::make_shared<std::mutex>();
    return [path, mutex](const std::wstring& line) {
        const std::lock_guard lock(*mutex);
        std::ofstream out(path, std::ios::app | std::ios::binary);
        out << ivra::text::to_utf8(line) << '\n';
    };
}

// A service that names the operation and its session's options, lets `serve` run it on the Request, and ends with
// the reason that it returns.
template <typename Serve>
OperationService announced(std::uint8_t code, Serve serve) {
    return [code, serve](proto::KyvpSession& session, KyvtEndPoint& endpoint, const proto::Msg& request,
                         const std::function<void(const std::string&)>& say) {
        if (!request) {
            say("operation without a request");
            return;
        }
        char facts[64];
        std::snprintf(facts, sizeof facts, "operation %u options=%08x", unsigned{code},
                      unsigned{session.handler().properties().sess_opts});
        say(facts);
        const std::uint16_t reason = serve(session, endpoint, *request, say);
        char text[48];
        std::snprintf(text, sizeof text, "operation %u reason=%04x", unsigned{code}, unsigned{reason});
        say(text);
    };
}

OperationService serving(std::shared_ptr<const ops::server::ServerOperation> operation,
                         const KyvuStatisticsRecorderDefaultParameters* statistics,
                         const ops::server::ServingSinks& sinks) {
    const std::uint8_t code = operation->code();
    return announced(code,
                     [operation = std::move(operation), statistics, sinks](
                         proto::KyvpSession& session, KyvtEndPoint& endpoint, const proto::msg::KyvpMessage& request,
                         const std::function<void(const std::string&)>& say) {
                         // The negotiation's Request as it travelled, in hexadecimal.
                         std::string hex = "request bytes ";
                         for (const std::uint8_t byte : request.encode()) {
                             char two[3];
                             std::snprintf(two, sizeof two, "%02x", unsigned{byte});
                             hex += two;
                         }
                         say(hex);
                         return ops::server::serve_operation(
                             *operation, session, endpoint, request,
                             [&say](const std::wstring& line) { say("item " + ivra::text::to_utf8(line)); },
                             [&say](const std::wstring& line) { say(ivra::text::to_utf8(line)); }, statistics, &sinks);
                     });
}

OperationService serving_text(std::shared_ptr<const ops::server::TextServerOperation> operation,
                              const KyvuStatisticsRecorderDefaultParameters* statistics,
                              const ops::server::ServingSinks& sinks) {
    const std::uint8_t code = operation->code();
    return announced(code,
                     [operation = std::move(operation), statistics, sinks](
                         proto::KyvpSession& session, KyvtEndPoint& endpoint, const proto::msg::KyvpMessage& request,
                         const std::function<void(const std::string&)>& say) {
                         // The first texts only: a listing can be long.
                         std::size_t texts = 0;
                         return ops::server::serve_text_operation(
                             *operation, session, endpoint, request,
                             [&](const std::wstring& text) {
                                 if (++texts <= 20) say("text " + ivra::text::to_utf8(text).substr(0, 200));
                             },
                             statistics, &sinks);
                     });
}

}  // namespace

std::map<std::uint8_t, OperationService> operation_services(const KyvdDocumentRoots& roots,
                                                            const KyvuStatisticsRecorderDefaultParameters* statistics,
                                                            const std::string& record_file,
                                                            const std::string& server_log) {
    const ops::server::ServingSinks sinks{.header = file_sink(record_file), .server_log = file_sink(server_log)};
    std::map<std::uint8_t, OperationService> services;
    const auto add = [&](std::shared_ptr<const ops::server::ServerOperation> operation) {
        const std::uint8_t code = operation->code();
        services.emplace(code, serving(std::move(operation), statistics, sinks));
    };
    const auto add_text = [&](std::shared_ptr<const ops::server::TextServerOperation> operation) {
        const std::uint8_t code = operation->code();
        services.emplace(code, serving_text(std::move(operation), statistics, sinks));
    };
    add(std::make_shared<ops::remove::RemoveServer>(&roots));
    add(std::make_shared<ops::mkdir::MakeDirectoryServer>(&roots));
    add(std::make_shared<ops::chattr::ChangeAttributeServer>(&roots));
    add(std::make_shared<ops::link::LinkServer>(&roots));
    add(std::make_shared<ops::rename::RenameServer>(&roots));
    add_text(std::make_shared<ops::pwd::PwdServer>());
    add_text(std::make_shared<ops::list::ListServer>(&roots));
    return services;
}

std::map<std::uint8_t, RequestCheck> operation_request_checks(const KyvdDocumentRoots& roots) {
    const auto checking = [](std::shared_ptr<const ops::server::ServerOperation> operation) -> RequestCheck {
        return [operation = std::move(operation)](const proto::KyvpSessionProperties& p,
                                                  const proto::msg::KyvpMessage& request) {
            return ops::server::check_operation_request(*operation, p, request);
        };
    };
    const auto link = std::make_shared<ops::link::LinkServer>(&roots);
    const auto rename = std::make_shared<ops::rename::RenameServer>(&roots);
    return {{link->code(), checking(link)}, {rename->code(), checking(rename)}};
}

}  // namespace kyv::test_server
