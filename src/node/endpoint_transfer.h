// One file transfer between this host and one remote host, from the session's start to the result. A remote
// destination makes this host the sender (the initiator driver runs here), a remote source the receiver.
//
//   create: destination check -> session properties -> operation handler and interceptor -> connect ->
//           negotiate (on the calling thread)
//   run:    driver set-up -> session start -> driver start -> poll (statistics, time limits, signals) ->
//           end steps: driver finish, operation end, statistics, summary, session shut-down
//   start, poll, finish: the same in steps, for a caller that adds sources while the transfer runs (run refuses
//           a source list left open with 0xBFFB)
//
// The end steps run once, under `end_mutex_`: whichever of run, finish and abort comes first performs them, and
// the others find them done. request_abort may come from any thread and only hands the status to the drivers.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/message_counters.h"
#include "driver/transfer/common/driver_statistics.h"
#include "driver/transfer/common/transfer_settings.h"
#include "driver/transfer/session/transfer_driver.h"
#include "node/point.h"
#include "node/session_creation.h"
#include "node/transfer_listeners.h"
#include "proto/session/session_channel.h"

namespace kyv {

namespace driver::transfer::initiator {
class KyvdtiFileFinder;
}  // namespace driver::transfer::initiator
namespace driver::transfer::session {
class KyvdTransferSessionOperationHandler;
class KyvdtSessionNegotiationIntercepter;
class KyvdtSessionDriver;
}  // namespace driver::transfer::session
using driver::transfer::session::KyvdTransferSessionOperationHandler;
using driver::transfer::session::KyvdtSessionNegotiationIntercepter;

// What the end point reports at the end of a run: the transport figures, the session's message counters and the
// two drivers' profiles.
class KyvnEndPointTransferStatistics : public KyvnPointStatistics {
  public:
    proto::KyvpTransportStatistics transport;
    KyvnSenderMessageCounters sender;
    KyvnReceiverMessageCounters receiver;
    KyvnSenderMessageCounters sender_multiple;
    KyvnReceiverMessageCounters receiver_multiple;
    KyvdtInitiatorStatistics initiator;
    KyvdtResponderStatistics responder;

    void print() const override;
};

class KyvnEndPointTransfer final : public KyvnEndPoint {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::node::KyvnEndPointTransfer";
    static constexpr auto longest_poll_sleep = std::chrono::milliseconds(128);
    static constexpr auto abort_wait_step = std::chrono::milliseconds(16);

    // A new end point whose session is negotiated. The listeners and handlers may be null and must outlive it.
    // A local destination that is missing or not a directory: KyvnException whose cause carries 0xA001 or 0xA00A.
    static std::unique_ptr<KyvnEndPointTransfer> create(const KyvnInitiatorTransferProperties& node,
                                                        const KyvnTransferListeners* listeners,
                                                        const KyvnTransferHandlers* handlers);
    ~KyvnEndPointTransfer() override;

    std::uint16_t get_op_status() const override;
    void run() override;
    void start() override;
    bool poll() override;
    void finish() override;
    std::uint16_t get_result() const override;
    using KyvnPoint::abort;
    void abort(std::uint16_t status, KyvnAbortOptions options) override;
    using KyvnPoint::request_abort;
    void request_abort(std::uint16_t status, KyvnAbortOptions options) override;
    // ---- session-level operations -------------------------------------------------------------------------
    // Each needs the session and the part of it that it uses: no session, or no primary channel before the session
    // starts, raises IvraIllegalStateException. This end point's session runs in the client role, whose primary
    // channel refuses the server's hooks with the same exception.
    //
    // The primary channel's zulk transport keeps the congestion option's name.
    void set_congestion_name(const std::wstring& name) override;
    // The primary channel sets up its bandwidth again from its current limits (and prepares the session's
    // environment Response), then the end point is marked so: its statistics row is no longer written by the end
    // of the run.
    void reapply_bwmgt() override;
    // Only a privilege-separated server's parent process goes on with a negotiation: elsewhere
    // IvraUnsupportedOperationException.
    void negotiate_after_privilege_separation() override;
    // The session user's access rights on the calling thread, then on_access_rights_applied.
    void apply_access_rights() override;
    void share_transport_with_separated_proc() override;
    // Closes the I/O handle saved for a separated process; a session with secondary channels refuses
    // (IvraStdException). Returns false.
    bool close_io_handle() override;
    std::uint32_t wait_for_child_proc() override;
    // Every secondary channel hands its bound transport back; nothing without a session or secondary channels.
    void unbind_sch_transports() override;
    // Closes the primary and every started secondary transport at once; nothing without a session.
    void close_transports_now() override;
    // Whether the primary and every secondary transport are closed; false when one is missing.
    bool are_transports_closed() override;
    // The bonded session's identifier; null without secondary channels.
    const proto::KyvpSessionIdentifier* get_session_identifier() override;
    // Waits until every secondary channel is bound within the primary's transport time-out (KyvpException 0xBFFB
    // when one is not), then marks the cluster started; nothing without secondary channels.
    void wait_for_sch_bound() override;
    // The session handler's binding of a secondary connection (null end point: IvraNullPointerException).
    void bind_sch_transport(std::unique_ptr<KyvtEndPoint>& endpoint, std::uint16_t port, std::uint16_t channel_no,
                            ivra::ByteView token, ivra::ByteView mac) override;
    std::uint16_t setup_sch_bound_transport(std::uint16_t channel_no) override;
    void get_statistics(KyvnPointStatistics& record) override;
    void print_stats() override;
    bool is_client() const override { return true; }

