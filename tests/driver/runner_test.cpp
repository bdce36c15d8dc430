#include "driver/runner.h"

#include <gtest/gtest.h>

#include <deque>
#include <regex>
#include <stdexcept>

#include "base/exception.h"
#include "base/string_converter.h"
#include "base/terminal_logger.h"
#include "driver/driver_base.h"
#include "driver/fakes.h"
#include "runtime/log_capture.h"

namespace kyv {
namespace {

using namespace std::chrono_literals;
using kyv_test::FakeManager;

// Runs a scripted list of step results, then throws `failure` when it is set, then finishes.
class ScriptedModule : public KyvdRunner {
  public:
    explicit ScriptedModule(std::deque<std::uint8_t> results)
        : KyvdRunner(L"_kyv::test::Scripted"), results_(results) {}
    std::function<void()> failure;
    std::function<void()> end_failure;  // thrown by the final call
    std::vector<std::chrono::microseconds> waits;
    bool finished = false;

  protected:
    std::uint8_t step() override {
        if (results_.empty()) {
            if (failure) failure();
            return step_finished;
        }
        const auto r = results_.front();
        results_.pop_front();
        return r;
    }
    void on_run_end() override {
        finished = true;
        if (end_failure) end_failure();
    }
    void idle_wait(std::chrono::microseconds limit) override { waits.push_back(limit); }

  private:
    std::deque<std::uint8_t> results_;
};

TEST(WorkerLoop, IdleStepsWaitOneThenTwoMillisecondsAndWorkResetsIt) {
    kyv_test::LogCapture log;
    ScriptedModule module({0, 5, 5, 5, 0, 5});
    module.run();
    EXPECT_EQ(module.waits, (std::vector<std::chrono::microseconds>{1000us, 2000us, 2000us, 1000us}));
    EXPECT_EQ(module.get_run_state(), KyvdRunner::done);
    EXPECT_TRUE(module.finished);
    EXPECT_TRUE(log.contains(L"run done."));

    ScriptedModule at_once({127});
    at_once.run();
    EXPECT_TRUE(at_once.waits.empty());
    EXPECT_EQ(at_once.get_run_state(), KyvdRunner::done);
}

TEST(WorkerLoop, AnEscapingExceptionAbortsTheDriverWithItsCode) {
    struct Case {
        const char* name;
        std::function<void()> thrower;
        std::uint16_t status;
    };
    const Case cases[] = {
        {"driver code", [] { throw KyvdException(L"t", L"", Reason{0xA004}); }, 0xA004},
        {"driver without code", [] { throw KyvdException(L"t"); }, 0xFFFE},
        {"protocol code", [] { throw KyvpException(L"t", Reason{0x9009}); }, 0x9009},
        {"protocol without code", [] { throw KyvpException(L"t", Reason::none); }, 0xFFFE},
        {"io", [] { throw ivra::IvraIOException(L"t", L"disk"); }, 0xFFFE},
        {"standard", [] { throw std::runtime_error("boom"); }, 0xFFFE},
        {"regex", [] { std::regex bad("("); }, 0xFFFE},
        {"anything", [] { throw 42; }, 0xFFFE},
    };
    for (const auto& c : cases) {
        FakeManager manager;
        ScriptedModule module({0});
        module.set_manager(&manager);
        module.failure = c.thrower;
        module.run();
        EXPECT_EQ(manager.get_abort_status(), c.status) << c.name;
        EXPECT_TRUE(module.finished) << c.name;
        EXPECT_EQ(module.get_run_state(), KyvdRunner::done) << c.name;
    }
}

TEST(WorkerLoop, AFinalCallThatThrowsAnythingAbortsTheDriverAndTheModuleStillEnds) {
    const std::function<void()> throwers[] = {[] { throw ivra::IvraIOException(L"t", L"flush"); },
                                              [] { throw std::runtime_error("flush"); }, [] { throw 42; }};
    for (const auto& thrower : throwers) {
        FakeManager manager;
        ScriptedModule module({0});
        module.set_manager(&manager);
        module.end_failure = thrower;
        module.run();
        EXPECT_EQ(manager.get_abort_status(), 0xFFFE);
        EXPECT_EQ(module.get_run_state(), KyvdRunner::done);
    }
}

TEST(WorkerLoop, ALateFailureAfterAnAbortIsNotWarnedAbout) {
    kyv_test::LogCapture log;
    FakeManager manager;
    ScriptedModule first({});
    first.set_manager(&manager);
    first.failure = [] { throw ivra::IvraIOException(L"t", L"first"); };
    ScriptedModule second({});
    second.set_manager(&manager);
    second.failure = [] { throw ivra::IvraIOException(L"t", L"second"); };
    first.run();
    second.run();
    EXPECT_EQ(manager.aborts.load(), 1);
    EXPECT_FALSE(log.contains(L"Performing abort was not applied"));
}

class IdleModule : public KyvdRunner {
  public:
    IdleModule() : KyvdRunner(L"_kyv::test::Idle") {}
    std::atomic<int> steps{0};

