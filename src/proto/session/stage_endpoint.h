// The end point a channel's sender and receiver move messages through: a network end point, whose raw message
// filter writes messages to one connected transport and reads them back, or one side of the in-process loopback,
// which hands the message objects themselves to the other side.
//
// Threads: the sender thread sends, the receiver thread receives; any thread may send a signal (the transport
// writes one whole message at a time), close, or read the counters.
#pragma once

#include <cstdint>
#include <memory>

#include "proto/msg/message_io_filter.h"
#include "proto/session/message_slots.h"
#include "transport/loopback.h"
#include "transport/util_holder.h"

namespace kyv {

template <>
struct LoopbackMessageTraits<proto::Msg> {
    static std::uint8_t type_byte(const proto::Msg& m) { return m->header.type; }
    static std::uint64_t encoded_length(const proto::Msg& m) { return m->get_encoded_length(); }
};

}  // namespace kyv

namespace kyv::proto {

using LoopbackPair = kyv::LoopbackPair<Msg>;

class KyvpStageEndPoint {
  public:
    virtual ~KyvpStageEndPoint() = default;

    virtual bool is_loopback() const noexcept = 0;
    // Writes a prepared message (network) or queues a reference to it for the peer (loopback, waiting while the
    // peer's queue is full). A transport failure raises KyvtIOException.
    virtual void send(const Msg& message) = 0;
    // The next message; null with `end_of_stream` set at the transport's clean end, null alone when a loopback
    // wait of at most 16 ms found nothing. A network read that the short receive time-out ended raises
    // KyvtTimeoutException.
    virtual Msg receive(bool& end_of_stream) = 0;
    // Builds and sends a session-level signal with the reason; a failed send is logged and gives null.
    virtual Msg send_signal(std::uint16_t reason);

    // The transport time-out in seconds; 0: none.
    virtual std::uint32_t get_timeout() const { return 0; }
    virtual void set_timeout(std::uint32_t /*seconds*/) {}
    virtual void set_short_recv_timeout() {}
    virtual void set_sender_finished() {}
    virtual void set_timeout_monitor_sending(bool /*on*/) {}
    virtual void set_signal_handling(bool /*on*/) {}
    // Closes the transport: at once when `abortive`, else after the sender finished and the send buffer went out.
    virtual void close(bool /*abortive*/) {}

    virtual std::int64_t get_elapsed_usec() const = 0;
    virtual std::uint64_t get_tx_bytes() const = 0;
    virtual std::uint64_t get_rx_bytes() const = 0;
    virtual double get_average_tx_bps() const = 0;
    virtual double get_average_rx_bps() const = 0;
    // Send throughput over the last `window_usec`; `covered` tells whether the samples spanned the window.
    virtual double get_current_tx_bps(std::int32_t window_usec, bool& covered) const = 0;
};

// Over one connected transport (TCP, zulk or WebSocket utility).
class KyvpNetworkEndPoint final : public KyvpStageEndPoint {
  public:
    static constexpr std::wstring_view owner = L"_kyv::transport::KyvtTxCtrlEndPoint";

    explicit KyvpNetworkEndPoint(std::unique_ptr<KyvtTransportUtil> util);
    ~KyvpNetworkEndPoint() override;

    bool is_loopback() const noexcept override { return false; }
    void send(const Msg& message) override;
    Msg receive(bool& end_of_stream) override;
    std::uint32_t get_timeout() const override;
    void set_timeout(std::uint32_t seconds) override;
    void set_short_recv_timeout() override;
    void set_sender_finished() override;
    void set_timeout_monitor_sending(bool on) override;
    void set_signal_handling(bool on) override;
    void close(bool abortive) override;
    std::int64_t get_elapsed_usec() const override;
    std::uint64_t get_tx_bytes() const override;
    std::uint64_t get_rx_bytes() const override;
    double get_average_tx_bps() const override;
    double get_average_rx_bps() const override;
    double get_current_tx_bps(std::int32_t window_usec, bool& covered) const override;

    KyvtTxCtrlEndPointUtil& holder() noexcept { return holder_; }

  private:
    // The held utility; the counters that const readers need live behind their own mutexes.
    KyvtTransportUtil& util() const noexcept { return *const_cast<KyvtTransportUtil*>(holder_.util()); }
    class Sink;
    class Source;
    KyvtTxCtrlEndPointUtil holder_;
    std::unique_ptr<Sink> sink_;
    std::unique_ptr<Source> source_;
    msg::filter::KyvpMessageIOFilter sender_filter_;    // sender thread (and signals, under the send lock)
    msg::filter::KyvpMessageIOFilter receiver_filter_;  // receiver thread
};

// One side of an in-process pair; the pair must outlive it.
class KyvpLoopbackEndPoint final : public KyvpStageEndPoint {
  public:
    static constexpr std::wstring_view owner = L"_kyv::transport::KyvtLocalLoopback";

    // The client uses side a, the in-process server side b.
    KyvpLoopbackEndPoint(LoopbackPair& pair, bool side_a);

    bool is_loopback() const noexcept override { return true; }
    void send(const Msg& message) override;
    Msg receive(bool& end_of_stream) override;
    std::int64_t get_elapsed_usec() const override { return channel_.get_elapsed_usec(); }
    std::uint64_t get_tx_bytes() const override { return channel_.get_tx_bytes(); }
    std::uint64_t get_rx_bytes() const override { return channel_.get_rx_bytes(); }
    double get_average_tx_bps() const override { return channel_.get_average_tx_bps(); }
    double get_average_rx_bps() const override { return channel_.get_average_rx_bps(); }
    double get_current_tx_bps(std::int32_t window_usec, bool& covered) const override;

    LoopbackChannel<Msg>& channel() noexcept { return channel_; }

  private:
    LoopbackChannel<Msg>& channel_;
    KyvtLocalLoopbackQueue<Msg>& inbound_;
};

}  // namespace kyv::proto
