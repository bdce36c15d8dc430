// A copy between two local trees without a server: both ends of the transfer in this process. The point joins two
// sessions by the in-process loopback, negotiates the client end on the calling thread and the server end on a
// thread of its own ("_kyv::node::KyvnInPointTransfer_thread"), loads a transfer driver on each (one sends, one
// receives) and then runs both drivers together, with the time limits, the signal check and the result rule of
// the network end point.
//
// Threads: create's two negotiations run against each other through the loopback; the server thread is always
// joined before create returns or raises. Drivers are stored under `mutex_`. After create the sessions' stage
// threads and the drivers' workers run; run and poll are called from the caller's thread, request_abort and abort
// from any thread. The end steps run once, under `end_mutex_`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/message_counters.h"
#include "driver/transfer/common/driver_statistics.h"
#include "driver/transfer/common/failure_notes.h"
#include "driver/transfer/common/transfer_settings.h"
#include "driver/transfer/session/transfer_driver.h"
#include "node/point.h"
#include "node/transfer_listeners.h"
#include "proto/session/client_session.h"
#include "proto/session/session_channel.h"
#include "transport/end_point.h"

namespace kyv {

namespace driver::transfer::session {
class KyvdTransferSessionOperationHandler;
class KyvdtSessionNegotiationIntercepter;
class KyvdtSessionDriver;
}  // namespace driver::transfer::session
using driver::transfer::session::KyvdTransferSessionOperationHandler;
using driver::transfer::session::KyvdtSessionNegotiationIntercepter;
class KyvdStringConverter;

class KyvnInPointTransferStatistics : public KyvnPointStatistics {
  public:
    struct Side {
        proto::KyvpTransportStatistics transport;
        KyvnSenderMessageCounters sender;
        KyvnReceiverMessageCounters receiver;
        KyvnSenderMessageCounters sender_multiple;
        KyvnReceiverMessageCounters receiver_multiple;
    };
    Side client;
    Side server;
    KyvdtInitiatorStatistics initiator;
    KyvdtResponderStatistics responder;

    void print() const override;
};

class KyvnInPointTransfer final : public KyvnPoint {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::node::KyvnInPointTransfer";
    static constexpr std::wstring_view thread_name = L"_kyv::node::KyvnInPointTransfer_thread";
    static constexpr auto poll_step = std::chrono::milliseconds(16);

    // A point whose two sessions are negotiated and whose two drivers are loaded. The listener and handler sets
    // (either may be null) reach the drivers as they do over a network: events, output records, the overwrite and
    // file-filter questions and the resume source. They must outlive the point.
    static std::unique_ptr<KyvnInPointTransfer> create(const KyvnInitiatorTransferProperties& node,
                                                       const KyvnTransferListeners* listeners,
                                                       const KyvnTransferHandlers* handlers);
    ~KyvnInPointTransfer() override;

    std::uint16_t get_op_status() const override;
    void run() override;
    void start() override;
    bool poll() override;
    void finish() override;
    // The driver's first failure (the sender's before the receiver's), else the worst per-file failure seen by
    // the forwarders, with 0xA013 as success in the sync modes.
    std::uint16_t get_result() const override;
    using KyvnPoint::abort;
    void abort(std::uint16_t status, KyvnAbortOptions options) override;
    using KyvnPoint::request_abort;
    void request_abort(std::uint16_t status, KyvnAbortOptions options) override;
    void get_statistics(KyvnPointStatistics& record) override;
    void print_stats() override;

  private:
    struct End;
    KyvnInPointTransfer(const KyvnInitiatorTransferProperties& node, const KyvnTransferListeners* listeners,
                        const KyvnTransferHandlers* handlers);

    void run_server_side(std::unique_ptr<proto::KyvpSessionProperties> properties);
    void setup_driver(End& end, std::unique_ptr<driver::transfer::session::KyvdtSessionDriver> session_driver,
                      const KyvdStringConverter* converter);
    void start_sessions_and_drivers();
    bool drivers_running() const;
    void end_run();
    // The end-of-run summary of the compatible log (ksync's --stats), as the network end point prints it.
    void print_summary();
    void check_limits_and_signals();

    KyvnInitiatorTransferProperties properties_;
    bool lenient_a013_ = false;
    const KyvnTransferListeners* listeners_;
    const KyvnTransferHandlers* handlers_;
    KyvtLocalLoopbackPair loopback_;
    std::unique_ptr<End> client_;
    std::unique_ptr<End> server_;
    std::atomic<bool> server_done_{false};
    // What the receiving half says of its failed files, for the sending half's console lines.
    driver::transfer::KyvdtFailureNotes failure_notes_;
    mutable std::mutex mutex_;  // guards the storing of the drivers
    driver::transfer::KyvdtInitiatorDriverBase* initiator_driver_ = nullptr;
    driver::transfer::KyvdtResponderDriverBase* responder_driver_ = nullptr;
    std::mutex end_mutex_;  // serialises the end steps
    bool ended_ = false;
    std::optional<std::chrono::steady_clock::time_point> run_start_;  // when the drivers started
};

}  // namespace kyv
