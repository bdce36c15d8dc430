#include "runtime/output.h"

#include "runtime/console.h"

namespace ivra {

void OutputSink::write(std::wstring_view text) {
    std::lock_guard lock(mutex_);
    if (primary_) {
        primary_->write(text);
        if (secondary_) secondary_->write(text);
    } else if (console_) {
        console_write(ConsoleStream::out, text);
    }
}

void OutputSink::write_primary(std::wstring_view text) {
    std::lock_guard lock(mutex_);
    if (primary_) {
        primary_->write(text);
    } else if (console_) {
        console_write(ConsoleStream::out, text);
    }
}

bool OutputSink::open_primary(const std::wstring& path) {
    std::lock_guard lock(mutex_);
    if (!primary_ || primary_->path() != path) {
        auto file = LogFile::open(path, true, false, true);
        if (!file) return false;
        primary_ = std::move(file);
    }
    secondary_.reset();
    console_ = false;
    return true;
}

void OutputSink::set_secondary(std::unique_ptr<LogFile> secondary) {
    std::lock_guard lock(mutex_);
    secondary_ = std::move(secondary);
}

void OutputSink::close_files() {
    std::lock_guard lock(mutex_);
    primary_.reset();
    secondary_.reset();
    console_ = true;
}

void OutputSink::set_console(bool on) {
    std::lock_guard lock(mutex_);
    console_ = on;
}

bool OutputSink::has_primary() const {
    std::lock_guard lock(mutex_);
    return primary_ != nullptr;
}

std::unique_ptr<OutputSink> output_open(const std::wstring& path, const std::optional<LogRotation>& rotation,
                                        bool check_every_write, bool no_rotation) {
    auto file = LogFile::open(path, false, check_every_write, no_rotation);
    if (!file) return nullptr;
    if (rotation) file->set_rotation(*rotation);
    return std::make_unique<OutputSink>(std::move(file));
}

OutputSink& default_output_sink() {
    static OutputSink sink;
    return sink;
}

bool output_open_default(std::wstring_view name) {
    return default_output_sink().open_primary(name.empty() ? std::wstring(L"_kyv.out") : std::wstring(name));
}

void output_close_default() {
    default_output_sink().close_files();
}

namespace detail {

void output_write(OutputSink* sink, std::wstring_view text) noexcept {
    try {
        (sink != nullptr ? *sink : default_output_sink()).write(text);
    } catch (...) {
        // Output that cannot be written is dropped; the run goes on.
    }
}

void output_write_primary(OutputSink* sink, std::wstring_view text) noexcept {
    try {
        sink->write_primary(text);
    } catch (...) {
    }
}

}  // namespace detail

}  // namespace ivra
