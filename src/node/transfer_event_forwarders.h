// The forwarders between each transfer driver and the caller's event listener. Every event goes first to the
// driver's default listener (one DEBUG line per event) while that is in use, then to the caller's listener; the
// per-file outcome events (completed, rejected, error) record the file's reason in the failure status first.
// Exceptions from a listener pass to the calling module.
#pragma once

#include <cstdint>

#include "node/transfer_listeners.h"

namespace kyv {

// What both forwarders share: the switch for the default listener, the caller's target and the failure status.
template <class Listener>
class KyvnTransferEventForwarder {
  public:
    // The default is switched off only when a target is given.
    KyvnTransferEventForwarder(bool lenient_a013, Listener* target, bool keep_default_off) noexcept
        : target_(target), default_on_(target == nullptr || !keep_default_off), failure_(lenient_a013) {}

    Listener* target() const noexcept { return target_; }
    bool is_default_on() const noexcept { return default_on_; }
    std::uint16_t get_status_a() const noexcept { return 0; }
    std::uint16_t get_failure_status() const noexcept { return failure_.get(); }
    std::uint16_t get_status_c() const noexcept { return 0; }
    void record_outcome(std::uint16_t reason) noexcept { failure_.record(reason); }

  private:
    Listener* const target_;
    const bool default_on_;
    KyvnFailureStatus failure_;
};

class KyvnTransferInitiatorEventListener : public KyvnTransferEventForwarder<KyvdtiEventListener> {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::node::KyvnTransferInitiatorEventListener";
    using KyvnTransferEventForwarder::KyvnTransferEventForwarder;
};

class KyvnTransferResponderEventListener : public KyvnTransferEventForwarder<KyvdtrEventListener> {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::node::KyvnTransferResponderEventListener";
    using KyvnTransferEventForwarder::KyvnTransferEventForwarder;
};

}  // namespace kyv
