#include "api/transfer_spi.h"

#include "api/record_log.h"

#include "base/exception.h"
#include "base/reason.h"
#include "node/endpoint_transfer.h"
#include "node/inpoint_transfer.h"
#include "node/transfer_event_forwarders.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/output.h"

namespace kyv::_spi {
namespace {

constexpr std::wstring_view owner = KyvTransferSpiImpl::class_name;

// The reason code that a node exception's cause carries, 0 when none does.
std::uint16_t code_of(const KyvnException& e) {
    const ivra::IvraException* cause = e.cause();
    if (const auto* protocol = dynamic_cast<const KyvpException*>(cause)) return code(protocol->get_code());
    if (const auto* driver = dynamic_cast<const KyvdException*>(cause)) return code(driver->get_code());
    return 0;
}

KyvnAbortOptions node_options(const KyvAbortOptionsSpi& options) {
    return {.tell_peer = options.tell_peer};
}

}  // namespace

std::unique_ptr<KyvTransferSpi> KyvSpiUtility::create_transfer_spi(
    const command::KyvTransferCommandProperties& properties, KyvRecordContext* context) {
    if (context && !dynamic_cast<KyvRecordContextImpl*>(context)) {
        throw ivra::IvraIllegalArgumentException(std::wstring(class_name),
                                                 L"The recording context is not the library's own.");
    }
    return std::make_unique<KyvTransferSpiImpl>(properties, context);
}

KyvTransferSpiImpl::KyvTransferSpiImpl(const command::KyvTransferCommandProperties& properties,
                                       KyvRecordContext* context) {
    if (context) {
        context_ = static_cast<KyvRecordContextImpl*>(context);
    } else {
        owned_context_ = KyvRecordContextImpl::for_host(properties.host);
        context_ = owned_context_.get();
    }
    setup_node_properties(properties, context_, setup_);
    if (setup_.node.transfer.resuming) load_resume_info(setup_);
}

KyvTransferSpiImpl::~KyvTransferSpiImpl() {
    point_.store(nullptr);
    node_.reset();
    listeners_.reset();
    if (context_) context_->flush();
}

std::uint16_t KyvTransferSpiImpl::get_op_status() const {
    KyvnPoint* point = point_.load();
    if (!point) throw ivra::IvraIllegalStateException(std::wstring(owner), L"Transfer is not prepared yet.");
    return point->get_op_status();
}

void KyvTransferSpiImpl::write_headers() {
    const auto& node = setup_.node;
    const auto sources = static_cast<std::uint32_t>(node.src_paths.size());
    // The header goes to the program's output listener of the side that runs here, when one is set.
    const auto headers = [&](auto& listener) {
        listener.on_output1(sources);
        for (std::uint32_t i = 0; i < sources; ++i) {
            listener.on_output2(i, node.src_host, node.src_port, node.src_paths[i]);
        }
        listener.on_output3(node.dst_host, node.dst_port, node.dst_path);
    };
    if (initiator_output_ && initiator_output_->user()) {
        headers(*initiator_output_->user());
        return;
    }
    if (responder_output_ && responder_output_->user()) {
        headers(*responder_output_->user());
        return;
    }
    if (!context_) throw ivra::IvraIllegalStateException(std::wstring(owner), L"No recording context.");
    auto write = [&](const std::wstring& line) { context_->output_log().write_line(line); };
    for (std::uint32_t i = 0; i < sources; ++i) {
        const std::wstring label = KyvSpiUtility::make_point_label(node.src_host, node.src_port, node.src_paths[i]);
        write(sources == 1 ? L"SRC " + label : ivra::format_printf(L"SRC%u %ls", i, label));
    }
    write(L"DST " + KyvSpiUtility::make_point_label(node.dst_host, node.dst_port, node.dst_path));
}

void KyvTransferSpiImpl::build_node() {
    std::lock_guard lock(lock_);
    if (node_) throw ivra::IvraIllegalStateException(std::wstring(owner), L"Transfer is already prepared.");
    write_headers();
    // The sources and the destination reach the file at once: a run killed before the first periodic flush still
    // leaves a record to resume from.
    if (context_) context_->flush();

    const auto& node = setup_.node;
    sync_ = node.transfer.sync_ex || node.transfer.copy_mode == CopyMode::sync ||
            node.transfer.overwrite_mode == OverwriteMode::sync;

    KyvnTransferListeners::Callers callers{.initiator_events = initiator_events_.get(),
                                           .responder_events = responder_events_.get(),
                                           .initiator_output_listener = initiator_output_.get(),
                                           .responder_output_listener = responder_output_.get(),
                                           .authentication_listener = authentication_.get(),
                                           .connection_listener = connection_.get(),
                                           .connection_listener_2 = connection_.get(),
                                           .session_listener = session_.get(),
                                           .operation_listener = operation_.get(),
                                           .socket_statistics_listener = tcp_statistics_.get(),
                                           .zulk_statistics_listener = zulk_statistics_.get(),
                                           .websocket_statistics_listener = ws_statistics_.get(),
                                           .app_statistics_listener = app_statistics_.get()};
    listeners_ = KyvnTransferListeners::create(sync_, callers);

    handlers_ = {};
    handlers_.initiator_overwrite_handler = initiator_overwrite_.get();
    handlers_.responder_overwrite_handler = responder_overwrite_.get();
    handlers_.initiator_file_filter_handler = initiator_filter_.get();
    handlers_.responder_file_filter_handler = responder_filter_.get();
    handlers_.resume_source = setup_.resume_reader.get();
    if (security_) {
        handlers_.host_key_confirmation_handler = &security_->known_hosts;
        handlers_.passphrase_handler = &security_->passphrase;
        handlers_.username_handler = &security_->user_name;
    }

    const bool remote_destination = !node.dst_host.empty();
    const bool remote_source = !node.src_host.empty();
    if (remote_destination && remote_source) {
        throw KyvnException(L"_kyv::node::KyvnTransferFactory", L"Unknown node type was specified.");
    }
    if (remote_destination || remote_source) {
        node_ = KyvnEndPointTransfer::create(node, listeners_.get(), &handlers_);
    } else {
        node_ = KyvnInPointTransfer::create(node, listeners_.get(), &handlers_);
    }
    point_.store(node_.get());
}

void KyvTransferSpiImpl::finish_run() {
    std::uint16_t reason = node_->get_result();
    // A run whose files failed does not end as a success, whatever the node concluded.
    if (reason == 0 && listeners_) {
        reason = listeners_->initiator_events().get_failure_status();
        if (reason == 0) reason = listeners_->responder_events().get_failure_status();
        if (sync_ && reason == code(Reason::directory_omitted)) reason = 0;
    }
    // A stop signal that came before the run had its result ends it as aborted, also when the last data arrived
    // before the node saw the signal, and when the interrupt broke a file or the session first.
    reason = KyvSpiUtility::end_reason(reason);
    reason_.store(reason);
    if (!(sync_ && reason == code(Reason::directory_omitted))) KyvSpiUtility::log_reason(reason);
    exit_status_.store(KyvSpiUtility::exit_status_of(reason, sync_));
    node_->print_stats();
}

void KyvTransferSpiImpl::conclude(void (KyvnPoint::*last_step)()) {
    try {
        (node_.get()->*last_step)();
        finish_run();
    } catch (const KyvnException& e) {
        set_reason_from_exception(e);
        node_->print_stats();
    } catch (const ivra::IvraException& e) {
        ivra::log_err(owner, L"Executing an application of KYV tool was failed. %hs", e.what());
        set_reason(0xFFFF);
        node_->print_stats();
    }
    close_record();
}

void KyvTransferSpiImpl::run() {
    try {
        build_node();
    } catch (const KyvnException& e) {
        set_reason_from_exception(e);
        close_record();
        return;
    } catch (const ivra::IvraException& e) {
        KyvSpiUtility::log_build_failure(owner, e);
        set_reason(code(Reason::internal_failure));
        close_record();
        return;
    }
    conclude(&KyvnPoint::run);
}

bool KyvTransferSpiImpl::start() {
    try {
        build_node();
        node_->start();
        return true;
    } catch (const KyvnException& e) {
        set_reason_from_exception(e);
        close_record();
        throw;
    } catch (const ivra::IvraException& e) {
        KyvSpiUtility::log_build_failure(owner, e);
        set_reason(code(Reason::internal_failure));
        close_record();
        throw;
    }
}

void KyvTransferSpiImpl::finish() {
    if (!node_) throw ivra::IvraIllegalStateException(std::wstring(owner), L"Transfer is not prepared yet.");
    conclude(&KyvnPoint::finish);
}

bool KyvTransferSpiImpl::poll(std::chrono::milliseconds timeout) {
    KyvnPoint* point = point_.load();
    if (!point) return false;
    // Services the node as run does, pausing at most 128 ms between two polls, until it ends or the time is up.
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (!point->poll()) return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return true;
        point->pause(std::min(left, std::chrono::milliseconds(128)));
    }
}

