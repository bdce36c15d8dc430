// The sending side's answer to each sync query, against real source trees: held entries stay, missing ones go,
// and a query that leaves the tree, or an entry that cannot be examined, never says "delete".
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/exception.h"
#include "driver/transfer/initiator/harness.h"
#include "driver/transfer/initiator/sync_responder.h"

namespace kyv::driver::transfer::initiator::test {
namespace {

struct Answers {
    // ksync -r --delete SRC/ DST: the source's contents are the transfer's root.
    explicit Answers(const TempDir& dir)
        : push(dir, {dir.wpath() + L"/src/"}, [](FakeSessionDriver& s) {
              s.settings.sync_ex = true;
              s.settings.sync.delete_extraneous = true;
              s.settings.entries.max_delete = -1;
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
    if (geteuid() == 0) GTEST_SKIP() << "root examines every entry";
    TempDir dir;
    dir.write("src/locked/x", 1);
    fs::permissions(dir.path() / "src/locked", fs::perms::none);
    Answers a(dir);
    EXPECT_EQ(a.answer(L"./locked/x"), 0);
    EXPECT_EQ(a.answer(L"./locked/y"), 0);
}

// The manager's sync-file map holds 10000 queries: another one waits there for room, and an abort ends the wait.
TEST(SyncAnswers, AQueryWaitsForRoomInAFullMapUntilTheRunAborts) {
    TempDir dir;
    dir.write("src/a", 1);
    Answers a(dir);
    KyvdOperationFileMap& map = a.push.manager.sync_file_map();
    std::vector<std::unique_ptr<KyvdtiSyncFile>> held;
    for (std::uint32_t seq = 1; seq <= 10000; ++seq) {
        held.push_back(KyvdtiSyncFile::create(seq, L"./held"));
        ASSERT_TRUE(map.put(seq, held.back().get()));
    }
    std::thread waiting([&] { a.responder.notify_fsync_req(20000, L"./a", 0, false); });
    map.take(1);  // one query completes
    waiting.join();
    std::unique_ptr<KyvdOperationFile> stored(map.take(20000));
    ASSERT_NE(stored, nullptr);  // the query got the room and went on with its file
    EXPECT_EQ(static_cast<KyvdtiSyncFile*>(stored.get())->queried_path, L"./a");

    ASSERT_TRUE(map.put(1, held.front().get()));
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
