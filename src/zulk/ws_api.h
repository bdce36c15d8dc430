// The WebSocket variant of the zulk calls: the same socket-like interface (instances, connect, send, receive by an
// integer session number, errno on failure) over a binary WebSocket connection of the protocol "ws_api", plain or
// over TLS, directly or through an HTTP proxy that may ask for Basic credentials. None of these calls throws.
//
//   WsInstance* inst = zulk_ws_create_instance(settings);   // one per connect; the session keeps it
//   int s = zulk_ws_connect(inst, "host", 443, handler);   // -1: the instance is released with the failure
//   zulk_ws_set_timeouts(s, send_us, recv_us);
//   zulk_ws_send(s, data, n); zulk_ws_recv(s, buf, cap);   // recv: unread bytes first, then 0 at the end
//   zulk_ws_release(s);                                      // orderly close; frees session and instance
//
// Each connection has its own library context and service thread. Bytes cross between the caller and the service
// thread through a send ring and a receive ring of 10 MiB each; a caller wakes the service thread through the
// library's cancel call, never by a timer, and a full receive ring pauses reading from the network.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/socket.h"

namespace kyv::zulk {

struct WsInstance;
struct WsListener;

inline constexpr int ws_instance_capacity = 128;
inline constexpr int ws_session_capacity = 1'024;
inline constexpr std::size_t ws_ring_size = 10'485'760;

// TLS connection flags of a client connection.
enum : int {
    ws_allow_self_signed = 2,
    ws_skip_host_check = 4,
    ws_allow_expired = 8,
    ws_allow_insecure = 16,
};

struct WsSettings {
    bool tls = false;
    long tls_options = 0;  // OpenSSL option bits
    bool allow_self_signed = false;
    bool skip_host_check = false;
    bool allow_expired = false;
    std::string cipher_list;    // TLS 1.2 and below; empty: the library's
    std::string cipher_suites;  // TLS 1.3
    std::string ca_file;        // empty: the system's trust store
    std::string proxy;          // "[user:password@]host:port"; empty: http_proxy, then HTTP_PROXY
    std::string no_proxy;       // host names that bypass the proxy, separated by commas or blanks; "*" all
    bool direct = false;        // never use a proxy
    unsigned connect_timeout_seconds = 20;
};

// Asked for the credentials of a proxy that demands them: fills `user` and `password` (256 bytes each, with their
// terminators) and returns 0, or returns -1.
struct WsProxyCredentialHandler {
    int (*ask)(char* user, char* password, const char* proxy, const char* realm, void* argument) = nullptr;
    void* argument = nullptr;
};

// 0, or -1 when the session table cannot be made.
int zulk_ws_init();
// Null when 128 instances are in use ("reach zulk instance limit").
WsInstance* zulk_ws_create_instance(const WsSettings& settings);
// Gives back an instance that no session took (one whose connect was not made).
void zulk_ws_release_instance(WsInstance* instance);

// Whether `host` bypasses a proxy under the no-proxy list (host without the brackets of an IPv6 literal).
bool zulk_ws_bypasses_proxy(const std::string& host, const std::string& no_proxy);
// The proxy that a connect to `host` uses under `settings` and the environment; empty for none.
std::string zulk_ws_choose_proxy(const WsSettings& settings, const std::string& host);

// The session number (>= 0), or -1 with errno (EINVAL, EAGAIN). The instance belongs to the session from here on;
// a failed connect releases it.
int zulk_ws_connect(WsInstance* instance, const char* host, std::uint16_t port, WsProxyCredentialHandler handler);
// What the library said of this thread's last failed connect ("connection refused", a certificate it refused, a
// proxy's status line); empty when it said nothing.
std::string zulk_ws_last_connect_error();
// The length, once the whole message is in the send ring (a message longer than the ring: the part that fitted), or
// -1 with errno EAGAIN (time-out, non-blocking), EPIPE (closed), EINVAL.
int zulk_ws_send(int session, const void* data, int length);
// Bytes (>= 1); 0 once the connection ended and every byte received before has been read; -1 with errno EAGAIN,
// ECONNRESET (the connection failed), EINVAL.
int zulk_ws_recv(int session, void* buffer, int capacity);
// Microseconds, 0 none; ws_keep_timeout leaves one as it is.
inline constexpr std::uint64_t ws_keep_timeout = ~std::uint64_t{0};
int zulk_ws_set_timeouts(int session, std::uint64_t send_us, std::uint64_t recv_us);
// Drops one reference; the last one closes in order: it waits (bounded, while the ring drains) until the send ring
// has left, closes, stops the service thread and frees the session and its instance. 0, or -1 with EINVAL.
int zulk_ws_release(int session);
// Asks for the orderly close at once (the send ring still leaves first); a blocked receive then ends with 0.
int zulk_ws_shutdown(int session);

// Whether the library has closed the connection (the peer's close or a failure); unread bytes can still be read.
bool zulk_ws_closed(int session);
// The TCP socket beneath the session while the connection is open, else -1. The library closes it when the
// connection ends, so the number may name another descriptor by the time the caller uses it.
int zulk_ws_socket(int session);
// The socket's local and peer addresses, taken when the connection was established; false for an unknown session.
bool zulk_ws_addresses(int session, ivra::platform::SocketAddress& local, ivra::platform::SocketAddress& peer);
// The port that the connect asked for (through a proxy the socket's peer is the proxy); 0 for an unknown session.
std::uint16_t zulk_ws_port(int session);
// The negotiated TLS cipher and its one-line description; false for a plain or an unknown session.
bool zulk_ws_cipher(int session, std::string& name, std::string& description);

// Stops listening when the owning handle lets go; sessions accepted before stay usable until released.
struct WsListenerCloser {
    void operator()(WsListener* listener) const;
};
using WsListenerHandle = std::unique_ptr<WsListener, WsListenerCloser>;

// The accepting side, for a server: a listening context on `address`:`port` (0: a free one) that takes clients
// naming the protocol "ws_api" or none; with TLS when a certificate and key file are given. Null on failure.
WsListenerHandle zulk_ws_listen(const char* address, std::uint16_t port, const char* certificate_file,
                                const char* key_file);
std::uint16_t zulk_ws_listen_port(WsListener* listener);
// A new session, or -1 with errno EAGAIN after `timeout_us` (0: wait as long as it takes).
int zulk_ws_accept(WsListener* listener, std::uint64_t timeout_us);

}  // namespace kyv::zulk