void KyvTransferSpiImpl::request_abort(std::uint16_t reason, const KyvAbortOptionsSpi& options) {
    if (KyvnPoint* point = point_.load()) point->request_abort(reason, node_options(options));
    if (context_) context_->flush();
}

void KyvTransferSpiImpl::abort(std::uint16_t reason, const KyvAbortOptionsSpi& options) {
    if (KyvnPoint* point = point_.load()) point->abort(reason, node_options(options));
    if (context_) context_->flush();
}

void KyvTransferSpiImpl::store_reason(std::uint16_t reason) {
    if (sync_ && reason == code(Reason::directory_omitted)) reason = 0;
    reason = KyvSpiUtility::end_reason(reason);
    reason_.store(reason);
    exit_status_.store(KyvSpiUtility::exit_status_of(reason, sync_));
}

void KyvTransferSpiImpl::set_reason_from_exception(const KyvnException& e) {
    if (reason_.load() == 0) {
        std::uint16_t reason = code_of(e);
        if (reason != 0) {
            KyvSpiUtility::log_reason_with_detail(reason, e);
        } else {
            KyvSpiUtility::log_build_failure(KyvSpiUtility::class_name, e);
            reason = code(Reason::internal_failure);
        }
        store_reason(reason);
        if (reason_.load() != reason) KyvSpiUtility::log_reason(reason_.load());
    }
    if (!node_) app_statistics::write_on_failure(setup_.node, app_statistics_.get(), reason_.load());
}

