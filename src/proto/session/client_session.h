// One session and the two negotiations that make it, each run on the calling thread before any stage thread exists:
// the port that either side negotiates over an end point; the session itself, which a client makes over a
// connected transport (or one side of a loopback pair) and negotiates, and which then runs its channels and stage
// threads until its end; and the server side's negotiation, which hands the negotiated handler to a session.
//
//   client: Welcome received -> Hello sent -> first Response (plain) -> secure filters -> rounds of Request and
//   Response (enciphered once a cipher is in force) -> established, or failed with the reason that ended it.
//   server: Welcome sent -> Hello read (a secondary connection is bound to its session instead) -> first Response
//   -> the same rounds -> the session handed over, or the reason that ended it.
//
// Every read blocks on the transport until a message or the end of the stream: nothing here polls.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <optional>

#include "base/interaction_events.h"
#include "proto/session/channel_default_handler.h"
#include "proto/session/event_handler.h"
#include "proto/session/negotiation_port.h"
#include "proto/session/session_channel.h"
#include "proto/session/session_handler.h"
#include "proto/struct/session_bodies.h"
#include "transport/end_point.h"

namespace kyv::proto {

// Negotiation over a channel's end point, before its stages exist. `port` is the server's port for the record that
// binds protection to the connection.
class KyvpEndPointPort final : public KyvpNegotiationPort {
  public:
    KyvpEndPointPort(KyvtEndPoint& endpoint, BindingKind kind, std::uint16_t port)
        : endpoint_(endpoint), kind_(kind), port_(port) {}
    // The kind and the server's port taken from the connection: TCP, the peer's port for a client and the own
    // port for a server; WebSocket, the port the client asked for (through a proxy too) and the server's own; zulk,
    // the session's virtual port. A loopback binds nothing.
    KyvpEndPointPort(KyvtEndPoint& endpoint, bool server_role);
    bool is_loopback() const noexcept override { return endpoint_.is_loopback(); }
    void send(const Msg& message) override { endpoint_.send_message(message); }
    Msg receive(bool& end_of_stream) override;
    Msg receive_opening(std::uint8_t type, bool& end_of_stream) override;
    void set_signal_handling(bool on) override { endpoint_.set_signal_handling(on); }
    BindingKind binding_kind() const override { return kind_; }
    std::uint16_t binding_port() const override { return port_; }
    KyvtEndPoint& endpoint() noexcept { return endpoint_; }

  private:
    KyvtEndPoint& endpoint_;
    BindingKind kind_ = BindingKind::none;
    std::uint16_t port_ = 0;
};

class KyvpSession : public NotSharedData<KyvpSession> {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::proto::KyvpSession";

    // `port` must outlive the session; `hooks` and `listener` may be null.
    KyvpSession(std::unique_ptr<KyvpSessionHandler> handler, KyvpNegotiationPort& port, KyvpNegotiationHooks* hooks,
                KyvpSessionEventListener* listener);
    // Secondary channels still starting read the primary channel's settings: they end before it goes.
    ~KyvpSession() override;
    // Around a handler that a server session negotiated.
    static std::unique_ptr<KyvpSession> create_server_side(std::unique_ptr<KyvpSessionHandler> handler,
                                                           KyvpNegotiationPort& port);
    // A client session over a connected transport: the session owns the transmit end point made around it, and
    // `start()` runs the channel over that end point. `hooks` and `listener` may be null.
    static std::unique_ptr<KyvpSession> create_tcp(ivra::platform::Socket socket,
                                                   std::unique_ptr<KyvpSessionProperties> properties,
                                                   std::unique_ptr<KyvpSessionSecurity> security,
                                                   KyvpNegotiationHooks* hooks, KyvpSessionEventListener* listener);
    static std::unique_ptr<KyvpSession> create_zulk(std::int32_t handle, void* zulk_context,
                                                    std::unique_ptr<KyvpSessionProperties> properties,
                                                    std::unique_ptr<KyvpSessionSecurity> security,
                                                    KyvpNegotiationHooks* hooks, KyvpSessionEventListener* listener);
    static std::unique_ptr<KyvpSession> create_websocket(std::int32_t session, bool secure,
                                                         std::unique_ptr<KyvpSessionProperties> properties,
                                                         std::unique_ptr<KyvpSessionSecurity> security,
                                                         KyvpNegotiationHooks* hooks,
                                                         KyvpSessionEventListener* listener);
    // The client end of an in-process transfer over one side of a loopback pair, which must outlive the session.
    static std::unique_ptr<KyvpSession> create_local(KyvtEndPoint& loopback,
                                                     std::unique_ptr<KyvpSessionProperties> properties,
                                                     KyvpNegotiationHooks* hooks);

    // The client negotiation; fails with KyvpException: 0xB001 without a Welcome, 0x9008 when authentication
    // failed, else the negotiation abort reason, else 0x9009. A closed transport raises KyvtIOException.
    void negotiate();

    // After negotiate: the first operation is registered when its own negotiation succeeded; otherwise its
    // driver is detached and KyvpException carries its abort reason (0x9009 without one). Its negotiation must
    // have ended (IvraIllegalStateException).
    void finish_negotiating_op(KyvpSessionOperationHandler& op);
    // Waits until the operation has exchanged its FIN messages or the session was aborted; returns at once for an
    // operation without a driver. Wakes on every FIN, abort and unload, else looks again every 64 ms.
    void wait_for_op_idle(KyvpSessionOperationHandler& op);
    // Both secure filters are in force and both check integrity.
    bool has_integrity_check();
    // The session's protection for its event listener: the cipher transformation, and "/" with the MAC (or
    // "AEAD") when messages are authenticated; empty while no cipher is in force.
    KyvpSessionEvent get_security_description();

