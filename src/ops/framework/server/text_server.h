// The server's side of a remote operation whose results are text (listing, working directory). Its producer
// (module 1) makes the texts, which travel one per multiple text-block message; once they have left, a Request
// with the exit code (a Fin body), when the operation has one, and then module 1's finish notice end the client's
// input. The FIN exchange ends the operation; a failure reaches the client as a signal carrying its reason, once
// the texts produced before it have left.
// Before anything is produced the record header gets the operation's option lines, then one line per operand as it
// arrives (in the negotiation Request or a trailing one), whether or not the producer takes it.
//
// Threads: the session's receiver calls the notify side; the producer runs on the module thread and waits while
// the text queue is full (more than 127 messages and more than 0x3FFFFF bytes); an abort ends that wait. `mutex_`
// guards the outgoing queues, the flags and the operand list.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ops/framework/op_messages.h"
#include "ops/framework/server/serving_driver.h"
#include "ops/framework/server/serving_sinks.h"

namespace kyv {
class KyvdStringConverter;
class KyvtEndPoint;
class KyvuStatisticsRecorderDefaultParameters;
}  // namespace kyv
namespace kyv::proto {
class KyvpSession;
}  // namespace kyv::proto

namespace kyv::ops::server {

// What the producer works from.
struct TextRequest {
    std::uint32_t option_word = 0;
    std::wstring current_dir;
    std::wstring home_dir;
    const proto::BodyChain* bodies = nullptr;  // the negotiation Request's bodies
    const KyvdStringConverter* converter = nullptr;
    std::uint8_t session_version = 0;  // the session's protocol version byte
};

// Where the producer puts its texts.
class TextSink {
  public:
    virtual ~TextSink() = default;
    // Queues one text block; waits for room. False once the operation is aborted: the producer stops.
    virtual bool push(const std::wstring& text, bool ends_line) = 0;
    // The next operand, waiting for trailing Requests; none after the last one, or once aborted.
    virtual std::optional<std::wstring> next_operand() = 0;
    // One dated line of the server log; `text` follows the date, the peer and the user.
    virtual void log(const std::wstring& text) = 0;
    virtual bool aborted() const = 0;
};

struct TextOutcome {
    std::uint16_t reason = 0;                // not 0: the operation fails with it
    std::optional<std::uint16_t> exit_code;  // sent in a Fin body
};

class TextServerOperation {
  public:
    virtual ~TextServerOperation() = default;
    virtual std::uint8_t code() const = 0;
    // The application its statistics row names ("remove").
    virtual std::wstring statistics_name() const = 0;
    // The class of the producer; its thread is named after it.
    virtual std::wstring producer_class() const = 0;
    virtual TextOutcome produce(const TextRequest& request, TextSink& sink) const = 0;

    // The serving side's record header: the option lines, written before anything is produced.
    virtual std::vector<std::wstring> option_lines(const TextRequest& /*request*/) const { return {}; }
    // The label of the header line of each operand ("FILE": "FILE PATH", or "FILE0 PATH" and on with two or more
    // operands); empty for none.
    virtual std::wstring target_label() const { return {}; }
};

// Serves the text operation whose negotiation Request was `request` on `session`, until it ends; the reason it
// ended with. `report` receives one line per text. With `statistics` the operation's application statistics row
// goes to their statistics log; with `sinks`, the record header and the server log go there.
std::uint16_t serve_text_operation(const TextServerOperation& operation, proto::KyvpSession& session,
                                   KyvtEndPoint& endpoint, const proto::msg::KyvpMessage& request,
                                   const std::function<void(const std::wstring&)>& report,
                                   const KyvuStatisticsRecorderDefaultParameters* statistics = nullptr,
                                   const ServingSinks* sinks = nullptr);

class KyvdTextServer final : public KyvdServingDriver, private TextSink {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::_session::KyvdTextSessionInitiator";
    static constexpr std::size_t max_queued_messages = 127;
    static constexpr std::size_t max_queued_bytes = 0x3FFFFF;

    KyvdTextServer(const TextServerOperation& operation, proto::KyvpSessionOperationHandler& handler,
                   const KyvdStringConverter& converter, TextRequest request, std::vector<std::wstring> operands,
                   bool operands_complete, std::uint8_t peer_version, std::function<void(const std::wstring&)> report,
                   ServingSinks sinks = {});
    ~KyvdTextServer() override;

    void start() override;
    void finish() override;

    // ---- the session's side --------------------------------------------------------------------------------
    void next_msgs(proto::Msg* slots);
    void request_received(const proto::msg::KyvpMessage& message);
    void signal_received(std::uint16_t reason);

  private:
    std::uint8_t producer_step();
    bool stopping() const override { return aborted(); }
    bool has_messages_locked() const override { return !texts_.empty(); }
    bool all_sent_locked() const override { return texts_.empty(); }
    bool push(const std::wstring& text, bool ends_line) override;
    std::optional<std::wstring> next_operand() override;
    void log(const std::wstring& text) override;
    bool aborted() const override;
    // The header lines of operands that arrived, numbered on from those before; with `several` every line has its
    // number. Called from the constructor and then only from the session's receiver.
    void label_operands(const std::vector<std::wstring>& paths, bool several);

    const TextServerOperation& operation_;
    const KyvdStringConverter& converter_;
    TextRequest request_;
    std::function<void(const std::wstring&)> report_;
    ServingSinks sinks_;
    std::uint32_t labelled_operands_ = 0;  // see label_operands

    // Guarded by mutex_.
    std::deque<proto::Msg> texts_;
    std::deque<std::size_t> text_sizes_;  // the bytes of each queued text message
    std::size_t queued_bytes_ = 0;
    std::deque<std::wstring> operands_;
    bool operands_complete_ = false;

    std::unique_ptr<Module> producer_;
};

}  // namespace kyv::ops::server
