// The library's face of a remote operation: the command a program creates and runs, and the service provider
// behind it. The provider turns the command properties into the node's properties, writes the record's header
// lines (or hands each operand to the program's output listener, which then also takes the result lines), builds
// the end point, runs it, maps its reason to the exit status and writes the EXIT line. It holds the adapters of every
// listener and handler the program sets.
//
//   program --properties--> command --> provider --> end point --> driver --events--> listeners
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "api/command.h"
#include "api/node_settings.h"
#include "api/properties.h"
#include "api/record_context.h"
#include "api/retired_adapters.h"
#include "api/session_adapters.h"
#include "api/spi.h"
#include "api/transfer_adapters.h"
#include "node/transfer_listeners.h"
#include "ops/framework/client_endpoint.h"
#include "ops/framework/operation_events.h"
#include "ops/framework/remote_operation.h"

namespace kyv::ops {

// One run's settings: the session, host and record settings every program fills, and the operation's own.
struct KyvRemoteCommandProperties {
    std::unique_ptr<command::KyvTransferCommandProperties> session =
        command::KyvTransferCommandProperties::create_inst();
    KyvnRemoteEndPoint::Request operation;
};

// A remote operation's command properties as a program fills them: the host and session parts of every command and
// an embedded operation part `Part`, which the operation pointer points at (`Part` takes the store and the part to
// copy, or null for its defaults). `Fields` adds members of the command's own. `Derived` is the operation's class.
struct KyvNoCommandFields {};
template <class Derived, class Part, class Fields = KyvNoCommandFields>
class KyvOperationCommandProperties : public command::KyvCommandProperties, public Fields {
  public:
    static std::unique_ptr<Derived> create() { return std::make_unique<Derived>(); }
    std::unique_ptr<command::KyvCommandProperties> clone() const override {
        return std::make_unique<Derived>(static_cast<const Derived&>(*this));
    }

    Part operation_properties;

  protected:
    KyvOperationCommandProperties() : operation_properties(settings, nullptr) {
        operation_part = &operation_properties;
    }
    KyvOperationCommandProperties(const KyvOperationCommandProperties& other)
        : KyvCommandProperties(other), Fields(other), operation_properties(settings, &other.operation_properties) {
        operation_part = &operation_properties;
    }
    KyvOperationCommandProperties& operator=(const KyvOperationCommandProperties&) = delete;
    ~KyvOperationCommandProperties() override = default;
};

// The operand at `index` of an operation's properties; past the end IvraIllegalArgumentException under `owner`.
const std::wstring& operand_at(const std::vector<std::wstring>& operands, std::size_t index, std::wstring_view owner);

// The run's properties of a command that a program filled: the settings its parts share, the server that
// set_remote_host names, and the operands, option word and values of `request`.
KyvRemoteCommandProperties run_properties_of(const command::KyvCommandProperties& properties,
                                             KyvnRemoteEndPoint::Request request);

// The provider of every remote operation. An operation's own provider derives from it, names itself as the owner of
// its refusals and log lines, and adds the setters of its own listeners.
class KyvRemoteOperationSpiImpl : public _spi::KyvOperationSpi {
  public:
    static constexpr std::wstring_view class_name = L"kyv::_spi::KyvRemoteOperationSpiImpl";

    // Converts the properties (their IvraIllegalArgumentException passes on). The records go to `context` (a
    // KyvRecordContextImpl, else IvraIllegalArgumentException); without one the library's, and without that a
    // context of the provider's own, made from the properties' record settings. The operation outlives the
    // provider.
    KyvRemoteOperationSpiImpl(const ClientOperation& operation, const KyvRemoteCommandProperties& properties,
                              KyvRecordContext* context = nullptr);
    // The same from any command properties and the run's operands and options; `owner` names the provider in its
    // refusals and log lines, `app_statistics_refusal` is the message of a late application statistics listener.
    KyvRemoteOperationSpiImpl(const ClientOperation& operation, std::wstring_view owner,
                              const command::KyvCommandProperties& properties, KyvnRemoteEndPoint::Request request,
                              KyvRecordContext* context, std::wstring app_statistics_refusal);
    ~KyvRemoteOperationSpiImpl() override;

