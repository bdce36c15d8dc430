// A TCP relay between a program and the test server that meters the bytes passing one way and, once a chosen count
// has passed, cuts the connection (closed, or reset) or calls a fault of the test's own (a killed process).
//
// The relay listens on 127.0.0.2 at the port of the server, which listens on 127.0.0.1: the connection record of the
// GCM suites is bound to the port that the program connected to, so the relay keeps it. Every connection that the
// relay accepts goes on to that port on 127.0.0.1, where a server restarted with the same port is found. One thread
// serves each connection with poll(): it reads from a side only while nothing read from it waits to be written, so
// neither side can stall the other, and the fault point is exact to the byte: the bytes before it are written, the
// fault happens, and only then does the rest follow.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kyv::testing {

class TcpFaultRelay {
  public:
    enum class Way { to_server, to_client };
    enum class Cut { none, close, reset };
    struct Fault {
        Way way = Way::to_server;
        std::uint64_t after = 0;      // bytes passed that way since arm()
        Cut cut = Cut::none;          // what happens to the connection then
        std::function<void()> other;  // called then (after the cut, if any)
    };

    explicit TcpFaultRelay(std::uint16_t port);
    ~TcpFaultRelay();
    TcpFaultRelay(const TcpFaultRelay&) = delete;
    TcpFaultRelay& operator=(const TcpFaultRelay&) = delete;

    static constexpr const char* address = "127.0.0.2";
    // Sets the one fault to come and counts from zero; a fault that has not happened yet is replaced.
    void arm(Fault fault);
    void disarm();
    // The fault has happened since the last arm(); one under way is waited for.
    bool fired() const;

  private:
    struct Connection;
    void accept_loop();
    void serve(int client);
    // How many of `n` bytes read from one side pass before the fault; n when it does not come within them.
    std::uint64_t admit(Way way, std::uint64_t n);
    // Runs the fault that admit() claimed; true when the connection is to be cut.
    Cut fire();

    int listener_ = -1;
    int stop_ = -1;  // an eventfd: readable once the relay is being destroyed
    std::uint16_t port_ = 0;
    std::thread acceptor_;
    // The connections' threads; the acceptor joins those that have ended, the destructor the rest.
    struct Served {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };
    std::vector<Served> served_;  // the acceptor's

    mutable std::mutex fault_mutex_;  // guards the members below
    mutable std::condition_variable fault_done_;
    bool armed_ = false;
    bool claimed_ = false;  // the fault point was reached; it runs once
    bool fired_ = false;
    Fault fault_;
    std::uint64_t passed_ = 0;
};

}  // namespace kyv::testing
