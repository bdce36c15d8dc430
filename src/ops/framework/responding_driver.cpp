#include "ops/framework/responding_driver.h"

#include "base/protocol_version.h"
#include "ops/framework/op_negotiation.h"

namespace kyv::ops {

using proto::msg::KyvpMessage;
using proto::msg::KyvpRequestMessage;

KyvdRespondingDriver::Module::Module(std::wstring name, KyvdRespondingDriver& driver,
                                     std::function<std::uint8_t()> work, std::chrono::microseconds idle_bound)
    : KyvdRunner(std::move(name)), driver_(driver), work_(std::move(work)), idle_bound_(idle_bound) {
    set_manager(&driver);
}

KyvdRespondingDriver::Module::~Module() {
    stop();
    join();
}

std::uint8_t KyvdRespondingDriver::Module::step() {
    if (!driver_.is_loaded()) return 0x7E;
    if (driver_.stopping()) return 254;
    return work_();
}

void KyvdRespondingDriver::Module::idle_wait(std::chrono::microseconds limit) {
    KyvdRunner::idle_wait(idle_bound_ == std::chrono::microseconds::zero() ? limit : idle_bound_);
}

proto::Msg KyvdRespondingDriver::module_notice(std::uint8_t module) const {
    if (!is_feature_supported(Feature::operation_module_control, handler_.server_version())) return nullptr;
    auto request = std::make_shared<KyvpMessage>(KyvpMessage::create(KyvpRequestMessage{}));
    auto* body = request->get<KyvpRequestMessage>();
    body->set_module_control_flag();
    body->set_module_control_code(module);
    return request;
}

}  // namespace kyv::ops
