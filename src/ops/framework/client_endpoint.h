// The node end point of a remote operation on the client: connects to the server over the node's transport,
// negotiates the session with the operation's code, option word and operands, loads the client driver, runs it
// while watching for a stop signal, and closes the session. The run ends in one 16-bit reason.
//
//   create   connect and negotiate (a failure leaves the point with its reason and no session)
//   start    load the driver, open the session, start the modules
//   poll     one turn of the wait: a stop signal aborts once with 0x9FFD; false once the driver has ended
//   finish   join the modules, end the operation, close the session
//   run      all of them
//
// The end of the run (finish, or an abort) saves the run's application statistics row once, under the
// operation's program name, and writes it where the statistics settings ask: to the program's listener, else to
// the statistics log file. print_stats prints the session's figures with the investigation log only.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/message_counters.h"
#include "base/statistics_parameters.h"
#include "driver/driver_base.h"
#include "driver/node_properties.h"
#include "node/app_statistics.h"
#include "node/session_creation.h"
#include "ops/framework/operation_events.h"
#include "ops/framework/remote_operation.h"
#include "proto/session/session_channel.h"
#include "runtime/exception.h"

namespace kyv {
class KyvnTransferListeners;
struct KyvnTransferHandlers;
}  // namespace kyv

namespace kyv::ops {

class KyvdRemoteSessionOperationHandler;
class KyvdRemoteNegotiationIntercepter;

// Between the driver and the listeners: the built-in listener hears each event first, the program's adapter
// second (which gives the program the reasons its operation's events carry). It records the reason of the ended
// items: the last one of 0x8000 or above, else the first non-zero.
class KyvnRemoteResponderEventListener final : public KyvdrrEventListener {
  public:
    KyvnRemoteResponderEventListener(KyvdrrEventListener& built_in, KyvdrrEventListener* program)
        : built_in_(built_in), program_(program) {}
    void on_begin(const KyvdrrEvent& e) override;
    void on_completed(const KyvdrrEvent& e) override;
    void on_failed(const KyvdrrEvent& e) override;
    void file_on_waiting(const KyvdrrFileEvent& e) override;
    void file_on_confirming(const KyvdrrFileEvent& e) override;
    void file_on_accepted(const KyvdrrFileEvent& e) override;
    void file_on_notifying(const KyvdrrFileEvent& e) override;
    void file_on_completed(const KyvdrrFileEvent& e) override;
    void file_on_rejected(const KyvdrrFileEvent& e) override;
    void file_on_error(const KyvdrrFileEvent& e) override;
    std::uint16_t recorded_reason() const;

  private:
    void forward(void (KyvdrrEventListener::*event)(const KyvdrrFileEvent&), const KyvdrrFileEvent& e);
    void record(std::uint16_t reason);

    KyvdrrEventListener& built_in_;
    KyvdrrEventListener* program_;  // the program's adapter, may be null
    mutable std::mutex mutex_;      // guards reason_
    std::uint16_t reason_ = 0;
};

// What print_stats shows: the transport's byte counts, the session's message counters and the drivers' conversions.
class KyvnRemoteEndPointStatistics final : public KyvnPointStatistics {
  public:
    proto::KyvpTransportStatistics transport;
    KyvnSenderMessageCounters sender;
    KyvnReceiverMessageCounters receiver;
    KyvnSenderMessageCounters sender_multiple;
    KyvnReceiverMessageCounters receiver_multiple;
    KyvdInitiatorStatistics initiator;
    KyvdResponderStatistics responder;
    bool with_driver_statistics = true;

    void print() const override;
};

class KyvnRemoteEndPoint {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::node::KyvnEndPointRemoteOperation";

    struct Request {
        std::wstring host;
        std::uint16_t port = 0;
        std::vector<std::wstring> operands;
        std::uint32_t option_word = 0;
        std::map<std::wstring, std::wstring> values;  // the operation's options with a value
        std::wstring destination;                     // the destination operand, when the operation has one
    };

