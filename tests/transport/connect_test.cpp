#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/exception.h"
#include "platform/signals.h"
#include "support.h"
#include "transport/connect.h"

namespace kyv {
namespace {

namespace platform = ivra::platform;

struct RecordingListener : KyvpConnectionEventListener, KyvpHostnameResolutionEventListener {
    std::vector<std::string> steps;
    KyvpConnectionEvent last;
    void on_socket_creating(KyvpConnectionEvent* e) override { note("creating", e); }
    void on_socket_created(KyvpConnectionEvent* e) override { note("created", e); }
    void on_socket_setting_up(KyvpConnectionEvent* e) override { note("setting_up", e); }
    void on_socket_set_up(KyvpConnectionEvent* e) override { note("set_up", e); }
    void on_connecting(KyvpConnectionEvent* e) override { note("connecting", e); }
    void on_connected(KyvpConnectionEvent* e) override { note("connected", e); }
    void on_connect_failed(KyvpConnectionEvent* e) override { note("failed", e); }
    void on_resolving(KyvpHostnameResolutionEvent*) override { steps.push_back("resolving"); }
    void on_resolved(KyvpHostnameResolutionEvent*) override { steps.push_back("resolved"); }
    void note(const char* step, KyvpConnectionEvent* e) {
        steps.push_back(step);
        last = *e;
    }
};

// A socket bound to a free port of `address` that listens when `backlog` is not negative.
platform::Socket bound_socket(const std::string& address, int backlog, std::uint16_t& port) {
    int error = 0;
    platform::Socket s = platform::listen_on(address, 0, backlog, error);
    platform::SocketAddress a;
    platform::local_address(s.fd(), a);
    port = a.port();
    return s;
}

TEST(ConnectTcp, ConnectsByNameAndByIpv4AndIpv6Literal) {
    std::vector<platform::ResolvedAddress> local;
    ASSERT_EQ(platform::resolve_stream("localhost", "1", local), 0);
    const std::string localhost_first = local.front().family == AF_INET6 ? "::1" : "127.0.0.1";
    struct Case {
        std::wstring host;
        std::string listen_on;
        std::wstring event_host;
    };
    for (const Case& c : {Case{L"localhost", localhost_first, ivra::text::from_utf8(localhost_first)},
                          Case{L"127.0.0.1", "127.0.0.1", L"127.0.0.1"}, Case{L"::1", "::1", L"::1"}}) {
        SCOPED_TRACE(c.listen_on);
        std::uint16_t port = 0;
        platform::Socket listener = bound_socket(c.listen_on, 4, port);
        if (!listener.valid()) {
            ASSERT_EQ(c.listen_on, "::1") << "no loopback listener";
            continue;  // a host without IPv6
        }
        RecordingListener events;
        platform::Socket s = KyvnEndPointUtility::connect_tcp(c.host, port, 5, 0, &events, &events);
        ASSERT_TRUE(s.valid());
        EXPECT_EQ(events.steps, (std::vector<std::string>{"resolving", "resolved", "creating", "created", "setting_up",
                                                          "set_up", "connecting", "connected"}));
        EXPECT_EQ(events.last.host, c.event_host);
        EXPECT_EQ(events.last.port, port);
    }
}

// The cause of every connect failure carries the connection-failure reason.
void expect_connect_failed(const KyvnException& e) {
    EXPECT_EQ(e.message(), L"connect failed.");
    auto cause = dynamic_cast<const KyvpException*>(e.cause());
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->get_code(), Reason::connection_failed);
}

TEST(ConnectTcp, RefusedConnectionReportsItsErrorWhenATimeOutIsSet) {
    std::uint16_t port = 0;
    platform::Socket not_listening = bound_socket("127.0.0.1", -1, port);
    for (std::uint32_t t : {0u, 5u}) {
        RecordingListener events;
        try {
            KyvnEndPointUtility::connect_tcp(L"127.0.0.1", port, t, 0, nullptr, &events);
            ADD_FAILURE() << "connected";
        } catch (const KyvnException& e) {
            expect_connect_failed(e);
        }
        EXPECT_EQ(events.steps.back(), "failed");
        EXPECT_EQ(events.last.error, t == 0 ? 0 : ECONNREFUSED);
    }
}

// A listener whose accept queue is full drops further connection requests: connecting to it hangs.
struct HangingListener {
    std::uint16_t port = 0;
    platform::Socket listener = bound_socket("127.0.0.1", 0, port);
    platform::Socket queued;
    HangingListener() {
        int error = 0;
        platform::SocketAddress a;
        platform::local_address(listener.fd(), a);
        queued = platform::open_socket(AF_INET, SOCK_STREAM, 0, error);
        platform::connect_blocking(queued.fd(), a);
    }
};

TEST(ConnectTcp, TimeOutEndsTheConnectWithoutError) {
    HangingListener target;
    test::LogCapture log;
    RecordingListener events;
    try {
        KyvnEndPointUtility::connect_tcp(L"127.0.0.1", target.port, 1, 0, nullptr, &events);
        ADD_FAILURE() << "connected";
    } catch (const KyvnException& e) {
        expect_connect_failed(e);
    }
    EXPECT_EQ(events.last.error, 0);
    EXPECT_EQ(log.count(L"A transport on a socket connecting was timed out"), 1u);
}

TEST(ConnectTcp, InterruptSignalStopsTheConnectAtOnce) {
    HangingListener target;
    test::LogCapture log;
    RecordingListener events;
    ivra::platform::install_stop_signals();
    const pid_t connecting = ::gettid();
    std::thread signaller([&] {
        test::wait_until_blocked(connecting);
        ::kill(::getpid(), SIGINT);
    });
    const auto start = std::chrono::steady_clock::now();
    try {
        KyvnEndPointUtility::connect_tcp(L"127.0.0.1", target.port, 60, 0, nullptr, &events);
        ADD_FAILURE() << "connected";
    } catch (const KyvnException& e) {
        expect_connect_failed(e);
    }
    signaller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    ivra::platform::request_stop(0);
    EXPECT_EQ(events.last.error, 0);
    EXPECT_EQ(log.count(L"Stop connecting on a socket by a signal (sock="), 1u);
    EXPECT_EQ(log.count(L"timed out"), 0u);
}

TEST(ConnectTcp, UnknownHostFailsAtResolution) {
    try {
        KyvnEndPointUtility::connect_tcp(L"no-such-host.invalid", 22, 0, 0, nullptr, nullptr);
        ADD_FAILURE() << "connected";
    } catch (const KyvnException& e) {
        EXPECT_EQ(e.message(), L"getaddrinfo to retrieve address failed.");
        auto cause = dynamic_cast<const KyvpException*>(e.cause());
        ASSERT_NE(cause, nullptr);
        EXPECT_EQ(cause->get_code(), Reason::connection_failed);
    }
}

TEST(ProxyText, PasswordIsMasked) {
    struct Case {
        std::string given, logged;
    };
    for (const Case& c : {Case{"user:secret@proxy:8080", "user:***@proxy:8080"},
                          Case{"http://user:p@ss@proxy:3128", "http://user:***@proxy:3128"},
                          Case{"proxy:8080", "proxy:8080"}, Case{"user@proxy:8080", "user@proxy:8080"}}) {
        EXPECT_EQ(mask_proxy_password(c.given), c.logged);
    }
}

}  // namespace
}  // namespace kyv
