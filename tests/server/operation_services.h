// The remote operations the test server serves: the hook that keeps the operation's negotiation Request, and the
// services of the application types that the remote-operation programs use. A served operation reports "operation
// C options=W", "request bytes HEX" (its negotiation Request), one "item LINE" per ended entry, the client's Requests
// during the operation ("request paths=N complete=0|1", "request module M finished"), "responses N" per message of
// file responses (N answers) and "operation C reason=R".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "proto/session/negotiation_port.h"

namespace kyv {
class KyvdDocumentRoots;
class KyvtEndPoint;
class KyvuStatisticsRecorderDefaultParameters;
}  // namespace kyv
namespace kyv::proto {
class KyvpSession;

}  // namespace kyv::proto

namespace kyv::test_server {

// The check of an operation's negotiation Request: 0, or the reason its Response refuses it with.
using RequestCheck = std::function<std::uint16_t(const proto::KyvpSessionProperties&, const proto::msg::KyvpMessage&)>;

// Passes every hook on to `inner`, keeps the last Request that carried the operation's parameters, and puts the
// refusal of the operation's check (by application type) into the Response.
class OperationRequestCapture final : public proto::KyvpNegotiationHooks {
  public:
    explicit OperationRequestCapture(proto::KyvpNegotiationHooks& inner) : inner_(inner) {}
    const proto::Msg& request() const noexcept { return request_; }
    void set_checks(std::map<std::uint8_t, RequestCheck> checks) { checks_ = std::move(checks); }
    // The reason the Response refused the operation with, or 0.
    std::uint16_t refused() const noexcept { return refused_; }
    // Told of the application type once the Hello named it, before the user authenticates.
    void set_on_hello(std::function<void(std::uint8_t)> on_hello) { on_hello_ = std::move(on_hello); }

    void on_next_msg(proto::KyvpSessionProperties& p, std::uint32_t b, proto::msg::KyvpMessage& m, bool o) override;
    void on_complete(proto::KyvpSessionProperties& p, std::uint32_t b, proto::msg::KyvpMessage& m, bool o) override {
        inner_.on_complete(p, b, m, o);
    }
    void on_completed(proto::KyvpSessionProperties& p, std::uint32_t b, proto::msg::KyvpMessage& m, bool o) override {
        inner_.on_completed(p, b, m, o);
    }
    void on_fail(proto::KyvpSessionProperties& p, std::uint32_t b, proto::msg::KyvpMessage& m, bool o) override {
        inner_.on_fail(p, b, m, o);
    }
    void on_failed(proto::KyvpSessionProperties& p, std::uint32_t b, proto::msg::KyvpMessage& m, bool o) override {
        inner_.on_failed(p, b, m, o);
    }
    void on_notify(proto::KyvpSessionProperties& p, std::uint32_t b, proto::msg::KyvpMessage& m, bool o) override {
        inner_.on_notify(p, b, m, o);
    }
    void on_notified(proto::KyvpSessionProperties& p, std::uint32_t b, proto::msg::KyvpMessage& m, bool o) override;
    void on_step(proto::KyvpSessionProperties& p, std::uint32_t phase) override { inner_.on_step(p, phase); }
    void on_stepped(proto::KyvpSessionProperties& p, std::uint32_t phase) override { inner_.on_stepped(p, phase); }

  private:
    proto::KyvpNegotiationHooks& inner_;
    proto::Msg request_;
    std::map<std::uint8_t, RequestCheck> checks_;
    std::uint16_t refused_ = 0;
    std::function<void(std::uint8_t)> on_hello_;
};

// Serves one remote operation on an established session whose negotiation Request is `request`.
using OperationService = std::function<void(proto::KyvpSession&, KyvtEndPoint&, const proto::Msg& request,
                                            const std::function<void(const std::string&)>& say)>;

// The remote operations by application type, confined to `roots` (which must outlive them); with `statistics`, each
// writes its application statistics row there. A non-empty `record_file` receives the serving side's record header
// lines, `server_log` its server log lines.
std::map<std::uint8_t, OperationService> operation_services(
    const KyvdDocumentRoots& roots, const KyvuStatisticsRecorderDefaultParameters* statistics = nullptr,
    const std::string& record_file = {}, const std::string& server_log = {});
// The operations whose Request the Response may refuse, by application type.
std::map<std::uint8_t, RequestCheck> operation_request_checks(const KyvdDocumentRoots& roots);

}  // namespace kyv::test_server
