#include "proto/session/stage_endpoint.h"

#include "runtime/log.h"
#include "transport/io_exception.h"

namespace kyv::proto {

Msg KyvpStageEndPoint::send_signal(std::uint16_t reason) {
    try {
        auto signal = std::make_shared<KyvpMessage>(KyvpMessage::create_signal(reason, true));
        signal->prepare();
        send(signal);
        return signal;
    } catch (const ivra::IvraException& e) {
        ivra::log_info(L"_kyv::transport::KyvtEndPoint",
                       L"Sending a signal message in aborting at transport was failed. %hs", e.what());
        return nullptr;
    }
}

// ---- network ----------------------------------------------------------------------------------------------------

class KyvpNetworkEndPoint::Sink final : public msg::ByteSink {
  public:
    explicit Sink(KyvtTxCtrlEndPointUtil& holder) : holder_(holder) {}
    void write(msg::ByteView bytes) override { holder_.write(bytes); }

  private:
    KyvtTxCtrlEndPointUtil& holder_;
};

class KyvpNetworkEndPoint::Source final : public msg::ByteSource {
  public:
    explicit Source(KyvtTxCtrlEndPointUtil& holder) : holder_(holder) {}
    bool read_exact(msg::MutableByteView out, bool message_start) override {
        if (out.empty()) return true;
        return holder_.read(out, message_start) != 0;
    }
    std::size_t read_some(msg::MutableByteView out) override { return holder_.read_some(out); }

  private:
    KyvtTxCtrlEndPointUtil& holder_;
};

namespace {
struct NullSink final : msg::ByteSink {
    void write(msg::ByteView) override {}
};
struct NullSource final : msg::ByteSource {
    bool read_exact(msg::MutableByteView, bool) override { return false; }
    std::size_t read_some(msg::MutableByteView) override { return 0; }
};
NullSink null_sink;
NullSource null_source;
}  // namespace

KyvpNetworkEndPoint::KyvpNetworkEndPoint(std::unique_ptr<KyvtTransportUtil> util)
    : holder_(std::move(util)),
      sink_(std::make_unique<Sink>(holder_)),
      source_(std::make_unique<Source>(holder_)),
      sender_filter_(msg::filter::KyvpMessageIOFilter::create_raw_filter(*sink_, null_source)),
      receiver_filter_(msg::filter::KyvpMessageIOFilter::create_raw_filter(null_sink, *source_)) {
    if (holder_.util() == nullptr) throw ivra::IvraNullPointerException(std::wstring(owner));
}

KyvpNetworkEndPoint::~KyvpNetworkEndPoint() {
    holder_.just_close();
}

void KyvpNetworkEndPoint::send(const Msg& message) {
    if (message == nullptr) throw ivra::IvraNullPointerException(std::wstring(owner));
    if (holder_.is_closed()) throw KyvtIOException(std::wstring(owner), L"The transport is closed.");
    holder_.send_message([&] { sender_filter_.send(message); });
}

Msg KyvpNetworkEndPoint::receive(bool& end_of_stream) {
    end_of_stream = false;
    std::optional<KyvpMessage> m = receiver_filter_.receive();
    if (!m) {
        end_of_stream = true;
        return nullptr;
    }
    return std::make_shared<KyvpMessage>(std::move(*m));
}

std::uint32_t KyvpNetworkEndPoint::get_timeout() const {
    return util().stream().timeout();
}

void KyvpNetworkEndPoint::set_timeout(std::uint32_t seconds) {
    holder_.set_timeout(seconds, seconds);
}

void KyvpNetworkEndPoint::set_short_recv_timeout() {
    holder_.set_short_recv_timeout();
}

void KyvpNetworkEndPoint::set_sender_finished() {
    util().stream().set_sender_finished();
}

void KyvpNetworkEndPoint::set_timeout_monitor_sending(bool on) {
    util().stream().set_timeout_monitor_sending(on);
}

void KyvpNetworkEndPoint::set_signal_handling(bool on) {
    util().stream().set_signal_handling(on);
}

void KyvpNetworkEndPoint::close(bool abortive) {
    util().stream().close(abortive, false);
}

std::int64_t KyvpNetworkEndPoint::get_elapsed_usec() const {
    return util().statistics().get_elapsed_usec();
}
std::uint64_t KyvpNetworkEndPoint::get_tx_bytes() const {
    return util().statistics().tx_bytes_locked();
}
std::uint64_t KyvpNetworkEndPoint::get_rx_bytes() const {
    return util().statistics().rx_bytes_locked();
}
double KyvpNetworkEndPoint::get_average_tx_bps() const {
    return util().statistics().get_average_tx_bps();
}
double KyvpNetworkEndPoint::get_average_rx_bps() const {
    return util().statistics().get_average_rx_bps();
}
double KyvpNetworkEndPoint::get_current_tx_bps(std::int32_t window_usec, bool& covered) const {
    return util().stream().outbound().throughput().compute_throughput(window_usec, &covered);
}

// ---- loopback ---------------------------------------------------------------------------------------------------

KyvpLoopbackEndPoint::KyvpLoopbackEndPoint(LoopbackPair& pair, bool side_a)
    : channel_(side_a ? pair.a : pair.b), inbound_(side_a ? pair.b_to_a : pair.a_to_b) {}

void KyvpLoopbackEndPoint::send(const Msg& message) {
    channel_.send(message);
}

Msg KyvpLoopbackEndPoint::receive(bool& end_of_stream) {
    end_of_stream = false;
    Msg m = channel_.receive_next();
    if (m == nullptr) {
        inbound_.wait_for_message();
        m = channel_.receive_next();
    }
    return m;
}

double KyvpLoopbackEndPoint::get_current_tx_bps(std::int32_t window_usec, bool& covered) const {
    const std::int64_t elapsed = get_elapsed_usec();
    covered = elapsed >= window_usec;
    return get_average_tx_bps();
}

}  // namespace kyv::proto
