// The registry of a session's operations: one negotiating at a time, then registered under its 16-bit sequence
// number. The stages ask it for messages, waits and events, and it lets the operations take turns: each of three
// rotations (messages, waits, events) starts one operation further on every call. It ends each operation with
// its own FIN Request and answers the peer's FIN Request with a FIN Response, and it hands out the session's own
// messages (the pause handler's NOPs, the environment Response of the server role).
//
// Threads: the session's thread and every stage thread. The mutex guards the map, the lists, the cursors, the
// negotiating slot and the wake-up count; operations are retained under it and used outside it, except in the
// walks over all operations (can_shutdown, no_transport_work_any_more, notify_no_more_msgs), which call the
// drivers while holding it. The operations are owned by the session handler.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/shared_data.h"
#include "proto/session/message_slots.h"
#include "proto/session/session_event.h"
#include "transport/end_point.h"

namespace kyv {
class KyvdStringConverter;
}  // namespace kyv

namespace kyv::proto {

class EnvironmentVariableModifierSet;

class KyvpSessionPauseHandler;

// Driver statuses: 0 done; 128 the driver raised (its exception is raised again); 127 no callback in that table
// position; 129 null context or out-parameter; 254 no table loaded. Callers mask 0x80.
namespace driver_status {
inline constexpr int done = 0;
inline constexpr int missing_callback = 127;
inline constexpr int raised = 128;
inline constexpr int null_argument = 129;
inline constexpr int no_table = 254;
inline constexpr bool failed(int status) noexcept {
    return (status & ~0x80) != 0;
}
}  // namespace driver_status

// What the manager needs of one operation (the session's operation handler, which binds a driver).
class KyvpManagedOperation {
  public:
    virtual ~KyvpManagedOperation() = default;

    virtual std::uint16_t get_seq() const noexcept = 0;
    virtual std::uint8_t get_type() const noexcept = 0;
    // One more user; false while the operation is being unloaded.
    virtual bool retain() = 0;
    virtual void release() = 0;
    virtual bool is_closed() const = 0;
    // A driver table with a driver context is loaded.
    virtual bool has_driver_context() const = 0;
    virtual bool is_aborted() const = 0;
    // Under the operation's abort lock: its pending abort signal, else its pending final signal; null when none.
    virtual Msg take_abort_signal() = 0;
    virtual bool is_final_signal_sent() const = 0;
    virtual std::uint16_t get_negotiation_reason() const { return 0; }
    virtual std::uint16_t get_abort_code() const { return 0; }

    // The driver's callbacks; each returns a driver status.
    virtual int is_send_finished(bool& finished) = 0;
    virtual int next_msgs(MessageSlots& slots, bool& short_recv_timeout) = 0;
    virtual int wait_for_msgs(std::uint32_t usec) = 0;
    virtual int next_event(std::unique_ptr<evt::KyvpEvent>& event) = 0;
    virtual int on_sent(Slot slot, const Msg& message, const SentFacts& facts) = 0;
    virtual int on_send_failed(Slot slot, const Msg& message, const SentFacts& facts) = 0;
    virtual int complete_event(evt::KyvpEvent& event) = 0;
    virtual int notify_tx_unit_size(const evt::KyvpTxUnitSizeEvent& event) = 0;
    virtual int no_transport_work_anymore() = 0;
    virtual int finish_op() = 0;
    // Ends a driver's wait_for_msgs at once (abort, FIN, unload, stop). Drivers that wait on their own queues wake.
    virtual void wake() {}

    // The FIN exchange; the session handler sets the two received flags.
    std::atomic<bool> fin_req_received{false};
    std::atomic<bool> fin_resp_received{false};
    std::atomic<bool> fin_req_handed_out{false};
    std::atomic<bool> fin_resp_handed_out{false};
    // Set by the manager once a loaded driver first takes its turn.
    std::atomic<bool> started{false};
};

// The operation and message events the manager raises; the session handler forwards them to its listeners.
class KyvpOperationManagerListener {
  public:
    virtual ~KyvpOperationManagerListener() = default;
    virtual void on_negotiating_op_loaded(std::uint16_t /*seq*/, std::uint8_t /*type*/) {}
    virtual void on_op_registered(std::uint16_t /*seq*/, std::uint8_t /*type*/) {}
    virtual void on_negotiating_op_unloaded(std::uint16_t /*seq*/, std::uint8_t /*type*/, std::uint16_t /*code*/) {}
    virtual void on_op_ready(std::uint16_t /*seq*/, std::uint8_t /*type*/) {}
    virtual void on_op_unregistered(std::uint16_t /*seq*/, std::uint8_t /*type*/, std::uint16_t /*code*/) {}
    virtual void on_msg_prepared(const KyvpMessage& /*message*/) {}
};

// Puts an operation's number into a message's OperationIndicator header; a message of the session itself (its
// protocol-header flag set) and operation 0 keep theirs.
inline void stamp_operation_id(msg::KyvpMessage& message, std::uint16_t seq) {
    if (seq != 0 && !message.header.session_level()) message.header.set_operation_id(seq);
}

class KyvpSessionOperationManager : public KyvInterProcessSharedData {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::proto::KyvpSessionOperationManager";

    KyvpSessionOperationManager() = default;
    KyvpSessionOperationManager(const KyvpSessionOperationManager&) = delete;
    KyvpSessionOperationManager& operator=(const KyvpSessionOperationManager&) = delete;
    ~KyvpSessionOperationManager() override;
    void write_shared_data() override;
    // No other process shares this registry; unlike a write, a read of shared state is harmless and does nothing.
    void read_shared_data() override {}

