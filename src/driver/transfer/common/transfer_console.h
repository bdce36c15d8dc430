// Where a transfer's console lines go: progress lines drawn in place, final lines, messages and questions. The
// process's console is the terminal logger; tests install their own to see what would be drawn.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kyv::driver::transfer {

class TransferConsole {
  public:
    enum class Draw : std::uint8_t {
        first,    // a progress line drawn at the cursor
        replace,  // a progress line replacing the one shown
        final,    // the last state of a progress line, ended with a newline
        line,     // a plain line (after ending a shown progress line)
    };
    virtual ~TransferConsole() = default;
    // Columns of the terminal on standard output; 0 when it is no terminal.
    virtual std::int32_t width() = 0;
    // Writes a finished text; it is never read as a format.
    virtual void write(std::wstring_view text, bool to_stderr, Draw draw) = 0;
    // A question takes the line (ending a shown progress line) while it waits, and gives it back.
    virtual bool hold_line() = 0;
    virtual void release_line(bool held) = 0;
};

// The process's console; set_process_console replaces it (null: the terminal logger again). The console set
// must outlive its use.
TransferConsole& process_console();
void set_process_console(TransferConsole* console) noexcept;

// The program's name as it was started, which a transfer's own messages on the console begin with.
void set_program_name(std::wstring name);
const std::wstring& program_name() noexcept;

// A name from a peer or a disk, fit for one console or log line: control characters become "?".
std::wstring printable_name(std::wstring_view name);

}  // namespace kyv::driver::transfer
