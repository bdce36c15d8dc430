// ksync and kyv against kyv-test-server over each transport: trees pushed and pulled arrive equal, also through a
// real HTTP proxy; the secure WebSocket checks the server's certificate; a refused login ends as a user sees it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../../server/login/server_process.h"
#include "../../transport/digest_proxy.h"
#include "../../transport/tinyproxy.h"
#include "../transfer/program_runner.h"
#include "zulk/relay.h"

namespace kyv::testing {
namespace {

class RemoteCopy : public ProgramTest {
  protected:
    // A small tree: a text file, an empty file, and a larger one in a subfolder that takes several chunks.
    void make_tree(const fs::path& top) const {
        put(top / "a.txt", "hello\n");
        put(top / "empty", "");
        std::string data(700'000, '\0');
        std::mt19937 random(7);
        for (char& c : data) c = static_cast<char>(random());
        put(top / "sub" / "b.bin", data);
    }
    static std::vector<std::string> login(std::uint16_t port, std::vector<std::string> args) {
        std::vector<std::string> all{"--password", "pw", "--config-option", "StrictHostKeyChecking no"};
        if (port == 0) all.clear();
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }
    static std::string at(std::uint16_t port, const std::string& path, const std::string& host = "127.0.0.1") {
        return "alice@" + host + ":" + std::to_string(port) + ":" + path;
    }
    static void expect_same_tree(const fs::path& a, const fs::path& b) {
        std::vector<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(a)) {
            const fs::path relative = fs::relative(e.path(), a);
            names.push_back(relative.string());
            ASSERT_TRUE(fs::exists(b / relative)) << relative;
            if (e.is_regular_file()) {
                EXPECT_EQ(content(e.path()), content(b / relative)) << relative;
            }
        }
        std::size_t count = 0;
        for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(b)) ++count;
        EXPECT_EQ(count, names.size()) << b;
    }
    std::string record() const { return content(dir / "_kyv.out"); }
};

struct Transport {
    const char* server;                // the test server's --transport
    std::vector<std::string> options;  // the programs' options for it
    const char* host = "127.0.0.1";    // the TLS server's certificate names "localhost"
};

class RemoteCopyOver : public RemoteCopy, public ::testing::WithParamInterface<Transport> {};

TEST_P(RemoteCopyOver, KsyncAndKyvPushAndPullATree) {
    const Transport t = GetParam();
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw", "--transport", t.server});
    ASSERT_NE(server.port, 0);
    make_tree(dir / "src");
    const auto with_transport = [&](std::vector<std::string> args) {
        args.insert(args.begin(), t.options.begin(), t.options.end());
        return login(server.port, args);
    };
    const auto at = [&](std::uint16_t port, const std::string& path) { return RemoteCopy::at(port, path, t.host); };

    ProgramRun r = run("ksync", with_transport({"-a", "src/", at(server.port, "pushed")}));
    ASSERT_EQ(r.status, 0) << r.err;
    expect_same_tree(dir / "src", dir / "server/pushed");
    EXPECT_NE(record().find("EXIT 0 REASON 0000"), std::string::npos) << record();

    r = run("ksync", with_transport({"-a", at(server.port, "pushed/"), "pulled"}));
    ASSERT_EQ(r.status, 0) << r.err;
    expect_same_tree(dir / "src", dir / "pulled");

    r = run("kyv", with_transport({"-R", "src", at(server.port, "kyv-pushed")}));
    ASSERT_EQ(r.status, 0) << r.err;
    expect_same_tree(dir / "src", dir / "server/kyv-pushed");
    EXPECT_NE(record().find("EXIT 0 REASON 0000"), std::string::npos) << record();

    fs::create_directories(dir / "kyv-pulled");
    r = run("kyv", with_transport({"-R", at(server.port, "kyv-pushed"), "kyv-pulled"}));
    ASSERT_EQ(r.status, 0) << r.err;
    expect_same_tree(dir / "src", dir / "kyv-pulled/kyv-pushed");
}

INSTANTIATE_TEST_SUITE_P(Transports, RemoteCopyOver,
                         ::testing::Values(Transport{"tcp", {}}, Transport{"zulk", {"--zulk"}},
                                           Transport{"ws", {"--ws"}},
                                           // The server's certificate is self-signed, for "localhost".
                                           Transport{"wss", {"--wss", "--wss-no-check-certificate"}}),
                         [](const auto& info) { return std::string(info.param.server); });

// Each cipher family the client may allow, alone, and compression: ksync pushes and kyv pulls the tree back under
// the suite the server reports.
struct Suite {
    const char* words;      // AcceptableCryptMethod
    int code;               // the suite the server must have chosen
    bool compress = false;  // -z
};

class RemoteCopyUnder : public RemoteCopy, public ::testing::WithParamInterface<Suite> {};

TEST_P(RemoteCopyUnder, KsyncPushesAndKyvPullsATree) {
    const Suite suite = GetParam();
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw"});
    ASSERT_NE(server.port, 0);
    make_tree(dir / "src");
    const auto under = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"--config-option", std::string("AcceptableCryptMethod ") + suite.words});
        if (suite.compress) args.insert(args.begin(), "-z");
        return login(server.port, args);
    };

    ProgramRun r = run("ksync", under({"-a", "src/", at(server.port, "pushed")}));
    ASSERT_EQ(r.status, 0) << r.err;
    expect_same_tree(dir / "src", dir / "server/pushed");

    fs::create_directories(dir / "pulled");
    r = run("kyv", under({"-R", at(server.port, "pushed"), "pulled"}));
    ASSERT_EQ(r.status, 0) << r.err;
    expect_same_tree(dir / "src", dir / "pulled/pushed");

    const std::string established = "established app_type=1 cipher=" + std::to_string(suite.code) +
                                    (suite.compress ? " compression=header+content" : " compression=none");
    EXPECT_EQ(server.lines_with(established).size(), 2u) << established;
}

