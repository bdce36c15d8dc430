#include "api/record_log.h"

#include <fcntl.h>

#include <chrono>

#include "runtime/text.h"

namespace kyv::_spi {

namespace pf = ivra::platform;

namespace {
// "OK 0000", "NG A001", "ST ----", "SW ----": what the lines of one entry may differ in.
constexpr std::size_t status_and_reason = 7;
}  // namespace

std::unique_ptr<KyvRecordLog> KyvRecordLog::open(const std::wstring& path, bool truncate) {
    int error = 0;
    pf::Fd file =
        pf::open_file(ivra::text::to_system(path), O_WRONLY | O_CREAT | (truncate ? O_TRUNC : 0), 0644, error);
    std::uint64_t end = 0;
    if (!file.valid() || pf::file_size(file.get(), end) != 0) return nullptr;
    return std::make_unique<KyvRecordLog>(std::move(file), end, path);
}

KyvRecordLog::KyvRecordLog(pf::Fd file, std::uint64_t end, std::wstring path)
    : file_(std::move(file)), path_(std::move(path)), end_(end), flusher_([this] { run_flusher(); }) {}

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

std::uint64_t KyvRecordLog::append_locked(std::string_view bytes) {
    std::wstring text;
    {
        std::lock_guard lock(mutex_);
        text.swap(pending_);
    }
    std::string all = ivra::text::to_utf8(text);
    const std::uint64_t at = end_ + all.size();
    all.append(bytes);
    std::size_t done = 0;
    while (done < all.size()) {
        int error = 0;
        const long n = pf::write_at(file_.get(), all.data() + done, all.size() - done, end_ + done, error);
        if (n <= 0) break;  // a record that cannot be written loses its lines, never the run
        done += static_cast<std::size_t>(n);
    }
    end_ += done;
    return at;
}

bool KyvRecordLog::begin_line(std::uint32_t entry, std::wstring_view line) {
    std::string bytes = ivra::text::to_utf8(line);
    bytes.push_back('\n');
    std::lock_guard file_lock(file_mutex_);
    const std::uint64_t at = append_locked(bytes);
    if (end_ == at + bytes.size()) begun_[entry] = {at, std::move(bytes)};
    return true;
}

void KyvRecordLog::end_line(std::uint32_t entry, std::wstring_view line) {
    std::string bytes = ivra::text::to_utf8(line);
    bytes.push_back('\n');
    {
        std::lock_guard file_lock(file_mutex_);
        if (auto found = begun_.find(entry); found != begun_.end()) {
            const auto [at, begun] = std::move(found->second);
            begun_.erase(found);
            const std::string_view now(bytes), before(begun);
            // The same entry's line: only its status and reason may differ.
            if (now.size() == before.size() && now.substr(status_and_reason) == before.substr(status_and_reason)) {
                if (now.substr(0, status_and_reason) == before.substr(0, status_and_reason)) return;
                int error = 0;
                if (pf::write_at(file_.get(), bytes.data(), status_and_reason, at, error) ==
                    static_cast<long>(status_and_reason))
                    return;
            }
        }
    }
    write_line(line);
}

void KyvRecordLog::flush() {
    std::lock_guard file_lock(file_mutex_);
    append_locked({});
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
