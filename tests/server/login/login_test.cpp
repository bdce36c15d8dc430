// Login and host trust against kyv-test-server over TCP: the client's session with its real security negotiates
// with the server session, which checks the credentials and reports what it saw.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <fstream>
#include <functional>

#include "auth/client_security.h"
#include "auth/prompt_handlers.h"
#include "auth/terminal_session.h"
#include "auth/test_keys.h"
#include "base/exception.h"
#include "base/system.h"
#include "base/terminal_logger.h"
#include "proto/session/client_session.h"
#include "runtime/log_capture.h"
#include "runtime/text.h"
#include "server_process.h"
#include "transport/connect.h"
#include "transport/tcp_util.h"
#include "transport/ws_connect.h"
#include "transport/ws_util.h"
#include "transport/zulk_util.h"

namespace kyv::test {
namespace {

using namespace kyv::proto;

// Answers the host-key question and counts how often it was asked.
struct HostKeyAnswer final : KyvpKnownHostsKeyConfirmationEventHandler {
    bool accept = true;
    int asked = 0;
    bool changed = false;
    std::unique_ptr<KyvpKnownHostsKeyConfirmationEventResponse> respond(
        KyvpKnownHostsKeyConfirmationEvent& e) override {
        ++asked;
        changed = e.changed;
        return KyvpKnownHostsKeyConfirmationEventResponse::create(accept);
    }
};

std::string pem_of(const ivra::IvraPrivateKey& key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key.handle(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

std::string public_pem_of(const ivra::IvraPrivateKey& key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key.handle());
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

class Login : public ::testing::Test {
  protected:
    void SetUp() override {
        KyvSystem::create_instance(false);
        KyvTerminalLogger::initialize();
    }

    std::filesystem::path dir = fresh_directory("server-login");
    std::filesystem::path home = dir / "client";
    HostKeyAnswer answer;
    std::vector<std::wstring> prompts;
    std::optional<std::wstring> typed;  // what the pass-phrase prompt answers
    bool console_prompts = false;       // the console's own pass-phrase question instead

    auth::ClientSecuritySettings settings() {
        std::filesystem::create_directories(home);
        return {.host = L"127.0.0.1",
                .switches = {.pam_auth = true, .local_password_auth = true},
                .strict_host_key_checking = StrictHostKeyChecking::ask,
                .host_key_handler = &answer,
                .home = ivra::text::from_utf8(home.string())};
    }

    // Negotiates one session; the failure reason, or 0 when it was established.
    std::uint16_t login(std::uint16_t port, auth::ClientSecuritySettings s, const std::wstring& password,
                        const std::string& transport_word = "tcp") {
        auto p = std::make_unique<KyvpSessionProperties>();
        p->app_type = 1;
        p->encodings = {65001};
        p->digest_algs = {7};
        p->ciphers = {49};
        p->cipher_flags = 0xC0;
        p->host = s.host;
        p->username = L"alice";
        p->username_bytes = KyvpString(5, reinterpret_cast<const std::uint8_t*>("alice"));
        p->passphrase = ivra::SecretText(password);
        p->num_pw_prompts = 3;
        // What the programs' negotiation decides from the agent and the server; here the settings say it.
        p->key_agent_auth = s.credentials.key_agent_auth;
        p->ident_bound_agent = s.credentials.ident_bound_agent;
        p->passphrase_handler = [this](const std::wstring& host, const std::wstring& user, const std::wstring& word,
                                       const std::wstring& message) -> std::optional<ivra::SecretText> {
            prompts.push_back(word);
            if (console_prompts) {
                KyvpPassphraseInputEvent e;
                e.host = host;
                e.user = user;
                e.prompt = word;
                e.message = message;
                auto r = auth::KyvpPassphraseInputEventDefaultHandler::instance().handle(e);
                return static_cast<KyvpPassphraseInputEventResponse&>(*r).get_value();
            }
            if (!typed) return std::nullopt;
            return ivra::SecretText(*typed);
        };
        auto security = auth::KyvpClientSecurity::create(std::move(s));
        std::unique_ptr<KyvtTransportUtil> transport;
        BindingKind kind = BindingKind::tcp;
        if (transport_word == "zulk") {
            const std::int32_t handle = KyvnEndPointUtility::connect_zulk(L"127.0.0.1", port, 10, port, L"", 1 << 22,
                                                                          1 << 22, -1, false, 0, nullptr, nullptr);
            transport = std::make_unique<KyvtZulkUtil>(handle, nullptr);
            kind = BindingKind::zulk;
        } else if (transport_word == "ws" || transport_word == "wss") {
            const bool secure = transport_word == "wss";
            const WebSocketConnectOptions options{
                .secure = secure, .ignore_name = true, .ignore_chain = true, .direct = true};
            const std::int32_t session =
                KyvnEndPointWebSocketUtility::connect(L"127.0.0.1", port, options, 10, nullptr, nullptr);
            transport = std::make_unique<KyvtWebSocketUtil>(session, secure);
            kind = BindingKind::websocket;
        } else {
            transport = std::make_unique<KyvtSocketUtil>(
                KyvnEndPointUtility::connect_tcp(L"127.0.0.1", port, 10, 0, nullptr, nullptr));
        }
        KyvtTxCtrlEndPoint endpoint(std::move(transport));
        KyvpEndPointPort net(endpoint, kind, port);
        KyvpSession client(KyvpSessionHandler::create_client(std::move(p), std::move(security)), net, nullptr, nullptr);
        std::uint16_t reason = 0;
        try {
            client.negotiate();
        } catch (const KyvpException& e) {
            reason = code(e.get_code());
        }
        endpoint.close();
        return reason;
    }

    std::string known_hosts() {
        std::ifstream in(home / "_kyv" / "known_hosts");
        return {std::istreambuf_iterator<char>(in), {}};
    }
};

TEST_F(Login, PasswordLoginRecordsTheHostKeyAndProtectsKeysAndUserName) {
    ServerProcess server(dir / "server", {"--user", "alice", "--password", "abc"});
    ASSERT_NE(server.port, 0);
    EXPECT_EQ(login(server.port, settings(), L"abc"), 0);
    EXPECT_NE(server.wait_for("login ok user=alice"), "");
    // A 2048-bit exchange key: the master key body carries 256 key bytes, the data key body 288; the user name
    // travels sealed in 104 bytes.
    const std::string hello = server.wait_for("hello ");
    EXPECT_NE(hello.find("key_bodies=80090100,40090120"), std::string::npos) << hello;
    EXPECT_NE(hello.find("user=alice user_bytes=104 protected=1 head=0101002000000020"), std::string::npos) << hello;
    // 3.1 isolates the application: the login Request, then the operation's, both enciphered.
    server.wait_for("end");
    const auto secure = server.lines_with("received secure inner=");
    ASSERT_EQ(secure.size(), 2u);
    EXPECT_NE(secure[0].find("counter=0"), std::string::npos);
    EXPECT_NE(secure[1].find("counter=1"), std::string::npos);

    EXPECT_EQ(answer.asked, 1);
    const std::string recorded = known_hosts();
    EXPECT_EQ(recorded.rfind("127.0.0.1 kyv-rsa ", 0), 0u) << recorded;
    struct stat st {};
    ASSERT_EQ(::stat((home / "_kyv" / "known_hosts").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The recorded key is trusted without a question.
    EXPECT_EQ(login(server.port, settings(), L"abc"), 0);
    EXPECT_EQ(answer.asked, 1);
}

TEST_F(Login, OverEachTransport) {
    for (const char* transport : {"zulk", "ws", "wss"}) {
        ServerProcess server(dir / transport, {"--user", "alice", "--password", "abc", "--transport", transport});
        ASSERT_NE(server.port, 0) << transport;
        EXPECT_EQ(login(server.port, settings(), L"abc", transport), 0) << transport;
        EXPECT_NE(server.wait_for("login ok user=alice"), "") << transport;
    }
}

TEST_F(Login, SessionsSideBySide) {
    ServerProcess server(dir / "server", {"--user", "alice", "--password", "abc"});
    auto s = settings();
    s.strict_host_key_checking = StrictHostKeyChecking::no;
    std::uint16_t first = 1, second = 1;
    std::thread other([&] { first = login(server.port, s, L"abc"); });
    second = login(server.port, s, L"abc");
    other.join();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 0);
    server.wait_for("session 2 end");
    server.wait_for("session 1 end");
    EXPECT_EQ(server.lines_with("login ok").size(), 2u);
}

// The console's own question on a terminal: an unknown host key is shown with its fingerprint, "y" accepts it
// and the key is appended to known_hosts.
TEST_F(Login, UnknownHostKeyIsAskedOnTheTerminal) {
    ServerProcess server(dir / "server", {"--user", "alice", "--password", "abc"});
    TerminalSession t = on_terminal(
        [&] {
            auto s = settings();
            s.host_key_handler = nullptr;
            return std::to_string(login(server.port, std::move(s), L"abc"));
        },
        "[yes/no] ?", "y\n");
    EXPECT_NE(t.screen.find("A secure connection for host 127.0.0.1 can't be established."), std::string::npos)
        << t.screen;
    EXPECT_NE(t.screen.find("RSA key fingerprint is SHA256: "), std::string::npos) << t.screen;
    EXPECT_EQ(t.answer, "0");
    EXPECT_EQ(known_hosts().rfind("127.0.0.1 kyv-rsa ", 0), 0u);
    EXPECT_EQ(login(server.port, settings(), L"abc"), 0);
    EXPECT_EQ(answer.asked, 0);  // the recorded key is trusted
}

// An encrypted identity file asks for its pass phrase on the terminal, without echo, and then logs in.
TEST_F(Login, EncryptedKeyAsksItsPassPhraseOnTheTerminal) {
    auto key = rsa_private(2048, 43);
    std::filesystem::create_directories(home / "_kyv");
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey_traditional(bio, key->handle(), EVP_aes_256_cbc(),
                                         reinterpret_cast<const unsigned char*>("secret"), 6, nullptr, nullptr);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::ofstream(home / "_kyv" / "id_rsa") << std::string(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    std::ofstream(dir / "authorized.pem") << public_pem_of(*key);
    ServerProcess server(dir / "server", {"--user", "alice", "--password", "abc", "--authorized-key",
                                          (dir / "authorized.pem").string(), "--challenge", "pka"});
    console_prompts = true;
    TerminalSession t = on_terminal(
        [&] {
            auto s = settings();
            s.strict_host_key_checking = StrictHostKeyChecking::no;
            s.switches.pubkey_auth = true;
            s.switches.pubkey_auth_prior = true;
            s.credentials.identity_files = {L"~/_kyv/id_rsa"};
            return std::to_string(login(server.port, std::move(s), L""));
        },
        "Passphrase for the key:", "secret\n", true);
    EXPECT_NE(t.screen.find("Authenticating with a key of "), std::string::npos) << t.screen;
    EXPECT_EQ(t.screen.find("secret"), std::string::npos) << "echoed: " << t.screen;
    EXPECT_EQ(t.answer, "0");
    EXPECT_NE(server.wait_for("pka accepted algorithm=1"), "");
}

TEST_F(Login, ChangedHostKeyUnderStrictCheckingIsRefusedAndTheFileKept) {
    {
        ServerProcess first(dir / "first", {"--user", "alice", "--password", "abc"});
        ASSERT_EQ(login(first.port, settings(), L"abc"), 0);
    }
    const std::string before = known_hosts();
    ServerProcess second(dir / "second", {"--user", "alice", "--password", "abc"});
    auto s = settings();
    s.strict_host_key_checking = StrictHostKeyChecking::yes;
    testing::internal::CaptureStderr();
    const std::uint16_t reason = login(second.port, std::move(s), L"abc");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(reason, 0x900A);
    EXPECT_NE(err.find("was not found in your known_hosts file"), std::string::npos) << err;
    EXPECT_EQ(known_hosts(), before);
    EXPECT_EQ(answer.asked, 1);
}

TEST_F(Login, ForeignSignatureOverTheExchangeKeyIsRefused) {
    ServerProcess server(dir / "server", {"--user", "alice", "--password", "abc", "--foreign-signature"});
    testing::internal::CaptureStderr();
    auto s = settings();
    s.switches.require_server_cert_security = true;
    EXPECT_EQ(login(server.port, std::move(s), L"abc"), 0x900A);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Validation of the server certificate was failed.\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("\n\n"), std::string::npos) << err;  // one line
    EXPECT_EQ(known_hosts(), "");                           // a key whose signature fails is not recorded
}

TEST_F(Login, WrongPasswordEndsWith9008) {
    ServerProcess server(dir / "server", {"--user", "alice", "--password", "abc", "--max-tries", "1"});
    EXPECT_EQ(login(server.port, settings(), L"abd"), 0x9008);
    EXPECT_NE(server.wait_for("login failed"), "");
}

TEST_F(Login, EachPasswordTokenKindLogsIn) {
    for (const char* kind : {"plain", "hashed", "encrypted", "digest"}) {
        ServerProcess server(dir / kind, {"--user", "alice", "--password", "abc", "--challenge", kind});
        EXPECT_EQ(login(server.port, settings(), L"abc"), 0) << kind;
        EXPECT_NE(server.wait_for("login ok"), "") << kind;
    }
}

// A method that the settings switch off is named once, on one line of standard error, and the password logs in.
TEST_F(Login, ASwitchedOffMethodIsNamedOnOneLine) {
    ServerProcess server(dir / "server", {"--user", "alice", "--password", "abc", "--challenge", "pka,encrypted"});
    auto s = settings();
    s.switches.pubkey_auth_prior = true;  // the public-key pass comes first and finds its method off
    testing::internal::CaptureStderr();
    EXPECT_EQ(login(server.port, std::move(s), L"abc"), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Public key authentication was skipped subject to client configuration.\n");
}

TEST_F(Login, OlderServerTakesOneSecureRequest) {
    ServerProcess server(dir / "server", {"--user", "alice", "--password", "abc", "--version", "2.2"});
    EXPECT_EQ(login(server.port, settings(), L"abc"), 0);
    server.wait_for("end");
    const auto secure = server.lines_with("received secure inner=");
    ASSERT_EQ(secure.size(), 1u);
    EXPECT_NE(secure[0].find("counter=0"), std::string::npos);
    EXPECT_NE(server.wait_for("login ok"), "");
}

TEST_F(Login, ResponseThatPicksPlainEndsWith9009WithoutCredentials) {
    ServerProcess server(dir / "server", {"--user", "alice", "--password", "abc", "--choose-suite", "1"});
    EXPECT_EQ(login(server.port, settings(), L"abc"), 0x9009);
    server.wait_for("end");
    EXPECT_TRUE(server.lines_with("request response_bytes").empty());
    EXPECT_TRUE(server.lines_with("login ok").empty());
}

TEST_F(Login, RefusedKeyFileThenTheGivenPassword) {
    auto refused = rsa_private(2048, 40);
    auto authorized = rsa_private(2048, 41);
    std::filesystem::create_directories(home / "_kyv");
    std::ofstream(home / "_kyv" / "id_rsa") << pem_of(*refused);
    std::ofstream(dir / "authorized.pem") << public_pem_of(*authorized);
    ServerProcess server(dir / "server", {"--user", "alice", "--password", "abc", "--authorized-key",
                                          (dir / "authorized.pem").string()});
    auto s = settings();
    s.switches.pubkey_auth = true;
    s.switches.pubkey_auth_prior = true;
    s.credentials.identity_files = {L"~/_kyv/id_rsa"};
    testing::internal::CaptureStderr();
    EXPECT_EQ(login(server.port, std::move(s), L"abc"), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Permission denied.\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("Permission denied."), err.rfind("Permission denied.")) << err;
    EXPECT_EQ(err.find("\n\n"), std::string::npos) << err;  // each notice is one line
    EXPECT_NE(server.wait_for("login ok"), "");
    EXPECT_TRUE(prompts.empty());
}

// A clear key file of each type logs in without a password and without a prompt, signed by the algorithm of its
// type. An older server takes no elliptic-curve key: that key is skipped with its notice, and the given password
// logs in, again without a prompt.
TEST_F(Login, AuthorizedKeyFileOfEachTypeLogsIn) {
    const auto generated = [](const char* type, const char* curve) {
        EVP_PKEY* key =
            curve ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, curve) : EVP_PKEY_Q_keygen(nullptr, nullptr, type);
        return ivra::IvraPrivateKey::adopt(key);
    };
    const struct {
        const char* name;
        std::function<std::unique_ptr<ivra::IvraPrivateKey>()> key;
        const char* version;  // announced by the server; null for its own
        int algorithm;        // the signature the server accepts; 0: the password logs in
    } cases[] = {
        {"RSA", [] { return rsa_private(2048, 42); }, nullptr, 1},
        {"P-256", [&] { return generated("EC", "P-256"); }, nullptr, 3},
        {"P-384", [&] { return generated("EC", "P-384"); }, nullptr, 6},
        {"P-521", [&] { return generated("EC", "P-521"); }, nullptr, 7},
        {"Ed25519", [&] { return generated("ED25519", nullptr); }, nullptr, 5},
        {"Ed448", [&] { return generated("ED448", nullptr); }, nullptr, 4},
        {"P-256 on 2.2", [&] { return generated("EC", "P-256"); }, "2.2", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto key = c.key();
        ASSERT_NE(key, nullptr);
        std::filesystem::create_directories(home / "_kyv");
        std::ofstream(home / "_kyv" / "id_key") << pem_of(*key);
        std::ofstream(dir / "authorized.pem") << public_pem_of(*key);
        std::vector<std::string> args{
            "--user", "alice", "--password", "abc", "--authorized-key", (dir / "authorized.pem").string()};
        if (c.algorithm != 0) args.insert(args.end(), {"--challenge", "pka"});
        if (c.version) args.insert(args.end(), {"--version", c.version});
        ServerProcess server(dir / "server", args);
        auto s = settings();
        s.switches.pubkey_auth = true;
        s.switches.pubkey_auth_prior = true;
        s.credentials.identity_files = {L"~/_kyv/id_key"};
        prompts.clear();
        testing::internal::CaptureStderr();
        EXPECT_EQ(login(server.port, std::move(s), c.algorithm != 0 ? L"" : L"abc"), 0);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(server.wait_for("login ok"), "");
        if (c.algorithm != 0) {
            EXPECT_EQ(server.lines_with("pka accepted algorithm=" + std::to_string(c.algorithm)).size(), 1u);
        } else {
            EXPECT_TRUE(server.lines_with("pka accepted").empty());
            EXPECT_NE(err.find("Loading the key or creating response for authentication was failed ("),
                      std::string::npos)
                << err;
        }
        EXPECT_EQ(err.find("\n\n"), std::string::npos) << err;
        EXPECT_TRUE(prompts.empty());  // a clear key asks for no pass phrase
    }
}

std::string certificate_pem(const ivra::Bytes& der) {
    const unsigned char* p = der.data();
    X509* c = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, c);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    X509_free(c);
    return out;
}

// A server proved by a certificate chain: the CA file's root is the anchor, the common name "*.a.test" accepts
// hosts below a.test, and an expired certificate passes only when dates are ignored.
TEST_F(Login, CertificateChainCommonNameAndDates) {
    auto ca_key = rsa_private(2048, 50);
    auto server_key = rsa_private(2048, 51);
    X509* ca = nullptr;
    const ivra::Bytes ca_der =
        make_certificate({{"CN", "Test CA"}}, *ca_key, nullptr, *ca_key, true, -86400 * 10, 86400 * 30, &ca);
    std::ofstream(dir / "ca.pem") << certificate_pem(ca_der);
    std::ofstream(dir / "server-key.pem") << pem_of(*server_key);
    std::ofstream(dir / "valid.pem") << certificate_pem(
        make_certificate({{"O", "Example"}, {"CN", "*.a.test"}}, *server_key, ca, *ca_key, false));
    std::ofstream(dir / "expired.pem") << certificate_pem(
        make_certificate({{"CN", "*.a.test"}}, *server_key, ca, *ca_key, false, -86400 * 2, -86400));
    X509_free(ca);
    const auto with = [&](const std::string& host, CertificateChecks checks) {
        auto s = settings();
        s.host = ivra::text::from_utf8(host);
        s.switches.require_server_cert_security = true;
        s.certificate_checks = checks;
        s.stores = auth::TrustStores::load(ivra::text::from_utf8((dir / "ca.pem").string()), L"");
        return s;
    };
    const auto serve = [&](const char* name) {
        return std::make_unique<ServerProcess>(
            dir / name, std::vector<std::string>{"--user", "alice", "--password", "abc", "--certificate",
                                                 (dir / (std::string(name) + ".pem")).string(), "--certificate-key",
                                                 (dir / "server-key.pem").string()});
    };
    auto valid = serve("valid");
    EXPECT_EQ(login(valid->port, with("x.y.a.test", {}), L"abc"), 0);
    EXPECT_EQ(login(valid->port, with("a.test", {}), L"abc"), 0x900A);
    EXPECT_EQ(login(valid->port, with("a.test", {.ignore_cert_cn_invalid = true}), L"abc"), 0);
    auto expired = serve("expired");
    EXPECT_EQ(login(expired->port, with("x.a.test", {}), L"abc"), 0x900A);
    EXPECT_EQ(login(expired->port, with("x.a.test", {.ignore_cert_date_invalid = true}), L"abc"), 0);
    EXPECT_EQ(answer.asked, 0);  // a certificate asks nothing and records nothing
    EXPECT_EQ(known_hosts(), "");
}

// The debug log follows the security steps: the credential and its chain as they came, the user name protected
// with the data key, and the question whether a refused login can go on.
TEST_F(Login, TheDebugLogFollowsTheSecuritySteps) {
    auto ca_key = rsa_private(2048, 52);
    auto server_key = rsa_private(2048, 53);
    X509* ca = nullptr;
    const ivra::Bytes ca_der = make_certificate({{"CN", "Log CA"}}, *ca_key, nullptr, *ca_key, true, -3600, 86400, &ca);
    const ivra::Bytes server_der = make_certificate({{"CN", "127.0.0.1"}}, *server_key, ca, *ca_key, false);
    X509_free(ca);
    std::ofstream(dir / "ca.pem") << certificate_pem(ca_der);
    std::ofstream(dir / "chain.pem") << certificate_pem(server_der) << certificate_pem(ca_der);
    std::ofstream(dir / "server-key.pem") << pem_of(*server_key);
    ServerProcess server(dir / "server",
                         {"--user", "alice", "--password", "abc", "--certificate", (dir / "chain.pem").string(),
                          "--certificate-key", (dir / "server-key.pem").string()});
    ASSERT_NE(server.port, 0);
    auto s = settings();
    s.stores = auth::TrustStores::load(ivra::text::from_utf8((dir / "ca.pem").string()), L"");
    s.switches.pubkey_auth_prior = true;
    kyv_test::LogCapture log(ivra::LogLevel::debug);
    EXPECT_EQ(login(server.port, s, L"abc"), 0);
    // The signed key is the server's 2048-bit exchange key (294 bytes of SubjectPublicKeyInfo), signed in 256.
    const std::wstring lines[] = {
        L"collect_server_cert_and_chain server_cert_msg_sig_loaded (" + std::to_wstring(server_der.size()) +
            L", 294, 256).",
        L"collect_server_cert_and_chain chain_loaded (" + std::to_wstring(ca_der.size()) + L").",
        L"validate_chain server_cert CN=127.0.0.1",
        L"validate_chain chain_cert[0] : CN=Log CA",
        L"set_username will_be_protected alice",
        L"set_username share_key_len=256",
        L"set_username protected",
        L"set_username protected_data_len=104",
    };
    for (const auto& line : lines) EXPECT_TRUE(log.contains(line)) << ivra::text::to_utf8(line);

    // No password to give: the login cannot go on.
    EXPECT_EQ(login(server.port, s, L""), 0x9008);
    EXPECT_TRUE(log.contains(L"can_make_further_resp ..."));
    EXPECT_TRUE(log.contains(L"can_make_further_resp done (0, under_limit_pw_auth_prompts)."));
}

// A real ssh-agent holds the key; the client lists it, has the agent sign and the server checks the agent's
// signature against the authorised key. With the agent bound to the identity files, a file's key that the agent
// holds is signed by the agent, however large the key (an 8192-bit key's public blob is over 1 KiB).
TEST_F(Login, KeyHeldByTheSshAgentLogsIn) {
    if (::access("/usr/bin/ssh-agent", X_OK) != 0 || ::access("/usr/bin/ssh-add", X_OK) != 0)
        GTEST_SKIP() << "no ssh-agent here";
    const std::string socket = (dir / "agent.sock").string();
    FILE* agent = ::popen(("ssh-agent -s -a " + socket).c_str(), "r");
    ASSERT_NE(agent, nullptr);
    std::string out;
    for (char buffer[256]; std::fgets(buffer, sizeof buffer, agent);) out += buffer;
    ::pclose(agent);
    const auto at = out.find("SSH_AGENT_PID=");
    ASSERT_NE(at, std::string::npos) << out;
    const pid_t agent_pid = static_cast<pid_t>(std::stol(out.substr(at + 14)));
    struct StopAgent {
        pid_t pid;
        ~StopAgent() {
            ::kill(pid, SIGTERM);
            ::unsetenv("SSH_AUTH_SOCK");
        }
    } stop{agent_pid};
    ::setenv("SSH_AUTH_SOCK", socket.c_str(), 1);

    const struct {
        const char* name;
        int bits;
        bool bound_to_its_file;
    } cases[] = {{"agent_key", 2048, false}, {"bound_key", 8192, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key = (dir / c.name).string();
        ASSERT_EQ(std::system(("ssh-keygen -q -t rsa -b " + std::to_string(c.bits) + " -N '' -f " + key +
                               " </dev/null >/dev/null")
                                  .c_str()),
                  0);
        ASSERT_EQ(std::system(("SSH_AUTH_SOCK=" + socket + " ssh-add -q " + key + " 2>/dev/null").c_str()), 0);
        ServerProcess server(dir / "server", {"--user", "alice", "--password", "abc", "--authorized-key", key + ".pub",
                                              "--challenge", "pka"});
        auto s = settings();
        s.switches.pubkey_auth = true;
        s.switches.pubkey_auth_prior = true;
        s.credentials.key_agent_auth = true;
        if (c.bound_to_its_file) {
            s.credentials.ident_bound_agent = true;
            s.credentials.identity_files = {ivra::text::from_utf8(key)};
        }
        EXPECT_EQ(login(server.port, std::move(s), L""), 0);
        EXPECT_NE(server.wait_for("pka accepted algorithm=8"), "");  // signed by the agent
        EXPECT_NE(server.wait_for("login ok"), "");
    }
}

}  // namespace
}  // namespace kyv::test
