// kyv-test-zulk-goodput: pushes a byte pattern over one zulk session through the transport tests' relay, in one
// congestion mode, and prints how long the receiver took to get all of it intact.
//
// usage: kyv-test-zulk-goodput MODE BYTES RATE_BYTES_PER_SECOND ONE_WAY_DELAY_US LOSS [SEED]
//   MODE is 0 MODEST, 1 FAIR, 2 FAIR_FAST_START or 3 AGGRESSIVE, for both ends.
// Prints "SECONDS BYTES" on success; exit 1 when the stream broke off or arrived altered, or after 10 minutes.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

#include "zulk/harness.h"
#include "zulk/relay.h"

int main(int argc, char** argv) {
    using namespace kyv::zulk;
    using namespace kyv::zulk::test;
    if (argc < 6 || argc > 7) {
        std::fprintf(stderr, "usage: %s MODE BYTES RATE_BYTES_PER_SECOND ONE_WAY_DELAY_US LOSS [SEED]\n", argv[0]);
        return 2;
    }
    try {
        const int mode = std::stoi(argv[1]);
        if (mode < 0 || mode > 3) throw std::invalid_argument("MODE is 0 to 3");
        const std::uint64_t size = std::stoull(argv[2]);
        RelayConfig config{.loss = std::stod(argv[5]), .delay_us = std::stoull(argv[4]), .rate = std::stoull(argv[3])};
        if (argc == 7) config.seed = std::stoull(argv[6]);
        config.queue_us = 250'000;  // as kyv-test-relay: a router's quarter second in front of a slow link
        constexpr auto limit = std::chrono::seconds(600);
        auto options = [mode](ZulkOptions& o) {
            o.congestion_mode = mode;
            o.send_timeout_us = 0;
            o.recv_timeout_us = 0;
        };
        Server server(options);
        if (server.instance == nullptr || server.listener < 0) throw std::runtime_error("cannot listen on zulk");
        Relay relay(server.port, config);
        Client client(relay.port(), options);
        if (client.instance == nullptr || client.handle < 0) throw std::runtime_error("cannot open a zulk client");

        const auto start = std::chrono::steady_clock::now();
        std::uint64_t received = 0;
        std::thread receiver([&] {
            const int peer = server.accept();
            if (peer <= 0) return;
            received = receive_pattern(peer, size, 1, limit);
            zulk_socket_close(peer);
        });
        const bool sent = client.connect() == 0 && send_pattern(client.handle, size, 1, limit);
        if (!sent) {
            // The receiver may still wait to accept: the process ends without it.
            std::fprintf(stderr, "kyv-test-zulk-goodput: the sender failed\n");
            std::_Exit(1);
        }
        receiver.join();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (received != size) {
            std::fprintf(stderr, "kyv-test-zulk-goodput: %llu of %llu bytes arrived intact\n",
                         static_cast<unsigned long long>(received), static_cast<unsigned long long>(size));
            return 1;
        }
        std::printf("%.3f %llu\n", took.count(), static_cast<unsigned long long>(size));
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kyv-test-zulk-goodput: %s\n", e.what());
        return 1;
    }
}
