// Negotiation between a client session and a server session: over the in-process loopback, over TCP with a given
// key through each cipher family and compression, and against peers that fail, lie or tamper.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "base/exception.h"
#include "base/protocol_version.h"
#include "base/system.h"
#include "ports.h"
#include "proto/session/client_session.h"
#include "proto/session/given_key_security.h"
#include "proto/struct/exception.h"
#include "runtime/log_capture.h"
#include "runtime/text.h"

namespace kyv::test {
namespace {

using namespace kyv::proto;
using msg::KyvpMessage;

// client_props() offers this digest and first_response() chooses it by default, so the two must
// agree. If the client's offer lost it, a scripted Response built with the defaults would pick a
// digest that was not offered and be refused with 0x9009.
constexpr std::uint8_t digest_sha256 = 7;

// The caller names the ciphers and the rest of the offer stays fixed. The tests here pass a single
// suite, so a server on the network has one acceptable choice: with {49} the session uses suite 49
// or fails.
std::unique_ptr<KyvpSessionProperties> client_props(std::vector<std::uint8_t> ciphers) {
    auto p = std::make_unique<KyvpSessionProperties>();
    p->app_type = 1;
    p->encodings = {65001};
    p->digest_algs = {digest_sha256};
    p->ciphers = std::move(ciphers);
    // Asks for header and content encryption together. FirstResponseMustChooseFromTheOffer relies
    // on this: a Response with 0x80 in place of 0xC0 leaves the content in clear and is refused.
    p->cipher_flags = 0xC0;
    return p;
}

// The list is wider than any client offer in these tests, so the client's single suite decides the
// outcome. Tests change the returned object (force_plain, the directories) before they move it
// into a handler.
std::unique_ptr<KyvpSessionProperties> server_props() {
    auto p = std::make_unique<KyvpSessionProperties>();
    p->encodings = {65001, 1200};
    p->digest_algs = {digest_sha256, 4};
    p->ciphers = {49, 50, 51, 41, 45, 37, 25, 29, 2, 4, 8, 1};
    return p;
}

// Each end calls this for itself and gets its own object with the same 32 bytes. The bytes must
// stay equal, or neither end could decipher the other; they must not be empty, or has_all_keys()
// would report false.
std::unique_ptr<KyvpSessionSecurity> given_key() {
    return std::make_unique<KyvpGivenKeySecurity>(ivra::SecureBytes(32, 0x5A));
}

// Runs the server's half on a thread of its own, because client.negotiate() occupies the test's
// thread while both ends must exchange messages. The thread writes the result fields without a
// lock, so read them only after join(). Declare the port and the hooks before this object: its
// destructor then joins the thread while they still exist.
struct ServerEnd {
    // The handler receives it by reference and later moves into the session. Being declared before
    // `session`, it is destroyed after it.
    std::unique_ptr<KyvpSessionOperationHandler> op;  // the operation that negotiates with the session
    std::unique_ptr<KyvpSession> session;
    // Set from a KyvpException alone. Another exception leaves it 0, so a test must check `failed`
    // too before it takes 0 for success.
    std::uint16_t failure = 0;
    bool failed = false;
    bool illegal_state = false;
    std::thread thread;

