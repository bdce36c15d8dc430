#include "agent/ssh_agent.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

#include "agent/broken_agent.h"
#include "runtime/security/fixture.h"
#include "runtime/security/key.h"
#include "runtime/security/signature.h"
#include "runtime/wire.h"

namespace {

using kyv::test::bytes_of;
using kyv::test::hex;
using kyv::test::read_file;
using kyv::test::run;

// A private agent on a socket in a temporary folder, holding an Ed25519 and an RSA key; killed at the end.
class Agent : public testing::Test {
  protected:
    void SetUp() override {
        if (!kyv::test::have_tool("ssh-agent") || !kyv::test::have_tool("ssh-add") ||
            !kyv::test::have_tool("ssh-keygen")) {
            GTEST_SKIP() << "ssh-agent, ssh-add or ssh-keygen is not installed";
        }
        socket_ = dir_ / "agent.sock";
        std::string d = dir_.path().string();
        ASSERT_TRUE(run("ssh-agent -a " + socket_ + " > " + d + "/agent.env"));
        std::string env = read_file(dir_ / "agent.env");
        std::size_t at = env.find("SSH_AGENT_PID=");
        ASSERT_NE(at, std::string::npos);
        pid_ = std::atoi(env.c_str() + at + 14);
        ASSERT_GT(pid_, 0);
        ASSERT_TRUE(run("cd " + d +
                        " && ssh-keygen -q -t ed25519 -N '' -C edkey -f ed && ssh-keygen -q -t rsa -b 2048 "
                        "-N '' -C rsakey -f rsa && SSH_AUTH_SOCK=" +
                        socket_ + " ssh-add ed rsa"));
        const char* old = std::getenv("SSH_AUTH_SOCK");
        if (old != nullptr) saved_ = old;
        ::setenv("SSH_AUTH_SOCK", socket_.c_str(), 1);
    }
    void TearDown() override {
        if (pid_ > 0) ::kill(pid_, SIGTERM);
        if (saved_) {
            ::setenv("SSH_AUTH_SOCK", saved_->c_str(), 1);
        } else {
            ::unsetenv("SSH_AUTH_SOCK");
        }
    }

