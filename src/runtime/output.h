// Output sinks: where record lines and the programs' results go, apart from the log. A sink writes each text to
// its primary file and, when one is set, its secondary file; without a primary file it writes to standard output
// when its console flag is set, and nowhere otherwise. Texts are written unchanged, each whole: a long line is never
// dropped or cut. Nothing here throws on a full or missing file.
//
//   ivra::output_println(sink, L"_kyv::_cli::KyvCLIReport", L"TARGET %ls", target);   // null: the default sink
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/log.h"
#include "runtime/log_file.h"

namespace ivra {

class OutputSink {
  public:
    // A sink that writes to the console.
    OutputSink() = default;
    explicit OutputSink(std::unique_ptr<LogFile> primary, std::unique_ptr<LogFile> secondary = {})
        : console_(false), primary_(std::move(primary)), secondary_(std::move(secondary)) {}
    OutputSink(const OutputSink&) = delete;
    OutputSink& operator=(const OutputSink&) = delete;

    // To the primary and secondary files, else to the console when the console flag is set.
    void write(std::wstring_view text);
    // To the primary file only, else to the console when the console flag is set.
    void write_primary(std::wstring_view text);

    // (Re)opens the primary file, truncating it; a primary file of the same path stays as it is. The secondary file
    // is closed and console output switched off. False (and nothing changed) when the file cannot be opened.
    bool open_primary(const std::wstring& path);
    void set_secondary(std::unique_ptr<LogFile> secondary);
    // Closes both files and writes to the console again.
    void close_files();
    void set_console(bool on);
    bool has_primary() const;

  private:
    mutable std::mutex mutex_;  // guards the members below; each file has its own mutex for its writes
    bool console_ = true;
    std::unique_ptr<LogFile> primary_;
    std::unique_ptr<LogFile> secondary_;
};

// A sink writing to a file opened for appending ("-" standard output, "!" standard error); null when the file cannot
// be opened.
std::unique_ptr<OutputSink> output_open(const std::wstring& path, const std::optional<LogRotation>& rotation = {},
                                        bool check_every_write = true, bool no_rotation = false);

// The process's default sink, which a null sink means; it starts on the console.
OutputSink& default_output_sink();
// Reopens the default sink's primary file, truncating it; an empty name means "_kyv.out".
bool output_open_default(std::wstring_view name = {});
// Closes both files of the default sink and switches it to the console.
void output_close_default();

namespace detail {
void output_write(OutputSink* sink, std::wstring_view text) noexcept;
void output_write_primary(OutputSink* sink, std::wstring_view text) noexcept;
}  // namespace detail

// The formatted text and a newline.
template <class... Args>
void output_println(OutputSink* sink, std::wstring_view /*owner*/, LogFormat format, const Args&... args) noexcept {
    detail::output_write(sink, detail::log_text(format.text(), args...) + L'\n');
}
// The formatted text alone.
template <class... Args>
void output_print(OutputSink* sink, std::wstring_view /*owner*/, LogFormat format, const Args&... args) noexcept {
    detail::output_write(sink, detail::log_text(format.text(), args...));
}
// A progress line: a carriage return, then the text, no newline.
template <class... Args>
void output_print_progress(OutputSink* sink, std::wstring_view /*owner*/, LogFormat format,
                           const Args&... args) noexcept {
    detail::output_write(sink, L'\r' + detail::log_text(format.text(), args...));
}
// The formatted text and a newline to the primary file (or the console); nothing for a null sink.
template <class... Args>
void output_println_primary(OutputSink* sink, std::wstring_view /*owner*/, LogFormat format,
                            const Args&... args) noexcept {
    if (sink == nullptr) return;
    detail::output_write_primary(sink, detail::log_text(format.text(), args...) + L'\n');
}

}  // namespace ivra
