// One operation run over a session (one transfer, one removal ...), identified by its 16-bit sequence number, and
// the only door to its driver: every use of the driver goes through a dispatcher here, bracketed by retain and
// release, so that unloading the driver waits until no thread is inside one of its callbacks.
//
// Threads: every session thread dispatches. The reference lock guards the count and the unload gate; the driver
// lock guards the table pointer for wait_for_driver; the abort lock guards the two pending signals. Waits wake on
// the event they wait for (the last release, the table loaded, the negotiation ended) or on a stop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "proto/session/driver_callback_table.h"
#include "proto/session/operation_manager.h"
#include "runtime/output.h"

namespace kyv::proto {

class KyvpSessionHandler;
class KyvpSessionProperties;

class KyvpSessionOperationHandler : public KyvpManagedOperation, public KyvInterProcessSharedData {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::proto::KyvpSessionOperationHandler";

    KyvpSessionOperationHandler(std::uint8_t role, KyvpSessionProperties& properties, std::uint16_t opseq = 0);
    ~KyvpSessionOperationHandler() override;

    // ---- identity and state ------------------------------------------------------------------------------------
    std::uint16_t get_seq() const noexcept override { return opseq_; }
    std::uint8_t get_type() const noexcept override { return optype_; }
    bool has_opseq() const noexcept { return opseq_ != 0; }
    // The operation's 32-bit word, by which a server's document roots may judge the user's home.
    std::uint32_t get_operation_word() const noexcept { return operation_word_; }
    // The OperationIndicator of a message of this operation (not of a session-level one).
    void stamp_opseq(msg::KyvpMessage& message) const;
    bool is_negotiated() const noexcept { return negotiated_.load(); }
    std::uint16_t get_abort_reason() const noexcept { return negotiation_reason_.load(); }
    bool get_result() const noexcept { return result_.load(); }
    // The operation's own negotiation ended: wakes wait_for_driver.
    void on_negotiated(bool success, std::uint16_t reason);
    bool is_closed() const override { return closed_.load(); }
    bool is_fin_done() const noexcept { return fin_resp_received && fin_req_sent && fin_resp_sent; }

    // ---- session -----------------------------------------------------------------------------------------------
    // The session handler that takes the operation, once (a second one: IvraIllegalStateException).
    void set_session_handler(KyvpSessionHandler& handler);
    // The session is established, or its negotiation has fixed the peer's version; no session handler:
    // IvraIllegalStateException.
    bool is_session_established() const;
    // The peer's protocol version byte: the negotiated one once the session is established, else the validated
    // one, else the one under negotiation; none yet, or no session handler: IvraIllegalStateException.
    std::uint8_t get_peer_proto_ver() const;
    std::atomic<bool> fin_req_sent{false};
    std::atomic<bool> fin_resp_sent{false};

    // ---- the operation's own negotiation -----------------------------------------------------------------------
    // An operation loaded on an established session settles its options in Requests and Responses of its own
    // (class 2; the transfer's Hello is class 1). Until it is negotiated the session hands each of them to these
    // hooks instead of to the driver: on_next_msg fills the next one while has_next_msg says there is one, and the
    // pairs around a send, a failed send and a receipt let the operation record them. An operation whose options
    // are settled elsewhere (with the session's own negotiation, or by its server) builds and reads nothing, as
    // these defaults do.
    virtual bool has_next_msg(std::uint32_t msg_class) const;
    virtual void on_next_msg(msg::KyvpMessage& message, std::uint32_t msg_class);
    virtual void on_msg_complete(const msg::KyvpMessage& message, std::uint32_t msg_class);
    virtual void on_msg_completed(const msg::KyvpMessage& message, std::uint32_t msg_class);
    virtual void on_msg_fail(const msg::KyvpMessage& message, std::uint32_t msg_class);
    virtual void on_msg_failed(const msg::KyvpMessage& message, std::uint32_t msg_class);
    virtual void on_msg_notify(const msg::KyvpMessage& message, std::uint32_t msg_class);
    virtual void on_msg_notified(const msg::KyvpMessage& message, std::uint32_t msg_class);
    // Names the operation in its own Request, so that both ends find it among the session's others by its number:
    // in the header (the common stamp leaves the session's negotiation messages alone) and in the body, with
    // `option_word` where the peer reads one. Not a Request: nothing.
    void name_in_request(msg::KyvpMessage& message, std::uint32_t option_word) const;

    // ---- references --------------------------------------------------------------------------------------------
    bool retain() override;
    void release() override;
    // Closes the gate and waits until the last user released.
    void wait_for_zero_refs();

