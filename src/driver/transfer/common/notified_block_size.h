#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kyv::driver::transfer {

// The block size a module keeps from the session's unit-size notices (the file requester's header unit, the chunk
// generator's content unit, the file responder's header unit), and whether the module has still to apply it. The
// module's own lock guards it.
class KyvdtNotifiedBlockSize {
  public:
    // The size of the settings, for the module's first step to apply.
    void reset(std::uint32_t size) noexcept {
        size_ = size;
        pending_ = true;
    }
    // An equal size is only logged as skipped; a new one replaces the saved one and waits to be applied. `owner`
    // names the module in the log. Whether the size changed.
    bool notify(std::uint32_t given, std::wstring_view owner);
    // The saved size while it waits to be applied; from then on it no longer waits.
    std::optional<std::uint32_t> take() noexcept {
        if (!pending_) return std::nullopt;
        pending_ = false;
        return size_;
    }
    std::uint32_t size() const noexcept { return size_; }
    bool is_pending() const noexcept { return pending_; }

  private:
    std::uint32_t size_ = 0;
    bool pending_ = false;
};

}  // namespace kyv::driver::transfer
