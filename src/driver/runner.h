// The base of every worker module: one thread that repeats one step until the step says it has finished or the
// module is told to stop. An exception that escapes a step ends the loop and aborts the whole driver with the
// exception's reason code, or with 0xFFFE when it carries none; it never leaves the thread.
//
// Step results: 0 the step did work, 1 to 126 nothing to do now, 127 and above the module has finished. After an
// idle step the loop waits 1 ms, after further idle steps 2 ms each; those are upper bounds: wake(), stop() and an
// abort of the driver end the wait at once. A working module never waits.
//
// start, stop and join are called from the thread that drives the driver; wake from any thread. The driver stops
// and joins its modules before it destroys them: the destructor joins too, but by then the module's own members
// are gone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>

#include "base/thread_manager.h"
#include "driver/manager.h"
#include "runtime/thread.h"

namespace ivra {
class IvraException;
}

namespace kyv {

// While a question waits for the user (an open KyvdOpenQuestion anywhere in the process), an idle module sleeps
// until it is woken, at most a second, instead of in 1 ms and 2 ms steps: the transfer waits for the answer, and
// the answer wakes every module.
class KyvdOpenQuestion {
  public:
    KyvdOpenQuestion();
    KyvdOpenQuestion(const KyvdOpenQuestion&) = delete;
    KyvdOpenQuestion& operator=(const KyvdOpenQuestion&) = delete;
    ~KyvdOpenQuestion();
};

class KyvdRunner : public ivra::IvraRunnable, public KyvdWakeable {
  public:
    static constexpr std::uint16_t not_started = 0;
    static constexpr std::uint16_t running = 1;
    static constexpr std::uint16_t done = 0x100;
    static constexpr std::uint8_t step_worked = 0;
    static constexpr std::uint8_t step_finished = 127;

    // `module_class` names the module in its log lines and, followed by "_thread", its thread.
    explicit KyvdRunner(std::wstring module_class);
    ~KyvdRunner() override;

    // Starts the module's thread. A failure to start is logged, cleaned up by on_start_failed, aborts the driver
    // with 0xBFFB and marks the module done; it does not propagate.
    virtual void start();
    void stop();
    void join();
    void wake() noexcept override;

    // The worker loop.
    void run() final;

    std::uint16_t get_run_state() const noexcept { return run_state_.load(); }
    const std::wstring& module_class() const noexcept { return module_class_; }
    void set_manager(KyvdManager* manager);

    // Aborts the driver with the status that `e` carries; the manager's answer (true only for the first abort).
    // No manager: IvraIllegalStateException.
    bool report_exception(const ivra::IvraException& e);

  protected:
    virtual std::uint8_t step() = 0;
    // Whether the module was told to stop; a loop that waits for room ends on it.
    bool stop_requested() const noexcept { return thread_manager_.is_stop_requested(); }
    // Before the first step and after the last one (also after an exception), on the module's thread.
    virtual void on_run_begin() {}
    virtual void on_run_end() {}
    virtual void on_start_failed() {}
    // Waits at most `limit` for wake(), stop() or an abort.
    virtual void idle_wait(std::chrono::microseconds limit);

  private:
    void handle_failure(std::uint16_t status, const std::wstring& text, bool warn_if_lost);
    void log_exception(const ivra::IvraException& e, bool applied);

    std::wstring module_class_;
    std::atomic<std::uint16_t> run_state_{not_started};
    KyvuThreadManager thread_manager_;
    KyvdManager* manager_ = nullptr;
    std::mutex wake_mutex_;  // guards woken_
    std::condition_variable wake_cond_;
    bool woken_ = false;
};

}  // namespace kyv
