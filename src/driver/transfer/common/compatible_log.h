// The compatible log: messages chosen by informational categories (the "--info" words and the "-v" count), dated
// lines in the "--log-file", per-file lines expanded from an output format, and the change summary behind "%i".
//
// One logger per process, made before the transfer threads start and only read afterwards. Console lines go
// through the transfer console (serialised there); log-file lines are written whole by their output sink. Texts
// are formatted once and then travel as plain text, so a "%" inside an inserted name is printed unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "driver/transfer/common/transfer_console.h"
#include "runtime/log.h"
#include "runtime/output.h"

namespace kyv::driver::transfer::log {

namespace info {
inline constexpr std::uint64_t deletions = 0x4;
inline constexpr std::uint64_t name = 0x100;
inline constexpr std::uint64_t progress = 0x400;
inline constexpr std::uint64_t progress_total = 0x800;
inline constexpr std::uint64_t stats = 0x4000;
inline constexpr std::uint64_t stats2 = 0x8000;
}  // namespace info

// The entry that print_out_format expands.
struct OutFormatEntry {
    std::wstring_view operation;  // "send" on the initiator, "recv" on the responder
    std::wstring_view user_text;
    std::wstring_view name;
    std::optional<std::wstring> link_target;
    std::int64_t length = -1;       // negative: unknown
    std::int64_t transferred = -1;  // negative: unknown
    bool is_dir = false;
    bool is_symlink = false;
    bool is_device = false;
    bool is_special = false;
    std::uint32_t mode = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::int64_t mtime = 0;                  // seconds
    std::span<const std::uint8_t> checksum;  // empty: none
    std::span<const std::uint8_t> changes;   // the twelve change codes
};

class KyvdTransferVarskCompatibleLogger {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::transfer::log::KyvdTransferVarskCompatibleLogger";

    struct Settings {
        bool quiet = false;
        std::uint64_t info_mask = 0;
        std::uint64_t debug_mask = 0;
        bool human_readable = false;
        // "" (none), "-" and "!" write no log file: the console shows the messages already.
        std::wstring log_file;
    };

    // Makes the process's logger, replacing one made before. The console side always exists; a log file that
    // cannot be opened is reported on standard error and answered with false.
    static bool create(const Settings& settings);
    static void destroy();
    static bool exists();
    static bool human_readable();
    // The info flags configured (0 without a logger).
    static std::uint64_t info_mask();

    // The mask after one "--info" word (or "v", "vv", "vvv" for the "-v" count); unknown words change nothing.
    static std::uint64_t parse_info_flag(std::uint64_t mask, std::wstring_view word);
    // Folds a comma-separated list of words into a mask, starting from `mask`.
    static std::uint64_t parse_info_flags(std::uint64_t mask, std::wstring_view words);

    // Categories 0 and 0 mark a message that is always shown (an error: standard error); any other passes when
    // all its categories are on and quiet is off.
    template <class... Args>
    static void log(std::uint64_t info, std::uint64_t debug, ivra::LogFormat format, const Args&... args) {
        if (auto text = passing_text(info, debug, format, args...)) write_log(info, debug, *text);
    }
    // A progress line on the console only: drawn at the cursor (`first`) or replacing the one shown.
    template <class... Args>
    static void progress(bool first, std::uint64_t info, std::uint64_t debug, ivra::LogFormat format,
                         const Args&... args) {
        if (auto text = passing_text(info, debug, format, args...)) write_progress(first, info, debug, *text);
    }
    // The last progress line of a file or transfer: on the console and in the log file.
    template <class... Args>
    static void progress_final(std::uint64_t info, std::uint64_t debug, ivra::LogFormat format, const Args&... args) {
        if (auto text = passing_text(info, debug, format, args...)) write_progress_final(info, debug, *text);
    }

    // Expands the output format for one entry and logs it under the "name" category. The escapes are replaced in
    // one pass, so text inserted for one is never read as another.
    static void print_out_format(std::wstring_view format, const OutFormatEntry& entry);
    static std::wstring expand_out_format(std::wstring_view format, const OutFormatEntry& entry);
    // Not empty and without "%i", "%C" and "%b".
    static bool is_plain_out_format(std::wstring_view format);
    // The eleven-character change summary; empty when the record says there is none.
    static std::wstring itemize(bool is_dir, bool is_symlink, bool is_device, bool is_special,
                                std::span<const std::uint8_t> changes);

  private:
    static bool passes(std::uint64_t info, std::uint64_t debug);
    template <class... Args>
    static std::optional<std::wstring> passing_text(std::uint64_t info, std::uint64_t debug, ivra::LogFormat format,
                                                    const Args&... args) {
        if (!passes(info, debug)) return std::nullopt;
        try {
            return ivra::format_printf(format.text(), args...);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    static void write_log(std::uint64_t info, std::uint64_t debug, const std::wstring& text);
    static void write_progress(bool first, std::uint64_t info, std::uint64_t debug, const std::wstring& text);
    static void write_progress_final(std::uint64_t info, std::uint64_t debug, const std::wstring& text);
    static void write_file_line(const std::wstring& text);
};

// A transfer's own error line on standard error, after the program's name: through the compatible log when there
// is one (its log file then has it too), else straight on the console.
void error_line(std::wstring_view text);

}  // namespace kyv::driver::transfer::log
