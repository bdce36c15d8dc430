// The session calls of the WebSocket variant: instances, connects, sends and receives, orderly closes and
// listeners, over the services of ws_service.h.
//
// Proxy authentication: the library tunnels through a proxy by CONNECT and sends Basic credentials given in the
// proxy text, but reports a refusal with 407 only as a connection error without the challenges. The first connect
// goes without credentials. On a refusal the connect sends a CONNECT of its own to read the status and the
// challenges, takes the credentials of the proxy text or asks the credential handler (or the instance's cache), and
// connects once more: by Digest (through a loopback tunnel that adds the header, see proxy_tunnel.h) when the proxy
// offers it, else by Basic when the proxy offers that; credentials go by no scheme the proxy did not offer. A
// second refusal ends the connect.
#include "zulk/ws_api.h"

#include <libwebsockets.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/bytes.h"
#include "zulk/ws_log.h"
#include "zulk/ws_proxy.h"
#include "zulk/ws_ring.h"
#include "zulk/ws_service.h"

namespace kyv::zulk {

using ws::ConnectState;
using ws::pause_room;
using ws::Service;
using ws::Session;
using ws::wake_all;

namespace {

using Clock = std::chrono::steady_clock;

// An orderly close gives up when its send ring has not moved for this long.
constexpr auto close_stall_limit = std::chrono::seconds(10);

}  // namespace

struct WsInstance {
    int index = 0;
    bool in_use = false;
    WsSettings settings;
    ProxyCredentialCache credentials;
};

struct WsListener {
    std::shared_ptr<Service> service;
};

namespace {

struct Tables {
    std::mutex instance_mutex;
    std::array<WsInstance, ws_instance_capacity> instances;
    std::mutex session_mutex;
    std::array<std::shared_ptr<Session>, ws_session_capacity> sessions;
    int last_session = ws_session_capacity - 1;
};

Tables& tables() {
    static Tables t;
    return t;
}

int fail(int error) {
    errno = error;
    return -1;
}

thread_local std::string last_connect_error;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

std::shared_ptr<Session> find_session(int number) {
    if (number < 0 || number >= ws_session_capacity) return nullptr;
    Tables& t = tables();
    std::lock_guard lock(t.session_mutex);
    return t.sessions[static_cast<std::size_t>(number)];
}

}  // namespace

namespace ws {

bool zulk_ws_new_session(const std::shared_ptr<Session>& s) {
    Tables& t = tables();
    std::lock_guard lock(t.session_mutex);
    for (int step = 1; step <= ws_session_capacity; ++step) {
        const int n = (t.last_session + step) % ws_session_capacity;
        if (!t.sessions[static_cast<std::size_t>(n)]) {
            t.sessions[static_cast<std::size_t>(n)] = s;
            t.last_session = n;
            s->number = n;
            return true;
        }
    }
    ws_log("get_new_ws_sock failed\n");
    return false;
}

void leave_session(int number) {
    Tables& t = tables();
    std::lock_guard lock(t.session_mutex);
    if (number >= 0 && number < ws_session_capacity) t.sessions[static_cast<std::size_t>(number)].reset();
}

}  // namespace ws

namespace {

using ws::zulk_ws_new_session;

// One connect attempt; the established session, or null with the library's error text.
std::shared_ptr<Session> attempt(WsInstance& inst, const std::string& host, std::uint16_t port,
                                 const std::string& address, const char* proxy, std::string& error_text) {
    std::shared_ptr<Session> s;
    try {
        s = std::make_shared<Session>();
    } catch (const std::bad_alloc&) {
        ws_log("malloc failed\n");
        return nullptr;
    }
    s->port = port;
    std::shared_ptr<Service> svc = ws::make_service(&inst.settings, nullptr, 0, nullptr, nullptr);
    if (!svc) return nullptr;
    if (proxy != nullptr) {
        lws_vhost* vhost = lws_get_vhost_by_name(svc->context, "default");
        // A proxy text that the library refuses would quietly make the connection direct.
        if (vhost == nullptr || lws_set_proxy(vhost, proxy) != 0) {
            ws_log("invalid proxy\n");
            return nullptr;
        }
    }
    svc->pending = s.get();
    s->service = svc;
    lws_client_connect_info ci{};
    ci.context = svc->context;
    ci.address = host.c_str();
    ci.port = port;
    int flags = 0;
    if (inst.settings.tls) {
        flags = LCCSCF_USE_SSL;
        if (inst.settings.allow_self_signed) flags |= LCCSCF_ALLOW_SELFSIGNED | LCCSCF_ALLOW_INSECURE;
        if (inst.settings.skip_host_check) flags |= LCCSCF_SKIP_SERVER_CERT_HOSTNAME_CHECK;
        if (inst.settings.allow_expired) flags |= LCCSCF_ALLOW_EXPIRED;
    }
    ci.ssl_connection = flags;
    ci.path = "/";
    ci.host = address.c_str();
    ci.origin = address.c_str();
    ci.protocol = ws::protocol_name;
    ci.ietf_version_or_minus_one = -1;
    ws_log("connecting to %s:%d/%s\n", host.c_str(), static_cast<int>(port), "");
    if (lws_client_connect_via_info(&ci) == nullptr) {
        ws_log("connect failed\n");
        s->service.reset();
        return nullptr;
    }
    try {
        svc->start();
    } catch (const std::system_error&) {
        ws_log("Failed to start service thread\n");
        s->service.reset();
        return nullptr;
    }
    {
        std::unique_lock lock(svc->mutex);
        // The library's own connect time-out ends a connect that never completes; this bound only guards it.
        const auto limit = std::chrono::seconds(inst.settings.connect_timeout_seconds + 10);
        svc->changed.wait_for(lock, limit, [&] { return svc->state != ConnectState::connecting; });
        if (svc->state == ConnectState::established) {
            svc->pending = nullptr;
            return s;
        }
        error_text = svc->error_text;
        svc->pending = nullptr;
    }
    s->service.reset();  // stops and joins the thread, destroys the context once
    return nullptr;
}

}  // namespace

int zulk_ws_init() {
    tables();
    return 0;
}

WsInstance* zulk_ws_create_instance(const WsSettings& settings) {
    Tables& t = tables();
    std::lock_guard lock(t.instance_mutex);
    for (int i = 0; i < ws_instance_capacity; ++i) {
        WsInstance& inst = t.instances[static_cast<std::size_t>(i)];
        if (inst.in_use) continue;
        inst.index = i;
        inst.in_use = true;
        inst.settings = settings;
        inst.credentials.clear();
        return &inst;
    }
    ws_log("reach zulk instance limit\n");
    return nullptr;
}

void zulk_ws_release_instance(WsInstance* instance) {
    if (instance == nullptr) return;
    instance->credentials.clear();
    std::lock_guard lock(tables().instance_mutex);
    ivra::wipe(instance->settings.proxy.data(), instance->settings.proxy.size());
    instance->settings = WsSettings{};
    instance->in_use = false;
}

int zulk_ws_connect(WsInstance* instance, const char* host_text, std::uint16_t port, WsProxyCredentialHandler handler) {
    if (instance == nullptr || host_text == nullptr) return fail(EINVAL);
    const std::string host = host_text;
    const std::string address =
        (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
    // The proxy text may hold a password: wiped whichever way the connect ends.
    struct Wiped : std::string {
        ~Wiped() { ivra::wipe(data(), size()); }
    } configured;
    configured.assign(zulk_ws_choose_proxy(instance->settings, host));
    ProxyParts proxy;
    if (!configured.empty() && !parse_proxy(configured, proxy)) {
        ws_log("invalid proxy\n");
        zulk_ws_release_instance(instance);
        return fail(EINVAL);
    }
    SecretChars proxy_text(proxy.host_port.begin(), proxy.host_port.end());
    proxy_text.push_back('\0');
    std::unique_ptr<ProxyTunnel> tunnel;
    bool authenticated = false;
    last_connect_error.clear();
    for (;;) {
        std::string error_text;
        std::shared_ptr<Session> s =
            attempt(*instance, host, port, address, configured.empty() ? nullptr : proxy_text.data(), error_text);
        if (s) {
            s->tunnel = std::move(tunnel);
            if (!zulk_ws_new_session(s)) {
                s->service.reset();
                break;
            }
            s->instance = instance;
            return s->number;
        }
        // The library words a proxy's 407 as it parsed it ("proxy not h1"); the user is told what the proxy said.
        last_connect_error =
            proxy_refused(error_text) ? "the proxy refused: 407 Proxy Authentication Required" : error_text;
        if (authenticated || configured.empty() || !proxy_refused(error_text)) break;
        if (!prepare_authenticated_attempt(proxy, address, instance->credentials, handler, proxy_text, tunnel)) break;
        authenticated = true;
    }
    ws_log("connect failed\n");
    zulk_ws_release_instance(instance);
    return fail(EINVAL);
}

std::string zulk_ws_last_connect_error() {
    return last_connect_error;
}

int zulk_ws_send(int session, const void* data, int length) {
    std::shared_ptr<Session> s = find_session(session);
    if (!s || data == nullptr || length <= 0) return fail(EINVAL);
    Service& svc = *s->service;
    const std::uint64_t timeout = s->send_timeout_us.load();
    const auto deadline = timeout == 0 ? Clock::time_point::max() : Clock::now() + std::chrono::microseconds(timeout);
    const auto wanted = static_cast<std::size_t>(length);
    std::unique_lock lock(svc.mutex);
    for (;;) {
        if (s->ended || s->broken || s->close_requested || s->wsi == nullptr) return fail(EPIPE);
        // A message goes into the ring whole; only one larger than the whole ring is taken in parts.
        const std::size_t room = s->send.room();
        const std::size_t n = s->sending ? 0 : wanted <= room ? wanted : room == ws_ring_size - 1 ? room : 0;
        if (n > 0) {
            // Copied in without the lock, so that the service thread goes on taking frames out meanwhile.
            s->sending = true;
            const WsRing::Pieces<std::uint8_t> free = s->send.free_pieces(n);
            lock.unlock();
            std::memcpy(free.first.data(), data, free.first.size());
            std::memcpy(free.second.data(), static_cast<const std::uint8_t*>(data) + free.first.size(),
                        free.second.size());
            lock.lock();
            s->send.commit_write(n);
            s->sending = false;
            if (s->send_wanted > 0) s->sendable.notify_all();  // another sender waits for its turn
            lock.unlock();
            svc.wake();
            return static_cast<int>(n);
        }
        s->send_wanted = std::min(wanted, ws_ring_size - 1);
        const bool timed_out =
            s->sendable.wait_until(lock, deadline) == std::cv_status::timeout && Clock::now() >= deadline;
        s->send_wanted = 0;
        if (timed_out) return fail(EAGAIN);
    }
}

int zulk_ws_recv(int session, void* buffer, int capacity) {
    std::shared_ptr<Session> s = find_session(session);
    if (!s || buffer == nullptr || capacity <= 0) return fail(EINVAL);
    Service& svc = *s->service;
    const std::uint64_t timeout = s->recv_timeout_us.load();
    const auto deadline = timeout == 0 ? Clock::time_point::max() : Clock::now() + std::chrono::microseconds(timeout);
    std::unique_lock lock(svc.mutex);
    for (bool timed_out = false;;) {
        const std::size_t n = s->receiving ? 0 : std::min(static_cast<std::size_t>(capacity), s->receive.used());
        if (n > 0) {
            // Copied out without the lock, so that the service thread goes on filling the ring meanwhile.
            s->receiving = true;
            const WsRing::Pieces<const std::uint8_t> bytes = s->receive.unread_pieces(n);
            lock.unlock();
            auto* to = static_cast<std::uint8_t*>(buffer);
            std::memcpy(to, bytes.first.data(), bytes.first.size());
            std::memcpy(to + bytes.first.size(), bytes.second.data(), bytes.second.size());
            lock.lock();
            s->receive.commit_read(n);
            s->receiving = false;
            if (s->receive_wanted > 0) s->receivable.notify_all();  // another reader waits for its turn
            const bool resume = s->rx_paused && !s->resume_wanted && s->receive.room() >= 2 * pause_room;
            if (resume) s->resume_wanted = true;
            lock.unlock();
            if (resume) svc.wake();
            return static_cast<int>(n);
        }
        if (!s->receiving) {
            // Every byte that arrived before the end has been read.
            if (s->broken) return fail(ECONNRESET);
            if (s->ended || s->wsi == nullptr) return 0;
        }
        if (timed_out) return fail(EAGAIN);
        s->receive_wanted = static_cast<std::size_t>(capacity);
        timed_out = s->receivable.wait_until(lock, deadline) == std::cv_status::timeout && Clock::now() >= deadline;
        s->receive_wanted = 0;
    }
}

int zulk_ws_set_timeouts(int session, std::uint64_t send_us, std::uint64_t recv_us) {
    std::shared_ptr<Session> s = find_session(session);
    if (!s) return fail(EINVAL);
    if (send_us != ws_keep_timeout) s->send_timeout_us.store(send_us);
    if (recv_us != ws_keep_timeout) s->recv_timeout_us.store(recv_us);
    return 0;
}

int zulk_ws_release(int session) {
    std::shared_ptr<Session> s;
    {
        Tables& t = tables();
        std::lock_guard lock(t.session_mutex);
        if (session < 0 || session >= ws_session_capacity || !t.sessions[static_cast<std::size_t>(session)]) {
            return fail(EINVAL);
        }
        s = t.sessions[static_cast<std::size_t>(session)];
        if (--s->refs > 0) return 0;
        t.sessions[static_cast<std::size_t>(session)].reset();
    }
    Service& svc = *s->service;
    {
        std::unique_lock lock(svc.mutex);
        s->close_requested = true;
        lock.unlock();
        svc.wake();
        lock.lock();
        // Wait for the send ring to leave and the close to complete, as long as the bytes keep moving: over TLS
        // the ring empties into the channel's queue, which may then take a slow link many seconds to send.
        const auto unsent = [&] { return s->send.used() + (s->tls != nullptr ? queued(*s->tls) : 0); };
        std::size_t left = unsent();
        auto stall_end = Clock::now() + close_stall_limit;
        while (!s->ended && s->wsi != nullptr && !s->broken) {
            if (svc.changed.wait_until(lock, stall_end) == std::cv_status::timeout && Clock::now() >= stall_end) {
                if (unsent() == left) break;
                left = unsent();
                stall_end = Clock::now() + close_stall_limit;
            }
        }
        if (s->wsi != nullptr) {
            // Not closed in time: the service thread drops the connection when it wakes, once the frame that it
            // may be writing out of the send ring has left.
            s->release_waits = true;
            svc.changed.wait(lock, [&] { return !s->writing && !s->reading; });
            s->force_close = true;
            *static_cast<Session**>(lws_wsi_user(s->wsi)) = nullptr;
            std::erase(svc.sessions, s.get());
            svc.doomed.push_back(s->wsi);
            s->wsi = nullptr;
            if (s->tls != nullptr) discard_queue(*s->tls);
            s->tls = nullptr;
            wake_all(svc, *s);
        }
    }
    svc.wake();
    zulk_ws_release_instance(s->instance);
    s->instance = nullptr;
    // The last holder of the session ends a client's service: thread joined, context destroyed. That is this
    // thread, unless another call on the session is still returning.
    return 0;
}

int zulk_ws_shutdown(int session) {
    std::shared_ptr<Session> s = find_session(session);
    if (!s) return fail(EINVAL);
    {
        std::lock_guard lock(s->service->mutex);
        s->close_requested = true;
        s->sendable.notify_all();  // a waiting send fails at once
    }
    s->service->wake();
    return 0;
}

int zulk_ws_socket(int session) {
    std::shared_ptr<Session> s = find_session(session);
    if (!s) return -1;
    std::lock_guard lock(s->service->mutex);
    return s->tls != nullptr ? socket_of(*s->tls) : s->fd;
}

bool zulk_ws_addresses(int session, ivra::platform::SocketAddress& local, ivra::platform::SocketAddress& peer) {
    std::shared_ptr<Session> s = find_session(session);
    if (!s) return false;
    std::lock_guard lock(s->service->mutex);
    local = s->local_address;
    peer = s->peer_address;
    return true;
}

bool zulk_ws_closed(int session) {
    std::shared_ptr<Session> s = find_session(session);
    if (!s) return false;
    std::lock_guard lock(s->service->mutex);
    return s->ended || s->broken;
}

std::uint16_t zulk_ws_port(int session) {
    std::shared_ptr<Session> s = find_session(session);
    return s ? s->port : 0;
}

bool zulk_ws_cipher(int session, std::string& name, std::string& description) {
    std::shared_ptr<Session> s = find_session(session);
    if (!s) return false;
    std::lock_guard lock(s->service->mutex);
    name = s->cipher_name;
    description = s->cipher_description;
    return !name.empty();
}

WsListenerHandle zulk_ws_listen(const char* address, std::uint16_t port, const char* certificate_file,
                                const char* key_file) {
    std::shared_ptr<Service> svc = ws::make_service(nullptr, address, port, certificate_file, key_file);
    if (!svc) return nullptr;
    try {
        svc->start();
        return WsListenerHandle(new WsListener{std::move(svc)});
    } catch (const std::exception&) {
        return nullptr;
    }
}

std::uint16_t zulk_ws_listen_port(WsListener* listener) {
    if (listener == nullptr) return 0;
    lws_vhost* vhost = lws_get_vhost_by_name(listener->service->context, "default");
    return vhost != nullptr ? static_cast<std::uint16_t>(lws_get_vhost_listen_port(vhost)) : 0;
}

int zulk_ws_accept(WsListener* listener, std::uint64_t timeout_us) {
    if (listener == nullptr) return fail(EINVAL);
    Service& svc = *listener->service;
    std::unique_lock lock(svc.mutex);
    const auto ready = [&] { return !svc.accepted.empty(); };
    if (timeout_us == 0) {
        svc.changed.wait(lock, ready);
    } else if (!svc.changed.wait_for(lock, std::chrono::microseconds(timeout_us), ready)) {
        return fail(EAGAIN);
    }
    const int session = svc.accepted.front();
    svc.accepted.pop_front();
    return session;
}

void WsListenerCloser::operator()(WsListener* listener) const {
    std::default_delete<WsListener>()(listener);
}

}  // namespace kyv::zulk
