#include "ops/framework/run_record.h"

#include "api/library.h"
#include "api/record_context.h"
#include "api/record_log.h"
#include "runtime/log.h"
#include "runtime/output.h"
#include "runtime/text.h"

namespace kyv::ops {

namespace {
constexpr std::wstring_view owner = L"kyv::_spi::KyvSpiUtility";
}

std::wstring printable(std::wstring_view text) {
    std::wstring out(text);
    for (wchar_t& c : out) {
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) c = L'?';
    }
    return out;
}

void write_record(std::wstring_view line) {
    write_record(dynamic_cast<_spi::KyvRecordContextImpl*>(KyvLibrary::record_context()), line);
}

void write_record(_spi::KyvRecordContextImpl* context, std::wstring_view line) {
    if (context != nullptr && context->record_log() != nullptr) {
        context->record_log()->write_line(line);
        return;
    }
    ivra::output_println(nullptr, owner, L"%ls", std::wstring(line));
}

void write_exit_record(std::uint8_t status, std::uint16_t reason) {
    write_exit_record(dynamic_cast<_spi::KyvRecordContextImpl*>(KyvLibrary::record_context()), status, reason);
}

void write_exit_record(_spi::KyvRecordContextImpl* context, std::uint8_t status, std::uint16_t reason) {
    write_record(context, ivra::format_printf(L"EXIT %u REASON %04X", unsigned{status}, unsigned{reason}));
    if (context != nullptr) context->flush();
}

std::uint8_t exit_status_of(std::uint16_t reason) noexcept {
    switch (reason) {
        case 0:
            return 0;
        case 0x9004:
        case 0x9008:
            return 72;
        case 0x9009:
        case 0x900A:
        case 0xBFF8:
        case 0xBFFA:
            return 79;
        case 0x9FFD:
        case 0x9FFE:
            return 99;
        case 0xB001:
        case 0xB002:
            return 71;
        case 0xBFFC:
            return 73;
        case 0xBFFB:
            return 91;
        default:
            return 90;
    }
}

}  // namespace kyv::ops
