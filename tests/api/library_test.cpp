#include "api/library.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "api/command.h"
#include "api/record_context.h"
#include "platform/temp_dir.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace kyv {
namespace {

using command::KyvTransferCommand;

// A provider that only counts what is asked of it.
class CountingProvider : public _spi::KyvTransferSpi {
  public:
    explicit CountingProvider(std::vector<std::uint16_t>* aborts, int* deletions = nullptr)
        : aborts_(aborts), deletions_(deletions) {}
    ~CountingProvider() override {
        if (deletions_) ++*deletions_;
    }
    std::uint16_t get_op_status() const override { return 0; }
    void run() override {}
    bool start() override { return false; }
    void finish() override {}
    bool poll(std::chrono::milliseconds) override { return false; }
    bool is_finished() const override { return false; }
    std::uint8_t get_exit_status() const override { return 0; }
    std::uint16_t get_reason() const override { return 0; }
    void request_abort(std::uint16_t, const _spi::KyvAbortOptionsSpi&) override {}
    void abort(std::uint16_t reason, const _spi::KyvAbortOptionsSpi&) override { aborts_->push_back(reason); }
    void set_security_handler(evt::session::KyvSecurityHandler*) override {}
    void set_authentication_listener(evt::session::KyvAuthenticationEventListener*) override {}
    void set_connection_listener(evt::session::KyvConnectionEventListener*) override {}
    void set_session_listener(evt::session::KyvSessionEventListener*) override {}
    void set_operation_listener(evt::session::KyvOperationEventListener*) override {}
    void set_tcp_statistics_listener(stat::KyvTcpStatisticsListener*) override {}
    void set_zulk_statistics_listener(stat::KyvZulkStatisticsListener*) override {}
    void set_ws_statistics_listener(stat::KyvWsStatisticsListener*) override {}
    void set_application_statistics_listener(stat::KyvApplicationStatisticsListener*) override {}
    void add_source(const std::wstring&) override {}
    void close_sources() override {}
    void set_initiator_event_listener(evt::transfer::KyvTransferInitiatorEventListener*) override {}
    void set_responder_event_listener(evt::transfer::KyvTransferResponderEventListener*) override {}
    void set_initiator_output_listener(evt::transfer::KyvTransferInitiatorOutputListener*) override {}
    void set_responder_output_listener(evt::transfer::KyvTransferResponderOutputListener*) override {}
    void set_initiator_interaction_handler(evt::transfer::KyvTransferInteractionHandler*) override {}
    void set_responder_interaction_handler(evt::transfer::KyvTransferInteractionHandler*) override {}

