#include "driver/transfer/common/transfer_properties.h"

#include <gtest/gtest.h>

#include "base/exception.h"
#include "driver/fakes.h"
#include "driver/transfer/common/transfer_session_driver.h"

namespace kyv {
namespace {

struct FakeTransferSession : KyvdtSessionDriver {
    kyv_test::FakeSessionDriver base;
    TransferSettings settings;
    KyvuUnixModeModifierList modifiers;
    std::optional<KyvuUnixOwnerMapList> owners;
    driver::transfer::filter::KyvdTransferFileFilterList filters;
    std::uint8_t digest_index = 0;
    bool cipher_low_bit = false;
    std::uint8_t cipher_suite = 0;
    bool exchanged = false;

    std::uint8_t get_proto_ver() const override { return base.get_proto_ver(); }
    bool is_server() const override { return false; }
    std::wstring get_user() const override { return {}; }
    std::wstring get_home_dir() const override { return {}; }
    std::wstring get_current_dir() const override { return L"/work"; }
    void get_setup_texts(SetupTexts&) const override {}
    std::uint64_t get_buffer_size() const override { return base.get_buffer_size(); }
    bool is_interaction_available() const override { return false; }
    bool get_session_flag_a() const override { return false; }
    bool get_session_flag_b() const override { return false; }
    bool offers_session_handles() const override { return false; }
    void prepare_session_handles() override {}
    void* get_session_handle_a() const override { return nullptr; }
    void* get_session_handle_b() const override { return nullptr; }
    bool check_paths(const std::wstring&, const std::wstring&, Reason&, bool) override { return true; }
    bool check_path(const KyvFile&, int, const std::wstring&, bool) override { return true; }

    bool is_initiator() const override { return true; }
    std::uint16_t get_source_count() const override { return 2; }
    const TransferSettings& get_transfer_settings() const override { return settings; }
    bool is_fix_current_amount_on_resume() const override { return false; }
    bool is_notify_fstat_on_fin() const override { return true; }
    bool has_file_filter_handler() const override { return false; }
    bool is_no_content_tx() const override { return false; }
    bool is_ow_temp_file() const override { return false; }
    const KyvuUnixModeModifierList& get_mode_modifiers() const override { return modifiers; }
    const KyvuUnixOwnerMapList* get_owner_map_list() const override { return owners ? &*owners : nullptr; }
    const KyvuUnixGroupMapList* get_group_map_list() const override { return nullptr; }
    const driver::transfer::filter::KyvdTransferFileFilterList& get_file_filter_list() const override {
        return filters;
    }
    bool is_als_exchanged() const override { return exchanged; }
    TemporaryFiles get_exchanged_als() const override { return {.enabled = true, .prefix = L"x", .prefix_num = 0}; }
    NoAppIo get_no_app_io() const override { return {.enabled = true, .num_files = 3}; }
    std::uint8_t get_digest_method_index() const override { return digest_index; }
    bool get_cipher_flag_low_bit() const override { return cipher_low_bit; }
    std::uint8_t get_cipher_suite() const override { return cipher_suite; }
    bool is_user_privileged() const override { return false; }
};

TEST(TransferProperties, BeforeSetupTheWordsAreTheFirstModesAndOverwriteIsForce) {
    const KyvdtProperties props;
    EXPECT_EQ(props.get_copy_mode_word(), L"ALLCOPY");
    EXPECT_EQ(props.get_overwrite_mode_word(), L"FORCE");
    EXPECT_EQ(props.get_fail_action_mode_word(), L"HALT");
    EXPECT_THROW(props.get_owner_map(), ivra::IvraIllegalStateException);
}

TEST(TransferProperties, SetupTakesTheSessionsOptionsAndTheNodesRates) {
    FakeTransferSession session;
    session.settings.overwrite_mode = OverwriteMode::confirm;
    session.settings.sync_ex = true;
    session.settings.sync.sync_checksum = true;
    session.modifiers = KyvuUnixModeModifiersParser::parse(L"u+x,go-w");
    session.owners = KyvuUnixOwnerMapList::create_from(L"1000:0");
    session.exchanged = true;
    KyvnProperties node;
    node.max_read_rate = 8000;
    node.node_value_2 = 7;
    KyvdtProperties props;
    EXPECT_THROW(props.setup(nullptr, node), ivra::IvraNullPointerException);
    props.setup(&session, node);
    EXPECT_TRUE(props.initiator_role);
    EXPECT_EQ(props.num_of_sources, 2);
    EXPECT_EQ(props.get_overwrite_mode_word(), L"CONFIRM");
    EXPECT_TRUE(props.uses_checksum());
    EXPECT_EQ(props.mode_modifiers.size(), 2u);
    EXPECT_EQ(props.get_owner_map().size(), 1u);
    EXPECT_THROW(props.get_group_map(), ivra::IvraIllegalStateException);
    EXPECT_EQ(props.max_read_rate, 8000);
    EXPECT_EQ(props.node_value_2, 7u);
    EXPECT_EQ(props.no_app_io.num_files, 3u);
    EXPECT_TRUE(props.notify_fstat_on_fin);
    EXPECT_EQ(props.als.prefix, L"x");  // the exchanged settings replace the node's
    EXPECT_EQ(props.als.prefix_num, 6);
}

TEST(TransferProperties, DigestNameOnlyAboveIndexOneAndACipherConflictFails) {
    for (const auto& [index, name] : {std::pair<std::uint8_t, const wchar_t*>{0, L""}, {1, L""}, {7, L"SHA256"}}) {
        FakeTransferSession session;
        session.digest_index = index;
        KyvdtProperties props;
        props.setup(&session, KyvnProperties{});
        EXPECT_EQ(props.digest_method_name, name);
    }
    FakeTransferSession conflicting;
    conflicting.cipher_low_bit = true;
    conflicting.cipher_suite = 8;
    KyvdtProperties props;
    EXPECT_THROW(props.setup(&conflicting, KyvnProperties{}), KyvdException);
}

}  // namespace
}  // namespace kyv