    std::uint16_t get_op_status() const override;
    void run() override;
    bool start() override;
    void finish() override;
    // The second half of a run that `start` began, as krm's and kln's providers name it: the same as `finish`.
    void complete() { finish(); }
    bool poll(std::chrono::milliseconds timeout) override;
    bool is_finished() const override { return finished_; }
    std::uint8_t get_exit_status() const override { return exit_status_; }
    std::uint16_t get_reason() const override { return reason_; }
    void request_abort(std::uint16_t reason, const _spi::KyvAbortOptionsSpi& options) override;
    void abort(std::uint16_t reason, const _spi::KyvAbortOptionsSpi& options) override;

    void set_security_handler(evt::session::KyvSecurityHandler* handler) override;
    void set_authentication_listener(evt::session::KyvAuthenticationEventListener* listener) override;
    void set_connection_listener(evt::session::KyvConnectionEventListener* listener) override;
    void set_session_listener(evt::session::KyvSessionEventListener* listener) override;
    void set_operation_listener(evt::session::KyvOperationEventListener* listener) override;
    void set_tcp_statistics_listener(stat::KyvTcpStatisticsListener* listener) override;
    void set_zulk_statistics_listener(stat::KyvZulkStatisticsListener* listener) override;
    void set_ws_statistics_listener(stat::KyvWsStatisticsListener* listener) override;
    void set_application_statistics_listener(stat::KyvApplicationStatisticsListener* listener) override;
    // The program's own listeners of the operation; null gives back the built-in ones.
    void set_event_listener(evt::remote::KyvRemoteEventListener* listener);
    void set_output_listener(KyvdrOutputListener* listener);
    // An operation's adapter around a program's output listener, which the provider keeps (null: the record's
    // line writer), before the node is built; else IvraIllegalStateException.
    void set_output_adapter(std::unique_ptr<KyvdrOutputListener> adapter);
    void set_confirmation_handler(KyvRemoteConfirmationHandler* handler);
    // An operation's adapter around a program's confirmation handler, which the provider keeps (null: the
    // console).
    void set_confirmation_adapter(std::unique_ptr<KyvRemoteConfirmationHandler> adapter);
    // An operation's own question handler in the driver's place, which the provider keeps (null: the console).
    void set_confirmation_event_handler(std::unique_ptr<KyvdrConfirmationEventHandler> handler);
    // The destination operand as the run's properties give it (kln's link name or directory).
    const std::wstring& destination() const noexcept { return request_.destination; }
    // A text operation's output in place of its printer (null: the printer), before the node is built; else
    // IvraIllegalStateException. It also takes the operands' header lines when it says so.
    void set_text_output(std::unique_ptr<TextPrinter> output);
    // The operation's option word as the run's properties set it.
    std::uint32_t option_word() const noexcept { return request_.option_word; }
    // The run's operands and options as the properties gave them.
    const KyvnRemoteEndPoint::Request& request() const noexcept { return request_; }

  protected:
    // Whether the node is built; read under the provider's lock by the setters of a derived provider.
    bool is_prepared() const noexcept { return node_ != nullptr; }

  private:
    void build_node();
    void write_headers();
    void write_exit();
    void record_reason(std::uint16_t reason);
    void write_failure_statistics();

    std::mutex lock_;  // guards node building and the setters
    const ClientOperation& operation_;
    std::wstring owner_;
    std::wstring app_statistics_refusal_ =
        L"Already session is connected. So giving application statistics listener is ignored.";
    std::unique_ptr<_spi::KyvRecordContextImpl> owned_context_;
    _spi::KyvRecordContextImpl* context_ = nullptr;
    _spi::NodeSetup setup_;
    KyvnRemoteEndPoint::Request request_;
    std::unique_ptr<KyvnRemoteEndPoint> node_;
    std::uint8_t exit_status_ = 0;
    std::uint16_t reason_ = 0;
    bool reason_set_ = false;
    std::atomic<bool> finished_{false};  // read by other threads while the run goes on

