// A push to kyv-test-server through the public headers: a sending side whose source list was left open takes more
// sources while it runs, and ends once the list is closed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "../server/login/server_process.h"
#include "api/command.h"
#include "api/events.h"
#include "api/library.h"
#include "platform/temp_dir.h"
#include "runtime/exception.h"
#include "runtime/text.h"

namespace kyv {
namespace {

namespace fs = std::filesystem;
using namespace evt::transfer;

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Tells another thread once the sending side has begun; the test tells it too when the run has ended without a
// beginning, so that the thread never waits for good.
class Begun : public KyvTransferInitiatorEventListener {
  public:
    void on_begin(const KyvTransferEvent&) override { tell(); }
    void tell() {
        if (!told_.exchange(true)) begun_.set_value();
    }
    void wait() { future_.wait(); }

  private:
    std::atomic<bool> told_{false};
    std::promise<void> begun_;
    std::shared_future<void> future_ = begun_.get_future().share();
};

// Counts the file-data bytes of the messages taken out for sending.
class DataMessages : public evt::session::KyvOperationEventListener {
  public:
    std::atomic<std::uint64_t> prepared_bytes{0};
    void on_data_message1(const evt::session::KyvOperationEvent& e) override { prepared_bytes += e.get_data_bytes(); }
};

class Rows : public stat::KyvApplicationStatisticsListener {
  public:
    std::vector<stat::KyvApplicationStatistics> rows;
    void on_statistics(const stat::KyvApplicationStatistics& row) override { rows.push_back(row); }
};

std::wstring owner_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const ivra::IvraIllegalStateException& e) {
        return e.owner();
    }
    return L"(nothing thrown)";
}

class LibraryPush : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::chdir(dir.path().c_str()), 0);
        if (const char* home = std::getenv("HOME")) old_home_ = home;
        ::setenv("HOME", (dir / "home").c_str(), 1);  // the trust file of the fresh host key goes there
        ::unsetenv("USERPROFILE");
        fs::create_directories(dir / "home");
        fs::create_directories(dir / "server/pushed");  // several sources go into a destination that exists
        fs::create_directories(dir / "from/sub");
        std::ofstream(dir / "from/a.txt") << "alpha";
        std::ofstream(dir / "from/sub/b.txt") << "beta";
        KyvLibrary::mark_loaded();
        KyvLibrary::initialize(false);
    }
    void TearDown() override {
        KyvLibrary::finalize();
        if (old_home_)
            ::setenv("HOME", old_home_->c_str(), 1);
        else
            ::unsetenv("HOME");
    }

    command::KyvTransferCommandProperties push(std::uint16_t port) {
        command::KyvTransferCommandProperties p;
        p.settings.host = p.settings.dst_host = L"127.0.0.1";
        p.settings.port = p.settings.dst_port = port;
        p.settings.dst_path = L"pushed";
        p.settings.src_paths = {L"from/a.txt"};
        p.settings.transfer.selection.recursive = true;
        p.settings.credentials.user_name = L"alice";
        p.settings.credentials.password = ivra::SecretText(L"pw");
        p.settings.strict_host_key_checking = StrictHostKeyChecking::no;  // the server's key is new each time
        return p;
    }
    kyv_test::TempDir dir;
    std::optional<std::string> old_home_;
};