  private:
    std::vector<std::uint16_t>* aborts_;
    int* deletions_;
};

std::unique_ptr<KyvTransferCommand> make_command(std::vector<std::uint16_t>* aborts, int* deletions) {
    return KyvTransferCommand::create_inst(command::KyvTransferCommandProperties{},
                                           std::make_unique<CountingProvider>(aborts, deletions));
}

TEST(Library, RefusesToStartOrStopBeforeTheProgramLoadedIt) {
    EXPECT_THROW(KyvLibrary::initialize(false), ivra::IvraIllegalStateException);
    EXPECT_THROW(KyvLibrary::finalize(), ivra::IvraIllegalStateException);
}

TEST(Library, CountsStartsAndReleasesAtTheLastFinalizeOnly) {
    KyvLibrary::mark_loaded();
    KyvLibrary::finalize();  // nothing started: the count stays at 0
    EXPECT_EQ(KyvLibrary::start_count(), 0u);
    KyvLibrary::initialize(false);
    KyvLibrary::initialize(false);
    std::vector<std::uint16_t> aborts;
    int deletions = 0;
    auto command = make_command(&aborts, &deletions);
    _mod::KyvLibraryManager::register_command(command.get());
    KyvLibrary::finalize();
    EXPECT_EQ(_mod::KyvLibraryManager::size(), 1u);
    EXPECT_TRUE(aborts.empty());
    command.release();  // a command still registered at the last finalize is the library's
    KyvLibrary::finalize();
    EXPECT_EQ(KyvLibrary::start_count(), 0u);
    EXPECT_EQ(aborts, std::vector<std::uint16_t>{0xFFFD});
    EXPECT_EQ(deletions, 1);  // aborted, then deleted
    EXPECT_EQ(_mod::KyvLibraryManager::size(), 0u);
    KyvLibrary::initialize(false);
    EXPECT_EQ(KyvLibrary::start_count(), 1u);
    KyvLibrary::finalize();
}

TEST(Library, ADeletedCommandLeavesTheRegistry) {
    KyvLibrary::mark_loaded();
    KyvLibrary::initialize(false);
    std::vector<std::uint16_t> aborts;
    int deletions = 0;
    auto command = make_command(&aborts, &deletions);
    _mod::KyvLibraryManager::register_command(command.get());
    command.reset();
    EXPECT_EQ(_mod::KyvLibraryManager::size(), 0u);
    KyvLibrary::finalize();
    EXPECT_TRUE(aborts.empty());
    EXPECT_EQ(deletions, 1);  // by its owner only
}

TEST(Library, CommandKindFollowsTheRemoteSide) {
    std::vector<std::uint16_t> aborts;
    command::KyvTransferCommandProperties properties;
    auto local = KyvTransferCommand::create_inst(properties, std::make_unique<CountingProvider>(&aborts));
    EXPECT_NE(dynamic_cast<command::KyvTransferCommandLocalLoopback*>(local.get()), nullptr);
    properties.settings.dst_host = L"server";
    auto push = KyvTransferCommand::create_inst(properties, std::make_unique<CountingProvider>(&aborts));
    EXPECT_NE(dynamic_cast<command::KyvTransferCommandInitiator*>(push.get()), nullptr);
    properties.settings.src_host = L"server";
    EXPECT_THROW(KyvTransferCommand::create_inst(properties, std::make_unique<CountingProvider>(&aborts)),
                 ivra::IvraIllegalArgumentException);
    properties.settings.dst_host.clear();
    auto pull = KyvTransferCommand::create_inst(properties, std::make_unique<CountingProvider>(&aborts));
    EXPECT_NE(dynamic_cast<command::KyvTransferCommandResponder*>(pull.get()), nullptr);
    pull->abort(0x9FFD);
    EXPECT_EQ(aborts, std::vector<std::uint16_t>{0x9FFD});
}

// A resume file is refused only when it is the file this run writes: the default "_kyv.out", or the file the
// recording context names.
TEST(Library, ResumeFileMayNotBeTheRunsOwnOutputFile) {
    kyv_test::TempDir dir;
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    std::ofstream(dir / "_kyv.out") << "EXIT 0 REASON 0000\n";
    KyvLibrary::validate_resume_file(L"");
    KyvLibrary::validate_resume_file(L"_kyv.in");
    EXPECT_THROW(KyvLibrary::validate_resume_file(L"_kyv.out"), ivra::IvraIllegalArgumentException);
    EXPECT_THROW(KyvLibrary::validate_resume_file(L"./sub/../_kyv.out"), ivra::IvraIllegalArgumentException);
    EXPECT_THROW(KyvLibrary::validate_resume_file(ivra::text::from_system(dir / "_kyv.out")),
                 ivra::IvraIllegalArgumentException);

    auto context = _spi::KyvRecordContextImpl::create_inst({.output_file_name = L"named.out"});
    KyvLibrary::set_record_context(context.get());
    KyvLibrary::validate_resume_file(L"_kyv.out");
    EXPECT_THROW(KyvLibrary::validate_resume_file(L"named.out"), ivra::IvraIllegalArgumentException);
    KyvLibrary::set_record_context(nullptr);
}

TEST(Library, ApplicationLogGoesToTheFileOrToTheMultiRunLog) {
    kyv_test::TempDir dir;
    const std::wstring log = ivra::text::from_system(dir / "app.log");
    KyvLibrary::configure_multi_run_logging(log, 3, std::nullopt, false, false, false);
    ivra::log_info(L"test", L"first line");
    std::ifstream in(dir / "app.log");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("first line"), std::string::npos);
    EXPECT_EQ(ivra::application_log_level(), ivra::LogLevel::info);
    KyvLibrary::configure_multi_run_logging(log, 9, std::nullopt, false, false, false);  // level left alone
    EXPECT_EQ(ivra::application_log_level(), ivra::LogLevel::info);

    auto context = _spi::KyvRecordContextImpl::create_inst(
        {.multi_run = true, .record_path = ivra::text::from_system(dir / "runs"), .output_switch = L"L"});
    KyvLibrary::set_record_context(context.get());
    KyvLibrary::configure_multi_run_logging(L"", 3, std::nullopt, false, false, true);
    ivra::log_info(L"test", L"multi-run line");
    KyvLibrary::configure_multi_run_logging(L"", 3, std::nullopt, false, false, false);
    KyvLibrary::set_record_context(nullptr);
    std::ifstream run_log(dir / ("runs/" + ivra::text::to_system(context->get_multi_run_id()) + ".log"));
    std::string run_text((std::istreambuf_iterator<char>(run_log)), {});
    EXPECT_NE(run_text.find("multi-run line"), std::string::npos);
    // The run's log says where it is, before anything else was logged into it.
    const auto configured = run_text.find("Logging on multi-running is configured (ID=" +
                                          ivra::text::to_system(context->get_multi_run_id()));
    EXPECT_NE(configured, std::string::npos) << run_text;
    EXPECT_LT(configured, run_text.find("multi-run line"));
}

}  // namespace
}  // namespace kyv
