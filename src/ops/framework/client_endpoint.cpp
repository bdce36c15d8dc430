#include "ops/framework/client_endpoint.h"

#include <chrono>
#include <thread>

#include "auth/client_security.h"
#include "base/exception.h"
#include "base/terminal_logger.h"
#include "cli/common/program.h"
#include "node/session_creation.h"
#include "node/transfer_listeners.h"
#include "ops/framework/client_driver.h"
#include "ops/framework/op_negotiation.h"
#include "ops/framework/text_driver.h"
#include "platform/host.h"
#include "proto/session/session_handler.h"
#include "proto/session/session_properties.h"
#include "runtime/log.h"
#include "runtime/system.h"
#include "transport/end_point.h"

namespace kyv::ops {

namespace {

constexpr std::wstring_view owner = KyvnRemoteEndPoint::class_name;
constexpr std::uint32_t no_disk_io_bit = 0x80000000u;

std::optional<std::int64_t> wall_clock_usec() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

KyvtTxCtrlEndPoint* network_endpoint(const KyvnNodeSession& s) {
    return dynamic_cast<KyvtTxCtrlEndPoint*>(s.endpoint.get());
}

// The session's trust and login settings; the program's host key question goes to its handler, else the console.
auth::ClientSecuritySettings security_settings(const KyvnInitiatorProperties& node, const std::wstring& host,
                                               const KyvnTransferHandlers* handlers) {
    auth::ClientSecuritySettings s{.host = host,
                                   .switches = node.auth,
                                   .certificate_checks = node.certificate_checks,
                                   .strict_host_key_checking = node.strict_host_key_checking,
                                   .credentials = node.credentials,
                                   .stores = node.trust_stores};
    s.host_key_handler = handlers != nullptr ? handlers->host_key_confirmation_handler : nullptr;
    s.home = ivra::IvraSystem::get_instance().get_home_directory();
    return s;
}

}  // namespace

std::uint16_t reason_of(const ivra::IvraException& e) noexcept {
    for (const ivra::IvraException* x = &e; x != nullptr; x = x->cause()) {
        if (const auto* p = dynamic_cast<const KyvpException*>(x); p != nullptr && code(p->get_code()) != 0)
            return code(p->get_code());
        if (const auto* d = dynamic_cast<const KyvdException*>(x); d != nullptr && code(d->get_code()) != 0)
            return code(d->get_code());
    }
    return 0;
}

// ---- the event bridge --------------------------------------------------------------------------------------

void KyvnRemoteResponderEventListener::on_begin(const KyvdrrEvent& e) {
    built_in_.on_begin(e);
    if (program_ != nullptr) program_->on_begin(e);
}
void KyvnRemoteResponderEventListener::on_completed(const KyvdrrEvent& e) {
    built_in_.on_completed(e);
    if (program_ != nullptr) program_->on_completed(e);
}
void KyvnRemoteResponderEventListener::on_failed(const KyvdrrEvent& e) {
    built_in_.on_failed(e);
    if (program_ != nullptr) program_->on_failed(e);
}
void KyvnRemoteResponderEventListener::file_on_waiting(const KyvdrrFileEvent& e) {
    forward(&KyvdrrEventListener::file_on_waiting, e);
}
void KyvnRemoteResponderEventListener::file_on_confirming(const KyvdrrFileEvent& e) {
    forward(&KyvdrrEventListener::file_on_confirming, e);
}
void KyvnRemoteResponderEventListener::file_on_accepted(const KyvdrrFileEvent& e) {
    forward(&KyvdrrEventListener::file_on_accepted, e);
}
void KyvnRemoteResponderEventListener::file_on_notifying(const KyvdrrFileEvent& e) {
    forward(&KyvdrrEventListener::file_on_notifying, e);
}
void KyvnRemoteResponderEventListener::file_on_completed(const KyvdrrFileEvent& e) {
    record(e.reason);
    forward(&KyvdrrEventListener::file_on_completed, e);
}
void KyvnRemoteResponderEventListener::file_on_rejected(const KyvdrrFileEvent& e) {
    record(e.reason);
    forward(&KyvdrrEventListener::file_on_rejected, e);
}
void KyvnRemoteResponderEventListener::file_on_error(const KyvdrrFileEvent& e) {
    record(e.reason);
    forward(&KyvdrrEventListener::file_on_error, e);
}

void KyvnRemoteResponderEventListener::forward(void (KyvdrrEventListener::*event)(const KyvdrrFileEvent&),
                                               const KyvdrrFileEvent& e) {
    (built_in_.*event)(e);
    if (program_ != nullptr) (program_->*event)(e);
}

void KyvnRemoteResponderEventListener::record(std::uint16_t reason) {
    std::lock_guard lock(mutex_);
    if (reason_ == 0 || (reason & 0x8000) != 0) reason_ = reason;
}

std::uint16_t KyvnRemoteResponderEventListener::recorded_reason() const {
    std::lock_guard lock(mutex_);
    return reason_;
}

// ---- the end point -------------------------------------------------------------------------------------------

class KyvnRemoteEndPoint::Driver {
  public:
    virtual ~Driver() = default;
    virtual proto::KyvpDriverCallbackTable* callback_table() = 0;
    virtual void start() = 0;
    virtual bool is_running() const = 0;
    virtual void finish() = 0;
    virtual void request_abort(std::uint16_t reason) = 0;
    virtual std::uint16_t result() const = 0;
    virtual ItemCounts counts() const = 0;
    virtual void set_response_limits(std::uint32_t items, std::uint32_t bytes) = 0;
    virtual void offer_unit_size_range(std::uint32_t min, std::uint32_t max) = 0;
    virtual const KyvdConversionStatistics& conversions() const = 0;
};

namespace {

template <class D>
class DriverOf final : public KyvnRemoteEndPoint::Driver {
  public:
    template <class... Args>
    explicit DriverOf(Args&&... args) : driver_(std::forward<Args>(args)...) {}
    proto::KyvpDriverCallbackTable* callback_table() override { return driver_.callback_table(); }
    void start() override { driver_.start(); }
    bool is_running() const override { return driver_.is_running(); }
    void finish() override { driver_.finish(); }
    void request_abort(std::uint16_t reason) override { driver_.request_abort(reason); }
    std::uint16_t result() const override { return driver_.result(); }
    const KyvdConversionStatistics& conversions() const override { return driver_.statistics(); }
    // A text operation ends no items.
    ItemCounts counts() const override {
        if constexpr (requires { driver_.counts(); })
            return driver_.counts();
        else
            return {};
    }
    // A text operation sends no answers.
    void set_response_limits(std::uint32_t items, std::uint32_t bytes) override {
        if constexpr (requires { driver_.set_response_limits(items, bytes); })
            driver_.set_response_limits(items, bytes);
    }
    void offer_unit_size_range(std::uint32_t min, std::uint32_t max) override {
        if constexpr (requires { driver_.offer_unit_size_range(min, max); }) driver_.offer_unit_size_range(min, max);
    }

