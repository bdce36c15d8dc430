// The node end point of a remote operation on the client: connects to the server over the node's transport,
// negotiates the session with the operation's code, option word and operands, loads the client driver, runs it
// while watching for a stop signal, and closes the session. The run ends in one 16-bit reason.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "driver/node_properties.h"
#include "ops/framework/remote_operation.h"
#include "runtime/exception.h"

namespace kyv::ops {

class KyvnRemoteEndPoint {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::node::KyvnEndPointRemoteOperation";

    struct Request {
        std::wstring host;
        std::uint16_t port = 0;
        std::vector<std::wstring> operands;
        std::uint32_t option_word = 0;
        std::map<std::wstring, std::wstring> values;  // the operation's options with a value
        std::wstring destination;                     // the destination operand, when the operation has one
    };

    // Connects, negotiates and runs; the reason the run ended with (0 on success). Failures to connect or to
    // negotiate give their reason (0xB002, 0x9008, 0xBFF8 ...); a stop signal aborts with 0x9FFD.
    static std::uint16_t run(const ClientOperation& operation, const KyvnInitiatorProperties& node,
                             const Request& request, std::function<bool(const std::wstring&)> ask);
};

// The reason an exception carries: the first code of a protocol or driver exception in its chain, else 0.
std::uint16_t reason_of(const ivra::IvraException& e) noexcept;

}  // namespace kyv::ops
