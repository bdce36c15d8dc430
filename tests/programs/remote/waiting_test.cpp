// The waits of a transfer against kyv-test-server: a question left open longer than the transport time-out does
// not cost the session, a server that vanishes at the very end does not make the client wait out the time-out, and
// a time limit stops a rate-limited push without waiting for what is queued.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "../../server/login/server_process.h"
#include "../transfer/program_runner.h"

namespace kyv::testing {
namespace {

class Waiting : public ProgramTest {
  protected:
    static bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
};

// The overwrite question is answered after three times the transport time-out: the session stays paused (with
// keep-alives) meanwhile, and the answer is applied.
struct Direction {
    const char* name;
    bool push;
};

class QuestionOpen : public Waiting, public ::testing::WithParamInterface<Direction> {};

TEST_P(QuestionOpen, LongerThanTheTransportTimeOutKeepsTheSession) {
    constexpr int timeout_seconds = 3;
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw"});
    ASSERT_NE(server.port, 0);
    put("local/f.txt", GetParam().push ? "new\n" : "old\n");
    put("server/f.txt", GetParam().push ? "old\n" : "new\n");
    std::vector<std::string> args{"--config-option", "TransportTimeout " + std::to_string(timeout_seconds), "-o",
                                  "CONFIRM"};
    if (GetParam().push) {
        args.insert(args.end(), {"local/f.txt", at(server.port, ".")});
    } else {
        args.insert(args.end(), {at(server.port, "f.txt"), "local"});
    }
    bool asked = false;
    const ProgramRun r = run_on_terminal("kyv", login(args), [&](const std::string& out, const Typist& type) {
        if (asked || !has(out, "? : [yes/no] ")) return;
        asked = true;
        std::this_thread::sleep_for(std::chrono::seconds(3 * timeout_seconds + 1));
        type("y\n");
    });
    EXPECT_TRUE(asked) << r.out;
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(content(dir / "local/f.txt"), "new\n");
    EXPECT_EQ(content(dir / "server/f.txt"), "new\n");
    EXPECT_TRUE(has(content(dir / "_kyv.out"), "EXIT 0 REASON 0000")) << content(dir / "_kyv.out");
}

INSTANTIATE_TEST_SUITE_P(Directions, QuestionOpen, ::testing::Values(Direction{"push", true}, Direction{"pull", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The server ends its part, then its connection closes before it answers the client's FIN (the socket as a killed
// server leaves it): the pull ends at once, as the success that every record shows.
TEST_F(Waiting, AServerGoneAfterItsPartEndsThePullAtOnce) {
    put("server/f.txt", "content\n");
    for (const char* program : {"kyv", "ksync"}) {
        SCOPED_TRACE(program);
        test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw", "--cut-at-fin"});
        ASSERT_NE(server.port, 0);
        fs::remove_all(dir / "pulled");
        fs::create_directories(dir / "pulled");
        const ProgramRun r = run(program, login({at(server.port, "f.txt"), "pulled"}));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(content(dir / "pulled/f.txt"), "content\n");
        const std::string record = content(dir / "_kyv.out");
        EXPECT_TRUE(has(record, "OK 0000 FT 00000001 ")) << record;
        EXPECT_TRUE(has(record, "EXIT 0 REASON 0000")) << record;
    }
}

// --stop-at has minute resolution: the push aims at the next whole minute at least 5 s away, and its 6 MB at
// 20 KiB/s would take five minutes. It ends once the minute is reached (the runner gives up after two), as an
// abort with its record.
TEST_F(Waiting, StopAtEndsARateLimitedPushAtItsTime) {
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw"});
    ASSERT_NE(server.port, 0);
    put("big", std::string(6'000'000, 'z'));
    std::time_t stop = std::time(nullptr) + 65;
    stop -= stop % 60;
    std::tm local{};
    ::localtime_r(&stop, &local);
    char at_text[32];
    std::strftime(at_text, sizeof at_text, "%Y-%m-%dT%H:%M", &local);
    const ProgramRun r =
        run("ksync", login({"-a", "--bwlimit=20", std::string("--stop-at=") + at_text, "big", at(server.port, "big")}));
    EXPECT_GE(std::time(nullptr), stop);
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_TRUE(has(r.err, "Application aborted")) << r.err;
    const std::string record = content(dir / "_kyv.out");
    EXPECT_TRUE(has(record, "EXIT 99 REASON 9FFD")) << record;
    EXPECT_FALSE(has(record, "OK 0000 FT 00000001 ")) << record;
}

}  // namespace
}  // namespace kyv::testing