    std::unique_ptr<KyvdrrEventListenerAPI> events_;       // around the program's listener
    KyvdrOutputListener* output_ = nullptr;                // the program's, not owned
    std::unique_ptr<KyvdrOutputListenerImpl> own_output_;  // the record's line writer, when the program has none
    std::unique_ptr<KyvdrConfirmationEventHandler> confirmation_;
    std::unique_ptr<KyvRemoteConfirmationHandler> confirmation_adapter_;  // the one `confirmation_` calls, if ours
    std::unique_ptr<TextPrinter> text_output_;
    std::unique_ptr<KyvdrOutputListener> output_adapter_;
    std::unique_ptr<_mod::KyvpSecurityHandler> security_;
    std::unique_ptr<_mod::KyvpAuthenticationEventListenerAPI> authentication_;
    std::unique_ptr<_mod::KyvpConnectionEventListenerAPI> connection_;
    std::unique_ptr<_mod::KyvpSessionEventListenerAPI> session_;
    std::unique_ptr<_mod::KyvpOperationEventListenerAPI> operation_listener_;
    std::unique_ptr<_mod::KyvtSocketStatisticsListenerAPI> tcp_statistics_;
    std::unique_ptr<_mod::KyvtZulkStatisticsListenerAPI> zulk_statistics_;
    std::unique_ptr<_mod::KyvtWebSocketStatisticsListenerAPI> ws_statistics_;
    std::unique_ptr<_mod::KyvApplicationStatisticsAdapter> app_statistics_;
    std::unique_ptr<KyvnTransferListeners> listeners_;
    KyvnTransferHandlers handlers_;
    _spi::RetiredAdapters retired_;

    // Stores `next` in `slot`; once the node is built it may still call the adapter replaced, which is kept.
    template <class Adapter>
    void replace(std::unique_ptr<Adapter>& slot, std::unique_ptr<Adapter> next) {
        retired_.replace(slot, std::move(next), node_ != nullptr);
    }
};

// The command of one remote operation. It owns its provider and is one of the library's live commands from its
// creation to its deletion (the library's stop aborts what is left).
class KyvRemoteOperationCommand final : public command::KyvCommand {
  public:
    static constexpr std::wstring_view class_name = L"kyv::command::KyvRemoteOperationCommand";

    // The library not started: IvraIllegalStateException; bad properties: IvraIllegalArgumentException.
    static std::unique_ptr<KyvRemoteOperationCommand> create(const ClientOperation& operation,
                                                             const KyvRemoteCommandProperties& properties);
    KyvRemoteOperationSpiImpl& operation() const { return *spi_; }

  private:
    explicit KyvRemoteOperationCommand(std::unique_ptr<KyvRemoteOperationSpiImpl> provider);
    KyvRemoteOperationSpiImpl* spi_;
};

// The command of a remote operation with a provider of its own kind `Spi`. It owns its provider and is listed among
// the library's live commands from its creation to its deletion (the base's destructor takes it out).
template <class Spi>
class KyvRemoteCommandOf : public command::KyvCommand {
  public:
    Spi& spi() const noexcept { return *spi_; }

  protected:
    explicit KyvRemoteCommandOf(std::unique_ptr<Spi> spi)
        : KyvCommand(std::move(spi)), spi_(static_cast<Spi*>(&this->provider())) {}

    // The command over `spi`, registered. The library not started: IvraIllegalStateException.
    template <class Derived>
    static std::unique_ptr<Derived> registered(std::unique_ptr<Spi> spi) {
        std::unique_ptr<Derived> command(new Derived(std::move(spi)));
        _mod::KyvLibraryManager::register_command(command.get());
        return command;
    }

  private:
    Spi* spi_;
};

}  // namespace kyv::ops
