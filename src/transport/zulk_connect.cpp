/*
 * Connects a session of the zulk transport and returns its handle. The host is resolved twice:
 * with the UDP port for the instance, and with the logical port for the connect on the handle. An
 * instance is made, its thread pinned if affinity is enabled, a handle created and given its
 * options, and the connect repeated while it is in progress. A local holder owns instance and
 * handle until success, so a throw on the way releases them. Error numbers travel through errno or
 * an error argument to the listener's event.
 */
#include "transport/zulk_connect.h"

#include <netinet/in.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "base/exception.h"
#include "base/system.h"
#include "platform/signals.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "transport/connect.h"
#include "transport/zulk_util.h"
#include "zulk/zulk_api.h"

namespace kyv {

namespace platform = ivra::platform;
using ivra::log_debug;
using ivra::log_info;

namespace {

constexpr const wchar_t* kind_text = L"for creating connection";
using Owner = KyvnEndPointZulkUtility;

[[noreturn]] void fail(const wchar_t* message) {
    throw KyvnException(Owner::owner, message, KyvpException(Owner::owner, Reason::connection_failed));
}

bool in_progress(int e) {
    return e == EAGAIN || e == EALREADY || e == EINPROGRESS || e == EWOULDBLOCK;
}

// Fractions are cut off: 2.9 seconds count as 2, so a limit of 3 is not yet reached.
long long seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
}

// What a zulk connect has made so far; whatever is still held at the end of a failed connect is given back.
struct Made {
    zulk::ZulkInstance* instance = nullptr;
    int handle = -1;
    // The handle goes first because it was made from the instance. It runs on success too, and
    // then finds -1 and null and does nothing.
    ~Made() {
        if (handle > 0) zulk::zulk_socket_close(handle);
        if (instance != nullptr) zulk::zulk_api_cleanup_instance(instance);
    }
};

}  // namespace

int KyvnEndPointZulkUtility::set_affinity(zulk::Instance* instance) {
    KyvSystem::instance();
    KyvuProcessorAffinityManager& manager = KyvSystem::get_processor_affinity_manager();
    // Tested before the instance, so with affinity off even a null instance gives 0.
    if (!manager.is_enabled()) return 0;
    if (instance == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // Folds the core number into the range below 64: core 70 becomes 6.
    const int core = manager.next_core() % 64;
    if (zulk::zulk_api_pin_thread(instance, core) != 0) return -1;
    log_info(owner, L"Zulk affinity for a CPU core (#%d) was set.", core);
    return 0;
}

// Stops at the first refusal and does not undo the options set before it, so a handle that failed
// here should be closed, as connect_zulk does through its holder.
int KyvnEndPointZulkUtility::setup(std::int32_t handle, std::uint32_t t, std::wstring_view congestion,
                                   std::int64_t sndbuf, std::int64_t rcvbuf, std::int32_t mss, bool pacing,
                                   int& error) {
    if (KyvtZulkUtil::set_timeout(handle, t, 3, kind_text, error) != 0) return -1;
    if (KyvtZulkUtil::apply_congestion_option(handle, congestion, kind_text, error) != 0) return -1;
    // Handles outside 1 to 65535 are not looked up and are treated like a handle without options.
    zulk::ZulkOptions* o = handle >= 1 && handle <= 65535 ? zulk::zulk_api_options(handle) : nullptr;
    auto refuse = [&](const wchar_t* format, long long value) {
        error = errno;
        log_info(KyvtZulkUtil::owner, format, std::wstring(kind_text), value);
        return -1;
    };
    if (o == nullptr) errno = EINVAL;
    if (o == nullptr || sndbuf < 1) return refuse(L"Transport sending buffer %ls : %lld.", sndbuf);
    // The test for less than 1 must come before this cast: -1 would turn into the largest 64-bit
    // value, an almost endless buffer.
    o->send_buffer_max = static_cast<std::uint64_t>(sndbuf);
    if (rcvbuf < 1) return refuse(L"Transport receiving buffer %ls : %lld.", rcvbuf);
    o->recv_buffer_max = static_cast<std::uint64_t>(rcvbuf);
    if (mss == 0) return refuse(L"Transport MSS %ls : %d.", mss);
    // A positive MSS is set and turns discovery off, as with 1400; a negative one leaves both
    // fields as they were, and 0 has been refused above.
    if (mss > 0) {
        o->mss = mss;  // the library keeps it within its bounds
        o->mss_discovery = 0;
    }
    o->pacing = pacing ? 2 : 0;
    log_debug(owner, L"setup (Zulk congctrl=%ls, sndbuf=%lld, rcvbuf=%lld, mss=%d, pctrl=%d).",
              std::wstring(congestion), static_cast<long long>(sndbuf), static_cast<long long>(rcvbuf), mss, o->pacing);
    return 0;
}

int KyvnEndPointZulkUtility::connect(std::int32_t handle, const platform::SocketAddress* address, std::uint32_t t,
                                     std::int32_t mss, int& error) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        int result = -1;
        // Looked up again on each turn, so a handle that has gone between attempts ends in EINVAL
        // and no old entry is used.
        zulk::SocketEntry* entry = handle >= 1 && handle <= 65535 ? zulk::zulk_api_socket_entry(handle) : nullptr;
        const int family = address != nullptr ? address->family() : 0;
        if (entry == nullptr || (family != AF_INET && family != AF_INET6)) {
            // EINVAL is not an in-progress error, so with a time limit the loop ends on this turn.
            // A null address comes here too, as its family counts as 0.
            errno = EINVAL;
        } else if (family == AF_INET) {
            const auto& a = reinterpret_cast<const sockaddr_in&>(address->storage);
            // The 4 is the IP version, not a length: the IPv6 call passes 6 for an address of 16
            // bytes.
            result =
                zulk::zulk_api_connect(entry, reinterpret_cast<const std::uint8_t*>(&a.sin_addr), 4, address->port());
        } else {
            const auto& a = reinterpret_cast<const sockaddr_in6&>(address->storage);
            result = zulk::zulk_api_connect(entry, a.sin6_addr.s6_addr, 6, address->port());
        }
        if (result == 0) {
            const auto us =
                std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
            log_debug(owner, L"connect zulk_mss_detected (mss specified=%d, elapsed=%lld usec).", mss == -2 ? 0 : mss,
                      static_cast<long long>(us.count()));
            return result;
        }
        if (t == 0) return result;
        // Saved before the log call, which could change errno.
        const int e = errno;
        log_info(owner, L"Error in connecting on a Zulk socket (sock=%d, errno=%d).", handle, e);
        if (!in_progress(e)) {
            error = e;
            return result;
        }
        if (const int signal_number = platform::stop_signal(); signal_number > 0) {
            log_info(owner, L"Stop connecting on a Zulk socket by a signal (sock=%d, signum=%d).", handle,
                     signal_number);
            // An error of 0 with a result of -1 tells the caller that no socket error ended the
            // connect.
            error = 0;
            return -1;
        }
        // Checked only after a failed attempt, so the connect may last longer than t by the length
        // of one attempt. The caller's error is left as it was.
        if (const long long elapsed = seconds_since(start); elapsed >= t) {
            log_info(owner, L"A transport on a Zulk socket connecting was timed out (sock=%d, elapsed=%lld sec).",
                     handle, elapsed);
            return result;
        }
    }
}