  private:
    D driver_;
};

}  // namespace

KyvnRemoteEndPoint::KyvnRemoteEndPoint(const ClientOperation& operation, Listeners listeners)
    : operation_(operation),
      listeners_(listeners),
      built_in_events_(operation),
      events_(built_in_events_, listeners.events),
      start_usec_(wall_clock_usec()) {}

KyvnRemoteEndPoint::~KyvnRemoteEndPoint() {
    if (driver_ && !finished_) abort(code(Reason::application_aborted));
    driver_.reset();
}

std::unique_ptr<KyvdRemoteSessionOperationHandler> KyvnRemoteEndPoint::create_handler(
    const ClientOperation& operation, const Request& request, proto::KyvpSessionProperties& properties,
    std::uint16_t opseq) {
    auto created =
        std::make_unique<KyvdRemoteSessionOperationHandler>(properties, request.operands, request.option_word, opseq);
    KyvdRemoteSessionOperationHandler& handler = *created;
    handler.set_operation_name(operation.operation_name);
    handler.set_log_owner(operation.handler_class, operation.logs_request_steps);
    handler.set_logs_each_target(operation.logs_each_target);
    handler.set_operand_word(operation.request_form == RequestForm::destination_and_sources ? L"source"
                                                                                            : operation.operand_word);
    handler.set_names_operation(operation.request_names_operation);
    if (operation.request_bodies) {
        // The values are copied: the bodies are built while the session negotiates, after `request` is gone.
        handler.set_request_form(operation.request_form,
                                 [&operation, values = request.values](proto::msg::KyvpRequestMessage& r,
                                                                       const KyvdStringConverter& converter) {
                                     operation.request_bodies(r, values, converter);
                                 });
    } else {
        handler.set_request_form(operation.request_form, nullptr);
    }
    handler.set_destination(request.destination);
    return created;
}

std::unique_ptr<KyvnRemoteEndPoint> KyvnRemoteEndPoint::create(const ClientOperation& operation,
                                                               const KyvnInitiatorProperties& node,
                                                               const Request& request, const Listeners& listeners) {
    std::unique_ptr<KyvnRemoteEndPoint> point(new KyvnRemoteEndPoint(operation, listeners));
    const KyvnTransferListeners::Callers none;
    const auto& callers = listeners.session != nullptr ? listeners.session->callers() : none;
    point->statistics_ = std::make_unique<KyvuStatisticsRecorderDefaultParameters>(
        app_statistics::recorder_parameters(node, callers.socket_statistics_listener,
                                            callers.websocket_statistics_listener, callers.zulk_statistics_listener));
    std::uint64_t bytes = node.block_sizes.max_header;
    if (node.session_value > 0) bytes = std::min<std::uint64_t>(bytes, static_cast<std::uint64_t>(node.session_value));
    point->response_items_ = node.max_num_files;
    point->response_bytes_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes, 0xFFFFFFFFu));
    point->response_unit_max_ =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(node.block_sizes.max_header, 0xFFFFFFFFu));
    // The program's user name and pass phrase questions go to its handlers, else to the console.
    auto properties = KyvnInitiatorSessionProperties::create(node, listeners.handlers);
    properties->app_type = operation.code;
    properties->sess_opts |= request.option_word & ~operation.local_bits;
    if (node.no_app_io.enabled) {
        properties->sess_opts |= no_disk_io_bit;
        properties->no_app_io_value32 = node.no_app_io.num_files;
        properties->no_app_io_value64 = static_cast<std::uint64_t>(node.no_app_io.file_size);
    }
    proto::KyvpSessionProperties& session_properties = *properties;
    point->handler_ = create_handler(operation, request, session_properties);
    KyvdRemoteSessionOperationHandler& handler = *point->handler_;
    point->values_ = request.values;
    point->interceptor_ = std::make_unique<KyvdRemoteNegotiationIntercepter>(
        handler, node,
        operation.override_tag.empty() ? L"sess::intercepter::" + operation.operation_name : operation.override_tag);
    if (operation.after_welcome) point->interceptor_->set_after_welcome(operation.after_welcome, operation.local_bits);
    point->interceptor_->set_lists_need_feature(operation.lists_need_feature);

    try {
        point->session_ = KyvnEndPointSessionFactory::create(
            request.host, request.port, node, listeners.session, listeners.handlers, std::move(properties),
            auth::KyvpClientSecurity::create(security_settings(node, request.host, listeners.handlers)),
            point->interceptor_.get());
        auto& h = point->session_.session->handler();
        if (auto* network = dynamic_cast<KyvtTxCtrlEndPoint*>(point->session_.endpoint.get()))
            network->set_timeout(node.transport_timeout, 0);
        point->session_.session->start_recording(app_statistics::transport_recording_interval_sec, *point->statistics_);
        h.load_op(handler);
        point->session_.session->negotiate();
        h.reg_op(handler);
        // The server's Response (or a Request that carried nothing) refused the operation.
        if (handler.is_negotiated() && !handler.get_result()) {
            const std::uint16_t refused = handler.get_abort_reason();
            ivra::log_info(owner, L"The operation was refused (reason=%04X).", unsigned{refused});
            point->status_ = refused != 0 ? refused : code(Reason::internal_failure);
            point->session_ = {};
        }
    } catch (const ivra::IvraException& e) {
        const std::uint16_t reason = reason_of(e);
        ivra::log_info(owner, L"Building a point was failed. %ls", e.full_message().c_str());
        point->status_ = reason != 0 ? reason : code(Reason::internal_failure);
        point->session_ = {};
    }
    return point;
}

