#include "ops/framework/responding_driver.h"

namespace kyv::ops {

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

}  // namespace kyv::ops
