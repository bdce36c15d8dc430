#include "transfer_service.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <thread>

#include "base/exception.h"
#include "driver/transfer/session/session_binding.h"
#include "driver/transfer/session/transfer_driver.h"
#include "driver/transfer/session/transfer_negotiation.h"
#include "driver/transfer/session/transfer_operation_handler.h"
#include "proto/msg/message.h"
#include "proto/session/client_session.h"
#include "proto/session/session_handler.h"
#include "proto/session/session_properties.h"

namespace kyv::test_server {

using driver::transfer::session::KyvdTransferSessionOperationHandler;
using driver::transfer::session::KyvdtSessionDriver;
using driver::transfer::session::KyvdtSessionNegotiationIntercepter;

TransferNegotiation::TransferNegotiation(proto::KyvpNegotiationHooks& inner, proto::KyvpSessionHandler& handler,
                                         std::wstring root)
    : inner_(inner), handler_(handler) {
    // A server sets no limit of its own: no disk rates, sizes, bandwidth or deletion count beyond what the client
    // asks for (a value the client leaves out stays "none").
    node_.max_write_rate = node_.max_read_rate = -1;
    node_.max_send_file_size = node_.max_receive_file_size = -1;
    node_.transfer.sync.min_size = node_.transfer.sync.max_size = -1;
    node_.transfer.bwlimit = -1;
    node_.transfer.entries.max_delete = -1;
    node_.local_working_dir = root;
    node_.local_home_dir = std::move(root);
}

TransferNegotiation::~TransferNegotiation() {
    interceptor_.reset();
    op_handler_.reset();
}

void TransferNegotiation::on_next_msg(proto::KyvpSessionProperties& p, std::uint32_t b, proto::msg::KyvpMessage& m,
                                      bool o) {
    inner_.on_next_msg(p, b, m, o);
    if (interceptor_) interceptor_->on_next_msg(p, b, m, o);
}
void TransferNegotiation::on_complete(proto::KyvpSessionProperties& p, std::uint32_t b, proto::msg::KyvpMessage& m,
                                      bool o) {
    inner_.on_complete(p, b, m, o);
    if (interceptor_) interceptor_->on_complete(p, b, m, o);
}
void TransferNegotiation::on_completed(proto::KyvpSessionProperties& p, std::uint32_t b, proto::msg::KyvpMessage& m,
                                       bool o) {
    inner_.on_completed(p, b, m, o);
    if (interceptor_) interceptor_->on_completed(p, b, m, o);
}
void TransferNegotiation::on_fail(proto::KyvpSessionProperties& p, std::uint32_t b, proto::msg::KyvpMessage& m,
                                  bool o) {
    inner_.on_fail(p, b, m, o);
    if (interceptor_) interceptor_->on_fail(p, b, m, o);
}
void TransferNegotiation::on_failed(proto::KyvpSessionProperties& p, std::uint32_t b, proto::msg::KyvpMessage& m,
                                    bool o) {
    inner_.on_failed(p, b, m, o);
    if (interceptor_) interceptor_->on_failed(p, b, m, o);
}
void TransferNegotiation::on_notify(proto::KyvpSessionProperties& p, std::uint32_t b, proto::msg::KyvpMessage& m,
                                    bool o) {
    inner_.on_notify(p, b, m, o);
    if (interceptor_) interceptor_->on_notify(p, b, m, o);
}
void TransferNegotiation::on_notified(proto::KyvpSessionProperties& p, std::uint32_t b, proto::msg::KyvpMessage& m,
                                      bool o) {
    inner_.on_notified(p, b, m, o);
    // The Hello names the application: a transfer brings its operation handler into the negotiation from here on.
    if (!op_handler_ && (m.header.type & 0x7F) == proto::msg::kind::hello && p.app_type == transfer_app_type) {
        // The handler writes its own side's option word into the session; here the client's, read from the
        // Hello just now, must stay.
        const std::uint32_t options = p.sess_opts;
        const std::uint32_t value32 = p.no_app_io_value32, extra = p.no_app_io_extra;
        const std::uint64_t value64 = p.no_app_io_value64;
        std::uint8_t bits[3];
        std::copy(std::begin(p.no_app_io_bits), std::end(p.no_app_io_bits), bits);
        op_handler_ = std::make_unique<KyvdTransferSessionOperationHandler>(true, p, node_);
        p.sess_opts = options;
        p.no_app_io_value32 = value32;
        p.no_app_io_value64 = value64;
        p.no_app_io_extra = extra;
        std::copy(std::begin(bits), std::end(bits), p.no_app_io_bits);
        interceptor_ = std::make_unique<KyvdtSessionNegotiationIntercepter>(*op_handler_, node_, false);
        handler_.load_op(*op_handler_);
    }
    if (interceptor_) interceptor_->on_notified(p, b, m, o);
}
void TransferNegotiation::on_step(proto::KyvpSessionProperties& p, std::uint32_t phase) {
    inner_.on_step(p, phase);
    if (interceptor_) interceptor_->on_step(p, phase);
}
void TransferNegotiation::on_stepped(proto::KyvpSessionProperties& p, std::uint32_t phase) {
    inner_.on_stepped(p, phase);
    if (interceptor_) interceptor_->on_stepped(p, phase);
}

void TransferNegotiation::serve(proto::KyvpSession& session, KyvtEndPoint& endpoint,
                                const std::function<void(const std::string&)>& say) {
    session.handler().reg_op(*op_handler_);
    const auto* converter = interceptor_->string_converter();
    if (converter == nullptr) {
        say("transfer without a string converter");
        session.handler().unload_driver(*op_handler_);
        return;
    }
    auto session_driver = KyvdtSessionDriver::create({.intercepter = interceptor_.get(),
                                                      .handler = op_handler_.get(),
                                                      .session = &session.handler().properties(),
                                                      .in_process = false,
                                                      .is_client = false});
    op_handler_->load_driver(session_driver->get_callback_table());
    driver::transfer::KyvdtDrivers drivers;
    try {
        drivers = driver::transfer::KyvdtFactory::create(std::move(session_driver), node_, *converter);
    } catch (const KyvdException& e) {
        say("transfer driver failed: " + std::string(e.what()));
        session.handler().unload_driver(*op_handler_);
        session.abort(code(e.get_code()));
        return;
    }
    session.start(endpoint);
    say(drivers.initiator ? "transfer sending" : "transfer receiving");
    std::uint16_t result = 0;
    if (drivers.initiator) {
        drivers.initiator->start();
        while (drivers.initiator->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(16));
        drivers.initiator->finish();
        result = drivers.initiator->get_result();
    } else {
        drivers.responder->start();
        while (drivers.responder->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(16));
        drivers.responder->finish();
        result = drivers.responder->get_result();
    }
    session.handler().unload_driver(*op_handler_);
    session.handler().mark_no_further_op();
    try {
        session.no_further_op(true);
    } catch (const KyvpException&) {
    }
    session.shutdown_channels();
    char text[40];
    std::snprintf(text, sizeof text, "transfer result=%04x", unsigned{result});
    say(text);
}

}  // namespace kyv::test_server
