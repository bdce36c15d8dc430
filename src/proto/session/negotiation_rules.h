// What the negotiation knows of cipher suites, digests, transport encodings and protocol versions, and the
// reasons it ends a session with. Shared by the client's and the server's steps and the security checks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <vector>

#include "proto/msg/message.h"

namespace kyv::proto::negotiation {

inline constexpr std::uint16_t unlimited_reason_bit = 0x8000;
inline constexpr std::uint8_t suite_plain = 1;

inline constexpr std::uint16_t reason_no_username = 0x9004;
inline constexpr std::uint16_t reason_auth_failed = 0x9008;
inline constexpr std::uint16_t reason_negotiation_failed = 0x9009;
inline constexpr std::uint16_t reason_cert_invalid = 0x900A;
inline constexpr std::uint16_t reason_signal = 0x9FFD;
inline constexpr std::uint16_t reason_auth_retry_signal = 0xBFF9;
inline constexpr std::uint16_t reason_incompatible = 0xBFFA;
inline constexpr std::uint16_t reason_unexpected_state = 0xBFFF;
inline constexpr std::uint16_t reason_internal = 0xFFFE;

inline bool is_key_needing_suite(std::uint8_t s) {
    static constexpr std::uint8_t set[] = {2,  4,  8,  21, 22, 23, 25, 26, 27, 29, 30, 31,
                                           37, 38, 39, 41, 42, 43, 45, 46, 47, 49, 50, 51};
    return std::find(std::begin(set), std::end(set), s) != std::end(set);
}
inline bool suite_needs_digest(std::uint8_t s) {
    static constexpr std::uint8_t set[] = {2, 4, 8, 21, 22, 23, 37, 38, 39};
    return std::find(std::begin(set), std::end(set), s) != std::end(set);
}
inline bool is_secure_digest(std::uint8_t d) {
    return (d >= 4 && d <= 11) || d == 13 || d == 14 || d == 15;
}
inline unsigned major_of(std::uint8_t v) {
    return v >> 3;
}
inline unsigned minor_of(std::uint8_t v) {
    return v & 7;
}
template <class T>
bool contains(const std::vector<T>& list, T value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}
// The reason of a message that ends the negotiation with an error; none for a plain abort reason.
inline std::optional<std::uint16_t> error_abort(const msg::KyvpMessage& m) {
    auto reason = m.get_abort_reason();
    if (reason && (*reason & unlimited_reason_bit) != 0) return reason;
    return std::nullopt;
}

}  // namespace kyv::proto::negotiation
