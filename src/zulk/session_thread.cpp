// The session thread of an instance: the only reader of its socket. Each round runs the timers, waits for a
// datagram or a wake-up (at most the receive wait of 1, 10 or 100 ms), then takes a batch of datagrams and
// dispatches each to its session by the session's state and the packet's kind.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "zulk/env.h"
#include "zulk/session.h"

namespace kyv::zulk {

namespace {

constexpr std::size_t batch_size = 32;

void update_rtt_bounds(Session& s) {
    if (s.rtt_min == 0 || s.rtt < s.rtt_min) s.rtt_min = s.rtt;
    if (s.rtt > s.rtt_max) s.rtt_max = s.rtt;
}

void invalid_packet(const Session& s, const Packet& p) {
    zulk_print_message(session_thread_module, L"invalid packet: addr = %x, port = %d, id = %d, type = %x",
                       s.peer.ipv4_host(), p.header.port, p.header.id, type_word(p.header.kind));
}

// Returns whether the packet was accepted.
bool dispatch_established(Instance& inst, Session& s, const Packet& p) {
    const std::uint64_t now = inst.now;
    switch (p.header.kind) {
        case Kind::data:
            zulk_receive_data_packet(inst, s, p);
            return true;
        case Kind::control_main:
            received_control_main_packet(inst, s, p);
            return true;
        case Kind::control_single:
            if (p.v2 != 0 && p.v2 <= now) {
                s.rtt = clamp_rtt(now - p.v2);
                s.rto = std::max(min_rto, 2 * s.rtt);
            }
            update_rtt_bounds(s);
            zulk_receive_control_loss_packet(inst, s, p);
            return true;
        case Kind::control_loss:
            zulk_receive_control_loss_packet(inst, s, p);
            return true;
        case Kind::ping:
            s.rtt = clamp_rtt(p.header.seq);
            s.rto = std::max(min_rto, 2 * s.rtt);
            update_rtt_bounds(s);
            zulk_send_control_single_packet(inst, s, p.v1 == 0 ? 1 : p.v1);
            return true;
        case Kind::syn: {
            zulk_print_message(session_thread_module,
                               L"duplicate id: addr = %x, port = %d, id = %d, type = %x, seq = %llx, "
                               L"recv_buf.head_seq = %llx",
                               s.peer.ipv4_host(), s.vport, s.id, type_word(p.header.kind), p.header.seq,
                               s.recv_buf.head);
            const std::uint64_t head = s.recv_buf.head;
            if (head < p.header.seq || head - p.header.seq > 0xFFFFFFFFull) zulk_delete_session(inst, s);
            return true;
        }
        case Kind::synack:
            if (p.v1 != s.own_isn) return false;
            send_signal_packet(inst, s, Kind::synackack, s.own_isn, s.peer_isn, s.rtt);
            zulk_print_message(session_thread_module, L"retransmit SYNACKACK");
            return true;
        case Kind::close_request:
            if (p.v1 > s.send_buf.head) {
                const int err = zulk_free_data_buf(s.send_buf, std::min(p.v1, s.send_buf.write_head));
                if (err != 0)
                    zulk_print_message(session_thread_module,
                                       L"zulk_free_data_buf failed: err = %d, zulkh->ack_seq = %llx, send_buf.head_seq "
                                       L"= %llx, send_buf.write_head_seq = %llx",
                                       err, p.v1, s.send_buf.head, s.send_buf.write_head);
            }
            s.peer_close_seq = p.header.seq;
            s.peer_closed = true;
            send_signal_packet(inst, s, Kind::close_ack, s.send_buf.write_head, s.recv_buf.readable, 0);
            zulk_session_set_state(s, zulk_state_close_acknowledged, now);
            return true;
        case Kind::mss_probe: {
            std::uint8_t* out = inst.batch.next(s.peer);
            inst.batch.commit(build_mss_probe(out, Kind::mss_probe_ack, s.vport, s.id, p.header.seq, p.size));
            return true;
        }
        case Kind::mss_probe_ack:
            if (p.header.seq < s.probe_acks.size()) ++s.probe_acks[p.header.seq];
            return true;
        case Kind::burst_request: {
            if (now - std::min(now, s.last_burst_request) > 100'000) {
                s.burst_start = now;
                s.burst_base = p.v1;
            }
            const std::uint64_t v1 = (now - s.burst_start) - (p.v1 - s.burst_base) + 1'000'000;
            s.last_burst_request = now;
            const auto seq =
                static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(p.header.seq)));
            std::uint8_t* out = inst.batch.next(s.peer);
            inst.batch.commit(build_signal(out, Kind::burst_reply, s.vport, s.id, seq, v1, now - s.burst_start));
            return true;
        }
        case Kind::burst_reply:
            return true;
        default:
            return false;
    }
}

}  // namespace

