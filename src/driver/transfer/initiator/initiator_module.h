// The step that every worker module of the sending side shares: nothing while the manager is not loaded (126),
// running from the first step on, finished with 254 once the transfer is aborted, idle while paused (2), and
// otherwise one unit of the module's own work. A security error in that work aborts the transfer with 0xA003.
// Each module keeps the statistics record of its line, with its idle waits when the line shows them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "driver/module_state.h"
#include "driver/runner.h"
#include "driver/transfer/common/recorded_runner.h"
#include "driver/transfer/initiator/initiator_manager.h"

namespace kyv::driver::transfer::initiator {

inline constexpr std::uint8_t step_idle = 17;
inline constexpr std::uint8_t step_paused = 2;
inline constexpr std::uint8_t step_not_loaded = 126;
inline constexpr std::uint8_t step_aborted = 254;

class KyvdtiModule : public KyvdtRecordedRunner<KyvdRunner> {
  public:
    KyvdtiModule(std::wstring module_class, Module number, std::wstring_view security_text,
                 std::optional<SleepCounters> sleeps = std::nullopt)
        : KyvdtRecordedRunner<KyvdRunner>(sleeps, std::move(module_class)),
          number_(number),
          security_text_(security_text) {}

    // Binds the manager and registers this module's state in its table.
    void attach(KyvdtiManager& manager);
    KyvdModuleState& state() noexcept { return state_; }
    const KyvdModuleState& state() const noexcept { return state_; }
    bool is_finished() const { return state_.get() == KyvdModuleState::state_3; }
    // Tells the manager that the module ended with `result`; returns it.
    std::uint8_t finish(std::uint8_t result);
    // One step, also for tests that drive a module without its thread.
    std::uint8_t step() override;

  protected:
    virtual std::uint8_t perform() = 0;
    // Whether the step ends the module because the transfer is over.
    virtual bool transfer_aborted() const;
    KyvdtiManager& manager() const;

    KyvdtiManager* manager_ = nullptr;
    KyvdModuleState state_;
    Module number_;
    std::wstring_view security_text_;
    bool finished_reported_ = false;
    bool end_taken_over_ = false;  // the manager ends the request stream (module control is supported)
};

}  // namespace kyv::driver::transfer::initiator