    // More sources for a running sending side whose list was left open, and the end of that list; from any thread.
    // No initiator driver: IvraIllegalStateException of this class; a finder that takes no more sources (its
    // list closed, or the run ended): IvraIllegalStateException of the finder.
    void add_source(const std::wstring& path);
    void close_sources();

    void save_app_stat(bool failure) override;
    void log_app_stat() override;

    // The destination check of a local destination: 0, 0xA001 or 0xA00A.
    static std::uint16_t check_destination(const std::wstring& dst_path, bool sync_ex = false);
    static std::wstring resolve_absolute_path(const std::wstring& path);

    // The end-of-run summary in the style of the compatible log.
    static void print_summary(std::uint64_t sent, std::uint64_t received, std::uint64_t files,
                              std::uint64_t directories, std::int64_t elapsed_usec, std::uint64_t payload_bytes);

  private:
    KyvnEndPointTransfer(KyvnNodeSession session, std::unique_ptr<KyvdtSessionNegotiationIntercepter> interceptor,
                         std::unique_ptr<KyvdTransferSessionOperationHandler> op_handler,
                         const KyvnInitiatorTransferProperties& node, const KyvnTransferListeners* listeners,
                         const KyvnTransferHandlers* handlers);

    proto::KyvpSession& require_session() const;
    proto::KyvpSessionPrimaryChannel& require_primary_channel() const;
    void setup_driver();
    void start_session_and_driver();
    void start_driver();
    // A sending side whose list takes sources added during the run.
    bool sources_left_open() const;
    // Driver finish, operation end, statistics and session close, once.
    void end_run(std::optional<std::uint16_t> abort_status);
    void check_transfer_time_limit();
    void abort_on_signal();
    // The session's statistics rows: a row when one is due (`forced`: now); `wait` receives the time to the next.
    void record_statistics_if_due(std::chrono::microseconds* wait, bool forced);
    void record_final_statistics();
    app_statistics::DigestsInUse digests_in_use();
    void update_statistics();
    void begin_progress();
    void end_progress();
    // The running finder that still takes sources, under end_mutex_; see add_source.
    driver::transfer::initiator::KyvdtiFileFinder& open_finder();

    KyvnNodeSession session_;
    std::unique_ptr<KyvdtSessionNegotiationIntercepter> interceptor_;
    std::unique_ptr<KyvdTransferSessionOperationHandler> op_handler_;
    // Set once by the run's driver set-up; read by abort, request_abort and add_source from other threads too.
    std::atomic<driver::transfer::KyvdtInitiatorDriverBase*> initiator_driver_{nullptr};
    std::atomic<driver::transfer::KyvdtResponderDriverBase*> responder_driver_{nullptr};
    driver::transfer::KyvdtInitiatorDriverBase* initiator_driver() const noexcept { return initiator_driver_.load(); }
    driver::transfer::KyvdtResponderDriverBase* responder_driver() const noexcept { return responder_driver_.load(); }
    KyvnInitiatorTransferProperties properties_;
    bool varsk_compatible_ = false;
    bool lenient_a013_ = false;
    const KyvnTransferListeners* listeners_;
    const KyvnTransferHandlers* handlers_;
    std::optional<std::int64_t> transfer_start_usec_;
    std::int64_t transfer_time_limit_usec_ = 0;
    std::mutex end_mutex_;  // serialises the end steps, and the added sources against them
    bool ended_ = false;
    bool progress_shown_ = false;
};

}  // namespace kyv
