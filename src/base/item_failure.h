// What the reason of one failed entry (a file of a copy, an item of a remote operation) means, for the console
// line that names the entry: its own text, else the program's summary text of the reason, else "Failed".
#pragma once

#include <cstdint>
#include <string_view>

#include "base/reason.h"
#include "base/reason_table.h"

namespace kyv {

constexpr std::wstring_view item_failure_text(std::uint16_t reason) noexcept {
    switch (reason) {
        case code(Reason::unexpected_file):
            return L"Unexpected file or data";
        case code(Reason::file_not_found):
            return L"No such file or directory";
        case code(Reason::file_exists):
            return L"File already exists";
        case code(Reason::access_denied):
            return L"Access denied";
        case code(Reason::digest_mismatch):
            return L"Digest mismatch";
        case code(Reason::directory_not_created):
            return L"Directory not created";
        case code(Reason::symlink_not_created):
            return L"Symbolic link not created";
        case code(Reason::file_read_failed):
            return L"File not read";
        case code(Reason::is_a_directory):
            return L"File is directory";
        case code(Reason::not_a_directory):
            return L"File is not directory";
        case code(Reason::entry_not_deleted):
            return L"File not deleted";
        case code(Reason::rename_failed):
            return L"File not renamed";
        case code(Reason::attributes_change_failed):
            return L"Attributes not changed";
        case code(Reason::directory_not_made):
            return L"Directory not created";
        case code(Reason::cannot_overwrite_directory):
            return L"cannot overwrite directory";
        case code(Reason::cannot_overwrite_non_directory):
            return L"cannot overwrite non-directory";
        case code(Reason::temp_file_conflict):
            return L"Temporary file in the way";
        case code(Reason::temp_file_not_placed):
            return L"Temporary file not put in place";
        case code(Reason::device_not_created):
            return L"Device file not created";
        case code(Reason::special_not_created):
            return L"Special file not created";
        case code(Reason::directory_not_empty):
            return L"Directory not empty";
        case code(Reason::dangling_symlink):
            return L"cannot write through dangling symlink";
        case code(Reason::source_time_missing):
            return L"No modification time from the source";
        case code(Reason::document_root_refused):
            return L"Refused by the document root";
        case code(Reason::file_too_large):
            return L"File too large";
        case code(Reason::not_permitted):
            return L"Operation not permitted";
        default:
            if (const ReasonRow* row = reason_row(reason); row != nullptr && !row->program_text.empty())
                return row->program_text;
            return L"Failed";
    }
}

}  // namespace kyv
