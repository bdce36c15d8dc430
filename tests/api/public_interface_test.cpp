// A program of the library's own kind, written against its public interface alone: it makes transfer command
// properties with create_inst, sets them through their named operations, and runs a local copy, a push and a pull
// against kyv-test-server through a provider and the command that fits the hosts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "../server/login/server_process.h"
#include "api/command.h"
#include "api/library.h"
#include "api/properties.h"
#include "api/spi.h"
#include "platform/temp_dir.h"

namespace kyv {
namespace {

namespace fs = std::filesystem;
using command::KyvTransferCommandProperties;

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct Result {
    int exit_status = -1;
    std::uint16_t reason = 0xFFFF;
};

// Creates the provider, wraps it in the command the hosts ask for, registers the command and runs it.
Result run(const KyvTransferCommandProperties& properties) {
    auto provider = _spi::KyvSpiUtility::create_transfer_spi(properties, nullptr);
    _spi::KyvTransferSpi* spi = provider.get();
    std::unique_ptr<command::KyvCommand> command;
    if (!properties.transfer.source_host.empty())
        command = command::KyvTransferCommandResponder::create_inst(std::move(provider));
    else if (!properties.transfer.destination_host.empty())
        command = command::KyvTransferCommandInitiator::create_inst(std::move(provider));
    else
        command = command::KyvTransferCommandLocalLoopback::create_inst(std::move(provider));
    _mod::KyvLibraryManager::register_command(command.get());
    spi->run();
    return {spi->get_exit_status(), spi->get_reason()};
}

class PublicInterface : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::chdir(dir.path().c_str()), 0);
        if (const char* home = std::getenv("HOME")) old_home_ = home;
        ::setenv("HOME", (dir / "home").c_str(), 1);  // the trust file of the server's fresh key goes there
        ::unsetenv("USERPROFILE");
        fs::create_directories(dir / "home");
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

    // Properties with what every run here sets: block sizes, file locking, temporary files and limits.
    static std::unique_ptr<KyvTransferCommandProperties> properties() {
        auto p = KyvTransferCommandProperties::create_inst();
        p->set_init_content_block_size(65536);
        p->set_max_content_block_size(1 << 20);
        p->set_max_request_file_entries(8);
        p->set_file_lock(true);
        p->set_file_lock_retries(1);
        p->set_temporary_file_settings(true, true, L".", L"RAND", 6, 6, L"", L"", 0, false, false);
        p->set_max_send_file_size(1 << 20);
        p->set_stop_after(600);
        p->set_transport_timeout(60);
        p->clear_digests();
        p->add_digest(KyvTransferCommandProperties::parse_digest(L"SHA256"));
        p->transfer.recursive = true;
        return p;
    }
    // A remote end: the server, its login and its key, which is new at every start.
    static void login(KyvTransferCommandProperties& p, std::uint16_t port) {
        p.set_remote_host(L"127.0.0.1", port);
        p.set_strict_host_key_checking(0);
        p.set_pubkey_authentication(false);
        p.session.user_name = L"alice";
        p.session.password = ivra::SecretText(L"pw");
    }

    kyv_test::TempDir dir;
    std::optional<std::string> old_home_;
};

TEST_F(PublicInterface, CopiesLocally) {
    auto p = properties();
    p->transfer.source_paths.push_back(L"from");
    p->transfer.destination_path = L"to";
    fs::create_directories(dir / "to");
    const Result result = run(*p);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.reason, 0);
    EXPECT_EQ(read_file(dir / "to/from/a.txt"), "alpha");
    EXPECT_EQ(read_file(dir / "to/from/sub/b.txt"), "beta");
}

TEST_F(PublicInterface, PushesAndPulls) {
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw"});
    ASSERT_NE(server.port, 0);

    auto push = properties();
    login(*push, server.port);
    push->transfer.destination_host = L"127.0.0.1";
    push->transfer.destination_port = server.port;
    push->transfer.destination_path = L"pushed";
    push->transfer.source_paths.push_back(L"from");
    const auto copy = push->clone();  // a clone runs as its source would
    const Result pushed = run(dynamic_cast<const KyvTransferCommandProperties&>(*copy));
    EXPECT_EQ(pushed.exit_status, 0);
    EXPECT_EQ(pushed.reason, 0);
    EXPECT_EQ(read_file(dir / "server/pushed/sub/b.txt"), "beta");

    auto pull = properties();
    login(*pull, server.port);
    pull->transfer.source_host = L"127.0.0.1";
    pull->transfer.source_port = server.port;
    pull->transfer.source_paths.push_back(L"pushed/a.txt");
    pull->transfer.destination_path = L"back";
    fs::create_directories(dir / "back");
    const Result pulled = run(*pull);
    EXPECT_EQ(pulled.exit_status, 0);
    EXPECT_EQ(pulled.reason, 0);
    EXPECT_EQ(read_file(dir / "back/a.txt"), "alpha");
}

// A limit set through the operations reaches the run: a file above the largest size to send is not sent.
TEST_F(PublicInterface, ALimitSetThroughTheOperationsReachesTheRun) {
    auto p = properties();
    p->set_max_send_file_size(4);
    p->transfer.source_paths.push_back(L"from/a.txt");
    p->transfer.destination_path = L"to";
    fs::create_directories(dir / "to");
    const Result result = run(*p);
    EXPECT_NE(result.exit_status, 0);
    EXPECT_FALSE(fs::exists(dir / "to/a.txt"));
}

}  // namespace
}  // namespace kyv
