// Fixtures of the WebSocket tests: a listening side on 127.0.0.1, certificates made by openssl in a fresh folder,
// and a scripted HTTP proxy that asks for Basic credentials before it tunnels.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transport/proxy_peer.h"
#include "zulk/ws_api.h"

namespace kyv::zulk::test {

// A folder with a test CA, a server certificate for "localhost" signed by it, and an unrelated CA.
struct Certificates {
    std::filesystem::path folder;
    bool made = false;
    Certificates() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kyv-ws-XXXXXX").string();
        folder = ::mkdtemp(pattern.data());
        const std::string d = folder.string();
        const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        const std::string script =
            "cd '" + d + "' && printf 'subjectAltName=DNS:localhost\\n' > ext.cnf" + " && openssl req -x509" + key +
            " -keyout ca.key -out ca.pem -days 2 -subj /CN=kyv-test-ca" + " && openssl req -x509" + key +
            " -keyout other.key -out other.pem -days 2 -subj /CN=kyv-other-ca" + " && openssl req" + key +
            " -keyout server.key -out server.csr -subj /CN=localhost" +
            " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2" +
            " -extfile ext.cnf >/dev/null 2>&1";
        made = std::system((script + " 2>/dev/null").c_str()) == 0;
    }
    ~Certificates() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    std::string path(const char* name) const { return (folder / name).string(); }
};

// A listening WebSocket side; TLS when given certificate files.
struct WsServer {
    WsListenerHandle listener;
    std::uint16_t port = 0;
    explicit WsServer(const char* certificate = nullptr, const char* key = nullptr)
        : listener(zulk_ws_listen("127.0.0.1", 0, certificate, key)), port(zulk_ws_listen_port(listener.get())) {}
    int accept() { return zulk_ws_accept(listener.get(), 20'000'000); }
};

// Waits until thread `tid` of this process sleeps, as a thread waiting for room in a full ring does.
inline void wait_until_waiting(pid_t tid) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    for (;;) {
        std::ifstream in(path);
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto end = stat.rfind(')');
        if (end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S') return;
        std::this_thread::yield();
    }
}

inline WsSettings direct_settings() {
    WsSettings s;
    s.direct = true;
    s.connect_timeout_seconds = 10;
    return s;
}

inline int send_all(int session, const std::vector<std::uint8_t>& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const int n = zulk_ws_send(session, data.data() + done, static_cast<int>(data.size() - done));
        if (n <= 0) return -1;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// Reads until the end of the stream (or a failure); every byte received.
inline std::vector<std::uint8_t> receive_to_end(int session, int& last) {
    std::vector<std::uint8_t> got;
    std::vector<std::uint8_t> buffer(70'000);
    for (;;) {
        last = zulk_ws_recv(session, buffer.data(), static_cast<int>(buffer.size()));
        if (last <= 0) return got;
        got.insert(got.end(), buffer.begin(), buffer.begin() + last);
    }
}

inline std::vector<std::uint8_t> pattern(std::size_t n, unsigned salt) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 7 + salt) ^ (i >> 9));
    return v;
}

// A TCP socket listening on 127.0.0.1 at a port the system chose, which `port` receives.
inline int listen_on_loopback(int backlog, std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, backlog);
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
    return fd;
}

// An HTTP proxy on 127.0.0.1 that answers every CONNECT without the credentials u:p with 407 and the realm r1.
// With them it tunnels to the target, or, when `refuse_always`, answers 407 again.
class ScriptedProxy {
  public:
    explicit ScriptedProxy(bool refuse_always) : refuse_always_(refuse_always) {
        fd_ = listen_on_loopback(8, port_);
        thread_ = std::thread([this] { run(); });
    }
    ~ScriptedProxy() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        for (auto& t : tunnels_) t.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    int with_credentials() const { return with_credentials_.load(); }
    int requests() const { return requests_.load(); }

  private:
    void run() {
        while (!stop_) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            const std::string header = kyv::test::read_request_header(c);
            ++requests_;
            // Header name and scheme in any case; the credentials u:p exactly.
            std::string folded = header;
            for (char& ch : folded) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            const std::string field = "proxy-authorization: basic ";
            const std::size_t at = folded.find(field);
            const bool authorised = at != std::string::npos && header.compare(at + field.size(), 6, "dTpw\r\n") == 0;
            if (authorised) ++with_credentials_;
            if (!authorised || refuse_always_) {
                const std::string answer =
                    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"r1\"\r\n"
                    "Content-Length: 0\r\nConnection: close\r\n\r\n";
                ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
                ::close(c);
                continue;
            }
            unsigned target_port = 0;
            std::sscanf(header.c_str(), "CONNECT 127.0.0.1:%u", &target_port);
            const int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<std::uint16_t>(target_port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(t, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ::close(t);
                ::close(c);
                continue;
            }
            const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
            ::send(c, ok.data(), ok.size(), MSG_NOSIGNAL);
            tunnels_.emplace_back([c, t] { kyv::test::relay_tunnel(c, t); });
        }
    }

    bool refuse_always_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> with_credentials_{0};
    std::atomic<int> requests_{0};
    std::thread thread_;
    std::vector<std::thread> tunnels_;
};

}  // namespace kyv::zulk::test
