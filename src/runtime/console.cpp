#include "runtime/console.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform/file.h"
#include "platform/terminal.h"
#include "runtime/bytes.h"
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

namespace {

// One line of standard input, read with the echo off for a hidden answer.
std::optional<std::string> read_input(bool hide_input) {
    if (!hide_input) return platform::read_input_line(console_answer_limit);
    platform::EchoOff echo_off;
    return platform::read_input_line(console_answer_limit);
}

// One line of standard input; the caller holds out_mutex, under which the newline for a hidden answer is written.
std::optional<std::wstring> read_line_holding(bool hide_input) {
    std::optional<std::string> line = read_input(hide_input);
    if (hide_input && platform::is_terminal(STDIN_FILENO)) platform::write_prompt("\n");
    if (!line) return std::nullopt;
    return decode_wiping(*line);
}

}  // namespace

std::wstring decode_wiping(std::string& bytes) {
    std::wstring text;
    text.reserve(std::max<std::size_t>(bytes.size(), 15) + 1);  // on the heap, so that a move copies no character
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t n = 1;
        while (n < 4 && i + n < bytes.size() && (static_cast<unsigned char>(bytes[i + n]) & 0xC0) == 0x80) ++n;
        std::wstring piece = text::from_utf8(std::string_view(bytes).substr(i, n));
        text += piece;
        wipe(piece.data(), piece.size() * sizeof(wchar_t));
        i += n;
    }
    wipe(bytes.data(), bytes.capacity());
    bytes.clear();
    return text;
}

std::optional<std::wstring> console_read_line(bool hide_input) {
    std::optional<std::string> line = read_input(hide_input);
    if (hide_input && platform::is_terminal(STDIN_FILENO)) console_write_prompt(L"\n");
    if (!line) return std::nullopt;
    return decode_wiping(*line);
}

std::optional<std::wstring> console_ask(std::wstring_view prompt, bool hide_input) {
    const std::string bytes = text::to_utf8(prompt);
    std::lock_guard lock(out_mutex);
    platform::write_prompt(bytes);
    return read_line_holding(hide_input);
}

void set_console_log_muted(bool value) noexcept {
    muted.store(value);
}

bool console_log_muted() noexcept {
    return muted.load();
}

}  // namespace ivra
