/*
 * Checks what the console logger writes, byte for byte, and how related code reports through it
 * and through the application log. The fixture points descriptors 1 and 2 at files, and taken()
 * reads and empties them between steps. Logger state is static: initialisation lasts for the
 * process, while the display and quiet settings are reset after each test. Progress lines need a
 * started display; plain lines do not.
 */
#include "base/terminal_logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/message_counters.h"
#include "platform/fault.h"
#include "runtime/log.h"

namespace kyv {
namespace {

namespace fs = std::filesystem;

// Standard output and standard error go to files for the length of a test.
class TerminalLogger : public testing::Test {
  protected:
    void SetUp() override {
        std::string base = (fs::temp_directory_path() / "kyv_console.XXXXXX").string();
        ASSERT_NE(mkdtemp(base.data()), nullptr);
        folder = base;
        // Flushed first so that text buffered earlier reaches the real output and not the test's
        // file.
        fflush(stdout);
        saved_out = dup(1);
        saved_err = dup(2);
        int out = open((folder + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open((folder + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(err, 2);
        // Descriptors 1 and 2 now refer to the files themselves, so the extra ones can go.
        close(out);
        close(err);
    }
    void TearDown() override {
        // The display stops while output is still redirected, because stopping may write a newline
        // to end an open progress line.
        KyvTerminalLogger::stop_display();
        KyvTerminalLogger::set_quiet(false);
        dup2(saved_out, 1);
        dup2(saved_err, 2);
        close(saved_out);
        close(saved_err);
        fs::remove_all(folder);
    }
    // What was written so far, and a fresh start.
    std::string taken(const char* name = "out") {
        std::ifstream in(folder + "/" + name, std::ios::binary);
        std::string text{std::istreambuf_iterator<char>(in), {}};
        // Truncating does not move the write offset. Without the seek the next write would land at
        // the old position and leave zero bytes in front of it.
        if (ftruncate(std::string_view(name) == "out" ? 1 : 2, 0) != 0) ADD_FAILURE();
        lseek(std::string_view(name) == "out" ? 1 : 2, 0, SEEK_SET);
        return text;
    }
    std::string folder;
    int saved_out = -1;
    int saved_err = -1;
};

TEST_F(TerminalLogger, NothingBeforeInitialisation) {
    // Nothing here undoes an initialisation, so this test means something only if it comes first
    // in the process.
    if (KyvTerminalLogger::is_initialized()) GTEST_SKIP() << "initialised by an earlier test of this process";
    KyvTerminalLogger::print(false, L"early %d", 1);
    KyvTerminalLogger::start_display();
    KyvTerminalLogger::print_progress(true, L"p");
    EXPECT_EQ(taken(), "");
}

TEST_F(TerminalLogger, ProgressLinesAreDrawnInPlace) {
    ASSERT_TRUE(KyvTerminalLogger::initialize());
    KyvTerminalLogger::print_progress(true, L"off %d", 1);  // display off: dropped
    EXPECT_EQ(taken(), "");
    KyvTerminalLogger::start_display();
    // true starts a progress line and false redraws it, with a carriage return first. print_final
    // overwrites an open progress line the same way and ends it; with none open it writes just its
    // text, as "alone" shows.
    KyvTerminalLogger::print_progress(true, L"%d%%", 10);
    KyvTerminalLogger::print_progress(false, L"%d%%", 50);
    KyvTerminalLogger::print_final(L"%d%% done", 100);
    EXPECT_EQ(taken(), "10%\r50%\r100% done\n");
    KyvTerminalLogger::print_final(L"alone");
    EXPECT_EQ(taken(), "alone\n");

    KyvTerminalLogger::print_progress(true, L"p1");
    // A plain line first ends the open progress line with a newline. The next redraw still begins
    // with its carriage return, though nothing is left on the line to overwrite.
    KyvTerminalLogger::print(false, L"a line");
    KyvTerminalLogger::print_progress(false, L"p2");
    EXPECT_EQ(taken(), "p1\na line\n\rp2");
    // Stopping ends the open p2 line, which accounts for the lone newline; the later progress call
    // is dropped.
    KyvTerminalLogger::stop_display();
    KyvTerminalLogger::print_progress(false, L"late");
    EXPECT_EQ(taken(), "\n");
}

TEST_F(TerminalLogger, PlainLinesQuietAndLongTexts) {
    ASSERT_TRUE(KyvTerminalLogger::initialize());
    // The %d inside the argument must come out as it is: arguments are not formatted a second
    // time.
    KyvTerminalLogger::print(false, L"%ls: %ls", L"krm", L"100%d of files");
    KyvTerminalLogger::print(true, L"err %d", 2);
    // Long enough to show that a line is not cut at a small fixed buffer.
    std::wstring long_name(5000, L'x');
    KyvTerminalLogger::print(true, L"long %ls", long_name);
    KyvTerminalLogger::print(false, L"%d", L"not a number");  // a formatting error writes nothing
    EXPECT_EQ(taken(), "krm: 100%d of files\n");
    EXPECT_EQ(taken("err"), "err 2\nlong " + std::string(5000, 'x') + "\n");

    // Quiet silences standard output, progress included even with the display started, but lines
    // for standard error still appear.
    KyvTerminalLogger::set_quiet(true);
    KyvTerminalLogger::print(false, L"hidden");
    KyvTerminalLogger::print(true, L"shown");
    KyvTerminalLogger::start_display();
    KyvTerminalLogger::print_progress(true, L"p");
    EXPECT_EQ(taken(), "");
    EXPECT_EQ(taken("err"), "shown\n");
}

TEST_F(TerminalLogger, AQuestionHoldsTheLine) {
    ASSERT_TRUE(KyvTerminalLogger::initialize());
    KyvTerminalLogger::start_display();
    KyvTerminalLogger::print_progress(true, L"p1");
    // While the line is held, progress is dropped and plain lines pass. The value returned by
    // hold_line goes back to release_line, and nesting_error stays false when the two are paired.
    bool held = KyvTerminalLogger::hold_line();
    EXPECT_TRUE(held);
    KyvTerminalLogger::print_progress(false, L"dropped");
    KyvTerminalLogger::print(false, L"still written");
    KyvTerminalLogger::release_line(held);
    KyvTerminalLogger::print_progress(true, L"p2");
    EXPECT_EQ(taken(), "p1\nstill written\np2");
    EXPECT_FALSE(KyvTerminalLogger::nesting_error());
}

TEST_F(TerminalLogger, MessageCountersPrintTheirLines) {
    ASSERT_TRUE(KyvTerminalLogger::initialize());
    KyvnSenderMessageCounters sender;
    // Without an amount, add counts one. The second argument selects the column: sent is the third
    // of the sender's four, failed the fourth and 0 the first, which gives sig 2/0/0/0.
    sender.add(MessageKind::request, KyvnSenderMessageCounters::sent);
    sender.add(MessageKind::data_chunk, KyvnSenderMessageCounters::failed, 7);
    sender.add(MessageKind::signal, 0, 2);
    KyvnSenderMessageCounters copy;
    sender.copy_to(copy);
    // The text passed to print is inserted after the word sender, inside the parentheses.
    copy.print(", multiple aware");
    KyvnReceiverMessageCounters receiver;
    receiver.add(MessageKind::text_block, KyvnReceiverMessageCounters::delivered, 3);
    receiver.print();
    EXPECT_EQ(taken(),
              "Session statistics (sender, multiple aware) : req 0/0/1/0 resp 0/0/0/0 freq 0/0/0/0 fresp 0/0/0/0 "
              "dchunk 0/0/0/7 tblock 0/0/0/0 sig 2/0/0/0\n"
              "Session statistics (receiver) : req 0/0/0 resp 0/0/0 freq 0/0/0 fresp 0/0/0 dchunk 0/0/0 "
              "tblock 0/3/0 sig 0/0/0\n");
    EXPECT_EQ(copy.text(), sender.text());
}

struct Recorder : ivra::LogSink {
    std::vector<std::pair<ivra::LogLevel, std::wstring>> lines;
    void write(ivra::LogLevel level, std::wstring_view text) override { lines.emplace_back(level, text); }
};

TEST(WebSocketLog, LinesGoToTheApplicationLog) {
    Recorder recorder;
    ivra::set_log_sink(&recorder);
    // The lowest level is switched on so that the missing line for 32 comes from the emitter and
    // not from the log's own filter.
    ivra::set_application_log_level(ivra::LogLevel::trace);
    websock_log_emit(2, "proxy said no\r\n");
    websock_log_emit(16, "detail");
    websock_log_emit(32, "not logged");
    websock_log_emit(1, "");
    ivra::set_application_log_level(ivra::LogLevel::info);
    ivra::reset_log_sink();
    // Level 2 becomes a warning and 16 a trace line, and the trailing line break is stripped.
    // Level 32 and the empty text leave nothing.
    ASSERT_EQ(recorder.lines.size(), 2u);
    EXPECT_EQ(recorder.lines[0].first, ivra::LogLevel::warning);
    EXPECT_EQ(recorder.lines[0].second, L"[lws] W:proxy said no");
    EXPECT_EQ(recorder.lines[1].first, ivra::LogLevel::trace);
    EXPECT_TRUE(recorder.lines[1].second.ends_with(L":[lws] D:detail")) << recorder.lines[1].second;
}

TEST(SignalHandlers, AFailedInstallationIsLoggedAndTriedAgain) {
    Recorder recorder;
    ivra::set_log_sink(&recorder);
    {
        // The fault makes two sigaction calls fail, one for each signal, and ends with this block
        // so that the second installation can succeed.
        ivra::platform::ScopedFault fault(ivra::platform::Call::sigaction, EINVAL, 2);
        install_signal_handlers();
    }
    install_signal_handlers();
    ivra::reset_log_sink();
    // Still two lines after the second call, so the retry succeeded without logging.
    ASSERT_EQ(recorder.lines.size(), 2u);
    EXPECT_EQ(recorder.lines[0].second, L"Setting an new signal handler was failed for a signal of 2.");
    EXPECT_EQ(recorder.lines[1].second, L"Setting an new signal handler was failed for a signal of 15.");
    for (int signal : {SIGINT, SIGTERM}) {
        struct sigaction current {};
        // A null new action only reads the current handler.
        ASSERT_EQ(sigaction(signal, nullptr, &current), 0);
        EXPECT_NE(current.sa_handler, SIG_DFL) << signal;
    }
}

}  // namespace
}  // namespace kyv
