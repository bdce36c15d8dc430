// Both ends of real zulk sessions on 127.0.0.1 for the tests: a listening server instance, connecting clients,
// and a byte pattern that tells every stream position apart.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "zulk/zulk_api.h"

namespace kyv::zulk::test {

inline constexpr std::uint16_t test_vport = 874;

inline sockaddr_in loopback_address(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

inline std::uint8_t pattern_byte(std::uint64_t position, std::uint64_t salt) {
    std::uint64_t x = (position / 8 + salt) * 0x9E3779B97F4A7C15ull;
    x ^= x >> 29;
    return static_cast<std::uint8_t>(x >> (8 * (position % 8)));
}

// A server instance bound to a free loopback port, listening on the test virtual port.
struct Server {
    ZulkInstance* instance = nullptr;
    int listener = -1;
    std::uint16_t port = 0;

    explicit Server(const std::function<void(ZulkOptions&)>& configure = {}) {
        const sockaddr_in any = loopback_address(1);
        instance = zulk_api_init_instance(1, reinterpret_cast<const sockaddr*>(&any), 0);
        if (!instance) return;
        const sockaddr_in local = loopback_address(0);
        zulk_api_bind(instance, reinterpret_cast<const sockaddr*>(&local), sizeof local);
        port = zulk_api_local_port(instance);
        listener = zulk_api_socket(instance);
        ZulkOptions* o = zulk_api_options(listener);
        o->recv_timeout_us = 20'000'000;
        if (configure) configure(*o);
        zulk_api_listen(listener, test_vport, 16);
    }
    ~Server() {
        if (listener > 0) zulk_socket_close(listener);
        if (instance) zulk_api_cleanup_instance(instance);
    }
    int accept() { return zulk_api_accept(listener); }
};

// A client instance for one connection to 127.0.0.1:port.
struct Client {
    ZulkInstance* instance = nullptr;
    int handle = -1;

    explicit Client(std::uint16_t port, const std::function<void(ZulkOptions&)>& configure = {}) {
        const sockaddr_in peer = loopback_address(port);
        instance = zulk_api_init_instance(port, reinterpret_cast<const sockaddr*>(&peer), 0);
        if (!instance) return;
        handle = zulk_api_socket(instance);
        ZulkOptions* o = zulk_api_options(handle);
        o->send_timeout_us = 10'000'000;
        o->recv_timeout_us = 20'000'000;
        if (configure) configure(*o);
    }
    int connect() {
        const std::uint8_t address[4] = {127, 0, 0, 1};
        return zulk_api_connect(zulk_api_socket_entry(handle), address, 4, test_vport);
    }
    ~Client() {
        if (handle > 0) zulk_socket_close(handle);
        if (instance) zulk_api_cleanup_instance(instance);
    }
};

// Sends `size` pattern bytes; false on the first failure or after the deadline.
inline bool send_pattern(int handle, std::uint64_t size, std::uint64_t salt, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<std::uint8_t> chunk(65'536);
    for (std::uint64_t done = 0; done < size;) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - done));
        for (std::size_t i = 0; i < n; ++i) chunk[i] = pattern_byte(done + i, salt);
        std::size_t offset = 0;
        while (offset < n) {
            const int sent = zulk_api_send(handle, chunk.data() + offset, static_cast<int>(n - offset));
            if (sent <= 0) return false;
            offset += static_cast<std::size_t>(sent);
        }
        done += n;
    }
    return true;
}

// Receives until `size` bytes arrived; the number of bytes that matched the pattern in order.
inline std::uint64_t receive_pattern(int handle, std::uint64_t size, std::uint64_t salt, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<std::uint8_t> buffer(65'536);
    std::uint64_t done = 0;
    while (done < size && std::chrono::steady_clock::now() < deadline) {
        const int n = zulk_api_recv(handle, buffer.data(), static_cast<int>(buffer.size()));
        if (n <= 0) break;
        for (int i = 0; i < n; ++i)
            if (buffer[static_cast<std::size_t>(i)] != pattern_byte(done + static_cast<std::uint64_t>(i), salt))
                return done + static_cast<std::uint64_t>(i);
        done += static_cast<std::uint64_t>(n);
    }
    return done;
}

}  // namespace kyv::zulk::test
