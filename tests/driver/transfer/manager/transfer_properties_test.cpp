/*
 * Checks how a session's exchanged options and a node's settings are merged into one
 * KyvdtProperties object. TwoSourceSession supplies the session side, a test adjusts some of its
 * fields, and setup() brings both sides together; the getters and public fields are then compared.
 * Before setup() the mode words already answer, but the owner map throws.
 */
#include "driver/transfer/common/transfer_properties.h"

#include <gtest/gtest.h>

#include "base/exception.h"

#include "../common/fake_transfer_session.h"

namespace kyv {
namespace {

// A session of two sources, told of the file status at each file's end, with temporary-file settings and a
// no-application-I/O setting of its own.
struct TwoSourceSession : test::FakeTransferSession {
    TwoSourceSession() {
        buffer_size = 64 * 1024 * 1024;
        current_dir = L"/work";
        source_count = 2;
        notify_fstat_on_fin = true;
        exchanged_als = {.enabled = true, .prefix = L"x", .prefix_num = 0};
        no_app_io = {.enabled = true, .num_files = 3};
    }
};

TEST(TransferProperties, BeforeSetupTheWordsAreTheFirstModesAndOverwriteIsForce) {
    const KyvdtProperties props;
    EXPECT_EQ(props.get_copy_mode_word(), L"ALLCOPY");
    EXPECT_EQ(props.get_overwrite_mode_word(), L"FORCE");
    EXPECT_EQ(props.get_fail_action_mode_word(), L"HALT");
    EXPECT_THROW(props.get_owner_map(), ivra::IvraIllegalStateException);
}

TEST(TransferProperties, SetupTakesTheSessionsOptionsAndTheNodesRates) {
    TwoSourceSession session;
    session.settings.overwrite_mode = OverwriteMode::confirm;
    session.settings.sync_ex = true;
    session.settings.sync.sync_checksum = true;
    session.modifiers = KyvuUnixModeModifiersParser::parse(L"u+x,go-w");
    session.owners = KyvuUnixOwnerMapList::create_from(L"1000:0");
    session.als_exchanged = true;
    KyvnProperties node;
    node.max_read_rate = 8000;
    node.node_value_2 = 7;
    KyvdtProperties props;
    // A null session is refused with an exception, and the same object can still be set up
    // properly on the next line.
    EXPECT_THROW(props.setup(nullptr, node), ivra::IvraNullPointerException);
    props.setup(&session, node);
    EXPECT_TRUE(props.initiator_role);
    EXPECT_EQ(props.num_of_sources, 2);
    EXPECT_EQ(props.get_overwrite_mode_word(), L"CONFIRM");
    EXPECT_TRUE(props.uses_checksum());
    EXPECT_EQ(props.mode_modifiers.size(), 2u);
    EXPECT_EQ(props.get_owner_map().size(), 1u);
    // The session brought owners but no groups, so the group map still throws after setup, just as
    // the owner map does before it.
    EXPECT_THROW(props.get_group_map(), ivra::IvraIllegalStateException);
    EXPECT_EQ(props.max_read_rate, 8000);
    EXPECT_EQ(props.node_value_2, 7u);
    EXPECT_EQ(props.no_app_io.num_files, 3u);
    EXPECT_TRUE(props.notify_fstat_on_fin);
    EXPECT_EQ(props.als.prefix, L"x");  // the exchanged settings replace the node's
    // The exchanged prefix number was 0 and comes out of setup as 6, while the prefix text passes
    // through unchanged.
    EXPECT_EQ(props.als.prefix_num, 6);
}

TEST(TransferProperties, DigestNameOnlyAboveIndexOneAndACipherConflictFails) {
    // Indexes 0 and 1 both give an empty name; index 7 is the row that proves a real lookup.
    for (const auto& [index, name] : {std::pair<std::uint8_t, const wchar_t*>{0, L""}, {1, L""}, {7, L"SHA256"}}) {
        TwoSourceSession session;
        session.digest_index = index;
        KyvdtProperties props;
        props.setup(&session, KyvnProperties{});
        EXPECT_EQ(props.digest_method_name, name);
    }
    TwoSourceSession conflicting;
    // The flag and suite 8 are set together because it is their combination that setup refuses.
    conflicting.cipher_low_bit = true;
    conflicting.cipher_suite = 8;
    KyvdtProperties props;
    EXPECT_THROW(props.setup(&conflicting, KyvnProperties{}), KyvdException);
}

}  // namespace
}  // namespace kyv