TEST_F(LibraryPush, AnOpenSourceListTakesMoreSourcesUntilItIsClosed) {
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw"});
    ASSERT_NE(server.port, 0);
    auto p = push(server.port);
    p.settings.transfer.transfer_switch_1 = true;
    auto command = command::KyvTransferCommand::create_inst(p, _spi::KyvSpiUtility::create_transfer_spi(p));
    _mod::KyvLibraryManager::register_command(command.get());
    auto& transfer = command->transfer();
    EXPECT_EQ(owner_of([&] { transfer.add_source(L"from/sub"); }), L"kyv::_spi::KyvTransferSpiImpl");  // no node
    DataMessages messages;
    transfer.set_operation_listener(&messages);
    Rows rows;
    transfer.set_application_statistics_listener(&rows);

    ASSERT_TRUE(transfer.start());
    // Replacing a listener during the run leaves the running transfer with the one it started with.
    transfer.set_operation_listener(nullptr);
    // The list stays open: the first source is done, and the transfer waits for more.
    EXPECT_TRUE(transfer.poll(std::chrono::milliseconds(300)));
    EXPECT_EQ(owner_of([&] { transfer.add_source(L"from/sub"); }), L"(nothing thrown)");
    EXPECT_EQ(owner_of([&] { transfer.close_sources(); }), L"(nothing thrown)");
    EXPECT_EQ(owner_of([&] { transfer.add_source(L"from/a.txt"); }), L"_kyv::driver::initiator::KyvdiFileFinder");
    while (transfer.poll(std::chrono::seconds(1))) {
    }
    transfer.finish();
    EXPECT_EQ(transfer.get_reason(), 0);
    EXPECT_EQ(transfer.get_exit_status(), 0);
    EXPECT_TRUE(transfer.is_finished());
    EXPECT_EQ(read_file(dir / "server/pushed/a.txt"), "alpha");
    EXPECT_EQ(read_file(dir / "server/pushed/sub/b.txt"), "beta");
    EXPECT_EQ(messages.prepared_bytes.load(), 9u);  // "alpha" and "beta" went out in data-chunk messages
    EXPECT_NE(read_file(dir / "_kyv.out").find("EXIT 0 REASON 0000"), std::string::npos);
    ASSERT_EQ(rows.rows.size(), 1u);  // the run's one statistics row
    EXPECT_EQ(rows.rows[0].get_exit_reason(), 0);
    EXPECT_EQ(rows.rows[0].get_files(), 2u);
    EXPECT_EQ(rows.rows[0].get_remote_host(), L"127.0.0.1");
}

// What a program hears of host trust and login: its security handler is asked about the unknown host key, the
// session's events carry the key's fingerprint and description, and the authentication listener hears the start and
// then the end, a success or, with a wrong password, a failure.
class Trust : public evt::session::KyvSecurityHandler,
              public evt::session::KyvSessionEventListener,
              public evt::session::KyvAuthenticationEventListener {
  public:
    struct Asked {
        std::wstring host, algorithm, fingerprint;
        bool unknown = false, changed = false;
    };
    struct Negotiated {
        std::uint16_t state = 0;
        std::wstring text1, text2;
    };
    std::vector<Asked> asked;
    std::vector<Negotiated> negotiated;
    std::vector<std::string> logins;  // "started HOST USER", "completed HOST USER", "failed HOST USER REASON"

    bool confirm_host_key(const std::wstring& host, const std::wstring& algorithm, const std::wstring& fingerprint,
                          bool unknown, bool changed, std::wstring&) override {
        asked.push_back({host, algorithm, fingerprint, unknown, changed});
        return true;
    }
    void on_negotiated(const evt::session::KyvSessionEvent& e) override { session(e); }
    void on_negotiation_failed(const evt::session::KyvSessionEvent& e) override { session(e); }
    void on_started(const evt::session::KyvAuthenticationEvent& e) override { login("started", e); }
    void on_completed(const evt::session::KyvAuthenticationEvent& e) override { login("completed", e); }
    void on_failed(const evt::session::KyvAuthenticationEvent& e) override {
        login("failed", e, " " + std::to_string(e.get_reason()));
    }

  private:
    void session(const evt::session::KyvSessionEvent& e) {
        negotiated.push_back({e.get_state(), e.get_text1(), e.get_text2()});
    }
    void login(const std::string& what, const evt::session::KyvAuthenticationEvent& e, const std::string& tail = {}) {
        logins.push_back(what + " " + ivra::text::to_utf8(e.get_host()) + " " + ivra::text::to_utf8(e.get_user_name()) +
                         tail);
    }
};

