// Source paths that did not fit into the Request or Response that announced the operation's sources. They go to
// the peer later, in trailing messages: first the rest of the list that overflowed (a files-from list, or the
// node's own sources), then whatever remains of the node's source cursor.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/string_converter.h"
#include "driver/transfer/common/transfer_settings.h"
#include "proto/struct/operation_bodies.h"

namespace kyv::driver::transfer::session {

// Adds paths to the Source body until one does not fit; returns how many were added. A path that does not fit
// logs that the rest follow in later messages.
std::size_t fill_source_body(proto::SourceBody& body, std::span<const std::wstring> paths,
                             const KyvdStringConverter& converter);

class SourceBacklog {
  public:
    static constexpr std::wstring_view owner = L"_kyv::driver::transfer::session::KyvdTansferSessionOperationHandler";

    // The paths of `paths` from `first_unsent` on still have to be sent. `then_node`: the node's source cursor
    // follows them; it does not when the node's one path is the source directory of a files-from list.
    void hold(std::vector<std::wstring> paths, std::size_t first_unsent, bool then_node = true);
    bool has_next(const KyvnInitiatorTransferProperties& node) const noexcept {
        return next_ < held_.size() || (then_node_ && node.has_next_src_path());
    }
    // The next held path, else the next path of the node; none: IvraIllegalStateException.
    std::wstring next(KyvnInitiatorTransferProperties& node);

  private:
    std::vector<std::wstring> held_;
    std::size_t next_ = 0;
    bool then_node_ = true;
};

}  // namespace kyv::driver::transfer::session
