// The WebSocket transport and its connect: option texts, the utility over a real session, whole messages through
// the util holder, the connection events with the TLS cipher, and a proxy that asks for credentials.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "base/exception.h"
#include "runtime/text.h"
#include "transport/support.h"
#include "transport/tinyproxy.h"
#include "transport/util_holder.h"
#include "transport/ws_connect.h"
#include "transport/ws_util.h"
#include "zulk/ws_api.h"
#include "zulk/ws_fixtures.h"

namespace kyv {
namespace {

using zulk::test::Certificates;
using zulk::test::ScriptedProxy;
using zulk::test::WsServer;

TEST(WsOpensslOptions, ColonSeparatedNamesGiveTheirBits) {
    KyvtWebSocketUtil::init_openssl_options();
    const std::pair<std::wstring_view, std::uint32_t> cases[] = {
        {L"SSL_OP_NO_TLSv1:SSL_OP_NO_TLSv1_1", 0x14000000},
        {L"", 0},
        {L"SSL_OP_ALL::SSL_OP_NO_TICKET", 0x80004854},
        {L"ssl_op_all", 0},
        {L"SSL_OP_NO_TLSv1:SSL_OP_NO_DTLSv1", 0x04000000},
        {L" SSL_OP_NO_TICKET", 0},
        {L"SSL_OP_NO_ANTI_REPLAY:unknown:SSL_OP_LEGACY_SERVER_CONNECT", 0x01000004},
    };
    for (const auto& [text, bits] : cases) EXPECT_EQ(KyvtWebSocketUtil::get_openssl_opts(text), bits);
}

class Events : public KyvpConnectionEventListener {
  public:
    void on_connecting(KyvpConnectionEvent*) override { steps += "connecting "; }
    void on_connected(KyvpConnectionEvent* e) override {
        steps += "connected ";
        cipher = e->cipher_name;
        description = e->cipher_description;
    }
    void on_socket_setting_up(KyvpConnectionEvent*) override { steps += "setting_up "; }
    void on_socket_set_up(KyvpConnectionEvent*) override { steps += "set_up"; }
    void on_connect_failed(KyvpConnectionEvent*) override { steps += "failed"; }
    std::string steps;
    std::wstring cipher;
    std::wstring description;
};

class Credentials : public KyvpWebSocketProxyAuthenticationEventHandler {
  public:
    std::unique_ptr<KyvpWebSocketProxyAuthenticationEventResponse> respond(
        KyvpWebSocketProxyAuthenticationEvent& event) override {
        ++asked;
        realm = event.realm;
        return KyvpWebSocketProxyAuthenticationEventResponse::create(L"u", ivra::SecretText(L"p"));
    }
    int asked = 0;
    std::wstring realm;
};

WebSocketConnectOptions direct() {
    WebSocketConnectOptions o;
    o.direct = true;
    return o;
}

TEST(WsUtil, WholeMessagesCrossThroughTheHolderAndTheCloseDeliversTheRest) {
    WsServer server;
    Events events;
    const std::int32_t session =
        KyvnEndPointWebSocketUtility::connect(L"127.0.0.1", server.port, direct(), 10, &events, nullptr);
    EXPECT_EQ(events.steps, "connecting connected setting_up set_up");
    EXPECT_TRUE(events.cipher.empty());
    EXPECT_TRUE(KyvtWebSocketUtil::get_cipher_name(session).empty());
    EXPECT_TRUE(KyvtWebSocketUtil::get_cipher_name(-1).empty());
    const int accepted = server.accept();
    ASSERT_GE(accepted, 0);

    KyvtTxCtrlEndPointUtil client(std::make_unique<KyvtWebSocketUtil>(session, false));
    KyvtTxCtrlEndPointUtil peer(std::make_unique<KyvtWebSocketUtil>(accepted, false));
    client.set_timeout(16, 0);
    peer.set_timeout(16, 0);
    auto& util = static_cast<KyvtWebSocketUtil&>(*client.util());
    const TransportDescriptions d = client.get_descriptions();
    EXPECT_EQ(d.kind, L"WS");
    EXPECT_EQ(d.peer, L"127.0.0.1:" + std::to_wstring(server.port));
    EXPECT_EQ(d.local, L"127.0.0.1:" + std::to_wstring(util.get_local_port()));
    EXPECT_EQ(util.get_peer_port(), server.port);

    const auto request = zulk::test::pattern(600'000, 1);
    const auto answer = zulk::test::pattern(1 << 20, 2);
    std::thread server_side([&] {
        std::vector<std::uint8_t> got(request.size());
        if (peer.read(got, true) != got.size() || got != request) return;
        peer.send_message([&] { peer.write(answer); });
        peer.just_close();  // at once: the client still reads every byte, then the end
    });
    client.send_message([&] { client.write(request); });
    std::vector<std::uint8_t> got(answer.size());
    EXPECT_EQ(client.read(got, true), got.size());
    EXPECT_EQ(got, answer);
    server_side.join();
    std::uint8_t more[8];
    EXPECT_EQ(client.read(more, true), 0u);
}

// A server meets sessions whose client left during the upgrade: the library has closed the socket by the time
// the transport is made, and its number may already name another descriptor.
TEST(WsUtil, ASessionWhosePeerLeftStillGivesTheAddressesOfItsConnection) {
    WsServer server;
    const std::int32_t session =
        KyvnEndPointWebSocketUtility::connect(L"127.0.0.1", server.port, direct(), 10, nullptr, nullptr);
    const int accepted = server.accept();
    ASSERT_GE(accepted, 0);
    const int socket = zulk::zulk_ws_socket(accepted);
    ASSERT_GE(socket, 0);
    KyvtWebSocketUtil client(session, false);
    const std::wstring client_end = client.descriptions().local;
    zulk::zulk_ws_release(session);
    std::uint8_t byte = 0;
    EXPECT_EQ(zulk::zulk_ws_recv(accepted, &byte, 1), 0);
    EXPECT_EQ(zulk::zulk_ws_socket(accepted), -1);
    while (::fcntl(socket, F_GETFD) != -1) std::this_thread::yield();  // the library's close follows the end

    KyvtWebSocketUtil peer(accepted, false);
    const TransportDescriptions d = peer.descriptions();
    EXPECT_EQ(d.local, L"127.0.0.1:" + std::to_wstring(server.port));
    EXPECT_EQ(d.peer, client_end);
    EXPECT_EQ(peer.get_local_port(), server.port);
}

TEST(WsUtil, SecureConnectReportsTheCipherAndAWrongCaFails) {
    const Certificates certificates;
    ASSERT_TRUE(certificates.made);
    const std::string cert = certificates.path("server.pem");
    const std::string key = certificates.path("server.key");
    WsServer server(cert.c_str(), key.c_str());
    WebSocketConnectOptions o = direct();
    o.secure = true;
    o.ca_file = ivra::text::from_utf8(certificates.path("ca.pem"));
    Events events;
    const std::int32_t session =
        KyvnEndPointWebSocketUtility::connect(L"localhost", server.port, o, 10, &events, nullptr);
    EXPECT_NE(events.cipher.find(L"GCM"), std::wstring::npos) << events.cipher;
    EXPECT_NE(events.description.find(events.cipher), std::wstring::npos);
    KyvtWebSocketUtil util(session, true);
    EXPECT_EQ(util.descriptions().kind, L"WSS");
    EXPECT_EQ(KyvtWebSocketUtil::get_cipher_name(session), events.cipher);
    zulk::zulk_ws_release(server.accept());

    o.ca_file = ivra::text::from_utf8(certificates.path("other.pem"));
    Events failed;
    EXPECT_THROW(KyvnEndPointWebSocketUtility::connect(L"localhost", server.port, o, 10, &failed, nullptr),
                 KyvnException);
    EXPECT_EQ(failed.steps, "connecting failed");
}

TEST(WsUtil, TlsSettingsChooseTheCipher) {
    const Certificates certificates;
    ASSERT_TRUE(certificates.made);
    const std::string cert = certificates.path("server.pem");
    const std::string key = certificates.path("server.key");
    WsServer server(cert.c_str(), key.c_str());
    struct Case {
        const wchar_t* options;
        const wchar_t* cipher_list;
        const wchar_t* cipher_suites;
        const wchar_t* cipher;
    };
    const Case cases[] = {
        {L"", L"", L"", L"TLS_AES_256_GCM_SHA384"},
        {L"", L"", L"TLS_AES_128_GCM_SHA256", L"TLS_AES_128_GCM_SHA256"},
        {L"SSL_OP_NO_TLSv1_3", L"", L"", L"ECDHE-ECDSA-AES256-GCM-SHA384"},
        {L"SSL_OP_NO_TICKET:SSL_OP_NO_TLSv1_3", L"ECDHE-ECDSA-AES128-GCM-SHA256", L"",
         L"ECDHE-ECDSA-AES128-GCM-SHA256"},
    };
    for (const Case& c : cases) {
        WebSocketConnectOptions o = direct();
        o.secure = true;
        o.ca_file = ivra::text::from_utf8(certificates.path("ca.pem"));
        o.openssl_options = c.options;
        o.cipher_list = c.cipher_list;
        o.cipher_suites = c.cipher_suites;
        Events events;
        const std::int32_t session =
            KyvnEndPointWebSocketUtility::connect(L"localhost", server.port, o, 10, &events, nullptr);
        EXPECT_EQ(events.cipher, c.cipher) << c.options << c.cipher_list << c.cipher_suites;
        zulk::zulk_ws_release(server.accept());
        zulk::zulk_ws_release(session);
    }
}

TEST(WsUtil, ProxyCredentialsAreAskedOnceAndASecondRefusalFailsTheConnect) {
    WsServer server;
    {
        ScriptedProxy proxy(false);
        WebSocketConnectOptions o;
        o.proxy = L"127.0.0.1:" + std::to_wstring(proxy.port());
        Credentials handler;
        const std::int32_t session =
            KyvnEndPointWebSocketUtility::connect(L"127.0.0.1", server.port, o, 10, nullptr, &handler);
        EXPECT_EQ(handler.asked, 1);
        EXPECT_EQ(handler.realm, L"r1");
        KyvtWebSocketUtil util(session, false);
        EXPECT_EQ(util.get_peer_port(), server.port);  // the peer text shows the proxy, the record the server
        EXPECT_EQ(util.descriptions().peer, L"127.0.0.1:" + std::to_wstring(proxy.port()));
        zulk::zulk_ws_release(server.accept());
    }
    ScriptedProxy proxy(true);
    WebSocketConnectOptions o;
    o.proxy = L"127.0.0.1:" + std::to_wstring(proxy.port());
    Credentials handler;
    try {
        KyvnEndPointWebSocketUtility::connect(L"127.0.0.1", server.port, o, 10, nullptr, &handler);
        FAIL() << "the proxy refuses twice";
    } catch (const KyvnException& e) {
        EXPECT_EQ(std::wstring(e.message()), L"connect failed.");
        const auto* cause = dynamic_cast<const KyvpException*>(e.cause());
        ASSERT_NE(cause, nullptr);
        EXPECT_EQ(cause->get_code(), Reason::connection_failed);
    }
    EXPECT_EQ(handler.asked, 1);
    EXPECT_EQ(proxy.with_credentials(), 1);
}

TEST(WsUtil, CredentialsOfOrOver256BytesAreRefused) {
    class Long : public KyvpWebSocketProxyAuthenticationEventHandler {
      public:
        std::unique_ptr<KyvpWebSocketProxyAuthenticationEventResponse> respond(
            KyvpWebSocketProxyAuthenticationEvent&) override {
            return KyvpWebSocketProxyAuthenticationEventResponse::create(std::wstring(256, L'u'),
                                                                         ivra::SecretText(L"p"));
        }
    } handler;
    char user[256];
    char password[256];
    EXPECT_EQ(KyvnEndPointWebSocketUtility::ws_auth_callback(user, password, "proxy:1", "r", &handler), -1);
    EXPECT_EQ(KyvnEndPointWebSocketUtility::ws_auth_callback(user, password, "proxy:1", "r", nullptr), -1);
    Credentials fits;
    EXPECT_EQ(KyvnEndPointWebSocketUtility::ws_auth_callback(user, password, "proxy:1", "r", &fits), 0);
    EXPECT_STREQ(user, "u");
    EXPECT_STREQ(password, "p");
}

TEST(WsUtil, ThroughARealProxyThatAsksForCredentials) {
    test::Tinyproxy proxy;
    if (!proxy.installed()) GTEST_SKIP() << "tinyproxy is not installed (scripts/packages lists it)";
    ASSERT_TRUE(proxy.ready());
    WsServer server;
    WebSocketConnectOptions o;
    o.proxy = L"127.0.0.1:" + std::to_wstring(proxy.port());
    Credentials handler;
    const std::int32_t session =
        KyvnEndPointWebSocketUtility::connect(L"127.0.0.1", server.port, o, 10, nullptr, &handler);
    EXPECT_EQ(handler.asked, 1);
    EXPECT_EQ(handler.realm, L"Tinyproxy");
    EXPECT_EQ(proxy.requests(), 3);  // refused, our own probe, then with the credentials
    const int accepted = server.accept();
    KyvtTxCtrlEndPointUtil client(std::make_unique<KyvtWebSocketUtil>(session, false));
    KyvtTxCtrlEndPointUtil peer(std::make_unique<KyvtWebSocketUtil>(accepted, false));
    const auto message = zulk::test::pattern(2 << 20, 7);
    client.send_message([&] { client.write(message); });
    client.just_close();
    std::vector<std::uint8_t> got(message.size());
    EXPECT_EQ(peer.read(got, true), got.size());
    EXPECT_EQ(got, message);
    std::uint8_t more[4];
    EXPECT_EQ(peer.read(more, true), 0u);
}

}  // namespace
}  // namespace kyv