void zulk_dispatch_packet(Instance& inst, const Packet& p, const PeerAddress& from) {
    const std::uint64_t now = inst.now;
    SessionPtr held = inst.table.find({p.header.port, p.header.id, from.port});
    // A session takes datagrams only from the address it talks to: for a connecting session, the address that
    // sends the SYNACK that echoes its initial sequence.
    if (held && !(held->peer == from)) {
        const bool answer = held->state == zulk_state_connecting && p.header.kind == Kind::synack &&
                            p.v1 == held->own_isn && held->peer.family == from.family;
        if (answer)
            held->peer = from;
        else
            held = nullptr;
    }
    if (!held) {
        if (p.header.kind == Kind::syn) {
            for (Listener& l : inst.listeners) {
                if (l.vport != p.header.port) continue;
                held = new_zulk_session(inst, from, p.header.port, p.header.id, l.options);
                if (!held) {
                    zulk_print_message(session_thread_module, L"new_zulk_session failed");
                    return;
                }
                held->accepted = true;
                zulk_session_set_state(*held, zulk_state_accepting, now);
                break;
            }
        }
        if (!held) {
            zulk_verbose_message(session_thread_module, L"session not found: addr = %x, port = %d, id = %d, type = %x",
                                 from.ipv4_host(), p.header.port, p.header.id, type_word(p.header.kind));
            return;
        }
    }
    Session& s = *held;
    const int requested = s.requested_mode.exchange(-1);
    if (requested >= 0 && requested <= 3 && requested != static_cast<int>(s.mode)) {
        zulk_change_congestion_mode(s, static_cast<Mode>(requested));
        zulk_verbose_message(session_thread_module, L"session->auto_rate_control_mode = %d", requested);
    }
    if (p.header.kind == Kind::reset) {
        zulk_print_message(session_thread_module, L"received reset: id = %d", s.id);
        zulk_session_set_state(s, zulk_state_closed, now);
        zulk_delete_session(inst, s);
        return;
    }
    bool accepted = true;
    switch (s.state) {
        case zulk_state_connecting:
            if (p.header.kind == Kind::synack && p.v1 == s.own_isn) {
                const std::uint64_t rtt = p.v2 <= now ? clamp_rtt(now - p.v2) : 0;
                send_signal_packet(inst, s, Kind::synackack, s.own_isn, p.header.seq, rtt);
                s.peer_isn = p.header.seq;
                zulk_session_established(inst, s, rtt);
            } else {
                accepted = false;
            }
            break;
        case zulk_state_accepting:
            if (p.header.kind == Kind::syn) {
                s.peer_isn = p.header.seq;
                s.syn_timestamp = p.v2;
                send_signal_packet(inst, s, Kind::synack, s.own_isn, p.header.seq, p.v2);
                s.last_syn_time = s.first_synack_time = now;
            } else if (p.header.kind == Kind::synackack && p.v1 == s.own_isn) {
                zulk_session_established(inst, s, p.v2);
            } else if (p.header.kind == Kind::data || p.header.kind == Kind::ping) {
                zulk_session_established(inst, s, now - std::min(now, s.last_syn_time));
            } else {
                accepted = false;
            }
            break;
        case zulk_state_established:
            accepted = dispatch_established(inst, s, p);
            if (accepted && s.state == zulk_state_established) {
                if (p.header.kind == Kind::data) {
                    if (s.report_due != 0 && s.report_due <= now) {
                        zulk_send_control_main_packet(inst, s);
                        s.report_due = 0;
                    }
                } else {
                    zulk_send_session_data(inst, s);
                }
            }
            break;
        case zulk_state_closing:
            if (p.header.kind == Kind::close_ack) {
                send_signal_packet(inst, s, Kind::close_done, s.send_buf.write_head, s.recv_buf.readable, 0);
                zulk_session_set_state(s, zulk_state_closed, now);
            } else if (p.header.kind == Kind::close_request) {
                zulk_session_set_state(s, zulk_state_closed, now);
            } else if (p.header.kind != Kind::data && p.header.kind != Kind::control_main &&
                       p.header.kind != Kind::control_single && p.header.kind != Kind::ping) {
                accepted = false;
            }
            break;
        case zulk_state_close_acknowledged:
            if (p.header.kind == Kind::close_request)
                send_signal_packet(inst, s, Kind::close_ack, s.send_buf.write_head, s.recv_buf.readable, 0);
            else if (p.header.kind == Kind::close_done)
                zulk_session_set_state(s, zulk_state_closed, now);
            else
                accepted = false;
            break;
        case zulk_state_closed:
            break;
        default:
            accepted = false;
    }
    if (!accepted) invalid_packet(s, p);
}

