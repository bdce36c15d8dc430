/*
 * Pins down the defaults, the mode words, and the copying and resetting of the transfer settings.
 * Two resets are covered: clear() on node properties and reset_numbers() on TransferSettings both
 * zero numbers and leave texts in place, but they treat lists differently. The remaining cases
 * cover document roots, the one-way walk over source paths and the merging done by copy_from().
 */
#include "driver/transfer/common/transfer_settings.h"

#include <gtest/gtest.h>

namespace kyv {
namespace {

TEST(TransferSettings, FreshObjectsHoldTheirStartingValues) {
    const KyvnInitiatorTransferProperties props;
    EXPECT_EQ(props.max_send_file_size, -1);
    EXPECT_EQ(props.max_receive_file_size, -1);
    // Four limits start at -1 with the flag off, whereas max_write_rate and max_read_rate below
    // start at 0, so the two groups cannot share one starting value.
    EXPECT_EQ(props.rates, (RateLimits{-1, -1, -1, -1, false}));
    EXPECT_EQ(props.compression.deflate_level, -1);
    EXPECT_EQ(props.transfer.overwrite_mode, OverwriteMode::force);
    EXPECT_EQ(props.max_write_rate, 0);
    EXPECT_EQ(props.max_read_rate, 0);
    EXPECT_EQ(mode_word(props.transfer.copy_mode), L"ALLCOPY");
    EXPECT_EQ(mode_word(props.transfer.overwrite_mode), L"FORCE");
    EXPECT_EQ(mode_word(props.transfer.fail_action), L"HALT");
}

TEST(TransferSettings, ModeWordsAndTheWireFormOfTheOverwriteMode) {
    EXPECT_EQ(mode_word(CopyMode::diff_strict), L"DIFF_STRICT");
    // A number outside the named modes gives an empty word, not an exception; the same holds for
    // the other two enums below.
    EXPECT_EQ(mode_word(static_cast<CopyMode>(5)), L"");
    EXPECT_EQ(mode_word(OverwriteMode::confirm), L"CONFIRM");
    EXPECT_EQ(mode_word(static_cast<OverwriteMode>(5)), L"");
    EXPECT_EQ(mode_word(FailAction::halt_ex), L"HALT_EX");
    EXPECT_EQ(mode_word(static_cast<FailAction>(3)), L"");
    EXPECT_EQ(overwrite_mode_to_wire(OverwriteMode::force), 0u);
    EXPECT_EQ(overwrite_mode_to_wire(OverwriteMode::confirm), 1u);
    EXPECT_EQ(overwrite_mode_to_wire(OverwriteMode::move), 3u);
    // Wire values 0 to 4 must survive the trip to the enum and back, so a mode renumbered in one
    // direction alone fails here.
    for (std::uint32_t v = 0; v < 5; ++v) {
        EXPECT_EQ(overwrite_mode_to_wire(overwrite_mode_from_wire(v)), v);
    }
}

TEST(TransferSettings, ClearZeroesNumbersButKeepsTextsAndFileSizeLimits) {
    KyvnProperties props;
    props.app_attribute_1 = L"attr";
    props.transport_encodings = {L"UTF8"};
    props.add_docroot_prop(L"n", L"/p", true, true, false, true, false);
    props.max_num_files = 50;
    props.als.prefix = L"pre";
    props.als.prefix_num = 3;
    props.clear();
    // The file size limit keeps its -1 through clear(), while the send rate ends at 0 and not at
    // -1.
    EXPECT_EQ(props.max_send_file_size, -1);
    EXPECT_EQ(props.rates.send, 0);
    EXPECT_EQ(props.max_num_files, 0u);
    EXPECT_EQ(props.als.prefix_num, 0u);
    EXPECT_EQ(props.als.prefix, L"pre");
    EXPECT_EQ(props.app_attribute_1, L"attr");
    // Lists do not follow the rule for texts: encodings and document roots are emptied.
    EXPECT_TRUE(props.transport_encodings.empty());
    EXPECT_TRUE(props.document_roots.empty());
}

TEST(TransferSettings, DocumentRootsAreIndexedAndCopiedIndependently) {
    KyvnProperties props;
    props.add_docroot_prop(L"a", L"/a", false, true, true, false, false);
    props.add_docroot_prop(L"b", L"/b", true, false, false, true, true);
    auto copy = props;
    // Writing through the copy shows that it has a list of its own; with a shared list the
    // original would lose its /a too.
    copy.document_roots[0].path = L"/changed";
    EXPECT_EQ(props.document_root(0).path, L"/a");
    EXPECT_TRUE(props.document_root(1).perm_d);
    // Two roots make 0 and 1 the valid indexes, so 2 is the first one refused.
    EXPECT_THROW((void)props.document_root(2), std::out_of_range);
}

TEST(TransferSettings, SourcePathsComeOutInOrderThenEmpty) {
    KyvnInitiatorTransferProperties props;
    // With no paths the answer is an empty text, the same as after the last path, so
    // has_next_src_path() is the clear way to detect the end.
    EXPECT_EQ(props.next_src_path(), L"");
    props.src_paths = {L"a", L"b", L"c"};
    EXPECT_EQ(props.next_src_path(), L"a");
    EXPECT_EQ(props.next_src_path(), L"b");
    EXPECT_EQ(props.next_src_path(), L"c");
    EXPECT_FALSE(props.has_next_src_path());
    EXPECT_EQ(props.next_src_path(), L"");
    EXPECT_EQ(props.next_src_path(), L"");
}

TEST(TransferSettings, CopyFromAppendsEnvironmentModifiersAndKeepsTheSecret) {
    KyvnInitiatorProperties target;
    // The target starts with an entry of its own so that appending (A, then B) can be told from
    // replacing (B alone).
    target.env_modifiers.push_back({.command = 1, .name = L"A"});
    KyvnInitiatorProperties source;
    source.env_modifiers.push_back({.command = 2, .name = L"B"});
    source.credentials.password = ivra::SecretText(L"pw");
    source.host = L"h";
    target.copy_from(source);
    ASSERT_EQ(target.env_modifiers.size(), 2u);
    EXPECT_EQ(target.env_modifiers[0].name, L"A");
    EXPECT_EQ(target.env_modifiers[1].name, L"B");
    EXPECT_EQ(target.credentials.password.view(), L"pw");
    EXPECT_EQ(target.host, L"h");
    // A copy of the password is wiped where it lay when it is let go.
    const wchar_t* held = target.credentials.password.view().data();
    target.credentials.password.clear();
    EXPECT_EQ(held[0], L'\0');
    EXPECT_EQ(held[1], L'\0');
    // Clearing the target's password leaves the source's readable, so the two objects do not share
    // the text's storage.
    EXPECT_EQ(source.credentials.password.view(), L"pw");
}

TEST(TransferSettings, ResetNumbersKeepsTextsAndLists) {
    TransferSettings settings;
    settings.overwrite_mode = OverwriteMode::rename;
    settings.selection.recursive = true;
    settings.sync.max_size = 9;
    settings.filter_rules = {L"- *.o"};
    settings.write.backup_dir = L"bk";
    settings.reset_numbers();
    // The mode counts as a number here: rename falls back to force, whose wire value is 0.
    EXPECT_EQ(settings.overwrite_mode, OverwriteMode::force);
    EXPECT_FALSE(settings.selection.recursive);
    EXPECT_EQ(settings.sync.max_size, 0);
    // The filter rules survive this reset, unlike the lists that clear() empties.
    EXPECT_EQ(settings.filter_rules.size(), 1u);
    EXPECT_EQ(settings.write.backup_dir, L"bk");
}

}  // namespace
}  // namespace kyv
