// A session channel: one transport connection of a session and the stage threads that move its messages. The
// primary channel is the session's first, made by the session handler before negotiation, over a network end point
// or one side of the in-process loopback (which gets only a sender and a receiver). Secondary channels of a bonded
// session derive from the same base; they come with the bonding filter.
//
// Life: created -> set up (stages exist) -> started -> shut down (transport closed) -> joined (finished). Every
// step is told to the channel handler.
//
// Threads: the session's thread sets up, starts, shuts down and joins; stage threads call
// no_transport_work_anymore and on_outbound_queues_closed; finished, header_msgs and content_msgs are atomics that
// any thread reads. The channel holds no lock of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/shared_data.h"
#include "base/statistics_parameters.h"
#include "proto/session/filter_stage.h"
#include "proto/session/session_properties.h"

namespace kyv::proto {

class KyvpSessionChannel;

// Receives a channel's life-cycle steps. Every step does nothing unless overridden.
class KyvpSessionChannelHandler {
  public:
    virtual ~KyvpSessionChannelHandler() = default;
    virtual void on_setup(KyvpSessionChannel&) {}
    virtual void on_setup_failed(KyvpSessionChannel&, const ivra::IvraException&) {}
    virtual void on_started(KyvpSessionChannel&) {}
    virtual void on_start_failed(KyvpSessionChannel&, const ivra::IvraException&) {}
    virtual void on_shutting_down(KyvpSessionChannel&) {}
    virtual void on_shutdown(KyvpSessionChannel&) {}
    virtual void on_shutdown_failed(KyvpSessionChannel&, const ivra::IvraException&) {}
    virtual void on_joined(KyvpSessionChannel&) {}
    virtual void on_transport_timeout_set(KyvpSessionChannel&, std::uint32_t /*seconds*/) {}
    virtual void on_bwmgt_set(KyvpSessionChannel&, std::int64_t /*send_bps*/, std::int64_t /*receive_bps*/,
                              bool /*load_management*/, bool /*disabled*/) {}
    virtual void on_transport_stat_recording_setup(KyvpSessionChannel&, const std::wstring& /*output*/) {}
    virtual void on_zulk_cong_ctrl_modified(KyvpSessionChannel&, const std::wstring& /*mode*/) {}
    virtual void on_can_send_content_disabled(KyvpSessionChannel&) {}

    // Secondary channels. The session handler: the identifier of a bonded session (client), each offered option
    // with its running number (server), each registered channel. A client channel: its connection and its Hello
    // exchange. A server channel: an accepted connection's proof checked, whether it may bind (false refuses the
    // bind), bound, and handed back.
    virtual void on_sess_id_loaded(ivra::ByteView /*identifier*/) {}
    virtual void on_sch_loaded(std::uint16_t /*index*/, const KyvpSecondaryChannelOption&) {}
    virtual void on_sch_registered(KyvpSessionChannel&, const KyvpSecondaryChannelOption&) {}
    virtual void on_connected(KyvpSessionChannel&, std::int64_t /*tcp*/, std::int64_t /*zulk*/, std::int64_t /*ws*/) {}
    virtual void on_connect_failed(KyvpSessionChannel&) {}
    virtual void on_negotiated(KyvpSessionChannel&) {}
    virtual void on_negotiate_failed(KyvpSessionChannel&, const ivra::IvraException&) {}
    virtual void on_transport_bind_validated(KyvpSessionChannel&) {}
    virtual bool can_bind_transport(KyvpSessionChannel&, const KyvpSecondaryChannelOption&) { return true; }
    virtual void on_transport_bound(KyvpSessionChannel&, const KyvpSecondaryChannelOption&) {}
    virtual void on_transport_unbound(KyvpSessionChannel&, const KyvpSecondaryChannelOption&) {}
};

// What a session's channels moved, added up over the channels.
struct KyvpTransportStatistics {
    std::int64_t elapsed_usec = 0;
    std::int64_t tx_bytes = 0;
    std::int64_t rx_bytes = 0;
    double average_tx_bps = 0;
    double average_rx_bps = 0;
    std::int64_t send_limit = -1;
    std::int64_t receive_limit = -1;
};

class KyvpSessionChannel {
  public:
    KyvpSessionChannel(const KyvpSessionChannel&) = delete;
    KyvpSessionChannel& operator=(const KyvpSessionChannel&) = delete;
    // Tears the stage threads down, then drops the stages and the end point.
    virtual ~KyvpSessionChannel();

