/*
 * Reduces the file failures of a run to one status code, merges that code into the run's result,
 * and builds the listener set whose two forwarders each record such a code. The result takes the
 * status as a plain value, so it has to be read after the last event.
 */
#include "node/transfer_listeners.h"

#include "node/transfer_event_forwarders.h"

namespace kyv {

void KyvnFailureStatus::record(std::uint16_t reason) noexcept {
    if (reason < 0x8000) return;
    if (lenient_a013_ && reason == lenient_code) return;
    std::uint16_t current = status_.load();
    // A failed exchange reloads current, so the test runs again on the newest value. With 0xA005
    // stored, 0xAFFF ends the loop unwritten, while 0xA003 replaces it.
    while (current == 0 || reason != weakest_code) {
        if (status_.compare_exchange_weak(current, reason)) return;
    }
}

std::uint16_t transfer_result(std::uint16_t driver_result, std::uint16_t failure_status, bool lenient) noexcept {
    // Clearing the code lets a file failure show through: a lenient 0xA013 with file status 0xA005
    // gives 0xA005, and with status 0 gives 0.
    if (lenient && driver_result == KyvnFailureStatus::lenient_code) driver_result = 0;
    return driver_result != 0 ? driver_result : failure_status;
}

KyvnTransferListeners::KyvnTransferListeners(const Callers& callers) : callers_(callers) {}

// Defined here because the header only declares the forwarder types, and unique_ptr needs them
// complete to delete them.
KyvnTransferListeners::~KyvnTransferListeners() = default;

std::unique_ptr<KyvnTransferListeners> KyvnTransferListeners::create(bool lenient_a013, const Callers& callers,
                                                                     bool keep_initiator_default_off,
                                                                     bool keep_responder_default_off) {
    // The constructor is private, so std::make_unique could not call it.
    std::unique_ptr<KyvnTransferListeners> set(new KyvnTransferListeners(callers));
    set->initiator_events_ = std::make_unique<KyvnTransferInitiatorEventListener>(
        lenient_a013, callers.initiator_events, keep_initiator_default_off);
    set->responder_events_ = std::make_unique<KyvnTransferResponderEventListener>(
        lenient_a013, callers.responder_events, keep_responder_default_off);
    return set;
}

}  // namespace kyv
