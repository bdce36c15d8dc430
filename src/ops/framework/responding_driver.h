// What the client's drivers of a remote operation share, the item responder and the text responder: the callback
// table, the session's end of the operation (the outgoing Requests, the flags), the module threads and the
// manager's answers that neither of them needs. Each driver adds its own queues, its messages and its work.
//
// Threads: the session's receiver and sender call the session's side; the modules run on their own threads.
// `mutex_` guards `requests_`, `pending_request_`, `closed_` and `transport_failed_`, and whatever outgoing queues
// and flags the driver adds.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "driver/driver_base.h"
#include "driver/manager.h"
#include "driver/runner.h"
#include "ops/framework/remote_operation.h"
#include "proto/session/driver_callback_table.h"

namespace kyv {
class KyvdStringConverter;
}

namespace kyv::ops {

class KyvdRemoteSessionOperationHandler;

class KyvdRespondingDriver : public KyvdManager {
  public:
    KyvdRespondingDriver(const KyvdRespondingDriver&) = delete;
    KyvdRespondingDriver& operator=(const KyvdRespondingDriver&) = delete;

    proto::KyvpDriverCallbackTable* callback_table() noexcept { return &table_; }
    // False once the operation has completed (FIN exchange) or failed.
    bool is_running() const { return !completed_.load() && !failed_.load(); }
    bool is_completed() const noexcept { return completed_.load(); }
    // Aborts the operation with `reason`; the server hears it as a signal. The first reason wins.
    void request_abort(std::uint16_t reason) {
        if (reason != 0) abort(reason);
    }
    // The driver's string conversions, counted and timed.
    const KyvdResponderStatistics& statistics() const noexcept { return statistics_; }

    // KyvdManager
    void notify_begin() override {}
    void on_module_finished(std::uint32_t, std::uint16_t, const KyvdModuleState&) override {}
    std::uint64_t get_initial_header_block_size() const override { return 0; }
    std::uint64_t get_max_header_block_size() const override { return 0; }
    bool get_session_flag_a() const override { return false; }
    bool get_session_flag_b() const override { return false; }

  protected:
    // A module: one step of its work a turn, none before the driver is loaded or once it is stopping. With an
    // `idle_bound`, an idle module waits that long for a wake-up, whatever the runner would wait.
    class Module final : public KyvdRunner {
      public:
        Module(std::wstring name, KyvdRespondingDriver& driver, std::function<std::uint8_t()> work,
               std::chrono::microseconds idle_bound = std::chrono::microseconds::zero());
        Module(const Module&) = delete;
        Module& operator=(const Module&) = delete;
        ~Module() override;

      protected:
        std::uint8_t step() override;
        void idle_wait(std::chrono::microseconds limit) override;

      private:
        KyvdRespondingDriver& driver_;
        std::function<std::uint8_t()> work_;
        const std::chrono::microseconds idle_bound_;
    };

    KyvdRespondingDriver(const ClientOperation& operation, KyvdRemoteSessionOperationHandler& handler,
                         const KyvdStringConverter& converter)
        : operation_(operation), handler_(handler), converter_(converter, statistics_) {}
    ~KyvdRespondingDriver() override = default;

    void on_peer_abort() override {}
    void on_session_failure() override {}

    // Whether the modules stop stepping.
    virtual bool stopping() const { return get_result() != 0 || get_abort_status() != 0; }
    // The Request that tells the server that the client's `module` finished; none when the server's version knows no
    // module notices.
    proto::Msg module_notice(std::uint8_t module) const;

    const ClientOperation& operation_;
    KyvdRemoteSessionOperationHandler& handler_;
    KyvdResponderStatistics statistics_;
    const KyvdCountingStringConverter converter_;  // the session's, counted in `statistics_`
    proto::KyvpDriverCallbackTable table_;

    mutable std::mutex mutex_;  // see the top of the file
    std::condition_variable changed_;
    std::deque<proto::Msg> requests_;
    proto::Msg pending_request_;  // the Request of operands being filled
    bool closed_ = false;
    bool transport_failed_ = false;
    std::atomic<bool> completed_{false};
    std::atomic<bool> failed_{false};
    std::atomic<bool> supplier_done_{true};
    std::atomic<std::uint16_t> failure_{0};
};

}  // namespace kyv::ops
