// The client session's handling of its first operation after negotiation, its idle wait at the end, and a pass
// phrase given in advance across rounds of authentication, told to the authentication listener at the end.
#include <gtest/gtest.h>

#include <thread>

#include "base/exception.h"
#include "base/protocol_version.h"
#include "base/system.h"
#include "ports.h"
#include "proto/session/client_session.h"

namespace kyv::test {
namespace {

using namespace kyv::proto;
using msg::KyvpMessage;

int context_value = 0;

std::unique_ptr<KyvpSessionProperties> props() {
    auto p = std::make_unique<KyvpSessionProperties>();
    p->app_type = 1;
    p->encodings = {65001};
    p->digest_algs = {7};
    p->ciphers = {49};
    p->cipher_flags = 0xC0;
    return p;
}

struct Fixture {
    ScriptPort port;
    KyvpSession session{KyvpSessionHandler::create_local_client(props()), port, nullptr, nullptr};
    KyvpDriverCallbackTable table;
    KyvpSessionOperationHandler op{1, session.handler().properties(), 0};
    Fixture() {
        KyvSystem::create_instance(false);
        table.context = &context_value;
    }
};

TEST(SessionOperation, FinishNegotiatingOpRegistersOrDetaches) {
    struct Case {
        bool success;
        std::uint16_t reason;
        std::uint16_t raised;  // 0: registered
    } cases[] = {{true, 0, 0}, {false, 0xA00B, 0xA00B}, {false, 0, 0x9009}};
    for (auto c : cases) {
        Fixture f;
        f.session.handler().load_op(f.op);
        f.op.load_driver(&f.table);
        EXPECT_THROW(f.session.finish_negotiating_op(f.op), ivra::IvraIllegalStateException);  // still negotiating
        f.op.on_negotiated(c.success, c.reason);
        if (c.raised == 0) {
            f.session.finish_negotiating_op(f.op);
            EXPECT_TRUE(f.op.has_driver());
            f.session.handler().unload_driver(f.op);
        } else {
            try {
                f.session.finish_negotiating_op(f.op);
                ADD_FAILURE() << "no exception";
            } catch (const KyvpException& e) {
                EXPECT_EQ(code(e.get_code()), c.raised);
            }
            EXPECT_FALSE(f.op.has_driver());  // detached
        }
    }
}

TEST(SessionOperation, ASessionThatEndedTakesNoOperation) {
    {
        Fixture f;
        f.session.handler().abort(0xB001);
        try {
            f.session.handler().load_op(f.op);
            ADD_FAILURE() << "loaded";
        } catch (const KyvpException& e) {
            EXPECT_EQ(code(e.get_code()), 0xB001);
        }
    }
    {
        Fixture f;
        f.session.handler().mark_no_further_op();
        EXPECT_THROW(f.session.handler().load_op(f.op), KyvpException);
    }
}

TEST(SessionOperation, IdleWaitEndsOnFinAbortOrNoDriver) {
    {
        Fixture f;  // never loaded: at once
        f.session.wait_for_op_idle(f.op);
    }
    {
        Fixture f;
        f.op.load_driver(&f.table);
        f.session.handler().abort(0x9FFD);
        f.session.wait_for_op_idle(f.op);
    }
    {
        Fixture f;
        f.session.handler().load_op(f.op);
        f.op.load_driver(&f.table);
        std::thread peer([&] {
            f.op.fin_resp_received = true;
            f.op.fin_req_sent = true;
            f.op.fin_resp_sent = true;
            f.session.handler().operation_manager().wake();
        });
        f.session.wait_for_op_idle(f.op);
        peer.join();
        EXPECT_TRUE(f.op.is_fin_done());
        f.session.handler().unload_driver(f.op);
    }
}

// Records the pass phrase each round of authentication sees.
struct RoundSecurity final : KyvpSessionSecurity {
    std::vector<std::wstring> seen;
    bool requires_server_cert_security() const override { return false; }
    bool requires_server_keys() const override { return false; }
    bool accept_server_credentials(std::span<const X509CredentialBody* const>) override { return false; }
    void put_key_exchange(BodyChain&) override {}
    ivra::Bytes protect_username(ivra::ByteView user) override { return {user.begin(), user.end()}; }
    bool has_all_keys() const override { return true; }
    ivra::SecureBytes get_data_key() const override { return ivra::SecureBytes(32, 0x5A); }
    void load_challenge(ivra::ByteView, KyvpSessionProperties&) override {}
    ivra::SecureBytes make_response(KyvpSessionProperties& p) override {
        seen.emplace_back(p.passphrase.view());
        return ivra::SecureBytes(4, 0x01);
    }
    bool can_make_further_response(const KyvpSessionProperties&) override { return true; }
};

Msg response(std::uint8_t flags, bool first) {
    msg::KyvpResponseMessage r{.flags = flags};
    if (first) {
        msg::body_of<ProtocolVersionBody>(r.bodies).set_version(make_proto_ver(3, 1));
        msg::body_of<MessageDigestResponseBody>(r.bodies).set(7, 256);
        auto& b = msg::body_of<BlockCipherResponseBody>(r.bodies);
        b.suite = 49;
        b.flags1 = 0xC0;
        r.set_challenge(ivra::Bytes{1});
    }
    auto m = std::make_shared<KyvpMessage>(KyvpMessage::create(std::move(r), true));
    m->header.version = make_proto_ver(3, 1);
    return m;
}

// A password given in advance serves every round (a refused key in the first must not leave the second without
// it) and is emptied once authentication ends.
TEST(SessionOperation, GivenPassPhraseLastsUntilAuthenticationEnds) {
    KyvSystem::create_instance(false);
    auto p = props();
    p->username = L"alice";
    p->passphrase = ivra::SecretText(L"secret");
    auto security = std::make_unique<RoundSecurity>();
    auto* rounds = security.get();
    ScriptPort port;
    auto handler = KyvpSessionHandler::create_client(std::move(p), std::move(security));
    handler->attach_port(&port);
    struct Listener final : KyvpAuthenticationEventListener {
        int succeeded = 0, failed = 0;
        std::wstring user, secret;
        void on_auth_succeeded(KyvpAuthenticationEvent* e) override {
            ++succeeded;
            user = e->user;
            if (e->secret_text) secret = std::wstring(e->secret_text->view());
        }
        void on_auth_failed(KyvpAuthenticationEvent*) override { ++failed; }
    } listener;
    handler->set_authentication_listener(&listener);
    msg::KyvpWelcomeMessage w;
    w.add_encoding(65001);
    w.set_challenge(true);
    auto welcome = std::make_shared<KyvpMessage>(KyvpMessage::create(std::move(w), true));
    welcome->header.version = make_proto_ver(3, 1);
    handler->notify_welcome_msg(welcome);
    handler->count_negotiation_msg();
    handler->notify_resp_msg(response(0x02, true));
    ASSERT_EQ(handler->properties().auth_retry_support, 1);
    for (int round = 0; round < 2; ++round) {
        Msg request = handler->next_negotiation_request();
        ASSERT_TRUE(request);
        handler->complete_req(*request);
        handler->notify_resp_msg(response(0x02, false));  // refused: the next round retries
    }
    EXPECT_EQ(rounds->seen, (std::vector<std::wstring>{L"secret", L"secret"}));
    Msg request = handler->next_negotiation_request();
    handler->complete_req(*request);
    handler->notify_resp_msg(response(0x03, false));
    EXPECT_TRUE(handler->is_auth_finished());
    EXPECT_TRUE(handler->properties().passphrase.empty());
    // The listener hears the outcome once, with the user and the pass phrase the login used (a rerun keeps them).
    EXPECT_EQ(listener.succeeded, 1);
    EXPECT_EQ(listener.failed, 0);
    EXPECT_EQ(listener.user, L"alice");
    EXPECT_EQ(listener.secret, L"secret");
}

}  // namespace
}  // namespace kyv::test
