// The settings every driver works with: block sizes clamped to the session's buffer and to each other, the most
// files handled at once, file locking, the temporary-file ("als") settings and a few values passed through from
// the session. Filled once by setup before any module runs, and read without locks afterwards; the transfer
// driver's properties derive from it and may replace the temporary-file settings with those exchanged with the peer.
#pragma once

#include <cstdint>
#include <string_view>

#include "driver/node_properties.h"

namespace kyv {

class KyvdSessionDriver;

class KyvdProperties {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::KyvdProperties";

    virtual ~KyvdProperties() = default;

    // No session driver: IvraNullPointerException.
    void setup(KyvdSessionDriver* session_driver, const KyvnProperties& node);
    // Replaces the temporary-file settings; a prefix or suffix length of 0 becomes 6. Keeps reject_ow_req.
    void update_als(const TemporaryFiles& als);

    BlockSizes block_sizes;
    std::uint32_t max_num_files = 0;
    bool avail_interaction = false;
    FileLocking file_locking;
    TemporaryFiles als;
    bool session_flag_a = false;
    bool session_flag_b = false;
    KyvdOutputLog* outlog_handler = nullptr;  // not owned
    void* session_handle_a = nullptr;         // not owned
    void* session_handle_b = nullptr;
};

}  // namespace kyv
