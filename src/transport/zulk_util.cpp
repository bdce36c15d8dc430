#include "transport/zulk_util.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "runtime/exception.h"
#include "runtime/log.h"
#include "transport/connect.h"
#include "zulk/zulk_api.h"

namespace kyv {

using ivra::log_debug;
using ivra::log_info;

namespace {

constexpr StreamTexts zulk_texts{
    .owner = KyvtZulkUtil::owner,
    .close_log = L"just_close zulk[%d, share=%d, ex=%d] ...",
    .unbound_send = L"No socket is bound.",
    .unbound_recv = L"No socket is bound.",
    .receive_error = L"Zulk error in receiving on a socket.",
    .signal_stop = L"Stop on a Zulk socket by a signal (sock=%d, errno=%d, signum=%d).",
};

struct CongestionName {
    const wchar_t* name;
    int mode;  // -1: shown, never applied
    std::uint32_t bit;
    const wchar_t* letter;
};
constexpr CongestionName congestion_names[] = {
    {L"MODEST", 0, 8, L"M"},     {L"FAIR", 1, 1, L"F"},     {L"FAIR_FAST_START", 2, 2, L"S"},
    {L"AGGRESSIVE", 3, 4, L"A"}, {L"TARGET", -1, 16, L"T"},
};

bool same_name(std::wstring_view a, std::wstring_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
               return std::towupper(static_cast<wint_t>(x)) == std::towupper(static_cast<wint_t>(y));
           });
}

const CongestionName* find_name(std::wstring_view name) {
    for (const auto& c : congestion_names)
        if (same_name(name, c.name)) return &c;
    return nullptr;
}

bool in_use(std::int32_t handle) {
    return handle >= 1 && handle <= 65535 && zulk::zulk_api_options(handle) != nullptr;
}

class ZulkStreamSocket final : public StreamSocket {
  public:
    const StreamTexts& texts() const noexcept override { return zulk_texts; }
    long send(std::int64_t handle, const std::uint8_t* data, std::size_t length, int& error) override {
        errno = 0;
        const int n = zulk::zulk_api_send(static_cast<int>(handle), data,
                                          static_cast<int>(std::min<std::size_t>(length, INT_MAX)));
        error = n < 0 ? errno : 0;
        return n;
    }
    long receive(std::int64_t handle, std::uint8_t* buffer, std::size_t length, int& error) override {
        errno = 0;
        const int n = zulk::zulk_api_recv(static_cast<int>(handle), buffer,
                                          static_cast<int>(std::min<std::size_t>(length, INT_MAX)));
        error = n < 0 ? errno : 0;
        return n;
    }
    bool is_timeout_error(int error) const noexcept override { return error == EAGAIN || error == EWOULDBLOCK; }
    bool send_timeout_is_final() const noexcept override { return false; }
    bool progressed(std::int64_t handle) noexcept override { return poll(static_cast<std::int32_t>(handle)); }
    int apply_timeouts(std::int64_t handle, std::uint32_t, std::uint32_t receive_seconds) override {
        // Both directions wake every d seconds; the monitor decides when the whole time-out has passed.
        const std::uint64_t us = std::uint64_t{receive_seconds} * 1'000'000;
        return zulk::zulk_api_set_timeouts(static_cast<int>(handle), us, us) == 0 ? 0 : EINVAL;
    }
    // Wakes the calls blocked on the handle, so that the close below need not wait out their time-outs.
    void interrupt(std::int64_t handle) noexcept override { zulk::zulk_api_shutdown(static_cast<int>(handle)); }
    int release(std::int64_t handle) noexcept override {
        zulk::ZulkInstance* instance = zulk::zulk_api_socket_instance(static_cast<int>(handle));
        errno = 0;
        const int result = zulk::zulk_socket_close(static_cast<int>(handle));
        const int error = result < 0 ? errno : 0;
        // A connection made by this program has an instance of its own: give it back once its last handle is
        // closed, or reruns run out of instances. An accepted handle leaves its listening instance alone.
        if (instance != nullptr) zulk::zulk_api_release_unused_instance(instance);
        return error;
    }

