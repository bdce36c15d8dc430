// A private tinyproxy for one test: its own configuration and log in a fresh folder, on a free loopback port, asking
// for the Basic credentials u:p (realm "Tinyproxy"). Stopped and reaped at the end.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace kyv::test {

class Tinyproxy {
  public:
    Tinyproxy() {
        for (const char* candidate : {"/usr/bin/tinyproxy", "/usr/sbin/tinyproxy"})
            if (std::filesystem::exists(candidate)) program_ = candidate;
        if (program_.empty()) return;
        std::string pattern = (std::filesystem::temp_directory_path() / "kyv-tinyproxy-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) return;
        folder_ = pattern;
        // The port is free when bound and given back; another process may take it before the proxy does, so a
        // proxy that cannot listen is started again on another.
        for (int attempt = 0; attempt < 5 && !ready_; ++attempt) start(free_port());
    }
    ~Tinyproxy() {
        stop();
        std::error_code ignored;
        if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
    }
    bool installed() const { return !program_.empty(); }
    bool ready() const { return ready_; }
    std::uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // The proxy's log so far: one "Request" line per CONNECT it was asked for.
    std::string log() const {
        std::ifstream in(folder_ / "log");
        return {std::istreambuf_iterator<char>(in), {}};
    }
    int requests() const {
        const std::string text = log();
        int count = 0;
        for (std::size_t at = 0; (at = text.find("]: Request ", at)) != std::string::npos; ++at) ++count;
        return count;
    }

  private:
    static std::uint16_t free_port() {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        std::uint16_t port = 0;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
            port = ntohs(a.sin_port);
        ::close(fd);
        return port;
    }
    static bool accepts(std::uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return connected;
    }
    void start(std::uint16_t port) {
        if (port == 0) return;
        port_ = port;
        const std::string conf = (folder_ / "tinyproxy.conf").string();
        std::ofstream(conf) << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 16\nAllow 127.0.0.1\n"
                            << "BasicAuth u p\nLogLevel Connect\nLogFile \"" << (folder_ / "log").string() << "\"\n";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl(program_.c_str(), program_.c_str(), "-d", "-c", conf.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Ready once it accepts a connection, bounded; a proxy that ended could not listen.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            if (accepts(port_)) {
                ready_ = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        stop();
    }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    std::string program_;
    std::filesystem::path folder_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace kyv::test
