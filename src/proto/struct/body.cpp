#include "proto/struct/body.h"

#include <string>

namespace kyv::proto {

BodyPrefix BodyPrefix::read(WireReader& in) {
    constexpr std::wstring_view owner = L"_kyv::proto::msg::_struct::body::KyvpStructModeExtensionBody";
    const std::uint8_t first = in.u8();
    if ((first & 0x80) != 0) structure_error(owner, L"Invalid next message body type.");
    BodyPrefix prefix{.next = static_cast<BodyType>(first), .pad_count = in.u8(), .units = in.u16()};
    // A body is at least its own prefix: 0 units would make its payload length negative.
    if (prefix.units == 0) structure_error(owner, L"A body declares a length of 0 units.");
    return prefix;
}

namespace detail {

void body_too_long(std::wstring_view owner, std::size_t raw_length) {
    structure_error(owner, L"The length of a body is over the limit (" + std::to_wstring(raw_length) + L" > 65535).");
}

void bad_tail(std::wstring_view owner, std::size_t rest, const BodyPrefix& prefix) {
    ivra::log_info(owner, L"Unexpected size to read (%zu < %zu).", rest, std::size_t{8});
    structure_error(owner, L"The body's length leaves " + std::to_wstring(rest) + L" bytes after its content (pad " +
                               std::to_wstring(prefix.pad_count) + L").");
}

void trace_fields(std::wstring_view owner, std::uint8_t next, std::uint16_t units, std::uint8_t pad,
                  const std::wstring& fields, TraceEnd end) {
    if (end == TraceEnd::omit) return;
    std::wstring line = ivra::format_printf(L"[%02x][%04x]", unsigned{next}, unsigned{units}) + fields;
    if (end == TraceEnd::dots) line += L"...";
    if (end == TraceEnd::dots_pad) line += ivra::format_printf(L"...[PAD(%u)]", unsigned{pad});
    if (end == TraceEnd::newline) line += L'\n';
    ivra::log_investigation(owner, L"%ls", line);
}

}  // namespace detail
}  // namespace kyv::proto

#include "runtime/exception.h"

namespace kyv::proto {

std::uint8_t size_to_exponent(std::uint16_t size) {
    constexpr const wchar_t* owner = L"_kyv::proto::msg::_struct::KyvpStructUtility";
    if (static_cast<std::uint16_t>(size - 8) > 1016) throw ivra::IvraIllegalArgumentException(owner);
    const unsigned units = size >> 3;
    int found = -1;
    for (int bit = 0; bit < 8; ++bit) {
        if ((units >> bit & 1) == 0) continue;
        if (found >= 0) throw ivra::IvraIllegalArgumentException(owner);
        found = bit;
    }
    if (found < 0 || (size & 7) != 0) throw ivra::IvraIllegalArgumentException(owner);
    return static_cast<std::uint8_t>(found);
}

std::size_t exponent_to_size(std::uint8_t code, std::wstring_view owner) {
    if (code > 7) structure_error(owner, L"The size code of a session identifier is over 7.");
    return std::size_t{8} << code;
}

}  // namespace kyv::proto
