// What the transfer driver needs of its session beyond what every driver does: the transfer options that the
// operation handler settled with the peer, in the shared settings structs. The transfer session layer implements it.
#pragma once

#include <cstdint>

#include "driver/session_driver.h"
#include "driver/transfer/common/transfer_settings.h"

namespace kyv {

class KyvuUnixModeModifierList;
class KyvuUnixOwnerMapList;
class KyvuUnixGroupMapList;
namespace driver::transfer::filter {
class KyvdTransferFileFilterList;
}
using driver::transfer::filter::KyvdTransferFileFilterList;

class KyvdtSessionDriver : public KyvdSessionDriver {
  public:
    // This side sends the files.
    virtual bool is_initiator() const = 0;
    virtual std::uint16_t get_source_count() const = 0;
    // The options in force for this operation; the modes as their interface values.
    virtual const TransferSettings& get_transfer_settings() const = 0;
    virtual bool is_fix_current_amount_on_resume() const = 0;
    virtual bool is_notify_fstat_on_fin() const = 0;
    virtual bool has_file_filter_handler() const = 0;
    virtual bool is_no_content_tx() const = 0;
    // A temporary file found in the way of a new one is removed, not refused.
    virtual bool is_ow_temp_file() const = 0;
    virtual const KyvuUnixModeModifierList& get_mode_modifiers() const = 0;
    // Null when the handler holds no list.
    virtual const KyvuUnixOwnerMapList* get_owner_map_list() const = 0;
    virtual const KyvuUnixGroupMapList* get_group_map_list() const = 0;
    virtual const KyvdTransferFileFilterList& get_file_filter_list() const = 0;
    // The temporary-file settings exchanged with the peer, when they were.
    virtual bool is_als_exchanged() const = 0;
    virtual TemporaryFiles get_exchanged_als() const = 0;
    // From the session: the transfer without disk I/O and the transfer-time limit.
    virtual NoAppIo get_no_app_io() const = 0;
    virtual std::uint8_t get_digest_method_index() const = 0;
    // The lowest bit of the negotiated cipher flags, and the cipher suite (0 when not enciphered).
    virtual bool get_cipher_flag_low_bit() const = 0;
    virtual std::uint8_t get_cipher_suite() const = 0;
    virtual bool is_user_privileged() const = 0;
};

}  // namespace kyv
