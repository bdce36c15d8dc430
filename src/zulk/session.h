// The session record and the instance it lives in. The instance lock guards every field of every session of the
// instance, the connect list, the listeners and the backlog; the session thread holds it while it handles a batch
// of datagrams or runs its timers, callers while they touch a buffer or poll a state. `changed` wakes callers
// when a state, a buffer or the backlog moves; writing `wake_fd` wakes the session thread.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "zulk/loss_list.h"
#include "zulk/packet.h"
#include "zulk/rate_control.h"
#include "zulk/ring.h"
#include "zulk/udp_socket.h"
#include "zulk/zulk_api.h"

namespace kyv::zulk {

inline constexpr int session_capacity = 1'280;
inline constexpr int connect_list_capacity = 1'024;
inline constexpr int instance_capacity = 64;
inline constexpr int handle_capacity = 65'536;
inline constexpr std::uint64_t min_rto = 5'000;
// A round-trip time from a peer or a measurement is taken as at most one minute.
inline constexpr std::uint64_t max_rtt = 60'000'000;
inline constexpr std::uint64_t clamp_rtt(std::uint64_t rtt) {
    return rtt > max_rtt ? max_rtt : rtt;
}

struct Session {
    PeerAddress peer;
    std::uint16_t vport = 0;
    std::uint16_t id = 0;
    int state = zulk_state_deleted;
    bool accepted = false;
    int handle = 0;
    int position = 0;

    std::uint64_t last_syn_time = 0;  // last SYN or SYNACK send time
    std::uint64_t first_synack_time = 0;
    std::uint64_t syn_timestamp = 0;
    std::uint64_t own_isn = 0;
    std::uint64_t peer_isn = 0;
    int synack_retries = 0;
    std::uint32_t report_counter = 0;
    int last_report_number = -1;

    DataBuf send_buf;
    DataBuf recv_buf;
    LossList loss;
    int retrans_count = 0;  // ranges in send_buf.ranges
    int retrans_index = 0;

    int mss = 1'236;
    std::uint64_t rto = min_rto;
    std::uint64_t last_ping = 0;
    std::uint64_t last_single_time = 0;
    std::uint64_t report_due = 0;
    std::uint64_t last_retrans_time = 0;
    std::uint64_t last_send_time = 0;
    std::uint64_t established_time = 0;
    std::uint64_t max_throughput = 0;
    Mode mode = Mode::fair;
    std::atomic<int> requested_mode{-1};
    bool pacing_off = false;
    bool burst = true;

    std::uint64_t rtt = 0;
    std::uint64_t rtt_min = 0;
    std::uint64_t rtt_max = 0;
    std::uint64_t rtt_avg = 0;
    CongestionState cc;

    std::uint64_t peer_top = 0;
    std::uint64_t send_seq = 0;
    std::uint64_t peer_window = initial_ring_size;
    std::uint64_t peer_ack = 0;
    std::uint64_t peer_write_head = 0;
    std::uint64_t send_rate = 0;
    std::uint64_t peer_throughput = 0;
    std::uint64_t own_throughput = 0;
    std::uint64_t peer_max_throughput = 0;
    std::uint64_t retrans_rate = 0;

    std::uint64_t bytes_since_report = 0;
    std::uint64_t last_report_time = 0;
    std::uint64_t window_bytes = 0;
    std::uint64_t window_peak = 0;
    std::uint64_t window_start = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t total_lost = 0;
    std::uint64_t loss_rate_avg = 0;
    std::uint64_t last_totals_halving = 0;
    std::uint64_t report_write_head = 0;  // the peer's write head at the last report
    std::uint64_t lost_since_report = 0;
    std::uint64_t period_bytes = 0;
    std::uint64_t budget = 0;
    std::uint64_t carry = 0;
    std::uint64_t last_advertised = 0;
    std::uint64_t bytes_since_single = 0;

    std::uint64_t close_start = 0;
    std::uint64_t peer_close_seq = 0;  // the end of the peer's stream, from its close request
    bool peer_closed = false;
    std::uint64_t burst_start = 0;
    std::uint64_t last_burst_request = 0;
    std::uint64_t burst_base = 0;

    std::uint64_t retransmitted = 0;
    std::uint64_t congestion_events = 0;

