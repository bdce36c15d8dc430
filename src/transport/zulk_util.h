// The zulk transport: a stream over a connected handle of the reliable UDP protocol, with its congestion-control
// options, the description text that shows the mode and the MSS, the short receive time-out taken from the
// round-trip time, and the progress check that keeps a slow but moving session from counting as timed out.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "transport/transport_util.h"

namespace kyv {

class KyvtZulkUtil final : public KyvtTransportUtil {
  public:
    static constexpr const wchar_t* owner = L"_kyv::transport::KyvtZulkUtil";

    // Takes the connected handle over; closing it also releases the instance it lives on once no other handle
    // (such as a listening one) is left there.
    KyvtZulkUtil(std::int32_t handle, void* zulk_context);

    TransportKind kind() const noexcept override { return TransportKind::zulk; }
    TransportStream& stream() noexcept override { return stream_; }
    const TransportStream& stream() const noexcept override { return stream_; }
    TransportStatistics& statistics() noexcept override { return statistics_; }
    KyvuStatisticsRecorder& recorder() noexcept override { return recorder_; }
    const KyvuStatisticsRecorder& recorder() const noexcept override { return recorder_; }
    void set_timeout(std::uint32_t t, std::uint32_t specified) override;
    void set_short_recv_timeout() override;
    TransportDescriptions descriptions() override;

    // Mode of `name` (MODEST, FAIR, FAIR_FAST_START, AGGRESSIVE, any case) onto the handle and its session. An
    // empty name changes nothing. 0, or -1 with `error` (EINVAL for a handle that names no open socket).
    static int apply_congestion_option(std::int32_t handle, std::wstring_view name, std::wstring_view kind_text,
                                       int& error);
    // The option name of a negotiation bit (1 FAIR, 2 FAIR_FAST_START, 4 AGGRESSIVE, 8 MODEST, 16 TARGET); else "".
    static std::wstring congestion_mode_name(std::uint32_t bit);
    // Time-outs of a handle that no utility holds yet (connecting): 0, or -1 with `error`.
    static int set_timeout(std::int32_t handle, std::uint32_t t, std::uint32_t specified, std::wstring_view kind_text,
                           int& error);
    // "address:port" of the handle's session: the local address with the session id as port, the peer with the
    // virtual port. A handle without a session: IvraStdException (EINVAL).
    static std::wstring get_local_address_text(std::int32_t handle);
    static std::wstring get_peer_address_text(std::int32_t handle);

    // Keeps a known name (the options and "TARGET") as the congestion name shown in the description.
    void set_congestion_name(std::wstring_view name);
    const std::wstring& congestion_name() const noexcept { return congestion_name_; }
    void update_description();
    // Whether the session's acknowledged position moved since the last poll.
    bool poll_progress();
    // The virtual port of the handle's session: the server's port, the same at both ends.
    std::uint16_t virtual_port() const;
    // Whether this handle is the one a secondary channel's binding names.
    bool matches_binding(std::uint16_t port, std::uint16_t instance_port) const;

    std::int32_t handle() const { return static_cast<std::int32_t>(stream_.handle()); }
    void* zulk_context() const noexcept { return context_; }
    bool short_recv_timeout() const noexcept { return stream_.short_recv_timeout_active(); }
    // The MSS the description shows (0: none yet); the holder updates it from the recorder's samples.
    void set_description_mss(std::uint64_t mss) { description_mss_ = mss; }

  private:
    KyvtZulkUtilStatistics statistics_;
    TransportStream stream_;
    KyvtZulkUtilStatisticsRecorder recorder_;
    TransportDescriptions texts_;
    void* context_;
    std::wstring congestion_name_;
    std::uint64_t description_mss_ = 0;
};

}  // namespace kyv