void KyvTransferSpiImpl::set_reason(std::uint16_t reason) {
    if (reason_.load() == 0) {
        if (node_) {
            if (const std::uint16_t result = node_->get_result(); result != 0) {
                reason = result;
            } else {
                node_->abort(reason);
            }
        }
        store_reason(reason);
        KyvSpiUtility::log_reason(reason_.load());
    }
    if (!node_) app_statistics::write_on_failure(setup_.node, app_statistics_.get(), reason_.load());
}

void KyvTransferSpiImpl::close_record() {
    KyvSpiUtility::record_exit(context_, reason_.load(), exit_status_.load());
    finished_.store(true);
}

// ---- setters -------------------------------------------------------------------------------------------------

#define KYV_REFUSE_ONCE_BUILT(message) \
    if (node_) throw ivra::IvraIllegalStateException(std::wstring(owner), message)

void KyvTransferSpiImpl::set_security_handler(evt::session::KyvSecurityHandler* handler) {
    std::lock_guard lock(lock_);
    KYV_REFUSE_ONCE_BUILT(L"Already session is connected. So giving security handler is ignored.");
    if (handler) security_ = std::make_unique<_mod::KyvpSecurityHandler>(handler);
}

void KyvTransferSpiImpl::set_authentication_listener(evt::session::KyvAuthenticationEventListener* listener) {
    std::lock_guard lock(lock_);
    replace(authentication_, listener ? std::make_unique<_mod::KyvpAuthenticationEventListenerAPI>(listener) : nullptr);
}
void KyvTransferSpiImpl::set_connection_listener(evt::session::KyvConnectionEventListener* listener) {
    std::lock_guard lock(lock_);
    replace(connection_, listener ? std::make_unique<_mod::KyvpConnectionEventListenerAPI>(listener) : nullptr);
}
void KyvTransferSpiImpl::set_session_listener(evt::session::KyvSessionEventListener* listener) {
    std::lock_guard lock(lock_);
    replace(session_, listener ? std::make_unique<_mod::KyvpSessionEventListenerAPI>(listener) : nullptr);
}
void KyvTransferSpiImpl::set_operation_listener(evt::session::KyvOperationEventListener* listener) {
    std::lock_guard lock(lock_);
    replace(operation_, listener ? std::make_unique<_mod::KyvpOperationEventListenerAPI>(listener) : nullptr);
}
void KyvTransferSpiImpl::set_tcp_statistics_listener(stat::KyvTcpStatisticsListener* listener) {
    std::lock_guard lock(lock_);
    KYV_REFUSE_ONCE_BUILT(L"Already session is connected. So giving TCP statistics listener is ignored.");
    tcp_statistics_ = listener ? std::make_unique<_mod::KyvtSocketStatisticsListenerAPI>(listener) : nullptr;
}
void KyvTransferSpiImpl::set_zulk_statistics_listener(stat::KyvZulkStatisticsListener* listener) {
    std::lock_guard lock(lock_);
    KYV_REFUSE_ONCE_BUILT(L"Already session is connected. So giving Zulk statistics listener is ignored.");
    zulk_statistics_ = listener ? std::make_unique<_mod::KyvtZulkStatisticsListenerAPI>(listener) : nullptr;
}
void KyvTransferSpiImpl::set_ws_statistics_listener(stat::KyvWsStatisticsListener* listener) {
    std::lock_guard lock(lock_);
    KYV_REFUSE_ONCE_BUILT(L"Already session is connected. So giving WS statistics listener is ignored.");
    ws_statistics_ = listener ? std::make_unique<_mod::KyvtWebSocketStatisticsListenerAPI>(listener) : nullptr;
}
void KyvTransferSpiImpl::set_application_statistics_listener(stat::KyvApplicationStatisticsListener* listener) {
    std::lock_guard lock(lock_);
    KYV_REFUSE_ONCE_BUILT(L"Already session is connected. So giving application statistics listener is ignored.");
    app_statistics_ = listener ? std::make_unique<_mod::KyvApplicationStatisticsAdapter>(listener) : nullptr;
}

