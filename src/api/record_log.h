// The output record file of a run, buffered: lines collect in memory and reach the file every second, when the run
// ends and when it is aborted, so that a busy transfer does not pay one write per file. Threads: any thread may
// write; one flusher thread wakes every second or at once when closed.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "driver/node_properties.h"

namespace ivra {
class LogFile;
}

namespace kyv::_spi {

class KyvRecordLog final : public KyvdOutputLog {
  public:
    // `truncate` empties the file (a single run's record), else lines are appended (a multi-run record).
    // Null when the file cannot be opened.
    static std::unique_ptr<KyvRecordLog> open(const std::wstring& path, bool truncate);
    ~KyvRecordLog() override;

    // One line; the newline is added.
    void write_line(std::wstring_view line) override;
    // Everything written so far reaches the file.
    void flush();
    const std::wstring& path() const noexcept { return path_; }

    KyvRecordLog(std::unique_ptr<ivra::LogFile> file, std::wstring path);

  private:
    void run_flusher();

    std::unique_ptr<ivra::LogFile> file_;
    std::wstring path_;
    std::mutex mutex_;  // guards pending_ and closing_
    std::condition_variable wake_;
    std::wstring pending_;
    bool closing_ = false;
    std::mutex file_mutex_;  // one flush at a time, in order
    std::thread flusher_;
};

}  // namespace kyv::_spi
