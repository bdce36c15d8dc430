/*
 * Reads one line from the terminal with echo off and hands it back as secret wide text.
 */
#include "runtime/security/console_secret.h"

#include <unistd.h>

#include <string>

#include "platform/terminal.h"
#include "runtime/console.h"

namespace ivra {

int read_console_input_without_echo(SecretText& out, std::size_t capacity) {
    if (capacity == 0 || !platform::is_terminal(STDIN_FILENO)) return -1;
    std::optional<std::string> line;
    {
        platform::EchoOff quiet;
        line = platform::read_input_line(capacity - 1);
    }
    platform::write_prompt("\n");
    if (!line) return -1;
    std::wstring text = decode_wiping(*line);
    out = SecretText(text);
    // Clears the whole allocation, since the destructor would free it with the characters still in
    // it.
    wipe(text.data(), text.capacity() * sizeof(wchar_t));
    return 0;
}

}  // namespace ivra
