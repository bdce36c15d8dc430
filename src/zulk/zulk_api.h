// The socket-like calls of the zulk library, the reliable rate-controlled transport over UDP. Plain functions:
// none throws; a failure returns -1 (or null) and sets errno (EAGAIN, EINVAL, EPIPE, EINPROGRESS, ENOTCONN).
//
// An instance owns one UDP socket and one session thread. Handles (1..65535) are opened on an instance, given
// options, then connected to one session: an ordered byte stream each way. Every call may be made from any thread.
//
//   ZulkInstance* inst = zulk_api_init_instance(port, peer_sockaddr, 0);
//   int h = zulk_api_socket(inst);
//   zulk_api_options(h)->mss = 1400;                // between socket and connect
//   zulk_api_connect(zulk_api_socket_entry(h), addr, 4, 874);
//   zulk_api_send(h, data, n); zulk_api_recv(h, buf, cap);
//   zulk_socket_close(h); zulk_api_cleanup_instance(inst);
#pragma once

#include <sys/socket.h>

#include <cstdint>

namespace kyv::zulk {

struct Instance;
struct SocketEntry;
using ZulkInstance = Instance;

// The option block of a handle; a session copies it when it is created.
struct ZulkOptions {
    std::int32_t congestion_mode = 1;  // 0 MODEST, 1 FAIR, 2 FAIR_FAST_START, 3 AGGRESSIVE
    std::int32_t mss = 1'236;          // largest payload; clamped to 1..10,224
    std::int32_t non_blocking = 0;
    std::int32_t mss_discovery = 1;  // for accepted sessions
    std::int32_t pacing = 2;         // 0 off, any other value on
    std::uint64_t send_buffer_max = 104'857'600;
    std::uint64_t recv_buffer_max = 104'857'600;
    std::uint64_t send_timeout_us = 0;  // 0 none
    std::uint64_t recv_timeout_us = 0;
    std::uint64_t max_throughput = 1'250'000'000;  // bytes per second
};

// What a caller may read of a connected session, taken at one moment.
struct ZulkSessionInfo {
    std::uint16_t virtual_port = 0;
    std::uint16_t session_id = 0;
    std::uint16_t peer_udp_port = 0;
    int ip_version = 4;
    std::uint8_t peer_address[16] = {};
    int state = 0;
    std::uint64_t rtt_us = 0;
    int mss = 0;
    std::uint64_t cwnd = 0;
    std::uint64_t peer_window = 0;
    std::uint64_t send_head = 0;  // also the progress counter
    std::uint64_t send_write_head = 0;
    std::uint64_t recv_head = 0;
    std::uint64_t recv_write_head = 0;
    std::uint64_t peer_throughput = 0;
    std::uint64_t own_throughput = 0;
    std::uint64_t retransmitted_bytes = 0;
    std::uint64_t congestion_events = 0;
    std::uint64_t peer_max_throughput = 0;  // the highest receive throughput the peer reported, bytes per second
    std::uint64_t long_waits = 0;           // times the instance's thread found over 20 ms between two clock readings
    std::uint8_t local_address[16] = {};    // of the instance's UDP socket; zero while it is not bound
    std::uint16_t instance_port = 0;        // the port the instance was made for
};

// Session states.
enum : int {
    zulk_state_deleted = 0,
    zulk_state_connecting = 1,
    zulk_state_accepting = 2,
    zulk_state_established = 3,
    zulk_state_closing = 4,
    zulk_state_close_acknowledged = 5,
    zulk_state_closed = 6,
};

// `port` is the peer's UDP port (any non-zero value on a listening side); the family of `peer` picks IPv4 or
// IPv6. `buffer_limit` bounds the bytes of grown buffers of all sessions (0 none).
ZulkInstance* zulk_api_init_instance(std::uint16_t port, const sockaddr* peer, std::uint64_t buffer_limit);
int zulk_api_cleanup_instance(ZulkInstance* instance);
// Cleans the instance up once no handle lives on it any more: 0 released, 1 still in use, -1 (EINVAL) unknown.
// The owner of a connection's own instance calls it after closing the handle; a listening instance stays.
int zulk_api_release_unused_instance(ZulkInstance* instance);
int zulk_api_socket(ZulkInstance* instance);
SocketEntry* zulk_api_socket_entry(int handle);
// The option block of an open handle, to be written before connect or listen; null for a bad handle.
ZulkOptions* zulk_api_options(int handle);
int zulk_api_connect(SocketEntry* entry, const std::uint8_t* address, int ip_version, std::uint16_t virtual_port);
int zulk_api_send(int handle, const void* data, int length);
int zulk_api_recv(int handle, void* buffer, int capacity);
// Ends the calls that wait on a connected handle, as a socket shutdown does: receives return 0 and sends fail with
// EPIPE from now on. What was sent stays queued; zulk_socket_close still closes the session in order.
int zulk_api_shutdown(int handle);
int zulk_socket_close(int handle);
void zulk_api_close(ZulkInstance* instance, SocketEntry* entry);
void zulk_close_session(SocketEntry* entry);

// Reads the connected session of a handle; -1 with EINVAL or ENOTCONN.
int zulk_api_session_info(int handle, ZulkSessionInfo* out);
// Asks for another congestion mode: into the option block, and into the session once it exists.
int zulk_api_set_congestion_mode(int handle, int mode);
// The send and receive time-outs of an open handle, in microseconds (0 none; zulk_keep_timeout leaves one as it is).
inline constexpr std::uint64_t zulk_keep_timeout = ~std::uint64_t{0};
int zulk_api_set_timeouts(int handle, std::uint64_t send_us, std::uint64_t recv_us);
// The instance an open handle lives on; null for a bad handle.
ZulkInstance* zulk_api_socket_instance(int handle);
// Pins the instance's session thread to one processor core, once.
int zulk_api_pin_thread(ZulkInstance* instance, int core);

// The accepting side, for a server: bind the instance's socket, register a listening virtual port on a handle
// (its options become the accepted sessions' options), and take established sessions as new handles.
int zulk_api_bind(ZulkInstance* instance, const sockaddr* local, socklen_t length);
// The bound UDP port of the instance's socket, host order; 0 when unknown.
std::uint16_t zulk_api_local_port(ZulkInstance* instance);
int zulk_api_listen(int handle, std::uint16_t virtual_port, int backlog);
int zulk_api_accept(int handle);

// The verbose log of the library (off by default).
void zulk_api_set_verbose(bool on);

}  // namespace kyv::zulk
