// MSS discovery for an accepted session, on a thread of its own. The payload size is found digit by digit:
// each round sends probes of base + step * i bytes (i = 0..n-1) twice, with fragmentation forbidden, and takes the
// highest index whose two probes were both acknowledged; four rounds give thousands, hundreds, tens and units.
#include <netinet/in.h>
#include <netinet/ip.h>

#include <array>
#include <cerrno>
#include <chrono>

#include "zulk/env.h"
#include "zulk/session.h"

namespace kyv::zulk {

namespace {

bool stopped(const Session& s) {
    return s.stop_discovery.load() || s.state != zulk_state_established;
}

// Sends one probe from this thread's zeroed buffer; only while the session is established.
void send_probe(Instance& inst, Session& s, std::uint64_t index, std::size_t payload) {
    std::array<std::uint8_t, datagram_capacity> buffer{};
    PeerAddress peer;
    {
        std::lock_guard lock(inst.mutex);
        if (s.state != zulk_state_established) return;
        peer = s.peer;
    }
    const std::size_t size =
        build_mss_probe(buffer.data(), Kind::mss_probe, s.vport, s.id, index, payload + header_size);
    if (inst.socket.send_one(peer, {buffer.data(), size}) < 0 && errno != EMSGSIZE)
        zulk_print_message(zulk_socket_module, L"zulk_send_mss_discovery_packet failed: errno = %d", errno);
}

// The payload of probe `i` of a round: `base` plus `i` steps, in the width of a size.
std::size_t probe_size(int base, int step, int i) {
    return static_cast<std::size_t>(static_cast<std::int64_t>(base) + static_cast<std::int64_t>(step) * i);
}

}  // namespace

int zulk_mss_probe_round(Instance& inst, Session& s, int base, int step, int count) {
    for (int attempt = 0; attempt < 6; ++attempt) {
        for (auto& a : s.probe_acks) a.store(0);
        for (int i = count - 1; i >= 0; --i)
            send_probe(inst, s, static_cast<std::uint64_t>(i), probe_size(base, step, i));
        for (int i = 0; i < count; ++i) send_probe(inst, s, static_cast<std::uint64_t>(i), probe_size(base, step, i));
        std::uint64_t rtt;
        {
            std::unique_lock lock(inst.mutex);
            if (stopped(s)) return -1;
            rtt = s.rtt;
            const auto wait = std::chrono::milliseconds(2 * rtt / 1'000 + 100);
            inst.changed.wait_for(lock, wait, [&] { return s.stop_discovery.load() || inst.dead; });
            if (stopped(s)) return -1;
        }
        int highest = -1;
        for (int i = count - 1; i >= 0; --i) {
            if (s.probe_acks[static_cast<std::size_t>(i)].load() != 0) {
                highest = i;
                break;
            }
        }
        if (highest >= 0 && s.probe_acks[static_cast<std::size_t>(highest)].load() == 2) return highest;
    }
    errno = EAGAIN;
    return -1;
}

int zulk_mss_discovery(Instance& inst, Session& s) {
    if (s.peer.family == AF_INET && s.peer.address[0] == 127 && s.peer.address[1] == 0 && s.peer.address[2] == 0 &&
        s.peer.address[3] == 1) {
        zulk_print_message(zulk_socket_module, L"skip mss discovery: loopback detected");
        return 0;
    }
    if (s.peer.family == AF_INET) {
        int mode = IP_PMTUDISC_DO;
        if (::setsockopt(inst.socket.fd(), IPPROTO_IP, IP_MTU_DISCOVER, &mode, sizeof mode) != 0)
            zulk_print_message(zulk_socket_module, L"setsockopt failed: errno = %d", errno);
    }
    const int thousands = zulk_mss_probe_round(inst, s, 0, 1'000, 9);
    if (thousands < 0) return -1;
    const int hundreds = zulk_mss_probe_round(inst, s, thousands * 1'000, 100, 10);
    if (hundreds < 0) return -1;
    const int tens = zulk_mss_probe_round(inst, s, thousands * 1'000 + hundreds * 100, 10, 10);
    if (tens < 0) return -1;
    const int units = zulk_mss_probe_round(inst, s, thousands * 1'000 + hundreds * 100 + tens * 10, 1, 10);
    if (units < 0) return -1;
    const int mss = thousands * 1'000 + hundreds * 100 + tens * 10 + units;
    if (mss <= 0) return -1;
    std::lock_guard lock(inst.mutex);
    s.mss = clamp_mss(mss);
    zulk_verbose_message(zulk_socket_module, L"mtu discovery: payload_len = %d", s.mss);
    return s.mss;
}

void zulk_mss_thread_start(Instance& inst, const SessionPtr& session) {
    Session& s = *session;
    try {
        s.discovery = std::thread([&inst, session] { zulk_mss_discovery(inst, *session); });
    } catch (const std::system_error&) {
        zulk_print_message(zulk_socket_module, L"thread create failed");
    }
}

}  // namespace kyv::zulk
