// The console streams. One writer owns each of standard output and standard error: every line that the programs,
// the log and the output sinks print goes through it whole, so lines of different threads never mix. Text is
// written as UTF-8; a long line is never dropped or cut.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ivra {

enum class ConsoleStream { out, err };

// Writes the text (no newline added) and reports whether all of it was written.
bool console_write(ConsoleStream stream, std::wstring_view text);
bool console_write_bytes(ConsoleStream stream, std::string_view utf8);

// Writes a prompt to the terminal, else as it stands to standard output, under the lock of standard output.
// 0 or -1.
int console_write_prompt(std::wstring_view text);

// The most characters an answer keeps; the rest of a longer line stays in standard input.
inline constexpr std::size_t console_answer_limit = 99;

// One answer from standard input, a line without its line end; nullopt at the end of input or when a stop
// signal came (both mean no). With `hide_input` the terminal does not echo it, echo comes back however the wait
// ends, and a newline goes to the terminal for the Enter that was not shown. The answer is the only copy left of
// what was typed: the caller of a hidden read wipes it.
std::optional<std::wstring> console_read_line(bool hide_input = false);

// UTF-8 bytes of an answer as text, decoded a character at a time into room taken once; every byte of `bytes` (which
// is left empty) and of each decoded piece is wiped, so that a typed secret leaves no copy in freed memory.
std::wstring decode_wiping(std::string& bytes);

// Writes the prompt as console_write_prompt does and reads the answer as console_read_line does, holding the lock
// of standard output from the prompt to the end of the answer, so that no other thread's line lands in between.
std::optional<std::wstring> console_ask(std::wstring_view prompt, bool hide_input = false);

// While muted, the log's console writers print nothing (the programs' own output still does).
void set_console_log_muted(bool muted) noexcept;
bool console_log_muted() noexcept;

}  // namespace ivra
