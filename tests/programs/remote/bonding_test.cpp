// ksync with --mcd against kyv-test-server offering secondary connections: trees pushed and pulled arrive equal
// over every connection of the bond, on one transport and on mixed ones, and a connection cut in the middle ends
// the run with the transport failure instead of a hang.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../server/login/server_process.h"
#include "../transfer/program_runner.h"

namespace kyv::testing {
namespace {

class Bonding : public ProgramTest {
  protected:
    // Large enough that the stages of every connection get their share of the chunks.
    void make_tree(const fs::path& top) const {
        put(top / "a.txt", "hello\n");
        std::string data(24'000'000, '\0');
        std::mt19937 random(11);
        for (char& c : data) c = static_cast<char>(random());
        put(top / "sub" / "big.bin", data);
    }
    void expect_same_tree(const fs::path& a, const fs::path& b) const {
        std::size_t count = 0;
        for (const auto& e : fs::recursive_directory_iterator(a)) {
            const fs::path relative = fs::relative(e.path(), a);
            ++count;
            ASSERT_TRUE(fs::exists(b / relative)) << relative;
            if (e.is_regular_file()) {
                EXPECT_TRUE(content(e.path()) == content(b / relative)) << relative;
            }
        }
        std::size_t other = 0;
        for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(b)) ++other;
        EXPECT_EQ(other, count);
    }
    // The bytes each connection of the server's nth bonded transfer read and wrote ("R/W" each, primary first;
    // "-" for a connection never made).
    static std::vector<std::pair<std::uint64_t, std::uint64_t>> channels(test::ServerProcess& server, std::size_t nth) {
        // The server reports once its end of the session is over, which may be after the client has exited.
        std::vector<std::string> lines;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while ((lines = server.lines_with("transfer channels")).size() <= nth &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
        if (lines.size() <= nth) return out;
        std::istringstream in(lines[nth].substr(lines[nth].find("channels") + 8));
        for (std::string word; in >> word;) {
            if (word == "-") {  // a connection that was never made
                out.emplace_back(0, 0);
                continue;
            }
            const auto slash = word.find('/');
            if (slash == std::string::npos) return {};
            out.emplace_back(std::stoull(word.substr(0, slash)), std::stoull(word.substr(slash + 1)));
        }
        return out;
    }
    std::string record() const { return content(dir / "_kyv.out"); }
};

struct Offer {
    const char* name;
    std::vector<std::string> server;  // the test server's options beyond the login
};

class BondingOver : public Bonding, public ::testing::WithParamInterface<Offer> {};

TEST_P(BondingOver, APushAndAPullUseEveryConnection) {
    std::vector<std::string> args{"--user", "alice", "--password", "pw"};
    args.insert(args.end(), GetParam().server.begin(), GetParam().server.end());
    test::ServerProcess server(dir / "server", args);
    ASSERT_NE(server.port, 0);
    make_tree(dir / "src");

    // The server starts once its ends of the connections are bound, but the client's end of one may start its
    // stages later still on a loaded machine: at 8 MB/s the push lasts some seconds, so that it is there to carry
    // its share.
    ProgramRun r = run("ksync", login({"--mcd=3", "--bwlimit=8000", "-a", "src/", at(server.port, "pushed")}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(record().find("EXIT 0 REASON 0000"), std::string::npos) << record();
    expect_same_tree(dir / "src", dir / "server/pushed");
    auto moved = channels(server, 0);
    ASSERT_EQ(moved.size(), 3u);
    // The server read each connection's share of the 24 MB beyond the negotiation.
    for (const auto& [read, written] : moved) EXPECT_GT(read, 100'000u);

    r = run("ksync", login({"--mcd=3", "-a", at(server.port, "pushed/"), "pulled"}));
    ASSERT_EQ(r.status, 0) << r.err;
    expect_same_tree(dir / "src", dir / "pulled");
    moved = channels(server, 1);
    ASSERT_EQ(moved.size(), 3u);
    for (const auto& [read, written] : moved) EXPECT_GT(written, 100'000u);
    EXPECT_EQ(server.lines_with("secondary bound").size(), 4u);
}

// A secondary connection joins once its own connect and login are done: a zulk one some tens of milliseconds after
// the others, and any of them later still on a loaded machine, later than a loopback transfer of this size takes.
// The server waits for every one before the transfer starts, so that each is there to carry its share.
INSTANTIATE_TEST_SUITE_P(
    Offers, BondingOver,
    ::testing::Values(Offer{"tcp", {"--channels", "3", "--await-secondaries"}},
                      Offer{"tcp_and_websocket", {"--secondary", "ws", "--secondary", "tcp", "--await-secondaries"}},
                      Offer{"websocket_and_zulk", {"--secondary", "ws", "--secondary", "zulk", "--await-secondaries"}}),
    [](const auto& info) { return std::string(info.param.name); });

// kyv bounds its bonded send window by ChannelBondingFilterOutboundCapacity: a window of 16 messages still carries
// the tree over both connections. ksync accepts the key and leaves the window alone.
TEST_F(Bonding, KyvBoundsTheSendWindowByTheConfiguredCapacity) {
    test::ServerProcess server(dir / "server",
                               {"--user", "alice", "--password", "pw", "--channels", "2", "--await-secondaries"});
    ASSERT_NE(server.port, 0);
    put("src/a.txt", "hello\n");
    put("src/b.bin", std::string(2'000'000, 'b'));
    const std::vector<std::string> keys{"--config-option", "ChannelBondingFilterOutboundCapacity 16", "--config-option",
                                        "ApplicationLog DEBUG"};
    auto args = keys;
    args.insert(args.end(), {"--mcd", "2", "-q", "-R", "src", at(server.port, "kyv")});
    ProgramRun r = run("kyv", login(args));
    ASSERT_EQ(r.status, 0) << r.err;
    expect_same_tree(dir / "src", dir / "server/kyv");
    EXPECT_NE(content(dir / "_kyv.diag").find("set_outbound_capacity 16\n"), std::string::npos);
    EXPECT_EQ(server.lines_with("secondary bound").size(), 1u);

    fs::remove(dir / "_kyv.diag");
    args = keys;
    args.insert(args.end(), {"--mcd=2", "-a", "src/", at(server.port, "ksync")});
    r = run("ksync", login(args));
    ASSERT_EQ(r.status, 0) << r.err;
    expect_same_tree(dir / "src", dir / "server/ksync");
    EXPECT_EQ(content(dir / "_kyv.diag").find("set_outbound_capacity"), std::string::npos);
}

// A server too old to bond is told once, on one line of standard output, and the copy goes on over one connection.
TEST_F(Bonding, AServerWithoutBondingIsNamedOnOneLine) {
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw", "--version", "1.4"});
    ASSERT_NE(server.port, 0);
    put("a.txt", "a");
    const ProgramRun r = run("kyv", login({"--mcd=2", "a.txt", at(server.port, "a.txt")}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "The server doesn't support a bonding of connections. Please use --mcd=1 or remove the option to "
              "continue.\n");
    EXPECT_EQ(content(dir / "server/a.txt"), "a");
}

TEST_F(Bonding, TheLimitStartsNoMoreConnectionsThanAsked) {
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw", "--channels", "4"});
    ASSERT_NE(server.port, 0);
    make_tree(dir / "src");
    const ProgramRun r = run("ksync", login({"--mcd=2", "-a", "src/", at(server.port, "pushed")}));
    ASSERT_EQ(r.status, 0) << r.err;
    expect_same_tree(dir / "src", dir / "server/pushed");
    const auto moved = channels(server, 0);
    ASSERT_EQ(moved.size(), 4u);
    EXPECT_EQ(server.lines_with("secondary bound").size(), 1u);
    EXPECT_EQ(moved[2], (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
    EXPECT_EQ(moved[3], (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
}

// A server that lets no secondary connection join: each is refused before it joins the bond, with the reason of a
// channel that would not take it (0xBFF5; 0xBFF3 is for a channel that could not be acquired), and the transfer runs
// on the primary alone.
TEST_F(Bonding, RefusedConnectionsLeaveTheTransferToThePrimary) {
    test::ServerProcess server(dir / "server",
                               {"--user", "alice", "--password", "pw", "--channels", "3", "--refuse-secondaries"});
    ASSERT_NE(server.port, 0);
    make_tree(dir / "src");
    const ProgramRun r = run("ksync", login({"--mcd=3", "-a", "src/", at(server.port, "pushed")}));
    ASSERT_EQ(r.status, 0) << r.err;
    expect_same_tree(dir / "src", dir / "server/pushed");
    const auto moved = channels(server, 0);
    ASSERT_EQ(moved.size(), 3u);
    EXPECT_GT(moved[0].first, 24'000'000u);
    EXPECT_EQ(moved[1], (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
    EXPECT_EQ(moved[2], (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
    EXPECT_EQ(server.lines_with("secondary refused reason=bff5").size(), 2u);
    EXPECT_TRUE(server.lines_with("secondary bound").empty());
}

// Every zulk connection of the bond takes the congestion mode the server answered, and tells that the one asked for
// is not used.
TEST_F(Bonding, ZulkConnectionsTakeTheAnsweredCongestionMode) {
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw", "--transport", "zulk",
                                                "--channels", "3", "--await-secondaries"});
    ASSERT_NE(server.port, 0);
    put(dir / "a.txt", "hello\n");
    const ProgramRun r =
        run("ksync", login({"--zulk", "--zulk-cong", "M", "--mcd=3", "a.txt", at(server.port, "a.txt")}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(content(dir / "server/a.txt"), "hello\n");
    const std::string text = "Your requested congestion mode of Zulk will not be used (requested=MODEST, actual=FAIR).";
    std::size_t told = 0;
    for (auto at = r.out.find(text); at != std::string::npos; at = r.out.find(text, at + 1)) ++told;
    EXPECT_EQ(told, 3u) << r.out;
    EXPECT_EQ(server.lines_with("secondary bound").size(), 2u);
}

TEST_F(Bonding, ACutConnectionEndsTheRunWithTheTransportFailure) {
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw", "--channels", "3",
                                                "--cut-secondary", "2000000", "--await-secondaries"});
    ASSERT_NE(server.port, 0);
    make_tree(dir / "src");
    make_tree(dir / "server/tree");
    for (const auto& args : {std::vector<std::string>{"-a", "src/", at(server.port, "pushed")},
                             std::vector<std::string>{"-a", at(server.port, "tree/"), "pulled"}}) {
        std::vector<std::string> all{"--mcd=3"};
        all.insert(all.end(), args.begin(), args.end());
        const ProgramRun r = run("ksync", login(all));
        EXPECT_EQ(r.status, 10) << r.err;
        const std::string text = record();
        EXPECT_TRUE(text.ends_with("REASON BFFC\n")) << text;
    }
    EXPECT_EQ(server.lines_with("secondary cut").size(), 2u);
}

}  // namespace
}  // namespace kyv::testing
