// Runs a real program of the build in a fresh folder of its own (working folder, HOME and KYV_SYSTEM_DIR), with
// its standard output and standard error captured in files.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "programs/child_program.h"

namespace kyv::testing {

namespace fs = std::filesystem;

struct ProgramRun {
    int status = -1;
    std::string out;
    std::string err;
};

class ProgramTest : public ::testing::Test {
  protected:
    // The arguments of a client run against a test server that knows alice with password "pw", and an operand on it.
    static std::vector<std::string> login(std::vector<std::string> args) {
        std::vector<std::string> all{"--password", "pw", "--config-option", "StrictHostKeyChecking no"};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }
    static std::string at(std::uint16_t port, const std::string& path) {
        return "alice@127.0.0.1:" + std::to_string(port) + ":" + path;
    }
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kyv-program.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        fs::create_directories(dir / "sys");
        fs::create_directories(dir / "home");
    }
    void TearDown() override {
        std::error_code ignored;
        for (const auto& e : fs::recursive_directory_iterator(dir, ignored))
            fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(dir, ignored);
    }

    // In the child, once it is in the folder: the program of the build, in the folder's system folder and home.
    [[noreturn]] void exec_program(const std::string& program, std::vector<std::string>& arguments) const {
        test::isolate_environment(dir / "sys", dir / "home");
        test::exec_build_program(program, std::move(arguments));
    }

    // Starts the program with standard input from `input` (else /dev/null); `during` (when given) runs with the
    // child's pid while it runs.
    ProgramRun run(const std::string& program, std::vector<std::string> arguments,
                   const std::function<void(pid_t)>& during = {}, const fs::path& input = {}) const {
        if (drop_root && geteuid() == 0) {
            // The folder and all in it become the ordinary user's, as if that user had made them (all but the
            // folder `not_handed_over`).
            for (auto e = fs::recursive_directory_iterator(dir); e != fs::recursive_directory_iterator(); ++e) {
                if (!not_handed_over.empty() && e->path() == not_handed_over) {
                    e.disable_recursion_pending();
                    continue;
                }
                if (::lchown(e->path().c_str(), ordinary_id, ordinary_id) != 0) ADD_FAILURE() << e->path();
            }
            if (::chown(dir.c_str(), ordinary_id, ordinary_id) != 0) ADD_FAILURE() << dir;
        }
        const std::string out_file = (dir / ".stdout").string(), err_file = (dir / ".stderr").string();
        const pid_t child = fork();
        if (child == 0) {
            if (chdir(dir.c_str()) != 0) _exit(126);
            const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int in = ::open(input.empty() ? "/dev/null" : input.c_str(), O_RDONLY);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            if (drop_root && geteuid() == 0) {
                if (setgroups(ordinary_groups.size(), ordinary_groups.data()) != 0 || setgid(ordinary_id) != 0 ||
                    setuid(ordinary_id) != 0)
                    _exit(125);
            }
            exec_program(program, arguments);
        }
        if (during) during(child);
        // A program that does not end within two minutes is killed, and the run fails.
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (waitpid(child, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(child, SIGKILL);
                waitpid(child, &status, 0);
                ADD_FAILURE() << program << " did not end";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ProgramRun result;
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.out = content(out_file);
        result.err = content(err_file);
        return result;
    }

    // Types into the program's terminal. A secret waits until the program has turned the echo off, because turning
    // it off discards what was typed before.
    struct Typist {
        int master = -1;
        void operator()(const std::string& text) const {
            if (::write(master, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ADD_FAILURE();
        }
        void secret(const std::string& text) const {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            for (termios t{}; ::tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO) != 0;) {
                if (std::chrono::steady_clock::now() > deadline) {
                    ADD_FAILURE() << "the echo stays on";
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            (*this)(text);
        }
    };
    // Runs the program on a terminal of `terminal_width` columns (80; 0 for one that does not know its size), as a
    // user at a console would, with no COLUMNS in its environment. `react` sees the output so far
    // whenever more arrives and may type into the terminal through the writer it is given.
    ProgramRun run_on_terminal(const std::string& program, std::vector<std::string> arguments,
                               const std::function<void(const std::string&, const Typist&)>& react = {}) const {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = terminal_width;
        if (terminal_width == 0) size.ws_row = 0;
        int master = -1;
        const pid_t child = forkpty(&master, nullptr, nullptr, &size);
        if (child == 0) {
            if (chdir(dir.c_str()) != 0) _exit(126);
            unsetenv("COLUMNS");
            exec_program(program, arguments);
        }
        const Typist type{master};
        ProgramRun result;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        for (;;) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) {
                char buffer[4096];
                const ssize_t n = ::read(master, buffer, sizeof buffer);
                if (n <= 0) break;  // the program ended and closed the terminal
                result.out.append(buffer, static_cast<std::size_t>(n));
                if (react) react(result.out, type);
            }
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(child, SIGKILL);
                ADD_FAILURE() << program << " did not end";
                break;
            }
        }
        int status = 0;
        waitpid(child, &status, 0);
        ::close(master);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return result;
    }

    void put(const fs::path& relative, const std::string& text) const {
        fs::create_directories((dir / relative).parent_path());
        std::ofstream(dir / relative, std::ios::binary) << text;
    }
    static std::string content(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    fs::path dir;
    unsigned short terminal_width = 80;
    // Run as an ordinary user even when the tests run as root (for permission checks, which root passes).
    bool drop_root = false;
    static constexpr uid_t ordinary_id = 65534;
    std::vector<gid_t> ordinary_groups;  // the groups that the ordinary user is a member of besides its own
    fs::path not_handed_over;            // a folder that stays as it is when `dir` is handed to the ordinary user
};

}  // namespace kyv::testing
