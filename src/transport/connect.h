// Connection establishment: host-name resolution, the TCP connect with its time-out and stop by signal, and the
// address texts that the transports show. Every connect failure is a KyvnException whose cause carries
// Reason::connection_failed; the connection listener's event tells why (the error number, 0 for a time-out, a
// signal, or a failure without a time-out).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/interaction_events.h"
#include "platform/socket.h"

namespace kyv {

class KyvnEndPointUtility {
  public:
    // getaddrinfo's result code (0 on success) for a stream socket over TCP, any family.
    static int resolve_host_addr(std::wstring_view host, std::uint16_t port,
                                 std::vector<ivra::platform::ResolvedAddress>& out,
                                 KyvpHostnameResolutionEventListener* listener);

    // A connected TCP socket to the first address of `host`. `timeout_sec` 0 makes one attempt that waits as long
    // as the system does; otherwise the connect is retried until that many seconds have passed or a signal was
    // caught. `sndbuf` 0 keeps the system's send buffer size.
    static ivra::platform::Socket connect_tcp(std::wstring_view host, std::uint16_t port, std::uint32_t timeout_sec,
                                              std::uint64_t sndbuf, KyvpHostnameResolutionEventListener* resolution,
                                              KyvpConnectionEventListener* connection);

    // A connected zulk handle (zulk_connect.cpp): the peer's zulk instance at `host`:`udp_port`, the session on
    // virtual port `port`. Options that are not given: `mss` negative. A failure releases what it made.
    static std::int32_t connect_zulk(std::wstring_view host, std::uint16_t port, std::uint32_t timeout_sec,
                                     std::uint16_t udp_port, std::wstring_view congestion, std::int64_t sndbuf,
                                     std::int64_t rcvbuf, std::int32_t mss, bool pacing, std::uint64_t buffer_limit,
                                     KyvpHostnameResolutionEventListener* resolution,
                                     KyvpConnectionEventListener* connection);
};

class KyvtUtility {
  public:
    static std::wstring address_to_text(const void* ipv4_address);
    static std::wstring address6_to_text(const void* ipv6_address);
    // The address, a colon and the port; IPv6 without brackets.
    static std::wstring endpoint_to_text(const ivra::platform::SocketAddress* address);
};

// A proxy text such as "user:secret@proxy:8080" with its password replaced by "***", fit to be logged.
std::string mask_proxy_password(std::string_view proxy);

}  // namespace kyv
