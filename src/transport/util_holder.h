// The util holder: the one transport utility of a raw message filter, and the set of operations that the filter and
// the network end point use over whichever kind it holds.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "transport/transport_util.h"

namespace kyv {

class KyvtTxCtrlEndPointUtil final : public KyvuStatisticsRecorder {
  public:
    static constexpr const wchar_t* owner = L"_kyv::transport::KyvtEndPointUtil";

    explicit KyvtTxCtrlEndPointUtil(std::unique_ptr<KyvtTransportUtil> util) : util_(std::move(util)) {}

    // Stages the encoded bytes of a message; they leave whenever the send buffer fills and at `flush`.
    void write(std::span<const std::uint8_t> data);
    void flush();
    // Writes one whole message through `write_message` and flushes it, while no other thread writes: a signal sent
    // from another thread never lands in the middle of a message.
    template <class WriteMessage>
    void send_message(WriteMessage&& write_message) {
        std::lock_guard lock(send_mutex_);
        write_message();
        flush();
    }
    // Exactly `buffer.size()` bytes, or 0 when the peer closed before the first.
    std::size_t read(std::span<std::uint8_t> buffer, bool first_read_of_message);
    // At least one byte, at most `buffer.size()`; 0 at the end of the stream.
    std::size_t read_some(std::span<std::uint8_t> buffer);

    void set_timeout(std::uint32_t t, std::uint32_t specified);
    void set_short_recv_timeout();
    void just_close();
    bool is_closed() const;
    TransportDescriptions get_descriptions();

    void start_recording(std::int32_t interval_sec, const TransportRecorderSettings& settings) override;
    std::uint32_t get_interval_sec() const override;
    bool record_if_due(std::chrono::microseconds* wait, bool forced) override;

    KyvtTransportUtil* util() noexcept { return util_.get(); }
    const KyvtTransportUtil* util() const noexcept { return util_.get(); }

  private:
    std::mutex send_mutex_;  // held for the whole of one message
    std::unique_ptr<KyvtTransportUtil> util_;
};

}  // namespace kyv