    // ---- driver ------------------------------------------------------------------------------------------------
    // A null table: IvraNullPointerException; a second one: IvraIllegalStateException.
    void load_driver(KyvpDriverCallbackTable* table);
    // Closes the gate, wakes the driver's wait a last time and removes its waker, then takes the table away once
    // no thread uses it; a second unload does nothing.
    void unload_driver();
    bool has_driver() const noexcept;
    bool has_driver_context() const override { return has_driver(); }
    // Waits until a table is loaded or the negotiation ended without success.
    void wait_for_driver();

    // ---- abort -------------------------------------------------------------------------------------------------
    // Makes the abort signal and, with a sequence number, the no-more-messages signal (0x9FFA); false while the
    // previous ones are still pending.
    bool abort(std::uint16_t reason);
    bool is_aborted() const override { return abort_set_.load(); }
    std::uint16_t get_abort_code() const override { return abort_code_.load(); }
    std::uint16_t get_negotiation_reason() const override { return negotiation_reason_.load(); }
    Msg take_abort_signal() override;
    bool is_final_signal_sent() const override { return final_signal_sent_.load(); }

    // ---- dispatchers -------------------------------------------------------------------------------------------
    int is_send_finished(bool& finished) override;
    int next_msgs(MessageSlots& slots, bool& short_recv_timeout) override;
    int wait_for_msgs(std::uint32_t usec) override;
    int next_event(std::unique_ptr<evt::KyvpEvent>& event) override;
    int on_sent(Slot slot, const Msg& message, const SentFacts& facts) override;
    int on_send_failed(Slot slot, const Msg& message, const SentFacts& facts) override;
    int notify(Slot slot, const Msg& message);
    int complete_event(evt::KyvpEvent& event) override;
    int notify_tx_unit_size(const evt::KyvpTxUnitSizeEvent& event) override;
    int no_transport_work_anymore() override;
    int finish_op() override;
    void wake() override;
    // What the loaded driver's wait_for_msgs listens to besides its own queues: wake() calls it, so that a FIN to
    // answer, an abort or a stop ends that wait at once instead of at its time-out. Null removes it; unload_driver
    // calls it once more and removes it, and it is not called once either returns.
    void set_driver_waker(std::function<void()> waker);

    // ---- callback files ----------------------------------------------------------------------------------------
    // With the session's privilege-separation switch set: a parameter file and a result file, each unique in the
    // switch's directory and each with a sink appending to it. Without the switch nothing is made. A failure is
    // fatal for the operation (KyvException, IvraIOException) and keeps no sink.
    void prepare_callback_files();
    const std::wstring& callback_param_path() const noexcept { return callback_param_path_; }
    const std::wstring& callback_result_path() const noexcept { return callback_result_path_; }
    ivra::OutputSink* callback_param_output() const noexcept { return callback_param_output_.get(); }
    ivra::OutputSink* callback_result_output() const noexcept { return callback_result_output_.get(); }

    void write_shared_data() override;
    void read_shared_data() override;

  private:
    // New references are refused from now on.
    void close_gate();
    void prepare_callback_resources();
    void prepare_callback_output();

    template <class Call>
    int dispatch(Call&& call);

    const std::uint16_t opseq_;
    std::uint32_t operation_word_ = 0;
    const std::uint8_t optype_;
    const std::uint8_t role_;
    KyvpSessionProperties& properties_;
    KyvpSessionHandler* session_handler_ = nullptr;
    std::atomic<bool> negotiated_{false};
    std::atomic<bool> result_{false};
    std::atomic<std::uint16_t> negotiation_reason_{0};
    std::atomic<bool> closed_{false};

    std::mutex ref_mutex_;  // guards refs_ and gate_
    std::condition_variable refs_zero_;
    std::uint32_t refs_ = 0;
    bool gate_ = false;

    mutable std::mutex driver_mutex_;  // guards table_ for the waits
    std::mutex waker_mutex_;           // guards driver_waker_ and its calls
    std::function<void()> driver_waker_;
    std::condition_variable driver_changed_;
    std::atomic<KyvpDriverCallbackTable*> table_{nullptr};

    std::mutex abort_mutex_;  // guards the pending signals
    Msg pending_abort_;
    Msg pending_final_;
    std::atomic<bool> abort_set_{false};
    std::atomic<std::uint16_t> abort_code_{0};
    std::atomic<bool> final_signal_sent_{false};

    std::wstring callback_param_path_;
    std::wstring callback_result_path_;
    std::unique_ptr<ivra::OutputSink> callback_param_output_;
    std::unique_ptr<ivra::OutputSink> callback_result_output_;
};

}  // namespace kyv::proto
