#include "auth/prompt.h"

#include <unistd.h>

#include "platform/terminal.h"
#include "runtime/console.h"

namespace kyv::auth {

namespace {
void cut(std::wstring& answer, std::size_t limit) {
    std::size_t end = answer.find_first_of(L"\r\n");
    if (end != std::wstring::npos) answer.resize(end);
    if (answer.size() > limit) answer.resize(limit);
}
}  // namespace

std::optional<std::wstring> prompt_line(std::wstring_view question, std::size_t limit) {
    std::optional<std::wstring> answer = ivra::console_ask(question, false);
    if (answer) cut(*answer, limit);
    return answer;
}

std::optional<ivra::SecretText> prompt_secret(std::wstring_view question, std::size_t limit) {
    // A secret is typed on the console, never taken from a file or a pipe: without one the answer is empty.
    if (!ivra::platform::is_terminal(STDIN_FILENO)) {
        ivra::console_write_prompt(question);
        return ivra::SecretText{};
    }
    std::optional<std::wstring> answer = ivra::console_ask(question, true);
    if (!answer) return std::nullopt;
    cut(*answer, limit);
    ivra::SecretText secret(*answer);
    ivra::wipe(answer->data(), answer->capacity() * sizeof(wchar_t));  // what the cut left behind too
    return secret;
}

}  // namespace kyv::auth
