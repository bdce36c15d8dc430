// What the test proxies share: reading a request's header, and relaying a tunnel both ways, each direction until its
// end (an end of input passes on as a half close).
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace kyv::test {

// The header of a request, read within 10 seconds and 8 KiB.
inline std::string read_request_header(int fd) {
    std::string header;
    char chunk[512];
    while (header.find("\r\n\r\n") == std::string::npos && header.size() < 8192) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10'000) <= 0) break;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        header.append(chunk, static_cast<std::size_t>(n));
    }
    return header;
}

// Relays until both directions ended, then closes both.
inline void relay_tunnel(int a, int b) {
    std::vector<char> buffer(65'536);
    const int fds[2] = {a, b};
    bool open[2] = {true, true};
    while (open[0] || open[1]) {
        pollfd p[2] = {{open[0] ? a : -1, POLLIN, 0}, {open[1] ? b : -1, POLLIN, 0}};
        if (::poll(p, 2, 60'000) <= 0) break;
        bool failed = false;
        for (int i = 0; i < 2 && !failed; ++i) {
            if (p[i].revents == 0) continue;
            const ssize_t n = ::recv(fds[i], buffer.data(), buffer.size(), 0);
            if (n == 0) {
                open[i] = false;
                ::shutdown(fds[1 - i], SHUT_WR);
            } else if (n < 0 || ::send(fds[1 - i], buffer.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) {
                failed = true;
            }
        }
        if (failed) break;
    }
    ::close(a);
    ::close(b);
}

}  // namespace kyv::test
