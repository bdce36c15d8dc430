// The timer pass of the session thread: connect requests become SYNs (repeated each second), SYNACKs are
// repeated, established sessions send and report, closed sessions are removed once empty, and the receive wait
// follows the load: 100 ms with no active session, 10 ms while none is busy, 1 ms otherwise.
#include <algorithm>
#include <vector>

#include "zulk/env.h"
#include "zulk/session.h"

namespace kyv::zulk {

namespace {

// Brings each entry in the requested state one step forward. One without a session gets a session
// and its first SYN in the same pass; one still connecting gets its SYN again once more than a
// second has passed. When the session cannot be made, the entry stays as it was and the next pass
// tries again.
void connect_pass(Instance& inst) {
    const std::uint64_t now = inst.now;
    for (ConnectEntry& e : inst.connect_list) {
        if (e.state != ConnectEntry::requested) continue;
        if (!e.session) {
            PeerAddress peer;
            peer.family = e.ip_version == 6 ? AF_INET6 : AF_INET;
            peer.address = e.address;
            peer.port = inst.port;
            e.session = new_zulk_session(inst, peer, e.vport, e.id, e.options);
            if (!e.session) {
                zulk_print_message(session_thread_module, L"new_zulk_session failed");
                continue;
            }
            Session& s = *e.session;
            s.last_syn_time = now;
            send_signal_packet(inst, s, Kind::syn, s.own_isn, 0, now);
            zulk_session_set_state(s, zulk_state_connecting, now);
        } else if (e.session->state == zulk_state_connecting && now - e.session->last_syn_time > 1'000'000) {
            Session& s = *e.session;
            s.last_syn_time = now;
            // The repeat carries the same own_isn as the first SYN but the current time.
            send_signal_packet(inst, s, Kind::syn, s.own_isn, 0, now);
            zulk_print_message(session_thread_module, L"retransmit SYN: id = %d", s.id);
        }
    }
    inst.last_connect_pass = now;
}

}  // namespace

void zulk_process_timers(Instance& inst) {
    const std::uint64_t now = inst.now;
    // The exchange reads and clears the flag in one step, so a request flagged while connect_pass
    // runs is kept for the next call. Without a flag the pass runs after more than 10 ms.
    if (inst.connect_pending.exchange(false) || now - inst.last_connect_pass > 10'000) connect_pass(inst);
    // Times are in microseconds, so the session work below runs at most about once per
    // millisecond. An early return leaves the last wait_ms in force.
    if (now - inst.last_timer_pass <= 1'000) return;

    bool active = false;
    bool busy = false;
    // The loop walks a copy of the pointers because its body deletes sessions, which must not
    // disturb a walk of the table.
    std::vector<SessionPtr> sessions;
    sessions.reserve(static_cast<std::size_t>(inst.table.size()));
    inst.table.for_each([&](const SessionPtr& p) { sessions.push_back(p); });
    for (const SessionPtr& held : sessions) {
        Session& s = *held;
        switch (s.state) {
            case zulk_state_established: {
                zulk_send_session_data(inst, s);
                // Zero means that no report is due; clearing it after the send gives one report
                // per request.
                if (s.report_due != 0 && s.report_due <= now) {
                    zulk_send_control_main_packet(inst, s);
                    s.report_due = 0;
                }
                // A buffer is empty when its two positions meet. An established session with both
                // empty does not count as active, so idle connections alone allow the 100 ms wait.
                const bool empty = s.send_buf.head == s.send_buf.write_head && s.recv_buf.head == s.recv_buf.write_head;
                if (!empty) {
                    active = true;
                    if (s.peer_throughput > 0x4000 || s.own_throughput > 0x4000) busy = true;
                }
                break;
            }
            case zulk_state_accepting:
                active = true;
                if (now - s.last_syn_time > 1'000'000) {
                    // Counted before the send: starting from 0, 19 repeats go out and the 20th due
                    // time deletes the session instead.
                    if (++s.synack_retries >= 20) {
                        zulk_delete_session(inst, s);
                        break;
                    }
                    // The timestamp moves on by the time since the first SYNACK: 1,200,000 us
                    // later, syn_timestamp + 1,200,000 is sent.
                    send_signal_packet(inst, s, Kind::synack, s.own_isn, s.peer_isn,
                                       s.syn_timestamp + (now - s.first_synack_time));
                    s.last_syn_time = now;
                    zulk_print_message(session_thread_module, L"retransmit SYNACK: id = %d", s.id);
                }
                if (s.state != zulk_state_deleted && now - s.first_synack_time > 60'000'000) {
                    zulk_print_message(session_thread_module, L"connect timeout: id = %d", s.id);
                    zulk_delete_session(inst, s);
                }
                break;
            case zulk_state_connecting:
            case zulk_state_closing:
            case zulk_state_close_acknowledged:
                active = true;
                break;
            case zulk_state_closed:
                active = true;
                // Set once, so the 100 s limit below runs from the first pass that finds the
                // session closed.
                if (s.close_start == 0) s.close_start = now;
                if (s.send_buf.head == s.send_buf.write_head && s.recv_buf.head == s.recv_buf.write_head) {
                    // An emptied session stays as long as held_by_api is set; one with bytes left
                    // goes at the time limit either way.
                    if (!s.held_by_api) zulk_delete_session(inst, s);
                } else if (now - s.close_start > 100'000'000) {
                    zulk_print_message(session_thread_module,
                                       L"close time out: send_buf.head_seq = %llx, send_buf.write_head_seq = %llx, "
                                       L"recv_buf.head_seq = %llx, recv_buf.write_head_seq = %llx",
                                       s.send_buf.head, s.send_buf.write_head, s.recv_buf.head, s.recv_buf.write_head);
                    zulk_delete_session(inst, s);
                }
                break;
            default:
                break;
        }
    }
    // One busy session is enough for mode 0, and busy is set only together with active.
    const int mode = !active ? 2 : !busy ? 1 : 0;
    inst.wait_mode = mode;
    inst.wait_ms = mode == 2 ? 100 : mode == 1 ? 10 : 1;
    inst.last_timer_pass = now;
}

}  // namespace kyv::zulk
