// Runs a question in a child process whose console is a new pseudo-terminal: the parent types the answer once the
// question is on the screen and collects what the terminal showed and what the child's code returned. Call it
// before the test starts threads of its own.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace kyv::test {

struct TerminalSession {
    std::string screen;  // what the terminal showed
    std::string answer;  // what the child's handler returned
};

// Runs `ask` in a child whose console is a new terminal; types `typed` once `wait_for` is on the screen.
inline TerminalSession on_terminal(const std::function<std::string()>& ask, const std::string& wait_for,
                                   const std::string& typed, bool secret = false) {
    int result[2];
    EXPECT_EQ(::pipe(result), 0);
    int master = -1;
    pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (child == 0) {
        ::close(result[0]);
        std::string answer = ask();
        (void)!::write(result[1], answer.data(), answer.size());
        ::_exit(0);
    }
    ::close(result[1]);
    TerminalSession s;
    bool sent = false;
    char buffer[512];
    for (;;) {
        pollfd p{.fd = master, .events = POLLIN, .revents = 0};
        if (::poll(&p, 1, 10000) <= 0) break;
        ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) break;
        s.screen.append(buffer, static_cast<std::size_t>(n));
        if (!sent && s.screen.find(wait_for) != std::string::npos) {
            // A secret is typed once the child has switched echo off: switching it off discards what came before.
            if (secret) {
                termios t{};
                for (int i = 0; i < 10000 && ::tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO); ++i) ::usleep(1000);
            }
            (void)!::write(master, typed.data(), typed.size());
            sent = true;
        }
    }
    // The child's answer ends with its exit; a child that hangs is killed and the test fails.
    for (;;) {
        pollfd p{.fd = result[0], .events = POLLIN, .revents = 0};
        if (::poll(&p, 1, 10000) <= 0) {
            ADD_FAILURE() << "the prompting child did not finish; screen: " << s.screen;
            ::kill(child, SIGKILL);
            break;
        }
        ssize_t n = ::read(result[0], buffer, sizeof buffer);
        if (n <= 0) break;
        s.answer.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(result[0]);
    ::close(master);
    return s;
}

}  // namespace kyv::test