    // Once: a second call raises IvraIllegalStateException. `idle_pause`: the idle-pause switch (off in the clients).
    void setup(KyvpSessionPauseHandler* pause_handler, KyvpOperationManagerListener* listener,
               std::uint32_t idle_timeout_sec = 0, bool idle_pause = false);

    // Waits while another operation negotiates, then installs this one.
    void load_op_handler_negotiating(KyvpManagedOperation* op);
    // The negotiating operation's negotiation succeeded: it is registered under its number.
    void reg_op(KyvpManagedOperation* op);
    // Takes the operation out of the negotiating slot or the registry.
    void unreg_op(KyvpManagedOperation* op);

    // Retained (the caller releases) or null.
    KyvpManagedOperation* find_op(std::uint16_t seq, bool required, bool allow_negotiating);
    bool has_op(KyvpManagedOperation* op, bool allow_negotiating);
    KyvpManagedOperation* find_session_level_op();
    // The operation in the negotiating slot, retained (the caller releases), or null.
    KyvpManagedOperation* retain_negotiating_op();

    // The next messages of the next operation that has any, then the manager's own. `final_msgs` comes back set
    // when these are the session's last messages.
    void next_msgs(MessageSlots& slots, bool aborted, bool& final_msgs, int& status, bool& short_recv_timeout);
    // Waits at most `usec` for an operation to have messages; wakes at once on `wake`. Status 127 when no
    // operation waited.
    void wait_for_msgs(std::uint32_t usec, int& status);
    void next_event(std::unique_ptr<evt::KyvpEvent>& event, int& status);

    void on_sent(Slot slot, const Msg& message, const SentFacts& facts, int& status);
    void on_send_failed(Slot slot, const Msg& message, const SentFacts& facts, int& status);
    void on_event_completed(evt::KyvpEvent& event, int& status);
    void notify_usize_evt(const evt::KyvpTxUnitSizeEvent& event, int& status);

    bool can_shutdown(int& status);
    void no_transport_work_any_more(int& status);
    void notify_no_more_msgs(int& status);
    // Calls the driver's finish_op once the operation sent its FIN Response and received the one to its FIN Request.
    void finish_op(KyvpManagedOperation* op);
    // Appends the FIN Request, or the FIN Response to the peer's; true when it produced something or set
    // `final_msgs`.
    bool on_finalize(KyvpManagedOperation* op, Msg* request_slot, Msg* response_slot, bool aborted, bool& final_msgs);
    // A pending Response of the session's own (server role: the environment modifiers) for the next round.
    void set_pending_response(Msg response);
    // Server role: the session's environment modifiers, and the converter that encodes their names and values.
    void bind_env_modifiers(EnvironmentVariableModifierSet* modifiers) noexcept { env_modifiers_ = modifiers; }
    void set_string_converter(const KyvdStringConverter* converter) noexcept { string_converter_ = converter; }
    // Server role: one Response with one modifier body per modifier of the session, handed out with the next
    // messages. Nothing without modifiers; modifiers without a string converter: IvraIllegalStateException.
    void prepare_resp_msg();

    // Wakes every wait of the outbound stages: new work, finish, abort, FIN, unload or stop; and the in-process
    // receiver's wait for a message, which looks at the end of the session again.
    void wake();
    // For a waiter outside the stages: the wake-up count, and a wait of at most `max` until it moves on from `seen`.
    std::uint64_t wake_count() const;
    void wait_for_wake(std::uint64_t seen, std::chrono::milliseconds max);
    // The in-process end point whose receiver wait() also ends; null when none.
    void set_inbound_endpoint(KyvtEndPoint* endpoint) noexcept { inbound_.store(endpoint); }

    std::size_t size() const;

  private:
    struct Rotation {
        std::list<KyvpManagedOperation*> members;
        std::list<KyvpManagedOperation*>::iterator cursor = members.end();
        // The member at the cursor, retained, moving the cursor on; null after a full turn past `after`.
        KyvpManagedOperation* next(KyvpManagedOperation* after);
        void add_front(KyvpManagedOperation* op);
        void remove(KyvpManagedOperation* op);
    };
    KyvpManagedOperation* next_in(Rotation& rotation, KyvpManagedOperation* after);
    bool fetch_op_msgs(KyvpManagedOperation* op, MessageSlots& slots, bool aborted, bool& final_msgs, int& status,
                       bool& short_recv_timeout);
    bool take_manager_msgs(MessageSlots& slots);
    void announce(const Msg& message);
    void stamp(const Msg& message, const KyvpManagedOperation& op);
    template <class Call>
    void dispatch(std::uint16_t seq, int& status, Call&& call);
    void log_registry(std::wstring_view format, KyvpManagedOperation* op);

    mutable std::mutex mutex_;  // guards every field below
    std::condition_variable changed_;
    bool set_up_ = false;
    std::unordered_map<std::uint16_t, KyvpManagedOperation*> registry_{8};
    std::list<KyvpManagedOperation*> all_;
    Rotation message_rotation_;
    Rotation wait_rotation_;
    Rotation event_rotation_;
    std::uint32_t idle_timeout_sec_ = 0;
    bool idle_pause_ = false;
    std::chrono::steady_clock::time_point last_unload_{};
    KyvpSessionPauseHandler* pause_handler_ = nullptr;
    KyvpOperationManagerListener* listener_ = nullptr;
    KyvpManagedOperation* negotiating_ = nullptr;
    Msg pending_response_;
    EnvironmentVariableModifierSet* env_modifiers_ = nullptr;
    const KyvdStringConverter* string_converter_ = nullptr;
    std::uint64_t wake_count_ = 0;
    std::atomic<KyvtEndPoint*> inbound_{nullptr};
};

}  // namespace kyv::proto
