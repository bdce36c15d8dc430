// A local copy through the public headers alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "api/command.h"
#include "api/events.h"
#include "api/library.h"
#include "api/record_context.h"
#include "platform/signals.h"
#include "platform/temp_dir.h"
#include "runtime/exception.h"
#include "runtime/text.h"

namespace kyv {
namespace {

namespace fs = std::filesystem;
using namespace evt::transfer;

std::wstring wide(const std::string& path) {
    return ivra::text::from_system(path);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Records one side's events in the order they came; the same record type serves both sides.
class Calls {
  public:
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

  protected:
    static std::string name(const KyvTransferFileEventFields& e) {
        return fs::path(ivra::text::to_utf8(e.get_path())).filename();
    }
    void add(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

class Recorder : public KyvTransferResponderEventListener, public Calls {
  public:
    void on_begin(const KyvTransferEvent&) override { add("begin"); }
    void on_failed(const KyvTransferEvent& e) override { add("failed " + std::to_string(e.get_reason())); }
    void file_on_accepted(const KyvTransferResponderFileEvent& e) override { add("accepted " + name(e)); }
    void file_on_written(const KyvTransferResponderFileEvent& e) override { add("written " + name(e)); }
    void file_on_completed(const KyvTransferResponderFileEvent& e) override { add("file " + name(e)); }
    void file_on_rejected(const KyvTransferResponderFileEvent& e) override { add("rejected " + name(e)); }
};

class Sender : public KyvTransferInitiatorEventListener, public Calls {
  public:
    void on_begin(const KyvTransferEvent&) override { add("begin"); }
    void on_completed(const KyvTransferEvent&) override { add("completed"); }
    void file_on_waiting(const KyvTransferInitiatorFileEvent& e) override { add("waiting " + name(e)); }
    void file_on_accepted(const KyvTransferInitiatorFileEvent& e) override { add("accepted " + name(e)); }
    void file_on_completed(const KyvTransferInitiatorFileEvent& e) override { add("file " + name(e)); }
};

// Whether `calls` holds `first` and, after it, `then`.
bool in_order(const std::vector<std::string>& calls, const std::string& first, const std::string& then) {
    const auto a = std::find(calls.begin(), calls.end(), first);
    return a != calls.end() && std::find(a, calls.end(), then) != calls.end();
}

class Overwrite : public KyvTransferInteractionHandler {
  public:
    std::atomic<int> asked{0};
    bool handles_overwrite_confirmation() override { return true; }
    bool confirm_overwrite(const std::wstring&, const std::wstring&, std::uint64_t, const LocalTime*,
                           const std::wstring&, std::uint64_t, const LocalTime*, bool*) override {
        ++asked;
        return true;
    }
};

class LibraryLocalCopy : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::chdir(dir.path().c_str()), 0);
        fs::create_directories(dir / "from/sub");
        std::ofstream(dir / "from/a.txt") << "alpha";
        std::ofstream(dir / "from/sub/b.txt") << "beta";
        fs::create_directories(dir / "to");
        KyvLibrary::mark_loaded();
        KyvLibrary::initialize(false);
    }
    void TearDown() override { KyvLibrary::finalize(); }

    command::KyvTransferCommandProperties properties() {
        command::KyvTransferCommandProperties p;
        p.settings.src_paths = {wide(dir / "from")};
        p.settings.dst_path = wide(dir / "to");
        p.settings.transfer.selection.recursive = true;
        return p;
    }
    std::unique_ptr<command::KyvTransferCommand> make(const command::KyvTransferCommandProperties& p,
                                                      KyvRecordContext* context = nullptr) {
        auto command =
            command::KyvTransferCommand::create_inst(p, _spi::KyvSpiUtility::create_transfer_spi(p, context));
        _mod::KyvLibraryManager::register_command(command.get());
        return command;
    }
    kyv_test::TempDir dir;
};

class Rows : public stat::KyvApplicationStatisticsListener {
  public:
    std::vector<std::uint16_t> reasons;
    void on_statistics(const stat::KyvApplicationStatistics& row) override { reasons.push_back(row.get_exit_reason()); }
};

TEST_F(LibraryLocalCopy, CopiesTheTreeAndTellsTheListenersInOrder) {
    Recorder receiving;
    Sender sending;
    auto command = make(properties());
    EXPECT_NE(dynamic_cast<command::KyvTransferCommandLocalLoopback*>(command.get()), nullptr);
    command->transfer().set_responder_event_listener(&receiving);
    command->transfer().set_initiator_event_listener(&sending);
    command->transfer().run();
    EXPECT_EQ(command->transfer().get_reason(), 0);
    EXPECT_EQ(command->transfer().get_exit_status(), 0);
    EXPECT_TRUE(command->transfer().is_finished());
    EXPECT_EQ(read_file(dir / "to/from/a.txt"), "alpha");
    EXPECT_EQ(read_file(dir / "to/from/sub/b.txt"), "beta");
    const auto received = receiving.calls();
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.front(), "begin");
    EXPECT_TRUE(in_order(received, "accepted a.txt", "file a.txt"));
    EXPECT_TRUE(in_order(received, "accepted b.txt", "file b.txt"));
    const auto sent = sending.calls();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front(), "begin");
    EXPECT_EQ(sent.back(), "completed");
    EXPECT_TRUE(in_order(sent, "waiting a.txt", "accepted a.txt"));
    EXPECT_TRUE(in_order(sent, "accepted a.txt", "file a.txt"));
    EXPECT_TRUE(std::find(received.begin(), received.end(), "failed 0") == received.end());
    const std::string record = read_file(dir / "_kyv.out");
    EXPECT_EQ(record.rfind("SRC " + (dir / "from") + "\nDST " + (dir / "to") + "\n", 0), 0u) << record;
    EXPECT_NE(record.find("EXIT 0 REASON 0000\n"), std::string::npos) << record;
}

