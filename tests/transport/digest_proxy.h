// A small HTTP proxy for one test that takes only Digest credentials (RFC 7616): u:p in the realm "kyv-digest", with
// one challenge per algorithm it is given (SHA-256, MD5) and qop "auth". It checks each Proxy-Authorization by its
// own reckoning, counts what came, and tunnels an accepted CONNECT to the loopback port named in it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transport/proxy_peer.h"

namespace kyv::test {

class DigestProxy {
  public:
    explicit DigestProxy(std::vector<std::string> algorithms = {"SHA-256", "MD5"})
        : algorithms_(std::move(algorithms)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    DigestProxy(const DigestProxy&) = delete;
    DigestProxy& operator=(const DigestProxy&) = delete;
    ~DigestProxy() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        std::lock_guard lock(mutex_);
        for (auto& t : tunnels_) t.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    int requests() const { return requests_.load(); }
    int accepted() const { return accepted_.load(); }      // Digest answers that were right
    int basic_seen() const { return basic_seen_.load(); }  // requests that carried Basic credentials
    // The algorithm of the last right answer.
    std::string last_algorithm() const {
        std::lock_guard lock(mutex_);
        return last_algorithm_;
    }

    static constexpr const char* realm = "kyv-digest";
    static constexpr const char* nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";

  private:
    static std::string lower(std::string text) {
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    }
    static std::string hex_digest(const std::string& algorithm, const std::string& data) {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_Digest(data.data(), data.size(), out, &n, algorithm == "SHA-256" ? EVP_sha256() : EVP_md5(), nullptr);
        std::string text;
        char two[3];
        for (unsigned int i = 0; i < n; ++i) {
            std::snprintf(two, sizeof two, "%02x", out[i]);
            text += two;
        }
        return text;
    }
    // The name="value" and name=value pairs after "Digest ".
    static std::map<std::string, std::string> params(const std::string& value) {
        std::map<std::string, std::string> out;
        std::size_t at = 0;
        while (at < value.size()) {
            while (at < value.size() && (value[at] == ' ' || value[at] == ',')) ++at;
            const std::size_t eq = value.find('=', at);
            if (eq == std::string::npos) break;
            const std::string name = lower(value.substr(at, eq - at));
            at = eq + 1;
            std::string v;
            if (at < value.size() && value[at] == '"') {
                for (++at; at < value.size() && value[at] != '"'; ++at) {
                    if (value[at] == '\\') ++at;
                    if (at < value.size()) v += value[at];
                }
                ++at;
            } else {
                const std::size_t end = value.find(',', at);
                v = value.substr(at, end == std::string::npos ? std::string::npos : end - at);
                at = end == std::string::npos ? value.size() : end;
            }
            out[name] = v;
        }
        return out;
    }
    bool right(const std::string& field, const std::string& target) {
        auto p = params(field);
        const std::string algorithm = p.contains("algorithm") ? p["algorithm"] : "MD5";
        bool known = false;
        for (const auto& a : algorithms_) known = known || a == algorithm;
        if (!known || p["username"] != "u" || p["realm"] != realm || p["nonce"] != nonce || p["uri"] != target ||
            p["qop"] != "auth" || p["nc"].empty() || p["cnonce"].empty())
            return false;
        const std::string ha1 = hex_digest(algorithm, std::string("u:") + realm + ":p");
        const std::string ha2 = hex_digest(algorithm, "CONNECT:" + target);
        const std::string expected =
            hex_digest(algorithm, ha1 + ":" + nonce + ":" + p["nc"] + ":" + p["cnonce"] + ":auth:" + ha2);
        if (p["response"] != expected) return false;
        std::lock_guard lock(mutex_);
        last_algorithm_ = algorithm;
        return true;
    }
    void run() {
        while (!stop_) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            const std::string header = kyv::test::read_request_header(c);
            ++requests_;
            char target[256] = {};
            std::sscanf(header.c_str(), "CONNECT %255s", target);
            const std::string folded = lower(header);
            if (folded.find("proxy-authorization: basic") != std::string::npos) ++basic_seen_;
            bool ok = false;
            if (const std::size_t at = folded.find("proxy-authorization: digest "); at != std::string::npos) {
                const std::size_t from = at + 28, end = header.find("\r\n", from);
                ok = right(header.substr(from, end - from), target);
            }
            if (!ok) {
                std::string answer = "HTTP/1.1 407 Proxy Authentication Required\r\n";
                for (const auto& a : algorithms_)
                    answer += std::string("Proxy-Authenticate: Digest realm=\"") + realm + "\", nonce=\"" + nonce +
                              "\", qop=\"auth\", algorithm=" + a + "\r\n";
                answer += "Content-Length: 0\r\nConnection: close\r\n\r\n";
                ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
                ::close(c);
                continue;
            }
            ++accepted_;
            unsigned target_port = 0;
            const int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (std::sscanf(target, "127.0.0.1:%u", &target_port) != 1 ||
                (a.sin_port = htons(static_cast<std::uint16_t>(target_port)),
                 ::connect(t, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)) {
                ::close(t);
                ::close(c);
                continue;
            }
            const std::string ok_answer = "HTTP/1.1 200 Connection established\r\n\r\n";
            ::send(c, ok_answer.data(), ok_answer.size(), MSG_NOSIGNAL);
            std::lock_guard lock(mutex_);
            tunnels_.emplace_back([c, t] { kyv::test::relay_tunnel(c, t); });
        }
    }

    std::vector<std::string> algorithms_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0}, accepted_{0}, basic_seen_{0};
    mutable std::mutex mutex_;  // guards tunnels_ and last_algorithm_
    std::vector<std::thread> tunnels_;
    std::string last_algorithm_;
    std::thread thread_;
};

}  // namespace kyv::test
