// Owns the one worker thread of an object that runs on a thread of its own (a driver module, a session stage).
// The owner embeds a manager, starts its runnable through it under a display name (its class name followed by
// "_thread"), and later stops and joins it. A join is never made from the managed thread itself, only one caller
// ever joins (the others wait until that join is done), and destruction joins a thread that nobody joined, with a
// warning.
//
// Any thread may call any operation. The mutex guards the thread pointer, the join flags and the name; the thread
// is started and joined outside it. The runnable polls is_stop_requested without a lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>

#include "runtime/thread.h"

namespace kyv {

class KyvuThreadManager {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::util::KyvuThreadManager";

    KyvuThreadManager() = default;
    KyvuThreadManager(const KyvuThreadManager&) = delete;
    KyvuThreadManager& operator=(const KyvuThreadManager&) = delete;
    virtual ~KyvuThreadManager();

    // Creates and starts the thread. A null runnable: IvraNullPointerException; a second start, also after a
    // join: IvraIllegalStateException. A failing start propagates; the thread object stays.
    void start(ivra::IvraRunnable* runnable, std::wstring name);
    void stop();
    // Waits until the thread has ended; from the managed thread itself, or when another caller joins, it does
    // not join.
    void join();
    void teardown();
    bool is_stop_requested() const noexcept { return stop_requested_.load(std::memory_order_acquire); }

  private:
    void _stop();
    void _join(bool warn);
    bool try_join();
    bool _is_myself() const;
    // A DEBUG line "... (%p, %ls) ..." with this manager and its name.
    void log_step(std::wstring_view format, std::source_location where = std::source_location::current()) const;

    mutable std::mutex mutex_;
    std::condition_variable joined_changed_;
    std::unique_ptr<ivra::IvraThread> thread_;
    std::atomic<bool> stop_requested_{false};
    bool joining_ = false;
    bool joined_ = false;
    std::wstring name_;
};

}  // namespace kyv