TEST_F(LibraryPush, TheSecurityHandlerAndTheListenersHearTheHostKeyAndTheLogin) {
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw"});
    ASSERT_NE(server.port, 0);
    const auto run = [&](const wchar_t* password, Trust& trust) {
        auto p = push(server.port);
        p.settings.strict_host_key_checking = StrictHostKeyChecking::ask;
        p.settings.credentials.password = ivra::SecretText(password);
        auto command = command::KyvTransferCommand::create_inst(p, _spi::KyvSpiUtility::create_transfer_spi(p));
        auto& transfer = command->transfer();
        transfer.set_security_handler(&trust);
        transfer.set_session_listener(&trust);
        transfer.set_authentication_listener(&trust);
        transfer.run();
        return transfer.get_reason();
    };
    Trust trust;
    EXPECT_EQ(run(L"pw", trust), 0);
    ASSERT_EQ(trust.asked.size(), 1u);
    const Trust::Asked& asked = trust.asked[0];
    EXPECT_EQ(asked.host, L"127.0.0.1");
    EXPECT_EQ(asked.algorithm, L"SHA256");
    EXPECT_EQ(asked.fingerprint.size(), 44u);
    EXPECT_EQ(asked.fingerprint.back(), L'=');
    EXPECT_TRUE(asked.unknown);
    EXPECT_FALSE(asked.changed);
    ASSERT_EQ(trust.negotiated.size(), 1u);
    EXPECT_EQ(trust.negotiated[0].text1, L"RSA 2048");
    EXPECT_EQ(trust.negotiated[0].text2, L"SHA256:" + asked.fingerprint);
    EXPECT_EQ(trust.logins, (std::vector<std::string>{"started 127.0.0.1 ", "completed 127.0.0.1 alice"}));
    EXPECT_EQ(read_file(dir / "server/pushed/a.txt"), "alpha");

    // The key is known now: nothing is asked, and the session still names it.
    Trust refused;
    EXPECT_EQ(run(L"wrong", refused), 0x9008);
    EXPECT_TRUE(refused.asked.empty());
    ASSERT_EQ(refused.negotiated.size(), 1u);
    EXPECT_EQ(refused.negotiated[0].state, 0x9008);
    EXPECT_EQ(refused.negotiated[0].text2, L"SHA256:" + asked.fingerprint);
    ASSERT_FALSE(refused.logins.empty());
    EXPECT_EQ(refused.logins.front(), "started 127.0.0.1 ");
    EXPECT_EQ(refused.logins.back(), "failed 127.0.0.1 alice " + std::to_string(0x9008));
}

// A caller blocked in run could never close the list: run refuses an open one.
TEST_F(LibraryPush, RunRefusesASourceListLeftOpen) {
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw"});
    ASSERT_NE(server.port, 0);
    auto p = push(server.port);
    p.settings.transfer.transfer_switch_1 = true;
    auto command = command::KyvTransferCommand::create_inst(p, _spi::KyvSpiUtility::create_transfer_spi(p));
    command->transfer().run();
    EXPECT_EQ(command->transfer().get_reason(), 0xBFFB);
    EXPECT_EQ(command->transfer().get_exit_status(), 91);
    EXPECT_FALSE(fs::exists(dir / "server/pushed/a.txt"));
    EXPECT_NE(read_file(dir / "_kyv.out").find("EXIT 91 REASON BFFB"), std::string::npos);
}

