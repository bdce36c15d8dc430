#include "driver/transfer/session/files_from_file.h"

#include <iostream>
#include <utility>

#include "runtime/charset.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace kyv::driver::transfer::session {
namespace {

constexpr std::size_t piece_size = 127;

bool is_standard_input(std::wstring_view path) {
    return path.size() == 1 && path[0] == L'-';
}

// One line without its end; false at the end of the stream with nothing read. The line is read in pieces of at
// most 127 bytes, and each piece ends at its first NUL.
bool read_line(std::istream& in, std::string& line) {
    line.clear();
    bool any = false;
    std::string piece;
    for (;;) {
        piece.clear();
        bool line_end = false;
        int c = 0;
        while (piece.size() < piece_size && (c = in.get()) != std::char_traits<char>::eof()) {
            any = true;
            if (c == '\r' || c == '\n') {
                line_end = true;
                break;
            }
            piece.push_back(static_cast<char>(c));
        }
        line.append(piece, 0, piece.find('\0'));  // up to the first NUL
        if (line_end || c == std::char_traits<char>::eof()) return any;
    }
}

}  // namespace

KyvdTransferFilesFromFile::KyvdTransferFilesFromFile(std::istream& in, std::wstring path)
    : path_(std::move(path)), in_(&in) {}

KyvdTransferFilesFromFile::KyvdTransferFilesFromFile(std::unique_ptr<std::ifstream> file, std::wstring path)
    : path_(std::move(path)), file_(std::move(file)), in_(file_.get()) {}

std::unique_ptr<KyvdTransferFilesFromFile> KyvdTransferFilesFromFile::open(const std::wstring& path) {
    if (is_standard_input(path)) return std::make_unique<KyvdTransferFilesFromFile>(std::cin, path);
    auto file = std::make_unique<std::ifstream>(ivra::text::to_system(path), std::ios::binary);
    if (!file->is_open()) {
        throw ivra::IvraFileNotFoundException(
            std::wstring(owner), ivra::format_printf(L"The files-from list '%ls' cannot be opened.", path));
    }
    return std::unique_ptr<KyvdTransferFilesFromFile>(new KyvdTransferFilesFromFile(std::move(file), path));
}

bool KyvdTransferFilesFromFile::has_next_path() {
    if (pending_.empty()) read_next_path();
    return !pending_.empty();
}

std::wstring KyvdTransferFilesFromFile::next_path() {
    if (!has_next_path()) throw ivra::IvraIllegalStateException(std::wstring(owner), L"No more path in the list.");
    return std::exchange(pending_, {});
}

void KyvdTransferFilesFromFile::read_next_path() {
    if (in_ == nullptr) throw ivra::IvraIllegalStateException(std::wstring(owner), L"The list is not open.");
    std::string line;
    while (pending_.empty() && read_line(*in_, line)) {
        if (line.empty()) continue;
        std::wstring path = ivra::string::from_host_bytes(line);
        if (!path.empty() && (path.front() == L'/' || path.front() == L'\\')) path.erase(0, 1);
        pending_ = std::move(path);
    }
}

std::wstring KyvdTransferFilesFromFile::strip_remote_prefix(std::wstring_view path) {
    if (!path.empty() && path.front() == L':') path.remove_prefix(1);
    return std::wstring(path);
}

}  // namespace kyv::driver::transfer::session
