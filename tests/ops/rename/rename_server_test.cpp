// The serving side of rename, driven by hand: what each confirmation says about its target, the move over the
// target in one step, the refusals that leave both files as they were, and an answer that closes its record.
#include <unistd.h>

#include <filesystem>

#include "driver/transfer/session/wire_path.h"
#include "ops/rename/rename_operation.h"
#include "ops/rename/server/rename_server.h"
#include "ops/serving_fixture.h"
#include "proto/struct/header.h"
#include "runtime/text.h"

namespace kyv::ops {
namespace {

namespace fs = std::filesystem;

class RenameServing : public ServingTest {
  protected:
    // Serves `sources` to `destination`, answers every confirmation with `answer` (once `hold` confirmations
    // came) and acknowledges every result; the items sent, in order.
    std::vector<WireItem> serve(std::vector<std::wstring> sources, const fs::path& destination,
                                std::uint16_t answer = 0, std::uint32_t word = 0,
                                const server::ServerOperation& served = rename::server_operation(),
                                std::size_t hold = 0) {
        return ServingTest::serve(
            served, {.operands = std::move(sources), .option_word = word, .destination = destination.wstring()}, answer,
            hold);
    }
};

TEST_F(RenameServing, RenamesOverAnExistingTargetAndSaysSoInTheConfirmation) {
    put(dir / "a", "new");
    put(dir / "b", "old");
    const auto sent = serve({(dir / "a").wstring()}, dir / "b");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].request_type, rename::kind_confirm);
    EXPECT_EQ(sent[0].option, rename::flag_overwrite | rename::flag_source_not_dir);
    EXPECT_EQ(sent[0].option2, rename::flag2_target_exists);
    EXPECT_EQ(driver::transfer::session::from_wire_path(sent[0].path, sent[0].separator, converter),
              (dir / "a").wstring());
    EXPECT_EQ(sent[1].request_type, rename::kind_result);
    EXPECT_EQ(sent[1].option, rename::flag_renamed | rename::flag_source_not_dir);
    EXPECT_TRUE(sent[1].path.empty());
    EXPECT_FALSE(fs::exists(dir / "a"));
    EXPECT_EQ(read(dir / "b"), "new");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], L"OK 0000 FM 00000001 " + (dir / "a").wstring());
}

TEST_F(RenameServing, IntoADirectoryUnderTheSourcesNamesAndAPatternOverTheParent) {
    put(dir / "s/x1", "1");
    put(dir / "s/x2", "2");
    put(dir / "s/y", "3");
    put(dir / "s/sub/x3", "4");
    fs::create_directories(dir / "d");
    const auto sent = serve({(dir / "s/x*").wstring()}, dir / "d");
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].option, rename::flag_source_not_dir | rename::flag_into_directory);
    EXPECT_EQ(read(dir / "d/x1"), "1");
    EXPECT_EQ(read(dir / "d/x2"), "2");
    EXPECT_TRUE(fs::exists(dir / "s/y"));
    EXPECT_TRUE(fs::exists(dir / "s/sub/x3"));
    // No match: no entry at all.
    EXPECT_TRUE(serve({(dir / "s/z*").wstring()}, dir / "d").empty());
}

TEST_F(RenameServing, RefusalsLeaveSourceAndTargetAsTheyWere) {
    put(dir / "a", "a");
    put(dir / "f", "f");
    put(dir / "dir/inner", "i");
    fs::create_directories(dir / "t/a");  // a directory in the way
    fs::create_hard_link(dir / "a", dir / "hard");
    struct Case {
        std::vector<std::wstring> sources;
        fs::path destination;
        std::uint32_t word;
        std::uint16_t reason;
    };
    const Case cases[] = {
        // One file by a second spelling, or by a hard link: never a rename onto itself.
        {{(dir / "t/../a").wstring()}, dir / "a", 0, 0xA00D},
        {{(dir / "a").wstring()}, dir / "hard", 0, 0xA00D},
        {{(dir / "a").wstring()}, dir / "f", rename::no_overwrite, 0xA002},
        // A rename that fails (a directory onto a file) keeps the target.
        {{(dir / "dir").wstring()}, dir / "f", 0, 0xA00B},
        {{(dir / "missing").wstring()}, dir / "f", 0, 0xA001},
    };
    for (const Case& c : cases) {
        const auto sent = serve(c.sources, c.destination, 0, c.word);
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[1].reason, c.reason) << c.destination;
        EXPECT_EQ(lines.at(0).substr(0, 7), L"NG " + std::wstring(ivra::format_printf(L"%04X", unsigned{c.reason})));
    }
    // A directory target is refused in the confirmation itself.
    const auto sent = serve({(dir / "a").wstring()}, dir / "t");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].reason, 0xA009);
    EXPECT_EQ(read(dir / "a"), "a");
    EXPECT_EQ(read(dir / "f"), "f");
    EXPECT_EQ(read(dir / "dir/inner"), "i");
    EXPECT_TRUE(fs::is_directory(dir / "t/a"));
}

