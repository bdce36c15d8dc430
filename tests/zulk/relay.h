// A UDP relay for the transport tests: forwards datagrams between one client and a target port on 127.0.0.1,
// dropping, duplicating, delaying, reordering and rate-limiting them by a seeded random generator.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

namespace kyv::zulk::test {

struct RelayConfig {
    std::uint64_t seed = 1;
    double loss = 0;             // share of datagrams dropped
    double duplicate = 0;        // share sent twice
    double reorder = 0;          // share held back by up to `reorder_us` more
    std::uint64_t delay_us = 0;  // one way, added after a datagram has passed the rate limit
    std::uint64_t reorder_us = 2'000;
    std::uint64_t rate = 0;           // bytes per second and direction; 0 unlimited
    std::uint64_t queue_us = 50'000;  // a datagram that would wait longer for the rate is dropped
};

// What the relay saw of the zulk session that the client opened, as it arrived (before loss or delay).
struct RelayObservation {
    std::size_t largest_data = 0;        // the longest data datagram from the client, header included
    std::uint64_t client_window = 0;     // the receive window named by the client's latest report
    std::uint64_t most_outstanding = 0;  // the most client data seen beyond the target's acknowledgement
    std::uint64_t client_datagrams = 0;
};

class Relay {
  public:
    Relay(std::uint16_t target_port, RelayConfig config);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    std::uint16_t port() const { return port_; }
    // Forwards to another target port from now on (0: drops what the client sends).
    void retarget(std::uint16_t target_port) { target_port_ = target_port; }
    std::uint64_t dropped() const { return dropped_; }
    std::uint64_t forwarded() const { return forwarded_; }
    RelayObservation observed() const;

  private:
    void run();
    void observe(bool from_client, const std::uint8_t* datagram, std::size_t size);

    RelayConfig config_;
    int front_ = -1;  // faces the client
    int back_ = -1;   // faces the target
    std::uint16_t port_ = 0;
    std::atomic<std::uint16_t> target_port_{0};
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<std::uint64_t> forwarded_{0};
    mutable std::mutex observed_mutex_;
    RelayObservation observed_;
    std::uint64_t client_data_end_ = 0;  // end of the highest client data
    std::uint64_t target_ack_ = 0;       // the target's readable sequence of the client's stream
    bool ack_known_ = false;
    std::thread thread_;
};

}  // namespace kyv::zulk::test
