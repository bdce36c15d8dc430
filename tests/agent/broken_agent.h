// An SSH agent socket that misbehaves, for one test: it closes each connection at once, answers garbage, or takes
// the request and never answers. Its thread serves until the object goes.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kyv::test {

class BrokenAgent {
  public:
    enum class Manner { closes, garbage, silent };

    BrokenAgent(std::string path, Manner manner) : path_(std::move(path)), manner_(manner) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        ::unlink(path_.c_str());
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0 || ::pipe(stop_) != 0) {
            ok_ = false;
            return;
        }
        thread_ = std::thread([this] { serve(); });
    }
    BrokenAgent(const BrokenAgent&) = delete;
    BrokenAgent& operator=(const BrokenAgent&) = delete;
    ~BrokenAgent() {
        if (thread_.joinable()) {
            [[maybe_unused]] const auto n = ::write(stop_[1], "x", 1);
            thread_.join();
        }
        for (int fd : held_) ::close(fd);
        for (int fd : {listener_, stop_[0], stop_[1]})
            if (fd >= 0) ::close(fd);
        ::unlink(path_.c_str());
    }
    bool ok() const { return ok_; }
    const std::string& path() const { return path_; }
    // Waits until the silent agent holds a connection that it will never answer; false when none came in time.
    bool wait_held(std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return held_changed_.wait_for(lock, limit, [&] { return !held_.empty(); });
    }

  private:
    void serve() {
        for (;;) {
            pollfd watch[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(watch, 2, -1) < 0 || watch[1].revents != 0) return;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            if (manner_ == Manner::closes) {
                ::close(client);
            } else if (manner_ == Manner::garbage) {
                char request[64];
                if (::recv(client, request, sizeof request, 0) > 0) {
                    // A well-formed length and a body that is no agent answer at all.
                    static const char reply[] = "\0\0\0\x0bHTTP/1.1 OK";
                    [[maybe_unused]] const auto n = ::send(client, reply, sizeof reply - 1, MSG_NOSIGNAL);
                }
                ::close(client);
            } else {
                std::lock_guard lock(mutex_);
                held_.push_back(client);  // read nothing, answer nothing, keep it open
                held_changed_.notify_all();
            }
        }
    }

    std::string path_;
    Manner manner_;
    bool ok_ = true;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    std::mutex mutex_;  // guards held_
    std::condition_variable held_changed_;
    std::vector<int> held_;
    std::thread thread_;
};

}  // namespace kyv::test
