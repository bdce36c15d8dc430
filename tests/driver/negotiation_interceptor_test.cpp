#include "driver/negotiation_interceptor.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "runtime/exception.h"
#include "runtime/log_capture.h"

namespace kyv {
namespace {

struct FakeNegotiation : KyvdNegotiationSession {
    std::uint8_t peer = make_proto_ver(3, 1);
    std::uint8_t hello = make_proto_ver(3, 1);
    std::optional<std::uint8_t> rewritten, announced;
    bool auth_required = true;
    std::optional<std::wstring> typed_user;
    int asked = 0;
    std::wstring user;
    std::wstring password;
    std::vector<KyvdWireAppAttribute> received;
    std::vector<std::pair<std::uint8_t, bool>> peer_added;
    std::vector<KyvdAppAttribute> local;
    std::vector<KyvdWireAppAttribute> sent;
    std::vector<proto::EnvironmentVariableModifier> modifiers, loaded;
    std::vector<proto::EnvironmentModifierRecord> sent_modifiers, hello_modifiers;

    std::uint16_t code_page = 0;
    std::optional<ivra::Bytes> hello_user;
    std::wstring peer_user;
    std::uint16_t transfer_code_page() const override { return code_page; }
    bool has_env_modifiers() const override { return !modifiers.empty(); }
    std::vector<proto::EnvironmentVariableModifier> env_modifiers() override { return modifiers; }
    bool env_modifiers_response_requested() const override { return false; }
    void add_env_modifier_to_message(const proto::EnvironmentModifierRecord& r) override {
        sent_modifiers.push_back(r);
    }
    std::vector<proto::EnvironmentModifierRecord> received_env_modifiers() const override { return hello_modifiers; }
    void load_env_modifiers(const std::vector<proto::EnvironmentVariableModifier>& m) override { loaded = m; }
    std::optional<ivra::Bytes> user_name_transfer_form() const override { return hello_user; }
    void set_user_name_from_peer(const std::wstring& name) override { peer_user = name; }
    std::uint8_t peer_version() const override { return peer; }
    bool authentication_required() const override { return auth_required; }
    std::wstring host() const override { return L"server"; }
    std::uint8_t hello_version() const override { return hello; }
    void rewrite_hello_version(std::uint8_t v) override { rewritten = v; }
    void announce_version_in_hello_extension(std::uint8_t v) override { announced = v; }
    std::vector<KyvdAppAttribute> local_app_attributes() const override { return local; }
    void add_app_attribute_to_message(const KyvdWireAppAttribute& a) override { sent.push_back(a); }
    std::vector<KyvdWireAppAttribute> received_app_attributes() const override { return received; }
    void add_peer_app_attribute(std::uint8_t id, const KyvdAppAttribute::Value&, bool replace) override {
        peer_added.emplace_back(id, replace);
    }
    void set_feature_27_supported(bool) override {}
    void set_key_agent_auth(bool) override {}
    void set_ident_bound_agent(bool) override {}
    std::vector<std::wstring> auth_started;
    void notify_auth_started(const std::wstring& host) override { auth_started.push_back(host); }
    std::optional<std::wstring> ask_user_name(const std::wstring&) override {
        ++asked;
        return typed_user;
    }
    void set_user_name(const std::wstring& name, const ivra::Bytes&) override { user = name; }
    void set_credentials(const ivra::SecretText& pw, const std::wstring&, const std::vector<std::wstring>&,
                         const std::wstring&) override {
        password = pw.view();
    }
    void attach_string_converter(const KyvdStringConverter&) override {}
    void print_error_notice(std::wstring_view) override {}
};

std::uint8_t announced_version(FakeNegotiation& session) {
    return session.announced.value_or(session.rewritten.value_or(session.hello));
}

TEST(NegotiationInterceptor, TheHelloAnnouncesTheLowestVersionOfferingEveryWantedFeature) {
    kyv_test::LogCapture log;
    KyvnInitiatorProperties node;  // no agent wanted: 26 is dropped
    {
        FakeNegotiation session;
        session.peer = make_proto_ver(2, 2);  // lacks 26 and 27
        KyvdSessionNegotiationIntercepter interceptor(session, node, false);
        FeatureSet unsupported{28, 29, 30};
        interceptor.on_next_msg_after_welcome_override_proto_ver(L"sess::intercepter::transfer", unsupported);
        EXPECT_EQ(announced_version(session), make_proto_ver(2, 2));
    }
    {
        FakeNegotiation session;
        KyvdSessionNegotiationIntercepter interceptor(session, node, false);
        FeatureSet unsupported;
        interceptor.on_next_msg_after_welcome_override_proto_ver(L"t", unsupported);
        EXPECT_EQ(announced_version(session), make_proto_ver(3, 1));
        EXPECT_TRUE(log.contains(L"t::no_modify_proto_ver 3.1, identical_or_more"));
    }
    {
        node.no_earlier_server_compat = true;
        FakeNegotiation session;
        session.peer = make_proto_ver(2, 2);
        KyvdSessionNegotiationIntercepter interceptor(session, node, false);
        FeatureSet unsupported{28, 29, 30};
        interceptor.on_next_msg_after_welcome_override_proto_ver(L"t", unsupported);
        EXPECT_FALSE(session.rewritten || session.announced);
        EXPECT_TRUE(log.contains(L"t::no_modify_proto_ver no_earlier_serv_compat"));
        EXPECT_TRUE(log.contains(L"t::no_modify_proto_ver ssh_key_agent_auth=0"));
    }
}

TEST(NegotiationInterceptor, FeaturesAreAddedOnlyWhenTheVersionLacksThem) {
    FeatureSet set;
    EXPECT_FALSE(KyvdSessionNegotiationIntercepter::add_feature_unsupported(set, Feature::application_attributes,
                                                                            make_proto_ver(3, 1)));
    EXPECT_TRUE(KyvdSessionNegotiationIntercepter::add_feature_unsupported(set, Feature::application_attributes,
                                                                           make_proto_ver(1, 3)));
    EXPECT_EQ(set, FeatureSet{8});
}

TEST(NegotiationInterceptor, TheUserNameIsAskedForOnlyWhenNoneIsConfigured) {
    KyvnInitiatorProperties node;
    node.credentials.password = ivra::SecretText(L"secret");
    FakeNegotiation session;
    session.typed_user = L"typed";
    KyvdSessionNegotiationIntercepter asking(session, node, false);
    EXPECT_THROW(asking.on_notified_after_welcome(), ivra::IvraIllegalStateException);  // no converter yet
    asking.load_sconv(65001);
    asking.on_notified_after_welcome();
    EXPECT_EQ(session.asked, 1);
    EXPECT_EQ(session.auth_started, std::vector<std::wstring>{L"server"});  // told before the name is settled
    EXPECT_EQ(session.user, L"typed");
    EXPECT_EQ(session.password, L"secret");

    node.credentials.user_name = L"alice";
    FakeNegotiation configured;
    KyvdSessionNegotiationIntercepter quiet(configured, node, false);
    quiet.load_sconv(65001);
    quiet.on_notified_after_welcome();
    EXPECT_EQ(configured.asked, 0);
    EXPECT_EQ(configured.user, L"alice");
}

// A Unix socket named by SSH_AUTH_SOCK stands in for the agent: it counts the connections and answers none, so
// that an asking interceptor finds no working agent, or, when `answers`, a list of no keys.
class FakeAgent {
  public:
    explicit FakeAgent(bool answers = false) {
        path_ = std::filesystem::temp_directory_path() / ("kyv-agent-" + std::to_string(::getpid()) + "-" +
                                                          std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        std::filesystem::remove(path_);
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string name = path_.string();
        std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_, 4), 0);
        ::setenv("SSH_AUTH_SOCK", name.c_str(), 1);
        server_ = std::thread([this, answers] {
            for (;;) {
                pollfd ready{listener_, POLLIN, 0};
                if (::poll(&ready, 1, 100) > 0) {
                    const int client = ::accept(listener_, nullptr, nullptr);
                    if (client >= 0) {
                        ++connections;
                        char request[64];
                        (void)::read(client, request, sizeof request);
                        // An identities answer (12) with a count of 0.
                        static constexpr char no_keys[] = {0, 0, 0, 5, 12, 0, 0, 0, 0};
                        if (answers) (void)::write(client, no_keys, sizeof no_keys);
                        ::close(client);
                    }
                } else if (stopping_) {
                    return;
                }
            }
        });
    }
    // Stops listening and answers how many connected.
    int finish() {
        stopping_ = true;
        if (server_.joinable()) server_.join();
        return connections.load();
    }
    ~FakeAgent() {
        finish();
        ::unsetenv("SSH_AUTH_SOCK");
        ::close(listener_);
        std::filesystem::remove(path_);
    }
    std::atomic<int> connections{0};