std::int32_t KyvnEndPointUtility::connect_zulk(std::wstring_view host, std::uint16_t port, std::uint32_t t,
                                               std::uint16_t udp_port, std::wstring_view congestion,
                                               std::int64_t sndbuf, std::int64_t rcvbuf, std::int32_t mss, bool pacing,
                                               std::uint64_t buffer_limit,
                                               KyvpHostnameResolutionEventListener* resolution,
                                               KyvpConnectionEventListener* listener) {
    // The physical address carries udp_port and serves the instance; the logical one below carries
    // port and serves the connect. Both come from the same host, and the resolution listener is
    // passed to both lookups.
    std::vector<platform::ResolvedAddress> physical;
    if (resolve_host_addr(host, udp_port, physical, resolution) != 0 || physical.empty()) {
        fail(L"getaddrinfo to retrieve address failed.");
    }
    std::vector<platform::ResolvedAddress> logical;
    if (resolve_host_addr(host, port, logical, resolution) != 0 || logical.empty()) {
        fail(L"getaddrinfo to retrieve logical address failed.");
    }
    // Refers into the vector, which must not change while peer is in use.
    const platform::SocketAddress& peer = physical.front().address;
    if ((peer.family() != AF_INET && peer.family() != AF_INET6) || peer.port() == 0) fail(L"Zulk instance failed.");
    // Declared before the first resource is made, so that every fail below, and an exception from
    // a listener, releases what exists by then.
    Made made;
    made.instance =
        zulk::zulk_api_init_instance(peer.port(), reinterpret_cast<const sockaddr*>(&peer.storage), buffer_limit);
    if (made.instance == nullptr) fail(L"Zulk instance failed.");
    if (KyvnEndPointZulkUtility::set_affinity(made.instance) != 0) fail(L"Setting Zulk instance up failed.");

    KyvpConnectionEvent event;
    // The listener sees the resolved address as text, not the host name given, together with the
    // logical port and not the UDP port.
    event.host = peer.family() == AF_INET
                     ? KyvtUtility::address_to_text(&reinterpret_cast<const sockaddr_in&>(peer.storage).sin_addr)
                     : KyvtUtility::address6_to_text(&reinterpret_cast<const sockaddr_in6&>(peer.storage).sin6_addr);
    event.port = port;
    auto notify = [&](void (KyvpConnectionEventListener::*step)(KyvpConnectionEvent*)) {
        if (listener != nullptr) (listener->*step)(&event);
    };
    notify(&KyvpConnectionEventListener::on_socket_creating);
    made.handle = zulk::zulk_api_socket(made.instance);
    if (made.handle < 0) {
        if (listener != nullptr) event.error = errno;
        fail(L"Zulk session failed.");
    }
    notify(&KyvpConnectionEventListener::on_socket_created);
    notify(&KyvpConnectionEventListener::on_socket_setting_up);
    int error = 0;
    if (KyvnEndPointZulkUtility::setup(made.handle, t, congestion, sndbuf, rcvbuf, mss, pacing, error) != 0) {
        event.error = error;
        fail(L"socket setup failed.");
    }
    notify(&KyvpConnectionEventListener::on_socket_set_up);
    notify(&KyvpConnectionEventListener::on_connecting);
    // Reset because the connect returns without writing it on a time-out or when t is 0; the event
    // then reports 0.
    error = 0;
    if (KyvnEndPointZulkUtility::connect(made.handle, &logical.front().address, t, mss, error) < 0) {
        event.error = error;
        notify(&KyvpConnectionEventListener::on_connect_failed);
        fail(L"connect failed.");
    }
    notify(&KyvpConnectionEventListener::on_connected);
    // The handle is copied out before the holder is emptied. This comes after on_connected, so if
    // that step throws, the holder still closes the session.
    const std::int32_t handle = made.handle;
    made.handle = -1;
    made.instance = nullptr;  // the utility that takes the handle over releases both
    return handle;
}

}  // namespace kyv
