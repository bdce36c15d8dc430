// The library's service callbacks of the WebSocket variant: the service thread's side of every connection, and the
// library contexts that clients and listeners run.
#include "zulk/ws_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libwebsockets.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "zulk/ws_frame.h"
#include "zulk/ws_log.h"

namespace kyv::zulk::ws {

namespace {

constexpr int accept_ring_limit = 30;
// The room a frame over TLS needs in the channel's queue: its records, and what the library may write besides.
constexpr std::size_t tls_frame_room = 2 * write_chunk;
// What one read of a connection whose frames the service reads itself takes at most, and how many such reads in a
// row it makes before it looks after its other work.
constexpr std::size_t staging_size = 262'144;
constexpr int read_rounds = 4;

int read_frames(Service& svc, lws* wsi);

}  // namespace

Session::Session() : write_buffer(std::make_unique_for_overwrite<std::uint8_t[]>(LWS_PRE + write_chunk)) {}

void Service::start() {
    thread = std::thread([this] { run(); });
}

void Service::run() {
    ws_log("start thread_service: id = %d\n", static_cast<int>(::gettid()));
    while (!stop.load()) {
        if (lws_service(context, 0) < 0) break;
        read_buffered();
        read_direct();
    }
    ws_log("exit thread_service: id = %d\n", static_cast<int>(::gettid()));
}

void Service::read_buffered() {
    struct Turn {
        const Session* session;
        int fd;
        std::uint64_t until;  // what the TLS layer will have taken once it has read what the channel holds now
    };
    std::vector<Turn> turns;
    {
        std::lock_guard lock(mutex);
        for (const Session* s : sessions) {
            if (s->wsi == nullptr || s->tls == nullptr || s->rx_paused || s->direct) continue;
            const ChannelReads reads = channel_reads(*s->tls);
            if (reads.held > 0) turns.push_back({s, s->fd, reads.taken + reads.held});
        }
    }
    // Whether the turn's connection is still open, as it may close inside the library's read, its channel with it.
    // Called with the mutex held.
    const auto still_open = [this](const Turn& turn) {
        const Session* s = turn.session;
        return std::ranges::find(sessions, s) != sessions.end() && s->wsi != nullptr && s->fd == turn.fd &&
               s->tls != nullptr;
    };
    for (const Turn& turn : turns) {
        for (;;) {
            std::uint64_t before = 0;
            {
                std::lock_guard lock(mutex);
                if (!still_open(turn) || turn.session->rx_paused) break;
                before = channel_reads(*turn.session->tls).taken;
                if (before >= turn.until) break;
            }
            lws_pollfd readable{};
            readable.fd = turn.fd;
            readable.events = POLLIN;
            readable.revents = POLLIN;
            if (lws_service_fd(context, &readable) < 0) return;
            std::lock_guard lock(mutex);
            // Where the library did not read, its poll sees the rest: the channel's event stays set.
            if (!still_open(turn) || channel_reads(*turn.session->tls).taken == before) break;
        }
    }
}

void Service::read_direct() {
    std::vector<lws*> connections;
    {
        std::lock_guard lock(mutex);
        for (const Session* s : sessions) {
            if (s->direct && s->tls != nullptr && s->wsi != nullptr && !s->rx_paused && !s->read_ended)
                connections.push_back(s->wsi);
        }
    }
    // Only this thread closes a connection, and a release that gives one up leaves it to this thread: each stays.
    for (lws* wsi : connections) read_frames(*this, wsi);
}

void Service::wake() {
    if (context != nullptr) lws_cancel_service(context);
}

void ServiceWaker::wake() {
    std::lock_guard lock(mutex);
    if (context != nullptr) lws_cancel_service(context);
}

void Service::shut_down() {
    stop.store(true);
    wake();
    if (thread.joinable()) thread.join();
    {
        std::lock_guard lock(waker->mutex);
        waker->context = nullptr;
    }
    if (context != nullptr) lws_context_destroy(context);
    context = nullptr;
    if (client_tls != nullptr) SSL_CTX_free(client_tls);
    client_tls = nullptr;
}

// Everyone who waits on the session: its connection ended, broke or is being given up.
void wake_all(Service& svc, Session& s) {
    s.sendable.notify_all();
    s.receivable.notify_all();
    svc.changed.notify_all();
}

namespace {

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

// The library reads a client's frames a byte at a time. Once the handshake is done, and where the library holds
// nothing past it, the library reads no more and the service reads the frames itself (read_frames): over TLS out of
// the channel, which then wakes the service for each read, else through a second descriptor of the socket that the
// library watches for it. Where it cannot, the library goes on reading. Called with the service mutex held.
void take_over_reading(Service& svc, Session& s, lws* wsi) {
    if (lws_service_adjust_timeout(svc.context, 1, 0) == 0) return;  // bytes past the handshake wait in the library
    if (lws_is_ssl(wsi) != 0 && s.tls == nullptr) return;
    try {
        s.staging = std::make_unique_for_overwrite<std::uint8_t[]>(staging_size);
    } catch (const std::bad_alloc&) {
        return;
    }
    if (s.tls != nullptr) {
        wake_on_reads(*s.tls);
    } else {
        const int fd = ::fcntl(s.fd, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return;
        lws_sock_file_fd_type watched{};
        watched.filefd = fd;
        s.reader = lws_adopt_descriptor_vhost(lws_get_vhost(wsi), LWS_ADOPT_RAW_FILE_DESC, watched, protocol_name, wsi);
        if (s.reader == nullptr) {
            // The library closes the descriptor only where it had begun to watch it.
            if (::fcntl(fd, F_GETFD) != -1) ::close(fd);
            return;
        }
    }
    s.direct = true;
    lws_rx_flow_control(wsi, 0);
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
    if (lws_is_ssl(wsi)) s->tls = add_tls_buffer(lws_get_ssl(wsi), [waker = svc.waker] { waker->wake(); });
    // Over TLS a frame of 131,072 bytes with its header fills whole records: 8 of the largest size, not 8 and one
    // of 10 or 14 bytes.
    if (lws_is_ssl(wsi)) frame_payload_for_tls(*s, svc.client);
    if (svc.client) take_over_reading(svc, *s, wsi);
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

// A write failed: the bytes are lost and the connection cannot go on. Called with the service mutex held.
int broke(Service& svc, Session& s) {
    s.broken = true;
    wake_all(svc, s);
    return -1;
}

// Writes a client's control frame: false when it could not. Service thread, with the service mutex held.
bool write_control(Session& s, lws* wsi, std::uint8_t first_byte, std::span<const std::uint8_t> payload) {
    std::uint8_t* at = s.write_buffer.get() + LWS_PRE;
    const std::ptrdiff_t header = client_frame(at, payload, {}, first_byte);
    if (header < 0) return false;
    const std::size_t size = payload.size() + static_cast<std::size_t>(header);
    return lws_write(wsi, at - header, size, LWS_WRITE_RAW) == static_cast<int>(size);
}

// What the server's frames ask of a client whose frames the service reads: -1 when the connection is to go, 1 when
// a frame went out, 0 when nothing was to do. Service thread, with the service mutex held.
int answer_frames(Service& svc, Session& s, lws* wsi) {
    if (s.frames.closed()) {
        // A close is answered with its own status, and the connection goes.
        if (!write_control(s, wsi, close_frame, s.frames.close_status())) return broke(svc, s);
        return -1;
    }
    std::vector<std::uint8_t> ping;
    if (!s.frames.take_ping(ping)) return 0;
    if (!write_control(s, wsi, pong_frame, ping)) return broke(svc, s);
    lws_callback_on_writable(wsi);
    return 1;
}

// Reading pauses while the receive ring has too little room; a reader that takes enough resumes it. Called with
// the service mutex held.
void pause_reading(Session& s) {
    s.rx_paused = true;
    if (s.reader != nullptr) lws_rx_flow_control(s.reader, 0);
    if (s.receive_wanted > 0) s.receivable.notify_all();
}

// Reads what a connection holds, up to the room in its receive ring, and takes its frames apart, a few reads at a
// time: the payload goes straight into the ring, outside the lock, and a control frame or the end of the stream
// asks for a writable callback, where it is answered. Service thread; -1 when nobody reads the connection any more.
int read_frames(Service& svc, lws* wsi) {
    for (int round = 0; round < read_rounds; ++round) {
        Session* s = nullptr;
        WsRing::Pieces<std::uint8_t> room;
        {
            std::lock_guard lock(svc.mutex);
            s = wsi != nullptr ? session_of(wsi, lws_wsi_user(wsi)) : nullptr;
            if (s == nullptr || !s->direct) return -1;
            if (s->read_ended || s->frames.ended()) {
                // Nothing more is read: a watched socket that still holds bytes is no longer watched.
                if (s->reader != nullptr) lws_rx_flow_control(s->reader, 0);
                return 0;
            }
            if (s->rx_paused) return 0;
            if (s->receive.room() < pause_room) {
                pause_reading(*s);
                return 0;
            }
            room = s->receive.free_pieces(std::min(staging_size, s->receive.room()));
            s->reading = true;
        }
        // The payload of a read is never more than the read, which is never more than the room.
        const std::size_t want = room.first.size() + room.second.size();
        std::uint8_t* staging = s->staging.get();
        std::size_t got = 0;
        bool end = false;
        if (s->tls != nullptr) {
            SSL* ssl = lws_get_ssl(wsi);
            while (got < want) {
                ERR_clear_error();
                const int n =
                    SSL_read(ssl, staging + got, static_cast<int>(std::min<std::size_t>(want - got, INT_MAX)));
                if (n > 0) {
                    got += static_cast<std::size_t>(n);
                    continue;
                }
                const int error = SSL_get_error(ssl, n);
                end = error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE;
                break;
            }
        } else {
            const ssize_t n = ::recv(s->fd, staging, want, MSG_DONTWAIT);
            if (n > 0) got = static_cast<std::size_t>(n);
            end = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
        }
        std::size_t taken = 0;
        s->frames.read({staging, got}, [&](std::span<const std::uint8_t> payload) {
            while (!payload.empty()) {
                const std::span<std::uint8_t> free = taken < room.first.size()
                                                         ? room.first.subspan(taken)
                                                         : room.second.subspan(taken - room.first.size());
                const std::size_t n = std::min(payload.size(), free.size());
                if (n == 0) break;
                std::memcpy(free.data(), payload.data(), n);
                payload = payload.subspan(n);
                taken += n;
            }
        });
        std::lock_guard lock(svc.mutex);
        s->receive.commit_write(taken);
        s->reading = false;
        if (s->release_waits) svc.changed.notify_all();
        if (end) s->read_ended = true;
        if (end || s->frames.ended() || s->frames.ping_waits()) lws_callback_on_writable(wsi);
        if (s->receive_wanted > 0 && (taken > 0 || end || s->frames.ended())) s->receivable.notify_all();
        if (got < want || end) return 0;
    }
    // More may wait: over TLS the service comes back at once (a watched socket stays readable of itself).
    if (lws_is_ssl(wsi) != 0) svc.wake();
    return 0;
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
        // Where the service reads the frames, a stream that ended or broke the protocol ends the connection at once.
        if (s->direct && (s->read_ended || s->frames.failed())) return -1;
        // Over TLS a frame is written only while the channel's queue has room for it, and for what the library
        // writes besides; else the channel wakes the service once it has.
        if (s->tls != nullptr) {
            const Queue queue = queue_room(*s->tls, tls_frame_room);
            if (queue == Queue::failed) {
                ws_log("ERROR %d writing to ws socket\n", -1);
                return broke(svc, *s);
            }
            if (queue == Queue::waiting) return 0;
        }
        if (s->direct) {
            const int answered = answer_frames(svc, *s, wsi);
            if (answered != 0) return answered < 0 ? -1 : 0;
        }
        n = std::min(s->send.used(), s->frame_payload);
        if (n == 0) {
            if (!s->close_requested) return 0;
            // The close follows the last frame out of the queue.
            if (s->tls != nullptr && queue_room(*s->tls, 0) != Queue::ready) return 0;
            ws_log("session closing: sock = %d, wsi = %p\n", s->fd, static_cast<void*>(wsi));
            if (s->direct) {
                // The close frame goes out as the client's own, as the library has stopped at the handshake; the
                // connection then goes at once, as the library would let it go.
                static constexpr std::uint8_t normal_closure[] = {0x03, 0xe8};
                if (!write_control(*s, wsi, close_frame, normal_closure)) return broke(svc, *s);
                return -1;
            }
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
    if (written < static_cast<int>(n)) return broke(svc, *s);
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
        s->tls = nullptr;
        s->reader = nullptr;
        s->ended = true;
        std::erase(svc.sessions, s);
        *static_cast<Session**>(user) = nullptr;
        wake_all(svc, *s);
    }
    if (svc.client) svc.stop.store(true);
    svc.changed.notify_all();
}

// The library stopped watching a socket whose frames the service reads, as it hung up: the connection goes.
void on_reader_closed(Service& svc, lws* reader) {
    std::lock_guard lock(svc.mutex);
    for (Session* s : svc.sessions) {
        if (s->reader != reader) continue;
        s->reader = nullptr;
        s->read_ended = true;
        if (s->wsi != nullptr) lws_callback_on_writable(s->wsi);
    }
}

void on_wait_cancelled(Service& svc) {
    std::lock_guard lock(svc.mutex);
    for (lws* wsi : svc.doomed) lws_callback_on_writable(wsi);
    for (Session* s : svc.sessions) {
        if (s->wsi == nullptr) continue;
        if (s->resume_wanted) {
            s->resume_wanted = false;
            s->rx_paused = false;
            if (!s->direct) {
                lws_rx_flow_control(s->wsi, 1);
            } else if (s->reader != nullptr) {
                lws_rx_flow_control(s->reader, 1);
            }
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
            std::string text = in != nullptr ? std::string(static_cast<const char*>(in), length) : "";
            // A refused certificate reaches the library as a bare TLS error: the verification says which check failed.
            if (SSL* ssl = wsi != nullptr ? lws_get_ssl(wsi) : nullptr; ssl != nullptr) {
                if (const long verified = SSL_get_verify_result(ssl); verified != X509_V_OK)
                    text = std::string("certificate verify failed: ") + X509_verify_cert_error_string(verified);
            }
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
        case LWS_CALLBACK_RAW_RX_FILE:
            return read_frames(*svc, lws_get_parent(wsi));
        case LWS_CALLBACK_RAW_CLOSE_FILE:
            on_reader_closed(*svc, wsi);
            return 0;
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
    {protocol_name, zulk_ws_protocol_callback, sizeof(Session*), write_chunk, 0, nullptr, write_chunk},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

}  // namespace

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
    svc->waker->context = svc->context;
    return svc;
}

}  // namespace kyv::zulk::ws
