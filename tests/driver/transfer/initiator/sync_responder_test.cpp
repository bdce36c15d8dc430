// The sending side's answer to each sync query, against real source trees: held entries stay, missing ones go,
// and a query that leaves the tree, or an entry that cannot be examined, never says "delete".
#include <gtest/gtest.h>

#include <unistd.h>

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

}  // namespace
}  // namespace kyv::driver::transfer::initiator::test