namespace {

void refresh_time(Instance& inst) {
    const std::uint64_t now = now_us();
    if (now - inst.now > 20'000) {
        zulk_print_message(session_thread_module, L"long sleep detected: time = %llu", now - inst.now);
        ++inst.long_sleeps;
    }
    inst.now = now;
}

}  // namespace

void zulk_session_thread(Instance& inst) {
    auto buffers = std::make_unique_for_overwrite<std::uint8_t[]>(batch_size * datagram_capacity);
    std::array<UdpSocket::Received, batch_size> received{};
    inst.now = now_us();
    while (inst.thread_control.load() == 0) {
        int wait_ms;
        {
            std::lock_guard lock(inst.mutex);
            zulk_process_timers(inst);
            inst.batch.flush();
            wait_ms = inst.wait_ms;
        }
        pollfd fds[2] = {{inst.socket.fd(), POLLIN, 0}, {inst.wake_fd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, wait_ms);
        if (ready < 0 && errno != EINTR) zulk_print_message(session_thread_module, L"WSAWaitForMultipleEvents failed");
        if (fds[1].revents & POLLIN) {
            std::uint64_t count;
            [[maybe_unused]] ssize_t n = ::read(inst.wake_fd, &count, sizeof count);
        }
        // Take what is waiting, a bounded number of batches, then let the timers run again.
        for (int round = 0; round < 16 && (fds[0].revents & POLLIN); ++round) {
            const int n =
                inst.socket.receive_batch({buffers.get(), batch_size * datagram_capacity}, datagram_capacity, received);
            if (n < 0) {
                zulk_verbose_message(session_thread_module, L"recv error = %d", errno);
                break;
            }
            std::lock_guard lock(inst.mutex);
            refresh_time(inst);
            for (int i = 0; i < n; ++i) {
                if (received[i].truncated) continue;
                const ivra::ByteView datagram(buffers.get() + i * datagram_capacity, received[i].size);
                if (const auto packet = parse_packet(datagram)) zulk_dispatch_packet(inst, *packet, received[i].from);
            }
            inst.batch.flush();
            inst.changed.notify_all();
            if (n < static_cast<int>(batch_size)) break;
        }
        std::vector<std::thread> finished;
        {
            std::lock_guard lock(inst.mutex);
            refresh_time(inst);
            finished.swap(inst.finished_discoveries);
        }
        // A discovery thread of a deleted session sees its stop flag and ends; it is joined outside the lock.
        for (std::thread& t : finished) t.join();
    }
    {
        std::lock_guard lock(inst.mutex);
        inst.batch.flush();
    }
    inst.thread_control.store(2);
    zulk_verbose_message(session_thread_module, L"session_thread closed");
}

}  // namespace kyv::zulk
