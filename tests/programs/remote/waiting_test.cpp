// The waits of a transfer against kyv-test-server: a question left open longer than the transport time-out does
// not cost the session, a server that vanishes at the very end does not make the client wait out the time-out, the
// time limits stop a rate-limited push without waiting for what is queued, and the disk read limit holds for the
// digests of the receiving side.
#include <gtest/gtest.h>

#include <chrono>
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

// A question is answered after three times the transport time-out, and the answer is applied: kyv's overwrite
// question, asked inside the session, which stays paused (with keep-alives) meanwhile; ksync's host-key question,
// asked while the connection waits for the negotiation to go on.
struct Question {
    const char* name;
    const char* program;
    bool push;
};

class QuestionOpen : public Waiting, public ::testing::WithParamInterface<Question> {};

TEST_P(QuestionOpen, LongerThanTheTransportTimeOutKeepsTheSession) {
    constexpr int timeout_seconds = 3;
    const Question& q = GetParam();
    const bool kyv = std::string(q.program) == "kyv";
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw"});
    ASSERT_NE(server.port, 0);
    // Sizes differ, so that ksync's quick check sends the file.
    put("local/f.txt", q.push ? "new content\n" : "old\n");
    put("server/f.txt", q.push ? "old\n" : "new content\n");
    std::vector<std::string> args{"--config-option", "TransportTimeout " + std::to_string(timeout_seconds)};
    if (kyv) {
        args = login(args);
        args.insert(args.end(), {"-o", "CONFIRM"});
    } else {
        args.insert(args.end(), {"--password", "pw", "-a"});
    }
    if (q.push) {
        args.insert(args.end(), {"local/f.txt", at(server.port, kyv ? "." : "f.txt")});
    } else {
        args.insert(args.end(), {at(server.port, "f.txt"), "local/"});
    }
    bool asked = false;
    const ProgramRun r = run_on_terminal(q.program, args, [&](const std::string& out, const Typist& type) {
        if (asked || !has(out, "[yes/no] ")) return;
        asked = true;
        std::this_thread::sleep_for(std::chrono::seconds(3 * timeout_seconds + 1));
        type(kyv ? "y\n" : "yes\n");
    });
    EXPECT_TRUE(asked) << r.out;
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(content(dir / "local/f.txt"), "new content\n");
    EXPECT_EQ(content(dir / "server/f.txt"), "new content\n");
    EXPECT_TRUE(has(content(dir / "_kyv.out"), "EXIT 0 REASON 0000")) << content(dir / "_kyv.out");
    if (!kyv) {
        EXPECT_TRUE(fs::exists(dir / "home/_kyv/known_hosts"));
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, QuestionOpen,
                         ::testing::Values(Question{"kyv_push", "kyv", true}, Question{"kyv_pull", "kyv", false},
                                           Question{"ksync_push", "ksync", true},
                                           Question{"ksync_pull", "ksync", false}),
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

// The time limits stop a push whose 6 MB at 20 KiB/s would take five minutes (the runner gives up after two): the
// push ends as an abort, records the file as stopped, and places nothing on the server.
class TimeLimit : public Waiting {
  protected:
    ProgramRun push(const std::string& limit) {
        test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw"});
        EXPECT_NE(server.port, 0);
        put("big", std::string(6'000'000, 'z'));
        return run("ksync", login({"-a", "--bwlimit=20", limit, "big", at(server.port, "big")}));
    }
    void expect_stopped(const ProgramRun& r) const {
        EXPECT_EQ(r.status, 255) << r.err;
        EXPECT_TRUE(has(r.err, "Application aborted")) << r.err;
        const std::string record = content(dir / "_kyv.out");
        EXPECT_TRUE(has(record, "ST ---- FT 00000001 ")) << record;
        EXPECT_TRUE(has(record, "EXIT 99 REASON 9FFD")) << record;
        EXPECT_FALSE(fs::exists(dir / "server/big"));
    }
};

// --stop-at has minute resolution: the push aims at the next whole minute at least 5 s away.
TEST_F(TimeLimit, StopAtEndsARateLimitedPushAtItsTime) {
    std::time_t stop = std::time(nullptr) + 65;
    stop -= stop % 60;
    std::tm local{};
    ::localtime_r(&stop, &local);
    char at_text[32];
    std::strftime(at_text, sizeof at_text, "%Y-%m-%dT%H:%M", &local);
    const ProgramRun r = push(std::string("--stop-at=") + at_text);
    EXPECT_GE(std::time(nullptr), stop);
    expect_stopped(r);
}

// --stop-after counts whole minutes from the start.
TEST_F(TimeLimit, StopAfterEndsARateLimitedPushAtItsTime) {
    const auto start = std::chrono::steady_clock::now();
    const ProgramRun r = push("--stop-after=1");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    expect_stopped(r);
}

// A pull that compares by content reads the destination for its digest under the disk read limit, while the
// server reads at its own speed: 300 kB at 200 kB/s take at least (300 kB - two quarter-second slices of 50 kB) /
// 200 kB/s = 1 s, and the file, found the same, is not sent.
TEST_F(Waiting, TheReceivingSidesDigestReadsUnderTheReadLimit) {
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw"});
    ASSERT_NE(server.port, 0);
    std::string data(300'000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
    put("server/d.bin", data);
    put("local/d.bin", data);
    const auto start = std::chrono::steady_clock::now();
    const ProgramRun r =
        run("kyv",
            login({"-m", "DIFF_STRICT", "--config-option", "MaxReadRate 200000", at(server.port, "d.bin"), "local"}));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(950));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(content(dir / "_kyv.out"), "OK 2C02 FT 00000001 ")) << content(dir / "_kyv.out");
    EXPECT_EQ(content(dir / "local/d.bin"), data);
}

}  // namespace
}  // namespace kyv::testing