INSTANTIATE_TEST_SUITE_P(Suites, RemoteCopyUnder,
                         ::testing::Values(Suite{"AES256/GCM", 51}, Suite{"AES128/GCM", 49},
                                           Suite{"AES128/CTR/VMAC", 41}, Suite{"AES128/CTR/VMAC64", 45},
                                           Suite{"AES128/CTR/HMAC", 37}, Suite{"AES128/CBC/VMAC", 25},
                                           Suite{"AES128/CBC/VMAC64", 29}, Suite{"AES256/CBC", 8},
                                           Suite{"AES128/CBC", 2}, Suite{"AES256/GCM", 51, true},
                                           Suite{"AES256/CBC", 8, true}, Suite{"AES128/CTR/VMAC", 41, true}),
                         [](const auto& info) {
                             std::string name = info.param.words;
                             for (char& c : name)
                                 if (c == '/') c = '_';
                             return name + (info.param.compress ? "_compressed" : "");
                         });

// A connection cut in mid-file (the server's first transfer only) is retried by --auto-rerun and --auto-resume, and
// the retry completes the copy with equal data.
struct Retry {
    const char* name;
    const char* program;
    const char* option;  // --auto-rerun, --auto-resume
    const char* keys;    // the prefix of its configuration keys
    bool push;
};

class RemoteCopyAfterACut : public RemoteCopy, public ::testing::WithParamInterface<Retry> {};

TEST_P(RemoteCopyAfterACut, IsFinishedByTheRetry) {
    const Retry retry = GetParam();
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw", "--cut-after", "300000"});
    ASSERT_NE(server.port, 0);
    const fs::path source = retry.push ? dir / "src" : dir / "server/tree";
    make_tree(source);
    const bool ksync = std::string(retry.program) == "ksync";
    // At once, and at most three times.
    std::vector<std::string> args{retry.option, "--config-option", std::string(retry.keys) + "TrialInterval 0",
                                  "--config-option", std::string(retry.keys) + "Trials 3"};
    fs::path arrived;
    if (retry.push) {
        args.insert(args.end(), {ksync ? "-a" : "-R", ksync ? "src/" : "src", at(server.port, "copy")});
        arrived = dir / "server/copy";
        if (!ksync) {
            // kyv copies into a folder that exists (a resumed run must find the same one).
            fs::create_directories(arrived);
            arrived /= "src";
        }
    } else {
        fs::create_directories(dir / "copy");
        args.insert(args.end(), {ksync ? "-a" : "-R", at(server.port, ksync ? "tree/" : "tree"), "copy"});
        arrived = ksync ? dir / "copy" : dir / "copy/tree";
    }
    const ProgramRun r = run(retry.program, login(server.port, args));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(server.lines_with("cut after 300000 bytes of file content").size(), 1u);
    EXPECT_NE(r.out.find(std::string("Retrying by ") + retry.option), std::string::npos) << r.out;
    expect_same_tree(source, arrived);
}

INSTANTIATE_TEST_SUITE_P(Retries, RemoteCopyAfterACut,
                         ::testing::Values(Retry{"KsyncPush", "ksync", "--auto-rerun", "AutoRerun", true},
                                           Retry{"KsyncPull", "ksync", "--auto-rerun", "AutoRerun", false},
                                           Retry{"KyvPush", "kyv", "--auto-resume", "AutoResume", true},
                                           Retry{"KyvPull", "kyv", "--auto-resume", "AutoResume", false}),
                         [](const auto& info) { return std::string(info.param.name); });

class RemoteCopyThroughProxy : public RemoteCopy, public ::testing::WithParamInterface<Transport> {};

