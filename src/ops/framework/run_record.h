// The run's record lines (operand headers, one result line per item, the EXIT line), the one rule that makes a
// peer's text safe to show, and the common map from a run's reason to its exit status.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kyv::_spi {
class KyvRecordContextImpl;
}

namespace kyv::ops {

// The text with every control character (below U+0020, U+007F and U+0080..U+009F) shown as "?", so that a name
// from the peer can neither add record lines nor drive the terminal.
std::wstring printable(std::wstring_view text);

// One line into the run's record file, or onto standard output when the run has none. Without a context, the
// library's recording context.
void write_record(std::wstring_view line);
void write_record(_spi::KyvRecordContextImpl* context, std::wstring_view line);

// "EXIT %u REASON %04X", and the record reaches its file.
void write_exit_record(std::uint8_t status, std::uint16_t reason);
void write_exit_record(_spi::KyvRecordContextImpl* context, std::uint8_t status, std::uint16_t reason);

// The exit status of a reason: 0 for 0, 71 connection, 72 authentication, 73 session failure, 79 negotiation,
// 91 internal, 99 aborted, 90 any other.
std::uint8_t exit_status_of(std::uint16_t reason) noexcept;

}  // namespace kyv::ops