// The run-time limit is reached at the first poll while another thread aborts: the run ends once, with the first
// reason, one statistics row and one EXIT line. The open list keeps the transfer from ending by itself.
TEST_F(LibraryPush, ATimeLimitAndAnAbortFromAnotherThreadEndTheRunOnce) {
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw"});
    ASSERT_NE(server.port, 0);
    auto p = push(server.port);
    p.settings.transfer.transfer_switch_1 = true;
    p.settings.runtime_limit = 0;  // already reached
    auto command = command::KyvTransferCommand::create_inst(p, _spi::KyvSpiUtility::create_transfer_spi(p));
    auto& transfer = command->transfer();
    Rows rows;
    transfer.set_application_statistics_listener(&rows);
    ASSERT_TRUE(transfer.start());
    std::thread aborter([&] { command->abort(0x9FFE); });
    while (transfer.poll(std::chrono::milliseconds(500))) {
    }
    aborter.join();
    transfer.finish();
    const std::uint16_t reason = transfer.get_reason();
    EXPECT_TRUE(reason == 0x9FFD || reason == 0x9FFE) << reason;
    EXPECT_EQ(transfer.get_exit_status(), 99);
    ASSERT_EQ(rows.rows.size(), 1u);
    const std::string record = read_file(dir / "_kyv.out");
    EXPECT_EQ(record.find("EXIT 99 REASON 9FF"), record.rfind("EXIT ")) << record;
}

TEST_F(LibraryPush, APullTakesNoSources) {
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw"});
    ASSERT_NE(server.port, 0);
    std::ofstream(dir / "server/pushed/c.txt") << "gamma";
    fs::create_directories(dir / "to");
    auto p = push(server.port);
    p.settings.dst_host.clear();
    p.settings.dst_port = 0;
    p.settings.src_host = L"127.0.0.1";
    p.settings.src_port = server.port;
    p.settings.src_paths = {L"pushed/c.txt"};
    p.settings.dst_path = L"to";
    p.settings.transfer.transfer_switch_1 = true;  // means nothing to a pull
    auto command = command::KyvTransferCommand::create_inst(p, _spi::KyvSpiUtility::create_transfer_spi(p));
    EXPECT_NE(dynamic_cast<command::KyvTransferCommandResponder*>(command.get()), nullptr);
    auto& transfer = command->transfer();
    ASSERT_TRUE(transfer.start());
    EXPECT_EQ(owner_of([&] { transfer.add_source(L"pushed/a.txt"); }), L"_kyv::node::KyvnEndPointTransfer");
    while (transfer.poll(std::chrono::seconds(1))) {
    }
    transfer.finish();
    EXPECT_EQ(transfer.get_exit_status(), 0);
    EXPECT_EQ(read_file(dir / "to/c.txt"), "gamma");
}

// The environment modifiers that a library caller sets travel in the Hello, in order, the last one marked.
TEST_F(LibraryPush, EnvironmentModifiersReachTheServer) {
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw"});
    ASSERT_NE(server.port, 0);
    auto p = push(server.port);
    p.settings.env_modifiers = {{.command = 1, .overwrite = true, .name = L"LANG", .value = L"C"},
                                {.command = 2, .name = L"TZ", .value = L"UTC"}};
    auto command = command::KyvTransferCommand::create_inst(p, _spi::KyvSpiUtility::create_transfer_spi(p));
    auto& transfer = command->transfer();
    ASSERT_TRUE(transfer.start());
    while (transfer.poll(std::chrono::seconds(1))) {
    }
    transfer.finish();
    EXPECT_EQ(transfer.get_exit_status(), 0);
    EXPECT_EQ(server.lines_with("hello env cmd=1 flags=01 LANG=C").size(), 1u);
    EXPECT_EQ(server.lines_with("hello env cmd=2 flags=40 TZ=UTC").size(), 1u);
}

