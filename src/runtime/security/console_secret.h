// Reading a pass phrase from the console without echo. The library itself never prompts: callers that may ask the
// user call this.
#pragma once

#include <cstddef>

#include "runtime/bytes.h"

namespace ivra {

// With standard input a terminal: echo off, one line of at most capacity - 1 characters (cut at the line feed; the
// rest of a longer line stays in standard input), echo restored, a newline written, and 0 returned. -1, with `out`
// untouched, when standard input is not a terminal or the read ends without a line (end of input, a signal).
int read_console_input_without_echo(SecretText& out, std::size_t capacity);

}  // namespace ivra