    KyvpSessionHandler& handler() noexcept { return *handler_; }
    bool is_server_side() const noexcept { return server_side_; }
    // The transmit end point a factory made; null for a session built around a borrowed one.
    KyvtEndPoint* endpoint() noexcept { return owned_endpoint_.get(); }

    // After negotiation: the primary channel over `endpoint` (the one negotiation ran on) and its stage threads.
    void start(KyvtEndPoint& endpoint);
    // The same over the end point a factory made (IvraIllegalStateException without one).
    void start();
    // Bandwidth and transport statistics of the primary channel: given before `start`, applied when the channel
    // is made.
    void setup_bwmgt(std::int64_t send_limit, std::int64_t receive_limit, std::int64_t session_send_limit,
                     std::int64_t session_receive_limit, bool load_management, bool disable);
    void start_recording(std::uint32_t interval_sec, const KyvuStatisticsRecorderParameters& parameters);
    std::uint32_t get_interval_sec() const;
    // Polls the channels' recorders; a snapshot writes a progress line to the log at most every 5 s. `wait`
    // receives the time to the next poll (at most 128 ms). False before `start`.
    bool record_if_due(std::chrono::microseconds* wait, bool forced);
    // What the channels moved; zeros before `start`.
    KyvpTransportStatistics get_transport_statistics() const;
    // TCP, zulk and WebSocket, in that order.
    std::array<KyvpProtocolChannelsEstablishedInfo, 3> get_channels_established_info() const;

    // Sends a session-level signal with the reason; the session ends with it.
    void abort(std::uint16_t reason);
    // An aborted transfer: the primary channel completes the message in progress, sends only signals from now on
    // and drops what it holds or gets besides them (KyvpFilterStage::discard_unsent); its transport takes no
    // bandwidth budget any more.
    void discard_unsent();
    // No further operation: the stages end once every FIN exchange is complete. `close` closes the network
    // transport (a loopback is never closed here).
    void no_further_op(bool close);
    // Joins every stage thread; never from one of them.
    void shutdown_channels();
    // Hands the primary channel's transport to a separated process: refused in the client role
    // (IvraIllegalStateException) and not supported in the server role (IvraStdException). No primary channel:
    // IvraIllegalStateException.
    [[noreturn]] void share_transport_with_separated_proc();
    KyvpSessionPrimaryChannel* primary_channel() noexcept { return channel_.get(); }

  private:
    void receive_welcome();
    void send_hello(bool op_param_exchange);
    void receive_first_response(bool op_param_exchange);
    void send_request(bool op_param_exchange);
    void receive_response(bool op_param_exchange);
    void round(bool op_param_exchange);
    void step(std::uint32_t phase);
    Msg receive_one();

    static std::unique_ptr<KyvpSession> over(std::unique_ptr<KyvtEndPoint> endpoint,
                                             std::unique_ptr<KyvpSessionHandler> handler, KyvpNegotiationHooks* hooks,
                                             KyvpSessionEventListener* listener);

    // Declared first, destroyed last: the channel and the handler use them to the end.
    std::unique_ptr<KyvtEndPoint> owned_endpoint_;
    std::unique_ptr<KyvpNegotiationPort> owned_port_;
    std::unique_ptr<KyvpSessionHandler> handler_;
    KyvpNegotiationPort& port_;
    KyvpNegotiationHooks* hooks_;
    KyvpSessionEventListener* listener_;
    bool server_side_ = false;
    void log_progress();

    std::unique_ptr<KyvpSessionPrimaryChannel> channel_;
    std::unique_ptr<KyvpSessionEventHandler> event_handler_;
    struct Bandwidth {
        std::int64_t send = -1, receive = -1, session_send = -1, session_receive = -1;
        bool load_management = false, disable = false;
    };
    std::optional<Bandwidth> bandwidth_;
    std::uint32_t recording_interval_ = 0;
    std::unique_ptr<KyvuStatisticsRecorderParameters> recording_;  // a default-parameters copy, or borrowed below
    const KyvuStatisticsRecorderParameters* borrowed_recording_ = nullptr;
    std::chrono::steady_clock::time_point last_progress_ = std::chrono::steady_clock::now();
};

// The server side of one session's negotiation: the test server and the server end of every in-process transfer.
class KyvpServerSession : public NotSharedData<KyvpServerSession> {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::proto::KyvpServerSession";

    KyvpServerSession(std::unique_ptr<KyvpSessionHandler> handler, KyvpNegotiationPort& port,
                      KyvpNegotiationHooks* hooks);

    // Negotiates and hands the handler to the session it returns. A negotiation that ends without establishment:
    // KyvpException "Unexpected state of the session negotiated, not established." with the abort reason. A
    // secondary connection's Hello ends it with KyvpSecondaryChannelBoundException: 0 when the connection joined its
    // session (which then owns the end point offered here), else the reason it was refused with.
    std::unique_ptr<KyvpSession> negotiate();
    // The end point negotiation runs over, which a secondary connection hands to its session.
    void offer_endpoint(std::unique_ptr<KyvtEndPoint>& endpoint) noexcept { endpoint_ = &endpoint; }

  private:
    std::uint16_t bind_secondary_channel(const SecondaryChannelRequestBody& request);
    void send_response_with_reason(std::uint16_t reason);
    std::unique_ptr<KyvtEndPoint>* endpoint_ = nullptr;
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
