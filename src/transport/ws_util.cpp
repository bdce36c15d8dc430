/*
 * Carries a transport stream over a WebSocket session and turns OpenSSL option names into bits.
 * The stream works through a small socket adapter that passes the session number to the library
 * calls and reports their errno. The constructor takes the addresses once, and the descriptions
 * and the local port come from that copy. The option table is shared by the whole process under
 * one mutex and is filled on first use if the start-up has not done so. Time-outs are recorded in
 * the stream only after the library has accepted them.
 */
#include "transport/ws_util.h"

#include <cerrno>
#include <climits>
#include <map>
#include <mutex>

#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "transport/tcp_util.h"
#include "zulk/ws_api.h"

namespace kyv {

using ivra::log_debug;

namespace {

constexpr StreamTexts ws_texts{
    .owner = KyvtWebSocketUtil::owner,
    .close_log = L"just_close ws[%d, share=%d, ex=%d] ...",
    .unbound_send = L"No socket is bound.",
    .unbound_recv = L"No socket is bound.",
    .receive_error = L"WebSocket error in receiving on a socket.",
    .signal_stop = L"Stop on a WebSocket socket by a signal (sock=%d, errno=%d, signum=%d).",
};

// Maps the stream's 64-bit handle and size_t lengths to the int arguments of the library; the
// handle is the session number, not the TCP socket.
class WsStreamSocket final : public StreamSocket {
  public:
    const StreamTexts& texts() const noexcept override { return ws_texts; }
    long send(std::int64_t handle, const std::uint8_t* data, std::size_t length, int& error) override {
        errno = 0;
        // A length above INT_MAX is clipped, so of 3,000,000,000 bytes at most 2,147,483,647 are
        // offered and the result may be less than the length. The receive clips in the same way.
        const int n = zulk::zulk_ws_send(static_cast<int>(handle), data,
                                         static_cast<int>(std::min<std::size_t>(length, INT_MAX)));
        // As errno was cleared first, a failure that sets none gives 0 here, not the number of
        // some earlier error.
        error = n < 0 ? errno : 0;
        return n;
    }
    long receive(std::int64_t handle, std::uint8_t* buffer, std::size_t length, int& error) override {
        errno = 0;
        const int n = zulk::zulk_ws_recv(static_cast<int>(handle), buffer,
                                         static_cast<int>(std::min<std::size_t>(length, INT_MAX)));
        error = n < 0 ? errno : 0;
        return n;
    }
    bool is_timeout_error(int error) const noexcept override { return error == EAGAIN || error == EWOULDBLOCK; }
    bool send_timeout_is_final() const noexcept override { return false; }
    // The unnamed send value is ignored: both directions get the receive seconds. The widening
    // comes before the multiplication because 5000 seconds are 5,000,000,000 microseconds, too
    // many for 32 bits.
    int apply_timeouts(std::int64_t handle, std::uint32_t, std::uint32_t receive_seconds) override {
        const std::uint64_t us = std::uint64_t{receive_seconds} * 1'000'000;
        return zulk::zulk_ws_set_timeouts(static_cast<int>(handle), us, us) == 0 ? 0 : EINVAL;
    }
    // Ends the connection in order, as a shutdown would: blocked receives see the end once it has closed.
    void interrupt(std::int64_t handle) noexcept override { zulk::zulk_ws_shutdown(static_cast<int>(handle)); }
    int release(std::int64_t handle) noexcept override {
        zulk::zulk_ws_release(static_cast<int>(handle));
        return 0;  // dropping a reference cannot fail
    }
};

std::mutex options_mutex;
// Guarded by options_mutex. The transparent std::less<> lets find take a string view without
// building a std::wstring for each name.
std::map<std::wstring, std::uint32_t, std::less<>> openssl_options;

}  // namespace

// Members are initialised in the order the class declares them, so statistics_ must stay declared
// before stream_ and recorder_, which are built from it.
KyvtWebSocketUtil::KyvtWebSocketUtil(std::int32_t session, bool secure)
    : session_(session),
      carrier_(zulk::zulk_ws_socket(session)),
      secure_(secure),
      stream_(std::make_unique<WsStreamSocket>(), session, statistics_),
      recorder_(statistics_) {
    zulk::zulk_ws_addresses(session, local_address_, peer_address_);
    statistics_.socket = carrier_;
    statistics_.connection_id = session;
    // Needs the addresses fetched above, and must come before set_description, which passes on the
    // texts it makes.
    describe();
    statistics_.set_description(texts_.local, texts_.peer);
}

void KyvtWebSocketUtil::describe() {
    texts_.kind = secure_ ? L"WSS" : L"WS";
    texts_.local = endpoint_address_text(local_address_);
    texts_.peer = endpoint_address_text(peer_address_);
}

TransportDescriptions KyvtWebSocketUtil::descriptions() {
    // Rebuilds the texts when one is empty, from the saved addresses, so this works after the
    // socket has closed.
    if (texts_.kind.empty() || texts_.local.empty() || texts_.peer.empty()) describe();
    return texts_;
}

std::uint16_t KyvtWebSocketUtil::get_local_port() const {
    return local_address_.port();
}

std::uint16_t KyvtWebSocketUtil::get_peer_port() const {
    return zulk::zulk_ws_port(session_);
}

// Static, because the connect asks for the cipher before a utility object exists.
std::wstring KyvtWebSocketUtil::get_cipher_name(std::int32_t session) {
    std::string name, description;
    if (session == -1 || !zulk::zulk_ws_cipher(session, name, description)) return {};
    return ivra::text::from_system(name);
}

std::wstring KyvtWebSocketUtil::get_cipher_description(std::int32_t session) {
    std::string name, description;
    if (session == -1 || !zulk::zulk_ws_cipher(session, name, description)) return {};
    return ivra::text::from_system(description);
}

void KyvtWebSocketUtil::init_openssl_options() {
    // The option values of OpenSSL 1.1.1, which peers and configurations name; two names share a value.
    static const std::pair<const wchar_t*, std::uint32_t> table[] = {
        {L"SSL_OP_SAFARI_ECDHE_ECDSA_BUG", 0x00000040},
        {L"SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS", 0x00000800},
        {L"SSL_OP_TLSEXT_PADDING", 0x00000010},
        {L"SSL_OP_ALL", 0x80000854},
        {L"SSL_OP_TLS_ROLLBACK_BUG", 0x00800000},
        {L"SSL_OP_CIPHER_SERVER_PREFERENCE", 0x00400000},
        {L"SSL_OP_NO_SSLv3", 0x02000000},
        {L"SSL_OP_NO_TLSv1", 0x04000000},
        {L"SSL_OP_NO_TLSv1_1", 0x10000000},
        {L"SSL_OP_NO_TLSv1_2", 0x08000000},
        {L"SSL_OP_NO_TLSv1_3", 0x20000000},
        {L"SSL_OP_NO_DTLSv1", 0x04000000},
        {L"SSL_OP_NO_DTLSv1_2", 0x08000000},
        {L"SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION", 0x00010000},
        {L"SSL_OP_NO_COMPRESSION", 0x00020000},
        {L"SSL_OP_NO_QUERY_MTU", 0x00001000},
        {L"SSL_OP_COOKIE_EXCHANGE", 0x00002000},
        {L"SSL_OP_NO_TICKET", 0x00004000},
        {L"SSL_OP_ALLOW_UNSAFE_LEGACY_RENEGOTIATION", 0x00040000},
        {L"SSL_OP_LEGACY_SERVER_CONNECT", 0x00000004},
        {L"SSL_OP_NO_ENCRYPT_THEN_MAC", 0x00080000},
        {L"SSL_OP_NO_RENEGOTIATION", 0x40000000},
        {L"SSL_OP_ALLOW_NO_DHE_KEX", 0x00000400},
        {L"SSL_OP_PRIORITIZE_CHACHA", 0x00200000},
        {L"SSL_OP_ENABLE_MIDDLEBOX_COMPAT", 0x00100000},
        {L"SSL_OP_NO_ANTI_REPLAY", 0x01000000},
    };
    std::lock_guard lock(options_mutex);
    // emplace keeps an entry that is already there, so filling the table twice changes nothing.
    for (const auto& [name, value] : table) openssl_options.emplace(name, value);
}

std::uint32_t KyvtWebSocketUtil::get_openssl_opts(std::wstring_view text) {
    log_debug(owner, L"get_openssl_opts %ls", std::wstring(text));
    std::uint32_t bits = 0;
    {
        std::unique_lock lock(options_mutex);
        // The lock is given up around the fill because init_openssl_options takes the same mutex,
        // which is not recursive; holding it would deadlock. Two threads may both fill the table,
        // with the same result.
        if (openssl_options.empty()) {
            // The library start-up fills the table; a caller before it still gets the bits it names.
            lock.unlock();
            init_openssl_options();
            lock.lock();
        }
        std::size_t start = 0;
        // For "SSL_OP_NO_SSLv3:SSL_OP_NO_TLSv1" the two turns give 0x02000000 | 0x04000000 =
        // 0x06000000. The last name ends at the text's size, which puts start one past it and ends
        // the loop. Empty names are skipped, and blanks are not trimmed, so a name with a space
        // before it counts as unknown.
        while (start <= text.size()) {
            std::size_t end = text.find(L':', start);
            if (end == std::wstring_view::npos) end = text.size();
            if (end > start) {
                if (auto it = openssl_options.find(text.substr(start, end - start)); it != openssl_options.end()) {
                    bits |= it->second;
                }
            }
            start = end + 1;
        }
    }
    log_debug(owner, L"get_openssl_opts %08X (as_long)", bits);
    return bits;
}

void KyvtWebSocketUtil::set_timeout(std::uint32_t t, std::uint32_t specified) {
    if (int e = stream_.set_timeout(t, specified, L"for transfer"); e != 0) {
        ivra::log_info_always(owner, L"Internal error.");
        throw ivra::IvraStdException(owner, e);
    }
    stream_.store_timeout(t);
}

void KyvtWebSocketUtil::set_short_recv_timeout() {
    const std::uint32_t t = stream_.timeout();
    std::optional<std::uint32_t> rtt;
    // Three cases reach the calculation: no value when the socket gives no figures, 0 when the
    // figures lack a round-trip time, else the time itself.
    if (auto stats = query_extended_stats(zulk::zulk_ws_socket(session_))) rtt = stats->rtt_usec.value_or(0);
    const std::uint32_t r = short_receive_timeout_usec(rtt, t);
    if (zulk::zulk_ws_set_timeouts(session_, zulk::ws_keep_timeout, r) != 0) {
        ivra::log_info_always(owner, L"Internal error.");
        throw ivra::IvraStdException(owner, EINVAL);
    }
    log_debug(owner, L"set_short_recv_timeout timeout %ls : %u sec, RCVTIMEO=%u usec", std::wstring(L"for transfer"), t,
              r);
    // Set last, so a refused time-out does not mark the short one as active.
    stream_.set_short_recv_timeout_active();
}

}  // namespace kyv
