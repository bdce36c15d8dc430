#include "driver/transfer/common/progress_line.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "driver/transfer/common/bounded_containers.h"
#include "driver/transfer/common/compatible_log.h"
#include "driver/transfer/common/transfer_console.h"
#include "runtime/log.h"
#include "runtime/strings.h"

namespace kyv::driver::transfer {

namespace {

constexpr std::int64_t hour = 3600;
constexpr std::int64_t clock_limit = 864000;  // 240 hours: beyond, the clock shows 23:59:59

std::int64_t elapsed_microseconds(TimeOfDay now, TimeOfDay start) {
    return (now.seconds - start.seconds) * 1000000 + (now.microseconds - start.microseconds);
}

std::wstring percentage(double numerator, double denominator, bool known, bool final, std::int64_t current) {
    if (!known) return L" --%";
    if (denominator < 1) {
        if (current > 0) return L" --%";
        return ivra::format_printf(L"%3d%%", final ? 100 : 0);
    }
    const double value = std::trunc(numerator * 100.0 / denominator);
    if (!std::isfinite(value) || value < 0 || value > std::numeric_limits<int>::max()) return L" --%";
    return ivra::format_printf(L"%3d%%", static_cast<int>(value));
}

std::wstring number(std::int64_t value, NumberKind kind) {
    return KyvuNumberInBytesOrBits::format_signed(value, kind).value_or(L"");
}

std::wstring native_clock(std::int64_t seconds, std::wstring_view suffix) {
    std::wstring text;
    if (seconds < hour) {
        text = ivra::format_printf(L"%02d:%02d", static_cast<int>(seconds / 60), static_cast<int>(seconds % 60));
    } else if (seconds < clock_limit) {
        text = ivra::format_printf(L"%02d:%02d:%02d", static_cast<int>(seconds / hour),
                                   static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
    } else {
        text = L"23:59:59";
    }
    return text + std::wstring(suffix);
}

std::wstring compat_clock(std::int64_t seconds) {
    if (seconds >= clock_limit) return L"23:59:59";
    return ivra::format_printf(L"%01d:%02d:%02d", static_cast<int>(seconds / hour), static_cast<int>(seconds / 60 % 60),
                               static_cast<int>(seconds % 60));
}

std::int64_t elapsed_seconds(TimeOfDay now, TimeOfDay start) {
    const std::int64_t us = elapsed_microseconds(now, start);
    return us > 0 ? us / 1000000 : 0;
}

// A field of a fixed width, well below the widest that the pad helper pads.
std::wstring pad(const std::wstring& text, std::size_t width) {
    return ivra::string::pad_right(text, width).value_or(text);
}

std::wstring compat_line(NumberKind kind, std::int64_t amount, const std::wstring& percent, std::uint64_t rate,
                         const std::wstring& clock) {
    const std::size_t amount_width = kind == NumberKind::decimal_upper ? 14 : 25;
    return ivra::format_printf(
        L" %ls %ls %lsB/s %ls", pad(number(amount, kind), amount_width), percent,
        pad(KyvuNumberInBytesOrBits::format_unsigned(rate, NumberKind::decimal_upper).value_or(L""), 10),
        pad(clock, 10));
}

void write_compat(std::uint64_t category, const std::wstring& text, bool first, bool final, ProgressFlags& flags) {
    using Logger = log::KyvdTransferVarskCompatibleLogger;
    if (final && !first) {
        Logger::progress_final(category, 0, L"%ls", text);
        flags.final_printed = true;
    } else {
        Logger::progress(first, category, 0, L"%ls", text);
    }
    ivra::log_debug(KyvdTransferUtility::class_name, L"%ls", text);
    flags.printed = true;
}

}  // namespace

std::uint64_t KyvdTransferUtility::rate(bool first, std::int64_t moved, TimeOfDay now, TimeOfDay start) {
    if (first || moved < 1) return 0;
    using Wide = driver::ChargeSum;
    const Wide scaled = static_cast<Wide>(moved) * 1000;
    const std::int64_t elapsed = elapsed_microseconds(now, start);
    Wide result;
    if (elapsed <= 0) {
        result = scaled / 16;
    } else if (elapsed > 999) {
        result = scaled / static_cast<Wide>(elapsed / 1000);
    } else {
        return static_cast<std::uint64_t>(static_cast<double>(moved) * 1000.0 /
                                          (static_cast<double>(elapsed) / 1000.0));
    }
    return result > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                              : static_cast<std::uint64_t>(result);
}

std::wstring KyvdTransferUtility::fit_name(std::wstring_view name, std::size_t field) {
    std::wstring printable = printable_name(name);
    if (field <= 3) return printable.substr(0, field);
    if (printable.size() <= field - 3) return printable;
    // Too long: the end of the name, which tells files apart best, after "...".
    const std::size_t room = field - 3;
    if (room <= 3) return printable.substr(0, room);
    return L"..." + printable.substr(printable.size() - (room - 3));
}

std::optional<std::wstring> KyvdTransferUtility::progress_text(std::int32_t width, TimeOfDay now, TimeOfDay start,
                                                               std::wstring_view name, std::int64_t total,
                                                               std::int64_t start_amount, std::int64_t current,
                                                               bool first, bool final) {
    if (width <= 0) return std::nullopt;
    std::optional<std::wstring> name_field;
    if (width > fixed_columns) {
        // A very wide console still gets its line: the name field stops growing at max_name_field.
        const std::int32_t field = std::min(width - fixed_columns, max_name_field);
        name_field =
            ivra::string::pad_right(fit_name(name, static_cast<std::size_t>(field)), static_cast<std::size_t>(field));
    }
    const std::wstring percent =
        percentage(static_cast<double>(current), static_cast<double>(total), true, final, current);
    const std::uint64_t bytes_per_second = rate(first, current - start_amount, now, start);
    std::wstring clock;
    if (final) {
        clock = first ? L"--:-- ETA" : native_clock(elapsed_seconds(now, start), L"    ");
    } else if (first || current > total || bytes_per_second == 0) {
        clock = L"--:-- ETA";
    } else {
        clock = native_clock(static_cast<std::int64_t>(static_cast<std::uint64_t>(total - current) / bytes_per_second),
                             L" ETA");
    }
    const std::wstring amount = pad(number(current, NumberKind::binary_upper), 10);
    const std::wstring speed =
        pad(KyvuNumberInBytesOrBits::format_unsigned(bytes_per_second, NumberKind::decimal_upper).value_or(L""), 10);
    clock = pad(clock, 14);
    if (name_field) {
        return ivra::format_printf(L"%ls %ls %lsB %lsB/s %ls", *name_field, percent, amount, speed, clock);
    }
    return ivra::format_printf(L"%ls %lsB %lsB/s %ls", percent, amount, speed, clock);
}

void KyvdTransferUtility::print_progress(TimeOfDay now, TimeOfDay start, std::wstring_view name, std::int64_t total,
                                         std::int64_t start_amount, std::int64_t current, bool first, bool final,
                                         ProgressFlags& flags) {
    TransferConsole& console = process_console();
    std::optional<std::wstring> text =
        progress_text(console.width(), now, start, name, total, start_amount, current, first, final);
    if (!text) return;
    if (first) {
        console.write(*text, false, TransferConsole::Draw::first);
    } else if (final) {
        console.write(*text, false, TransferConsole::Draw::final);
        flags.final_printed = true;
    } else {
        console.write(*text, false, TransferConsole::Draw::replace);
    }
    ivra::log_debug(class_name, L"%ls", *text);
    flags.printed = true;
}

std::wstring KyvdTransferUtility::compat_progress_text(NumberKind kind, TimeOfDay now, TimeOfDay start,
                                                       std::int64_t total, std::int64_t start_amount,
                                                       std::int64_t current, bool first, bool final) {
    const std::uint64_t bytes_per_second = rate(first, current - start_amount, now, start);
    std::wstring clock;
    if (first) {
        clock = L"0:00:00";
    } else if (final) {
        clock = compat_clock(elapsed_seconds(now, start));
    } else if (current > total || bytes_per_second == 0) {
        clock = L"-:--:--";
    } else {
        clock = compat_clock(static_cast<std::int64_t>(static_cast<std::uint64_t>(total - current) / bytes_per_second));
    }
    const std::wstring percent =
        percentage(static_cast<double>(current), static_cast<double>(total), true, final, current);
    return compat_line(kind, current, percent, bytes_per_second, clock);
}

void KyvdTransferUtility::print_compat_progress(NumberKind kind, TimeOfDay now, TimeOfDay start, std::int64_t total,
                                                std::int64_t start_amount, std::int64_t current, bool first, bool final,
                                                ProgressFlags& flags) {
    write_compat(log::info::progress,
                 compat_progress_text(kind, now, start, total, start_amount, current, first, final), first, final,
                 flags);
}

std::wstring KyvdTransferUtility::compat_total_progress_text(NumberKind kind, TimeOfDay now, TimeOfDay start,
                                                             const TotalProgress& p, bool first, bool final) {
    const std::uint64_t bytes_per_second = rate(first, p.transferred, now, start);
    // Unknown without a known total, of the bytes where there are any, else of the files.
    std::wstring percent = L" --%";
    if (p.total_known && p.total_bytes > 0) {
        percent = percentage(static_cast<double>(p.reached), static_cast<double>(p.total_bytes), true, final, 0);
    } else if (p.total_known && p.files > 0) {
        percent = percentage(static_cast<double>(p.files_done), static_cast<double>(p.files), true, final, 0);
    }
    std::wstring clock;
    const std::int64_t remainder = p.total_bytes - p.not_transferred - p.transferred;
    if (first) {
        clock = L"0:00:00";
    } else if (final) {
        clock = compat_clock(elapsed_seconds(now, start));
    } else if (!p.total_known || remainder < 0 || bytes_per_second == 0) {
        clock = L"-:--:--";
    } else {
        clock = compat_clock(static_cast<std::int64_t>(static_cast<std::uint64_t>(remainder) / bytes_per_second));
    }
    return compat_line(kind, p.reached, percent, bytes_per_second, clock);
}

void KyvdTransferUtility::print_compat_total_progress(NumberKind kind, TimeOfDay now, TimeOfDay start,
                                                      const TotalProgress& progress, bool first, bool final,
                                                      ProgressFlags& flags) {
    write_compat(log::info::progress_total, compat_total_progress_text(kind, now, start, progress, first, final), first,
                 final, flags);
}

}  // namespace kyv::driver::transfer
