// The transfer driver factory: for one transfer session it builds the driver of this side, the sender
// (KyvdtInitiator_) when the session's operation handler initiates, else the receiver (KyvdtResponder_). The driver
// takes over the session driver.
#pragma once

#include <memory>
#include <string_view>

#include "driver/node_properties.h"

namespace kyv {

class KyvdtSessionDriver;
class KyvdStringConverter;
class KyvdtInitiator_;
class KyvdtResponder_;

// Exactly one of the two is set.
struct KyvdtDrivers {
    std::unique_ptr<KyvdtInitiator_> initiator;
    std::unique_ptr<KyvdtResponder_> responder;

    KyvdtDrivers();
    KyvdtDrivers(KyvdtDrivers&&) noexcept;
    KyvdtDrivers& operator=(KyvdtDrivers&&) noexcept;
    ~KyvdtDrivers();
};

class KyvdtFactory {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::transfer::KyvdtFactory";

    // No session driver: IvraNullPointerException. A security failure while the driver is built becomes a
    // KyvdException with reason 0xA003, another runtime failure one with reason 0; the cause is kept.
    static KyvdtDrivers create(std::unique_ptr<KyvdtSessionDriver> session_driver, const KyvnProperties& node,
                               const KyvdStringConverter* converter);
};

}  // namespace kyv
