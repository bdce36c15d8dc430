// The WebSocket transport: a stream over a session of the WebSocket variant of the zulk calls, plain ("WS") or over
// TLS ("WSS"). The session gives the address texts and the local port (as they were when the connection was
// established) and the negotiated cipher; the TCP socket beneath it, while it is open, the kernel's figures.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/socket.h"
#include "transport/transport_util.h"

namespace kyv {

class KyvtWebSocketUtil final : public KyvtTransportUtil {
  public:
    static constexpr const wchar_t* owner = L"_kyv::transport::KyvtWebSocketUtil";

    // Takes one reference of the connected session over.
    KyvtWebSocketUtil(std::int32_t session, bool secure);

    TransportKind kind() const noexcept override { return TransportKind::websocket; }
    TransportStream& stream() noexcept override { return stream_; }
    const TransportStream& stream() const noexcept override { return stream_; }
    TransportStatistics& statistics() noexcept override { return statistics_; }
    KyvuStatisticsRecorder& recorder() noexcept override { return recorder_; }
    const KyvuStatisticsRecorder& recorder() const noexcept override { return recorder_; }
    void set_timeout(std::uint32_t t, std::uint32_t specified) override;
    void set_short_recv_timeout() override;
    TransportDescriptions descriptions() override;

    // The TLS cipher of a session and its one-line description; empty for -1, a plain or an unknown session.
    static std::wstring get_cipher_name(std::int32_t session);
    static std::wstring get_cipher_description(std::int32_t session);
    // Fills the table of OpenSSL option names; the library start-up calls it once.
    static void init_openssl_options();
    // The OR of the options named in a colon-separated text; unknown names count 0.
    static std::uint32_t get_openssl_opts(std::wstring_view text);

    std::int32_t session() const noexcept { return session_; }
    bool secure() const noexcept { return secure_; }
    std::uint16_t get_local_port() const;
    // The port the connect asked for: the peer's port in the connection record, also through a proxy.
    std::uint16_t get_peer_port() const;

  private:
    void describe();

    std::int32_t session_;
    std::int64_t carrier_;
    // Taken when the connection was established: the socket is closed by the library once the connection ends.
    ivra::platform::SocketAddress local_address_;
    ivra::platform::SocketAddress peer_address_;
    bool secure_;
    KyvtWebSocketUtilStatistics statistics_;
    TransportStream stream_;
    KyvtWebSocketUtilStatisticsRecorder recorder_;
    TransportDescriptions texts_;
};

}  // namespace kyv
