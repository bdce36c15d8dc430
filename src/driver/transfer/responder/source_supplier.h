// The module that sends the sources of a pull to the sending side, which does not know them yet: each path once,
// in the order given, a refused one again before any later one; then the module finishes.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "driver/module_state.h"
#include "driver/runner.h"
#include "driver/transfer/responder/responder_manager.h"

namespace kyv::driver::transfer::responder {

class KyvdtrSourceSupplier : public KyvdRunner {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::transfer::responder::KyvdtrSourceSupplier";

    struct Sources {
        std::function<bool()> has_next;
        std::function<std::wstring()> next;
    };

    KyvdtrSourceSupplier();
    void set_manager(KyvdtrManager* manager);
    void set_sources(Sources sources) { sources_ = std::move(sources); }
    KyvdModuleState& state() noexcept { return state_; }
    // One offer; false when the path waits for room.
    bool offer_src();

  protected:
    std::uint8_t step() override;

  private:
    std::uint8_t finish(std::uint8_t code);

    KyvdtrManager* manager_ = nullptr;
    KyvdModuleState state_;
    Sources sources_;
    std::optional<std::wstring> pending_path_;
    bool done_ = false;
};

}  // namespace kyv::driver::transfer::responder
