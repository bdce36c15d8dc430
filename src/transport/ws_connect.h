// The WebSocket connect: plain or over TLS, directly or through an HTTP proxy that may ask for credentials, with
// its time-out and stop by signal.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/interaction_events.h"

namespace kyv {

struct WebSocketConnectOptions {
    bool secure = false;
    bool ignore_name = false;   // skip the server host-name check
    bool ignore_date = false;   // accept an expired certificate
    bool ignore_chain = false;  // accept a self-signed or otherwise unverified chain
    std::wstring openssl_options;
    std::wstring cipher_list;
    std::wstring cipher_suites;
    std::wstring ca_file;
    bool direct = false;
    std::wstring proxy;
    std::wstring no_proxy;
};

class KyvnEndPointWebSocketUtility {
  public:
    static constexpr const wchar_t* owner = L"_kyv::node::KyvnEndPointWebSocketUtility";

    // A connected session; every failure is a KyvnException whose cause carries Reason::connection_failed.
    static std::int32_t connect(std::wstring_view host, std::uint16_t port, const WebSocketConnectOptions& options,
                                std::uint32_t timeout_sec, KyvpConnectionEventListener* listener,
                                KyvpWebSocketProxyAuthenticationEventHandler* handler);
    // Asks `handler` for the credentials of a proxy into two 256-byte buffers; 0, or -1.
    static int ws_auth_callback(char* user, char* password, const char* proxy, const char* realm,
                                KyvpWebSocketProxyAuthenticationEventHandler* handler);
};

}  // namespace kyv