    // Without `with_op` nothing negotiates with the session, and the server cannot tell the user's directories.
    void run(std::unique_ptr<KyvpSessionHandler> handler, KyvpNegotiationPort& port,
             KyvpNegotiationHooks* hooks = nullptr, bool with_op = true) {
        if (with_op) {
            // Built from the handler's properties, and therefore before the handler is moved into
            // the thread below.
            op = std::make_unique<KyvpSessionOperationHandler>(2, handler->properties());
            handler->load_op(*op);
        }
        // The closure owns the handler and is mutable so that it can move it on into the server
        // session. The port is captured by reference and the hooks as a plain pointer; both must
        // outlast the thread.
        thread = std::thread([this, h = std::move(handler), &port, hooks]() mutable {
            // An exception that left the thread's function would end the whole test program
            // through std::terminate, so failures are turned into fields that the test's thread
            // can check.
            try {
                KyvpServerSession server(std::move(h), port, hooks);
                // The negotiated session is kept in the member because `server` ends with this
                // block, while tests look at the session's handler after join().
                session = server.negotiate();
            } catch (const KyvpException& e) {
                failed = true;
                failure = code(e.get_code());
            } catch (const ivra::IvraIllegalStateException&) {
                // Told apart from other failures for the case where no operation negotiates with
                // the session. It carries no reason code, so `failure` stays 0.
                failed = illegal_state = true;
            } catch (const IvraException&) {
                failed = true;
            }
        });
    }
    // The in-process server end of a local transfer, which needs no cipher.
    void run_local(KyvpNegotiationPort& port) {
        auto properties = server_props();
        // Makes the server choose suite 1, PLAIN, whatever the client offered: a local client that
        // offers 49 still ends with cipher 1.
        properties->force_plain = 1;
        run(KyvpSessionHandler::create_local_server(std::move(properties)), port);
    }
    // May be called twice: a test joins to read the results and the destructor joins again, when
    // joinable() is already false.
    void join() {
        if (thread.joinable()) thread.join();
    }
    // A failed ASSERT returns from the test before its own join(). Destroying a thread that is
    // still joinable would terminate the program.
    ~ServerEnd() { join(); }
};

// Gives the reason code of a failed negotiation, for example 0x9009, or 0 when it succeeds.
// Exceptions of other types pass through, so a caller that may meet a transport error must catch
// it itself.
std::uint16_t failure_of(KyvpSession& session) {
    try {
        session.negotiate();
    } catch (const KyvpException& e) {
        return code(e.get_code());
    }
    return 0;
}

class Negotiation : public ::testing::Test {
  protected:
    // Runs before the body of each test, CipherFamilies included, so the system instance is
    // created before any handler or session is.
    void SetUp() override { KyvSystem::create_instance(false); }
};

TEST_F(Negotiation, LocalEndsNegotiateOverTheLoopback) {
    Loopback pair;
    // The flag tells the two ends of the pair apart: true for the client's, false for the
    // server's.
    LoopbackPort client_port(pair, true), server_port(pair, false);
    ServerEnd server;
    server.run_local(server_port);
    KyvpSession client(KyvpSessionHandler::create_local_client(client_props({49})), client_port, nullptr, nullptr);
    client.negotiate();
    server.join();
    ASSERT_FALSE(server.failed);
    auto& h = client.handler();
    EXPECT_TRUE(h.is_established());
    EXPECT_EQ(h.properties().negotiated_proto_ver, protocol_version);
    // The client offered 49 but the local server forces PLAIN, which is suite 1. That is accepted
    // in-process, and it leaves no encryption filter to install.
    EXPECT_EQ(h.properties().cipher, 1);
    // The one encoding that both offers contain; the server's 1200 is not in the client's list.
    EXPECT_EQ(h.properties().transport_encoding, 65001);
    EXPECT_EQ(h.encryption_filter(), nullptr);
    ASSERT_TRUE(server.session);
    EXPECT_TRUE(server.session->handler().is_established());
    EXPECT_TRUE(server.session->is_server_side());
}

// The client's message listener hears of the Welcome and of each Response that the negotiation handled.
TEST_F(Negotiation, TheMessageListenerHearsTheNegotiationMessagesItReceived) {
    struct Heard final : KyvpMessageEventListener {
        std::vector<std::uint8_t> kinds;
        void on_msg_received(KyvpMessageEvent* e) override {
            // The event holds the message as an untyped address, so the cast is right only while
            // the sender puts a KyvpMessage there. The kind is copied out and the pointer is not
            // kept after the call.
            kinds.push_back(reinterpret_cast<const KyvpMessage*>(e->message)->kind());
        }
    } heard;
    Loopback pair;
    LoopbackPort client_port(pair, true), server_port(pair, false);
    ServerEnd server;
    server.run_local(server_port);
    KyvpSession client(KyvpSessionHandler::create_local_client(client_props({49})), client_port, nullptr, nullptr);
    // Must come before negotiate(), or the Welcome would pass unheard. `heard` is declared before
    // the client and so outlives it.
    client.handler().set_message_listener(&heard);
    client.negotiate();
    server.join();
    EXPECT_EQ(heard.kinds, (std::vector<std::uint8_t>{msg::kind::welcome, msg::kind::response, msg::kind::response}));
}

// Counts the Requests and Responses each side sends after the Hello, and whether they left enciphered.
struct Recorder final : KyvpNegotiationHooks {
    std::mutex mutex;
    int requests = 0;
    int responses = 0;
    void on_complete(KyvpSessionProperties&, std::uint32_t, KyvpMessage& m, bool) override {
        // Guards the counters while a message is counted. The test reads them without the lock,
        // which is sound because it joins the server's thread first. Each comparison adds 0 or 1.
        std::lock_guard lock(mutex);
        requests += m.kind() == msg::kind::request;
        responses += m.kind() == msg::kind::response;
    }
};

struct SuiteCase {
    std::uint8_t suite;
    bool compression;
};

// Takes SetUp() from Negotiation and adds the parameter, so the body below runs once for each
// SuiteCase listed in the instantiation.
class CipherFamilies : public Negotiation, public ::testing::WithParamInterface<SuiteCase> {};

TEST_P(CipherFamilies, GivenKeyProtectsTheNegotiationRequests) {
    auto [client_port, server_port] = tcp_pair();
    int secure_seen = 0;
    // Looks at the messages without changing them. The hook runs on the server's thread, so the
    // count is read after join().
    server_port->tamper = [&](KyvpMessage& m) { secure_seen += m.kind() == msg::kind::secure; };
    Recorder server_hooks;
    ServerEnd server;
    server.run(KyvpSessionHandler::create_server(server_props(), given_key()), *server_port, &server_hooks);
    auto cp = client_props({GetParam().suite});
    // Without this branch the offer names no compression and the test expects 0 in both
    // compression fields. Suites 41 and 49 take it and expect the offered 0x80 back.
    if (GetParam().compression) {
        cp->compress_alg = 0x80;
        cp->compress_level = 0x0001;
        cp->compress_flags = 0xC0;
    }
    KyvpSession client(KyvpSessionHandler::create_client(std::move(cp), given_key()), *client_port, nullptr, nullptr);
    client.negotiate();
    server.join();
    // Comes before the checks on the client so that a refusal by the server is reported with its
    // own reason, in hexadecimal like the codes in these tests.
    ASSERT_FALSE(server.failed) << std::hex << server.failure;
    auto& p = client.handler().properties();
    EXPECT_TRUE(client.handler().is_established());
    EXPECT_EQ(p.cipher, GetParam().suite);
    // Bits 7 and 6 are the two that client_props() sets in cipher_flags (0xC0 = 0x80 + 0x40): the
    // server granted both header and content encryption.
    EXPECT_EQ(p.resp_cipher_bit7, 1);
    EXPECT_EQ(p.resp_cipher_bit6, 1);
    EXPECT_NE(client.handler().encryption_filter(), nullptr);
    EXPECT_TRUE(client.has_integrity_check());  // every family carries a MAC or an AEAD tag unless disabled
    EXPECT_EQ(p.resp_compress_alg, GetParam().compression ? 0x80 : 0);
    EXPECT_EQ(p.content_compression, GetParam().compression ? 1 : 0);
    // A 3.1 peer isolates the application: authentication, then the operation's parameters.
    EXPECT_EQ(secure_seen, 2);
    // One Response answers the Hello, and one answers each of the two enciphered Requests counted
    // above: 1 + 2 = 3.
    EXPECT_EQ(server_hooks.responses, 3);
}

// A suite added here must also be in server_props(), since the client offers nothing else and the
// two ends would have no suite in common.
INSTANTIATE_TEST_SUITE_P(Suites, CipherFamilies,
                         ::testing::Values(SuiteCase{2, false}, SuiteCase{25, false}, SuiteCase{41, true},
                                           SuiteCase{45, false}, SuiteCase{49, true}, SuiteCase{51, false}));

// The TCP factory wraps a connected socket: the record that binds protection to the connection must name the
// server's port as the server's own end does, or the first enciphered Request fails.
TEST_F(Negotiation, TcpFactoryNegotiatesOverItsOwnEndPoint) {
    namespace platform = ivra::platform;
    int error = 0;
    // Port 0 lets the system pick a free port, so test runs do not collide. The chosen number is
    // read back through local_address() below.
    platform::Socket listener = platform::listen_on("127.0.0.1", 0, 4, error);
    ASSERT_TRUE(listener.valid()) << error;
    platform::SocketAddress bound;
    platform::local_address(listener.fd(), bound);
    platform::Socket socket = platform::open_socket(bound.family(), SOCK_STREAM, 0, error);
    // A TCP connection completes in the listener's queue before anyone accepts it, so one thread
    // can connect first and accept on the next line.
    ASSERT_EQ(platform::connect_blocking(socket.fd(), bound), 0);
    // The accepted socket is paired with the listening port's number, the value that the client
    // must also put into its binding record.
    TcpPort server_port(platform::accept_connection(listener.fd(), error), bound.port());
    ServerEnd server;
    server.run(KyvpSessionHandler::create_server(server_props(), given_key()), server_port);
    auto client = KyvpSession::create_tcp(std::move(socket), client_props({49}), given_key(), nullptr, nullptr);
    // No port was passed in here, unlike in the other tests: the session must have made its own
    // endpoint around the socket it was given.
    ASSERT_NE(client->endpoint(), nullptr);
    client->negotiate();
    server.join();
    ASSERT_FALSE(server.failed) << std::hex << server.failure;
    EXPECT_TRUE(client->handler().is_established());
    // The port stands in bytes 4 and 5, high byte first: port 50000 is 0xC350 and gives 0xC3,
    // 0x50. It is the server's port, not the one the system gave to the client's socket.
    EXPECT_EQ(client->handler().get_conn_binding_info(),
              (ivra::Bytes{0x13, 2, 1, 0, std::uint8_t(bound.port() >> 8), std::uint8_t(bound.port() & 0xFF), 0, 0}));
}

// Counts instead of setting flags, so that an event sent twice fails the test as surely as one
// that is missing. The cipher text is copied, as the event is not kept.
struct SessionEvents final : KyvpSessionEventListener {
    int negotiating = 0, established = 0;
    std::wstring cipher_text;
    void on_session_negotiating(KyvpSessionEvent*) override { ++negotiating; }
    void on_session_established(KyvpSessionEvent* e) override {
        ++established;
        cipher_text = e->cipher_text;
    }
};

// Checking integrity switched off by agreement leaves a CBC session without a MAC; an AEAD suite keeps its tag.
// The session's listener hears the protection in force.
TEST_F(Negotiation, IntegrityCheckOffByAgreement) {
    struct Case {
        std::uint8_t suite;
        bool integrity;
        const wchar_t* text;
    } cases[] = {{25, false, L"AES/CBC/PKCS5Padding"}, {49, true, L"AES/GCM/NoPadding/AEAD"}};
    for (auto [suite, integrity, text] : cases) {
        // Fresh counters for each suite, since the checks below expect exactly one event of each
        // kind per session. Declared before the client, which holds its address.
        SessionEvents events;
        auto [client_port, server_port] = tcp_pair();
        ServerEnd server;
        server.run(KyvpSessionHandler::create_server(server_props(), given_key()), *server_port);
        auto cp = client_props({suite});
        // The client's request to drop the integrity check. It has to come from the client: a
        // Response that sets this flag unasked is refused, as FirstResponseMustChooseFromTheOffer
        // shows.
        cp->cipher_flags2 = 0x80;
        KyvpSession client(KyvpSessionHandler::create_client(std::move(cp), given_key()), *client_port, nullptr,
                           &events);
        client.negotiate();
        server.join();
        ASSERT_FALSE(server.failed) << std::hex << server.failure;
        // The agreement is recorded for both suites, so this field alone does not tell whether
        // data is still checked. Suite 49 has 1 here and has_integrity_check() is nevertheless
        // true.
        EXPECT_EQ(client.handler().properties().integrity_check_disabled, 1);
        EXPECT_EQ(client.has_integrity_check(), integrity) << int(suite);
        EXPECT_EQ(events.negotiating, 1);
        EXPECT_EQ(events.established, 1);
        EXPECT_EQ(events.cipher_text, text);
    }
}

TEST_F(Negotiation, PeerThatClosesBeforeItsWelcomeGivesB001) {
    auto [client_port, server_port] = tcp_pair();
    // Closed before the client starts, so no server thread is needed and the result does not
    // depend on timing. The client must report the lost peer as a KyvpException; a bare transport
    // exception would escape failure_of().
    server_port->close();
    KyvpSession client(KyvpSessionHandler::create_client(client_props({49}), given_key()), *client_port, nullptr,
                       nullptr);
    EXPECT_EQ(failure_of(client), 0xB001);
}

// Sends the Hello with another version byte.
struct VersionHooks final : KyvpNegotiationHooks {
    std::uint8_t version;
    explicit VersionHooks(std::uint8_t v) : version(v) {}
    // Called before the message leaves, so the change reaches the peer. Other kinds keep their
    // version, and the server has the Hello alone to judge by.
    void on_next_msg(KyvpSessionProperties&, std::uint32_t, KyvpMessage& m, bool) override {
        if (m.kind() == msg::kind::hello) m.header.version = version;
    }
};

TEST_F(Negotiation, IncompatibleVersionGivesBFFAOnBothEnds) {
    auto [client_port, server_port] = tcp_pair();
    ServerEnd server;
    server.run(KyvpSessionHandler::create_server(server_props(), given_key()), *server_port);
    VersionHooks hooks(make_proto_ver(3, 7));
    KyvpSession client(KyvpSessionHandler::create_client(client_props({49}), given_key()), *client_port, &hooks,
                       nullptr);
    // The hooks belong to the client alone. The server detects the mismatch and the client must
    // end with the same reason, not with a general transport error.
    EXPECT_EQ(failure_of(client), 0xBFFA);
    server.join();
    EXPECT_TRUE(server.failed);
    EXPECT_EQ(server.failure, 0xBFFA);
}

TEST_F(Negotiation, FlippedBitInAGcmSessionFailsIt) {
    auto [client_port, server_port] = tcp_pair();
    client_port->tamper = [](KyvpMessage& m) {
        // get() yields null for other kinds, so the unprotected Welcome and first Response pass
        // unchanged and the session becomes protected first. Index 20 needs a content of at least
        // 21 bytes.
        if (auto* s = m.get<msg::KyvpSecureMessage>()) s->content[20] ^= 0x04;
    };
    ServerEnd server;
    server.run(KyvpSessionHandler::create_server(server_props(), given_key()), *server_port);
    KyvpSession client(KyvpSessionHandler::create_client(client_props({49}), given_key()), *client_port, nullptr,
                       nullptr);
    EXPECT_THROW(client.negotiate(), KyvpException);
    EXPECT_FALSE(client.handler().is_established());
    // The server may still be waiting for the client's next message. Closing this end releases it;
    // otherwise the join in ServerEnd's destructor could wait forever.
    client_port->close();
}

TEST_F(Negotiation, PlainResponseOnAProtectedSessionIsRefused) {
    auto [client_port, server_port] = tcp_pair();
    client_port->tamper = [](KyvpMessage& m) {
        // What comes before protection starts must pass unchanged. From then on the message is
        // replaced in place by a well-formed Response in clear, so the refusal is due to the
        // missing protection alone.
        if (m.kind() != msg::kind::secure) return;
        m = KyvpMessage::create(msg::KyvpResponseMessage{.flags = 0x03}, true);
        m.prepare();
    };
    ServerEnd server;
    server.run(KyvpSessionHandler::create_server(server_props(), given_key()), *server_port);
    KyvpSession client(KyvpSessionHandler::create_client(client_props({49}), given_key()), *client_port, nullptr,
                       nullptr);
    EXPECT_EQ(failure_of(client), 0x9009);
    client_port->close();
}

// A server that forces PLAIN: refused on a network before any Request, accepted in-process.
TEST_F(Negotiation, UnofferedPlainIsRefusedOnANetwork) {
    auto [client_port, server_port] = tcp_pair();
    auto sp = server_props();
    sp->force_plain = 1;
    ServerEnd server;
    server.run(KyvpSessionHandler::create_server(std::move(sp), given_key()), *server_port);
    KyvpSession client(KyvpSessionHandler::create_client(client_props({49}), given_key()), *client_port, nullptr,
                       nullptr);
    // The client detects the forced PLAIN and sends the reason in its Request, which is why the
    // server, checked next, ends with the same code.
    EXPECT_EQ(failure_of(client), 0x9009);
    server.join();
    EXPECT_EQ(server.failure, 0x9009);  // the Request carried the reason, and nothing else
}

// Builds a Welcome for tests that play the server by hand. `auth` says whether it announces a
// challenge, and the version goes into the header, from which the client works out which features
// the peer supports.
Msg welcome_from(std::uint8_t version, bool auth) {
    msg::KyvpWelcomeMessage w;
    w.add_encoding(65001);
    w.set_challenge(auth);
    auto m = std::make_shared<KyvpMessage>(KyvpMessage::create(std::move(w), true));
    m->header.version = version;
    return m;
}

// The defaults form an answer that a client offering suite 49 accepts at the current protocol
// version. A test changes one argument at a time, so a refusal can be traced to that choice.
Msg first_response(std::uint8_t version, std::uint8_t suite, std::uint8_t flags1 = 0xC0, std::uint8_t flags2 = 0,
                   std::uint8_t digest = digest_sha256) {
    // 0x02 is the negotiation flag; a Response that lacks it fails the negotiation, as a later
    // test shows with 0x01.
    msg::KyvpResponseMessage r{.flags = 0x02};
    msg::body_of<ProtocolVersionBody>(r.bodies).set_version(version);
    msg::body_of<MessageDigestResponseBody>(r.bodies).set(digest, 256);
    auto& b = msg::body_of<BlockCipherResponseBody>(r.bodies);
    b.suite = suite;
    b.flags1 = flags1;
    b.flags2 = flags2;
    auto m = std::make_shared<KyvpMessage>(KyvpMessage::create(std::move(r), true));
    // The version is written twice, in its body above and in the header here, so that the two
    // never contradict each other.
    m->header.version = version;
    return m;
}

// What a first Response may choose, judged against the offer (suite 49 with header and content encryption).
TEST_F(Negotiation, FirstResponseMustChooseFromTheOffer) {
    struct Case {
        Msg response;
        std::uint16_t reason;
    } cases[] = {
        {first_response(protocol_version, 49), 0},
        {first_response(protocol_version, 50), 0x9009},              // a suite not offered
        {first_response(protocol_version, 1), 0x9009},               // PLAIN forced on a network
        {first_response(protocol_version, 49, 0x80), 0x9009},        // content left in clear
        {first_response(protocol_version, 49, 0xC0, 0x80), 0x9009},  // integrity switched off unasked
        {first_response(protocol_version, 49, 0xC0, 0, 9), 0x9009},  // a digest not offered
        {first_response(protocol_version, 49, 0xC0, 0, 1), 0},       // digest 1 is always accepted
    };
    for (auto& c : cases) {
        // There is no peer: the test calls the handler directly, in the order of a real exchange.
        // The port is attached, the Welcome is taken and counted, and then the Response is judged
        // against the offer.
        ScriptPort port;
        auto handler = KyvpSessionHandler::create_client(client_props({49}), given_key());
        handler->attach_port(&port);
        handler->notify_welcome_msg(welcome_from(protocol_version, false));
        handler->count_negotiation_msg();
        handler->notify_resp_msg(c.response);
        // A bad choice does not throw here. The handler stores the reason, and the next Request
        // delivers it to the server.
        EXPECT_EQ(handler->get_abort_reason_on_nego(), c.reason);
        if (c.reason != 0) {
            // The refusal is a Request with the reason and a single body, so none of the
            // operation's parameters go to a server whose choice was rejected. Building it
            // finishes the handler; no Response is awaited.
            Msg request = handler->next_negotiation_request();
            EXPECT_EQ(request->get_abort_reason(), c.reason);
            EXPECT_TRUE(request->get<msg::KyvpRequestMessage>()->bodies.size() == 1);
            EXPECT_TRUE(handler->is_finished());
        }
    }
}

// Retry of authentication is feature 29 (3.1), not 16 (bonding, from 2.0).
TEST_F(Negotiation, AuthenticationRetryFollowsItsOwnFeature) {
    struct Case {
        std::uint8_t version;
        // The first two rows tell the features apart: 2.0 and 3.0 already support bonding, so a
        // check of the wrong feature would give 1 there instead of 0.
        std::uint8_t retry;
    } cases[] = {{make_proto_ver(2, 0), 0}, {make_proto_ver(3, 0), 0}, {make_proto_ver(3, 1), 1}};
    for (auto c : cases) {
        ScriptPort port;
        auto handler = KyvpSessionHandler::create_client(client_props({49}), given_key());
        handler->attach_port(&port);
        handler->notify_welcome_msg(welcome_from(c.version, true));
        handler->count_negotiation_msg();
        Msg response = first_response(c.version, 49);
        // The Welcome announced authentication, so the Response has to bring a challenge. One byte
        // will do, because KyvpGivenKeySecurity does not read it.
        response->get<msg::KyvpResponseMessage>()->set_challenge(ivra::Bytes{1});
        handler->notify_resp_msg(response);
        EXPECT_EQ(handler->properties().auth_retry_support, c.retry) << int(c.version);
        EXPECT_EQ(is_feature_supported(Feature::bonding, c.version), true);
    }
}

// The answer to the Hello carries its challenge in a body of the second round (flag 0x02); one marked as the
// Welcome's opening body is not a challenge to answer.
TEST_F(Negotiation, AChallengeWithoutTheSecondRoundFlagIsRefused) {
    for (const std::uint8_t flags : {0x02, 0x01, 0x00}) {
        ScriptPort port;
        auto handler = KyvpSessionHandler::create_client(client_props({49}), given_key());
        handler->attach_port(&port);
        handler->notify_welcome_msg(welcome_from(protocol_version, true));
        handler->count_negotiation_msg();
        Msg response = first_response(protocol_version, 49);
        // Overwrites the whole body so that the flags can be chosen freely. The challenge byte is
        // the same in all three rounds, and the flags alone decide between acceptance and refusal.
        msg::body_of<ChallengeOfferBody>(response->get<msg::KyvpResponseMessage>()->bodies) = {.flags = flags,
                                                                                               .first = {1}};
        if (flags == 0x02) {
            EXPECT_NO_THROW(handler->notify_resp_msg(response));
            continue;
        }
        try {
            handler->notify_resp_msg(response);
            // Reached only if nothing was thrown. It records the failure and lets the loop go on
            // to the remaining flags.
            ADD_FAILURE() << "flags " << int(flags) << " taken";
        } catch (const KyvpException& e) {
            EXPECT_EQ(code(e.get_code()), 0xBFFF);
            // The wording of the message is part of what is tested: rephrasing it without "second
            // round" breaks this check.
            EXPECT_NE(e.message().find(L"second round"), std::wstring::npos) << "a refusal says why";
        }
    }
}

// Only the client can finish its negotiation: a Response without the negotiation flag fails it at once.
TEST_F(Negotiation, ResponseWithoutTheNegotiationFlagFailsAtOnce) {
    ScriptPort port;
    // The answers are queued in advance, so the client runs without a server thread. The first
    // Response is acceptable for suite 1 and digest 1; the last has flag 0x01 without 0x02 and is
    // the one that must fail.
    port.incoming = {welcome_from(protocol_version, false), first_response(protocol_version, 1, 0, 0, 1),
                     std::make_shared<KyvpMessage>(KyvpMessage::create(msg::KyvpResponseMessage{.flags = 0x01}, true))};
    KyvpSession client(KyvpSessionHandler::create_local_client(client_props({1})), port, nullptr, nullptr);
    EXPECT_EQ(failure_of(client), 0x9009);
}

// An operation refused before it began puts its reason into the negotiation Request. A server that reads an error
// there finishes without a Response, so the client ends with that reason at once; a reason without the error bit
// is no error, and the client waits for the Response (here: the end of the script).
struct RefusingHooks final : KyvpNegotiationHooks {
    std::uint16_t reason;
    explicit RefusingHooks(std::uint16_t r) : reason(r) {}
    void on_next_msg(KyvpSessionProperties&, std::uint32_t, KyvpMessage& m, bool) override {
        // The Hello is left alone, so the server's first Response is still handled and the reason
        // first appears in the second message sent.
        if (m.kind() == msg::kind::request) m.set_abort_reason(reason);
    }
};

TEST_F(Negotiation, ARequestThatCarriesAnErrorEndsTheNegotiationWithIt) {
    // The top bit marks an error: 0xBFF8 and 0x9009 have it, while 0x7FFF & 0x8000 is 0. 0x7FFF is
    // the largest value without it, so a test for "not zero" in the client would be caught.
    for (const std::uint16_t reason : {std::uint16_t{0xBFF8}, std::uint16_t{0x9009}, std::uint16_t{0x7FFF}}) {
        ScriptPort port;
        port.incoming = {welcome_from(protocol_version, false), first_response(protocol_version, 1, 0, 0, 1)};
        RefusingHooks hooks(reason);
        KyvpSession client(KyvpSessionHandler::create_local_client(client_props({1})), port, &hooks, nullptr);
        if ((reason & 0x8000) == 0) {
            EXPECT_THROW(client.negotiate(), KyvtIOException) << reason;
            continue;
        }
        EXPECT_EQ(failure_of(client), reason);
        // Exactly the Hello and the Request were sent. The size is asserted first because the next
        // line reads element 1.
        ASSERT_EQ(port.sent.size(), 2u);
        EXPECT_EQ(port.sent[1]->get_abort_reason(), reason);
        // Finished and established are separate states: the negotiation is over, yet the session
        // cannot be used.
        EXPECT_TRUE(client.handler().is_finished());
        EXPECT_FALSE(client.handler().is_established());
    }
}

TEST_F(Negotiation, MissingUserNameAbortsInTheHello) {
    ScriptPort port;
    // The Welcome demands authentication, but client_props() sets no user name. The script holds
    // no Response, so a client that sent a normal Hello and waited would end differently.
    port.incoming = {welcome_from(protocol_version, true)};
    KyvpSession client(KyvpSessionHandler::create_client(client_props({49}), given_key()), port, nullptr, nullptr);
    EXPECT_EQ(failure_of(client), 0x9004);
    ASSERT_EQ(port.sent.size(), 1u);
    EXPECT_EQ(port.sent[0]->get_abort_reason(), 0x9004);
    // The aborting Hello must not carry an answer to the challenge as well, as there is no user to
    // answer for.
    EXPECT_EQ(find_body<ChallengeResponseBody>(port.sent[0]->get<msg::KyvpHelloMessage>()->bodies), nullptr);
}

TEST_F(Negotiation, ThousandLoopbackSessionsOpenAndClose) {
    // Every round builds and destroys its own pair, ports, thread and sessions, so a shutdown that
    // hangs, or state left over by one session, has many chances to show.
    for (int i = 0; i < 1000; ++i) {
        Loopback pair;
        LoopbackPort client_port(pair, true), server_port(pair, false);
        ServerEnd server;
        server.run_local(server_port);
        KyvpSession client(KyvpSessionHandler::create_local_client(client_props({1})), client_port, nullptr, nullptr);
        client.negotiate();
        server.join();
        ASSERT_FALSE(server.failed);
    }
}

// Once the user is known the server finds the user's home and current directory: the home must exist unless the
// client's version allows a missing one, the current directory is the home unless it was set already, and the
// directory object supplies what the account does not.
TEST_F(Negotiation, TheServerFindsTheUsersDirectoriesOnceTheUserIsKnown) {
    // The process id keeps parallel runs apart. A directory left by an earlier process with the
    // same id is removed before use, so `missing` really is missing.
    const std::filesystem::path scratch =
        std::filesystem::temp_directory_path() / ("kyv-user-dirs." + std::to_string(::getpid()));
    std::filesystem::remove_all(scratch);
    std::filesystem::create_directories(scratch / "home");
    const std::wstring home = (scratch / "home").wstring();
    const std::wstring missing = (scratch / "missing").wstring();
    struct Directories final : KyvpUserDirectories {
        std::wstring home, current;
        std::wstring home_dir() const override { return home; }
        std::wstring current_dir() const override { return current; }
    };
    struct Case {
        std::wstring home, curdir;
        std::uint8_t switch2;
        bool directories;
        // 0 means success and other values are the server's reason code, except 0xFFFF, which
        // marks the row without an operation. That value is not compared with the server's result,
        // since an illegal state carries no code.
        std::uint16_t failure;
        std::wstring home_after, curdir_after;
        std::vector<std::wstring> lines;
    };
    const Case cases[] = {
        // No operation negotiates with the session: the server cannot tell how to find the directories.
        {home, L"", 0, false, 0xFFFF, L"", L"", {}},
        {home,
         L"",
         0,
         false,
         0,
         home,
         home,
         {L"determine_dirs_server home " + home, L"determine_dirs_server curdir " + home}},
        {home,
         L"/elsewhere",
         0,
         false,
         0,
         home,
         L"/elsewhere",
         {L"determine_dirs_server skipped [curdir_already_set] /elsewhere"}},
        // Version 3.1 lets a missing home stand, unless the second switch refuses it.
        {missing, L"", 0, false, 0, missing, missing, {L"determine_dirs_server curdir " + missing}},
        {missing, L"", 1, false, 0xA001, L"", L"", {}},
        {L"",
         L"",
         0,
         true,
         0,
         L"/from/object",
         L"/from/object/cwd",
         {L"determine_dirs_server home_from_docroot /from/object",
          L"determine_dirs_server curdir_from_docroot /from/object/cwd"}},
    };
    for (const Case& c : cases) {
        // A new capture for each row, so that a line logged for an earlier row does not satisfy a
        // later one. It is declared before the server and lasts until its thread has ended.
        kyv_test::LogCapture log(ivra::LogLevel::debug);
        auto [client_port, server_port] = tcp_pair();
        auto sp = server_props();
        sp->home_dir = c.home;
        sp->curdir = c.curdir;
        sp->home_dir_switch2 = c.switch2;
        if (c.directories) {
            auto d = std::make_shared<Directories>();
            d->home = L"/from/object";
            d->current = L"/from/object/cwd";
            sp->directories = d;
        }
        ServerEnd server;
        const bool with_op = c.failure != 0xFFFF;
        server.run(KyvpSessionHandler::create_server(std::move(sp), given_key()), *server_port, nullptr, with_op);
        KyvpSession client(KyvpSessionHandler::create_client(client_props({49}), given_key()), *client_port, nullptr,
                           nullptr);
        // The client fails either way once the server gives up: by the server's reason or the closed transport.
        auto negotiated = std::async(std::launch::async, [&]() -> std::uint16_t {
            // The client runs on another thread because it may be blocked on a server that has
            // given up, and this thread has to be free to notice that and close the transport. The
            // 0xFFFF returned here just means a failure without a reason code.
            try {
                return failure_of(client);
            } catch (const IvraException&) {
                return 0xFFFF;
            }
        });
        server.join();
        // `failed` can be read once the thread is joined. The close must come before get(), which
        // could otherwise wait for a client that still expects an answer. After success the port
        // stays open.
        if (server.failed) server_port->close();
        const std::uint16_t client_failure = negotiated.get();
        if (!with_op) {
            EXPECT_TRUE(server.failed && server.illegal_state);
            EXPECT_NE(client_failure, 0);
            continue;
        }
        EXPECT_EQ(server.failure, c.failure) << ivra::text::to_utf8(c.home);
        if (c.failure != 0) {
            EXPECT_NE(client_failure, 0);
            continue;
        }
        // server.session is set only when negotiate() returns, so it must not be used after a
        // failure.
        ASSERT_FALSE(server.failed);
        const KyvpSessionProperties& p = server.session->handler().properties();
        EXPECT_EQ(p.home_dir, c.home_after);
        EXPECT_EQ(p.curdir, c.curdir_after);
        for (const std::wstring& line : c.lines) EXPECT_TRUE(log.contains(line)) << ivra::text::to_utf8(line);
    }
    std::filesystem::remove_all(scratch);
}

// A client's current directory is the one its properties came with, else the process's.
TEST_F(Negotiation, AClientKeepsTheCurrentDirectoryItWasGiven) {
    kyv_test::LogCapture log(ivra::LogLevel::debug);
    auto given = client_props({49});
    given->curdir = L"/given/dir";
    // No port or peer is involved: the directory is settled while the handler is being created,
    // and the log capture therefore has to exist before it.
    EXPECT_EQ(KyvpSessionHandler::create_local_client(std::move(given))->properties().curdir, L"/given/dir");
    EXPECT_TRUE(log.contains(L"determine_curdir_client skipped [already_set]./given/dir"));
    const auto found = KyvpSessionHandler::create_local_client(client_props({49}));
    EXPECT_EQ(found->properties().curdir, std::filesystem::current_path().wstring());
    EXPECT_TRUE(log.contains(L"determine_curdir_client done " + std::filesystem::current_path().wstring()));
}

}  // namespace
}  // namespace kyv::test
