#include "ops/framework/remote_spi.h"

#include <algorithm>

#include "api/library.h"
#include "node/app_statistics.h"
#include "ops/framework/run_record.h"
#include "runtime/exception.h"
#include "runtime/log.h"

namespace kyv::ops {

namespace {
// The reason of a run that failed inside the end point in a way no reason names.
constexpr std::uint16_t run_failed = 0xFFFF;
}  // namespace

namespace {

// The context a provider writes to: the given one, which must be the library's own kind, else the library's, else
// one of the provider's own made from the host's record settings.
_spi::KyvRecordContextImpl* choose_context(KyvRecordContext* context, const _prop::KyvHostProperties& host,
                                           std::unique_ptr<_spi::KyvRecordContextImpl>& owned) {
    if (context == nullptr) context = KyvLibrary::record_context();
    if (context == nullptr) {
        owned = _spi::KyvRecordContextImpl::for_host(host);
        return owned.get();
    }
    auto* impl = dynamic_cast<_spi::KyvRecordContextImpl*>(context);
    if (impl == nullptr) {
        throw ivra::IvraIllegalArgumentException(std::wstring(_spi::KyvSpiUtility::class_name),
                                                 L"The recording context is not the library's own.");
    }
    return impl;
}

}  // namespace

KyvRemoteOperationSpiImpl::KyvRemoteOperationSpiImpl(const ClientOperation& operation,
                                                     const KyvRemoteCommandProperties& properties,
                                                     KyvRecordContext* context)
    : operation_(operation), owner_(class_name), request_(properties.operation) {
    context_ = choose_context(context, properties.session->host, owned_context_);
    _spi::setup_node_properties(*properties.session, context_, setup_);
}

KyvRemoteOperationSpiImpl::KyvRemoteOperationSpiImpl(const ClientOperation& operation, std::wstring_view owner,
                                                     const command::KyvCommandProperties& properties,
                                                     KyvnRemoteEndPoint::Request request, KyvRecordContext* context,
                                                     std::wstring app_statistics_refusal)
    : operation_(operation),
      owner_(owner),
      app_statistics_refusal_(std::move(app_statistics_refusal)),
      request_(std::move(request)) {
    context_ = choose_context(context, properties.host, owned_context_);
    _spi::setup_remote_node_properties(properties, context_, setup_, owner_);
}

KyvRemoteOperationSpiImpl::~KyvRemoteOperationSpiImpl() {
    node_.reset();
    if (owned_context_) owned_context_->close_record_log();
}

// The record's header: "HOST host:port", or one line per operand ("TARGET %ls", or "TARGET%u %ls" from two
// operands), then the destination's line. A program's output listener hears each operand and the destination in
// their place. Control characters of a line show as "?": a line end in an operand cannot make a record line.
void KyvRemoteOperationSpiImpl::write_headers() {
    const auto count = static_cast<std::uint32_t>(request_.operands.size());
    if (text_output_ && text_output_->takes_targets()) {
        for (std::uint32_t i = 0; i < count; ++i)
            text_output_->target(i, request_.host, request_.port, request_.operands[i]);
        if (count == 0 && operation_.operands_optional) text_output_->target(0, request_.host, request_.port, {});
        return;
    }
    if (output_ != nullptr) {
        for (std::uint32_t i = 0; i < count; ++i)
            output_->on_target(i, request_.host, request_.port, request_.operands[i]);
        if (operation_.destination_operand) output_->on_destination(request_.host, request_.port, request_.destination);
        return;
    }
    if (!operation_.host_header.empty()) {
        write_record(context_, ivra::format_printf(L"%ls %ls:%u", operation_.host_header, printable(request_.host),
                                                   unsigned{request_.port}));
    }
    for (std::uint32_t i = 0; operation_.host_header.empty() && i < count; ++i) {
        const std::wstring label =
            printable(_spi::KyvSpiUtility::make_point_label(request_.host, request_.port, request_.operands[i]));
        write_record(context_, count == 1 ? operation_.operand_header + L" " + label
                                          : ivra::format_printf(L"%ls%u %ls", operation_.operand_header, i, label));
    }
    // An operation that runs on no operand records its server as one operand with an empty path.
    if (operation_.host_header.empty() && operation_.operands_optional && count == 0) {
        write_record(context_, operation_.operand_header + L" " +
                                   printable(_spi::KyvSpiUtility::make_point_label(request_.host, request_.port,
                                                                                   std::wstring())));
    }
    if (operation_.destination_operand) {
        write_record(context_, operation_.destination_header + L" " +
                                   printable(_spi::KyvSpiUtility::make_point_label(request_.host, request_.port,
                                                                                   request_.destination)));
    }
}

void KyvRemoteOperationSpiImpl::build_node() {
    std::lock_guard lock(lock_);
    if (node_) throw ivra::IvraIllegalStateException(owner_, L"Transfer is already prepared.");
    write_headers();
    KyvnTransferListeners::Callers callers{.authentication_listener = authentication_.get(),
                                           .connection_listener = connection_.get(),
                                           .connection_listener_2 = connection_.get(),
                                           .session_listener = session_.get(),
                                           .operation_listener = operation_listener_.get(),
                                           .socket_statistics_listener = tcp_statistics_.get(),
                                           .zulk_statistics_listener = zulk_statistics_.get(),
                                           .websocket_statistics_listener = ws_statistics_.get(),
                                           .app_statistics_listener = app_statistics_.get()};
    listeners_ = KyvnTransferListeners::create(false, callers);
    handlers_ = {};
    if (security_) {
        handlers_.host_key_confirmation_handler = &security_->known_hosts;
        handlers_.passphrase_handler = &security_->passphrase;
        handlers_.username_handler = &security_->user_name;
    }
    if (output_ == nullptr) {
        own_output_ = std::make_unique<KyvdrOutputListenerImpl>(
            operation_, static_cast<std::uint32_t>(std::max<std::size_t>(request_.operands.size(), 1)), context_);
    }
    node_ = KyvnRemoteEndPoint::create(operation_, setup_.node, request_,
                                       {.session = listeners_.get(),
                                        .handlers = &handlers_,
                                        .events = events_.get(),
                                        .output = output_ != nullptr ? output_ : own_output_.get(),
                                        .confirmation = confirmation_.get(),
                                        .text_output = text_output_.get()});
}

// The first reason of the run is kept, with the exit status it gives; a run that a stop signal interrupted ends as
// aborted, whatever the interrupt broke first.
void KyvRemoteOperationSpiImpl::record_reason(std::uint16_t reason) {
    if (reason_set_) return;
    reason_set_ = true;
    reason = _spi::KyvSpiUtility::end_reason(reason);
    reason_ = reason;
    if (const auto text = operation_.reason_log(reason))
        ivra::log_info(operation_.program, L"%ls", text->c_str());
    else
        _spi::KyvSpiUtility::log_reason(reason);
    exit_status_ = operation_.extra_exit_status(reason).value_or(exit_status_of(reason));
}

// A run that never reached a negotiated session leaves its short statistics row with the reason.
void KyvRemoteOperationSpiImpl::write_failure_statistics() {
    if (!node_ || !node_->is_connected()) app_statistics::write_on_failure(setup_.node, app_statistics_.get(), reason_);
}

// The EXIT line is written once: a refused second run writes none.
void KyvRemoteOperationSpiImpl::write_exit() {
    if (finished_) return;
    write_exit_record(context_, exit_status_, reason_);
    finished_ = true;
}

void KyvRemoteOperationSpiImpl::run() {
    try {
        build_node();
    } catch (const ivra::IvraException& e) {
        _spi::KyvSpiUtility::log_build_failure(owner_, e);
        const std::uint16_t r = reason_of(e);
        record_reason(r != 0 ? r : code(Reason::internal_failure));
        write_failure_statistics();
        write_exit();
        return;
    }
    try {
        node_->run();
        record_reason(node_->get_result());
    } catch (const ivra::IvraException& e) {
        ivra::log_err(owner_, L"Executing an application of KYV tool was failed. %hs", e.what());
        node_->request_abort(run_failed);
        record_reason(run_failed);
    }
    write_failure_statistics();
    node_->print_stats();
    write_exit();
}

bool KyvRemoteOperationSpiImpl::start() {
    try {
        build_node();
        if (node_->start()) return true;
        record_reason(node_->get_result());
        write_failure_statistics();
        return false;
    } catch (const ivra::IvraException& e) {
        _spi::KyvSpiUtility::log_build_failure(owner_, e);
        const std::uint16_t r = reason_of(e);
        record_reason(r != 0 ? r : code(Reason::internal_failure));
        write_failure_statistics();
        write_exit();
        throw;
    }
}

void KyvRemoteOperationSpiImpl::finish() {
    if (!node_) throw ivra::IvraIllegalStateException(owner_, L"Transfer is not prepared yet.");
    if (finished_) return;
    node_->finish();
    record_reason(node_->get_result());
    node_->print_stats();
    write_exit();
}

bool KyvRemoteOperationSpiImpl::poll(std::chrono::milliseconds) {
    return node_ && node_->poll();
}

std::uint16_t KyvRemoteOperationSpiImpl::get_op_status() const {
    if (!node_) throw ivra::IvraIllegalStateException(owner_, L"Transfer is not prepared yet.");
    return node_->get_result();
}

void KyvRemoteOperationSpiImpl::request_abort(std::uint16_t reason, const _spi::KyvAbortOptionsSpi&) {
    if (node_) node_->request_abort(reason);
}

void KyvRemoteOperationSpiImpl::abort(std::uint16_t reason, const _spi::KyvAbortOptionsSpi&) {
    if (node_) node_->abort(reason);
}

// ---- setters -------------------------------------------------------------------------------------------------

#define KYV_REFUSE_ONCE_BUILT(message) \
    if (node_) throw ivra::IvraIllegalStateException(owner_, message)

void KyvRemoteOperationSpiImpl::set_security_handler(evt::session::KyvSecurityHandler* handler) {
    std::lock_guard lock(lock_);
    replace(security_, handler ? std::make_unique<_mod::KyvpSecurityHandler>(handler) : nullptr);
}
void KyvRemoteOperationSpiImpl::set_authentication_listener(evt::session::KyvAuthenticationEventListener* listener) {
    std::lock_guard lock(lock_);
    replace(authentication_, listener ? std::make_unique<_mod::KyvpAuthenticationEventListenerAPI>(listener) : nullptr);
}
void KyvRemoteOperationSpiImpl::set_connection_listener(evt::session::KyvConnectionEventListener* listener) {
    std::lock_guard lock(lock_);
    replace(connection_, listener ? std::make_unique<_mod::KyvpConnectionEventListenerAPI>(listener) : nullptr);
}
void KyvRemoteOperationSpiImpl::set_session_listener(evt::session::KyvSessionEventListener* listener) {
    std::lock_guard lock(lock_);
    replace(session_, listener ? std::make_unique<_mod::KyvpSessionEventListenerAPI>(listener) : nullptr);
}
void KyvRemoteOperationSpiImpl::set_operation_listener(evt::session::KyvOperationEventListener* listener) {
    std::lock_guard lock(lock_);
    replace(operation_listener_, listener ? std::make_unique<_mod::KyvpOperationEventListenerAPI>(listener) : nullptr);
}
void KyvRemoteOperationSpiImpl::set_tcp_statistics_listener(stat::KyvTcpStatisticsListener* listener) {
    std::lock_guard lock(lock_);
    KYV_REFUSE_ONCE_BUILT(L"Already session is connected. So giving TCP statistics listener is ignored.");
    tcp_statistics_ = listener ? std::make_unique<_mod::KyvtSocketStatisticsListenerAPI>(listener) : nullptr;
}
void KyvRemoteOperationSpiImpl::set_zulk_statistics_listener(stat::KyvZulkStatisticsListener* listener) {
    std::lock_guard lock(lock_);
    KYV_REFUSE_ONCE_BUILT(L"Already session is connected. So giving Zulk statistics listener is ignored.");
    zulk_statistics_ = listener ? std::make_unique<_mod::KyvtZulkStatisticsListenerAPI>(listener) : nullptr;
}
void KyvRemoteOperationSpiImpl::set_ws_statistics_listener(stat::KyvWsStatisticsListener* listener) {
    std::lock_guard lock(lock_);
    KYV_REFUSE_ONCE_BUILT(L"Already session is connected. So giving WS statistics listener is ignored.");
    ws_statistics_ = listener ? std::make_unique<_mod::KyvtWebSocketStatisticsListenerAPI>(listener) : nullptr;
}
void KyvRemoteOperationSpiImpl::set_application_statistics_listener(stat::KyvApplicationStatisticsListener* listener) {
    std::lock_guard lock(lock_);
    if (node_) throw ivra::IvraIllegalStateException(owner_, app_statistics_refusal_);
    app_statistics_ = listener ? std::make_unique<_mod::KyvApplicationStatisticsAdapter>(listener) : nullptr;
}
void KyvRemoteOperationSpiImpl::set_event_listener(evt::remote::KyvRemoteEventListener* listener) {
    std::lock_guard lock(lock_);
    replace(events_,
            listener ? std::make_unique<KyvdrrEventListenerAPI>(listener, operation_.events_carry_reasons) : nullptr);
}
void KyvRemoteOperationSpiImpl::set_text_output(std::unique_ptr<TextPrinter> output) {
    std::lock_guard lock(lock_);
    if (node_) throw ivra::IvraIllegalStateException(owner_, L"Transfer is already prepared.");
    text_output_ = std::move(output);
}
void KyvRemoteOperationSpiImpl::set_output_listener(KyvdrOutputListener* listener) {
    std::lock_guard lock(lock_);
    output_ = listener;
}
void KyvRemoteOperationSpiImpl::set_output_adapter(std::unique_ptr<KyvdrOutputListener> adapter) {
    std::lock_guard lock(lock_);
    if (node_) throw ivra::IvraIllegalStateException(owner_, L"Transfer is already prepared.");
    output_adapter_ = std::move(adapter);
    output_ = output_adapter_.get();
}
void KyvRemoteOperationSpiImpl::set_confirmation_handler(KyvRemoteConfirmationHandler* handler) {
    std::lock_guard lock(lock_);
    replace(confirmation_,
            handler ? std::unique_ptr<KyvdrConfirmationEventHandler>(
                          std::make_unique<KyvdrConfirmationEventAPIHandler>(handler, operation_.confirmation_activity))
                    : nullptr);
    replace(confirmation_adapter_, std::unique_ptr<KyvRemoteConfirmationHandler>());
}
void KyvRemoteOperationSpiImpl::set_confirmation_adapter(std::unique_ptr<KyvRemoteConfirmationHandler> adapter) {
    std::lock_guard lock(lock_);
    KyvRemoteConfirmationHandler* handler = adapter.get();
    replace(confirmation_,
            handler ? std::unique_ptr<KyvdrConfirmationEventHandler>(
                          std::make_unique<KyvdrConfirmationEventAPIHandler>(handler, operation_.confirmation_activity))
                    : nullptr);
    replace(confirmation_adapter_, std::move(adapter));
}

void KyvRemoteOperationSpiImpl::set_confirmation_event_handler(std::unique_ptr<KyvdrConfirmationEventHandler> handler) {
    std::lock_guard lock(lock_);
    replace(confirmation_, std::move(handler));
    replace(confirmation_adapter_, std::unique_ptr<KyvRemoteConfirmationHandler>());
}

#undef KYV_REFUSE_ONCE_BUILT

// ---- the command ---------------------------------------------------------------------------------------------

const std::wstring& operand_at(const std::vector<std::wstring>& operands, std::size_t index, std::wstring_view owner) {
    if (index >= operands.size())
        throw ivra::IvraIllegalArgumentException(std::wstring(owner), L"The index is out of range.");
    return operands[index];
}

KyvRemoteCommandProperties run_properties_of(const command::KyvCommandProperties& properties,
                                             KyvnRemoteEndPoint::Request request) {
    KyvRemoteCommandProperties run;
    properties.copy_common_to(*run.session);
    request.host = properties.get_remote_host();
    request.port = properties.get_remote_port();
    auto& node = run.session->settings;
    node.dst_host = request.host;
    node.dst_port = request.port;
    node.dst_path = request.operands.empty() ? std::wstring() : request.operands.front();
    node.src_paths.clear();
    run.operation = std::move(request);
    return run;
}

KyvRemoteOperationCommand::KyvRemoteOperationCommand(std::unique_ptr<KyvRemoteOperationSpiImpl> provider)
    : KyvCommand(std::move(provider)), spi_(static_cast<KyvRemoteOperationSpiImpl*>(&this->provider())) {}

std::unique_ptr<KyvRemoteOperationCommand> KyvRemoteOperationCommand::create(
    const ClientOperation& operation, const KyvRemoteCommandProperties& properties) {
    auto provider = std::make_unique<KyvRemoteOperationSpiImpl>(operation, properties);
    std::unique_ptr<KyvRemoteOperationCommand> command(new KyvRemoteOperationCommand(std::move(provider)));
    _mod::KyvLibraryManager::register_command(command.get());
    return command;
}

}  // namespace kyv::ops
