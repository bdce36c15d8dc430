// A loopback stand-in for an HTTP proxy that wants Digest credentials, which the WebSocket library cannot send: the
// library connects to it as to a proxy without credentials; it takes the library's CONNECT, sends the real proxy a
// CONNECT of its own with the Proxy-Authorization given, passes the proxy's answer back, and then relays the
// tunnel's bytes both ways, each direction until its end. It serves one connection. An object that goes before the
// library connected stops the thread; once the tunnel carries bytes the thread lets them all arrive and ends with
// the tunnel, or after a minute without traffic once one direction has ended.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kyv::zulk {

class ProxyTunnel {
  public:
    // Null when no loopback listener can be made.
    static std::unique_ptr<ProxyTunnel> start(std::string proxy_host, std::uint16_t proxy_port, std::string target,
                                              std::string authorization);
    ProxyTunnel(const ProxyTunnel&) = delete;
    ProxyTunnel& operator=(const ProxyTunnel&) = delete;
    ~ProxyTunnel();

    // "127.0.0.1:PORT", the proxy address for the library.
    std::string address() const;

  private:
    struct State;
    ProxyTunnel() = default;
    static void run(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;  // shared with the thread, which may outlive the object
    std::uint16_t port_ = 0;
};

}  // namespace kyv::zulk
