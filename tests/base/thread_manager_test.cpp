/*
 * Checks a manager that runs one runnable on its own thread and handles stop requests and joining.
 * A runnable is started once, polls is_stop_requested, and is waited for by join, by teardown or,
 * failing those, by the manager's destructor. The tests watch the log to learn which path was
 * taken. The recorder is declared before the managers so that it outlives them and catches what
 * their destructors write.
 */
#include "base/thread_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "runtime/exception.h"
#include "runtime/log.h"

namespace kyv {
namespace {

class Recorder : public ivra::LogSink {
  public:
    Recorder() {
        ivra::set_application_log_level(ivra::LogLevel::debug);
        ivra::set_log_sink(this);
    }
    ~Recorder() override {
        ivra::reset_log_sink();
        ivra::set_application_log_level(ivra::LogLevel::info);
    }
    void write(ivra::LogLevel level, std::wstring_view text) override {
        // The managed thread and several joiners may log at the same time, so lines is guarded.
        std::lock_guard lock(mutex);
        lines.emplace_back(level, std::wstring(text));
    }
    int count(std::wstring_view part) {
        std::lock_guard lock(mutex);
        int n = 0;
        // Adds one for each line that contains the part, however often it occurs there.
        for (auto& [level, text] : lines) n += text.find(part) != std::wstring::npos;
        return n;
    }
    std::mutex mutex;
    std::vector<std::pair<ivra::LogLevel, std::wstring>> lines;
};

// Runs until it is released or told to stop through its manager.
struct Worker : ivra::IvraRunnable {
    // Must be set before the start, because run() dereferences it.
    KyvuThreadManager* manager = nullptr;
    std::mutex mutex;
    // Signalled by release() but not by a stop request, so run() waits a millisecond at a time and
    // checks for the stop in between.
    std::condition_variable changed;
    bool released = false;
    std::atomic<bool> ended{false};
    void run() override {
        std::unique_lock lock(mutex);
        while (!released && !manager->is_stop_requested()) changed.wait_for(lock, std::chrono::milliseconds(1));
        ended = true;
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
    }
};

TEST(ThreadManager, NeverStartedJoinReturnsAtOnce) {
    Recorder log;
    KyvuThreadManager manager;
    manager.join();
    // A join without a started thread returns, but leaves a line saying so.
    EXPECT_EQ(log.count(L"try_join no join ("), 1);
    EXPECT_EQ(log.count(L", 0, 0, )"), 1);
    EXPECT_THROW(manager.start(nullptr, L"x_thread"), ivra::IvraNullPointerException);
}

TEST(ThreadManager, TwoJoinersOneJoinAndNeitherReturnsEarly) {
    Recorder log;
    KyvuThreadManager manager;
    Worker worker;
    worker.manager = &manager;
    manager.start(&worker, L"_kyv::test::Worker_thread");
    std::atomic<int> returned{0};
    std::atomic<bool> early{false};
    auto joiner = [&] {
        manager.join();
        // A join that returned before the worker's end would find ended still false.
        if (!worker.ended) early = true;
        ++returned;
    };
    std::thread a(joiner), b(joiner);
    worker.release();
    a.join();
    b.join();
    EXPECT_EQ(returned, 2);
    EXPECT_FALSE(early);
    EXPECT_EQ(log.count(L"join joined ("), 1);
    // A manager is good for one start, even after its thread has been joined.
    EXPECT_THROW(manager.start(&worker, L"again"), ivra::IvraIllegalStateException);
}

// Stops and joins itself from inside its run: neither blocks.
struct SelfTearing : ivra::IvraRunnable {
    KyvuThreadManager manager;
    std::atomic<bool> done{false};
    void run() override {
        // teardown stops and joins; a thread that really joined itself here would wait forever.
        manager.teardown();
        done = manager.is_stop_requested();
    }
};

TEST(ThreadManager, TheManagedThreadDoesNotJoinItself) {
    Recorder log;
    SelfTearing self;
    self.manager.start(&self, L"_kyv::test::SelfTearing_thread");
    self.manager.join();
    EXPECT_TRUE(self.done);
    EXPECT_EQ(log.count(L"_is_myself skipped [myself]"), 1);
}

TEST(ThreadManager, DestructionJoinsWithAWarningOnlyWhenNobodyJoined) {
    Recorder log;
    // Declared outside the block so that it outlives the manager and ended can be read afterwards.
    Worker stopped;
    {
        KyvuThreadManager manager;
        stopped.manager = &manager;
        manager.start(&stopped, L"_kyv::test::Stopped_thread");
        // A stop without a join leaves the waiting to the destructor, which does it but logs the
        // warning.
        manager.stop();
    }
    EXPECT_TRUE(stopped.ended);
    EXPECT_EQ(log.count(L"Unexpected hang up might happen on a process during a thread joining (pid="), 1);
    EXPECT_EQ(log.count(L"thread=_kyv::test::Stopped_thread)."), 1);
    Worker joined;
    {
        KyvuThreadManager manager;
        joined.manager = &manager;
        manager.start(&joined, L"_kyv::test::Joined_thread");
        manager.teardown();
    }
    // The count is still the one from the first block: after a teardown the destructor has nothing
    // to warn about.
    EXPECT_EQ(log.count(L"Unexpected hang up"), 1);
}

}  // namespace
}  // namespace kyv
