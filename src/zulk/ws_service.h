// Connections of the WebSocket variant, as the library's service callbacks (ws_service.cpp) and the session calls
// (ws_api.cpp) share them. A Service is one library context with its service thread: a client connection has one of its
// own, a listener one for all the sessions it accepts. The service's mutex guards its session list and every field of
// its sessions marked below, rings included; the session table has a mutex of its own, and no thread holds both.
// Callers wake the service thread with lws_cancel_service: its LWS_CALLBACK_EVENT_WAIT_CANCELLED asks for writable
// callbacks where a send ring holds bytes or a close waits, and resumes reading where a paused receive ring has room
// again. The service thread wakes a session's waiting reader or sender through the session's own condition, and only
// when there is enough to do: a frame's end, what the reader asked for, half a send ring of room. The bytes of a
// message are copied into and out of the rings without the lock, so that the caller and the service thread copy at the
// same time.
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "zulk/proxy_tunnel.h"
#include "zulk/ws_api.h"
#include "zulk/ws_frame.h"
#include "zulk/ws_ring.h"
#include "zulk/ws_tls_buffer.h"

struct lws;
struct lws_context;

namespace kyv::zulk::ws {

inline constexpr std::size_t write_chunk = 131'072;
// Reading from the network pauses while the receive ring has less room than this, and resumes at twice as much.
inline constexpr std::size_t pause_room = 4 * write_chunk;

struct Service;

struct Session {
    Session();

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
    std::shared_ptr<TlsBuffer> tls;           // over TLS, while the connection is open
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
    // Once a client's handshake is done the service reads its frames itself (read_frames), and the library no more:
    bool direct = false;
    bool reading = false;     // the service thread fills the receive ring without the lock
    bool read_ended = false;  // the stream ended or failed: the connection goes
    lws* reader = nullptr;    // without TLS, the library's watch on a second descriptor of the socket
    std::string cipher_name;
    std::string cipher_description;
    WsRing send{ws_ring_size};
    WsRing receive{ws_ring_size};
    std::unique_ptr<std::uint8_t[]> write_buffer;  // the library's head room, then one frame's payload
    std::unique_ptr<ProxyTunnel> tunnel;           // the connection's way through a Digest proxy, if any
    // The service thread's alone, once the frames are read here:
    FrameReader frames;
    std::unique_ptr<std::uint8_t[]> staging;  // what one read takes, before its frames are taken apart
};

enum class ConnectState { connecting, established, failed };

// Wakes a service's thread from a thread of no session, such as a TLS connection's channel, for as long as the
// context lives.
struct ServiceWaker {
    std::mutex mutex;
    lws_context* context = nullptr;  // null once the context is being destroyed
    void wake();
};

struct Service : std::enable_shared_from_this<Service> {
    lws_context* context = nullptr;
    std::shared_ptr<ServiceWaker> waker = std::make_shared<ServiceWaker>();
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

    void start();
    void run();
    // Has the library read what the TLS channels hold, without a poll before each record: the channels' events show
    // the library's poll that they hold bytes, but a round of the library's service reads one record of a connection.
    void read_buffered();
    // Reads the frames of the TLS connections whose frames the service reads itself.
    void read_direct();
    // Wakes the service thread (lws_cancel_service).
    void wake();
    // Stops and joins the service thread, then destroys the context: once, from a caller's thread.
    void shut_down();
    ~Service() { shut_down(); }
};

// The session table, kept by the session calls: takes a free entry for `s`, searching from the one after the last
// handed out (false when all are taken), and gives an entry back.
bool zulk_ws_new_session(const std::shared_ptr<Session>& s);
void leave_session(int number);

// Everyone who waits on the session: its connection ended, broke or is being given up.
void wake_all(Service& svc, Session& s);

// The protocol that a client names and a listener takes.
inline constexpr const char* protocol_name = "ws_api";

// A context for one client connection or one listener; null when the library refuses.
std::shared_ptr<Service> make_service(const WsSettings* client, const char* address, int port,
                                      const char* certificate_file, const char* key_file);

}  // namespace kyv::zulk::ws
