/*
 * Feeds the source paths of a pull to the session port, driven by repeated calls of step(). A path
 * the port refuses is parked and goes out before the iterator is asked for another, which keeps
 * the order. Manager and sources must both be set before the first offer.
 */
#include "driver/transfer/responder/source_supplier.h"

#include "runtime/exception.h"
#include "runtime/log.h"

namespace kyv::driver::transfer::responder {

namespace {
constexpr std::wstring_view owner = KyvdtrSourceSupplier::class_name;
}

KyvdtrSourceSupplier::KyvdtrSourceSupplier() : KyvdRunner(std::wstring(class_name)) {}

void KyvdtrSourceSupplier::set_manager(KyvdtrManager* manager) {
    manager_ = manager;
    KyvdRunner::set_manager(manager);
}

std::uint8_t KyvdtrSourceSupplier::finish(std::uint8_t result) {
    if (!manager_->finish_module(ResponderModule::source_supplier, result)) state_.set(KyvdModuleState::state_3);
    return result;
}

bool KyvdtrSourceSupplier::offer_src() {
    auto* port = manager_ == nullptr ? nullptr : manager_->session_port();
    // Tests whether the callback is set, not whether sources remain.
    if (port == nullptr || !sources_.has_next) throw ivra::IvraIllegalStateException(std::wstring(owner));
    // Once the parked path is accepted, control falls through: with A parked, one call can send A
    // and then offer B.
    if (pending_path_) {
        if (port->has_unsent_src_request() || !port->offer_src(*pending_path_)) return false;
        pending_path_.reset();
    }
    if (sources_.has_next()) {
        std::wstring path = sources_.next();
        if (!port->offer_src(path)) {
            pending_path_ = std::move(path);
            return false;
        }
        return true;
    }
    port->mark_src_finished();
    done_ = true;
    return true;
}

std::uint8_t KyvdtrSourceSupplier::step() {
    if (manager_ == nullptr) throw ivra::IvraIllegalStateException(std::wstring(owner));
    if (!manager_->is_loaded()) return 126;
    if (state_.get() == KyvdModuleState::not_started) state_.set(KyvdModuleState::active);
    // Tested before the pause, so a paused module still ends on an abort.
    if (manager_->is_aborted()) return finish(254);
    if (state_.get() == KyvdModuleState::paused) return 2;
    try {
        offer_src();
    } catch (const ivra::IvraSecurityException& e) {
        if (manager_->abort(code(Reason::access_denied))) {
            ivra::log_info(owner, L"You have a security error during sending sources of files to transport (%hs).",
                           e.what());
        }
        // Finishing is left to a later step that sees the abort.
        return 0;
    }
    return done_ ? finish(127) : 0;
}

}  // namespace kyv::driver::transfer::responder