// The proxy asks for credentials: the push answers the console's two questions, the pull names them in the proxy
// address. The default GCM suite binds the connection record to the server's port, not the proxy's.
TEST_P(RemoteCopyThroughProxy, KsyncPushesAndPulls) {
    const Transport t = GetParam();
    test::Tinyproxy proxy;
    if (!proxy.installed()) GTEST_SKIP() << "tinyproxy is not installed (scripts/packages lists it)";
    ASSERT_TRUE(proxy.ready());
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw", "--transport", t.server});
    ASSERT_NE(server.port, 0);
    make_tree(dir / "src");
    std::vector<std::string> args = t.options;
    args.insert(args.end(), {"--ws-proxy", proxy.address(), "-a", "src/", at(server.port, "pushed")});
    int answered = 0;
    const auto answer = [&](const std::string& out, const Typist& type) {
        if (answered == 0 && out.ends_with("Login as for an HTTP proxy (" + proxy.address() + ") of Tinyproxy:")) {
            type("u\n");
            answered = 1;
        } else if (answered == 1 && out.ends_with("Password for the proxy:")) {
            type.secret("p\n");
            answered = 2;
        }
    };
    const ProgramRun push = run_on_terminal("ksync", login(server.port, args), answer);
    ASSERT_EQ(push.status, 0) << push.out;
    EXPECT_EQ(answered, 2) << push.out;
    expect_same_tree(dir / "src", dir / "server/pushed");
    EXPECT_NE(server.wait_for("session 1 established app_type=1 cipher=51"), "");
    EXPECT_EQ(proxy.requests(), 3) << proxy.log();  // refused, asked for the realm, then with the credentials

    args = t.options;
    args.insert(args.end(), {"--ws-proxy", "u:p@" + proxy.address(), "-a", at(server.port, "pushed/"), "pulled"});
    const ProgramRun pull = run("ksync", login(server.port, args));
    ASSERT_EQ(pull.status, 0) << pull.err;
    expect_same_tree(dir / "src", dir / "pulled");
    EXPECT_NE(server.wait_for("session 2 established app_type=1 cipher=51"), "");
    // Credentials in the address wait until the proxy asks: refused, asked for its challenges, then with them.
    EXPECT_EQ(proxy.requests(), 6) << proxy.log();
}

