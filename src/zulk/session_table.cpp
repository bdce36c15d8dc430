// The session table and the life of a session: creation, establishment, deletion and the state setter.
#include <cstring>

#include "zulk/env.h"
#include "zulk/session.h"

namespace kyv::zulk {

namespace {

std::array<std::uint8_t, 24> key_bytes(const SessionKey& key) {
    // 16 bytes of address (always zero: sessions are told apart by ports and id), ports and id, 2 zero bytes.
    std::array<std::uint8_t, 24> bytes{};
    store_le(bytes.data() + 16, key.vport);
    store_le(bytes.data() + 18, key.id);
    store_le(bytes.data() + 20, key.udp_port);
    return bytes;
}

std::uint32_t rotl(std::uint32_t x, int r) {
    return (x << r) | (x >> (32 - r));
}

}  // namespace

std::uint32_t zulk_key_hash(const std::uint8_t* key, std::size_t length, std::uint32_t seed) {
    constexpr std::uint32_t c1 = 0xcc9e2d51, c2 = 0x1b873593;
    std::uint32_t h = seed;
    const std::size_t blocks = length / 4;
    for (std::size_t i = 0; i < blocks; ++i) {
        std::uint32_t k = load_le<std::uint32_t>(key + 4 * i);
        k *= c1;
        k = rotl(k, 15);
        k *= c2;
        h ^= k;
        h = rotl(h, 13);
        h = h * 5 + 0xe6546b64;
    }
    const std::uint8_t* tail = key + 4 * blocks;
    std::uint32_t k = 0;
    switch (length & 3) {
        case 3:
            k ^= std::uint32_t{tail[2]} << 16;
            [[fallthrough]];
        case 2:
            k ^= std::uint32_t{tail[1]} << 8;
            [[fallthrough]];
        case 1:
            k ^= tail[0];
            k *= c1;
            k = rotl(k, 15);
            k *= c2;
            h ^= k;
    }
    h ^= static_cast<std::uint32_t>(length);
    h ^= h >> 16;
    h *= 0x85ebca6b;
    h ^= h >> 13;
    h *= 0xc2b2ae35;
    h ^= h >> 16;
    return h;
}

SessionTable::SessionTable() : entries_(session_capacity), slots_(session_capacity) {}

std::uint32_t SessionTable::home(const SessionKey& key) {
    const auto bytes = key_bytes(key);
    return zulk_key_hash(bytes.data(), bytes.size()) % session_capacity;
}

SessionPtr SessionTable::find(const SessionKey& key) const {
    std::uint32_t pos = home(key);
    for (int probed = 0; probed < session_capacity; ++probed, pos = (pos + 1) % session_capacity) {
        const Entry& e = entries_[pos];
        if (e.distance == 0) return nullptr;
        if (e.key == key) return slots_[e.slot];
    }
    return nullptr;
}

int SessionTable::add(const SessionKey& key, SessionPtr session) {
    const std::uint32_t start = home(key);
    std::uint32_t pos = start;
    for (int probed = 0; probed < session_capacity; ++probed, pos = (pos + 1) % session_capacity) {
        Entry& e = entries_[pos];
        if (e.distance != 0) {
            if (e.key == key) return -1;
            continue;
        }
        std::uint32_t slot = start;
        while (slots_[slot]) slot = (slot + 1) % session_capacity;
        e = {probed + 1, static_cast<int>(slot), key};
        session->position = static_cast<int>(slot);
        slots_[slot] = std::move(session);
        ++keys_;
        return static_cast<int>(slot);
    }
    return -1;
}

int SessionTable::remove(const SessionKey& key) {
    std::uint32_t pos = home(key);
    int probed = 0;
    for (; probed < session_capacity; ++probed, pos = (pos + 1) % session_capacity) {
        const Entry& e = entries_[pos];
        if (e.distance == 0) return 1;
        if (e.key == key) break;
    }
    if (probed == session_capacity) return 1;
    slots_[entries_[pos].slot].reset();
    entries_[pos] = {};
    // Backward shift: an entry further on that is farther from its home than from the hole moves into the hole.
    std::uint32_t hole = pos;
    for (std::uint32_t next = (hole + 1) % session_capacity, gap = 1; entries_[next].distance != 0;
         next = (next + 1) % session_capacity, ++gap) {
        if (entries_[next].distance > static_cast<int>(gap)) {
            entries_[hole] = entries_[next];
            entries_[hole].distance -= static_cast<int>(gap);
            entries_[next] = {};
            hole = next;
            gap = 0;
        }
    }
    --keys_;
    return 0;
}

void zulk_session_set_state(Session& s, int state, std::uint64_t now) {
    s.state = state;
    zulk_print_message(zulk_socket_module,
                       L"%llu: state update: addr = %x, port = %d, id = %d, udp_port = %d, state = %d", now,
                       s.peer.ipv4_host(), s.vport, s.id, s.peer.port, state);
}

SessionPtr new_zulk_session(Instance& inst, const PeerAddress& peer, std::uint16_t vport, std::uint16_t id,
                            const ZulkOptions& options) {
    auto s = std::make_shared<Session>();
    s->peer = peer;
    s->vport = vport;
    s->id = id;
    s->state = zulk_state_deleted;
    s->own_isn = random_value<std::uint64_t>() & 0x7FFF'FFFF'FFFF'FFFFull;
    s->mode =
        static_cast<Mode>(options.congestion_mode >= 0 && options.congestion_mode <= 3 ? options.congestion_mode : 1);
    s->mss = clamp_mss(options.mss);
    s->send_buf.max = std::max<std::uint64_t>(options.send_buffer_max, 1);
    s->recv_buf.max = std::max<std::uint64_t>(options.recv_buffer_max, 1);
    s->max_throughput = options.max_throughput;
    s->pacing_off = options.pacing == 0;
    s->mss_discovery = options.mss_discovery != 0;
    if (inst.table.add({vport, id, peer.port}, s) < 0) {
        zulk_print_message(zulk_socket_module, L"zulk_hash_table_add failed");
        return nullptr;
    }
    return s;
}

int zulk_session_established(Instance& inst, Session& s, std::uint64_t rtt) {
    const std::uint64_t now = inst.now;
    rtt = clamp_rtt(rtt);
    zulk_verbose_message(zulk_socket_module,
                         L"established: local_seq = %llx, remote_seq = %llx, send_buf_max = %llu, recv_buf_max = %llu",
                         s.own_isn, s.peer_isn, s.send_buf.max, s.recv_buf.max);
    auto fail = [&] {
        zulk_print_message(zulk_socket_module, L"established_zulk_session failed");
        zulk_delete_session(inst, s);
        return -1;
    };
    if (zulk_shm_malloc(s.send_buf, s.send_buf.max, s.own_isn, now) != 0 ||
        zulk_shm_malloc(s.recv_buf, s.recv_buf.max, s.peer_isn, now) != 0)
        return fail();
    s.loss.ranges = s.recv_buf.ranges.get();
    s.peer_top = s.send_seq = s.report_write_head = s.own_isn;
    s.rto = min_rto;
    s.rtt = rtt;
    s.last_send_time = s.established_time = s.last_report_time = s.last_totals_halving = now;
    if (rtt > 20) {
        zulk_verbose_message(zulk_socket_module, L"connect rtt = %llu", rtt);
        s.rtt_min = s.rtt_max = s.cc.ref_rtt = rtt;
    } else {
        s.rtt_min = s.cc.ref_rtt = 1'000'000;
        s.rtt_max = 0;
    }
    s.rto = std::max(min_rto, 2 * rtt);
    s.peer_ack = s.peer_write_head = s.own_isn;
    s.peer_window = initial_ring_size;
    // Until the loss statistics have measured something, losses alone raise no congestion event.
    s.loss_rate_avg = 10'000;
    zulk_start_congestion(s);

    if (!s.accepted) {
        ConnectEntry* entry = nullptr;
        for (auto& e : inst.connect_list) {
            if (e.state == ConnectEntry::requested && e.vport == s.vport && e.id == s.id && e.session.get() == &s) {
                entry = &e;
                break;
            }
        }
        if (!entry) {
            zulk_print_message(zulk_socket_module, L"unexpected");
            return fail();
        }
        zulk_session_set_state(s, zulk_state_established, now);
        entry->state = ConnectEntry::established;
    } else {
        Listener* listener = nullptr;
        for (auto& l : inst.listeners)
            if (l.vport == s.vport) listener = &l;
        if (!listener) return fail();
        if (listener->backlog.size() >= listener->backlog_limit) {
            zulk_print_message(zulk_socket_module, L"reach listen backlog limit = %d",
                               static_cast<int>(listener->backlog_limit));
            return fail();
        }
        zulk_session_set_state(s, zulk_state_established, now);
        SessionPtr shared;
        inst.table.for_each([&](const SessionPtr& p) {
            if (p.get() == &s) shared = p;
        });
        listener->backlog.push_back(shared);
        if (s.mss_discovery) zulk_mss_thread_start(inst, shared);
    }
    inst.changed.notify_all();
    return 0;
}

void zulk_delete_session(Instance& inst, Session& s) {
    if (s.state != zulk_state_closed) {
        zulk_print_message(zulk_socket_module, L"send reset: id = %d", s.id);
        send_signal_packet(inst, s, Kind::reset, 0, 0, 0);
    }
    s.state = zulk_state_deleted;
    zulk_release_data_buf(inst.budget, s.send_buf);
    zulk_release_data_buf(inst.budget, s.recv_buf);
    s.loss.ranges = nullptr;
    s.loss.count = 0;
    s.retrans_count = 0;
    s.stop_discovery = true;
    if (s.discovery.joinable()) inst.finished_discoveries.push_back(std::move(s.discovery));
    inst.changed.notify_all();
    if (inst.table.remove({s.vport, s.id, s.peer.port}) != 0)
        zulk_print_message(zulk_socket_module, L"zulk_hash_table_remove failed");
}

}  // namespace kyv::zulk