// The node's application attribute 1 travels in the Hello as a text in the transfer encoding; the server takes it
// into its peer set, and the client's statistics row names it after the host.
TEST_F(LibraryPush, TheApplicationAttributeReachesTheServerInTheTransferEncoding) {
    struct Case {
        std::wstring attribute;
        std::uint32_t encoding;  // the library's code: 1 UTF8, 2 UTF16
        std::string hello;       // the server's report of the attribute, empty for none
        std::wstring remote_host;
    };
    const Case cases[] = {
        {L"nightly \u00e9", 1, "hello attr type=1 id=1 bytes=6e696768746c7920c3a9 text=nightly \xc3\xa9",
         L"127.0.0.1 [nightly \u00e9]"},
        {L"nightly \u00e9", 2,
         "hello attr type=1 id=1 bytes=6e0069006700680074006c0079002000e900 text=nightly \xc3\xa9",
         L"127.0.0.1 [nightly \u00e9]"},
        {L"", 1, "", L"127.0.0.1"},
    };
    for (const Case& c : cases) {
        test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw"});
        ASSERT_NE(server.port, 0);
        auto p = push(server.port);
        p.settings.app_attribute_1 = c.attribute;
        p.session.clear_transport_encodings();
        p.session.add_transport_encoding(c.encoding);
        auto command = command::KyvTransferCommand::create_inst(p, _spi::KyvSpiUtility::create_transfer_spi(p));
        Rows rows;
        command->transfer().set_application_statistics_listener(&rows);
        command->transfer().run();
        EXPECT_EQ(command->transfer().get_exit_status(), 0);
        server.wait_for(" end");
        const auto attributes = server.lines_with("hello attr ");
        if (c.hello.empty()) {
            EXPECT_TRUE(attributes.empty()) << attributes.front();
            EXPECT_TRUE(server.lines_with("peer attr ").empty());
        } else {
            ASSERT_EQ(attributes.size(), 1u);
            EXPECT_EQ(attributes[0].substr(attributes[0].find("hello attr ")), c.hello);
            EXPECT_EQ(server.lines_with("peer attr id=1 text=nightly \xc3\xa9").size(), 1u);
        }
        ASSERT_EQ(rows.rows.size(), 1u);
        EXPECT_EQ(rows.rows[0].get_remote_host(), c.remote_host);
    }
}

// A caller's file filter declines the files whose names end in `skipped`, and notes what it was asked about.
class SkipNamed : public KyvTransferInteractionHandler {
  public:
    explicit SkipNamed(std::wstring skipped) : skipped_(std::move(skipped)) {}
    bool handles_file_filter() override { return true; }
    bool filter_file(std::uint32_t, std::uint32_t, const std::wstring& source, std::uint64_t, const LocalTime*,
                     std::uint32_t, const std::wstring&, std::uint64_t, const LocalTime*) override {
        std::lock_guard lock(mutex_);
        asked_.push_back(source.substr(source.find_last_of(L'/') + 1));
        return !source.ends_with(skipped_);
    }
    std::vector<std::wstring> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }

  private:
    std::wstring skipped_;
    mutable std::mutex mutex_;  // guards asked_: the transfer's workers ask
    std::vector<std::wstring> asked_;
};

// The file filter of the transfer's own role is asked about each file, and a declined file does not move; the other
// role's filter is never asked.
TEST_F(LibraryPush, TheFileFilterOfTheTransfersRoleDecidesWhichFilesMove) {
    for (const bool pull : {false, true}) {
        fs::remove_all(dir / "server");
        fs::remove_all(dir / "to");
        fs::create_directories(dir / "server/pushed");
        fs::create_directories(dir / "to");
        std::ofstream(dir / "server/pushed/c.txt") << "gamma";
        std::ofstream(dir / "server/pushed/d.txt") << "delta";
        test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw"});
        ASSERT_NE(server.port, 0);
        auto p = push(server.port);
        if (pull) {
            p.settings.dst_host.clear();
            p.settings.dst_port = 0;
            p.settings.src_host = L"127.0.0.1";
            p.settings.src_port = server.port;
            p.settings.src_paths = {L"pushed/c.txt", L"pushed/d.txt"};
            p.settings.dst_path = L"to";
        } else {
            p.settings.src_paths = {L"from/a.txt", L"from/sub/b.txt"};
        }
        auto command = command::KyvTransferCommand::create_inst(p, _spi::KyvSpiUtility::create_transfer_spi(p));
        SkipNamed own(pull ? L"d.txt" : L"b.txt"), other(L"");
        command->transfer().set_initiator_interaction_handler(pull ? &other : &own);
        command->transfer().set_responder_interaction_handler(pull ? &own : &other);
        command->transfer().run();
        EXPECT_EQ(command->transfer().get_exit_status(), 0) << pull;
        if (pull) {
            EXPECT_EQ(own.asked(), (std::vector<std::wstring>{L"c.txt", L"d.txt"}));
            EXPECT_EQ(read_file(dir / "to/c.txt"), "gamma");
            EXPECT_FALSE(fs::exists(dir / "to/d.txt"));
        } else {
            EXPECT_EQ(own.asked(), (std::vector<std::wstring>{L"a.txt", L"b.txt"}));
            EXPECT_EQ(read_file(dir / "server/pushed/a.txt"), "alpha");
            EXPECT_FALSE(fs::exists(dir / "server/pushed/b.txt"));
        }
        EXPECT_TRUE(other.asked().empty()) << pull;
    }
}