    kyv::test::TempDir dir_;
    std::string socket_;
    int pid_ = 0;
    std::optional<std::string> saved_;
};

TEST_F(Agent, ListsIdentitiesAndSigns) {
    EXPECT_TRUE(kyv::agent::agent_exists());
    auto identities = kyv::agent::agent_list_identities();
    ASSERT_TRUE(identities);
    ASSERT_EQ(identities->size(), 2u);
    auto ed_blob = ivra::IvraRFC4253EncodedKeySpec::from_text_encoded(read_file(dir_ / "ed.pub")).blob;
    auto rsa_blob = ivra::IvraRFC4253EncodedKeySpec::from_text_encoded(read_file(dir_ / "rsa.pub")).blob;
    EXPECT_EQ(hex((*identities)[0].key_blob), hex(ed_blob));
    EXPECT_EQ((*identities)[0].comment, "edkey");
    EXPECT_EQ(hex((*identities)[1].key_blob), hex(rsa_blob));

    struct Case {
        ivra::Bytes blob;
        std::uint32_t flags;
        const char* type;
        const wchar_t* algorithm;
        const wchar_t* key_algorithm;
    };
    const Case cases[] = {{ed_blob, 0, "ssh-ed25519", L"Ed25519", L"Ed25519"},
                          {rsa_blob, kyv::agent::agent_flag_rsa_sha2_256, "rsa-sha2-256", L"SHA256WithRSA", L"RSA"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        auto signature = kyv::agent::agent_sign(c.blob, bytes_of("data to sign"), c.flags);
        ASSERT_TRUE(signature);
        ivra::WireReader in(*signature);
        ivra::Bytes type = in.sized32(), value = in.sized32();
        EXPECT_EQ(std::string(type.begin(), type.end()), c.type);
        auto key = ivra::IvraKeyFactory::get_instance(c.key_algorithm)
                       ->generate_public(ivra::IvraRFC4253EncodedKeySpec{c.blob});
        auto verifier = ivra::IvraSignature::get_instance(c.algorithm);
        verifier->init_verify(*key);
        verifier->update(bytes_of("data to sign"));
        EXPECT_TRUE(verifier->verify(value));
    }
}

TEST_F(Agent, RawQueryRepliesWithTheirLengthAndRefusals) {
    ivra::SecureBytes request = kyv::agent::agent_request_new();
    request.push_back(static_cast<std::uint8_t>(kyv::agent::AgentMessage::request_identities));
    auto reply = kyv::agent::agent_query(request, kyv::agent::agent_list_timeout);
    ASSERT_TRUE(reply);
    EXPECT_EQ(hex(ivra::ByteView(request).first(4)), "00000001");
    ivra::WireReader in(*reply);
    EXPECT_EQ(in.u32(), reply->size() - 4);
    EXPECT_EQ(in.u8(), 12);
    EXPECT_EQ(in.u32(), 2u);

    // A key the agent does not hold is refused (failure reply), which the client reports as none.
    ivra::Bytes foreign = ivra::IvraRFC4253EncodedKeySpec::from_text_encoded(read_file(dir_ / "ed.pub")).blob;
    foreign.back() ^= 1;
    EXPECT_FALSE(kyv::agent::agent_sign(foreign, bytes_of("x"), 0));
}

TEST(AgentAbsent, NoSocketMeansNoReply) {
    const char* old = std::getenv("SSH_AUTH_SOCK");
    std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    kyv::test::TempDir dir;
    ::setenv("SSH_AUTH_SOCK", (dir / "nothing").c_str(), 1);
    EXPECT_FALSE(kyv::agent::agent_exists());
    EXPECT_FALSE(kyv::agent::agent_list_identities());
    ::unsetenv("SSH_AUTH_SOCK");
    EXPECT_FALSE(kyv::agent::agent_socket_path());
    ivra::SecureBytes request = kyv::agent::agent_request_new();
    request.push_back(11);
    EXPECT_FALSE(kyv::agent::agent_query(request, kyv::agent::agent_list_timeout));
    if (saved) ::setenv("SSH_AUTH_SOCK", saved->c_str(), 1);
}

// An agent that died with its socket left behind, one that closes, one that answers garbage and one that never
// answers: each is no agent, and none holds the caller longer than the listing's time-out.
TEST(AgentBroken, EachMannerIsNoAgent) {
    const char* old = std::getenv("SSH_AUTH_SOCK");
    std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    kyv::test::TempDir dir;
    using Manner = kyv::test::BrokenAgent::Manner;
    for (Manner manner : {Manner::closes, Manner::garbage, Manner::silent}) {
        SCOPED_TRACE(static_cast<int>(manner));
        kyv::test::BrokenAgent agent(dir / "broken.sock", manner);
        ASSERT_TRUE(agent.ok());
        ::setenv("SSH_AUTH_SOCK", agent.path().c_str(), 1);
        EXPECT_TRUE(kyv::agent::agent_exists());
        EXPECT_FALSE(kyv::agent::agent_list_identities());
        if (manner != Manner::silent) {
            EXPECT_FALSE(kyv::agent::agent_sign(bytes_of("blob"), bytes_of("x"), 0));
        }
    }
    if (kyv::test::have_tool("ssh-agent")) {
        const std::string socket = dir / "dead.sock";
        ASSERT_TRUE(run("ssh-agent -a " + socket + " > " + (dir / "agent.env")));
        const std::string env = read_file(dir / "agent.env");
        const std::size_t at = env.find("SSH_AGENT_PID=");
        ASSERT_NE(at, std::string::npos);
        ASSERT_EQ(::kill(std::atoi(env.c_str() + at + 14), SIGKILL), 0);
        for (int i = 0; i < 1000 && ::kill(std::atoi(env.c_str() + at + 14), 0) == 0; ++i) ::usleep(1000);
        ::setenv("SSH_AUTH_SOCK", socket.c_str(), 1);
        EXPECT_TRUE(kyv::agent::agent_exists());  // the socket stays behind
        EXPECT_FALSE(kyv::agent::agent_list_identities());
    }
    if (saved) {
        ::setenv("SSH_AUTH_SOCK", saved->c_str(), 1);
    } else {
        ::unsetenv("SSH_AUTH_SOCK");
    }
}

}  // namespace
