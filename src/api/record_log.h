// The output record file of a run, buffered: lines collect in memory and reach the file every second, when the run
// ends and when it is aborted, so that a busy transfer does not pay one write per file. The line of a file begun
// is the exception: it reaches the file at once, and the file's last line is later written over it. Both lines
// have the same length (they differ only in their status and reason), so at every moment the file holds one line
// per file that was begun or ended, and a run killed outright leaves a record that says which files it began.
// Threads: any thread may write; one flusher thread wakes every second or at once when closed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "driver/node_properties.h"
#include "platform/file.h"

namespace kyv::_spi {

class KyvRecordLog final : public KyvdOutputLog {
  public:
    // `truncate` empties the file (a single run's record), else lines are appended (a multi-run record).
    // Null when the file cannot be opened.
    static std::unique_ptr<KyvRecordLog> open(const std::wstring& path, bool truncate);
    ~KyvRecordLog() override;

    // One line; the newline is added.
    void write_line(std::wstring_view line) override;
    bool begin_line(std::uint32_t entry, std::wstring_view line) override;
    void end_line(std::uint32_t entry, std::wstring_view line) override;
    // Everything written so far reaches the file.
    void flush() override;
    const std::wstring& path() const noexcept { return path_; }

    KyvRecordLog(ivra::platform::Fd file, std::uint64_t end, std::wstring path);

  private:
    void run_flusher();
    // With file_mutex_ held: what is pending, then `bytes`, at the end of the file. The offset of `bytes`.
    std::uint64_t append_locked(std::string_view bytes);

    ivra::platform::Fd file_;
    std::wstring path_;
    std::mutex mutex_;  // guards pending_ and closing_
    std::condition_variable wake_;
    std::wstring pending_;
    bool closing_ = false;
    std::mutex file_mutex_;  // one write at a time, in order; guards end_ and begun_
    std::uint64_t end_ = 0;
    std::map<std::uint32_t, std::pair<std::uint64_t, std::string>> begun_;  // entry: offset and bytes of its line
    std::thread flusher_;
};

}  // namespace kyv::_spi
