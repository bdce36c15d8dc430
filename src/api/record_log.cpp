#include "api/record_log.h"

#include <chrono>

#include "runtime/log_file.h"

namespace kyv::_spi {

std::unique_ptr<KyvRecordLog> KyvRecordLog::open(const std::wstring& path, bool truncate) {
    auto file = ivra::LogFile::open(path, truncate, false, true);
    if (!file) return nullptr;
    return std::make_unique<KyvRecordLog>(std::move(file), path);
}

KyvRecordLog::KyvRecordLog(std::unique_ptr<ivra::LogFile> file, std::wstring path)
    : file_(std::move(file)), path_(std::move(path)), flusher_([this] { run_flusher(); }) {}

KyvRecordLog::~KyvRecordLog() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    wake_.notify_all();
    flusher_.join();
    flush();
}

void KyvRecordLog::write_line(std::wstring_view line) {
    std::lock_guard lock(mutex_);
    pending_.append(line);
    pending_.push_back(L'\n');
}

void KyvRecordLog::flush() {
    std::lock_guard file_lock(file_mutex_);
    std::wstring text;
    {
        std::lock_guard lock(mutex_);
        text.swap(pending_);
    }
    if (!text.empty()) file_->write(text);
}

void KyvRecordLog::run_flusher() {
    std::unique_lock lock(mutex_);
    while (!closing_) {
        wake_.wait_for(lock, std::chrono::seconds(1), [this] { return closing_; });
        lock.unlock();
        flush();
        lock.lock();
    }
}

}  // namespace kyv::_spi