    // The caller's listeners and handlers, each may be null; they outlive the point.
    struct Listeners {
        const KyvnTransferListeners* session = nullptr;  // connection, login, session and statistics listeners
        const KyvnTransferHandlers* handlers = nullptr;  // host key, pass phrase and user name questions
        KyvdrrEventListener* events = nullptr;
        KyvdrOutputListener* output = nullptr;                  // none: the record file
        KyvdrConfirmationEventHandler* confirmation = nullptr;  // none: the console
        TextPrinter* text_output = nullptr;                     // a text operation's; none: its printer
    };

    // Connects and negotiates. Failures to connect or to negotiate leave the point with their reason (0xB002,
    // 0x9008, 0xBFF8 ...) and no session.
    static std::unique_ptr<KyvnRemoteEndPoint> create(const ClientOperation& operation,
                                                      const KyvnInitiatorProperties& node, const Request& request,
                                                      const Listeners& listeners);
    // The operation's session handler as a point sets it up over `properties`, which already name the operation
    // (`app_type`); an operation with a sequence number runs beside others on a session already established.
    static std::unique_ptr<KyvdRemoteSessionOperationHandler> create_handler(const ClientOperation& operation,
                                                                             const Request& request,
                                                                             proto::KyvpSessionProperties& properties,
                                                                             std::uint16_t opseq = 0);
    ~KyvnRemoteEndPoint();

    bool is_connected() const noexcept { return session_.session != nullptr; }
    void run();
    // False when the driver could not start; the result says why.
    bool start();
    bool poll();
    void finish();
    // The driver's result, or, when that is 0, the reason the items' events left; the point's own reason
    // without a driver.
    std::uint16_t get_result() const;
    // Asks the driver to stop with `reason`; `abort` also waits for it and closes the session.
    void request_abort(std::uint16_t reason);
    void abort(std::uint16_t reason);

    void get_statistics(KyvnRemoteEndPointStatistics& record) const;
    // With the investigation log on: the statistics on standard output; failures are logged.
    void print_stats() const;
    // The run's statistics row, once the run has ended (`saved` is false before, or when the clock failed).
    const KyvnApplicationStatistics& app_stat() const noexcept { return app_stat_; }

    class Driver;

  private:
    KyvnRemoteEndPoint(const ClientOperation& operation, Listeners listeners);
    void close();
    // Saves the row and writes it where the statistics settings ask, once per run.
    // A transport statistics row of the session when one is due, or now when `forced`.
    void record_statistics(bool forced);
    void update_statistics();
    void save_app_stat();

    const ClientOperation& operation_;
    Listeners listeners_;
    std::uint16_t status_ = 0;
    bool signalled_ = false;
    std::atomic<bool> finished_{false};  // `abort` may come from another thread than the run's
    std::unique_ptr<KyvdRemoteSessionOperationHandler> handler_;
    std::unique_ptr<KyvdRemoteNegotiationIntercepter> interceptor_;
    KyvnNodeSession session_;
    KyvdrrEventListenerImpl built_in_events_;
    KyvnRemoteResponderEventListener events_;
    std::unique_ptr<Driver> driver_;
    std::map<std::wstring, std::wstring> values_;  // the request's values, for the driver's set-up lines

    std::optional<std::int64_t> start_usec_;  // wall-clock microseconds at creation; none when unreadable
    std::unique_ptr<KyvuStatisticsRecorderDefaultParameters> statistics_;
    // The answers' bundling limits (MaxRequestFileEntryAtOnce, MaxHeaderBlockSize within the buffer size).
    std::uint32_t response_items_ = 0;
    std::uint32_t response_bytes_ = 0;
    std::uint32_t response_unit_max_ = 0;  // MaxHeaderBlockSize, the top of the answers' unit-size range
    KyvnApplicationStatistics app_stat_;
    bool statistics_taken_ = false;
};

// The reason an exception carries: the first code of a protocol or driver exception in its chain, else 0.
std::uint16_t reason_of(const ivra::IvraException& e) noexcept;

}  // namespace kyv::ops
