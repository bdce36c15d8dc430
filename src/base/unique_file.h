// Names that no other run or process uses at the same time (the lock file of a multi-run recording, the files of
// an operation callback): prefix, local time to the millisecond, process id and suffix, claimed by creating the
// file exclusively. One attempt per call; callers repeat when the name was taken.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace kyv {

struct KyvuUniqueFileGenerator {
    static constexpr std::wstring_view class_name = L"_kyv::util::KyvuUniqueFileGenerator";

    // Creates PREFIX yyyyMMdd_HHmmss_mmm.PID SUFFIX (and ".lock" after it, read-only, when `lock` is set) in
    // `directory` (made with its parents when missing; empty for the current directory) and returns the name
    // without the directory and without ".lock"; empty when a file of that name already exists. Failures raise
    // IvraIOException or IvraStdException naming the purpose.
    static std::wstring generate(const std::wstring& directory, std::wstring_view prefix, std::wstring_view suffix,
                                 std::wstring_view purpose, bool lock);

    static std::wstring compose_name(std::wstring_view prefix, const std::tm& local, unsigned milliseconds,
                                     std::uint32_t process_id, std::wstring_view suffix);
};

}  // namespace kyv
