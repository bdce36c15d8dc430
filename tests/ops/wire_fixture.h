// The client side of a remote operation against fixed bytes and the driver's queued answers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "ops/framework/client_driver.h"
#include "ops/framework/op_messages.h"
#include "runtime/bytes.h"

namespace kyv::ops {

// Whether `part` stands somewhere in `bytes`.
inline bool contains(const ivra::Bytes& bytes, const std::vector<std::uint8_t>& part) {
    return std::search(bytes.begin(), bytes.end(), part.begin(), part.end()) != bytes.end();
}

// The answers the driver has queued, in order.
inline std::vector<WireAnswer> answers_of(KyvdRemoteResponder& driver) {
    std::vector<WireAnswer> all;
    driver.flush_responses();
    for (;;) {
        proto::Msg slots[9];
        driver.next_msgs(slots);
        if (!slots[3]) break;
        for (const auto& a : read_file_response(*slots[3])) all.push_back(a);
    }
    return all;
}

}  // namespace kyv::ops
