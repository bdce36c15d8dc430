// The zulk connect's steps: pinning the instance's session thread, the options of a new handle, and the connect
// loop with its time-out and stop by signal.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/socket.h"

namespace kyv {

namespace zulk {
struct Instance;
}

class KyvnEndPointZulkUtility {
  public:
    static constexpr const wchar_t* owner = L"_kyv::node::KyvnEndPointZulkUtility";

    // Pins the instance's session thread when the processor affinity manager is enabled; 0 or -1.
    static int set_affinity(zulk::Instance* instance);
    // Time-outs, congestion mode, buffer maxima, MSS and pacing of a new handle; 0, or -1 with `error`.
    static int setup(std::int32_t handle, std::uint32_t t, std::wstring_view congestion, std::int64_t sndbuf,
                     std::int64_t rcvbuf, std::int32_t mss, bool pacing, int& error);
    // The zulk connect, retried while it is in progress until `t` seconds passed; 0, or -1 with `error`.
    static int connect(std::int32_t handle, const ivra::platform::SocketAddress* address, std::uint32_t t,
                       std::int32_t mss, int& error);
};

}  // namespace kyv
