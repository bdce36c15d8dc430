// The client side of a remote operation: the driver that answers the server's per-item requests and writes one
// result line per item. It is the operation's session adapter too: it sits in position 0 of the driver callback
// table, holds the outgoing queues (answers bundled into file responses, trailing operands and module notices in
// Requests) and receives the server's file requests, Requests and signals.
//
//   server                       client
//   confirmation (kind 1)  ->    responder: decide, maybe ask the user  ->  answer (0 or 0x2C03)
//   notification (kind 2)  ->    monitor: acknowledge                   ->  result line
//   module 3 finished / FIN ->   input finished; once both modules drained the adapter closes, FIN ends the run
//
// Threads: the session's receiver calls notify_* and queues items; three module threads (target supplier, file
// monitor, file responder) take them; the session's sender takes the outgoing messages. `mutex_` guards the
// outgoing queues and the adapter flags; `items_mutex_` the item map; each module queue guards itself. An item is
// owned by shared pointers: the map and at most one queue; it ends once (its state says so).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "ops/framework/file_response_queue.h"
#include "ops/framework/op_messages.h"
#include "ops/framework/operation_events.h"
#include "ops/framework/remote_operation.h"
#include "ops/framework/responding_driver.h"

namespace kyv::ops {

// Item states, as the records of every remote operation use them.
namespace item_state {
inline constexpr std::uint8_t waiting = 0x00;
inline constexpr std::uint8_t confirming = 0x01;
inline constexpr std::uint8_t accepted = 0x12;
inline constexpr std::uint8_t notifying = 0x31;
inline constexpr std::uint8_t completed = 0x7F;
inline constexpr std::uint8_t rejected = 0xFE;
inline constexpr std::uint8_t error = 0xFF;
}  // namespace item_state

struct ClientItem {
    OpItem item;
    std::uint8_t state = item_state::waiting;  // under the driver's items_mutex_
};
using ClientItemPtr = std::shared_ptr<ClientItem>;

// A first-in first-out queue of items with its own lock, woken on every push.
class ClientItemQueue {
  public:
    void push(ClientItemPtr item);
    ClientItemPtr pop();
    bool empty() const;

  private:
    mutable std::mutex mutex_;  // guards items_
    std::deque<ClientItemPtr> items_;
};

class KyvdRemoteResponder final : public KyvdRespondingDriver {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::_session::KyvdRemoteSessionResponder";

    // The listeners are the caller's and outlive the driver; for each one not given the driver uses its built-in
    // one (events logged, lines into the record file, questions on the console).
    KyvdRemoteResponder(const ClientOperation& operation, KyvdRemoteSessionOperationHandler& handler,
                        const KyvdStringConverter& converter, KyvdrDriverListeners listeners = {});
    ~KyvdRemoteResponder() override;

    // The bundling limits of the answers, from the run's settings: items and bytes per message.
    void set_response_limits(std::uint32_t items, std::uint32_t bytes);
    // Tells the session's unit-size optimizer the range of the answers' header block size.
    void offer_unit_size_range(std::uint32_t min, std::uint32_t max);

    void start();
    // Stops and joins the modules.
    void finish();
    // The run's reason: the failure or abort, else the reason the items left by the operation's rule.
    std::uint16_t result() const;
    // The items ended so far.
    ItemCounts counts() const;

    // ---- the session's side (callback table) --------------------------------------------------------------
    bool is_send_finished();
    void set_completed();
    void on_transport_failure();
    void next_msgs(proto::Msg* slots);
    void wait_for_msgs(std::uint32_t usec);
    void file_request_received(const proto::msg::KyvpMessage& message);
    void request_received(const proto::msg::KyvpMessage& message);
    void signal_received(std::uint16_t reason);
    std::unique_ptr<proto::evt::KyvpEvent> next_event();
    // The session's notice of a new header block size; the responder applies it after its next answer.
    void block_size_notified(std::uint32_t size);
    // Sends the open bundle of answers.
    void flush_responses();

    // KyvdManager
    void notify_completed() override;
    void notify_failed(std::uint16_t status) override;
    bool is_interaction_available() const override { return true; }

  protected:
    bool perform_abort(std::uint16_t status) override;

  private:
    std::uint8_t supplier_step();
    template <class List>
    std::uint8_t supply();
    std::uint8_t responder_step();
    std::uint8_t monitor_step();
    // The module's normal end: its notice to the server, then `done`; the last module to end closes the adapter.
    void module_finished(std::uint8_t module, std::atomic<bool>& done);
    // Queues one answer, waiting for room while the queue is full, until it is taken or the adapter closes.
    void answer(std::uint32_t file_number, std::uint16_t reason);
    void push_pause(bool pause);
    void apply_block_size();
    void end_item(const ClientItemPtr& item, ItemEnd end, std::uint16_t reason);
    // One item's event to the listener, outside every lock of the driver.
    void fire(void (KyvdrrEventListener::*event)(const KyvdrrFileEvent&), const OpItem& item, std::uint16_t reason);
    void keep_reason(std::uint16_t reason);
    void close();
    void fail(std::uint16_t reason);

    std::unique_ptr<KyvdrrEventListenerImpl> own_events_;
    std::unique_ptr<KyvdrOutputListenerImpl> own_output_;
    std::unique_ptr<KyvdrConfirmationEventDefaultHandler> own_confirmation_;
    KyvdrrEventListener* listener_;
    KyvdrOutputListener* output_;
    KyvdrConfirmationEventHandler* confirmation_;
    std::unique_ptr<ItemDecider> decider_;  // the responder thread's only
    const std::uint32_t operands_;

    // Under mutex_, with the outgoing Requests and the flags.
    KyvdSimpleFileResponseMessageQueue responses_;
    std::deque<std::unique_ptr<proto::evt::KyvpEvent>> events_;
    std::uint32_t block_size_ = 0;  // the last one notified; 0 none
    bool block_size_pending_ = false;
    std::atomic<bool> input_finished_{false};
    std::atomic<bool> responder_done_{false};
    std::atomic<bool> monitor_done_{false};
    bool started_ = false;            // the caller's thread only
    std::atomic<bool> ended_{false};  // on_completed or on_failed has fired

    mutable std::mutex items_mutex_;  // guards items_ and the items' states
    std::map<std::uint32_t, ClientItemPtr> items_;
    ClientItemQueue confirm_queue_;
    ClientItemQueue notify_queue_;

    mutable std::mutex reason_mutex_;  // guards kept_reason_ and counts_
    std::uint16_t kept_reason_ = 0;
    ItemCounts counts_;

    std::unique_ptr<Module> supplier_;
    std::unique_ptr<Module> monitor_;
    std::unique_ptr<Module> responder_;
};

}  // namespace kyv::ops
