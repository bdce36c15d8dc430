// A remote-operation program against a kyv-test-server of its own: a fresh folder with the server's tree
// ("root"), the client's working folder ("cwd", also HOME), the program run with the given standard input and
// without a terminal, and its record file read back.
#pragma once

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "programs/child_program.h"
#include "server/login/server_process.h"

namespace kyv::test {

namespace fs = std::filesystem;

struct ProgramRun {
    int status = -1;
    std::string out;
    std::string err;
    std::vector<std::string> record;  // the lines of _kyv.out
};

class RemoteTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kyv-ops.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        root = dir / "root";
        fs::create_directories(dir / "cwd");
        fs::create_directories(dir / "sys");
    }
    void TearDown() override {
        server.reset();
        restore_home();
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    // HOME for the library that runs in the test's own process (its known-hosts file goes there), until TearDown
    // puts back what the test found: a later test must not inherit a folder that is gone.
    void set_home(const fs::path& home) {
        if (!saved_home_) {
            const char* before = std::getenv("HOME");
            saved_home_ = before != nullptr ? std::optional<std::string>(before) : std::nullopt;
        }
        ::setenv("HOME", home.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): no library thread runs yet
    }

    void start_server(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"--user", "alice", "--password", "secret"};
        args.insert(args.end(), extra.begin(), extra.end());
        server = std::make_unique<ServerProcess>(root, args);
        ASSERT_NE(server->port, 0);
    }
    // "alice@127.0.0.1:PORT:" followed by `path`.
    std::string remote(const std::string& path) const {
        return "alice@127.0.0.1:" + std::to_string(server->port) + ":" + path;
    }

    // With `during`, standard input is a pipe that stays open while `during` runs with the child's pid.
    ProgramRun run(const std::string& program, std::vector<std::string> arguments, const std::string& input = {},
                   const std::function<void(pid_t)>& during = {}) const {
        const fs::path cwd = dir / "cwd";
        const std::string out_file = (dir / "stdout").string(), err_file = (dir / "stderr").string(),
                          in_file = (dir / "stdin").string();
        std::ofstream(in_file) << input;
        fs::remove(cwd / "_kyv.out");
        arguments.insert(arguments.begin(), {"--config-option", "StrictHostKeyChecking no"});
        int pipe_ends[2] = {-1, -1};
        if (during && ::pipe(pipe_ends) != 0) return {};
        const pid_t child = fork();
        if (child == 0) {
            setsid();  // no controlling terminal: questions go to standard output
            if (chdir(cwd.c_str()) != 0) _exit(126);
            const int in = during ? pipe_ends[0] : ::open(in_file.c_str(), O_RDONLY);
            const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            isolate_environment(dir / "sys", cwd, "secret");
            exec_build_program(program, std::move(arguments));
        }
        if (during) {
            ::close(pipe_ends[0]);
            during(child);
            ::close(pipe_ends[1]);
        }
        int status = 0;
        waitpid(child, &status, 0);
        ProgramRun r;
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = slurp(out_file);
        r.err = slurp(err_file);
        std::istringstream record(slurp((cwd / "_kyv.out").string()));
        for (std::string line; std::getline(record, line);) r.record.push_back(line);
        return r;
    }

    // Waits until the program's standard output holds `text`; false when the program ended first.
    // False when the child ends (it stays to be reaped) or 60 s pass without the text.
    bool wait_for_output(pid_t child, const std::string& text) const {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < give_up) {
            if (slurp((dir / "stdout").string()).find(text) != std::string::npos) return true;
            siginfo_t info{};
            if (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == child)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    static std::string slurp(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static std::vector<std::string> lines_of(const fs::path& file) {
        std::istringstream in(slurp(file.string()));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    static void write(const fs::path& file, const std::string& text = "x") {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }

    fs::path dir;
    fs::path root;
    std::unique_ptr<ServerProcess> server;

  private:
    // NOLINTBEGIN(concurrency-mt-unsafe): every library thread has ended by now
    void restore_home() {
        if (!saved_home_) return;
        if (*saved_home_)
            ::setenv("HOME", (*saved_home_)->c_str(), 1);
        else
            ::unsetenv("HOME");
        saved_home_.reset();
    }
    // NOLINTEND(concurrency-mt-unsafe)

    // HOME as the test found it (the inner none: unset), once set_home has changed it.
    std::optional<std::optional<std::string>> saved_home_;
};

}  // namespace kyv::test
