// A UDP relay for the transport tests: forwards datagrams between one client and a target port on 127.0.0.1,
// dropping, duplicating, delaying, reordering and rate-limiting them by a seeded random generator.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace kyv::zulk::test {

struct RelayConfig {
    std::uint64_t seed = 1;
    double loss = 0;       // share of datagrams dropped
    double duplicate = 0;  // share sent twice
    double reorder = 0;    // share held back by up to `reorder_us` more
    std::uint64_t delay_us = 0;
    std::uint64_t reorder_us = 2'000;
    std::uint64_t rate = 0;           // bytes per second and direction; 0 unlimited
    std::uint64_t queue_us = 50'000;  // a datagram that would wait longer for the rate is dropped
};

class Relay {
  public:
    Relay(std::uint16_t target_port, RelayConfig config);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    std::uint16_t port() const { return port_; }
    std::uint64_t dropped() const { return dropped_; }
    std::uint64_t forwarded() const { return forwarded_; }

  private:
    void run();

    RelayConfig config_;
    int front_ = -1;  // faces the client
    int back_ = -1;   // faces the target
    std::uint16_t port_ = 0;
    std::uint16_t target_port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<std::uint64_t> forwarded_{0};
    std::thread thread_;
};

}  // namespace kyv::zulk::test
