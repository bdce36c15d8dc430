// The client side of a remote operation whose results are text: the server sends text blocks (0xD3, 0xD4) and at
// the end a Request with its input module's finish notice, a Fin body with an exit code, or the fin mark. The
// receiver hands the texts in arrival order to the output listener (the operation's printer unless a program gave
// its own), then tells the server that its own module 1 is done; a supplier (module 2) sends the operands that did
// not fit into the negotiation's Request. The event listener hears the operation begin as the driver starts and
// complete or fail as it finishes. A failure signal of the server fails the operation at once: texts still held
// are not printed.
//
// Threads: the session's receiver calls the notify side and queues texts, waiting while 65536 characters are held
// (an abort ends the wait); the receiver and supplier each run on a module thread; the session's sender takes the
// outgoing Requests. `mutex_` guards the outgoing queue and the adapter flags, `texts_mutex_` the text queue, the
// end mark and the exit code.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ops/framework/op_messages.h"
#include "ops/framework/operation_events.h"
#include "ops/framework/remote_operation.h"
#include "ops/framework/responding_driver.h"

namespace kyv::ops {

class KyvdTextResponder final : public KyvdRespondingDriver {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::_session::KyvdTextSessionResponder";
    // The characters the receiver holds before the session's thread waits for room; each text counts at least 1.
    static constexpr std::size_t max_held_chars = 65536;

    // `events` and `output` may be null: the built-in event listener, the operation's printer.
    KyvdTextResponder(const ClientOperation& operation, KyvdRemoteSessionOperationHandler& handler,
                      const KyvdStringConverter& converter, KyvdrrEventListener* events = nullptr,
                      TextPrinter* output = nullptr);
    ~KyvdTextResponder() override;

    void start();
    void finish();
    std::uint16_t result() const;

    // ---- the session's side (callback table) --------------------------------------------------------------
    bool is_send_finished();
    void set_completed();
    void on_transport_failure();
    void next_msgs(proto::Msg* slots);
    void wait_for_msgs(std::uint32_t usec);
    void text_received(const proto::msg::KyvpMessage& message);
    void request_received(const proto::msg::KyvpMessage& message);
    void signal_received(std::uint16_t reason);

    // KyvdManager
    void notify_completed() override { set_completed(); }
    void notify_failed(std::uint16_t status) override { fail(status); }
    bool is_interaction_available() const override { return false; }

  protected:
    bool perform_abort(std::uint16_t status) override;
    // A failed operation stops its modules too.
    bool stopping() const override;

  private:
    struct Text {
        std::wstring text;
        bool ends_line = false;
    };
    void push_text(Text text);
    void set_end_mark();
    std::uint8_t guarded_step(const std::wstring& module, const wchar_t* text,
                              const std::function<std::uint8_t()>& step);
    std::uint8_t receiver_step();
    std::uint8_t supplier_step();
    // The module's normal end: its notice to the server, then `done`; the last module to end closes the adapter.
    void module_finished(std::uint8_t module, std::atomic<bool>& done);
    void close();
    void fail(std::uint16_t reason);

    std::unique_ptr<TextPrinter> own_printer_;
    TextPrinter* printer_ = nullptr;  // the receiver thread's only
    std::unique_ptr<KyvdrrEventListenerImpl> own_events_;
    KyvdrrEventListener* events_ = nullptr;
    bool started_ = false;            // the end point's thread only
    std::atomic<bool> ended_{false};  // the end event went out
    bool began_ = false;              // the receiver thread's only: the output has begun
    std::atomic<bool> receiver_done_{false};
    bool no_further_ = false;  // under mutex_: the modules' end closed the adapter

    mutable std::mutex texts_mutex_;  // guards the texts, the count of characters, the end mark and the exit code
    std::condition_variable room_;
    std::deque<Text> texts_;
    std::size_t held_ = 0;
    bool end_mark_ = false;
    std::optional<std::uint16_t> exit_code_;

    std::unique_ptr<Module> receiver_;
    std::unique_ptr<Module> supplier_;
};

}  // namespace kyv::ops
