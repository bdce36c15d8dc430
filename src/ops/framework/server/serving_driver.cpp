#include "ops/framework/server/serving_driver.h"

#include <chrono>
#include <thread>

#include "base/protocol_version.h"
#include "proto/session/client_session.h"
#include "proto/session/session_handler.h"

namespace kyv::ops::server {

using proto::msg::KyvpMessage;
using proto::msg::KyvpRequestMessage;

namespace {

constexpr std::uint8_t role_initiator = 1;
// How often the run looks whether the operation has ended.
constexpr auto run_poll = std::chrono::milliseconds(16);

}  // namespace

KyvdServingDriver::Module::Module(std::wstring name, KyvdServingDriver& driver, std::function<std::uint8_t()> work)
    : KyvdRunner(std::move(name)), driver_(driver), work_(std::move(work)) {
    set_manager(&driver);
}

KyvdServingDriver::Module::~Module() {
    stop();
    join();
}

std::uint8_t KyvdServingDriver::Module::step() {
    if (!driver_.is_loaded()) return 126;
    if (driver_.stopping()) return 254;
    return work_();
}

KyvdServingDriver::KyvdServingDriver(proto::KyvpSessionOperationHandler& handler, std::uint8_t peer_version)
    : handler_(handler), peer_version_(peer_version) {}

bool KyvdServingDriver::perform_abort(std::uint16_t status) {
    failure_.store(status);
    set_result(status);
    handler_.abort(status);
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    failed_ = true;
    changed_.notify_all();
    return true;
}

bool KyvdServingDriver::is_send_finished() {
    std::lock_guard lock(mutex_);
    if (!closed_) return false;
    return transport_failed_ || (all_sent_locked() && requests_.empty());
}

void KyvdServingDriver::set_completed() {
    completed_ = true;
    changed_.notify_all();
}

void KyvdServingDriver::on_transport_failure() {
    {
        std::lock_guard lock(mutex_);
        transport_failed_ = true;
        closed_ = true;
    }
    // A client that heard the operation's own failure may close the connection at once: that reason stands.
    if (!completed_.load() && !failed_.exchange(true)) {
        failure_.store(code(Reason::session_failure));
        set_result_once(code(Reason::session_failure));
    }
    changed_.notify_all();
}

void KyvdServingDriver::wait_for_msgs(std::uint32_t usec) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::microseconds(usec),
                      [this] { return has_messages_locked() || !requests_.empty() || closed_ || completed_.load(); });
}

void KyvdServingDriver::close() {
    {
        std::lock_guard lock(mutex_);
        before_close_locked();
        closed_ = true;
    }
    changed_.notify_all();
}

void KyvdServingDriver::push_request(proto::Msg request) {
    {
        std::lock_guard lock(mutex_);
        if (!closed_) requests_.push_back(std::move(request));
    }
    changed_.notify_all();
}

void KyvdServingDriver::push_module_finished(std::uint8_t module) {
    if (!is_feature_supported(Feature::operation_module_control, peer_version_)) return;
    auto request = std::make_shared<KyvpMessage>(KyvpMessage::create(KyvpRequestMessage{}));
    auto* body = request->get<KyvpRequestMessage>();
    body->set_module_control_flag();
    body->set_module_control_code(module);
    push_request(std::move(request));
}

bool KyvdServingDriver::take_request_locked(proto::Msg* slots) {
    if (slots[0] || requests_.empty()) return false;
    slots[0] = std::move(requests_.front());
    requests_.pop_front();
    return true;
}

std::unique_ptr<proto::KyvpSessionOperationHandler> ServedOperation::create_handler(
    proto::KyvpSessionProperties& session) {
    return std::make_unique<proto::KyvpSessionOperationHandler>(role_initiator, session);
}

ServedOperation::ServedOperation(proto::KyvpSession& session)
    : session_(session), op_(session.handler().negotiating_op()) {
    if (op_ == nullptr) {
        own_ = create_handler(session.handler().properties());
        op_ = own_.get();
        session.handler().load_op(*op_);
    }
    session.handler().reg_op(*op_);
    op_->on_negotiated(true, 0);
}

std::uint16_t ServedOperation::run(KyvdServingDriver& driver, KyvtEndPoint& endpoint) {
    op_->load_driver(driver.callback_table());
    session_.start(endpoint);
    driver.start();
    while (driver.is_running()) std::this_thread::sleep_for(run_poll);
    driver.finish();
    const std::uint16_t reason = driver.result();
    // The stage threads end before the driver leaves the operation, so none of them is inside it then.
    session_.no_further_op(true);
    session_.shutdown_channels();
    session_.handler().unload_driver(*op_);
    return reason;
}

}  // namespace kyv::ops::server
