#include "runtime/security/console_secret.h"

#include <unistd.h>

#include <string>

#include "platform/terminal.h"
#include "runtime/text.h"

namespace ivra {

int read_console_input_without_echo(SecretText& out, std::size_t capacity) {
    if (capacity == 0 || !platform::is_terminal(STDIN_FILENO)) return -1;
    std::optional<std::string> line;
    {
        platform::EchoOff quiet;
        line = platform::read_input_line();
    }
    platform::write_prompt("\n");
    if (!line) return -1;
    std::string_view kept(*line);
    if (kept.size() > capacity - 1) kept = kept.substr(0, capacity - 1);
    std::wstring text = text::from_utf8(kept);
    out = SecretText(text);
    wipe(text.data(), text.size() * sizeof(wchar_t));
    wipe(line->data(), line->size());
    return 0;
}

}  // namespace ivra
