// A kyv-test-server process for one test: started in a fresh folder, its report lines collected as they come,
// stopped and reaped at the end. A test that failed prints what the server reported, so that its side is seen too.
#pragma once

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kyv::test {

class ServerProcess {
  public:
    // Who a server runs as, when not as the test: a real server runs as an ordinary user.
    struct User {
        uid_t uid = 0;
        gid_t gid = 0;
        std::vector<gid_t> groups;  // the groups it is a member of besides its own
    };

    // With `start_in`, the server starts in that folder and `root` is handed over as it stands, relative to it.
    // With `log_lines`, what the server writes to its standard error (its application log, with --log-level)
    // counts among its report lines. With `as`, which needs root, the server runs as that user.
    ServerProcess(const std::filesystem::path& root, std::vector<std::string> args,
                  const std::filesystem::path& start_in = {}, bool log_lines = false, const User* as = nullptr) {
        std::filesystem::create_directories(start_in.empty() ? root : start_in / root);
        const char* bin = std::getenv("KYV_BIN");
        const std::string program = std::string(bin ? bin : "bin") + "/kyv-test-server";
        args.insert(args.begin(), {program, "--root", root.string()});
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2];
        EXPECT_EQ(::pipe(out), 0);
        if (as != nullptr) {
            // The child does only what is safe between fork and exec.
            pid_ = ::fork();
            if (pid_ == 0) {
                ::dup2(out[1], 1);
                if (log_lines) ::dup2(out[1], 2);
                ::close(out[0]);
                if ((!start_in.empty() && ::chdir(start_in.c_str()) != 0) ||
                    ::setgroups(as->groups.size(), as->groups.data()) != 0 || ::setgid(as->gid) != 0 ||
                    ::setuid(as->uid) != 0)
                    ::_exit(125);
                ::execve(program.c_str(), argv.data(), environ);
                ::_exit(127);
            }
            EXPECT_GT(pid_, 0) << program;
        } else {
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_adddup2(&actions, out[1], 1);
            if (log_lines) posix_spawn_file_actions_adddup2(&actions, out[1], 2);
            posix_spawn_file_actions_addclose(&actions, out[0]);
            if (!start_in.empty()) posix_spawn_file_actions_addchdir_np(&actions, start_in.c_str());
            EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ), 0) << program;
            posix_spawn_file_actions_destroy(&actions);
        }
        ::close(out[1]);
        reader_ = std::thread([this, fd = out[0]] {
            std::string pending;
            char buffer[4096];
            for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
                pending.append(buffer, static_cast<std::size_t>(n));
                for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
                    std::lock_guard lock(mutex_);
                    lines_.push_back(pending.substr(0, nl));
                    changed_.notify_all();
                }
            }
            ::close(fd);
            std::lock_guard lock(mutex_);
            ended_ = true;
            changed_.notify_all();
        });
        const std::string first = wait_for("listening ");
        port = first.empty() ? 0 : static_cast<std::uint16_t>(std::stoul(first.substr(10)));
    }
    ~ServerProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (reader_.joinable()) reader_.join();
        if (::testing::Test::HasFailure()) {
            std::string report = "kyv-test-server reported:\n";
            for (const auto& l : lines_) report += "  " + l + "\n";
            std::fputs(report.c_str(), stderr);
        }
    }

    // The first line containing `text`, waiting for it while the server runs; empty when it never comes.
    std::string wait_for(const std::string& text) {
        std::unique_lock lock(mutex_);
        std::string found;
        changed_.wait_for(lock, std::chrono::seconds(60), [&] {
            for (const auto& l : lines_)
                if (l.find(text) != std::string::npos) {
                    found = l;
                    return true;
                }
            return ended_;
        });
        return found;
    }
    std::vector<std::string> lines_with(const std::string& text) {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& l : lines_)
            if (l.find(text) != std::string::npos) out.push_back(l);
        return out;
    }

    // Kills the server outright, as a failing machine would, and waits until it is gone (its port is free then).
    void kill_now() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = 0;
    }

    std::uint16_t port = 0;

  private:
    pid_t pid_ = 0;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool ended_ = false;
};

}  // namespace kyv::test