void KyvTransferSpiImpl::set_initiator_event_listener(evt::transfer::KyvTransferInitiatorEventListener* listener) {
    std::lock_guard lock(lock_);
    KYV_REFUSE_ONCE_BUILT(L"Already session is connected. So giving initiator event listener is ignored.");
    if (listener) initiator_events_ = std::make_unique<_mod::KyvdtiEventListenerAPI>(listener);
}
void KyvTransferSpiImpl::set_responder_event_listener(evt::transfer::KyvTransferResponderEventListener* listener) {
    std::lock_guard lock(lock_);
    KYV_REFUSE_ONCE_BUILT(L"Already session is connected. So giving responder event listener is ignored.");
    if (listener) responder_events_ = std::make_unique<_mod::KyvdtrEventListenerAPI>(listener);
}
void KyvTransferSpiImpl::set_initiator_output_listener(evt::transfer::KyvTransferInitiatorOutputListener* listener) {
    std::lock_guard lock(lock_);
    if (listener) replace(initiator_output_, std::make_unique<_mod::KyvdiTransferOutputListenerAPI>(listener));
}
void KyvTransferSpiImpl::set_responder_output_listener(evt::transfer::KyvTransferResponderOutputListener* listener) {
    std::lock_guard lock(lock_);
    if (listener) replace(responder_output_, std::make_unique<_mod::KyvdrTransferOutputListenerAPI>(listener));
}

void KyvTransferSpiImpl::set_initiator_interaction_handler(evt::transfer::KyvTransferInteractionHandler* handler) {
    std::lock_guard lock(lock_);
    KYV_REFUSE_ONCE_BUILT(L"Already session is connected. So giving overwriting confirmation handler is ignored.");
    if (!handler) return;
    if (handler->handles_overwrite_confirmation()) {
        initiator_overwrite_ =
            std::make_unique<_mod::KyvdtOverwriteConfirmationEventAPIHandler>(handler, _mod::initiator_overwrite_owner);
    }
    if (handler->handles_file_filter()) {
        initiator_filter_ =
            std::make_unique<_mod::KyvdTransferFileFilterEventHandlerAPI>(handler, _mod::initiator_filter_owner);
    }
}
void KyvTransferSpiImpl::set_responder_interaction_handler(evt::transfer::KyvTransferInteractionHandler* handler) {
    std::lock_guard lock(lock_);
    KYV_REFUSE_ONCE_BUILT(L"Already session is connected. So giving overwriting confirmation handler is ignored.");
    if (!handler) return;
    if (handler->handles_overwrite_confirmation()) {
        responder_overwrite_ =
            std::make_unique<_mod::KyvdtOverwriteConfirmationEventAPIHandler>(handler, _mod::responder_overwrite_owner);
    }
    if (handler->handles_file_filter()) {
        responder_filter_ =
            std::make_unique<_mod::KyvdTransferFileFilterEventHandlerAPI>(handler, _mod::responder_filter_owner);
    }
}

#undef KYV_REFUSE_ONCE_BUILT

// ---- sources of a running sending side ----------------------------------------------------------------------

void KyvTransferSpiImpl::add_source(const std::wstring& path) {
    running_endpoint().add_source(path);
}

void KyvTransferSpiImpl::close_sources() {
    running_endpoint().close_sources();
}

KyvnEndPointTransfer& KyvTransferSpiImpl::running_endpoint() const {
    auto* endpoint = dynamic_cast<KyvnEndPointTransfer*>(point_.load());
    if (!endpoint) throw ivra::IvraIllegalStateException(std::wstring(owner), L"No running network transfer.");
    return *endpoint;
}

}  // namespace kyv::_spi