  protected:
    std::uint8_t step() override {
        ++steps;
        return 1;
    }
};

TEST(WorkerLoop, StopEndsAnIdleModuleAndASecondStartAbortsTheDriver) {
    FakeManager manager;
    IdleModule module;
    module.set_manager(&manager);
    module.start();
    while (module.steps.load() < 3) std::this_thread::yield();
    module.stop();
    module.join();
    EXPECT_EQ(module.get_run_state(), KyvdRunner::done);
    EXPECT_EQ(manager.get_abort_status(), 0);

    module.start();  // a thread manager starts once
    EXPECT_EQ(manager.get_abort_status(), 0xBFFB);
    EXPECT_EQ(module.get_run_state(), KyvdRunner::done);
}

TEST(WorkerLoop, AnAbortWakesAWaitingModule) {
    FakeManager manager;
    struct Waiter : KyvdRunner {
        Waiter() : KyvdRunner(L"_kyv::test::Waiter") {}
        std::atomic<bool> waiting{false};
        KyvdManager* watched = nullptr;
        std::uint8_t step() override { return watched->get_abort_status() != 0 ? step_finished : 1; }
        void idle_wait(std::chrono::microseconds) override {
            waiting = true;
            KyvdRunner::idle_wait(std::chrono::hours(1));  // only a wake ends this wait
        }
    } module;
    module.watched = &manager;
    module.set_manager(&manager);
    module.start();
    while (!module.waiting.load()) std::this_thread::yield();
    manager.abort(0x9FFD);
    module.join();
    EXPECT_EQ(module.get_run_state(), KyvdRunner::done);
}

TEST(DriverBase, ConversionsAreCountedAndTimed) {
    KyvdInitiatorStatistics stats;
    stats.add(KyvdConversionStatistics::Direction::to_transfer, 100, 110);
    stats.add(KyvdConversionStatistics::Direction::to_transfer, 200, 220);
    stats.add(KyvdConversionStatistics::Direction::to_transfer, 300, 330);
    stats.add(KyvdConversionStatistics::Direction::to_host, 500, 400);  // the clock was set back
    ASSERT_TRUE(KyvTerminalLogger::initialize());
    testing::internal::CaptureStdout();
    stats.print();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Initiator statistics : conv 60 usec/3 times, inv 0 usec/1 times\n");

    struct Driver : KyvdResponder {
        void start() override {}
        void abort(std::uint16_t, bool) override {}
        void finish() override {}
        bool is_running() const override { return false; }
        std::uint16_t get_result() const override { return 0; }
    } driver;
    EXPECT_THROW(driver.to_host_string({}), ivra::IvraIllegalStateException);
    EXPECT_EQ(driver.statistics().totals(KyvdConversionStatistics::Direction::to_host).count, 0u);
    KyvdStringConverter converter(L"UTF-8", 65001);
    driver.set_string_converter(&converter);
    const auto bytes = driver.to_transfer_string(L"dé");
    EXPECT_EQ(driver.to_host_string(bytes), L"dé");
    EXPECT_EQ(driver.statistics().totals(KyvdConversionStatistics::Direction::to_host).count, 1u);
    EXPECT_EQ(driver.statistics().totals(KyvdConversionStatistics::Direction::to_transfer).count, 1u);
    // What the modules and queues convert through the driver's converter is the driver's too.
    const KyvdStringConverter& modules = *driver.string_converter();
    EXPECT_EQ(modules.decode_from_transfer(modules.encode_for_transfer(L"x")), L"x");
    EXPECT_EQ(driver.statistics().totals(KyvdConversionStatistics::Direction::to_transfer).count, 2u);
    EXPECT_EQ(driver.statistics().totals(KyvdConversionStatistics::Direction::to_host).count, 2u);
    KyvdResponderStatistics record;
    record.copy_from(driver.statistics());
    EXPECT_EQ(record.totals(KyvdConversionStatistics::Direction::to_host).count, 2u);
}

}  // namespace
}  // namespace kyv
