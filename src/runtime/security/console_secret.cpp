#include "runtime/security/console_secret.h"

#include <termios.h>
#include <unistd.h>

#include <string>

#include "runtime/text.h"

namespace ivra {

int read_console_input_without_echo(SecretText& out, std::size_t capacity) {
    if (capacity == 0 || ::isatty(STDIN_FILENO) != 1) return -1;
    termios saved{};
    if (::tcgetattr(STDIN_FILENO, &saved) != 0) return -1;
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);

    SecureBytes line;
    bool ended = false;
    for (;;) {
        char c = 0;
        ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n != 1) break;  // end of input or a signal
        if (c == '\n') {
            ended = true;
            break;
        }
        if (line.size() + 1 < capacity) line.push_back(static_cast<std::uint8_t>(c));
    }
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    if (!ended) {
        ::write(STDOUT_FILENO, "\n", 1);
        return -1;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::wstring text = text::from_utf8(as_chars(line));
    out = SecretText(text);
    wipe(text.data(), text.size() * sizeof(wchar_t));
    return 0;
}

}  // namespace ivra