TEST_F(LibraryLocalCopy, RelativePathsAreTakenFromTheWorkingDirectory) {
    command::KyvTransferCommandProperties p;
    p.settings.src_paths = {L"from"};
    p.settings.dst_path = L"to";
    p.settings.transfer.selection.recursive = true;
    auto command = make(p);
    command->transfer().run();
    EXPECT_EQ(command->transfer().get_exit_status(), 0);
    EXPECT_EQ(read_file(dir / "to/from/sub/b.txt"), "beta");
    EXPECT_EQ(read_file(dir / "_kyv.out").rfind("SRC from\nDST to\n", 0), 0u);
}

TEST_F(LibraryLocalCopy, AHandlerAnswersTheOverwriteQuestion) {
    fs::create_directories(dir / "to/from");
    std::ofstream(dir / "to/from/a.txt") << "old";
    auto p = properties();
    p.settings.transfer.overwrite_mode = OverwriteMode::confirm;
    Overwrite handler;
    auto command = make(p);
    command->transfer().set_initiator_interaction_handler(&handler);
    command->transfer().set_responder_interaction_handler(&handler);
    command->transfer().run();
    EXPECT_GE(handler.asked.load(), 1);
    EXPECT_EQ(read_file(dir / "to/from/a.txt"), "alpha");
    EXPECT_EQ(command->transfer().get_exit_status(), 0);
}

// One file cannot be written (a directory stands in its place); the others are copied, and the run is no success.
TEST_F(LibraryLocalCopy, FailedFilesDoNotEndAsSuccess) {
    fs::create_directories(dir / "to/from/a.txt/inside");
    auto skipping = properties();
    skipping.settings.transfer.fail_action = FailAction::skip;  // go on after a failed file
    auto command = make(skipping);
    command->transfer().run();
    EXPECT_EQ(read_file(dir / "to/from/sub/b.txt"), "beta");
    EXPECT_NE(command->transfer().get_reason(), 0);
    EXPECT_NE(command->transfer().get_exit_status(), 0);
    EXPECT_EQ(read_file(dir / "_kyv.out").find("EXIT 0 "), std::string::npos);

    auto missing = properties();
    missing.settings.src_paths = {wide(dir / "missing")};
    auto none = make(missing);
    none->transfer().run();
    EXPECT_EQ(none->transfer().get_reason(), 0xA001);
    EXPECT_EQ(none->transfer().get_exit_status(), 90);
}

// Stands for a user's interrupt that comes right after the first file failed, as when the interrupt itself broke it.
class InterruptOnFailure : public KyvTransferResponderEventListener {
  public:
    void file_on_rejected(const KyvTransferResponderFileEvent&) override { ivra::platform::request_stop(2); }
    void file_on_error(const KyvTransferResponderFileEvent&) override { ivra::platform::request_stop(2); }
};