    std::uint16_t get_channel_no() const noexcept { return channel_no_; }
    virtual bool is_primary() const = 0;
    virtual bool is_secondary() const = 0;
    bool is_server_role() const noexcept { return server_role_; }
    bool is_finished() const noexcept { return finished_.load(); }
    KyvtEndPoint* get_endpoint() const noexcept { return endpoint_; }
    bool has_loopback_endpoint() const noexcept { return endpoint_ != nullptr && endpoint_->is_loopback(); }

    // The stages in the order sender, encrypter, compressor, decompressor, decrypter, receiver (absent ones null).
    KyvpFilterStage* sender() const noexcept { return sender_.get(); }
    KyvpFilterStage* receiver() const noexcept { return receiver_.get(); }
    KyvpFilterStage* encrypter() const noexcept { return encrypter_.get(); }
    KyvpFilterStage* decrypter() const noexcept { return decrypter_.get(); }
    KyvpFilterStage* compressor() const noexcept { return compressor_.get(); }
    KyvpFilterStage* decompressor() const noexcept { return decompressor_.get(); }

    // The wrappers that tell the channel handler (none: IvraIllegalStateException).
    void setup_channel();
    void start_channel();
    // Close: the orderly close of the transport (after the sender finished).
    void shutdown(bool close);
    void join();

    virtual void setup() = 0;
    void start();
    void stop_threads();
    void abort_threads();
    void join_threads();
    void set_finished() noexcept { finished_ = true; }
    // Client role: closes the transport, at once when abortive.
    void shutdown_transport(bool abortive);
    void set_chbond_filter(KyvpSessionChannelBondingFilter* filter);

    // A transport failed: by_another_channel, this channel is ended because another one failed; else this
    // channel's own stage reports, and the bonding filter (when there is one) decides for the session.
    void no_transport_work_anymore(std::uint16_t reason, bool by_another_channel);
    virtual void on_outbound_queues_closed() {}

    void set_transport_timeout(std::uint32_t seconds);
    void set_short_recv_timeout();
    // A zulk transport keeps the congestion option's name ("MODEST", "FAIR", "FAIR_FAST_START", "AGGRESSIVE",
    // "TARGET"; others are ignored); other transports and a channel without one ignore it.
    void set_zulk_congestion_name(std::wstring_view name);
    // Connection limits in bit/s (-1: unlimited) under the session's contexts (null: no limit of that direction).
    void setup_bwmgt(std::int64_t conn_send, std::int64_t conn_recv, KyvtBandwidthManagedChannelContext* session_send,
                     KyvtBandwidthManagedChannelContext* session_recv, bool load_management, bool disable);
    // Transport statistics of this channel: the default parameters name the channel's own file.
    void start_recording(std::uint32_t interval_sec, const KyvuStatisticsRecorderParameters& parameters);
    std::uint32_t get_interval_sec() const;
    // What setup_bwmgt and start_recording were last given (a secondary channel takes the primary's); the
    // parameters and contexts belong to the session, which outlives its channels.
    struct BandwidthSettings {
        std::int64_t conn_send = -1, conn_recv = -1;
        KyvtBandwidthManagedChannelContext* session_send = nullptr;
        KyvtBandwidthManagedChannelContext* session_recv = nullptr;
        bool load_management = false, disable = false;
    };
    const std::optional<BandwidthSettings>& bandwidth_settings() const noexcept { return bandwidth_; }
    std::uint32_t recording_interval() const noexcept { return recording_interval_; }
    const KyvuStatisticsRecorderParameters* recording_parameters() const noexcept { return recording_; }
    // A snapshot when due or `forced`; `wait` (not null) receives the time to the next poll, at most 128 ms.
    bool record_if_due(std::chrono::microseconds* wait, bool forced);
    // The kind text and the two address texts of the transport; empty without a network end point.
    TransportDescriptions describe_transport() const;
    virtual void get_transport_settings(KyvpTransportStatistics& record) const;
    // Send, encryption and compression throughput in bit/s; each written only when the stage exists.
    void get_stage_throughputs(float* send, float* encryption, float* compression) const;