    // Whether the send head moved since the last poll; false (errno EINVAL) for a handle without a session.
    bool poll(std::int32_t handle) noexcept {
        zulk::ZulkSessionInfo info;
        if (zulk::zulk_api_session_info(handle, &info) != 0) {
            errno = EINVAL;
            return false;
        }
        return last_progress_.exchange(info.send_head) != info.send_head;
    }

  private:
    std::atomic<std::uint64_t> last_progress_{0};
};

// The statistics tail of a zulk session, read through the library.
class LibrarySampler final : public ZulkSessionSampler {
  public:
    bool sample(std::int32_t socket_id, KyvtZulkUtilStatistics& into) override {
        zulk::ZulkSessionInfo i;
        if (zulk::zulk_api_session_info(socket_id, &i) != 0) return false;
        into.cwnd_bytes = i.cwnd;
        into.rtt_usec = i.rtt_us;
        into.retrans_bytes = i.retransmitted_bytes;
        into.congestion_count = i.congestion_events;
        into.mss = static_cast<std::uint64_t>(i.mss);
        into.max_throughput = i.peer_max_throughput;
        into.long_wait_count = i.long_waits;
        into.send_buffered_bytes = i.send_write_head - i.send_head;
        into.recv_buffered_bytes = i.recv_write_head - i.recv_head;
        into.peer_throughput = i.peer_throughput;
        into.local_rx_throughput = i.own_throughput;
        into.peer_window = i.peer_window;
        into.send_head_seq = i.send_head;
        into.session_state = i.state;
        return true;
    }
};

LibrarySampler library_sampler;

zulk::ZulkSessionInfo session_of(std::int32_t handle) {
    zulk::ZulkSessionInfo info;
    if (!in_use(handle) || zulk::zulk_api_session_info(handle, &info) != 0) {
        throw ivra::IvraStdException(KyvtZulkUtil::owner, EINVAL);
    }
    return info;
}

std::wstring address_text(int ip_version, const std::uint8_t* address, std::uint16_t port) {
    const std::wstring a =
        ip_version == 4 ? KyvtUtility::address_to_text(address) : KyvtUtility::address6_to_text(address);
    return a + L":" + std::to_wstring(port);
}

}  // namespace

KyvtZulkUtil::KyvtZulkUtil(std::int32_t handle, void* zulk_context)
    : stream_(std::make_unique<ZulkStreamSocket>(), handle, statistics_),
      recorder_(statistics_),
      context_(zulk_context) {
    set_zulk_session_sampler(&library_sampler);
    statistics_.socket_id = handle;
    update_description();
    statistics_.set_description(texts_.local, texts_.peer);
    poll_progress();
}

int KyvtZulkUtil::apply_congestion_option(std::int32_t handle, std::wstring_view name, std::wstring_view kind_text,
                                          int& error) {
    if (name.empty()) return 0;
    const CongestionName* c = find_name(name);
    if (c == nullptr || c->mode < 0) {
        log_info(owner, L"Unknown congestion control option was input.");
        return -1;
    }
    if (in_use(handle) && zulk::zulk_api_set_congestion_mode(handle, c->mode) == 0) return 0;
    error = errno = EINVAL;
    log_info(owner, L"Transport congestion control %ls : %ls.", std::wstring(kind_text), std::wstring(name));
    return -1;
}

std::wstring KyvtZulkUtil::congestion_mode_name(std::uint32_t bit) {
    for (const auto& c : congestion_names)
        if (c.bit == bit) return c.name;
    return {};
}

void KyvtZulkUtil::set_congestion_name(std::wstring_view name) {
    const CongestionName* c = find_name(name);
    if (c == nullptr) return;
    congestion_name_ = c->name;
    if (!texts_.kind.empty() || !texts_.local.empty() || !texts_.peer.empty()) update_description();
}

