#pragma once

// Adapters that a provider replaces while its node runs.

#include <memory>
#include <utility>
#include <vector>

namespace kyv::_spi {

// The node's threads may still call an adapter the program has since replaced, so a replaced adapter lives as long
// as the provider once a node holds it.
class RetiredAdapters {
  public:
    // Stores `next` in `slot`; the adapter it replaces is kept when `node_holds_it`, else freed.
    template <class Adapter>
    void replace(std::unique_ptr<Adapter>& slot, std::unique_ptr<Adapter> next, bool node_holds_it) {
        if (node_holds_it && slot) retired_.emplace_back(std::move(slot));
        slot = std::move(next);
    }

  private:
    std::vector<std::shared_ptr<void>> retired_;
};

}  // namespace kyv::_spi
