// Plays a sequence of datagrams into an instance the way its session thread does: each is checked by parse_packet
// and handed to zulk_dispatch_packet, then the queued answers are sent and the timers run. The instance listens on
// virtual port 1 and holds one established session (port 1, id 7) with a peer at 127.0.0.1:9.
//
// Input: records of [flags u8][length u16 LE][datagram]. Flags bit 0 sends from port 10 (a stranger) instead of
// the session's peer; the other bits advance the clock by that many milliseconds first.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "zulk/session.h"

namespace {

using namespace kyv::zulk;

PeerAddress loopback(std::uint16_t port) {
    PeerAddress a;
    a.family = AF_INET;
    a.address[0] = 127;
    a.address[3] = 1;
    a.port = port;
    return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ZulkOptions options;
    options.mss_discovery = 0;
    options.send_buffer_max = 1 << 20;
    options.recv_buffer_max = 1 << 20;

    Instance inst;
    if (inst.socket.open(AF_INET) != 0) return 0;
    std::lock_guard lock(inst.mutex);
    inst.now = 1'000'000;
    inst.listeners.push_back({.vport = 1, .handle = 1, .options = options, .backlog_limit = 4, .backlog = {}});
    SessionPtr s = new_zulk_session(inst, loopback(9), 1, 7, options);
    if (!s) return 0;
    s->accepted = true;
    s->own_isn = 1'000;
    s->peer_isn = 5'000;
    if (zulk_session_established(inst, *s, 1'000) != 0) return 0;

    std::size_t at = 0;
    while (at + 3 <= size) {
        const std::uint8_t flags = data[at];
        std::size_t length = load_le<std::uint16_t>(data + at + 1);
        at += 3;
        length = std::min(length, size - at);
        inst.now += static_cast<std::uint64_t>(flags >> 1) * 1'000;
        const ivra::ByteView datagram(data + at, std::min(length, datagram_capacity));
        at += length;
        if (const auto packet = parse_packet(datagram))
            zulk_dispatch_packet(inst, *packet, loopback(flags & 1 ? 10 : 9));
        inst.batch.flush();
        zulk_process_timers(inst);
        inst.batch.flush();
    }
    // Tear down as zulk_api_close does: every session left is deleted under the lock.
    std::vector<SessionPtr> left;
    inst.table.for_each([&](const SessionPtr& p) { left.push_back(p); });
    for (const SessionPtr& p : left) zulk_delete_session(inst, *p);
    inst.batch.flush();
    return 0;
}