void KyvtZulkUtil::update_description() {
    const CongestionName* c = find_name(congestion_name_);
    texts_.kind = std::wstring(L"Zulk [") + (c != nullptr ? c->letter : L"N");
    if (description_mss_ != 0) texts_.kind += L" / MSS" + std::to_wstring(description_mss_);
    texts_.kind += L"]";
    const std::int32_t h = handle();
    texts_.local = h < 0 ? std::wstring() : get_local_address_text(h);
    texts_.peer = h < 0 ? std::wstring() : get_peer_address_text(h);
}

TransportDescriptions KyvtZulkUtil::descriptions() {
    // The kind shows the segment size that the statistics recorder sampled last, once it sampled one.
    if (const std::uint64_t mss = recorder_.sampled_mss(); mss != 0 && mss != description_mss_) {
        description_mss_ = mss;
        update_description();
    }
    if (texts_.kind.empty() || texts_.local.empty() || texts_.peer.empty()) update_description();
    return texts_;
}

std::wstring KyvtZulkUtil::get_local_address_text(std::int32_t handle) {
    const zulk::ZulkSessionInfo i = session_of(handle);
    return address_text(i.ip_version, i.local_address, ntohs(i.session_id));
}

std::wstring KyvtZulkUtil::get_peer_address_text(std::int32_t handle) {
    const zulk::ZulkSessionInfo i = session_of(handle);
    return address_text(i.ip_version, i.peer_address, i.virtual_port);
}

std::uint16_t KyvtZulkUtil::virtual_port() const {
    return session_of(handle()).virtual_port;
}

bool KyvtZulkUtil::matches_binding(std::uint16_t port, std::uint16_t instance_port) const {
    const zulk::ZulkSessionInfo i = session_of(handle());
    return ntohs(i.session_id) == port && i.instance_port == instance_port;
}

bool KyvtZulkUtil::poll_progress() {
    return static_cast<ZulkStreamSocket&>(stream_.socket()).poll(handle());
}

int KyvtZulkUtil::set_timeout(std::int32_t handle, std::uint32_t t, std::uint32_t specified,
                              std::wstring_view kind_text, int& error) {
    const std::uint32_t d = TransportStream::receive_timeout_seconds(t, specified);
    if (t != 0) {
        const std::uint64_t us = std::uint64_t{d} * 1'000'000;
        if (!in_use(handle) || zulk::zulk_api_set_timeouts(handle, us, us) != 0) {
            error = errno = EINVAL;
            return -1;
        }
    }
    log_debug(owner, L"set_timeout timeout %ls : %u sec, RCVTIMEO/SNDTIMEO=%u sec, TIMEO_SPECIFIED=%u sec",
              std::wstring(kind_text), t, d, specified);
    return 0;
}

void KyvtZulkUtil::set_timeout(std::uint32_t t, std::uint32_t specified) {
    int error = 0;
    if (set_timeout(handle(), t, specified, L"for transfer", error) != 0) {
        ivra::log_info_always(owner, L"Internal error.");
        throw ivra::IvraStdException(owner, error);
    }
    stream_.store_timeout(t);
}

void KyvtZulkUtil::set_short_recv_timeout() {
    const std::int32_t h = handle();
    const std::uint32_t t = stream_.timeout();
    zulk::ZulkSessionInfo info;
    std::uint64_t value = 500'000;
    if (in_use(h) && zulk::zulk_api_session_info(h, &info) == 0) {
        value = std::max<std::uint64_t>(2 * info.rtt_us, 64'000);
    } else {
        errno = EINVAL;
    }
    value = std::min<std::uint64_t>(value, std::uint64_t{std::max<std::uint32_t>(t, 8) / 8} * 1'000'000);
    if (!in_use(h) || zulk::zulk_api_set_timeouts(h, zulk::zulk_keep_timeout, value) != 0) {
        errno = EINVAL;
        ivra::log_info_always(owner, L"Internal error.");
        throw ivra::IvraStdException(owner, EINVAL);
    }
    log_debug(owner, L"set_short_recv_timeout timeout %ls : %u sec, RCVTIMEO=%u usec", std::wstring(L"for transfer"), t,
              static_cast<unsigned>(value));
    stream_.set_short_recv_timeout_active();
}

}  // namespace kyv
