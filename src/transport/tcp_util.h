// The TCP transport: a stream over a connected TCP socket, with the kernel's connection facts for the statistics
// and for the short receive time-out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/socket.h"
#include "transport/transport_util.h"

namespace kyv {

// The congestion window, round-trip time and retransmissions of a TCP connection.
struct ExtendedTcpStats {
    std::optional<std::uint64_t> cwnd_bytes;
    std::optional<std::uint32_t> rtt_usec;
    std::optional<std::uint32_t> retrans;
};
// Empty when the socket is no connected TCP socket.
std::optional<ExtendedTcpStats> query_extended_stats(std::int64_t socket);

// The short receive time-out in microseconds: the round-trip time (at least 64 ms; 500 ms when unknown), at most
// an eighth of the transfer time-out `t` (at least 1 s).
std::uint32_t short_receive_timeout_usec(std::optional<std::uint32_t> rtt_usec, std::uint32_t t) noexcept;

// "address:port" of a socket's own or its peer's end; empty when it is not connected or not a socket.
std::wstring get_local_address_text(std::int64_t socket);
std::wstring get_peer_address_text(std::int64_t socket);
std::uint16_t get_local_port(std::int64_t socket);
std::uint16_t get_peer_port(std::int64_t socket);
// "address:port" of an IPv4 or IPv6 address; empty for any other family.
std::wstring endpoint_address_text(const ivra::platform::SocketAddress& address);

class KyvtSocketUtil final : public KyvtTransportUtil {
  public:
    static constexpr const wchar_t* owner = L"_kyv::transport::KyvtSocketUtil";

    // Takes the connected socket over.
    explicit KyvtSocketUtil(ivra::platform::Socket socket);

    TransportKind kind() const noexcept override { return TransportKind::tcp; }
    TransportStream& stream() noexcept override { return stream_; }
    const TransportStream& stream() const noexcept override { return stream_; }
    TransportStatistics& statistics() noexcept override { return statistics_; }
    KyvuStatisticsRecorder& recorder() noexcept override { return recorder_; }
    const KyvuStatisticsRecorder& recorder() const noexcept override { return recorder_; }
    void set_timeout(std::uint32_t t, std::uint32_t specified) override;
    void set_short_recv_timeout() override;
    TransportDescriptions descriptions() override;

    // Time-outs of a socket that no utility holds yet (connecting): 0 or an errno value.
    static int set_timeout(std::int64_t socket, std::uint32_t t, std::uint32_t specified, std::wstring_view kind_text);

    std::int64_t socket() const { return stream_.handle(); }

  private:
    void describe();

    KyvtSocketUtilStatistics statistics_;
    TransportStream stream_;
    KyvtSocketUtilStatisticsRecorder recorder_;
    TransportDescriptions texts_;
};

}  // namespace kyv
