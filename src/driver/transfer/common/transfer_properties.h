// The frozen settings of one transfer driver. setup fills them once, before any module runs, from the transfer
// session (the options the operation handler settled), the negotiated session and the node; afterwards every
// module of both sides reads them without locks. The initiator's and the responder's properties derive from it and
// run its set-up first.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/mode_modifier.h"
#include "base/owner_group_map.h"
#include "driver/driver_properties.h"
#include "driver/transfer/common/filter_rules.h"
#include "driver/transfer/common/transfer_settings.h"

namespace kyv {

class KyvdtSessionDriver;
using driver::transfer::filter::KyvdTransferFileFilterList;

class KyvdtProperties : public KyvdProperties {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::transfer::KyvdtProperties";

    // No session driver: IvraNullPointerException. A cipher specification whose lowest flag bit is set while a
    // cipher suite is chosen: KyvdException with reason 0.
    void setup(KyvdtSessionDriver* session_driver, const KyvnProperties& node);

    std::wstring_view get_copy_mode_word() const noexcept { return mode_word(options.copy_mode); }
    std::wstring_view get_overwrite_mode_word() const noexcept { return mode_word(options.overwrite_mode); }
    std::wstring_view get_fail_action_mode_word() const noexcept { return mode_word(options.fail_action); }
    // Absent lists: IvraIllegalStateException.
    const KyvuUnixOwnerMapList& get_owner_map() const;
    const KyvuUnixGroupMapList& get_group_map() const;
    // Compares by checksum: sync_checksum under sync_ex, else verify_payload.
    bool uses_checksum() const noexcept {
        return options.sync_ex ? options.sync.sync_checksum : options.selection.verify_payload;
    }

    bool initiator_role = false;
    std::uint16_t num_of_sources = 0;
    TransferSettings options;
    bool fix_current_amount_on_resume = false;
    bool notify_fstat_on_fin = false;
    NoAppIo no_app_io;
    std::wstring digest_method_name;  // empty unless the session's digest index is above 1
    std::uint32_t node_value_1 = 0;
    std::uint32_t node_value_2 = 0;
    std::uint32_t node_value_3 = 0;
    std::int64_t max_write_rate = 0;  // -1 none
    std::int64_t max_read_rate = 0;   // bits per second, -1 none
    KyvuUnixModeModifierList mode_modifiers;
    std::unique_ptr<KyvuUnixOwnerMapList> owner_map;
    std::unique_ptr<KyvuUnixGroupMapList> group_map;
    bool file_filter_handler = false;
    KyvdTransferFileFilterList filter_list;
    bool no_content_tx = false;
    bool user_privileged = false;
};

}  // namespace kyv
