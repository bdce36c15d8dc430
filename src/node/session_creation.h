// A client's session before it is negotiated: the session properties that the hello offers, made from the node's
// settings, and the connected session over the transport that the node's transport word names ("sock" TCP,
// "zulk" the reliable UDP protocol, "ws" WebSocket, with TLS unless `websocket.plain`; compared after lower-casing).
// Both run on the caller's thread, before any session thread exists.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "driver/node_properties.h"
#include "proto/session/client_session.h"
#include "proto/session/session_properties.h"
#include "transport/end_point.h"

namespace kyv {

class KyvnTransferListeners;
struct KyvnTransferHandlers;

namespace proto {
class KyvpSessionSecurity;
}

// A session with the transport and the port it negotiates over, destroyed session first.
struct KyvnNodeSession {
    std::unique_ptr<KyvtEndPoint> endpoint;
    std::unique_ptr<proto::KyvpEndPointPort> port;
    std::unique_ptr<proto::KyvpSession> session;

    KyvnNodeSession() = default;
    KyvnNodeSession(KyvnNodeSession&&) noexcept = default;
    KyvnNodeSession& operator=(KyvnNodeSession&& other) noexcept;
    ~KyvnNodeSession();
};

class KyvnInitiatorSessionProperties {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::node::KyvnInitiatorProperties";

    // The properties the client offers. An unknown encoding, digest, deflate level or cipher name: KyvnException
    // with the IvraIllegalArgumentException as its cause, checked in that order.
    static std::unique_ptr<proto::KyvpSessionProperties> create(const KyvnInitiatorProperties& node,
                                                                const KyvnTransferHandlers* handlers);
    // The zulk congestion code of a mode name, without regard to case; 0 for any other name.
    static std::uint8_t congestion_code(std::wstring_view name) noexcept;
};

class KyvnEndPointSessionFactory {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::node::KyvnEndPointUtility";

    // Connects to host:port over the node's transport and builds the client session over it, with `security` for
    // host trust, key exchange and login and `hooks` (the negotiation interceptor, may be null). The session keeps
    // `properties` and `hooks`. Connect failures pass unchanged.
    static KyvnNodeSession create(const std::wstring& host, std::uint16_t port, const KyvnInitiatorProperties& node,
                                  const KyvnTransferListeners* listeners, const KyvnTransferHandlers* handlers,
                                  std::unique_ptr<proto::KyvpSessionProperties> properties,
                                  std::unique_ptr<proto::KyvpSessionSecurity> security,
                                  proto::KyvpNegotiationHooks* hooks);
};

}  // namespace kyv
