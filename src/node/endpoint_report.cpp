// The transfer end point's checks and reports that need neither session nor driver: the local destination check
// made before any connection, and the end-of-run summary.
#include <filesystem>

#include "base/number_in_bytes_or_bits.h"
#include "base/reason.h"
#include "driver/transfer/common/compatible_log.h"
#include "node/endpoint_transfer.h"
#include "runtime/log.h"
#include "runtime/system.h"
#include "runtime/text.h"

namespace kyv {

namespace {

namespace fs = std::filesystem;
using Logger = driver::transfer::log::KyvdTransferVarskCompatibleLogger;
namespace info = driver::transfer::log::info;

// An error, such as a path that cannot be reached, reads as false and not as an exception.
// Symbolic links are followed, so a link to a directory counts as one.
bool is_directory(const std::wstring& path) {
    std::error_code error;
    return fs::is_directory(ivra::text::to_utf8(path), error);
}

// Looks at the link itself and not at its target, so a dangling link exists. As a parent it passes
// this test and then fails is_directory, which gives not_a_directory and not file_not_found.
bool exists(const std::wstring& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(ivra::text::to_utf8(path), error));
}

std::wstring number(std::uint64_t value, NumberKind kind) {
    return KyvuNumberInBytesOrBits::format_unsigned(value, kind).value_or(std::wstring());
}

}  // namespace

// Joins text without tidying it, so "." and ".." stay in the result. The slash test avoids a
// double slash when the current directory is the root: "a" becomes "/a".
std::wstring KyvnEndPointTransfer::resolve_absolute_path(const std::wstring& path) {
    if (!path.empty() && path.front() == L'/') return path;
    std::wstring current = ivra::IvraSystem::get_instance().get_current_directory();
    if (path.empty()) return current;
    if (current.empty() || current.back() != L'/') current += L'/';
    return current + path;
}

// Returns 0 when the path is usable. A trailing slash asks for the directory itself, while without
// one the last part may be new and its parent is what counts.
std::uint16_t KyvnEndPointTransfer::check_destination(const std::wstring& dst_path, bool sync_ex) {
    if (dst_path.empty()) return code(Reason::file_not_found);
    const std::wstring absolute = resolve_absolute_path(dst_path);
    if (dst_path.back() == L'/') {
        // A synchronising receiver makes the directory, as it does for a push.
        return sync_ex || is_directory(absolute) ? 0 : code(Reason::not_a_directory);
    }
    const std::size_t slash = absolute.find_last_of(L'/');
    if (slash == std::wstring::npos) {
        ivra::log_info(class_name, L"A parent path is null in checking destination (%ls).", absolute.c_str());
        return code(Reason::file_not_found);
    }
    // For "/data/new" the last slash is at 5 and the parent is "/data". For "/new" it is at 0,
    // where substr would give an empty text, hence the separate root case.
    const std::wstring parent = slash == 0 ? std::wstring(L"/") : absolute.substr(0, slash);
    if (!exists(parent)) return code(Reason::file_not_found);
    return is_directory(parent) ? 0 : code(Reason::not_a_directory);
}

void KyvnEndPointTransfer::print_summary(std::uint64_t sent, std::uint64_t received, std::uint64_t files,
                                         std::uint64_t directories, std::int64_t elapsed_usec,
                                         std::uint64_t payload_bytes) {
    if (!Logger::exists()) return;
    const NumberKind kind = Logger::human_readable() ? NumberKind::decimal_upper : NumberKind::grouped;
    Logger::log(info::stats2, 0, L"");
    Logger::log(info::stats2, 0, L"Number of created files: %ls (reg: %ls, dir: %ls)",
                number(files + directories, kind), number(files, kind), number(directories, kind));
    Logger::log(info::stats2, 0, L"Number of regular files transferred: %ls", number(files, kind));
    Logger::log(info::stats2, 0, L"Total transferred file size: %ls", number(payload_bytes, kind));
    Logger::log(info::stats2, 0, L"Total bytes sent: %ls", number(sent, kind));
    Logger::log(info::stats2, 0, L"Total bytes received: %ls", number(received, kind));

    // Works in whole milliseconds, so a run shorter than one reports a rate of 0 and avoids a
    // division by zero. For 3,000,000 bytes in 1,500,000 microseconds the rate is 3,000,000,000 /
    // 1500 = 2,000,000 bytes per second.
    const std::int64_t elapsed_ms = elapsed_usec / 1000;
    const std::uint64_t rate = elapsed_ms > 0 ? payload_bytes * 1000 / static_cast<std::uint64_t>(elapsed_ms) : 0;
    // Nothing crossed the transport: no speed-up to speak of.
    const std::uint64_t moved = sent + received;
    // File bytes over the bytes moved in both directions: 1000 file bytes with 200 sent and 50
    // received give 4.
    const float speedup =
        moved == 0 ? 0.0F : static_cast<float>(static_cast<double>(payload_bytes) / static_cast<double>(moved));
    Logger::log(info::stats, 0, L"");
    Logger::log(info::stats, 0, L"sent %ls bytes  received %ls bytes %ls bytes/sec", number(sent, kind),
                number(received, kind), number(rate, kind));
    Logger::log(info::stats, 0, L"total size is %ls speedup is %ls", number(payload_bytes, kind),
                KyvuNumberInBytesOrBits::format_float(speedup, kind).value_or(std::wstring()));
}

}  // namespace kyv