// A proxy address of another scheme cannot be read: the run ends as a failed connection instead of going direct.
TEST_F(RemoteCopy, AProxyAddressOfAnotherSchemeEndsTheConnect) {
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw", "--transport", "ws"});
    ASSERT_NE(server.port, 0);
    put("src/a.txt", "hello\n");
    const struct {
        const char* proxy;
        const char* shown;  // in the notice, a password masked
    } cases[] = {{"socks5://127.0.0.1:1080", "socks5://127.0.0.1:1080"},
                 {"https://u:secret@127.0.0.1:3128", "https://u:***@127.0.0.1:3128"}};
    for (const auto& c : cases) {
        const ProgramRun r =
            run("ksync", login(server.port, {"--ws", "--ws-proxy", c.proxy, "-a", "src/", at(server.port, "pushed")}));
        EXPECT_EQ(r.status, 10) << c.proxy << r.out << r.err;
        EXPECT_NE(r.err.find(std::string("The proxy address cannot be read: ") + c.shown + "\n"), std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(dir / "server/pushed"));
    EXPECT_TRUE(server.lines_with("established").empty());
}

// Wrong credentials: asked once, refused again, and the run ends as a failed connection.
TEST_F(RemoteCopy, AProxyThatRefusesTheAnswerEndsTheRunAfterOneQuestion) {
    test::Tinyproxy proxy;
    if (!proxy.installed()) GTEST_SKIP() << "tinyproxy is not installed (scripts/packages lists it)";
    ASSERT_TRUE(proxy.ready());
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw", "--transport", "ws"});
    ASSERT_NE(server.port, 0);
    put("src/a.txt", "hello\n");
    int questions = 0;
    const ProgramRun r = run_on_terminal(
        "ksync", login(server.port, {"--ws", "--ws-proxy", proxy.address(), "-a", "src/", at(server.port, "pushed")}),
        [&](const std::string& out, const Typist& type) {
            if (out.ends_with("of Tinyproxy:")) {
                ++questions;
                type("u\n");
            } else if (out.ends_with("Password for the proxy:")) {
                type.secret("wrong\n");
            }
        });
    EXPECT_EQ(r.status, 10) << r.out;
    EXPECT_EQ(questions, 1) << r.out;
    EXPECT_NE(r.out.find("ksync: connect to host 127.0.0.1 port " + std::to_string(server.port) + ": "),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(fs::exists(dir / "server/pushed"));
}

// No answer to the proxy's login question (end of input) is a no: the password is not asked, the proxy gets no
// credentials, and the run ends as a failed connection.
TEST_F(RemoteCopy, EndOfInputAtTheProxyQuestionSendsNoCredentials) {
    test::Tinyproxy proxy;
    if (!proxy.installed()) GTEST_SKIP() << "tinyproxy is not installed (scripts/packages lists it)";
    ASSERT_TRUE(proxy.ready());
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw", "--transport", "ws"});
    ASSERT_NE(server.port, 0);
    put("src/a.txt", "hello\n");
    const ProgramRun r = run(
        "ksync", login(server.port, {"--ws", "--ws-proxy", proxy.address(), "-a", "src/", at(server.port, "pushed")}));
    EXPECT_EQ(r.status, 10) << r.out << r.err;
    EXPECT_NE(r.out.find("Login as for an HTTP proxy (" + proxy.address() + ") of Tinyproxy:"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Password for the proxy:"), std::string::npos) << r.out;
    EXPECT_EQ(proxy.requests(), 2) << proxy.log();  // refused, then asked for its challenges; nothing more
    EXPECT_FALSE(fs::exists(dir / "server/pushed"));
}

// A proxy that takes only Digest: the credentials of the address go by Digest and never by Basic, the scheme of the
// address in any case.
TEST_P(RemoteCopyThroughProxy, KsyncPushesThroughADigestProxy) {
    const Transport t = GetParam();
    test::DigestProxy proxy;
    ASSERT_NE(proxy.port(), 0);
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw", "--transport", t.server});
    ASSERT_NE(server.port, 0);
    make_tree(dir / "src");
    std::vector<std::string> args = t.options;
    args.insert(args.end(), {"--ws-proxy", " HTTP://u:p@" + proxy.address(), "-a", "src/", at(server.port, "pushed")});
    const ProgramRun push = run("ksync", login(server.port, args));
    ASSERT_EQ(push.status, 0) << push.out << push.err;
    expect_same_tree(dir / "src", dir / "server/pushed");
    EXPECT_GE(proxy.accepted(), 1);
    EXPECT_EQ(proxy.basic_seen(), 0);
    EXPECT_EQ(proxy.last_algorithm(), "SHA-256");
}

INSTANTIATE_TEST_SUITE_P(Transports, RemoteCopyThroughProxy,
                         ::testing::Values(Transport{"ws", {"--ws"}},
                                           Transport{"wss", {"--wss", "--wss-no-check-certificate"}}),
                         [](const auto& info) { return std::string(info.param.server); });

// The secure WebSocket checks the chain against the CA file and the name against the host, each unless a setting
// says otherwise. The test server's certificate is its own CA and names "localhost".
TEST_F(RemoteCopy, SecureWebSocketChecksTheCertificateUnlessToldOtherwise) {
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw", "--transport", "wss"});
    ASSERT_NE(server.port, 0);
    ASSERT_EQ(
        std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                     "-subj /CN=localhost -keyout '" +
                     (dir / "other.key").string() + "' -out '" + (dir / "other.pem").string() + "' >/dev/null 2>&1")
                        .c_str()),
        0);
    put("src/a.txt", "hello\n");
    const std::string right = "WSSCACertificateFile " + (dir / "server/.test-server-tls.crt").string();
    const std::string wrong = "WSSCACertificateFile " + (dir / "other.pem").string();
    struct Case {
        const char* host;
        std::vector<std::string> settings;
        bool copies;
    };
    const Case cases[] = {
        {"localhost", {right}, true},  {"localhost", {}, false},  // the system's trust store knows no such CA
        {"localhost", {wrong}, false}, {"localhost", {wrong, "WSSIgnoreUnknownCA yes"}, true},
        {"127.0.0.1", {right}, false}, {"127.0.0.1", {right, "WSSIgnoreCertificateCNInvalid yes"}, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::vector<std::string> args{"--wss"};
        for (const std::string& setting : c.settings) args.insert(args.end(), {"--config-option", setting});
        const std::string target = "copy" + std::to_string(++n);
        args.insert(args.end(), {"-a", "src/", RemoteCopy::at(server.port, target, c.host)});
        const ProgramRun r = run("ksync", login(server.port, args));
        const std::string where = std::string(c.host) + " " + (c.settings.empty() ? "" : c.settings.back());
        if (c.copies) {
            EXPECT_EQ(r.status, 0) << where << "\n" << r.err;
            EXPECT_EQ(content(dir / "server" / target / "a.txt"), "hello\n") << where;
        } else {
            EXPECT_EQ(r.status, 10) << where << "\n" << r.err;
            EXPECT_NE(r.err.find("ksync: connect to host " + std::string(c.host) + " port " +
                                 std::to_string(server.port) + ": "),
                      std::string::npos)
                << where << "\n"
                << r.err;
            EXPECT_FALSE(fs::exists(dir / "server" / target)) << where;
        }
    }
}

// A server that signs its key with a certificate is trusted through the CA file: the file named by
// CACertificateFile, else cacert.pem in the system folder, read once when the program sets up. Its first
// self-issued certificate is the anchor, a version 1 root (no extensions, as "openssl x509 -req -signkey" makes
// it) as well as a version 3 one. A damaged CA file ends the set-up, whatever server is met.
TEST_F(RemoteCopy, TheServerCertificateIsCheckedAgainstTheCaFileReadAtSetUp) {
    const auto openssl = [&](const std::string& arguments) {
        ASSERT_EQ(std::system(("cd '" + dir.string() + "' && openssl " + arguments + " >/dev/null 2>&1").c_str()), 0)
            << arguments;
    };
    put("ca.ext", "basicConstraints=critical,CA:TRUE\n");
    // A root of each version, an intermediate CA under it and the server's certificate under that; the server
    // presents its certificate and the intermediate.
    for (const std::string root : {"v1", "v3"}) {
        if (root == "v1") {
            openssl("req -new -newkey rsa:2048 -nodes -subj '/CN=Root v1' -keyout v1.key -out v1.csr");
            openssl("x509 -req -days 2 -in v1.csr -signkey v1.key -out v1.pem");
        } else {
            openssl(
                "req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Root v3' -addext "
                "basicConstraints=critical,CA:TRUE -keyout v3.key -out v3.pem");
        }
        openssl("req -new -newkey rsa:2048 -nodes -subj '/CN=Intermediate' -keyout " + root + "i.key -out " + root +
                "i.csr");
        openssl("x509 -req -days 2 -in " + root + "i.csr -CA " + root + ".pem -CAkey " + root +
                ".key -CAcreateserial -extfile ca.ext -out " + root + "i.pem");
        openssl("req -new -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout " + root + "s.key -out " + root +
                "s.csr");
        openssl("x509 -req -days 2 -in " + root + "s.csr -CA " + root + "i.pem -CAkey " + root +
                "i.key -CAcreateserial -out " + root + "s.pem");
        put(root + "chain.pem", content(dir / (root + "s.pem")) + content(dir / (root + "i.pem")));
        ASSERT_EQ(std::system(("cd '" + dir.string() + "' && openssl verify -CAfile " + root + ".pem -untrusted " +
                               root + "i.pem " + root + "s.pem >/dev/null 2>&1")
                                  .c_str()),
                  0);
    }
    put("damaged.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
    put("src/a.txt", "hello\n");
    const auto signed_by = [&](const std::string& root) {
        return std::vector<std::string>{"--user",
                                        "alice",
                                        "--password",
                                        "pw",
                                        "--certificate",
                                        (dir / (root + "chain.pem")).string(),
                                        "--certificate-key",
                                        (dir / (root + "s.key")).string()};
    };
    test::ServerProcess v1_server(dir / "server1", signed_by("v1"));
    test::ServerProcess v3_server(dir / "server3", signed_by("v3"));
    test::ServerProcess keyed_server(dir / "keyed", {"--user", "alice", "--password", "pw"});
    ASSERT_NE(v1_server.port, 0);
    ASSERT_NE(v3_server.port, 0);
    ASSERT_NE(keyed_server.port, 0);
    const auto ca = [&](const std::string& file) { return "CACertificateFile " + (dir / file).string(); };
    struct Case {
        const char* program;
        char server;  // '1' and '3': signed under that root; 'k': known by its host key
        std::vector<std::string> settings;
        const char* system_ca;  // copied to the system folder's cacert.pem
        int status;
    };
    const Case cases[] = {
        {"ksync", '1', {ca("v1.pem")}, nullptr, 0},
        {"ksync", '3', {ca("v3.pem")}, nullptr, 0},
        {"ksync", '1', {}, "v1.pem", 0},
        {"ksync", '3', {}, nullptr, 4},              // no CA file anywhere
        {"ksync", '3', {ca("v1.pem")}, nullptr, 4},  // another root
        {"ksync", '3', {"IgnoreUnknownCA yes"}, nullptr, 0},
        {"ksync", '3', {ca("damaged.pem")}, nullptr, 255},
        {"ksync", 'k', {ca("damaged.pem")}, nullptr, 255},
        {"kyv", 'k', {}, "damaged.pem", 189},
    };
    int n = 0;
    for (const Case& c : cases) {
        if (c.system_ca)
            fs::copy_file(dir / c.system_ca, dir / "sys/cacert.pem", fs::copy_options::overwrite_existing);
        else
            fs::remove(dir / "sys/cacert.pem");
        std::vector<std::string> args;
        for (const std::string& setting : c.settings) args.insert(args.end(), {"--config-option", setting});
        const std::string target = "copy" + std::to_string(++n);
        const test::ServerProcess& server = c.server == '1' ? v1_server : c.server == '3' ? v3_server : keyed_server;
        const fs::path root = dir / (c.server == '1' ? "server1" : c.server == '3' ? "server3" : "keyed");
        const bool ksync = std::string(c.program) == "ksync";
        if (ksync) args.push_back("-a");
        args.insert(args.end(), {ksync ? "src/" : "src/a.txt", at(server.port, target)});
        const ProgramRun r = run(c.program, login(server.port, args));
        EXPECT_EQ(r.status, c.status) << n << "\n" << r.err;
        EXPECT_EQ(fs::exists(ksync ? root / target / "a.txt" : root / target), c.status == 0) << n;
        if (c.status == 4) {
            EXPECT_NE(r.err.find("ksync error: client-server negotiation error (code 4) [protocol=2.3.1]\n"),
                      std::string::npos)
                << n << "\n"
                << r.err;
        }
        if (c.status == 255 || c.status == 189) {
            EXPECT_NE(r.err.find(std::string(c.program) + ": setting up input properties failed\n"), std::string::npos)
                << n << "\n"
                << r.err;
        }
    }
}

// --bwlimit and the rate keys limit the session and each connection, in bits per second (the log shows the limits
// set; a limited run is not timed here).
// A temporary file of atomic-like saving in the way: a pull names it by its whole path, a push as lying beside the
// destination on the server; the option that replaces it lets both through.
TEST_F(RemoteCopy, KyvNamesATemporaryFileInTheWayOfAPushAndAPull) {
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw"});
    ASSERT_NE(server.port, 0);
    put("s/a", "new a");
    put("server/in/a.tmp", "left behind");
    put("server/out/b", "new b");
    put("d/b.tmp", "left behind");
    const std::vector<std::string> als{"--config-option", "AtomicLikeSaving yes .tmp NONE"};
    const auto with = [&](std::vector<std::string> args) {
        args.insert(args.begin(), als.begin(), als.end());
        return login(server.port, args);
    };
    const std::string tail = ": --overwrite-als-temp-file lets the run replace it\n";
    ProgramRun r = run("kyv", with({"s/a", at(server.port, "in/")}));
    EXPECT_EQ(r.status, 90);
    EXPECT_NE(r.err.find("kyv: a temporary file of atomic-like saving, a.tmp beside the destination, is in the way "
                         "of copying " +
                         (dir / "s/a").string() + tail),
              std::string::npos)
        << r.err;
    r = run("kyv", with({at(server.port, "out/b"), "d/"}));
    EXPECT_EQ(r.status, 90);
    EXPECT_NE(r.err.find("kyv: a temporary file of atomic-like saving, " + (dir / "d/b.tmp").string() +
                         ", is in the way of copying " + (dir / "d/b").string() + tail),
              std::string::npos)
        << r.err;

    EXPECT_EQ(run("kyv", with({"--overwrite-als-temp-file", "s/a", at(server.port, "in/")})).status, 0);
    EXPECT_EQ(content(dir / "server/in/a"), "new a");
    EXPECT_EQ(run("kyv", with({"--overwrite-als-temp-file", at(server.port, "out/b"), "d/"})).status, 0);
    EXPECT_EQ(content(dir / "d/b"), "new b");
}

TEST_F(RemoteCopy, RateLimitsReachTheSession) {
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw"});
    ASSERT_NE(server.port, 0);
    put("src/a.txt", "hello\n");
    struct Case {
        std::vector<std::string> options;
        std::string logged;
    };
    const Case cases[] = {
        {{"--bwlimit=1000"}, "setup_bwmgt sess send=8192000, recv=8192000,"},
        {{"--config-option", "MaxSendRate 2M", "--config-option", "MaxReceiveRate 3M"},
         "setup_bwmgt sess send=16777216, recv=25165824,"},
        {{"--config-option", "MaxConnectionSendRate 1M"}, "setup_bwmgt conn send=8388608, recv=100000000000,"},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::error_code ignored;
        fs::remove(dir / "_kyv.diag", ignored);
        std::vector<std::string> args{"--config-option", "ApplicationLog DEBUG"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const std::string target = "rated" + std::to_string(++n);
        args.insert(args.end(), {"-a", "src/", at(server.port, target)});
        const ProgramRun r = run("ksync", login(server.port, args));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(content(dir / "server" / target / "a.txt"), "hello\n");
        EXPECT_NE(content(dir / "_kyv.diag").find(c.logged), std::string::npos) << c.logged;
    }
}

// The Hello's log line gives the length of the protected key that it carries first, which follows the server's
// exchange key: 256 bytes for 2048 bits, 384 for 3072.
TEST_F(RemoteCopy, TheHelloLogsTheLengthOfItsProtectedKey) {
    put("a.txt", "a");
    for (const auto& [bits, logged] : {std::pair{"2048", "256"}, std::pair{"3072", "384"}}) {
        test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw", "--exchange-bits", bits});
        ASSERT_NE(server.port, 0);
        std::error_code ignored;
        fs::remove(dir / "_kyv.diag", ignored);
        const ProgramRun r =
            run("kyv", login(server.port, {"--config-option", "ApplicationLog DEBUG", "a.txt", at(server.port, "a")}));
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string line = std::string("next_hello_msg shared_key_len=") + logged + "\n";
        EXPECT_NE(content(dir / "_kyv.diag").find(line), std::string::npos) << bits;
    }
}

// ksync --stats counts the file content that crossed, on a push as on a pull; a second push, with nothing to send,
// counts none.
TEST_F(RemoteCopy, KsyncStatsCountTheContentBothWays) {
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw"});
    ASSERT_NE(server.port, 0);
    make_tree(dir / "src");  // 6 + 0 + 700,000 bytes
    struct Case {
        std::vector<std::string> args;
        std::string counted;
    };
    const Case cases[] = {
        {{"src/", at(server.port, "stats")}, "700,006"},
        {{at(server.port, "stats/"), "pulled"}, "700,006"},
        {{"src/", at(server.port, "stats")}, "0"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"-a", "--stats"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProgramRun r = run("ksync", login(server.port, args));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("\nTotal transferred file size: " + c.counted + "\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\ntotal size is " + c.counted + " speedup is "), std::string::npos) << r.out;
    }
    expect_same_tree(dir / "src", dir / "pulled");
}

// Ctrl-C at the terminal during a push (slowed by --bwlimit) ends ksync at once, as a user sees it.
TEST_F(RemoteCopy, CtrlCEndsARunningPush) {
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw"});
    ASSERT_NE(server.port, 0);
    put("src/big", std::string(8'000'000, 'x'));
    bool typed = false;
    const ProgramRun r = run_on_terminal(
        "ksync", login(server.port, {"-a", "--progress", "--bwlimit=1000", "src/", at(server.port, "slow")}),
        [&](const std::string& out, const Typist& type) {
            if (!typed && out.find("% ") != std::string::npos && out.find("big") != std::string::npos) {
                typed = true;
                type("\x03");
            }
        });
    EXPECT_TRUE(typed) << r.out;
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_NE(r.out.find("ksync: Application aborted"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ksync error: unexplained error (code 255)"), std::string::npos) << r.out;
    const std::string rec = record();
    EXPECT_TRUE(rec.ends_with("EXIT 99 REASON 9FFD\n")) << rec;
}

// The zulk options of the programs reach the wire. A relay stands in front of the server: --udp names its UDP port
// while the host's port stays the virtual port; with --zulk the relay's port is both, and the server takes
// sessions on that virtual port. For each push the relay sees the MSS in the longest data datagram, the receive
// buffer in the window of the client's reports and the send buffer as a bound on the data in flight.
TEST_F(RemoteCopy, ZulkOptionsReachTheWire) {
    struct Case {
        std::vector<std::string> options;  // "R" stands for the relay's port
        bool by_udp;
        std::size_t largest;
        std::uint64_t window;
        std::uint64_t outstanding_at_most;  // 0: not bounded by the case
        const char* refused;                // the congestion mode the server does not grant, if any
    };
    // An MSS below the server's own 1,236 gives way to the larger one of the server's reports, so the cases raise it.
    const Case cases[] = {
        {{"--udp", "R:FAIR:32K:3M:1400"}, true, 1'416, 3u << 20, 32u << 10, nullptr},
        {{"--udp", "R:A:D:D:D"}, true, 1'252, 209'715'200, 0, "AGGRESSIVE"},
        {{"--zulk", "--zulk-mss", "1300", "--zulk-rcvbuf", "2000000", "--zulk-sndbuf", "40000"},
         false,
         1'316,
         2'000'000,
         40'000,
         nullptr},
        {{"--zulk", "--zulk-cong", "M"}, false, 1'252, 209'715'200, 0, "MODEST"},
    };
    make_tree(dir / "src");
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options[1]);
        zulk::test::Relay relay(0, {.delay_us = 10'000});
        const std::string relay_port = std::to_string(relay.port());
        std::vector<std::string> server_args{"--user", "alice", "--password", "pw", "--transport", "zulk"};
        if (!c.by_udp) server_args.insert(server_args.end(), {"--virtual-port", relay_port});
        test::ServerProcess server(dir / ("server" + std::to_string(++n)), server_args);
        ASSERT_NE(server.port, 0);
        relay.retarget(server.port);
        std::vector<std::string> args = c.options;
        for (std::string& a : args)
            if (a.starts_with("R")) a.replace(0, 1, relay_port);
        const std::uint16_t host_port = c.by_udp ? server.port : relay.port();
        args.insert(args.end(), {"-a", "src/", at(host_port, "pushed")});
        const ProgramRun r = run("ksync", login(host_port, args));
        ASSERT_EQ(r.status, 0) << r.err;
        expect_same_tree(dir / "src", dir / ("server" + std::to_string(n)) / "pushed");
        const zulk::test::RelayObservation seen = relay.observed();
        EXPECT_EQ(seen.largest_data, c.largest);
        EXPECT_EQ(seen.client_window, c.window);
        if (c.outstanding_at_most != 0) {
            EXPECT_LE(seen.most_outstanding, c.outstanding_at_most);
        }
        const std::string said = r.out + r.err;
        if (c.refused != nullptr) {
            EXPECT_NE(said.find(std::string("Your requested congestion mode of Zulk will not be used (requested=") +
                                c.refused + ", actual=FAIR)."),
                      std::string::npos)
                << said;
        } else {
            EXPECT_EQ(said.find("Your requested congestion mode"), std::string::npos) << said;
        }
    }
}

// A server that names an entry "..\\evil" aims above the destination: the run ends with 23, and nothing is written
// outside it.
// A server given its root as a relative path serves that folder, for a push and a pull alike.
TEST_F(RemoteCopy, AServerRootGivenRelativeIsServed) {
    put("start/served/d/old.txt", "old");
    test::ServerProcess server("served", {"--user", "alice", "--password", "pw"}, dir / "start");
    ASSERT_NE(server.port, 0);
    put("a.txt", "new");
    ProgramRun r = run("kyv", login(server.port, {"a.txt", at(server.port, "d")}));
    ASSERT_EQ(r.status, 0) << r.err << record();
    EXPECT_EQ(content(dir / "start/served/d/a.txt"), "new");
    r = run("kyv", login(server.port, {at(server.port, "d/old.txt"), "got.txt"}));
    ASSERT_EQ(r.status, 0) << r.err << record();
    EXPECT_EQ(content(dir / "got.txt"), "old");
}

TEST_F(RemoteCopy, APathAboveTheDestinationIsRefused) {
    put("server/tree/good", "good");
    put("server/tree/evil", "evil");
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw", "--send-as", "evil=..\\evil"});
    ASSERT_NE(server.port, 0);
    fs::create_directories(dir / "pulled");
    const ProgramRun r = run("ksync", login(server.port, {"-a", at(server.port, "tree/"), "pulled"}));
    EXPECT_EQ(r.status, 23) << r.err;
    EXPECT_FALSE(fs::exists(dir / "evil"));
    for (const auto& e : fs::recursive_directory_iterator(dir / "pulled")) {
        EXPECT_NE(content(e.path()), "evil") << e.path();
    }
}

// A pull that mirrors, in each deletion mode: what the server does not hold is deleted here, children before their
// directory, and what this side protects stays.
TEST_F(RemoteCopy, KsyncPullWithDeleteRemovesWhatTheServerLacks) {
    put("server/tree/a", "a");
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw"});
    ASSERT_NE(server.port, 0);
    for (const char* mode : {"--delete", "--delete-before", "--delete-delay", "--delete-after"}) {
        SCOPED_TRACE(mode);
        fs::remove_all(dir / "pulled");
        put("pulled/a", "a");
        put("pulled/old/x", "x");
        put("pulled/keep1", "k");
        const ProgramRun r =
            run("ksync", login(server.port, {"-a", mode, "--filter", "P keep*", at(server.port, "tree/"), "pulled"}));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(content(dir / "pulled/a"), "a");
        EXPECT_EQ(content(dir / "pulled/keep1"), "k");
        EXPECT_FALSE(fs::exists(dir / "pulled/old"));
        // The deletions, in the order recorded: the directory after what it held.
        std::vector<std::string> deleted;
        std::istringstream records(record());
        for (std::string line; std::getline(records, line);) {
            if (line.starts_with("OK 2C0C FS ")) deleted.push_back(line.substr(line.rfind("/pulled/")));
        }
        EXPECT_EQ(deleted, (std::vector<std::string>{"/pulled/old/x", "/pulled/old"})) << record();
    }
}

TEST_F(RemoteCopy, AWrongPasswordEndsKsyncWithTheAuthenticationFailure) {
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw"});
    ASSERT_NE(server.port, 0);
    make_tree(dir / "src");
    const ProgramRun r = run("ksync", {"--password", "wrong", "--config-option", "StrictHostKeyChecking no", "-a",
                                       "src/", at(server.port, "pushed")});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("ksync: Authentication failed\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("ksync error: unexplained error (code 255) [client=1.5.5, protocol=2.3.1]\n"),
              std::string::npos)
        << r.err;
    const std::string text = record();
    EXPECT_TRUE(text.ends_with("EXIT 72 REASON 9008\n")) << text;
    EXPECT_FALSE(fs::exists(dir / "server/pushed"));
}

// A transfer that checks contents by digest, in a session that settles on the digest NONE, is refused before
// anything moves, remote or local, with the failed negotiation.
TEST_F(RemoteCopy, AContentCheckWithTheDigestNoneIsRefused) {
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw"});
    ASSERT_NE(server.port, 0);
    make_tree(dir / "src");
    const std::vector<std::string> none{"--config-option", "AcceptableDigestMethod NONE"};
    const auto with_none = [&](std::vector<std::string> args) {
        args.insert(args.begin(), none.begin(), none.end());
        return args;
    };
    ProgramRun r = run("kyv", login(server.port, with_none({"-y", "src/a.txt", at(server.port, "checked")})));
    EXPECT_EQ(r.status, 79) << r.err;
    EXPECT_NE(r.err.find("kyv: Negotiation failed about running configuration\n"), std::string::npos) << r.err;
    EXPECT_TRUE(record().ends_with("EXIT 79 REASON 9009\n")) << record();
    EXPECT_FALSE(fs::exists(dir / "server/checked"));

    r = run("ksync", with_none({"-r", "-c", "src/", "copied/"}));
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_NE(r.err.find("ksync: Negotiation failed about running configuration\n"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "copied"));

    // The digest that the client offers by default checks the same file.
    r = run("kyv", login(server.port, {"-y", "src/a.txt", at(server.port, "checked")}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(content(dir / "server/checked"), "hello\n");
}

// A server whose answer to the Hello carries its version and its challenge twice, a false copy first: the client
// reads each by its later copy, logs in and copies.
TEST_F(RemoteCopy, ABodyThatTheServerSendsTwiceIsReadByItsLaterCopy) {
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw", "--repeat-bodies"});
    ASSERT_NE(server.port, 0);
    make_tree(dir / "src");
    ProgramRun r = run("ksync", login(server.port, {"-a", "src/", at(server.port, "pushed")}));
    ASSERT_EQ(r.status, 0) << r.err;
    expect_same_tree(dir / "src", dir / "server/pushed");
    r = run("kyv", login(server.port, {at(server.port, "pushed/a.txt"), "back.txt"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(content(dir / "back.txt"), "hello\n");
}

// A push names where it lands: an empty remote path gives the sending side no destination, and the transfer is
// refused before anything moves; "." is the server's current folder.
TEST_F(RemoteCopy, APushToAnEmptyRemotePathIsRefused) {
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw"});
    ASSERT_NE(server.port, 0);
    make_tree(dir / "src");
    for (const char* program : {"ksync", "kyv"}) {
        SCOPED_TRACE(program);
        ProgramRun r = run(program, login(server.port, {"src/a.txt", at(server.port, "")}));
        EXPECT_EQ(r.status, std::string(program) == "ksync" ? 4 : 79) << r.err;
        EXPECT_NE(r.err.find("Negotiation failed about running configuration\n"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir / "server/a.txt"));
    }
    ProgramRun r = run("ksync", login(server.port, {"src/a.txt", at(server.port, ".")}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(content(dir / "server/a.txt"), "hello\n");
}
}  // namespace
}  // namespace kyv::testing
