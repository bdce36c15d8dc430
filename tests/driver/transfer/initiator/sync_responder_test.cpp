// The sending side's answer to each sync query, against real source trees: held entries stay, missing ones go,
// and a query that leaves the tree, or an entry that cannot be examined, never says "delete".
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "base/exception.h"
#include "driver/transfer/initiator/harness.h"
#include "driver/transfer/initiator/sync_responder.h"
#include "driver/transfer/session/initiator_adapter.h"

namespace kyv::driver::transfer::initiator::test {
namespace {

struct Answers {
    // ksync -r --delete SRC/ DST: the source's contents are the transfer's root.
    explicit Answers(const TempDir& dir, std::function<void(FakeSessionDriver&)> more = {},
                     std::vector<std::wstring> sources = {})
        : push(dir, sources.empty() ? std::vector<std::wstring>{dir.wpath() + L"/src/"} : std::move(sources),
               [&](FakeSessionDriver& s) {
                   s.settings.sync_ex = true;
                   s.settings.sync.delete_extraneous = true;
                   s.settings.entries.max_delete = -1;
                   if (more) more(s);
               }) {
        responder.attach(push.manager);
        responder.set_finder(&push.finder);
        responder.setup();
        responder.close_sources();
    }
    std::uint16_t answer(const std::wstring& queried, std::uint16_t status = 0) {
        KyvdtiSyncFile file(1, queried);
        file.set_request_status(status);
        return responder.decide(file);
    }
    Push push;
    KyvdtiFileSyncResponder responder;
};

TEST(SyncAnswers, HeldEntriesStayAndMissingOnesGo) {
    TempDir dir;
    dir.write("src/a", 1);
    dir.write("src/d/b", 1);
    dir.write("beside", 1);
    Answers a(dir);
    const struct {
        const wchar_t* queried;
        std::uint16_t status;
        std::uint16_t expected;
    } cases[] = {
        {L"./a", 0, 0},
        {L"./d", 0, 0},
        {L"./d/b", 0, 0},
        {L"./gone", 0, 0xA001},
        {L"./d/gone", 0, 0xA001},
        {L"./a/below_a_file", 0, 0xA001},  // "not a directory" is absent too
        {L"./gone", 0xA003, 0xA003},       // the status the query carried keeps the entry
        // Paths out of the tree are not looked at, whether something is there or not.
        {L"./../beside", 0, 0},
        {L"./../nothing", 0, 0},
        {L"./d/../../nothing", 0, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(a.answer(c.queried, c.status), c.expected) << c.queried;
}

TEST(SyncAnswers, AnEntryThatCannotBeExaminedStays) {
    TempDir dir;
    dir.write("src/locked/x", 1);
    // A link that loops: looking below it fails with "too many levels of links", as root too.
    fs::create_directory_symlink("loop", dir.path() / "src/loop");
    Answers a(dir);
    EXPECT_EQ(a.answer(L"./loop/x"), 0);
    EXPECT_EQ(a.answer(L"./loop/y/z"), 0);
    if (geteuid() != 0) {
        fs::permissions(dir.path() / "src/locked", fs::perms::none);
        EXPECT_EQ(a.answer(L"./locked/x"), 0);
        EXPECT_EQ(a.answer(L"./locked/y"), 0);
    }
}

// Queries that wait are answered one bundle after another: a step that answered reports work, so the worker does
// not sleep between bundles, and only a step with nothing to answer is idle.
TEST(SyncAnswers, WaitingQueriesAreAnsweredWithoutIdling) {
    TempDir dir;
    dir.write("src/a", 1);
    Answers a(dir);
    session::KyvpSessionInitiator_ adapter({}, 0);
    a.responder.set_adapter(&adapter);
    constexpr std::uint32_t queries = 1500;
    for (std::uint32_t n = 1; n <= queries; ++n) {
        a.responder.notify_fsync_req(0x80000000 | n, L"./gone" + std::to_wstring(n), 0, false);
    }
    int steps = 0;
    std::uint8_t result = 0;
    while ((result = a.responder.step()) == 0 && ++steps < 100000) {
    }
    EXPECT_EQ(result, 17);
    EXPECT_EQ(a.responder.statistics().answered, queries);
    EXPECT_EQ(a.responder.statistics().deletions_answered, queries);
}

// The filter rules keep what they exclude or protect, and everything inside a directory they keep; with the
// deletion of excluded entries only the protect rules do.
TEST(SyncAnswers, RulesKeepWhatTheyCoverAndWhatItHolds) {
    TempDir dir;
    dir.write("src/a", 1);
    const struct {
        bool delete_excluded;
        const wchar_t* queried;
        std::uint16_t expected;
    } cases[] = {
        {false, L"./skipped", 0x2FFF},         {false, L"./ex", 0x2FFF},          {false, L"./ex/inner", 0x2FFF},
        {false, L"./ex/deeper/inner", 0x2FFF}, {false, L"./keep/inner", 0x2FFF},  {false, L"./other/ex/inner", 0x2FFF},
        {false, L"./plain", 0xA001},           {false, L"./plain/inner", 0xA001}, {true, L"./skipped", 0xA001},
        {true, L"./ex/inner", 0xA001},         {true, L"./keep/inner", 0x2FFF},   {true, L"./keep", 0x2FFF},
    };
    for (const bool delete_excluded : {false, true}) {
        Answers a(dir, [&](FakeSessionDriver& s) {
            s.settings.sync.delete_excluded = delete_excluded;
            for (const wchar_t* rule : {L"- skipped", L"- ex/", L"P keep/"}) {
                s.filters.add(filter::KyvdTransferFileFilter(rule));
            }
        });
        for (const auto& c : cases) {
            if (c.delete_excluded != delete_excluded) continue;
            EXPECT_EQ(a.answer(c.queried), c.expected) << c.queried << " delete_excluded=" << delete_excluded;
        }
    }
}

// A dry run looks at the real sources; only generated sources hold nothing that a destination holds.
TEST(SyncAnswers, OnlyGeneratedSourcesHoldNothing) {
    TempDir dir;
    dir.write("src/a", 1);
    Answers dry(dir, [](FakeSessionDriver& s) { s.no_app_io = {.enabled = true}; });
    EXPECT_EQ(dry.answer(L"./a"), 0);
    EXPECT_EQ(dry.answer(L"./gone"), 0xA001);
    Answers generated(dir,
                      [](FakeSessionDriver& s) { s.no_app_io = {.enabled = true, .num_files = 10, .file_size = 1}; });
    EXPECT_EQ(generated.answer(L"./a"), 0xA001);
}

// Sources named below the files-from directory, and relative sources with their implied directories, are looked
// up where the walk finds them; what lies beside them is not theirs to judge.
TEST(SyncAnswers, SourcesAreResolvedAsTheWalkNamesThem) {
    TempDir dir;
    dir.write("base/a/x", 1);
    dir.write("base/r/b/y", 1);
    Answers from_list(dir,
                      [&](FakeSessionDriver& s) {
                          s.settings.varsk_compatible = true;
                          s.settings.files_from = dir.wpath() + L"/list";
                          s.settings.files_from_src_dir = dir.wpath() + L"/base";
                      },
                      {L"a/"});
    EXPECT_EQ(from_list.answer(L"./x"), 0);
    EXPECT_EQ(from_list.answer(L"./gone"), 0xA001);

    Answers relative(dir,
                     [&](FakeSessionDriver& s) {
                         s.settings.varsk_compatible = true;
                         s.settings.entries.relative = true;
                     },
                     {dir.wpath() + L"/base/./r/b/"});
    const struct {
        const wchar_t* queried;
        std::uint16_t expected;
    } cases[] = {
        {L"./r", 0},       {L"./r/b", 0}, {L"./r/b/y", 0}, {L"./r/b/gone", 0xA001},
        {L"./r/other", 0},  // beside the source's implied directories: not its own
        {L"./y", 0},        // not below its prefix at all
    };
    for (const auto& c : cases) EXPECT_EQ(relative.answer(c.queried), c.expected) << c.queried;
}

// The manager's sync-file map holds 10000 queries: another one waits there for room, and an abort ends the wait.
TEST(SyncAnswers, AQueryWaitsForRoomInAFullMapUntilTheRunAborts) {
    TempDir dir;
    dir.write("src/a", 1);
    Answers a(dir);
    auto& map = a.push.manager.sync_file_map();
    std::shared_ptr<KyvdtiSyncFile> first;
    for (std::uint32_t seq = 1; seq <= 10000; ++seq) {
        std::shared_ptr<KyvdtiSyncFile> held = KyvdtiSyncFile::create(seq, L"./held");
        if (seq == 1) first = held;
        ASSERT_TRUE(map.put(seq, held));
    }
    std::thread waiting([&] { a.responder.notify_fsync_req(20000, L"./a", 0, false); });
    map.take(1);  // one query completes
    waiting.join();
    const auto stored = map.get(20000);
    ASSERT_NE(stored, nullptr);  // the query got the room and went on with its file
    EXPECT_EQ(stored->queried_path, L"./a");
    EXPECT_EQ(map.take(20000, first.get()), nullptr);  // only the record that is held is taken out
    ASSERT_EQ(map.take(20000, stored.get()), stored);

    ASSERT_TRUE(map.put(1, first));
    std::atomic<bool> ended{false};
    std::thread aborted([&] {
        EXPECT_THROW(a.responder.notify_fsync_req(20001, L"./a", 0, false), KyvdException);
        ended.store(true);
    });
    a.push.manager.abort(code(Reason::application_aborted));
    aborted.join();
    EXPECT_TRUE(ended.load());
    EXPECT_EQ(map.get(20001), nullptr);
    for (std::uint32_t seq = 1; seq <= 10000; ++seq) map.take(seq);
}

}  // namespace
}  // namespace kyv::driver::transfer::initiator::test
