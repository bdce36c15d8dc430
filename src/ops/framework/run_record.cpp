#include "ops/framework/run_record.h"

#include "api/library.h"
#include "api/record_context.h"
#include "api/record_log.h"
#include "base/reason_table.h"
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
    // A remote operation knows no partial end: a file too large fails like any other.
    if (reason == code(Reason::file_too_large)) return exit_status::failure;
    return reason_exit_status(reason, false);
}

}  // namespace kyv::ops
