// The remote operations the test server serves: the hook that keeps the operation's negotiation Request, and the
// services of the application types that the remote-operation programs use.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "proto/session/negotiation_port.h"

namespace kyv {
class KyvtEndPoint;
}
namespace kyv::proto {
class KyvpSession;

}  // namespace kyv::proto

namespace kyv::test_server {

// Passes every hook on to `inner` and keeps the last Request that carried the operation's parameters.
class OperationRequestCapture final : public proto::KyvpNegotiationHooks {
  public:
    explicit OperationRequestCapture(proto::KyvpNegotiationHooks& inner) : inner_(inner) {}
    const proto::Msg& request() const noexcept { return request_; }
    // The reason the operation's Response refused it with, 0 when it did not.
    std::uint16_t refused() const noexcept { return refused_; }

    // The Response to the operation's Request carries the operation's refusal (check_operation_request).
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
    std::uint16_t refused_ = 0;
};

// 0, or the reason that the operation of application type `properties.app_type` refuses `request` with.
std::uint16_t check_operation_request(const proto::KyvpSessionProperties& properties,
                                      const proto::msg::KyvpMessage& request);

// Serves one remote operation on an established session whose negotiation Request is `request`.
using OperationService = std::function<void(proto::KyvpSession&, KyvtEndPoint&, const proto::Msg& request,
                                            const std::function<void(const std::string&)>& say)>;

// The remote operations by application type.
std::map<std::uint8_t, OperationService> operation_services();

}  // namespace kyv::test_server
