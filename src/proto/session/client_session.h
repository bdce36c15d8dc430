// The client side of one session: runs the negotiation on the connecting thread, before any stage thread exists.
//
//   Welcome received -> Hello sent -> first Response (plain) -> secure filters -> rounds of Request and Response
//   (enciphered once a cipher is in force) -> established, or failed with the reason that ended it.
//
// Every read blocks on the transport until a message or the end of the stream: nothing here polls.
#pragma once

#include <memory>

#include "proto/session/negotiation_port.h"
#include "proto/session/session_handler.h"

namespace kyv::proto {

// Told when negotiation begins, succeeds or fails; each at most once per negotiation.
class KyvpSessionEventListener {
  public:
    virtual ~KyvpSessionEventListener() = default;
    virtual void on_session_negotiating() {}
    virtual void on_session_established() {}
    virtual void on_session_failed(std::uint16_t /*reason*/) {}
};

class KyvpSession : public NotSharedData<KyvpSession> {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::proto::KyvpSession";

    // `port` must outlive the session; `hooks` and `listener` may be null.
    KyvpSession(std::unique_ptr<KyvpSessionHandler> handler, KyvpNegotiationPort& port, KyvpNegotiationHooks* hooks,
                KyvpSessionEventListener* listener);
    // Around a handler that a server session negotiated.
    static std::unique_ptr<KyvpSession> create_server_side(std::unique_ptr<KyvpSessionHandler> handler,
                                                           KyvpNegotiationPort& port);

    // The client negotiation; fails with KyvpException: 0xB001 without a Welcome, 0x9008 when authentication
    // failed, else the negotiation abort reason, else 0x9009. A closed transport raises KyvtIOException.
    void negotiate();

    KyvpSessionHandler& handler() noexcept { return *handler_; }
    bool is_server_side() const noexcept { return server_side_; }

  private:
    void receive_welcome();
    void send_hello(bool op_param_exchange);
    void receive_first_response(bool op_param_exchange);
    void send_request(bool op_param_exchange);
    void receive_response(bool op_param_exchange);
    void round(bool op_param_exchange);
    void step(std::uint32_t phase);
    Msg receive_one();

    std::unique_ptr<KyvpSessionHandler> handler_;
    KyvpNegotiationPort& port_;
    KyvpNegotiationHooks* hooks_;
    KyvpSessionEventListener* listener_;
    bool server_side_ = false;
};

// The server side of one session's negotiation: the test server and the server end of every in-process transfer.
class KyvpServerSession : public NotSharedData<KyvpServerSession> {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::proto::KyvpServerSession";

    KyvpServerSession(std::unique_ptr<KyvpSessionHandler> handler, KyvpNegotiationPort& port,
                      KyvpNegotiationHooks* hooks);

    // Negotiates and hands the handler to the session it returns. A negotiation that ends without establishment:
    // KyvpException "Unexpected state of the session negotiated, not established." with the abort reason.
    std::unique_ptr<KyvpSession> negotiate();

  private:
    void send_welcome();
    void receive_hello();
    void send_response(std::uint32_t before_bit, bool op_param_exchange);
    void receive_request(bool op_param_exchange);
    void round(bool op_param_exchange);
    Msg receive_one();

    std::unique_ptr<KyvpSessionHandler> handler_;
    KyvpNegotiationPort& port_;
    KyvpNegotiationHooks* hooks_;
};

}  // namespace kyv::proto
