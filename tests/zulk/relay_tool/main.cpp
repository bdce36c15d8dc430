// kyv-test-relay: the transport tests' UDP relay as a program, for measuring zulk over a slow or lossy path.
//
// usage: kyv-test-relay TARGET_PORT RATE_BYTES_PER_SECOND ONE_WAY_DELAY_US LOSS [SEED]
// Prints "listening PORT" once the relay's client side is bound, then forwards until it is killed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "zulk/relay.h"

int main(int argc, char** argv) {
    if (argc < 5 || argc > 6) {
        std::fprintf(stderr, "usage: %s TARGET_PORT RATE_BYTES_PER_SECOND ONE_WAY_DELAY_US LOSS [SEED]\n", argv[0]);
        return 2;
    }
    try {
        const auto target = static_cast<std::uint16_t>(std::stoul(argv[1]));
        kyv::zulk::test::RelayConfig config{
            .loss = std::stod(argv[4]), .delay_us = std::stoull(argv[3]), .rate = std::stoull(argv[2])};
        if (argc == 6) config.seed = std::stoull(argv[5]);
        // A bottleneck queue of a quarter second, as a router in front of a slow link holds.
        config.queue_us = 250'000;
        kyv::zulk::test::Relay relay(target, config);
        std::printf("listening %u\n", static_cast<unsigned>(relay.port()));
        std::fflush(stdout);
        for (;;) pause();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kyv-test-relay: %s\n", e.what());
        return 1;
    }
}
