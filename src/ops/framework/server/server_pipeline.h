// The pipeline that serves one remote operation on a negotiated server session (see server_operation.h). It is
// the operation's session adapter as well: position 0 of the driver callback table, the outgoing file requests
// (confirmations and notifications, bundled) and module notices, and the incoming file responses, trailing
// operands and signals.
//
// Threads: the session's receiver calls the notify side; the finder, requester and performer each run on a
// module thread; the sender takes the outgoing messages. `mutex_` guards the outgoing queues and the flags,
// `items_mutex_` the item map and the items' states; `operands_mutex_` the operand list; the module queues lock
// themselves.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "driver/transfer/common/notified_block_size.h"
#include "ops/framework/server/file_request_queue.h"
#include "ops/framework/server/server_operation.h"
#include "ops/framework/server/serving_driver.h"
#include "ops/framework/server/serving_sinks.h"

namespace kyv {
class KyvdStringConverter;
class KyvtEndPoint;
class KyvuStatisticsRecorderDefaultParameters;
}  // namespace kyv
namespace kyv::proto {
class KyvpSession;
struct KyvpSessionProperties;
}  // namespace kyv::proto

namespace kyv::ops::server {

// The most entries in flight between the finder and their end.
inline constexpr std::size_t max_server_items = 10000;

// Serves the operation whose negotiation Request was `request` on `session`, until it ends; the reason it ended
// with. `report` receives one line per ended entry; `trace`, when set, one line per Request the client sends during
// the operation ("request paths=N complete=0|1", "request module M finished") and one per message of file responses
// ("responses N", N the answers it carries). With `statistics` the operation's
// application statistics row goes to their statistics log.
std::uint16_t serve_operation(const ServerOperation& operation, proto::KyvpSession& session, KyvtEndPoint& endpoint,
                              const proto::msg::KyvpMessage& request,
                              const std::function<void(const std::wstring&)>& report,
                              const std::function<void(const std::wstring&)>& trace = {},
                              const KyvuStatisticsRecorderDefaultParameters* statistics = nullptr,
                              const ServingSinks* sinks = nullptr);

// The reason the Response to the operation's negotiation Request `request` refuses it with (the operation's
// check_request of its first operand), or 0.
std::uint16_t check_operation_request(const ServerOperation& operation, const proto::KyvpSessionProperties& props,
                                      const proto::msg::KyvpMessage& request);

class KyvdServerPipeline final : public KyvdServingDriver {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::_session::KyvdRemoteSessionInitiator";

    struct Setup {
        std::vector<std::wstring> operands;
        bool operands_complete = true;
        std::uint32_t option_word = 0;
        bool no_disk_io = false;
        std::uint32_t dummy_count = 0;
        std::uint64_t dummy_size = 0;
        std::wstring current_dir;
        std::uint8_t peer_version = 0;
        std::wstring destination;  // an operation with a destination: the Destination body's path
    };

    // `report` is called from the receiver's and the modules' threads, one line per ended entry.
    KyvdServerPipeline(const ServerOperation& operation, proto::KyvpSessionOperationHandler& handler,
                       const KyvdStringConverter& converter, Setup setup,
                       std::function<void(const std::wstring&)> report);
    ~KyvdServerPipeline() override;

    // Set before start: one line per Request and per file-response message received during the operation (see
    // serve_operation).
    void set_trace(std::function<void(const std::wstring&)> trace) { trace_ = std::move(trace); }
    // Set before start: the record header and the server log.
    void set_sinks(ServingSinks sinks) { sinks_ = std::move(sinks); }
    void start() override;
    void finish() override;
    // The entries completed so far, and the directories among them.
    std::uint64_t completed() const noexcept { return completed_items_.load(); }
    std::uint64_t completed_directories() const noexcept { return completed_directories_.load(); }

    // ---- the session's side --------------------------------------------------------------------------------
    void next_msgs(proto::Msg* slots);
    void file_response_received(const proto::msg::KyvpMessage& message);
    void request_received(const proto::msg::KyvpMessage& message);
    void signal_received(std::uint16_t reason);

  private:
    struct ItemQueue {
        std::mutex mutex;  // guards items
        std::deque<ServerItemPtr> items;
        void push(ServerItemPtr item);
        ServerItemPtr pop();
        bool empty();
    };

    std::uint8_t finder_step();
    std::uint8_t requester_step();
    void apply_block_size();
    std::uint8_t performer_step();
    void offer(const ServerItemPtr& item, bool notification, std::uint16_t reason);
    bool has_messages_locked() const override;
    bool all_sent_locked() const override;
    void before_close_locked() override;
    void flush_locked();
    void end_item(const ServerItemPtr& item, std::uint8_t state, std::uint16_t reason);
    std::optional<Operand> next_operand();
    // The operand `index` as the finder takes it; `several`: there are two or more operands.
    Operand operand_at(std::uint32_t index, std::wstring text, bool several) const;
    // The operand's line in the record header, if the operation writes one.
    void write_operand_line(const Operand& operand, bool several);

    const ServerOperation& operation_;
    const KyvdStringConverter& converter_;
    Setup setup_;
    std::function<void(const std::wstring&)> report_;
    std::function<void(const std::wstring&)> trace_;
    ServingSinks sinks_;

    std::mutex operands_mutex_;  // guards the operand list
    std::deque<std::wstring> operands_;
    std::uint32_t next_index_ = 0;
    bool operands_complete_ = false;
    std::atomic<bool> several_operands_{false};  // two or more operands, or a list still open
    bool operand_lines_started_ = false;         // the header names each operand from now on as it arrives
    std::unique_ptr<EntrySource> source_;        // the finder's
    std::optional<Operand> current_;             // the finder's

    // Guarded by mutex_.
    const std::wstring queue_class_;              // the queues' log owner
    KyvdRemoteFileRequestMessageQueue confirms_;  // confirmation requests
    KyvdRemoteFileRequestMessageQueue notifies_;  // result notifications
    std::uint32_t turn_ = 0;                      // which of the two the sender asks first: odd confirm, even notify
    std::deque<std::unique_ptr<proto::evt::KyvpEvent>> events_;  // for the session's event thread
    driver::transfer::KyvdtNotifiedBlockSize
        block_size_;  // the header block size the session chose, applied after a request

    mutable std::mutex items_mutex_;  // guards items_ and the items' states
    std::map<std::uint32_t, ServerItemPtr> items_;
    std::uint32_t sequence_ = 0;
    ItemQueue found_;
    ItemQueue accepted_;
    ItemQueue performed_;
    std::atomic<bool> finder_done_{false};
    std::atomic<bool> performer_done_{false};
    std::atomic<bool> requester_done_{false};
    std::atomic<std::uint64_t> completed_items_{0};
    std::atomic<std::uint64_t> completed_directories_{0};

    std::unique_ptr<Module> finder_;
    std::unique_ptr<Module> requester_;
    std::unique_ptr<Module> performer_;
};

}  // namespace kyv::ops::server
