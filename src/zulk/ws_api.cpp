// Connections of the WebSocket variant. A Service is one library context with its service thread: a client
// connection has one of its own, a listener one for all the sessions it accepts. The service's mutex guards its
// session list and every field of its sessions marked below, rings included; the session table has a mutex of its
// own, and no thread holds both. Callers wake the service thread with lws_cancel_service: its
// LWS_CALLBACK_EVENT_WAIT_CANCELLED asks for writable callbacks where a send ring holds bytes or a close waits, and
// resumes reading where a paused receive ring has room again. The service thread wakes a session's waiting reader
// or sender through the session's own condition, and only when there is enough to do: a frame's end, what the
// reader asked for, half a send ring of room. The bytes of a message are copied into and out of the rings without
// the lock, so that the caller and the service thread copy at the same time.
//
// Proxy authentication: the library tunnels through a proxy by CONNECT and sends Basic credentials given in the
// proxy text, but reports a refusal with 407 only as a connection error without the challenges. The first connect
// goes without credentials. On a refusal the connect sends a CONNECT of its own to read the status and the
// challenges, takes the credentials of the proxy text or asks the credential handler (or the instance's cache), and
// connects once more: by Digest (through a loopback tunnel that adds the header, see proxy_tunnel.h) when the proxy
// offers it, else by Basic when the proxy offers that; credentials go by no scheme the proxy did not offer. A
// second refusal ends the connect.
#include "zulk/ws_api.h"

#include <arpa/inet.h>
#include <libwebsockets.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/bytes.h"
#include "runtime/log.h"
#include "zulk/ws_frame.h"
#include "zulk/ws_log.h"
#include "zulk/ws_proxy.h"
#include "zulk/ws_ring.h"

namespace kyv::zulk {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t write_chunk = 131'072;
// Reading from the network pauses while the receive ring has less room than this, and resumes at twice as much.
constexpr std::size_t pause_room = 4 * write_chunk;
// An orderly close gives up when its send ring has not moved for this long.
constexpr auto close_stall_limit = std::chrono::seconds(10);
constexpr int accept_ring_limit = 30;

struct Service;

struct Session {
    int number = -1;
    std::shared_ptr<Service> service;
    WsInstance* instance = nullptr;  // a client's own instance, released with the session
    std::uint16_t port = 0;
    std::atomic<std::uint64_t> send_timeout_us{0};
    std::atomic<std::uint64_t> recv_timeout_us{0};
    int refs = 1;  // guarded by the table mutex
    // Guarded by the service mutex:
    lws* wsi = nullptr;
    int fd = -1;  // while the connection is open
    ivra::platform::SocketAddress local_address;
    ivra::platform::SocketAddress peer_address;
    std::size_t frame_payload = write_chunk;  // the most one frame carries
    bool ended = false;                       // the library closed the connection
    bool broken = false;                      // a write failed
    bool close_requested = false;
    bool force_close = false;
    bool rx_paused = false;
    bool resume_wanted = false;
    // A caller copies into the send ring, or out of the receive ring, without the lock: one at a time each.
    bool sending = false;
    bool receiving = false;
    bool writing = false;                // the service thread writes a frame out of the send ring without the lock
    bool release_waits = false;          // a release waits for that frame
    std::size_t send_wanted = 0;         // the room that a waiting sender needs; 0: none waits
    std::size_t receive_wanted = 0;      // the bytes that a waiting reader asked for; 0: none waits
    std::condition_variable sendable;    // room in the send ring, or the end
    std::condition_variable receivable;  // bytes in the receive ring, or the end
    std::string cipher_name;
    std::string cipher_description;
    WsRing send{ws_ring_size};
    WsRing receive{ws_ring_size};
    std::unique_ptr<std::uint8_t[]> write_buffer =
        std::make_unique_for_overwrite<std::uint8_t[]>(LWS_PRE + write_chunk);
    std::unique_ptr<ProxyTunnel> tunnel;  // the connection's way through a Digest proxy, if any
};

enum class ConnectState { connecting, established, failed };

struct Service : std::enable_shared_from_this<Service> {
    lws_context* context = nullptr;
    std::thread thread;
    std::atomic<bool> stop{false};
    bool client = true;
    SSL_CTX* client_tls = nullptr;  // given to the library, freed after its context

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Session*> sessions;  // those with a live connection
    std::vector<lws*> doomed;        // connections of released sessions that did not close in time
    Session* pending = nullptr;      // a client's session while it connects
    ConnectState state = ConnectState::connecting;
    std::string error_text;
    std::deque<int> accepted;  // a listener's new sessions, at most 30

