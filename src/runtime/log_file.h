// Log files. A log file is a path opened for appending ("-" is standard output, "!" standard error), written a
// whole text at a time under its mutex and flushed at once. A file may rotate:
//   by size: before a write, a file that has reached the limit becomes NAME.1, NAME.1 becomes NAME.2 and so on,
//            the oldest kept generation being removed first; a limit of 0 generations just starts the file anew;
//   by date: when the period of the pattern ("yyyy-MM", "yyyy-MM-dd", "yyyy-MM-dd-HH", "yyyy-MM-dd-HH-mm") has
//            changed since the file was begun, the file becomes NAME.PERIOD (the old period in the pattern's form).
// The check is made on every write when asked for, else once at the open. When a rotation fails, the file says
// "Log rotation was failed and the rotation will be disabled (err=N)." and stops rotating.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file.h"
#include "runtime/log.h"

namespace ivra {

struct LogRotation {
    enum class Kind : std::uint8_t { size, date };
    Kind kind = Kind::size;
    std::uint64_t size_limit = 0;  // bytes, for Kind::size
    std::uint32_t backups = 0;     // generations kept, for Kind::size
    std::wstring date_pattern;     // for Kind::date
};

class LogFile {
  public:
    // Null when the file cannot be opened. `truncate` empties an existing file.
    static std::unique_ptr<LogFile> open(const std::wstring& path, bool truncate = false, bool check_every_write = true,
                                         bool no_rotation = false);

    struct Token {};
    LogFile(Token, std::wstring path, platform::Fd fd, bool console, bool check_every_write, bool no_rotation);
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;
    // Closes the file; standard output and error stay open.
    ~LogFile();

    // Rotation for a file (ignored for "-" and "!", and when the file was opened without rotation).
    // IvraIllegalArgumentException for a date pattern of no known form.
    void set_rotation(const LogRotation& rotation);

    // Writes the text as it stands (UTF-8); false when the write failed. Never throws.
    bool write(std::wstring_view text) noexcept;
    // Writes one log entry: "yyyy/MM/dd HH:mm:ss TTTTTTTT: TEXT\n" (local time, the kernel's thread id in hex).
    bool write_entry(std::wstring_view text) noexcept;

    const std::wstring& path() const noexcept { return path_; }

  private:
    bool write_locked(std::string_view bytes);
    void rotate_if_due();
    int rotate_by_size();
    int rotate_by_date();
    int reopen();
    void disable_rotation(int error);

    const std::wstring path_;
    const bool console_;
    const bool check_every_write_;
    const bool no_rotation_;
    std::mutex mutex_;  // guards everything below
    platform::Fd fd_;
    std::uint64_t size_ = 0;
    std::optional<LogRotation> rotation_;
    std::wstring period_;  // the date period that the file holds
    bool checked_ = false;
};

// The period text of a date pattern for a local calendar time; nullopt for a pattern of no known form.
std::optional<std::wstring> rotation_period(std::wstring_view pattern, const std::tm& time);

// A log sink that writes entries into a log file.
class LogFileSink : public LogSink {
  public:
    explicit LogFileSink(LogFile& file) : file_(file) {}
    void write(LogLevel, std::wstring_view text) override { file_.write_entry(text); }

  private:
    LogFile& file_;
};

}  // namespace ivra