    bool held_by_api = false;
    bool api_shut = false;  // zulk_api_shutdown: the caller reads and writes no more
    bool connected_api = false;
    bool mss_discovery = false;
    std::array<std::atomic<int>, 10> probe_acks{};
    std::thread discovery;
    std::atomic<bool> stop_discovery{false};
};

using SessionPtr = std::shared_ptr<Session>;

struct ConnectEntry {
    enum State { free = 0, filling = 1, requested = 2, established = 3 };
    int state = free;
    int ip_version = 4;
    std::array<std::uint8_t, 16> address{};
    std::uint16_t vport = 0;
    std::uint16_t id = 0;
    ZulkOptions options;
    SessionPtr session;
};

struct Listener {
    std::uint16_t vport = 0;
    int handle = 0;
    ZulkOptions options;
    std::size_t backlog_limit = 0;
    std::deque<SessionPtr> backlog;
};

// The session table: open addressing over 1,280 entries with probe distances and backward-shift deletion,
// keyed by virtual port, session id and the peer's UDP port (MurmurHash3 x86 32-bit, seed 0x12345678).
struct SessionKey {
    std::uint16_t vport = 0;
    std::uint16_t id = 0;
    std::uint16_t udp_port = 0;
    bool operator==(const SessionKey&) const = default;
};
std::uint32_t zulk_key_hash(const std::uint8_t* key, std::size_t length, std::uint32_t seed = 0x12345678);

class SessionTable {
  public:
    SessionTable();
    SessionPtr find(const SessionKey& key) const;
    // The position taken, or -1 when the key exists or the table is full.
    int add(const SessionKey& key, SessionPtr session);
    // 0 removed, 1 not found.
    int remove(const SessionKey& key);
    int size() const { return keys_; }
    // Every session, in slot order.
    template <class F>
    void for_each(F&& f) {
        for (auto& slot : slots_)
            if (slot) f(slot);
    }
    static std::uint32_t home(const SessionKey& key);

  private:
    struct Entry {
        int distance = 0;  // 0 empty; else 1 + entries passed from the home position
        int slot = 0;
        SessionKey key;
    };
    std::vector<Entry> entries_;
    std::vector<SessionPtr> slots_;
    int keys_ = 0;
};

struct Instance {
    int index = 0;
    std::uint16_t port = 0;
    bool ipv6 = false;
    UdpSocket socket;
    int wake_fd = -1;
    std::atomic<int> thread_control{0};  // 0 run, 1 stop requested, 2 ended
    std::thread thread;
    std::atomic<bool> connect_pending{false};
    bool dead = false;

    std::mutex mutex;
    std::condition_variable changed;
    SessionTable table;
    SendBatch batch{socket};
    std::array<bool, session_capacity + 1> slot_used{};
    std::array<int, session_capacity + 1> slot_handle{};
    std::array<ConnectEntry, connect_list_capacity> connect_list{};
    std::vector<Listener> listeners;
    BufferBudget budget;
    std::uint16_t next_id = 1;
    std::vector<std::thread> finished_discoveries;

    std::uint64_t now = 0;
    std::uint64_t last_timer_pass = 0;
    std::uint64_t last_connect_pass = 0;
    int wait_mode = 0;
    int wait_ms = 1;
    std::uint64_t long_sleeps = 0;
    int pinned_core = -1;

    void wake_thread() const;
};

// Session life (session_table.cpp). All run with the instance lock held.
SessionPtr new_zulk_session(Instance& inst, const PeerAddress& peer, std::uint16_t vport, std::uint16_t id,
                            const ZulkOptions& options);
int zulk_session_established(Instance& inst, Session& s, std::uint64_t rtt);
void zulk_delete_session(Instance& inst, Session& s);
void zulk_session_set_state(Session& s, int state, std::uint64_t now);

// Packets of the session thread (session_sender.cpp), queued on the instance's batch.
void send_signal_packet(Instance& inst, Session& s, Kind kind, std::uint64_t seq, std::uint64_t v1, std::uint64_t v2);
void zulk_send_control_main_packet(Instance& inst, Session& s);
void zulk_send_control_single_packet(Instance& inst, Session& s, std::uint64_t echo);

// The data path (receiver.cpp, session_sender.cpp).
void zulk_receive_data_packet(Instance& inst, Session& s, const Packet& p);
void zulk_reorder(Instance& inst, Session& s);
void zulk_receive_control_loss_packet(Instance& inst, Session& s, const Packet& p);
void received_control_main_packet(Instance& inst, Session& s, const Packet& p);
void zulk_send_session_data(Instance& inst, Session& s);

// The session thread (session_thread.cpp) and its timers (timers.cpp).
int zulk_session_thread_start(Instance* inst);
// One checked datagram from `from`, handed to its session (a SYN to a listening port opens one); with the lock held.
void zulk_dispatch_packet(Instance& inst, const Packet& p, const PeerAddress& from);
void zulk_session_thread(Instance& inst);
void zulk_process_timers(Instance& inst);

// MSS discovery (discovery.cpp): started for an accepted session.
void zulk_mss_thread_start(Instance& inst, const SessionPtr& session);

}  // namespace kyv::zulk