    void start() {
        thread = std::thread([this] { run(); });
    }
    void run() {
        ws_log("start thread_service: id = %d\n", static_cast<int>(::gettid()));
        while (!stop.load())
            if (lws_service(context, 0) < 0) break;
        ws_log("exit thread_service: id = %d\n", static_cast<int>(::gettid()));
    }
    void wake() {
        if (context != nullptr) lws_cancel_service(context);
    }
    // Stops and joins the service thread, then destroys the context: once, from a caller's thread.
    void shut_down() {
        stop.store(true);
        wake();
        if (thread.joinable()) thread.join();
        if (context != nullptr) lws_context_destroy(context);
        context = nullptr;
        if (client_tls != nullptr) SSL_CTX_free(client_tls);
        client_tls = nullptr;
    }
    ~Service() { shut_down(); }
};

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

std::shared_ptr<Session> find_session(int number) {
    if (number < 0 || number >= ws_session_capacity) return nullptr;
    Tables& t = tables();
    std::lock_guard lock(t.session_mutex);
    return t.sessions[static_cast<std::size_t>(number)];
}

// Takes a free entry for `s`, searching from the one after the last handed out; false when all are taken.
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

Session* session_of(lws* wsi, void* user) {
    return wsi != nullptr && user != nullptr ? *static_cast<Session**>(user) : nullptr;
}

void record_cipher(Session& s) {
    SSL* ssl = lws_get_ssl(s.wsi);
    const SSL_CIPHER* cipher = ssl != nullptr ? SSL_get_current_cipher(ssl) : nullptr;
    if (cipher == nullptr) return;
    s.cipher_name = SSL_CIPHER_get_name(cipher);
    if (s.cipher_name.size() > 32) s.cipher_name.resize(32);
    char text[128] = {};
    SSL_CIPHER_description(cipher, text, sizeof text);
    s.cipher_description = text;
    while (!s.cipher_description.empty() && (s.cipher_description.back() == '\n' || s.cipher_description.back() == ' '))
        s.cipher_description.pop_back();
}

void frame_payload_for_tls(Session& s, bool client) {
    const std::size_t header = 2 + 8 + (client ? 4 : 0);  // a frame of 65,536 bytes or more, masked by a client
    s.frame_payload = write_chunk - header;
}

// A connection is up: the session takes its library handle.
int on_established(Service& svc, lws* wsi, void* user) {
    std::shared_ptr<Session> created;
    Session* s = nullptr;
    if (svc.client) {
        std::lock_guard lock(svc.mutex);
        s = svc.pending;
    } else {
        try {
            created = std::make_shared<Session>();
        } catch (const std::bad_alloc&) {
            ws_log("malloc failed\n");
            return -1;
        }
        created->service = svc.shared_from_this();
        if (!zulk_ws_new_session(created)) return -1;
        s = created.get();
    }
    if (s == nullptr) return -1;
    ws_log("LWS_CALLBACK_ESTABLISHED: wsi = %p, session_data = %p, fd = %d\n", static_cast<void*>(wsi), user,
           static_cast<int>(lws_get_socket_fd(wsi)));
    std::lock_guard lock(svc.mutex);
    *static_cast<Session**>(user) = s;
    s->wsi = wsi;
    s->fd = static_cast<int>(lws_get_socket_fd(wsi));
    // The addresses are read here, while the descriptor is surely this connection's.
    ivra::platform::local_address(s->fd, s->local_address);
    ivra::platform::peer_address(s->fd, s->peer_address);
    record_cipher(*s);
    // Over TLS a frame of 131,072 bytes with its header fills whole records: 8 of the largest size, not 8 and one
    // of 10 or 14 bytes.
    if (lws_is_ssl(wsi)) frame_payload_for_tls(*s, svc.client);
    svc.sessions.push_back(s);
    if (svc.client) {
        svc.state = ConnectState::established;
    } else {
        if (static_cast<int>(svc.accepted.size()) >= accept_ring_limit) {
            ws_log("accepted_enqueue failed\n");
            svc.sessions.pop_back();
            *static_cast<Session**>(user) = nullptr;
            leave_session(created->number);
            return -1;
        }
        svc.accepted.push_back(s->number);
    }
    if (!s->send.empty()) lws_callback_on_writable(wsi);
    svc.changed.notify_all();
    return 0;
}

// Everyone who waits on the session: its connection ended, broke or is being given up.
void wake_all(Service& svc, Session& s) {
    s.sendable.notify_all();
    s.receivable.notify_all();
    svc.changed.notify_all();
}

int on_writeable(Service& svc, lws* wsi, void* user) {
    std::size_t n;
    Session* s;
    WsRing::Pieces<const std::uint8_t> bytes;
    {
        std::lock_guard lock(svc.mutex);
        s = session_of(wsi, user);
        if (std::find(svc.doomed.begin(), svc.doomed.end(), wsi) != svc.doomed.end()) return -1;
        if (s == nullptr) {
            ws_log("invalid: LWS_CALLBACK_WRITEABLE: wsi = %p, session_data = %p\n", static_cast<void*>(wsi), user);
            return 0;
        }
        n = std::min(s->send.used(), s->frame_payload);
        if (n == 0) {
            if (!s->close_requested) return 0;
            ws_log("session closing: sock = %d, wsi = %p\n", s->fd, static_cast<void*>(wsi));
            lws_close_reason(wsi, LWS_CLOSE_STATUS_NORMAL, nullptr, 0);
            return -1;
        }
        // The bytes are copied out without the lock (a sender meanwhile fills only the free part of the ring), and
        // a release waits for the frame to be written before it takes the session away.
        bytes = s->send.unread_pieces(n);
        s->writing = true;
    }
    std::uint8_t* payload = s->write_buffer.get() + LWS_PRE;
    std::ptrdiff_t frame = 0;
    if (svc.client) {
        frame = client_frame(payload, bytes.first, bytes.second);
    } else {
        std::memcpy(payload, bytes.first.data(), bytes.first.size());
        std::memcpy(payload + bytes.first.size(), bytes.second.data(), bytes.second.size());
    }
    {
        std::lock_guard lock(svc.mutex);
        s->send.commit_read(n);
        // A send that waits for room is woken once half the ring is free (or the room it needs, if more), not for
        // every frame that leaves: it then finds room for several messages, and the two threads do not take turns
        // a frame at a time.
        if (s->send_wanted > 0 && s->send.room() >= std::max(s->send_wanted, ws_ring_size / 2)) {
            s->sendable.notify_all();
        }
    }
    int written = -1;
    if (frame < 0) {
        ws_log("frame mask generation failed\n");
    } else if (svc.client) {
        written = lws_write(wsi, payload - frame, n + static_cast<std::size_t>(frame), LWS_WRITE_RAW);
        if (written >= frame) written -= static_cast<int>(frame);
    } else {
        written = lws_write(wsi, payload, n, LWS_WRITE_BINARY);
    }
    std::lock_guard lock(svc.mutex);
    s->writing = false;
    if (frame >= 0 && written < static_cast<int>(n)) {
        if (written < 0) {
            ws_log("ERROR %d writing to ws socket\n", written);
        } else {
            ws_log("incomplete send: %d(%d)\n", written, static_cast<int>(n));
        }
    }
    if (written < static_cast<int>(n)) {
        s->broken = true;  // the bytes are lost: the connection cannot go on
        wake_all(svc, *s);
        return -1;
    }
    if (s->release_waits) svc.changed.notify_all();
    lws_callback_on_writable(wsi);
    return 0;
}

int on_receive(Service& svc, lws* wsi, void* user, const void* in, std::size_t length) {
    std::unique_lock lock(svc.mutex);
    Session* s = session_of(wsi, user);
    if (s == nullptr) {
        ws_log("invalid: LWS_CALLBACK_RECEIVE: wsi = %p, session_data = %p\n", static_cast<void*>(wsi), user);
        return 0;
    }
    const bool frame_end = lws_remaining_packet_payload(wsi) == 0;
    auto from = static_cast<const std::uint8_t*>(in);
    while (length > 0) {
        const std::size_t n = s->receive.write(from, length);
        from += n;
        length -= n;
        if (length == 0) break;
        // Only a frame larger than the pause margin gets here; wait for the reader rather than drop bytes.
        if (s->receive_wanted > 0) s->receivable.notify_all();
        svc.changed.wait_for(lock, std::chrono::milliseconds(16));
        s = session_of(wsi, user);  // a release while this waited takes the session away
        if (s == nullptr) return -1;
    }
    if (!s->rx_paused && s->receive.room() < pause_room) {
        s->rx_paused = true;
        lws_rx_flow_control(wsi, 0);
    }
    // A waiting reader is woken at the end of each frame, once the ring holds what it asked for, or when reading
    // pauses; not for every piece of a frame (over TLS, every record of 16 KiB): the rest of a frame is on its
    // way, as a peer writes each frame whole.
    if (s->receive_wanted > 0 && (frame_end || s->rx_paused || s->receive.used() >= s->receive_wanted)) {
        s->receivable.notify_all();
    }
    return 0;
}

void on_closed(Service& svc, lws* wsi, void* user) {
    ws_log("LWS_CALLBACK_CLOSED: wsi = %p, session_data = %p\n", static_cast<void*>(wsi), user);
    std::lock_guard lock(svc.mutex);
    std::erase(svc.doomed, wsi);
    Session* s = session_of(wsi, user);
    if (s != nullptr) {
        s->wsi = nullptr;
        s->fd = -1;
        s->ended = true;
        std::erase(svc.sessions, s);
        *static_cast<Session**>(user) = nullptr;
        wake_all(svc, *s);
    }
    if (svc.client) svc.stop.store(true);
    svc.changed.notify_all();
}

void on_wait_cancelled(Service& svc) {
    std::lock_guard lock(svc.mutex);
    for (lws* wsi : svc.doomed) lws_callback_on_writable(wsi);
    for (Session* s : svc.sessions) {
        if (s->wsi == nullptr) continue;
        if (s->resume_wanted) {
            s->resume_wanted = false;
            s->rx_paused = false;
            lws_rx_flow_control(s->wsi, 1);
        }
        if (!s->send.empty() || s->close_requested) lws_callback_on_writable(s->wsi);
    }
}

int zulk_ws_protocol_callback(lws* wsi, lws_callback_reasons reason, void* user, void* in, std::size_t length) {
    lws_context* context = wsi != nullptr ? lws_get_context(wsi) : nullptr;
    auto* svc = context != nullptr ? static_cast<Service*>(lws_context_user(context)) : nullptr;
    if (svc == nullptr) return 0;
    switch (reason) {
        case LWS_CALLBACK_ESTABLISHED:
        case LWS_CALLBACK_CLIENT_ESTABLISHED:
            return on_established(*svc, wsi, user);
        case LWS_CALLBACK_CLIENT_CONNECTION_ERROR: {
            const std::string text = in != nullptr ? std::string(static_cast<const char*>(in), length) : "";
            ws_log("LWS_CALLBACK_CLIENT_CONNECTION_ERROR: wsi = %p, session_data = %p\n", static_cast<void*>(wsi),
                   user);
            ws_log("%s\n", text.c_str());
            std::lock_guard lock(svc->mutex);
            svc->state = ConnectState::failed;
            svc->error_text = text;
            svc->stop.store(true);
            svc->changed.notify_all();
            return 0;
        }
        case LWS_CALLBACK_CLOSED:
        case LWS_CALLBACK_CLIENT_CLOSED:
            on_closed(*svc, wsi, user);
            return 0;
        case LWS_CALLBACK_RECEIVE:
        case LWS_CALLBACK_CLIENT_RECEIVE:
            return on_receive(*svc, wsi, user, in, length);
        case LWS_CALLBACK_CLIENT_WRITEABLE:
        case LWS_CALLBACK_SERVER_WRITEABLE:
            return on_writeable(*svc, wsi, user);
        case LWS_CALLBACK_EVENT_WAIT_CANCELLED:
            on_wait_cancelled(*svc);
            return 0;
        case LWS_CALLBACK_PROTOCOL_INIT:
            ws_log("LWS_CALLBACK_PROTOCOL_INIT: wsi = %p, session_data = %p\n", static_cast<void*>(wsi), user);
            return 0;
        case LWS_CALLBACK_PROTOCOL_DESTROY:
            ws_log("LWS_CALLBACK_PROTOCOL_DESTROY: wsi = %p, session_data = %p\n", static_cast<void*>(wsi), user);
            return 0;
        default:
            ws_log("reason = %d, wsi = %p\n", static_cast<int>(reason), static_cast<void*>(wsi));
            return 0;
    }
}

const lws_protocols protocols[] = {
    {"ws_api", zulk_ws_protocol_callback, sizeof(Session*), write_chunk, 0, nullptr, write_chunk},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

// A context for one client connection or one listener; null when the library refuses.
std::shared_ptr<Service> make_service(const WsSettings* client, const char* address, int port,
                                      const char* certificate_file, const char* key_file) {
    quiet_library_log();
    auto svc = std::make_shared<Service>();
    svc->client = client != nullptr;
    lws_context_creation_info info{};
    info.port = client != nullptr ? CONTEXT_PORT_NO_LISTEN : port;
    info.iface = address;
    // With IPv6 on, the library takes an IPv4 address for no interface and listens on every address: an IPv4
    // listener is made IPv4 only, so that it listens where it was asked to.
    in_addr ipv4{};
    if (client == nullptr && address != nullptr && ::inet_pton(AF_INET, address, &ipv4) == 1)
        info.options |= LWS_SERVER_OPTION_DISABLE_IPV6;
    info.protocols = protocols;
    info.pt_serv_buf_size = write_chunk;
    info.fd_limit_per_thread = client != nullptr ? 3 : 0;
    info.user = svc.get();
    info.gid = -1;
    info.uid = -1;
    if (client != nullptr) {
        // A proxy address of its own keeps the library from taking http_proxy from the environment; the one the
        // connect chose is set afterwards.
        info.http_proxy_address = "";
        info.connect_timeout_secs = client->connect_timeout_seconds;
        if (client->tls) {
            // The TLS context is ours: the library would load the system's trust store into one of its own and,
            // in this version, not always free it.
            SSL_CTX* tls = SSL_CTX_new(TLS_client_method());
            if (tls == nullptr) return nullptr;
            svc->client_tls = tls;
            SSL_CTX_set_options(tls, static_cast<std::uint64_t>(client->tls_options));
            const bool ca_loaded = client->ca_file.empty()
                                       ? SSL_CTX_set_default_verify_paths(tls) == 1
                                       : SSL_CTX_load_verify_locations(tls, client->ca_file.c_str(), nullptr) == 1;
            if (!ca_loaded ||
                (!client->cipher_list.empty() && SSL_CTX_set_cipher_list(tls, client->cipher_list.c_str()) != 1) ||
                (!client->cipher_suites.empty() && SSL_CTX_set_ciphersuites(tls, client->cipher_suites.c_str()) != 1)) {
                ws_log("lws init failed\n");
                return nullptr;
            }
            info.options |= LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
            info.provided_client_ssl_ctx = tls;
        }
    } else if (certificate_file != nullptr && key_file != nullptr) {
        info.options |= LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
        info.ssl_cert_filepath = certificate_file;
        info.ssl_private_key_filepath = key_file;
        // A listener makes no client connections: an empty client context of our own keeps the library from
        // loading the system's trust store into one that it never frees.
        svc->client_tls = SSL_CTX_new(TLS_client_method());
        info.provided_client_ssl_ctx = svc->client_tls;
    }
    static std::mutex creation_mutex;
    std::lock_guard lock(creation_mutex);
    svc->context = lws_create_context(&info);
    if (svc->context == nullptr) {
        printf("lws init failed\n");
        return nullptr;
    }
    return svc;
}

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
    std::shared_ptr<Service> svc = make_service(&inst.settings, nullptr, 0, nullptr, nullptr);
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
    ci.protocol = protocols[0].name;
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
        if (authenticated || configured.empty() || !proxy_refused(error_text)) break;
        if (!prepare_authenticated_attempt(proxy, address, instance->credentials, handler, proxy_text, tunnel)) break;
        authenticated = true;
    }
    ws_log("connect failed\n");
    zulk_ws_release_instance(instance);
    return fail(EINVAL);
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
        // Wait for the send ring to leave and the close to complete, as long as the ring keeps moving.
        std::size_t left = s->send.used();
        auto stall_end = Clock::now() + close_stall_limit;
        while (!s->ended && s->wsi != nullptr && !s->broken) {
            if (svc.changed.wait_until(lock, stall_end) == std::cv_status::timeout && Clock::now() >= stall_end) {
                if (s->send.used() == left) break;
                left = s->send.used();
                stall_end = Clock::now() + close_stall_limit;
            }
        }
        if (s->wsi != nullptr) {
            // Not closed in time: the service thread drops the connection when it wakes, once the frame that it
            // may be writing out of the send ring has left.
            s->release_waits = true;
            svc.changed.wait(lock, [&] { return !s->writing; });
            s->force_close = true;
            *static_cast<Session**>(lws_wsi_user(s->wsi)) = nullptr;
            std::erase(svc.sessions, s.get());
            svc.doomed.push_back(s->wsi);
            s->wsi = nullptr;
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
    return s->fd;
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
    std::shared_ptr<Service> svc = make_service(nullptr, address, port, certificate_file, key_file);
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
