#include "runtime/log_file.h"

#include <fcntl.h>

#include <cerrno>

#include "platform/filesystem.h"
#include "platform/host.h"
#include "runtime/console.h"
#include "runtime/date_time.h"
#include "runtime/exception.h"
#include "runtime/text.h"

namespace ivra {

namespace {

constexpr std::wstring_view owner = L"ivra::_rt::IvraLogFile";

std::optional<std::tm> local_now() {
    auto now = IvraDateTime::now();
    if (!now) return std::nullopt;
    return now->local();
}

std::wstring entry_line(const std::tm& t, std::wstring_view text) {
    return format_printf(L"%04d/%02d/%02d %02d:%02d:%02d %08x: %ls\n", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                         t.tm_hour, t.tm_min, t.tm_sec, platform::thread_id(), std::wstring(text));
}

std::string generation(const std::string& base, std::uint32_t number) {
    return base + "." + std::to_string(number);
}

}  // namespace

std::optional<std::wstring> rotation_period(std::wstring_view pattern, const std::tm& t) {
    int year = t.tm_year + 1900, month = t.tm_mon + 1;
    if (pattern == L"yyyy-MM") return format_printf(L"%04d-%02d", year, month);
    if (pattern == L"yyyy-MM-dd") return format_printf(L"%04d-%02d-%02d", year, month, t.tm_mday);
    if (pattern == L"yyyy-MM-dd-HH") {
        return format_printf(L"%04d-%02d-%02d-%02d", year, month, t.tm_mday, t.tm_hour);
    }
    if (pattern == L"yyyy-MM-dd-HH-mm") {
        return format_printf(L"%04d-%02d-%02d-%02d-%02d", year, month, t.tm_mday, t.tm_hour, t.tm_min);
    }
    return std::nullopt;
}

std::unique_ptr<LogFile> LogFile::open(const std::wstring& path, bool truncate, bool check_every_write,
                                       bool no_rotation) {
    if (path == L"-" || path == L"!") {
        return std::make_unique<LogFile>(Token{}, path, platform::Fd{}, true, false, true);
    }
    int error = 0;
    int flags = O_WRONLY | O_CREAT | O_APPEND | (truncate ? O_TRUNC : 0);
    platform::Fd fd = platform::open_file(text::to_system(path), flags, 0644, error);
    if (!fd.valid()) return nullptr;
    return std::make_unique<LogFile>(Token{}, path, std::move(fd), false, check_every_write, no_rotation);
}

LogFile::LogFile(Token, std::wstring path, platform::Fd fd, bool console, bool check_every_write, bool no_rotation)
    : path_(std::move(path)),
      console_(console),
      check_every_write_(check_every_write),
      no_rotation_(no_rotation),
      fd_(std::move(fd)) {
    if (fd_.valid()) platform::file_size(fd_.get(), size_);
}

LogFile::~LogFile() = default;

void LogFile::set_rotation(const LogRotation& rotation) {
    if (console_ || no_rotation_) return;
    std::lock_guard lock(mutex_);
    std::optional<std::wstring> period;
    if (rotation.kind == LogRotation::Kind::date) {
        std::tm epoch{};
        if (!rotation_period(rotation.date_pattern, epoch) || rotation.date_pattern.size() > 39) {
            throw IvraIllegalArgumentException(std::wstring(owner),
                                               L"Unknown date pattern of log rotation: " + rotation.date_pattern);
        }
        // The file holds the period of its last change; a new file holds the present one.
        platform::FileStatus st;
        std::optional<std::tm> begun;
        if (size_ > 0 && platform::file_status(text::to_system(path_), st) == 0) {
            begun = platform::local_time(st.modification.tv_sec);
        } else {
            begun = local_now();
        }
        if (begun) period = rotation_period(rotation.date_pattern, *begun);
    }
    rotation_ = rotation;
    period_ = period.value_or(L"");
    checked_ = false;
}

bool LogFile::write(std::wstring_view text) noexcept {
    try {
        std::string bytes = text::to_utf8(text);
        if (console_) return console_write_bytes(path_ == L"!" ? ConsoleStream::err : ConsoleStream::out, bytes);
        std::lock_guard lock(mutex_);
        return write_locked(bytes);
    } catch (...) {
        return false;
    }
}

bool LogFile::write_entry(std::wstring_view text) noexcept {
    try {
        auto now = IvraDateTime::now();
        std::optional<std::tm> t = now ? now->local() : std::nullopt;
        if (!t) return false;
        return write(entry_line(*t, text));
    } catch (...) {
        return false;
    }
}

bool LogFile::write_locked(std::string_view bytes) {
    if (!fd_.valid()) return false;
    if (rotation_ && (check_every_write_ || !checked_)) rotate_if_due();
    checked_ = true;
    if (platform::write_all(fd_.get(), bytes.data(), bytes.size()) != 0) return false;
    size_ += bytes.size();
    return true;
}

void LogFile::rotate_if_due() {
    int error = 0;
    if (rotation_->kind == LogRotation::Kind::size) {
        if (size_ == 0 || size_ < rotation_->size_limit) return;
        error = rotate_by_size();
    } else {
        auto now = local_now();
        if (!now) return;
        std::wstring period = rotation_period(rotation_->date_pattern, *now).value_or(L"");
        if (period == period_) return;
        error = size_ == 0 ? 0 : rotate_by_date();
        if (error == 0) period_ = period;
    }
    if (error != 0) disable_rotation(error);
}

int LogFile::rotate_by_size() {
    std::string base = text::to_system(path_);
    std::uint32_t backups = rotation_->backups;
    if (backups == 0) {
        if (int error = platform::remove_file(base)) return error;
        return reopen();
    }
    int error = platform::remove_file(generation(base, backups));
    if (error != 0 && error != ENOENT) return error;
    for (std::uint32_t n = backups - 1; n >= 1; --n) {
        error = platform::rename_path(generation(base, n), generation(base, n + 1));
        if (error != 0 && error != ENOENT) return error;
    }
    if (int e = platform::rename_path(base, generation(base, 1))) return e;
    return reopen();
}

int LogFile::rotate_by_date() {
    std::string base = text::to_system(path_);
    std::string target = base + "." + text::to_system(period_);
    platform::FileStatus st;
    for (std::uint32_t n = 1; platform::link_status(target, st) == 0; ++n) {
        target = base + "." + text::to_system(period_) + "." + std::to_string(n);
    }
    if (int error = platform::rename_path(base, target)) return error;
    return reopen();
}

int LogFile::reopen() {
    int error = 0;
    platform::Fd fd = platform::open_file(text::to_system(path_), O_WRONLY | O_CREAT | O_APPEND, 0644, error);
    if (!fd.valid()) return error;
    fd_ = std::move(fd);
    size_ = 0;
    return 0;
}

void LogFile::disable_rotation(int error) {
    rotation_.reset();
    auto now = local_now();
    std::wstring line = format_printf(L"Log rotation was failed and the rotation will be disabled (err=%d).", error);
    line = now ? entry_line(*now, line) : line + L"\n";
    std::string bytes = text::to_utf8(line);
    if (platform::write_all(fd_.get(), bytes.data(), bytes.size()) == 0) size_ += bytes.size();
}

}  // namespace ivra
