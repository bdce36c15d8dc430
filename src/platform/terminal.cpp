#include "platform/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>

#include "platform/environment.h"
#include "platform/file.h"
#include "platform/signals.h"

namespace ivra::platform {

static_assert(sizeof(termios) <= 64);

EchoOff::EchoOff() noexcept {
    termios settings{};
    if (::tcgetattr(STDIN_FILENO, &settings) != 0) return;
    std::memcpy(saved_, &settings, sizeof settings);
    settings.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    restore_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &settings) == 0;
}

EchoOff::~EchoOff() {
    if (!restore_) return;
    termios settings{};
    std::memcpy(&settings, saved_, sizeof settings);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &settings);
}

int write_prompt(std::string_view utf8_text) noexcept {
    int error = 0;
    Fd tty = open_file("/dev/tty", O_WRONLY | O_NOCTTY, 0, error);
    int fd = tty.valid() ? tty.get() : STDOUT_FILENO;
    return write_all(fd, utf8_text.data(), utf8_text.size()) == 0 ? 0 : -1;
}

namespace {

// The bytes of the UTF-8 character that `lead` begins; 1 for a byte that begins none.
std::size_t utf8_length(unsigned char lead) noexcept {
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 1;
}

}  // namespace

std::optional<std::string> read_input_line(std::size_t max_chars) {
    std::string line;
    line.reserve(max_chars * 4 + 1);
    // A line given up (a stop, a read error) may hold part of a secret: its bytes go before the room is freed.
    struct WipeUnlessKept {
        std::string& text;
        bool kept = false;
        ~WipeUnlessKept() {
            if (!kept) ::explicit_bzero(text.data(), text.capacity());
        }
    } guard{line};
    bool any = false;
    std::size_t chars = 0;
    std::size_t pending = 0;  // continuation bytes that the last character still expects
    // The stop signals stay blocked between the test of the flag and the wait, and ppoll lets them in atomically:
    // a signal aimed at this thread cannot slip in before the wait begins. One taken by another thread wakes the
    // wait through the wake descriptor.
    sigset_t stops, before;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &stops, &before);
    struct RestoreMask {
        const sigset_t& mask;
        ~RestoreMask() { ::pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
    } restore{before};
    for (;;) {
        if (chars == max_chars && pending == 0) break;
        if (stop_requested()) return std::nullopt;
        pollfd waits[2] = {{STDIN_FILENO, POLLIN, 0}, {stop_wake_descriptor(), POLLIN, 0}};
        int n = ::ppoll(waits, waits[1].fd >= 0 ? 2 : 1, nullptr, &before);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (waits[1].fd >= 0 && (waits[1].revents & POLLIN) != 0) return std::nullopt;
        char byte = 0;
        int error = 0;
        long got = read_some(STDIN_FILENO, &byte, 1, error);
        if (got <= 0) {
            if (!any) return std::nullopt;
            break;
        }
        any = true;
        if (byte == '\n') break;
        const auto b = static_cast<unsigned char>(byte);
        if (pending > 0 && (b & 0xC0) == 0x80) {
            --pending;
        } else {
            if (chars == max_chars) break;  // a character cut short: the byte after it begins no kept character
            ++chars;
            pending = utf8_length(b) - 1;
        }
        line += byte;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    guard.kept = true;
    return line;
}

bool is_terminal(int fd) noexcept {
    return ::isatty(fd) == 1;
}

int terminal_columns(int fd) noexcept {
    winsize size{};
    return is_terminal(fd) && ::ioctl(fd, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

int drawing_columns(int fd) {
    if (!is_terminal(fd)) return 0;
    if (const int columns = terminal_columns(fd); columns > 0) return columns;
    constexpr int unsized_default = 80;
    const std::optional<std::string> text = environment("COLUMNS");
    if (!text) return unsized_default;
    int value = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    return error == std::errc{} && end == text->data() + text->size() && value > 0 ? value : unsized_default;
}

}  // namespace ivra::platform
