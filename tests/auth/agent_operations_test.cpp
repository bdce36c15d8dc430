// The agent operations of the public-key token against an agent that answers fixed bytes: what a listing and a
// signature request send, and how each kind of wrong answer ends, with the reason the log gives.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../runtime/log_capture.h"
#include "auth/auth_exception.h"
#include "auth/client_auth_handler.h"
#include "auth/protected_key_manager.h"
#include "auth/public_key_token.h"
#include "proto/session/session_properties.h"
#include "test_keys.h"

using namespace kyv;
using namespace kyv::auth;
using token::KyvsaPKAToken;

namespace {

// Reads two digits at a time. A blank steps i back by one, so the loop's step of two moves on by
// just one: in "05 0c" the blank at 2 leads to the pair at 3. Blanks may therefore stand between
// whole bytes but not inside one, and an empty text gives no bytes.
ivra::Bytes unhex(const std::string& text) {
    ivra::Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        if (text[i] == ' ') {
            --i;
            continue;
        }
        out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Writes lower-case digits without blanks, high half first, so the expected strings compared with
// its result must be written that way too.
std::string hex(ivra::ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) out += {digits[b >> 4], digits[b & 15]};
    return out;
}

// An agent on a socket of its own: each connection gets the next reply of the script, after its request was read
// whole; with the script used up it closes at once. SSH_AUTH_SOCK names it while it lives.
class ScriptedAgent {
  public:
    // The socket listens before the variable names it, so a client can connect at once and wait in
    // the queue. The thread starts last, when all that it reads is set. Only one agent may live at
    // a time, because they share one environment variable and the destructor removes it.
    explicit ScriptedAgent(std::vector<ivra::Bytes> replies) : replies_(std::move(replies)) {
        path_ = (test::fresh_directory("agent") / "agent.sock").string();
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address was zeroed above, so copying at most one byte less than the array holds
        // leaves a terminating null.
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_, 4), 0);
        EXPECT_EQ(::pipe(stop_), 0);
        ::setenv("SSH_AUTH_SOCK", path_.c_str(), 1);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedAgent() {
        // The thread waits in poll without a timeout, and this byte is what wakes it; without it
        // the join would never return. The descriptors are closed only after the join, so the
        // thread cannot use a closed one.
        [[maybe_unused]] const auto n = ::write(stop_[1], "x", 1);
        thread_.join();
        for (int fd : {listener_, stop_[0], stop_[1]}) ::close(fd);
        ::unsetenv("SSH_AUTH_SOCK");
    }
    // The requests received so far, each without its length.
    std::vector<std::string> requests() {
        // Returns a copy made under the lock. A request is stored before its reply is sent or its
        // connection closed, so a client that has its answer finds its request already listed.
        std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    void serve() {
        for (std::size_t next = 0;; ++next) {
            // Watches for a client and for the stop byte together. The stop is looked at first, so
            // a waiting client does not delay the end.
            pollfd watch[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(watch, 2, -1) < 0 || watch[1].revents != 0) return;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            // One reply is used up per connection, so a client that lists and then signs over two
            // connections needs two replies in the script.
            if (next < replies_.size()) {
                std::uint8_t head[4];
                if (::recv(client, head, 4, MSG_WAITALL) == 4) {
                    // The length is big-endian: 00 00 00 05 asks for a body of five bytes. The
                    // first byte is widened before its shift by 24, since a value of 0x80 or more
                    // would not fit in an int.
                    std::vector<std::uint8_t> body(std::size_t{head[0]} << 24 | head[1] << 16 | head[2] << 8 | head[3]);
                    if (::recv(client, body.data(), body.size(), MSG_WAITALL) == static_cast<ssize_t>(body.size())) {
                        std::lock_guard lock(mutex_);
                        requests_.push_back(hex(body));
                    }
                    // An empty reply sends nothing, and the close that follows is all the client
                    // sees: this makes the cases without a response. MSG_NOSIGNAL turns a client
                    // that has already gone into an error instead of a signal that would end the
                    // test program.
                    [[maybe_unused]] const auto n =
                        ::send(client, replies_[next].data(), replies_[next].size(), MSG_NOSIGNAL);
                }
            }
            ::close(client);
        }
    }

    // Set before the thread starts and not changed afterwards, so it is read without the lock.
    std::vector<ivra::Bytes> replies_;
    std::string path_;
    int listener_ = -1;
    // The read end is watched by the thread, the write end is used by the destructor.
    int stop_[2] = {-1, -1};
    std::mutex mutex_;  // guards requests_
    std::vector<std::string> requests_;
    std::thread thread_;
};

// The agent's framing: an SSH string (a 32-bit big-endian length, then the bytes) and a message (the same around
// its body).
std::string u32(std::size_t n) {
    // Gives eight hex digits, high byte first: 7 becomes 00000007.
    return hex(std::vector<std::uint8_t>{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                         static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
}
// The length counts bytes, not digits: 01020304 becomes 00000004 01020304, without the blank.
std::string string_of(const std::string& bytes_hex) {
    return u32(unhex(bytes_hex).size()) + bytes_hex;
}
std::string text_of(const std::string& text) {
    return string_of(hex(ivra::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}
std::string message(const std::string& body_hex) {
    return string_of(body_hex);
}

// Key blobs: the type name, then parts whose contents do not matter here.
const std::string ed_blob = text_of("ssh-ed25519") + string_of("01020304");
const std::string rsa_blob = text_of("ssh-rsa") + string_of("03") + string_of("05");
// An identities answer (type 12) announcing `count` keys, followed by `records`.
std::string identities(std::uint32_t count, const std::string& records) {
    // The count is written as given and not compared with the records, so a test can announce two
    // keys and supply one, while the length around the message stays right.
    return message("0c" + u32(count) + records);
}
// Built from ed_blob, so it must stay below it: constants of one file are initialized from top to
// bottom.
const std::string one_ed_key = identities(1, string_of(ed_blob) + text_of("me"));

}  // namespace

// The listing checks the frame and the count but not the records. In the second case the 11 bytes
// are one for the type, four for the count and six of data, too few for two records, yet two keys
// are reported. The third case holds only three of the four count bytes and is refused.
TEST(AgentOperations, AListingSendsItsRequestAndChecksTheAnswerInOrder) {
    const struct {
        const char* reply;
        std::uint32_t count;  // when the listing succeeds
        const wchar_t* log;
    } cases[] = {
        {"00000005 0c 00000000", 0, L"key_agent_list_keys done (num_keys=0, list_data_len=0)."},
        {"0000000b 0c 00000002 00000000 0000", 2, L"key_agent_list_keys done (num_keys=2, list_data_len=6)."},
        {"00000004 0c 000000", 0, L"key_agent_list_keys aborted [unexpected_resp_read_on_req_idents]"},
        {"", 0, L"key_agent_list_keys aborted [no_resp_on_req_idents]"},
        {"00000001 05", 0, L"key_agent_list_keys aborted [not_valid_answer_on_req_idents, resp=5]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        ScriptedAgent agent({unhex(c.reply)});
        kyv_test::LogCapture log;
        // The expected log text also chooses the branch: a case whose text contains the word
        // aborted must throw, the others must return.
        const bool fails = std::wstring_view(c.log).find(L"aborted") != std::wstring_view::npos;
        if (fails) {
            EXPECT_THROW(KyvsaPKAToken::key_agent_list_keys(), KyvsaAuthException);
        } else {
            const auto keys = KyvsaPKAToken::key_agent_list_keys();
            EXPECT_TRUE(keys.agent_present);
            EXPECT_EQ(keys.count, c.count);
        }
        EXPECT_TRUE(log.contains(c.log));
        // A single type byte, sent exactly once, also when the answer is bad: a failed listing is
        // not tried again.
        EXPECT_EQ(agent.requests(), std::vector<std::string>{"0b"});
    }
}

TEST(AgentOperations, ASignatureRequestNamesTheKeyAndItsFlagsAndTheAnswerIsKeptAsItStands) {
    const struct {
        std::string listing;
        const char* sign_reply;
        std::string blob;
        const char* flags;
        const wchar_t* log;  // empty: the signature comes back
    } cases[] = {
        {one_ed_key, "0000000a 0e 00000005 0000000102", ed_blob, "00000000", L""},
        {identities(1, string_of(rsa_blob) + text_of("me")), "00000005 0e 00000000", rsa_blob, "00000002", L""},
        {one_ed_key, "00000001 05", ed_blob, "00000000",
         L"sign_by_key_agent aborted [not_valid_sign_resp_on_sign, resp=5]"},
        {one_ed_key, "00000001 0e", ed_blob, "00000000", L"sign_by_key_agent aborted [siglen_zero_on_sign]"},
        {one_ed_key, "", ed_blob, "00000000", L"sign_by_key_agent aborted [no_resp_on_sign]"},
    };
    const ivra::Bytes data = unhex("74657374");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sign_reply);
        // The first reply serves the listing that looks for the key, the second the signature
        // request.
        ScriptedAgent agent({unhex(c.listing), unhex(c.sign_reply)});
        kyv_test::LogCapture log;
        const ivra::Bytes blob = unhex(c.blob);
        if (*c.log == L'\0') {
            const ivra::Bytes reply = unhex(c.sign_reply);
            // Five bytes are skipped, four of length and one of type, and the rest is returned
            // unread. So 00000005 0e 00000000 gives four zero bytes, while an answer that ends
            // after its type is refused as having no signature.
            EXPECT_EQ(KyvsaPKAToken::sign_by_key_agent(blob, data, true), ivra::Bytes(reply.begin() + 5, reply.end()));
        } else {
            EXPECT_THROW(KyvsaPKAToken::sign_by_key_agent(blob, data, true), KyvsaAuthException);
            EXPECT_TRUE(log.contains(c.log));
        }
        // The sign request: type 13, the blob, the data, the flags.
        const std::vector<std::string> sent = agent.requests();
        // Stops the test here on another number of requests, since both elements are read below.
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0], "0b");
        EXPECT_EQ(sent[1], "0d" + string_of(c.blob) + "00000004" + "74657374" + c.flags);
    }
}

TEST(AgentOperations, AKeyTheAgentLacksOrAListingCutShortAsksForNoSignature) {
    const struct {
        std::string listing;
        const wchar_t* log;
    } cases[] = {
        {identities(1, string_of(rsa_blob) + text_of("me")), L"sign_by_key_agent aborted [user_key_not_found]"},
        // The comment says nine bytes and holds two.
        {identities(1, string_of(ed_blob) + "00000009 6d65"),
         L"sign_by_key_agent aborted [unexpected_resp_read_on_req_idents]"},
    };
    for (const auto& c : cases) {
        // The second reply stands ready, so a signature request, if one were sent, would be read
        // and counted below. One request therefore means the listing alone.
        ScriptedAgent agent({unhex(c.listing), unhex("00000001 0e")});
        kyv_test::LogCapture log;
        EXPECT_THROW(KyvsaPKAToken::sign_by_key_agent(unhex(ed_blob), unhex("74"), true), KyvsaAuthException);
        EXPECT_TRUE(log.contains(c.log));
        EXPECT_EQ(agent.requests().size(), 1u);
    }
    // An elliptic-curve key that the server does not accept: the agent is not even asked for its keys.
    ScriptedAgent agent({unhex(one_ed_key)});
    // Written out instead of EXPECT_THROW because the message is checked too. The false says that
    // the server accepts no elliptic-curve keys; the agent does hold this key, so the refusal does
    // not come from a failed search.
    try {
        KyvsaPKAToken::sign_by_key_agent(unhex(ed_blob), unhex("74"), false);
        ADD_FAILURE() << "an Ed25519 key was signed for a server that accepts no elliptic-curve keys";
    } catch (const KyvsaUnsupportedAuthKeyException& e) {
        EXPECT_EQ(e.message(),
                  L"An ed25519 key is found for authentication. However, you cannot use it since the server dose not "
                  L"support.");
    }
    EXPECT_TRUE(agent.requests().empty());
}

// The key type name decides the sign flags and whether a key is an elliptic-curve one, in any letter case.
TEST(AgentOperations, TheKeyTypeNameGivesTheFlagsAndTheCurveWord) {
    // Only ssh-rsa has a flag here. The curve word drops the ssh- prefix of the Edwards keys, and
    // both NIST curves share ecdsa-sha2, so the word does not tell their sizes apart.
    const struct {
        const char* type;
        std::uint32_t flags;
        const wchar_t* curve;
    } cases[] = {
        {"ssh-rsa", 2, L""},
        {"SSH-RSA", 2, L""},
        {"ssh-ed25519", 0, L"ed25519"},
        {"ssh-ed448", 0, L"ed448"},
        {"ecdsa-sha2-nistp256", 0, L"ecdsa-sha2"},
        {"ECDSA-SHA2-NISTP521", 0, L"ecdsa-sha2"},
        {"ssh-dss", 0, L""},
    };
    for (const auto& c : cases) {
        const ivra::Bytes blob = unhex(text_of(c.type) + string_of("01"));
        // Starts with a value that no case expects, which shows that the call also empties the
        // word for keys that are not elliptic-curve ones.
        std::wstring curve = L"unset";
        EXPECT_EQ(KyvsaPKAToken::get_flags_to_sign(blob), c.flags) << c.type;
        EXPECT_EQ(KyvsaPKAToken::is_ecurve_key(blob, curve), *c.curve != L'\0') << c.type;
        EXPECT_EQ(curve, c.curve) << c.type;
    }
    // The type name announces 255 bytes and two follow, so the read must fail instead of running
    // past the end.
    EXPECT_THROW(KyvsaPKAToken::get_flags_to_sign(unhex("000000ff 7373")), KyvsaAuthException);
}

// The login reads the agent's records itself: an answer that announces more than it holds ends the preparation.
TEST(AgentOperations, AnAnswerThatAnnouncesMoreKeysThanItHoldsEndsTheKeyPreparation) {
    // Both listings have a correct outer length, so the fault shows only when the records are
    // read. In the first, one whole record is read and the second key is missing; in the second,
    // the comment announces three bytes and holds two, and the log names the comment.
    const struct {
        std::string listing;
        const wchar_t* log;
    } cases[] = {
        {identities(2, string_of(ed_blob) + text_of("me")),
         L"fetch_ssh_agent_keys aborted [unexpected_read_for_rfc4253_key]"},
        {identities(1, string_of(ed_blob) + "00000003 6d65"),
         L"fetch_ssh_agent_keys aborted [unexpected_read_for_rfc4253_key_comment]"},
    };
    for (const auto& c : cases) {
        ScriptedAgent agent({unhex(c.listing)});
        kyv_test::LogCapture log;
        ClientSecuritySettings settings{.switches = {.pubkey_auth = true}};
        // A fresh home directory keeps the result independent of the files in the home of whoever
        // runs the test.
        settings.home = test::fresh_directory("home").wstring();
        proto::KyvpProtectedKeyManager keys;
        proto::KyvpSessionProperties properties;
        properties.username = L"alice";
        properties.host = L"server.test";
        properties.key_agent_auth = 1;
        properties.auth_retry_support = 1;
        KyvpSessionClientAuthHandler handler(settings, keys);
        // The agent's keys are read while the challenge is loaded, so the bad listing surfaces
        // here as an exception and not as a login without agent keys.
        EXPECT_THROW(handler.load_challenge(unhex("04030080"), properties), KyvsaAuthException);
        EXPECT_TRUE(log.contains(c.log));
    }
}
