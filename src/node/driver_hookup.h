// How the node joins a transfer driver to the caller's sets: the event forwarder and output listener of its side
// (the driver's own defaults where the set has none), the overwrite and file-filter handlers (the console question
// and none where the set has none), and the driver's statistics snapshot.
#pragma once

#include "driver/transfer/common/driver_statistics.h"
#include "driver/transfer/session/transfer_driver.h"
#include "node/transfer_listeners.h"

namespace kyv {

void hook_initiator(driver::transfer::KyvdtInitiatorDriverBase& driver, const KyvnTransferListeners* listeners,
                    const KyvnTransferHandlers* handlers);
void hook_responder(driver::transfer::KyvdtResponderDriverBase& driver, const KyvnTransferListeners* listeners,
                    const KyvnTransferHandlers* handlers);

void copy_initiator_statistics(driver::transfer::KyvdtInitiatorDriverBase& driver, KyvdtInitiatorStatistics& record);
void copy_responder_statistics(driver::transfer::KyvdtResponderDriverBase& driver, KyvdtResponderStatistics& record);

}  // namespace kyv