  private:
    std::filesystem::path path_;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread server_;
};

// The agent is asked whether or not its keys are wanted, so that the log tells whether it works; a working agent
// without keys leaves agent authentication off.
TEST(NegotiationInterceptor, TheAgentIsAskedWhetherOrNotItsKeysAreWanted) {
    struct Case {
        const char* name;
        bool key_agent_auth;
        bool local_copy;
        bool answers;
        const wchar_t* logged;
    } cases[] = {{"no-agent", false, false, true, L"[app=0, working=1(keys=0), server=1]"},
                 {"local copy", true, true, true, L"[app=1, working=1(keys=0), server=1]"},
                 {"remote", true, false, true, L"[app=1, working=1(keys=0), server=1]"},
                 {"silent agent", true, false, false, L"[app=1, working=0(keys=0), server=1]"}};
    for (const auto& c : cases) {
        kyv_test::LogCapture log;
        FakeAgent agent(c.answers);
        KyvnInitiatorProperties node;
        node.credentials.key_agent_auth = c.key_agent_auth;
        FakeNegotiation session;
        KyvdSessionNegotiationIntercepter interceptor(session, node, c.local_copy);
        FeatureSet unsupported;
        interceptor.on_next_msg_after_welcome_override_proto_ver(L"t", unsupported);
        EXPECT_TRUE(unsupported.contains(static_cast<std::int32_t>(Feature::agent_authentication))) << c.name;
        EXPECT_EQ(agent.finish(), 1) << c.name;
        EXPECT_TRUE(log.contains(std::wstring(L"t::no_modify_proto_ver ssh_key_agent_auth=0") + c.logged)) << c.name;
    }
}

TEST(NegotiationInterceptor, PeerAttributesWithReservedIdsAreRefused) {
    KyvnInitiatorProperties node;
    FakeNegotiation session;
    KyvdSessionNegotiationIntercepter interceptor(session, node, false);
    interceptor.load_sconv(65001);
    session.received = {{1, ivra::Bytes{'a'}}, {64, ivra::Bytes{'b'}}, {70, std::uint32_t{7}}};
    interceptor.load_peer_app_attrs();
    EXPECT_EQ(session.peer_added, (std::vector<std::pair<std::uint8_t, bool>>{{1, true}, {64, false}, {70, false}}));
    session.received = {{5, ivra::Bytes{'c'}}};
    EXPECT_THROW(interceptor.load_peer_app_attrs(), ivra::IvraIllegalArgumentException);
    session.received = {{1, std::uint8_t{1}}};  // only a text may use id 1
    EXPECT_THROW(interceptor.load_peer_app_attrs(), ivra::IvraIllegalArgumentException);

    // A body of no known value type ends the walk: what follows it is not taken.
    kyv_test::LogCapture log;
    session.peer_added.clear();
    session.received = {{64, ivra::Bytes{'d'}}, {65, std::monostate{}}, {66, std::uint8_t{2}}};
    interceptor.load_peer_app_attrs();
    EXPECT_EQ(session.peer_added, (std::vector<std::pair<std::uint8_t, bool>>{{64, false}}));
    EXPECT_TRUE(log.contains(L"Unknown type of attribute is detected. Skipping adding application attributes ..."));
}

TEST(NegotiationInterceptor, AttributesAreSentOnlyToAPeerThatTakesThem) {
    kyv_test::LogCapture log;
    KyvnInitiatorProperties node;
    FakeNegotiation old_peer;
    old_peer.peer = make_proto_ver(1, 3);
    old_peer.local = {{1, std::wstring(L"x")}};
    KyvdSessionNegotiationIntercepter skipping(old_peer, node, false);
    skipping.on_next_msg_after_welcome_setup_app_attrs();
    EXPECT_TRUE(old_peer.sent.empty());
    EXPECT_TRUE(log.contains(L"Sending application attributes will be omitted"));

    FakeNegotiation peer;
    peer.local = {{1, std::wstring(L"x")}, {64, std::uint16_t{3}}};
    KyvdSessionNegotiationIntercepter sending(peer, node, false);
    sending.load_sconv(65001);
    sending.on_next_msg_after_welcome_setup_app_attrs();
    ASSERT_EQ(peer.sent.size(), 2u);
    EXPECT_EQ(std::get<ivra::Bytes>(peer.sent[0].value), ivra::Bytes{'x'});
    EXPECT_EQ(std::get<std::uint16_t>(peer.sent[1].value), 3);
}

// The modifiers a library caller set travel in the hello, one record each, the last marked, names and values in
// the transfer encoding; a server too old for them gets none. The serving side loads what the hello carried.
TEST(NegotiationInterceptor, EnvironmentModifiersTravelInTheHelloToAPeerThatTakesThem) {
    kyv_test::LogCapture log;
    KyvnInitiatorProperties node;
    FakeNegotiation peer;
    peer.modifiers = {{.command = 1, .overwrite = true, .name = L"A", .value = L"\u00e9"},
                      {.command = 2, .name = L"B"},
                      {.command = 3, .name = L"C", .value = L"3"}};
    KyvdSessionNegotiationIntercepter sending(peer, node, false);
    sending.load_sconv(65001);
    sending.on_next_msg_after_welcome_setup_env_modifiers();
    EXPECT_TRUE(log.contains(L"on_next_msg_after_welcome_setup_env_modifiers ..."));
    ASSERT_EQ(peer.sent_modifiers.size(), 3u);
    EXPECT_EQ(peer.sent_modifiers[0],
              (proto::EnvironmentModifierRecord{.flags = 0x01, .command = 1, .name = {'A'}, .value = {0xC3, 0xA9}}));
    EXPECT_EQ(peer.sent_modifiers[1], (proto::EnvironmentModifierRecord{.flags = 0x00, .command = 2, .name = {'B'}}));
    EXPECT_EQ(peer.sent_modifiers[2],
              (proto::EnvironmentModifierRecord{.flags = 0x40, .command = 3, .name = {'C'}, .value = {'3'}}));

    FakeNegotiation old_peer;
    old_peer.peer = make_proto_ver(1, 3);
    old_peer.modifiers = peer.modifiers;
    KyvdSessionNegotiationIntercepter skipping(old_peer, node, false);
    skipping.load_sconv(65001);
    skipping.on_next_msg_after_welcome_setup_env_modifiers();
    EXPECT_TRUE(old_peer.sent_modifiers.empty());
    EXPECT_TRUE(log.contains(L"on_next_msg_after_welcome_setup_env_modifiers skipped [not_supported]."));

    FakeNegotiation serving;
    serving.code_page = 65001;
    serving.auth_required = false;
    serving.hello_modifiers = peer.sent_modifiers;
    KyvdSessionNegotiationIntercepter server(serving, node, true);
    const KyvdNegotiationMessage hello{KyvdNegotiationMessage::Kind::hello, 0x83000000};
    server.on_notified(2, &hello, false);
    ASSERT_EQ(serving.loaded.size(), 3u);
    EXPECT_EQ(serving.loaded[0], peer.modifiers[0]);
    EXPECT_EQ(serving.loaded[2], peer.modifiers[2]);
}

TEST(NegotiationInterceptor, HooksActOnTheirStepsAndMessages) {
    kyv_test::LogCapture log;
    KyvnInitiatorProperties node;
    node.credentials.user_name = L"alice";
    FakeNegotiation session;
    session.code_page = 65001;
    session.local = {{1, std::wstring(L"x")}};
    KyvdSessionNegotiationIntercepter interceptor(session, node, false);
    EXPECT_THROW(interceptor.on_notified(1, nullptr, false), ivra::IvraNullPointerException);
    const KyvdNegotiationMessage welcome{KyvdNegotiationMessage::Kind::welcome, 0};
    interceptor.on_notified(1, &welcome, false);
    EXPECT_NE(interceptor.string_converter(), nullptr);
    EXPECT_EQ(session.user, L"alice");
    const KyvdNegotiationMessage hello{KyvdNegotiationMessage::Kind::hello, 0x83000000};
    interceptor.on_next_msg(1, &hello, true);
    EXPECT_EQ(session.sent.size(), 1u);
    EXPECT_TRUE(log.contains(L"on_next_msg 1, msg=3, op_param_exchange=1."));
    const KyvdNegotiationMessage response{KyvdNegotiationMessage::Kind::response, 0xA1000000};
    session.received = {{64, std::uint8_t{1}}};
    interceptor.on_notified(4, &response, false);
    EXPECT_EQ(session.peer_added.size(), 1u);

    // The serving side takes the user name of the hello.
    FakeNegotiation serving;
    serving.code_page = 65001;
    serving.hello_user = ivra::Bytes{'b', 'o', 'b'};
    KyvdSessionNegotiationIntercepter server(serving, node, true);
    server.on_notified(2, &hello, false);
    EXPECT_EQ(serving.peer_user, L"bob");
}

}  // namespace
}  // namespace kyv