    // The bonding filter's flags: this channel takes header messages, content messages.
    std::atomic<bool> header_msgs{true};
    std::atomic<bool> content_msgs{true};

  protected:
    KyvpSessionChannel(std::uint16_t channel_no, KyvpStageSession& session, KyvpSessionChannelHandler* handler,
                       bool server_role);
    KyvpSessionChannelHandler& require_handler() const;
    // A zulk transport takes the congestion mode the server answered; a refused request is told.
    void apply_congestion_mode(const KyvpChannelSettings& s, std::wstring_view owner);

    const std::uint16_t channel_no_;
    const bool server_role_;
    std::atomic<bool> finished_{false};
    KyvpStageSession& session_;
    KyvpSessionChannelHandler* const handler_;
    std::unique_ptr<KyvtEndPoint> owned_endpoint_;
    KyvtEndPoint* endpoint_ = nullptr;
    KyvpSessionChannelBondingFilter* chbond_filter_ = nullptr;
    std::unique_ptr<KyvpFilterStage> sender_, receiver_, encrypter_, decrypter_, compressor_, decompressor_;
    std::optional<BandwidthSettings> bandwidth_;
    std::uint32_t recording_interval_ = 0;
    const KyvuStatisticsRecorderParameters* recording_ = nullptr;
};

class KyvpSessionPrimaryChannel final : public KyvpSessionChannel, public KyvInterProcessSharedData {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::proto::KyvpSessionPrimaryChannel";

    // Over a network end point, which the channel owns.
    static std::unique_ptr<KyvpSessionPrimaryChannel> create(std::unique_ptr<KyvtEndPoint> endpoint,
                                                             KyvpStageSession& session,
                                                             KyvpSessionChannelHandler* handler, bool server_role);
    // Over one side of the in-process loopback, which the in-process transfer owns.
    static std::unique_ptr<KyvpSessionPrimaryChannel> create_loopback(KyvtEndPoint& endpoint, KyvpStageSession& session,
                                                                      KyvpSessionChannelHandler* handler,
                                                                      bool server_role);

    bool is_primary() const override { return endpoint_ != nullptr && !transport_report_pending_; }
    bool is_secondary() const override { return false; }
    void write_shared_data() override;
    void read_shared_data() override;

    // Builds the stages from the negotiated settings: sender and receiver; encrypter and decrypter over the secure
    // filters of negotiation (continuing their counters) or over new ones with the shared key, whose copy is wiped;
    // compressor and decompressor; the bonding filter's link.
    void setup() override;
    void set_signal_handling(bool on);
    // Session limits in bit/s (-1: unlimited) go into the session's two contexts, which the connection's
    // contexts take as parents; load management links them to the process-wide budgets.
    void setup_bwmgt(std::int64_t conn_send, std::int64_t conn_recv, std::int64_t session_send,
                     std::int64_t session_recv, bool load_management, bool disable);
    void disable_content_sending();
    // Server role: the bandwidth set-up again from the current limits, the session user's access rights on the
    // calling thread, then the operation manager's environment Response. Client role: IvraIllegalStateException.
    void reapply_bwmgt();
    // The hooks of a privilege-separated server; each refuses in the client role with IvraIllegalStateException.
    // The session user's access rights on the calling thread (see KyvpSessionPrivilegeSeparationManager).
    void apply_access_rights();
    // Waits for the separated child process without limit and returns its exit code. No child process: "Invalid
    // process handle.", "Internal error." and IvraStdException.
    std::uint32_t wait_for_child_proc();
    // Handing the transport to a separated process is not supported: IvraStdException.
    [[noreturn]] void share_transport_with_separated_proc();
    // Server role: the transport settings were reported.
    void report_transport_settings() { transport_report_pending_ = false; }

  private:
    KyvpSessionPrimaryChannel(KyvtEndPoint* endpoint, KyvpStageSession& session, KyvpSessionChannelHandler* handler,
                              bool server_role);
    void require_server_role() const;
    KyvpSessionPrivilegeSeparationManager& require_privsep_manager() const;
    bool transport_report_pending_ = false;
    // The session's limits, shared by every connection of the session.
    KyvtBandwidthManagedChannelContext send_bwmgt_ctx_{Direction::outbound, true};
    KyvtBandwidthManagedChannelContext recv_bwmgt_ctx_{Direction::inbound, true};
};

}  // namespace kyv::proto