bool KyvnRemoteEndPoint::start() {
    if (!is_connected()) return false;
    if (driver_) throw ivra::IvraIllegalStateException(operation_.second_driver_owner, operation_.second_driver_text);
    const KyvdStringConverter* converter = interceptor_->string_converter();
    if (converter == nullptr) {
        status_ = code(Reason::internal_failure);
        return false;
    }
    if (operation_.exchange == Exchange::text_stream) {
        driver_ = std::make_unique<DriverOf<KyvdTextResponder>>(operation_, *handler_, *converter, &events_,
                                                                listeners_.text_output);
    } else {
        driver_ = std::make_unique<DriverOf<KyvdRemoteResponder>>(
            operation_, *handler_, *converter,
            KyvdrDriverListeners{
                .events = &events_, .output = listeners_.output, .confirmation = listeners_.confirmation});
    }
    if (operation_.log_driver_setup) operation_.log_driver_setup(handler_->option_word(), values_);
    // Unbundled, both limits stay 0: each answer flushes the one before and travels alone.
    if (operation_.bundles_answers) {
        driver_->set_response_limits(response_items_, response_bytes_);
        driver_->offer_unit_size_range(response_bytes_, response_unit_max_);
    }
    handler_->load_driver(driver_->callback_table());
    try {
        session_.session->start(*session_.endpoint);
    } catch (const ivra::IvraException& e) {
        ivra::log_info(owner, L"%ls", e.full_message().c_str());
        session_.session->handler().unload_driver(*handler_);
        const std::uint16_t r = reason_of(e);
        status_ = r != 0 ? r : code(Reason::internal_failure);
        driver_.reset();
        return false;
    }
    driver_->start();
    return true;
}

