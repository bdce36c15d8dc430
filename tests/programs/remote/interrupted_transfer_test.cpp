// A push or a pull interrupted by SIGINT tells the server why it ends: the message in progress is completed, the
// signal 0x9FFD leaves, the server records the transfer as ended by it, and what was queued behind the signal stays
// unsent, so the copy stays cut. With and without a rate limit, over TCP, zulk and WebSocket, on one connection and
// bonded over two: the connections stay open while the server still reads what came before the signal, and close
// as soon as the server has answered it, without waiting out the close limit.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../../server/login/server_process.h"
#include "../transfer/program_runner.h"

namespace kyv::testing {
namespace {

struct Case {
    const char* name;
    const char* program;
    bool push;
    const char* rate;       // the limit of the direction that carries the file; null: none
    const char* transport;  // the test server's --transport
    std::vector<std::string> options;
    bool bonded = false;  // over two connections: the server offers a second one and waits for it
};

// Larger than any run can carry in the moments between the first written megabyte and the abort, unlimited on
// loopback included; sparse, so that it costs no disk.
constexpr std::uintmax_t source_size = std::uintmax_t{1} << 30;
constexpr std::uintmax_t started_size = 1u << 20;

// The largest regular file below `top` (a copy may be written under a temporary name).
std::uintmax_t largest_file(const fs::path& top) {
    std::uintmax_t largest = 0;
    std::error_code ignored;
    for (fs::recursive_directory_iterator it(top, ignored), end; it != end; it.increment(ignored)) {
        if (it->is_regular_file(ignored)) largest = std::max(largest, it->file_size(ignored));
    }
    return largest;
}

bool ended(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class InterruptedTransfer : public ProgramTest, public ::testing::WithParamInterface<Case> {};

TEST_P(InterruptedTransfer, TheServerLearnsWhyAndTheCopyStaysCut) {
    const Case& c = GetParam();
    const fs::path root = dir / "server";
    const fs::path source = c.push ? dir / "src" : root / "src";
    const fs::path destination = c.push ? root / "dst" : dir / "dst";
    const fs::path client_log = dir / "_kyv.diag";
    fs::create_directories(source);
    fs::create_directories(destination);
    std::ofstream(source / "big").close();
    fs::resize_file(source / "big", source_size);

    std::vector<std::string> server_args{"--user",      "alice",     "--password",  "pw",
                                         "--transport", c.transport, "--log-level", "INFO"};
    if (c.bonded) server_args.insert(server_args.end(), {"--channels", "2", "--await-secondaries"});
    test::ServerProcess server(root, server_args, {}, true);
    ASSERT_NE(server.port, 0);
    std::vector<std::string> args = c.options;
    if (c.bonded) args.push_back("--mcd=2");
    args.insert(args.end(), {"--config-option", "ApplicationLog INFO"});
    if (c.rate != nullptr) args.insert(args.end(), {"--config-option", std::string(c.rate)});
    if (c.push) {
        args.insert(args.end(), {"src/big", at(server.port, "dst/")});
    } else {
        args.insert(args.end(), {at(server.port, "src/big"), "dst/"});
    }
    bool interrupted = false;
    const ProgramRun r = run(c.program, login(args), [&](pid_t pid) {
        while (!ended(pid) && largest_file(destination) < started_size) {
        }
        interrupted = ::kill(pid, SIGINT) == 0 && !ended(pid);
    });
    ASSERT_TRUE(interrupted) << "the run ended before the signal";

    EXPECT_EQ(r.status, std::string(c.program) == "kyv" ? 99 : 255) << r.err;
    const std::string record = content(dir / "_kyv.out");
    EXPECT_NE(record.find("EXIT 99 REASON 9FFD"), std::string::npos) << record;
    const std::string result = server.wait_for("transfer result=");
    EXPECT_TRUE(result.ends_with("transfer result=9ffd")) << result;
    const auto received = server.lines_with("A signal message was received from the remote host");
    EXPECT_EQ(received.size(), 1u);
    for (const std::string& line : received) EXPECT_NE(line.find("(reason=0x9FFD"), std::string::npos) << line;
    EXPECT_LT(largest_file(destination), source_size) << "what was queued behind the signal was sent";
    const std::string log = content(client_log);
    EXPECT_NE(log.find("A signal message was sent to the remote host"), std::string::npos) << log;
    EXPECT_EQ(log.find("The peer did not close"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InterruptedTransfer,
    ::testing::Values(Case{"KyvPushLimited", "kyv", true, "MaxSendRate 4M", "tcp", {}},
                      Case{"KyvPushUnlimited", "kyv", true, nullptr, "tcp", {}},
                      Case{"KyvPullLimited", "kyv", false, "MaxReceiveRate 4M", "tcp", {}},
                      Case{"KyvPullUnlimited", "kyv", false, nullptr, "tcp", {}},
                      Case{"KsyncPushLimited", "ksync", true, "MaxSendRate 4M", "tcp", {}},
                      Case{"KsyncPullUnlimited", "ksync", false, nullptr, "tcp", {}},
                      Case{"KyvPushLimitedZulk", "kyv", true, "MaxSendRate 4M", "zulk", {"--zulk"}},
                      Case{"KyvPushUnlimitedZulk", "kyv", true, nullptr, "zulk", {"--zulk"}},
                      Case{"KyvPullUnlimitedZulk", "kyv", false, nullptr, "zulk", {"--zulk"}},
                      Case{"KsyncPushLimitedZulk", "ksync", true, "MaxSendRate 4M", "zulk", {"--zulk"}},
                      Case{"KsyncPullUnlimitedZulk", "ksync", false, nullptr, "zulk", {"--zulk"}},
                      Case{"KyvPushLimitedWs", "kyv", true, "MaxSendRate 4M", "ws", {"--ws"}},
                      Case{"KyvPushUnlimitedWs", "kyv", true, nullptr, "ws", {"--ws"}},
                      Case{"KyvPullUnlimitedWs", "kyv", false, nullptr, "ws", {"--ws"}},
                      Case{"KsyncPushLimitedWs", "ksync", true, "MaxSendRate 4M", "ws", {"--ws"}},
                      Case{"KsyncPullUnlimitedWs", "ksync", false, nullptr, "ws", {"--ws"}},
                      Case{"KyvPushBonded", "kyv", true, nullptr, "tcp", {}, true},
                      Case{"KsyncPushLimitedBonded", "ksync", true, "MaxSendRate 4M", "tcp", {}, true},
                      Case{"KsyncPullBonded", "ksync", false, nullptr, "tcp", {}, true},
                      Case{"KyvPushBondedZulk", "kyv", true, nullptr, "zulk", {"--zulk"}, true},
                      Case{"KsyncPullBondedZulk", "ksync", false, nullptr, "zulk", {"--zulk"}, true},
                      Case{"KsyncPushBondedWs", "ksync", true, nullptr, "ws", {"--ws"}, true},
                      Case{"KyvPullBondedWs", "kyv", false, nullptr, "ws", {"--ws"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kyv::testing
