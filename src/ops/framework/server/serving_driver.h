// What the serving side's drivers of a remote operation share, the file-request pipeline and the text server: the
// callback table, the session's end of the operation (the outgoing Requests, the flags, the wait of the sender),
// the rule that ends the sending, the abort, the module threads, and the run of one operation on a session. Each
// driver adds its own outgoing messages and says, under `mutex_`, whether any wait and whether all have left.
//
// Threads: the session's receiver and sender call the session's side; the modules run on their own threads.
// `mutex_` guards `requests_`, `closed_` and `transport_failed_`, and whatever outgoing queues the driver adds.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "driver/manager.h"
#include "driver/runner.h"
#include "proto/session/driver_callback_table.h"
#include "proto/session/operation_handler.h"

namespace kyv {
class KyvtEndPoint;
}  // namespace kyv
namespace kyv::proto {
class KyvpSession;
}  // namespace kyv::proto

namespace kyv::ops::server {

class KyvdServingDriver : public KyvdManager {
  public:
    KyvdServingDriver(const KyvdServingDriver&) = delete;
    KyvdServingDriver& operator=(const KyvdServingDriver&) = delete;

    proto::KyvpDriverCallbackTable* callback_table() noexcept { return &table_; }
    virtual void start() = 0;
    // Stops the modules and waits for them.
    virtual void finish() = 0;
    bool is_running() const { return !completed_.load() && !failed_.load(); }
    bool is_completed() const noexcept { return completed_.load(); }
    // The reason the operation ended with, 0 for none.
    std::uint16_t result() const { return failure_.load(); }

    // ---- the session's side --------------------------------------------------------------------------------
    // True once the driver is closed and every message has left, or the transport failed.
    bool is_send_finished();
    void set_completed();
    void on_transport_failure();
    void wait_for_msgs(std::uint32_t usec);

    // KyvdManager
    void notify_begin() override {}
    void notify_completed() override {}
    void notify_failed(std::uint16_t) override {}
    void on_module_finished(std::uint32_t, std::uint16_t, const KyvdModuleState&) override {}
    std::uint64_t get_initial_header_block_size() const override { return 0; }
    std::uint64_t get_max_header_block_size() const override { return 0; }
    bool is_interaction_available() const override { return false; }
    bool get_session_flag_a() const override { return false; }
    bool get_session_flag_b() const override { return false; }

  protected:
    // A module: one step of its work a turn, none before the driver is loaded or once it is stopping.
    class Module final : public KyvdRunner {
      public:
        Module(std::wstring name, KyvdServingDriver& driver, std::function<std::uint8_t()> work);
        Module(const Module&) = delete;
        Module& operator=(const Module&) = delete;
        ~Module() override;

      protected:
        std::uint8_t step() override;

      private:
        KyvdServingDriver& driver_;
        std::function<std::uint8_t()> work_;
    };

    // `peer_version`: the protocol version byte that decides whether module notices are sent.
    KyvdServingDriver(proto::KyvpSessionOperationHandler& handler, std::uint8_t peer_version);
    ~KyvdServingDriver() override = default;

    // The client hears the reason in a signal; the driver takes nothing more.
    bool perform_abort(std::uint16_t status) override;
    void on_peer_abort() override {}
    void on_session_failure() override {}

    // Whether the modules stop stepping.
    virtual bool stopping() const { return get_result() != 0 || get_abort_status() != 0; }
    // Under `mutex_`: whether any of the driver's own outgoing messages waits for the sender, and whether all of them
    // have left.
    virtual bool has_messages_locked() const = 0;
    virtual bool all_sent_locked() const = 0;
    // Under `mutex_`, as the driver closes: what must leave before (a bundle still being filled).
    virtual void before_close_locked() {}

    // The driver takes nothing more; what it holds still leaves.
    void close();
    // Queues a Request, unless the driver is closed.
    void push_request(proto::Msg request);
    // Queues the Request that says `module` finished, when the peer's version knows module notices.
    void push_module_finished(std::uint8_t module);
    // Under `mutex_`: moves the first queued Request into its empty slot; whether it did.
    bool take_request_locked(proto::Msg* slots);

    proto::KyvpSessionOperationHandler& handler_;
    const std::uint8_t peer_version_;
    proto::KyvpDriverCallbackTable table_;

    mutable std::mutex mutex_;  // see the top of the file
    std::condition_variable changed_;
    std::deque<proto::Msg> requests_;
    bool closed_ = false;
    bool transport_failed_ = false;
    std::atomic<bool> completed_{false};
    std::atomic<bool> failed_{false};
    std::atomic<std::uint16_t> failure_{0};
};

// One remote operation on a negotiated server session: its handler, registered and negotiated, in the role of the
// side that asks (the client answers the requests of the serving side). A server loads that handler (create_handler)
// once the Hello names the operation, so that it negotiates with the session; a session without one gets its own.
class ServedOperation {
  public:
    explicit ServedOperation(proto::KyvpSession& session);
    static std::unique_ptr<proto::KyvpSessionOperationHandler> create_handler(proto::KyvpSessionProperties& session);

    proto::KyvpSessionOperationHandler& handler() noexcept { return *op_; }
    // Runs `driver` over `endpoint` until it stops running, then ends the session's channels and unloads it; the
    // reason the operation ended with.
    std::uint16_t run(KyvdServingDriver& driver, KyvtEndPoint& endpoint);

  private:
    proto::KyvpSession& session_;
    std::unique_ptr<proto::KyvpSessionOperationHandler> own_;
    proto::KyvpSessionOperationHandler* op_ = nullptr;
};

}  // namespace kyv::ops::server