// Under -i nothing is replaced without its question: a target that an earlier file of the run moved to stays.
TEST_F(RenameServing, UnderInteractiveATargetThatAppearedAfterItsQuestionStays) {
    put(dir / "x1", "one");
    put(dir / "x2", "two");
    put(dir / "p/f", "p");
    put(dir / "q/f", "q");
    fs::create_directories(dir / "into");
    struct Case {
        std::vector<std::wstring> sources;
        fs::path destination;
        fs::path kept;
    };
    const Case cases[] = {
        {{(dir / "x*").wstring()}, dir / "n", dir / "x2"},
        {{(dir / "p/f").wstring(), (dir / "q/f").wstring()}, dir / "into", dir / "q/f"},
    };
    for (const Case& c : cases) {
        // Both questions are out before the first move.
        const auto sent = serve(c.sources, c.destination, 0, rename::interactive, rename::server_operation(), 2);
        ASSERT_EQ(sent.size(), 4u);
        EXPECT_EQ(sent[0].option & rename::flag_overwrite, 0);
        EXPECT_EQ(sent[2].option & rename::flag_overwrite, 0);
        EXPECT_EQ(sent.back().reason, 0xA002) << c.destination;
        EXPECT_TRUE(fs::exists(c.kept)) << c.kept;
    }
    EXPECT_EQ(read(dir / "n"), "one");
    EXPECT_EQ(read(dir / "x2"), "two");
    EXPECT_EQ(read(dir / "into/f"), "p");
    EXPECT_EQ(read(dir / "q/f"), "q");
}

TEST_F(RenameServing, TwoSourcesNeedADirectory) {
    put(dir / "a", "a");
    put(dir / "b", "b");
    serve({(dir / "a").wstring(), (dir / "b").wstring()}, dir / "a");
    EXPECT_EQ(result, 0xA00A);
    serve({(dir / "a").wstring(), (dir / "b").wstring()}, dir / "none");
    EXPECT_EQ(result, 0xA001);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(read(dir / "a"), "a");
}

TEST_F(RenameServing, TheRootsMustGrantReadingTheSourceWritingTheTargetAndDeletingWhatItReplaces) {
    put(dir / "in/a", "a");
    put(dir / "in/old", "old");
    put(dir / "out/x", "x");
    fs::create_directories(dir / "in/d");
    fs::create_directory_symlink(dir / "out", dir / "in/link");
    const std::wstring in = fs::weakly_canonical(dir / "in").wstring() + L"/";
    constexpr unsigned reading = 1u << 1, writing = 1u << 2, replacing = 1u << 3, all = reading | writing | replacing;
    struct Case {
        std::wstring source;
        fs::path destination;
        unsigned kinds;
        std::size_t sent;  // 1: refused in the confirmation; 2: a result followed
        std::uint16_t reason;
    };
    const Case cases[] = {
        {(dir / "out/x").wstring(), dir / "in/x", all, 1, 0xAFFE},
        // Spelled inside, but outside once ".." or a linked directory is resolved.
        {(dir / "in/../out/x").wstring(), dir / "in/x", all, 1, 0xAFFE},
        {(dir / "in/link/x").wstring(), dir / "in/x", all, 1, 0xAFFE},
        {(dir / "in/a").wstring(), dir / "out/x", all, 1, 0xAFFE},
        {(dir / "in/a").wstring(), dir / "in/link", all, 1, 0xAFFE},
        {(dir / "in/a").wstring(), dir / "in/b", reading, 1, 0xAFFE},
        // Replacing a file deletes it; a new name in a directory deletes nothing.
        {(dir / "in/a").wstring(), dir / "in/old", reading | writing, 2, 0xAFFE},
        {(dir / "in/a").wstring(), dir / "in/d", reading | writing, 2, 0},
    };
    for (const Case& c : cases) {
        KyvdDocumentRoots roots;
        roots.add_root(Below(in, c.kinds));
        const rename::RenameServer confined(&roots);
        const auto sent = serve({c.source}, c.destination, 0, 0, confined);
        ASSERT_EQ(sent.size(), c.sent) << c.source << " -> " << c.destination;
        EXPECT_EQ(sent.back().reason, c.reason) << c.source << " -> " << c.destination;
        // A refusal writes no line, and one in the confirmation says nothing of an existing target.
        EXPECT_EQ(lines.size(), c.reason == 0 ? 1u : 0u);
        if (c.sent == 1) {
            EXPECT_EQ(sent[0].option & rename::flag_overwrite, 0);
        }
    }
    EXPECT_EQ(read(dir / "out/x"), "x");
    EXPECT_EQ(read(dir / "in/old"), "old");
    EXPECT_EQ(read(dir / "in/d/a"), "a");
}

TEST_F(RenameServing, AnAskAgainAnswerClosesTheRecordAsRejected) {
    put(dir / "a", "a");
    const auto sent = serve({(dir / "a").wstring()}, dir / "b", 0x9FFF);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(lines, (std::vector<std::wstring>{L"NG 9FFF FM 00000001 " + (dir / "a").wstring()}));
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(fs::exists(dir / "a"));
    EXPECT_FALSE(fs::exists(dir / "b"));
}

}  // namespace
}  // namespace kyv::ops
