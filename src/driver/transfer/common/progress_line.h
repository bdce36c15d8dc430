// Progress lines of a transfer: the native per-file line laid out to the console width, and the compatible
// per-file and whole-transfer lines. The builders keep no state: the caller keeps the start time and the time of
// the last line, and updates them from the two result flags (a final line printed: take now as the new start;
// any line printed: remember now as the time of the last line).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/number_in_bytes_or_bits.h"

namespace kyv::driver::transfer {

struct TimeOfDay {
    std::int64_t seconds = 0;
    std::int32_t microseconds = 0;
};

struct ProgressFlags {
    bool final_printed = false;
    bool printed = false;
};

// What the whole-transfer line reports.
struct TotalProgress {
    std::int64_t total_bytes = 0;
    std::int64_t not_transferred = 0;  // bytes that this run leaves out (already there, skipped)
    std::int64_t files = 0;
    bool total_known = false;
    std::int64_t reached = 0;
    std::int64_t transferred = 0;  // bytes moved since the start
    std::int64_t files_done = 0;
};

class KyvdTransferUtility {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::transfer::KyvdTransferUtility";
    // Columns of the native line beside the name field.
    static constexpr std::int32_t fixed_columns = 47;
    // The widest name field, the widest that the pad helper pads; a wider console leaves the rest of its line
    // empty.
    static constexpr std::int32_t max_name_field = 99;

    // Bytes per second; 0 for a first line or when nothing moved. An elapsed time of 0 or less counts as 16 ms.
    static std::uint64_t rate(bool first, std::int64_t moved, TimeOfDay now, TimeOfDay start);

    // The native line for a console of `width` columns; nothing without a console.
    static std::optional<std::wstring> progress_text(std::int32_t width, TimeOfDay now, TimeOfDay start,
                                                     std::wstring_view name, std::int64_t total,
                                                     std::int64_t start_amount, std::int64_t current, bool first,
                                                     bool final);
    static void print_progress(TimeOfDay now, TimeOfDay start, std::wstring_view name, std::int64_t total,
                               std::int64_t start_amount, std::int64_t current, bool first, bool final,
                               ProgressFlags& flags);

    static std::wstring compat_progress_text(NumberKind kind, TimeOfDay now, TimeOfDay start, std::int64_t total,
                                             std::int64_t start_amount, std::int64_t current, bool first, bool final);
    static void print_compat_progress(NumberKind kind, TimeOfDay now, TimeOfDay start, std::int64_t total,
                                      std::int64_t start_amount, std::int64_t current, bool first, bool final,
                                      ProgressFlags& flags);

    static std::wstring compat_total_progress_text(NumberKind kind, TimeOfDay now, TimeOfDay start,
                                                   const TotalProgress& progress, bool first, bool final);
    static void print_compat_total_progress(NumberKind kind, TimeOfDay now, TimeOfDay start,
                                            const TotalProgress& progress, bool first, bool final,
                                            ProgressFlags& flags);

    // The name as it fits a field of `field` columns.
    static std::wstring fit_name(std::wstring_view name, std::size_t field);
};

}  // namespace kyv::driver::transfer