// Accepts the server's key once it has seen the question for an unknown host.
class TrustNewHost : public evt::session::KyvSecurityHandler {
  public:
    std::atomic<int> asked{0};
    bool confirm_host_key(const std::wstring& host, const std::wstring&, const std::wstring& fingerprint,
                          bool unknown_host, bool changed_key, std::wstring&) override {
        ++asked;
        return host == L"127.0.0.1" && !fingerprint.empty() && unknown_host && !changed_key;
    }
};

TEST_F(LibraryPush, TheSecurityHandlerAnswersTheQuestionOfAnUnknownHost) {
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw"});
    ASSERT_NE(server.port, 0);
    auto p = push(server.port);
    p.settings.strict_host_key_checking = StrictHostKeyChecking::ask;
    TrustNewHost handler;
    auto command = command::KyvTransferCommand::create_inst(p, _spi::KyvSpiUtility::create_transfer_spi(p));
    command->transfer().set_security_handler(&handler);
    command->transfer().run();
    EXPECT_EQ(handler.asked.load(), 1);
    EXPECT_EQ(command->transfer().get_exit_status(), 0);
    EXPECT_EQ(read_file(dir / "server/pushed/a.txt"), "alpha");
}

TEST_F(LibraryPush, AClosedListTakesNoSourcesAndALocalCopyNone) {
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw"});
    ASSERT_NE(server.port, 0);
    auto p = push(server.port);  // the list is closed at the start
    auto command = command::KyvTransferCommand::create_inst(p, _spi::KyvSpiUtility::create_transfer_spi(p));
    auto& transfer = command->transfer();
    Begun listener;
    transfer.set_initiator_event_listener(&listener);
    std::wstring refused;
    std::thread adder([&] {
        listener.wait();
        refused = owner_of([&] { transfer.add_source(L"from/sub"); });
    });
    transfer.run();
    listener.tell();
    adder.join();
    EXPECT_EQ(transfer.get_exit_status(), 0);
    EXPECT_EQ(refused, L"_kyv::driver::initiator::KyvdiFileFinder");
    EXPECT_EQ(read_file(dir / "server/pushed/a.txt"), "alpha");
    EXPECT_FALSE(fs::exists(dir / "server/pushed/sub"));

    command::KyvTransferCommandProperties local;
    local.settings.src_paths = {L"from"};
    local.settings.dst_path = L"to";
    local.settings.transfer.transfer_switch_1 = true;
    fs::create_directories(dir / "to");
    auto copy = command::KyvTransferCommand::create_inst(local, _spi::KyvSpiUtility::create_transfer_spi(local));
    copy->transfer().run();
    EXPECT_EQ(owner_of([&] { copy->transfer().close_sources(); }), L"kyv::_spi::KyvTransferSpiImpl");
}

}  // namespace
}  // namespace kyv
