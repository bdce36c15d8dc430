// Negotiation ports of the tests: the in-process loopback, a TCP connection on the loopback interface, and a
// script that plays a peer message by message.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>

#include "platform/socket.h"
#include "proto/msg/message_io_filter.h"
#include "proto/session/client_session.h"
#include "proto/session/negotiation_port.h"
#include "transport/end_point.h"
#include "transport/tcp_util.h"
#include "transport/util_holder.h"

namespace kyv::test {

using proto::Msg;

using Loopback = KyvtLocalLoopbackPair;

// One side of the in-process pair, through the end point's own negotiation port.
class LoopbackPort final : public proto::KyvpNegotiationPort {
  public:
    LoopbackPort(Loopback& pair, bool side_a) : port_(side_a ? pair.a : pair.b, proto::BindingKind::none, 0) {}
    bool is_loopback() const noexcept override { return true; }
    void send(const Msg& m) override { port_.send(m); }
    Msg receive(bool& end_of_stream) override { return port_.receive(end_of_stream); }
    Msg receive_opening(std::uint8_t type, bool& end_of_stream) override {
        return port_.receive_opening(type, end_of_stream);
    }

  private:
    proto::KyvpEndPointPort port_;
};

// One end of a TCP connection; `tamper` may change each received message.
class TcpPort final : public proto::KyvpNegotiationPort {
  public:
    TcpPort(ivra::platform::Socket socket, std::uint16_t server_port)
        : holder_(std::make_unique<KyvtSocketUtil>(std::move(socket))), port_(server_port) {}
    bool is_loopback() const noexcept override { return false; }
    void send(const Msg& m) override {
        holder_.send_message([&] { filter_.send(m); });
    }
    Msg receive(bool& end_of_stream) override {
        auto m = filter_.receive();
        if (!m) {
            end_of_stream = true;
            return nullptr;
        }
        auto shared = std::make_shared<proto::msg::KyvpMessage>(std::move(*m));
        if (tamper) tamper(*shared);
        return shared;
    }
    proto::BindingKind binding_kind() const override { return proto::BindingKind::tcp; }
    std::uint16_t binding_port() const override { return port_; }
    void close() { holder_.just_close(); }

    std::function<void(proto::msg::KyvpMessage&)> tamper;

  private:
    struct Sink final : proto::msg::ByteSink {
        KyvtTxCtrlEndPointUtil& h;
        explicit Sink(KyvtTxCtrlEndPointUtil& holder) : h(holder) {}
        void write(ivra::ByteView bytes) override { h.write(bytes); }
    };
    struct Source final : proto::msg::ByteSource {
        KyvtTxCtrlEndPointUtil& h;
        explicit Source(KyvtTxCtrlEndPointUtil& holder) : h(holder) {}
        bool read_exact(ivra::MutableByteView out, bool start) override {
            return out.empty() || h.read(out, start) != 0;
        }
        std::size_t read_some(ivra::MutableByteView out) override { return h.read_some(out); }
    };
    KyvtTxCtrlEndPointUtil holder_;
    Sink sink_{holder_};
    Source source_{holder_};
    proto::msg::filter::KyvpMessageIOFilter filter_ =
        proto::msg::filter::KyvpMessageIOFilter::create_raw_filter(sink_, source_);
    std::uint16_t port_;
};

struct TcpPair {
    std::unique_ptr<TcpPort> client;
    std::unique_ptr<TcpPort> server;
};

inline TcpPair tcp_pair() {
    namespace platform = ivra::platform;
    int error = 0;
    platform::Socket listener = platform::listen_on("127.0.0.1", 0, 4, error);
    EXPECT_TRUE(listener.valid()) << error;
    platform::SocketAddress bound;
    platform::local_address(listener.fd(), bound);
    platform::Socket client = platform::open_socket(bound.family(), SOCK_STREAM, 0, error);
    EXPECT_EQ(platform::connect_blocking(client.fd(), bound), 0);
    platform::Socket server = platform::accept_connection(listener.fd(), error);
    EXPECT_TRUE(server.valid()) << error;
    const std::uint16_t port = bound.port();
    return {std::make_unique<TcpPort>(std::move(client), port), std::make_unique<TcpPort>(std::move(server), port)};
}

// Plays a peer: hands out the queued messages, then reports the end of the stream; keeps what was sent.
class ScriptPort final : public proto::KyvpNegotiationPort {
  public:
    bool is_loopback() const noexcept override { return false; }
    void send(const Msg& m) override { sent.push_back(m); }
    Msg receive(bool& end_of_stream) override {
        if (incoming.empty()) {
            end_of_stream = true;
            return nullptr;
        }
        Msg m = incoming.front();
        incoming.pop_front();
        return m;
    }
    std::deque<Msg> incoming;
    std::vector<Msg> sent;
};

}  // namespace kyv::test
