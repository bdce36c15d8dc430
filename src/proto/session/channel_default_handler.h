// The channel handler of every session of these programs: one log line per channel event, nothing else. It lets no
// accepted connection bind as a secondary channel; a server that serves them answers can_bind_transport itself.
#pragma once

#include "proto/session/session_channel.h"

namespace kyv::proto {

class KyvpSessionChannelDefaultHandler : public KyvpSessionChannelHandler {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::proto::KyvpSessionChannelDefaultHandler";

    void on_setup(KyvpSessionChannel& ch) override;
    void on_setup_failed(KyvpSessionChannel& ch, const ivra::IvraException&) override;
    void on_started(KyvpSessionChannel& ch) override;
    void on_start_failed(KyvpSessionChannel& ch, const ivra::IvraException&) override;
    void on_shutting_down(KyvpSessionChannel& ch) override;
    void on_shutdown(KyvpSessionChannel& ch) override;
    void on_shutdown_failed(KyvpSessionChannel& ch, const ivra::IvraException&) override;
    void on_joined(KyvpSessionChannel& ch) override;
    void on_transport_timeout_set(KyvpSessionChannel& ch, std::uint32_t seconds) override;
    void on_bwmgt_set(KyvpSessionChannel& ch, std::int64_t send_bps, std::int64_t receive_bps, bool load_management,
                      bool disabled) override;
    void on_transport_stat_recording_setup(KyvpSessionChannel& ch, const std::wstring& output) override;
    void on_zulk_cong_ctrl_modified(KyvpSessionChannel& ch, const std::wstring& mode) override;
    void on_can_send_content_disabled(KyvpSessionChannel& ch) override;
    void on_sess_id_loaded(ivra::ByteView identifier) override;
    void on_sch_loaded(std::uint16_t index, const KyvpSecondaryChannelOption& o) override;
    void on_sch_registered(KyvpSessionChannel& ch, const KyvpSecondaryChannelOption& o) override;
    void on_connected(KyvpSessionChannel& ch, std::int64_t tcp, std::int64_t zulk, std::int64_t ws) override;
    void on_connect_failed(KyvpSessionChannel& ch) override;
    void on_negotiated(KyvpSessionChannel& ch) override;
    void on_negotiate_failed(KyvpSessionChannel& ch, const ivra::IvraException&) override;
    void on_transport_bind_validated(KyvpSessionChannel& ch) override;
    bool can_bind_transport(KyvpSessionChannel& ch, const KyvpSecondaryChannelOption& o) override;
    void on_transport_bound(KyvpSessionChannel& ch, const KyvpSecondaryChannelOption& o) override;
    void on_transport_unbound(KyvpSessionChannel& ch, const KyvpSecondaryChannelOption& o) override;
};

}  // namespace kyv::proto
