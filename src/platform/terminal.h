// The console: prompts go to the terminal, else standard output; answers come from standard input, a whole line
// each. End of input and a stop signal both end the wait with no answer.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ivra::platform {

// Switches echo of standard input off while it lives (when standard input is a terminal), and back on after.
class EchoOff {
  public:
    EchoOff() noexcept;
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;
    ~EchoOff();

  private:
    bool restore_ = false;
    unsigned char saved_[64] = {};  // the terminal settings before, as termios
};

// Writes a prompt to /dev/tty, or to standard output when there is no terminal. 0 or -1.
int write_prompt(std::string_view utf8_text) noexcept;

// One line from standard input without its LF (and a CR before it), of at most `max_chars` characters: past them
// the rest of the line stays in standard input for the next read. nullopt at the end of input with nothing read, or
// when a stop signal came while waiting. The line is read into room taken once, so that an answer typed here
// leaves no copy in freed memory; a caller reading a secret wipes the returned string.
std::optional<std::string> read_input_line(std::size_t max_chars);

bool is_terminal(int fd) noexcept;
// The width in columns of the terminal at `fd`; 0 when `fd` is not a terminal or the width is unknown.
int terminal_columns(int fd) noexcept;
// The width to draw on at `fd`: its columns, or for a terminal that does not know its size (a pseudo-terminal
// that nobody sized, a serial line) COLUMNS when it is a positive number, else 80; 0 when `fd` is not a terminal.
int drawing_columns(int fd);

}  // namespace ivra::platform
