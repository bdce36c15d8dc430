// Threads. An IvraThread runs one IvraRunnable on its own system thread under a name; the system keeps the first
// 15 bytes of that name, while get_name (and so the log) has it whole.
//
// Every system thread has one runtime thread object: the IvraThread that runs it, or, for a thread that the runtime
// did not start (main, a library's thread), an IvraPseudoThread made on first use and kept for that thread.
// Comparing identities tells whether the caller runs on a given thread.
//
// An exception never leaves a thread: one that escapes `run` is logged and ends the thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace ivra {

class IvraRunnable {
  public:
    virtual ~IvraRunnable() = default;
    virtual void run() = 0;
};

// What every runtime thread object offers.
class IvraThreadIdentity {
  public:
    virtual ~IvraThreadIdentity() = default;
    const std::wstring& get_name() const noexcept { return name_; }
    // The kernel's id of the system thread; 0 until it runs.
    std::uint32_t get_id() const noexcept { return id_.load(); }

  protected:
    explicit IvraThreadIdentity(std::wstring name) : name_(std::move(name)) {}
    std::wstring name_;
    std::atomic<std::uint32_t> id_{0};
};

class IvraThread : public IvraThreadIdentity {
  public:
    // `runnable` must outlive the thread's run.
    static std::unique_ptr<IvraThread> create(IvraRunnable& runnable, std::wstring name = {});

    struct Token {};
    IvraThread(Token, IvraRunnable& runnable, std::wstring name);
    IvraThread(const IvraThread&) = delete;
    IvraThread& operator=(const IvraThread&) = delete;
    // Joins a thread that is still running.
    ~IvraThread() override;

    // The thread that created the object starts, joins and deletes it.
    // IvraIllegalStateException when the thread was started before or the system cannot start one.
    void start();
    // Waits without a limit until `run` has returned. A thread never started, or a join of itself, raises
    // IvraRuntimeException.
    void join();
    bool is_current() const noexcept;

  private:
    void body();

    IvraRunnable& runnable_;
    std::thread thread_;
    std::atomic<bool> started_{false};  // set by start, read by join on any thread
};

// The runtime object of a thread that the runtime did not start.
class IvraPseudoThread : public IvraThreadIdentity {
  public:
    static std::unique_ptr<IvraPseudoThread> create(std::wstring name = {});
    struct Token {};
    IvraPseudoThread(Token, std::wstring name);
};

// The calling thread's runtime object.
IvraThreadIdentity& current_thread();

}  // namespace ivra
