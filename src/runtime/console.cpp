#include "runtime/console.h"

#include <unistd.h>

#include <atomic>
#include <mutex>

#include "platform/file.h"
#include "platform/terminal.h"
#include "runtime/text.h"

namespace ivra {

namespace {

std::mutex out_mutex;  // the writer of standard output
std::mutex err_mutex;  // the writer of standard error
std::atomic<bool> muted{false};

}  // namespace

bool console_write_bytes(ConsoleStream stream, std::string_view utf8) {
    bool out = stream == ConsoleStream::out;
    std::lock_guard lock(out ? out_mutex : err_mutex);
    return platform::write_all(out ? STDOUT_FILENO : STDERR_FILENO, utf8.data(), utf8.size()) == 0;
}

bool console_write(ConsoleStream stream, std::wstring_view text) {
    return console_write_bytes(stream, text::to_utf8(text));
}

int console_write_prompt(std::wstring_view text) {
    std::string bytes = text::to_utf8(text);
    std::lock_guard lock(out_mutex);
    return platform::write_prompt(bytes);
}

void set_console_log_muted(bool value) noexcept {
    muted.store(value);
}

bool console_log_muted() noexcept {
    return muted.load();
}

}  // namespace ivra
