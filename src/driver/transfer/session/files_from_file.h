// A files-from list: one source path per line, in the host code page. A line ends at CR or LF, empty lines are
// skipped, one leading "/" or "\" is dropped so that every path is relative to the source directory, and a NUL
// byte ends the 127-byte piece of the line that it stands in. The last line needs no line end.
#pragma once

#include <fstream>
#include <istream>
#include <memory>
#include <string>
#include <string_view>

namespace kyv::driver::transfer::session {

class KyvdTransferFilesFromFile {
  public:
    static constexpr std::wstring_view owner = L"_kyv::driver::transfer::session::KyvdTransferFilesFromFile";

    // "-" (in any case) reads standard input; another path that cannot be opened: IvraFileNotFoundException.
    static std::unique_ptr<KyvdTransferFilesFromFile> open(const std::wstring& path);
    // For a list that is already open, as the tests give one.
    explicit KyvdTransferFilesFromFile(std::istream& in, std::wstring path = {});

    KyvdTransferFilesFromFile(const KyvdTransferFilesFromFile&) = delete;
    KyvdTransferFilesFromFile& operator=(const KyvdTransferFilesFromFile&) = delete;

    const std::wstring& path() const noexcept { return path_; }
    // Reads ahead when no path is pending.
    bool has_next_path();
    // The pending path; none: IvraIllegalStateException.
    std::wstring next_path();

    // Without its first character when that is ':'.
    static std::wstring strip_remote_prefix(std::wstring_view path);

  private:
    KyvdTransferFilesFromFile(std::unique_ptr<std::ifstream> file, std::wstring path);
    void read_next_path();

    std::wstring path_;
    std::unique_ptr<std::ifstream> file_;  // none for standard input or a given stream
    std::istream* in_ = nullptr;
    std::wstring pending_;
};

}  // namespace kyv::driver::transfer::session
