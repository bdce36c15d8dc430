// The transfer driver factory and how the node joins a driver to the caller's sets.
#include "base/exception.h"
#include "driver/transfer/initiator/initiator_driver.h"
#include "driver/transfer/responder/responder_driver.h"
#include "node/driver_hookup.h"
#include "node/transfer_event_forwarders.h"

namespace kyv::driver::transfer {

// The driver is taken by value, so the caller gives it up at the call even when the build throws.
// is_initiator() is asked before the move, because the pointer is empty afterwards.
KyvdtDrivers KyvdtFactory::create(std::unique_ptr<session::KyvdtSessionDriver> session_driver,
                                  const KyvnInitiatorTransferProperties& node, const KyvdStringConverter& converter) {
    // Thrown ahead of the try block, so it reaches the caller as it is, without passing the catch
    // clauses below.
    if (!session_driver) throw ivra::IvraNullPointerException(std::wstring(class_name));
    KyvdtDrivers drivers;
    try {
        if (session_driver->is_initiator()) {
            drivers.initiator = initiator::KyvdtInitiator_::create(std::move(session_driver), node, converter);
            // Unlike the check at the top, this throw happens inside the try block and so meets
            // the catch clauses below.
            if (!drivers.initiator) throw ivra::IvraNullPointerException(std::wstring(class_name));
        } else {
            drivers.responder = responder::KyvdtResponder_::create(std::move(session_driver), node, converter);
            if (!drivers.responder) throw ivra::IvraNullPointerException(std::wstring(class_name));
        }
    } catch (const ivra::IvraSecurityException& e) {
        // The clauses are tried from top to bottom, so the security case must stay ahead of the
        // general one, or its failures would lose access_denied and end with Reason::none.
        throw KyvdException(std::wstring(class_name), e, Reason::access_denied);
    } catch (const KyvdException&) {
        // Passed on unchanged so that the reason already set by the failing step survives; the
        // clause below would wrap it with Reason::none.
        throw;
    } catch (const ivra::IvraException& e) {
        throw KyvdException(std::wstring(class_name), e, Reason::none);
    }
    return drivers;
}

}  // namespace kyv::driver::transfer

namespace kyv {

// The cast is by reference: a driver that is not a KyvdtInitiator_ ends in std::bad_cast, not in a
// null pointer. The manager receives the address of the forwarder that the listener set owns, so
// the set has to outlive the driver's use of it.
void hook_initiator(driver::transfer::KyvdtInitiatorDriverBase& driver, const KyvnTransferListeners* listeners,
                    const KyvnTransferHandlers* handlers) {
    auto& manager = dynamic_cast<driver::transfer::initiator::KyvdtInitiator_&>(driver).initiator_manager();
    // Null installs the driver's own default.
    manager.set_event_listener(listeners != nullptr ? &listeners->initiator_events() : nullptr);
    // The output listener is the caller's own object, with no forwarder between, so its calls
    // neither reach the default event listener nor touch the failure status.
    manager.set_output_listener(listeners != nullptr ? listeners->callers().initiator_output_listener : nullptr);
    manager.set_interaction_handler(handlers != nullptr ? handlers->initiator_overwrite_handler : nullptr);
    manager.set_file_filter_handler(handlers != nullptr ? handlers->initiator_file_filter_handler : nullptr);
}

// Fills the record module by module from a KyvdtInitiator_; any other driver type throws
// std::bad_cast before the record is touched.
void copy_initiator_statistics(driver::transfer::KyvdtInitiatorDriverBase& driver, KyvdtInitiatorStatistics& record) {
    auto& initiator = dynamic_cast<driver::transfer::initiator::KyvdtInitiator_&>(driver);
    // to_transfer goes to conv and to_host to inv, the same mapping as on the responder side, so
    // the two records can be read alike.
    const auto conv = initiator.statistics().totals(KyvdConversionStatistics::Direction::to_transfer);
    const auto inv = initiator.statistics().totals(KyvdConversionStatistics::Direction::to_host);
    record.conv = conv;
    record.inv = inv;
    const auto c = initiator.initiator_manager().counters();
    // The values are matched by position, so their order must follow the fields of record.files.
    // They come from one counters() result rather than a call for each value.
    record.files = {c.completed_files, c.completed_dirs, c.rejected_files, c.failed_files, c.bytes};
    record.finder = initiator.finder().copy_statistics();
    record.requester = initiator.requester().copy_statistics();
    // The digest calculator and the sync responder may be absent; the record then keeps whatever
    // it held in that field.
    if (auto* digests = initiator.digest_calculator()) record.digest_calculator = digests->copy_statistics();
    if (auto* sync = initiator.sync_responder()) record.sync_responder = sync->copy_statistics();
    record.generator = initiator.generator().copy_statistics();
    record.supplier = initiator.supplier().copy_statistics();
}

}  // namespace kyv

namespace kyv {

// Mirrors hook_initiator with the responder's members of the same two sets. Either set may be
// null, and each setter then gets null.
void hook_responder(driver::transfer::KyvdtResponderDriverBase& driver, const KyvnTransferListeners* listeners,
                    const KyvnTransferHandlers* handlers) {
    auto& manager = dynamic_cast<driver::transfer::responder::KyvdtResponder_&>(driver).responder_manager();
    manager.set_event_listener(listeners != nullptr ? &listeners->responder_events() : nullptr);
    manager.set_output_listener(listeners != nullptr ? listeners->callers().responder_output_listener : nullptr);
    manager.set_interaction_handler(handlers != nullptr ? handlers->responder_overwrite_handler : nullptr);
    manager.set_file_filter_handler(handlers != nullptr ? handlers->responder_file_filter_handler : nullptr);
}

void copy_responder_statistics(driver::transfer::KyvdtResponderDriverBase& driver, KyvdtResponderStatistics& record) {
    auto& responder = dynamic_cast<driver::transfer::responder::KyvdtResponder_&>(driver);
    record.conv = responder.statistics().totals(KyvdConversionStatistics::Direction::to_transfer);
    record.inv = responder.statistics().totals(KyvdConversionStatistics::Direction::to_host);
    const auto c = responder.copy_statistics();
    // Seven values by position, two more than for the initiator: fin_received and write_finished
    // come first, so the two lists are not interchangeable.
    record.files = {c.fin_received, c.write_finished, c.completed_files, c.completed_dirs, c.rejected_files,
                    c.failed_files, c.bytes};
    record.receiver = responder.copy_receiver_statistics();
    record.writer = responder.copy_writer_statistics();
    // One call hands over five fields of the record for the driver to fill, where the initiator
    // side asks its modules one at a time.
    responder.copy_module_statistics(record.file_responder, record.digest_calculator, record.finder,
                                     record.sync_requester, record.sync_deleter);
}

}  // namespace kyv
