// A transport utility: one connected transport of one session channel, its stream, statistics and recorder. The
// util holder keeps exactly one; the kinds (TCP, zulk, WebSocket) differ only in their socket, texts and the few
// settings below.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "transport/recorder.h"
#include "transport/statistics.h"
#include "transport/stream.h"
#include "transport/transport_kind.h"

namespace kyv {

struct TransportDescriptions {
    std::wstring kind;
    std::wstring local;
    std::wstring peer;
};

class KyvtTransportUtil {
  public:
    virtual ~KyvtTransportUtil() = default;

    virtual TransportKind kind() const noexcept = 0;
    virtual TransportStream& stream() noexcept = 0;
    virtual const TransportStream& stream() const noexcept = 0;
    virtual TransportStatistics& statistics() noexcept = 0;
    virtual KyvuStatisticsRecorder& recorder() noexcept = 0;
    virtual const KyvuStatisticsRecorder& recorder() const noexcept = 0;

    // The transfer time-out ("for transfer"); a refused socket option logs "Internal error." and throws.
    virtual void set_timeout(std::uint32_t t, std::uint32_t specified) = 0;
    // The short receive time-out for idle waits, derived from the round-trip time.
    virtual void set_short_recv_timeout() = 0;
    // The kind text and the two address texts, rebuilt when one is empty.
    virtual TransportDescriptions descriptions() = 0;
};

}  // namespace kyv
