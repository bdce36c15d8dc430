// Test fixtures of the transport: connected loopback pairs, a log recorder and a fresh temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "runtime/log.h"

namespace kyv::test {

// Both ends of one TCP connection on the loopback.
struct SocketPair {
    ivra::platform::Socket client;
    ivra::platform::Socket server;
};

inline SocketPair connected_pair(const std::string& address = "127.0.0.1") {
    namespace platform = ivra::platform;
    int error = 0;
    platform::Socket listener = platform::listen_on(address, 0, 4, error);
    EXPECT_TRUE(listener.valid()) << error;
    platform::SocketAddress bound;
    platform::local_address(listener.fd(), bound);
    platform::Socket client = platform::open_socket(bound.family(), SOCK_STREAM, 0, error);
    EXPECT_EQ(platform::connect_blocking(client.fd(), bound), 0);
    platform::Socket server = platform::accept_connection(listener.fd(), error);
    EXPECT_TRUE(server.valid()) << error;
    return {std::move(client), std::move(server)};
}

// Keeps every log entry while it is installed.
class LogCapture : public ivra::LogSink {
  public:
    explicit LogCapture(ivra::LogLevel level = ivra::LogLevel::info) {
        ivra::set_application_log_level(level);
        ivra::set_log_sink(this);
    }
    ~LogCapture() override { ivra::set_log_sink(nullptr); }
    void write(ivra::LogLevel, std::wstring_view text) override {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(text);
    }
    // Entries that contain `part`.
    std::size_t count(std::wstring_view part) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& line : lines_) n += line.find(part) != std::wstring::npos ? 1 : 0;
        return n;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::wstring> lines_;
};

// Waits until thread `tid` of this process sleeps in the kernel, as a thread blocked in a socket call does.
inline void wait_until_blocked(pid_t tid) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    for (;;) {
        std::ifstream in(path);
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto end = stat.rfind(')');
        if (end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S') return;
        std::this_thread::yield();
    }
}

// A fresh folder, removed at the end of the test.
class TempFolder {
  public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kyv-transport-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace kyv::test