bool KyvnRemoteEndPoint::poll() {
    if (!driver_ || finished_ || !driver_->is_running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
    record_statistics(false);
    if (!signalled_ && program::received_signal() != 0) {
        signalled_ = true;
        driver_->request_abort(code(Reason::application_aborted));
    }
    return driver_->is_running();
}

// The second half of a run that `start` began: a driver still at work is polled to its end first, so that a caller
// who finishes at once loses nothing of the operation.
void KyvnRemoteEndPoint::finish() {
    if (!driver_ || finished_) return;
    while (poll()) {
    }
    if (finished_.exchange(true)) return;
    driver_->finish();
    record_statistics(true);
    update_statistics();
    close();
}

// The module threads end before the driver leaves the operation, so none of them is inside it then.
void KyvnRemoteEndPoint::close() {
    try {
        session_.session->no_further_op(true);
        session_.session->shutdown_channels();
    } catch (const ivra::IvraException& e) {
        ivra::log_info(owner, L"%ls", e.full_message().c_str());
    }
    session_.session->handler().unload_driver(*handler_);
}

void KyvnRemoteEndPoint::run() {
    if (!start()) return;
    while (poll()) {
    }
    finish();
}

std::uint16_t KyvnRemoteEndPoint::get_result() const {
    if (!driver_) return status_;
    if (const std::uint16_t r = driver_->result(); r != 0) return r;
    return events_.recorded_reason();
}

void KyvnRemoteEndPoint::request_abort(std::uint16_t reason) {
    if (driver_ && !finished_)
        driver_->request_abort(reason);
    else if (status_ == 0)
        status_ = reason;
}

void KyvnRemoteEndPoint::abort(std::uint16_t reason) {
    request_abort(reason);
    while (driver_ && !finished_ && driver_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(16));
    finish();
}

// ---- statistics ----------------------------------------------------------------------------------------------

void KyvnRemoteEndPoint::record_statistics(bool forced) {
    if (!session_.session || session_.session->primary_channel() == nullptr) return;
    try {
        std::chrono::microseconds wait{};
        session_.session->record_if_due(&wait, forced);
    } catch (const ivra::IvraException& e) {
        ivra::log_caught(owner, e);
    }
}

void KyvnRemoteEndPoint::update_statistics() {
    if (statistics_taken_) return;
    statistics_taken_ = true;
    save_app_stat();
    if (!statistics_) return;
    KyvnApplicationStatisticsListenerAPI* listener =
        listeners_.session != nullptr ? listeners_.session->callers().app_statistics_listener : nullptr;
    if (!statistics_->application.enabled && listener == nullptr) return;
    try {
        app_statistics::record(*statistics_, listener, app_stat_);
    } catch (const ivra::IvraException& e) {
        ivra::log_caught(owner, e);
    }
}

// The row of a client run: the operation's program name, the items the driver completed (directories apart) and
// the bytes received.
void KyvnRemoteEndPoint::save_app_stat() {
    const auto now = wall_clock_usec();
    if (!start_usec_ || !now) return;
    const auto start = app_statistics::local_time_of(*start_usec_);
    const auto end = app_statistics::local_time_of(*now);
    if (!start || !end) return;
    KyvnApplicationStatistics& r = app_stat_;
    r.start_tm = *start;
    r.end_tm = *end;
    r.elapsed_usec = *now - *start_usec_;
    r.application = operation_.program;
    r.exit_status = get_result();
    r.pid = ivra::platform::process_id();
    auto* network = network_endpoint(session_);
    r.total_bytes =
        session_.session ? static_cast<std::uint64_t>(session_.session->get_transport_statistics().rx_bytes) : 0;
    if (driver_) {
        const ItemCounts c = driver_->counts();
        r.directories = c.directories;
        r.files = c.completed - c.directories;
    }
    app_statistics::describe_session(r, session_.session.get(), network, app_statistics::Side::client);
    r.saved = true;
}

void KyvnRemoteEndPoint::get_statistics(KyvnRemoteEndPointStatistics& record) const {
    record.with_driver_statistics = operation_.prints_driver_statistics;
    if (driver_) record.responder.copy_from(driver_->conversions());
    if (!session_.session) return;
    record.transport = session_.session->get_transport_statistics();
    session_.session->handler().message_counters().copy_to(record.sender, record.receiver, record.sender_multiple,
                                                           record.receiver_multiple);
}

void KyvnRemoteEndPoint::print_stats() const {
    if (!ivra::investigation_enabled()) return;
    try {
        KyvnRemoteEndPointStatistics record;
        get_statistics(record);
        record.print();
    } catch (const ivra::IvraException& e) {
        ivra::log_caught(owner, e);
    }
}

void KyvnRemoteEndPointStatistics::print() const {
    KyvTerminalLogger::print_text(false, ivra::format_printf(L"Transport statistics : tx/rx %llu bytes/%llu bytes",
                                                             static_cast<unsigned long long>(transport.tx_bytes),
                                                             static_cast<unsigned long long>(transport.rx_bytes)));
    sender.print();
    sender_multiple.print(", multiple aware");
    receiver.print();
    receiver_multiple.print(", multiple aware");
    if (!with_driver_statistics) return;
    initiator.print();
    responder.print();
}

}  // namespace kyv::ops