TEST_F(LibraryLocalCopy, AnInterruptedRunEndsAsAbortedAlsoWhenAFileFailedFirst) {
    fs::create_directories(dir / "to/from/a.txt/inside");
    InterruptOnFailure listener;
    auto command = make(properties());
    command->transfer().set_responder_event_listener(&listener);
    command->transfer().run();
    ivra::platform::request_stop(0);  // later runs go unstopped
    EXPECT_EQ(command->transfer().get_reason(), 0x9FFD);
    EXPECT_EQ(command->transfer().get_exit_status(), 99);
    EXPECT_NE(read_file(dir / "_kyv.out").find("EXIT 99 REASON 9FFD"), std::string::npos);
}

// Tells another thread when the first file has been accepted, so that the abort lands in the middle of the run.
class FirstAccepted : public KyvTransferResponderEventListener {
  public:
    std::promise<void> accepted;
    void file_on_accepted(const KyvTransferResponderFileEvent&) override {
        if (!told_.exchange(true)) accepted.set_value();
    }

  private:
    std::atomic<bool> told_{false};
};

TEST_F(LibraryLocalCopy, AnAbortFromAnotherThreadEndsTheRunWithItsReason) {
    for (int i = 0; i < 2000; ++i) std::ofstream(dir / ("from/f" + std::to_string(i))) << i;
    FirstAccepted listener;
    auto command = make(properties());
    command->transfer().set_responder_event_listener(&listener);
    std::thread aborter([&] {
        listener.accepted.get_future().wait();
        command->abort(0x9FFD);
    });
    command->transfer().run();
    aborter.join();
    EXPECT_EQ(command->transfer().get_reason(), 0x9FFD);
    EXPECT_EQ(command->transfer().get_exit_status(), 99);
    EXPECT_TRUE(command->transfer().is_finished());
    EXPECT_NE(read_file(dir / "_kyv.out").find("EXIT 99 REASON 9FFD"), std::string::npos);
}

TEST_F(LibraryLocalCopy, ResumesFromARecordFile) {
    {
        auto command = make(properties());
        command->transfer().run();
        ASSERT_EQ(command->transfer().get_exit_status(), 0);
    }
    fs::rename(dir / "_kyv.out", dir / "_kyv.in");
    auto p = properties();
    p.settings.transfer.resuming = true;
    p.settings.transfer.output_file = L"_kyv.in";
    auto command = make(p);
    command->transfer().run();
    EXPECT_EQ(command->transfer().get_exit_status(), 0);
    EXPECT_NE(read_file(dir / "_kyv.out").find("EXIT 0 REASON 0000"), std::string::npos);

    auto other = properties();
    other.settings.dst_path = wide(dir / "elsewhere");
    other.settings.transfer.resuming = true;
    other.settings.transfer.output_file = L"_kyv.in";
    EXPECT_THROW(_spi::KyvSpiUtility::create_transfer_spi(other), ivra::IvraIllegalArgumentException);
}

TEST_F(LibraryLocalCopy, MultiRunDirectoryGetsTheRunsFiles) {
    auto context =
        _spi::KyvRecordContextImpl::create_inst({.multi_run = true, .record_path = L"runs", .output_switch = L"FULL"});
    auto command = make(properties(), context.get());
    command->transfer().run();
    EXPECT_EQ(command->transfer().get_exit_status(), 0);
    command.reset();
    const std::string id = ivra::text::to_utf8(context->get_multi_run_id());
    EXPECT_TRUE(fs::exists(dir / ("runs/" + id + ".lock")));
    EXPECT_NE(read_file(dir / ("runs/" + id + ".out")).find("EXIT 0 REASON 0000"), std::string::npos);
}

TEST_F(LibraryLocalCopy, ADestinationThatCannotBeMadeEndsWithOneRow) {
    auto p = properties();
    p.settings.dst_path = wide(dir / "to/not-there/deeper");
    Rows rows;
    auto command = make(p);
    command->transfer().set_application_statistics_listener(&rows);
    command->transfer().run();
    const std::uint16_t reason = command->transfer().get_reason();
    EXPECT_NE(reason, 0);
    EXPECT_EQ(rows.reasons, std::vector<std::uint16_t>{reason});
    EXPECT_NE(read_file(dir / "_kyv.out").find("EXIT"), std::string::npos);
}

}  // namespace
}  // namespace kyv
