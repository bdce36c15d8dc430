// A transfer session without a peer: every answer that a test may vary is a field, the rest are those of a plain
// client session that sends files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/file.h"
#include "base/mode_modifier.h"
#include "base/owner_group_map.h"
#include "base/protocol_version.h"
#include "driver/transfer/common/filter_rules.h"
#include "driver/transfer/common/transfer_session_driver.h"

namespace kyv::test {

// Getters backed by a field read it at call time, so a test can change an answer between two
// calls. Several return references or pointers into this object, which therefore has to outlive
// the code that uses them.
struct FakeTransferSession : KyvdtSessionDriver {
    std::uint8_t get_proto_ver() const override { return proto_ver; }
    bool is_server() const override { return false; }
    std::wstring get_user() const override { return user; }
    std::wstring get_home_dir() const override { return home_dir; }
    std::wstring get_current_dir() const override { return current_dir; }
    // Leaves the argument untouched, so a caller keeps whatever texts it had put there.
    void get_setup_texts(SetupTexts&) const override {}
    std::uint64_t get_buffer_size() const override { return buffer_size; }
    bool is_interaction_available() const override { return false; }
    bool get_session_flag_a() const override { return false; }
    bool get_session_flag_b() const override { return false; }
    // This answer, the empty prepare step and the two null handles belong together: offering
    // handles here would lead callers to null pointers.
    bool offers_session_handles() const override { return false; }
    void prepare_session_handles() override {}
    void* get_session_handle_a() const override { return nullptr; }
    void* get_session_handle_b() const override { return nullptr; }
    // Accepts whatever paths it is given and never fills in the Reason, so code that handles a
    // refusal is not reached through this session.
    bool check_paths(const std::wstring&, const std::wstring&, Reason&, bool) override { return true; }
    bool check_path(const KyvFile&, int, const std::wstring&, bool) override { return true; }

    bool is_initiator() const override { return true; }
    std::uint16_t get_source_count() const override { return source_count; }
    const TransferSettings& get_transfer_settings() const override { return settings; }
    bool is_fix_current_amount_on_resume() const override { return false; }
    bool is_notify_fstat_on_fin() const override { return notify_fstat_on_fin; }
    bool has_file_filter_handler() const override { return file_filter; }
    bool is_no_content_tx() const override { return false; }
    bool is_ow_temp_file() const override { return false; }
    const KyvuUnixModeModifierList& get_mode_modifiers() const override { return modifiers; }
    // An unset optional gives null, while a list that is set but empty gives a valid pointer. The
    // pointer holds only as long as owners stays set.
    const KyvuUnixOwnerMapList* get_owner_map_list() const override { return owners ? &*owners : nullptr; }
    const KyvuUnixGroupMapList* get_group_map_list() const override { return nullptr; }
    const KyvdTransferFileFilterList& get_file_filter_list() const override { return filters; }
    // The flag and the exchanged_als value are independent fields; a test that sets one has to set
    // the other itself to keep them consistent.
    bool is_als_exchanged() const override { return als_exchanged; }
    TemporaryFiles get_exchanged_als() const override { return exchanged_als; }
    NoAppIo get_no_app_io() const override { return no_app_io; }
    std::uint8_t get_digest_method_index() const override { return digest_index; }
    bool get_cipher_flag_low_bit() const override { return cipher_low_bit; }
    std::uint8_t get_cipher_suite() const override { return cipher_suite; }
    bool is_user_privileged() const override { return false; }

    std::uint8_t proto_ver = protocol_version;
    std::wstring user;
    std::wstring home_dir;
    std::wstring current_dir;
    // The shift is done in int, where 1 << 30 still fits (1073741824). A larger shift would need a
    // 64-bit literal.
    std::uint64_t buffer_size = 1 << 30;
    std::uint16_t source_count = 1;
    bool notify_fstat_on_fin = false;
    bool file_filter = false;
    TransferSettings settings;
    KyvuUnixModeModifierList modifiers;
    std::optional<KyvuUnixOwnerMapList> owners;
    KyvdTransferFileFilterList filters;
    bool als_exchanged = false;
    TemporaryFiles exchanged_als;
    NoAppIo no_app_io;
    std::uint8_t digest_index = 0;  // the whole-file digest negotiated (0: none)
    // Kept apart from cipher_suite and not derived from it, so a test can combine the two freely.
    bool cipher_low_bit = false;
    std::uint8_t cipher_suite = 0;
};

}  // namespace kyv::test
