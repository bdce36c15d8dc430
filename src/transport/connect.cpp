#include "transport/connect.h"

#include <netinet/in.h>

#include <cerrno>
#include <chrono>

#include "base/exception.h"
#include "platform/signals.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "transport/tcp_util.h"

namespace kyv {

namespace platform = ivra::platform;
using ivra::log_debug;
using ivra::log_info;

namespace {

constexpr const wchar_t* tcp_owner = L"_kyv::node::KyvnEndPointSocketUtility";
constexpr const wchar_t* utility_owner = L"_kyv::transport::KyvtUtility";
// The longest a connect waits before it looks at the caught signal and the time-out again.
constexpr auto connect_slice = std::chrono::seconds(1);

[[noreturn]] void fail(const wchar_t* message) {
    throw KyvnException(tcp_owner, message, KyvpException(tcp_owner, Reason::connection_failed));
}

const void* address_bytes(const platform::SocketAddress& a) {
    if (a.family() == AF_INET) return &reinterpret_cast<const sockaddr_in&>(a.storage).sin_addr;
    if (a.family() == AF_INET6) return &reinterpret_cast<const sockaddr_in6&>(a.storage).sin6_addr;
    return nullptr;
}

}  // namespace

int KyvnEndPointUtility::resolve_host_addr(std::wstring_view host, std::uint16_t port,
                                           std::vector<platform::ResolvedAddress>& out,
                                           KyvpHostnameResolutionEventListener* listener) {
    KyvpHostnameResolutionEvent event;
    event.host = std::wstring(host);
    event.port = port;
    if (listener != nullptr) listener->on_resolving(&event);
    const int result = platform::resolve_stream(ivra::text::to_system(host), std::to_string(port), out);
    if (listener != nullptr) {
        event.error = result;
        listener->on_resolved(&event);
    }
    return result;
}

platform::Socket KyvnEndPointUtility::connect_tcp(std::wstring_view host, std::uint16_t port, std::uint32_t t,
                                                  std::uint64_t sndbuf, KyvpHostnameResolutionEventListener* resolution,
                                                  KyvpConnectionEventListener* listener) {
    std::vector<platform::ResolvedAddress> addresses;
    if (resolve_host_addr(host, port, addresses, resolution) != 0 || addresses.empty()) {
        fail(L"getaddrinfo to retrieve address failed.");
    }
    const platform::ResolvedAddress& first = addresses.front();
    KyvpConnectionEvent event;
    event.port = port;
    if (const void* bytes = address_bytes(first.address)) {
        event.host =
            first.family == AF_INET ? KyvtUtility::address_to_text(bytes) : KyvtUtility::address6_to_text(bytes);
    } else {
        if (host.empty()) throw ivra::IvraIllegalArgumentException(L"_kyv::node::KyvnEndPointUtility");
        event.host = std::wstring(host);
    }
    auto notify = [&](void (KyvpConnectionEventListener::*step)(KyvpConnectionEvent*)) {
        if (listener != nullptr) (listener->*step)(&event);
    };

    notify(&KyvpConnectionEventListener::on_socket_creating);
    int error = 0;
    platform::Socket socket = platform::open_socket(first.family, first.type, first.protocol, error);
    if (!socket.valid()) {
        event.error = error;
        fail(L"socket setup failed.");
    }
    notify(&KyvpConnectionEventListener::on_socket_created);
    notify(&KyvpConnectionEventListener::on_socket_setting_up);

    constexpr const wchar_t* kind_text = L"for creating connection";
    int setup_error = 0;
    if (sndbuf != 0) {
        log_debug(KyvtSocketUtil::owner, L"setup SO_SNDBUF %llu.", static_cast<unsigned long long>(sndbuf));
        if (platform::set_send_buffer_size(socket.fd(), sndbuf) != 0) {
            log_info(KyvtSocketUtil::owner, L"Transport sending buffer %ls : %lld.", std::wstring(kind_text),
                     static_cast<long long>(sndbuf));
            setup_error = -1;
        }
    } else {
        log_debug(KyvtSocketUtil::owner, L"setup No SO_SNDBUF.");
    }
    if (setup_error == 0) setup_error = KyvtSocketUtil::set_timeout(socket.fd(), t, 3, kind_text);
    if (setup_error != 0) {
        event.error = setup_error < 0 ? 0 : setup_error;
        fail(L"socket setup failed.");
    }
    notify(&KyvpConnectionEventListener::on_socket_set_up);
    notify(&KyvpConnectionEventListener::on_connecting);

    const int fd = socket.fd();
    int outcome;  // 0 connected, else the error the event reports
    if (t == 0) {
        outcome = platform::connect_blocking(fd, first.address) == 0 ? 0 : -1;
    } else {
        const auto start = std::chrono::steady_clock::now();
        const auto limit = std::chrono::seconds(t);
        int e = platform::connect_start(fd, first.address);
        for (;;) {
            if (e == EINPROGRESS) e = platform::connect_wait(fd, connect_slice);
            if (e == 0) {
                outcome = 0;
                break;
            }
            log_info(tcp_owner, L"Error in connecting on a socket (sock=%d, errno=%d).", fd, e);
            if (e != ETIMEDOUT && e != EINTR) {
                outcome = e;
                break;
            }
            if (const int signal_number = ivra::platform::stop_signal(); signal_number > 0) {
                log_info(tcp_owner, L"Stop connecting on a socket by a signal (sock=%d, signum=%d).", fd,
                         signal_number);
                outcome = -1;
                break;
            }
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
            if (elapsed >= limit) {
                log_info(tcp_owner, L"A transport on a socket connecting was timed out (sock=%d, elapsed=%lld sec).",
                         fd, static_cast<long long>(elapsed.count()));
                outcome = -1;
                break;
            }
            e = EINPROGRESS;  // the connect goes on: wait for it again
        }
    }
    if (outcome != 0) {
        event.error = outcome < 0 ? 0 : outcome;
        notify(&KyvpConnectionEventListener::on_connect_failed);
        fail(L"connect failed.");
    }
    notify(&KyvpConnectionEventListener::on_connected);
    return socket;
}

std::wstring KyvtUtility::address_to_text(const void* ipv4_address) {
    if (ipv4_address == nullptr) throw ivra::IvraNullPointerException(utility_owner);
    auto text = platform::address_text(AF_INET, ipv4_address);
    if (!text) throw ivra::IvraStdException(utility_owner, errno);
    return ivra::text::from_system(*text);
}

std::wstring KyvtUtility::address6_to_text(const void* ipv6_address) {
    if (ipv6_address == nullptr) throw ivra::IvraNullPointerException(utility_owner);
    auto text = platform::address_text(AF_INET6, ipv6_address);
    if (!text) throw ivra::IvraStdException(utility_owner, errno);
    return ivra::text::from_system(*text);
}

std::wstring KyvtUtility::endpoint_to_text(const platform::SocketAddress* address) {
    if (address == nullptr) throw ivra::IvraNullPointerException(utility_owner);
    const void* bytes = address_bytes(*address);
    if (bytes == nullptr) throw ivra::IvraStdException(utility_owner, EAFNOSUPPORT);
    const std::wstring text = address->family() == AF_INET ? address_to_text(bytes) : address6_to_text(bytes);
    return text + L":" + std::to_wstring(address->port());
}

std::string mask_proxy_password(std::string_view proxy) {
    const std::size_t at = proxy.rfind('@');
    if (at == std::string_view::npos) return std::string(proxy);
    std::size_t user_start = proxy.find("://");
    user_start = user_start == std::string_view::npos || user_start > at ? 0 : user_start + 3;
    const std::size_t colon = proxy.find(':', user_start);
    if (colon == std::string_view::npos || colon > at) return std::string(proxy);
    return std::string(proxy.substr(0, colon + 1)) + "***" + std::string(proxy.substr(at));
}

}  // namespace kyv
