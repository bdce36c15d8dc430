// The one console prompt of login and host trust: the question goes to the terminal (else standard output), the
// answer is one whole line of standard input, and the lock of standard output is held from the question to the end
// of the answer, so that no other thread's output lands between them. An answer longer than `limit`
// characters is cut there and the rest of its line discarded, so it cannot answer the next question.
#pragma once

#include <optional>
#include <string>

#include "runtime/bytes.h"

namespace kyv::auth {

// None at the end of input or when a stop signal came.
std::optional<std::wstring> prompt_line(std::wstring_view question, std::size_t limit);
// With echo off; the answer is held in wiping storage. When standard input is no terminal the question is shown
// and the answer is empty, nothing being read.
std::optional<ivra::SecretText> prompt_secret(std::wstring_view question, std::size_t limit);

}  // namespace kyv::auth
