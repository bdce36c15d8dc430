#include "driver/transfer/common/transfer_console.h"

#include <atomic>

#include "base/terminal_logger.h"

namespace kyv::driver::transfer {

namespace {

// The terminal logger: it owns the console streams and the progress line.
class TerminalConsole final : public TransferConsole {
  public:
    std::int32_t width() override { return get_console_width(); }
    void write(std::wstring_view text, bool to_stderr, Draw draw) override {
        switch (draw) {
            case Draw::first:
                KyvTerminalLogger::write(text, to_stderr, true, false, false);
                break;
            case Draw::replace:
                KyvTerminalLogger::write(text, to_stderr, false, true, false);
                break;
            case Draw::final:
                KyvTerminalLogger::write(text, to_stderr, false, false, true);
                break;
            case Draw::line:
                KyvTerminalLogger::print_text(to_stderr, text);
                break;
        }
    }
    bool hold_line() override { return KyvTerminalLogger::hold_line(); }
    void release_line(bool held) override { KyvTerminalLogger::release_line(held); }
};

TerminalConsole terminal_console;
std::atomic<TransferConsole*> installed{nullptr};

std::wstring& saved_program_name() {
    static std::wstring name;  // set once, before any transfer thread starts
    return name;
}

}  // namespace

TransferConsole& process_console() {
    TransferConsole* console = installed.load(std::memory_order_acquire);
    return console != nullptr ? *console : terminal_console;
}

void set_process_console(TransferConsole* console) noexcept {
    installed.store(console, std::memory_order_release);
}

void set_program_name(std::wstring name) {
    saved_program_name() = std::move(name);
}

const std::wstring& program_name() noexcept {
    return saved_program_name();
}

std::wstring printable_name(std::wstring_view name) {
    std::wstring text(name);
    for (wchar_t& c : text) {
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) c = L'?';
    }
    return text;
}

}  // namespace kyv::driver::transfer
