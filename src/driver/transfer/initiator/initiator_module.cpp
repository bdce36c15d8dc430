/*
 * Binds a worker module to its manager and runs its work one step at a time. Each step looks for
 * an unloaded manager, then an abort, then a pause, before it calls perform(). attach() has to
 * come first, since step() throws without a manager.
 */
#include "driver/transfer/initiator/initiator_module.h"

#include "base/exception.h"
#include "runtime/log.h"

namespace kyv::driver::transfer::initiator {

void KyvdtiModule::attach(KyvdtiManager& manager) {
    manager_ = &manager;
    set_manager(&manager);
    manager.register_module(number_, &state_);
}

KyvdtiManager& KyvdtiModule::manager() const {
    if (manager_ == nullptr) {
        throw ivra::IvraIllegalStateException(module_class(), L"No manager is attached.");
    }
    return *manager_;
}

bool KyvdtiModule::transfer_aborted() const {
    // A result of 0xA003 has the bit 0x8000 and counts as an abort; 0x2FFE does not.
    return manager_->get_abort_status() != 0 || (manager_->get_result() & 0x8000) != 0;
}

std::uint8_t KyvdtiModule::finish(std::uint8_t result) {
    // The manager hears of the end once; later calls only hand their result back.
    if (!finished_reported_) {
        finished_reported_ = true;
        end_taken_over_ = manager().finish_module(number_, result);
    }
    return result;
}

std::uint8_t KyvdtiModule::step() {
    KyvdtiManager& m = manager();
    if (!m.is_loaded()) return step_not_loaded;
    if (state_.get() == KyvdModuleState::not_started) state_.set(KyvdModuleState::active);
    // Tested before the pause, so that a paused module still ends on an abort.
    if (transfer_aborted()) return finish(step_aborted);
    if (state_.get() == KyvdModuleState::paused) return step_paused;
    try {
        return perform();
    } catch (const ivra::IvraSecurityException& e) {
        if (m.abort(code(Reason::access_denied))) {
            ivra::log_info(module_class(), ivra::LogFormat(security_text_), e.what());
        }
        return step_worked;
    }
}

}  // namespace kyv::driver::transfer::initiator
