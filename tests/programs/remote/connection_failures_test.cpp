// A connection that cannot be made says why: a host name that does not resolve, a closed WebSocket port, a
// certificate the client refuses, a proxy that refuses the credentials. Each ends as a failed connection.
#include <netdb.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../server/login/server_process.h"
#include "../../transport/digest_proxy.h"
#include "../transfer/program_runner.h"

namespace kyv::testing {
namespace {

// Runs the programs against targets that cannot be reached and compares exit status and the start
// of standard error with a line built beforehand. The first test asks this machine's own resolver
// for its wording, so the expected text follows the system instead of being fixed. The second
// starts a TLS server and a digest proxy, picks a port without a listener, and then tries one
// WebSocket failure per row. In both tests the expected line names the target host and port,
// followed by the reason.
class ConnectionFailures : public ProgramTest {
  protected:
    static bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
    // What the resolver of this machine says of `host`; empty when it finds the host.
    static std::string resolver_says(const std::string& host) {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        // The port is given as a number, so a failure here concerns the host and not an unknown
        // service name.
        const int result = ::getaddrinfo(host.c_str(), "874", &hints, &list);
        // The list is filled in only on success, so only this branch frees it.
        if (result == 0) {
            ::freeaddrinfo(list);
            return {};
        }
        return ::gai_strerror(result);
    }
    // A loopback port that nothing listens on (it was free a moment ago).
    static std::uint16_t closed_port() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays zero, which asks the kernel to choose a free one; getsockname then writes
        // the choice back into this structure.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        ::close(fd);
        return ntohs(a.sin_port);
    }
};

TEST_F(ConnectionFailures, AHostThatDoesNotResolveIsNamedWithTheResolversWords) {
    const std::string host = "no-such-host.invalid";
    const std::string why = resolver_says(host);
    // Some resolvers answer for every name; without a failure there is no wording to compare.
    if (why.empty()) GTEST_SKIP() << host << " resolves here";
    put("f", "x");
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string line;
        int status;
    };
    const std::string at = "alice@" + host + ":";
    const std::string connect = "connect to host " + host + " port 874";
    // The operands carry no port, so 874 must come from the program. ksync differs from the others
    // in two ways: status 10 instead of 71, and no space before the colon that precedes the
    // reason.
    const Case cases[] = {
        {"kyv", {"f", at + "up"}, "kyv: " + connect + " : " + why + "\n", 71},
        {"krm", {at + "x"}, "krm: " + connect + " : " + why + "\n", 71},
        {"kpwd", {at}, "kpwd: " + connect + " : " + why + "\n", 71},
        {"kyv-ls", {at + "x"}, "kyv-ls: " + connect + " : " + why + "\n", 71},
        {"ksync", {"f", at + "up"}, "ksync: " + connect + ": " + why + "\n", 10},
    };
    for (const Case& c : cases) {
        const ProgramRun r = run(c.program, login(c.args));
        EXPECT_EQ(r.status, c.status) << c.program << r.err;
        EXPECT_TRUE(r.err.starts_with(c.line)) << r.err;
        EXPECT_FALSE(has(r.err, "Connection refused")) << r.err;
    }
}

TEST_F(ConnectionFailures, AWebSocketConnectSaysWhatItMet) {
    put("f", "x");
    test::ServerProcess wss(dir / "server", {"--user", "alice", "--password", "pw", "--transport", "wss"});
    ASSERT_NE(wss.port, 0);
    test::DigestProxy proxy({"SHA-256"});
    ASSERT_NE(proxy.port(), 0);
    // Picked after the server and the proxy have their ports, so neither can be given this one.
    const std::uint16_t closed = closed_port();
    struct Case {
        std::vector<std::string> options;
        std::uint16_t port;
        std::string host;
        std::string ending;
    };
    const Case cases[] = {
        {{"--ws"}, closed, "127.0.0.1", " : Unable to connect\n"},
        {{"--wss"}, wss.port, "localhost", " : certificate verify failed: self-signed certificate\n"},
        {{"--ws", "--ws-proxy", "u:wrong@" + proxy.address()},
         closed,
         "127.0.0.1",
         " : the proxy refused: 407 Proxy Authentication Required\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"f", "alice@" + c.host + ":" + std::to_string(c.port) + ":up"});
        const ProgramRun r = run("kyv", login(args));
        EXPECT_EQ(r.status, 71) << r.err;
        const std::string line = "kyv: connect to host " + c.host + " port " + std::to_string(c.port) + c.ending;
        EXPECT_TRUE(r.err.starts_with(line)) << c.options.front() << " " << r.err;
        EXPECT_FALSE(has(r.err, "Invalid argument")) << r.err;
    }
}

}  // namespace
}  // namespace kyv::testing
