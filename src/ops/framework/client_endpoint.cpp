#include "ops/framework/client_endpoint.h"

#include <chrono>
#include <thread>

#include "auth/client_security.h"
#include "base/exception.h"
#include "cli/common/program.h"
#include "node/session_creation.h"
#include "ops/framework/client_driver.h"
#include "ops/framework/op_negotiation.h"
#include "ops/framework/text_driver.h"
#include "proto/session/session_handler.h"
#include "proto/session/session_properties.h"
#include "runtime/log.h"
#include "runtime/system.h"
#include "transport/end_point.h"

namespace kyv::ops {

namespace {

constexpr std::wstring_view owner = KyvnRemoteEndPoint::class_name;
constexpr std::uint32_t no_disk_io_bit = 0x80000000u;

auth::ClientSecuritySettings security_settings(const KyvnInitiatorProperties& node, const std::wstring& host) {
    auth::ClientSecuritySettings s{.host = host,
                                   .switches = node.auth,
                                   .certificate_checks = node.certificate_checks,
                                   .strict_host_key_checking = node.strict_host_key_checking,
                                   .credentials = node.credentials,
                                   .trust_files = node.trust_files};
    s.home = ivra::IvraSystem::get_instance().get_home_directory();
    return s;
}

// Runs a loaded driver over the session until it ends, watching for a stop signal; the reason it ended with.
template <class Driver>
std::uint16_t run_driver(Driver& driver, KyvnNodeSession& session, KyvdRemoteSessionOperationHandler& handler) {
    handler.load_driver(driver.callback_table());
    try {
        session.session->start(*session.endpoint);
    } catch (const ivra::IvraException& e) {
        ivra::log_info(owner, L"%ls", e.full_message().c_str());
        session.session->handler().unload_driver(handler);
        const std::uint16_t r = reason_of(e);
        return r != 0 ? r : code(Reason::internal_failure);
    }
    driver.start();
    bool signalled = false;
    while (driver.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
        if (!signalled && program::received_signal() != 0) {
            signalled = true;
            driver.request_abort(code(Reason::application_aborted));
        }
        if (session.session->handler().is_aborted() && !driver.is_running()) break;
    }
    driver.finish();
    const std::uint16_t reason = driver.result();
    // The stage threads end before the driver leaves the operation, so none of them is inside it then.
    try {
        session.session->no_further_op(true);
        session.session->shutdown_channels();
    } catch (const ivra::IvraException& e) {
        ivra::log_info(owner, L"%ls", e.full_message().c_str());
    }
    session.session->handler().unload_driver(handler);
    return reason;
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

std::uint16_t KyvnRemoteEndPoint::run(const ClientOperation& operation, const KyvnInitiatorProperties& node,
                                      const Request& request, std::function<bool(const std::wstring&)> ask) {
    auto properties = KyvnInitiatorSessionProperties::create(node, nullptr);
    properties->app_type = operation.code;
    properties->sess_opts |= request.option_word & ~operation.local_bits;
    if (node.no_app_io.enabled) {
        properties->sess_opts |= no_disk_io_bit;
        properties->no_app_io_value32 = node.no_app_io.num_files;
        properties->no_app_io_value64 = static_cast<std::uint64_t>(node.no_app_io.file_size);
    }
    proto::KyvpSessionProperties& session_properties = *properties;
    auto handler =
        std::make_unique<KyvdRemoteSessionOperationHandler>(session_properties, request.operands, request.option_word);
    handler->set_operation_name(operation.operation_name);
    handler->set_names_operation(operation.request_names_operation);
    if (operation.request_bodies) {
        handler->set_request_form(operation.request_form, [&operation, &request](proto::msg::KyvpRequestMessage& r,
                                                                                 const KyvdStringConverter& converter) {
            operation.request_bodies(r, request.values, converter);
        });
    } else {
        handler->set_request_form(operation.request_form, nullptr);
    }
    handler->set_destination(request.destination);
    auto interceptor = std::make_unique<KyvdRemoteNegotiationIntercepter>(
        *handler, node, L"sess::intercepter::" + operation.operation_name);
    if (operation.after_welcome) interceptor->set_after_welcome(operation.after_welcome, operation.local_bits);

    KyvnNodeSession session;
    try {
        session = KyvnEndPointSessionFactory::create(
            request.host, request.port, node, nullptr, nullptr, std::move(properties),
            auth::KyvpClientSecurity::create(security_settings(node, request.host)), interceptor.get());
        auto& h = session.session->handler();
        if (auto* network = dynamic_cast<KyvtTxCtrlEndPoint*>(session.endpoint.get()))
            network->set_timeout(node.transport_timeout, 0);
        h.load_op(*handler);
        session.session->negotiate();
        h.reg_op(*handler);
        // The server's Response (or a Request that carried nothing) refused the operation.
        if (handler->is_negotiated() && !handler->get_result()) {
            const std::uint16_t refused = handler->get_abort_reason();
            ivra::log_info(owner, L"The operation was refused (reason=%04X).", unsigned{refused});
            return refused != 0 ? refused : code(Reason::internal_failure);
        }
    } catch (const ivra::IvraException& e) {
        const std::uint16_t reason = reason_of(e);
        ivra::log_info(owner, L"Building a point was failed. %ls", e.full_message().c_str());
        return reason != 0 ? reason : code(Reason::internal_failure);
    }

    const KyvdStringConverter* converter = interceptor->string_converter();
    if (converter == nullptr) return code(Reason::internal_failure);
    if (operation.exchange == Exchange::text_stream) {
        KyvdTextResponder driver(operation, *handler, *converter);
        return run_driver(driver, session, *handler);
    }
    KyvdRemoteResponder driver(operation, *handler, *converter, std::move(ask));
    return run_driver(driver, session, *handler);
}

}  // namespace kyv::ops
