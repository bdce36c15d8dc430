#include "base/message_counters.h"

#include "base/terminal_logger.h"
#include "runtime/log.h"

#include <utility>

namespace kyv {

namespace {

// The counters of a block as the arguments of its format, in order.
template <std::size_t... I, std::size_t N>
std::wstring counters_text(std::wstring_view format, std::string_view extra, const std::array<std::uint64_t, N>& c,
                           std::index_sequence<I...>) {
    return ivra::format_printf(format, extra, static_cast<unsigned long long>(c[I])...);
}

}  // namespace

std::wstring KyvnReceiverMessageCounters::text(std::string_view extra) const {
    return counters_text(
        L"Session statistics (receiver%hs) : req %llu/%llu/%llu resp %llu/%llu/%llu freq "
        L"%llu/%llu/%llu fresp %llu/%llu/%llu dchunk %llu/%llu/%llu tblock %llu/%llu/%llu sig "
        L"%llu/%llu/%llu\n",
        extra, counters(), std::make_index_sequence<slots * message_kind_count>{});
}

std::wstring KyvnSenderMessageCounters::text(std::string_view extra) const {
    return counters_text(
        L"Session statistics (sender%hs) : req %llu/%llu/%llu/%llu resp %llu/%llu/%llu/%llu freq "
        L"%llu/%llu/%llu/%llu fresp %llu/%llu/%llu/%llu dchunk %llu/%llu/%llu/%llu tblock "
        L"%llu/%llu/%llu/%llu sig %llu/%llu/%llu/%llu\n",
        extra, counters(), std::make_index_sequence<slots * message_kind_count>{});
}

void KyvnReceiverMessageCounters::print(std::string_view extra) const {
    std::wstring line = text(extra);
    line.pop_back();
    KyvTerminalLogger::print_text(false, line);
}

void KyvnSenderMessageCounters::print(std::string_view extra) const {
    std::wstring line = text(extra);
    line.pop_back();
    KyvTerminalLogger::print_text(false, line);
}

}  // namespace kyv
