// What each reason means to the people who read it: the text that the library logs, the text that the programs
// print, and the exit status that a program ends with. One row per code; a code without a row has no text and ends
// a program with `exit_status::failure`.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/reason.h"

namespace kyv {

// Exit statuses of a command.
namespace exit_status {
inline constexpr std::uint8_t success = 0;
inline constexpr std::uint8_t partial = 21;  // a file too large for the destination
inline constexpr std::uint8_t connection = 71;
inline constexpr std::uint8_t authentication = 72;
inline constexpr std::uint8_t session = 73;
inline constexpr std::uint8_t negotiation = 79;
inline constexpr std::uint8_t failure = 90;
inline constexpr std::uint8_t internal = 91;
inline constexpr std::uint8_t aborted = 99;
}  // namespace exit_status

struct ReasonRow {
    Reason reason = Reason::none;
    std::wstring_view library_text;              // logged by the library; empty: nothing
    std::wstring_view program_text;              // printed by the programs; empty: nothing
    std::uint8_t status = exit_status::failure;  // the exit status
    bool success_in_sync = false;                // ends a synchronisation with success
};

// In numeric order.
inline constexpr ReasonRow reason_rows[] = {
    {.reason = Reason::none, .status = exit_status::success},
    {.reason = Reason::authentication_required,
     .library_text = L"Authentication is required.",
     .program_text = L"Authentication required",
     .status = exit_status::authentication},
    {.reason = Reason::authentication_failed,
     .library_text = L"Authentication was failed.",
     .program_text = L"Authentication failed",
     .status = exit_status::authentication},
    {.reason = Reason::negotiation_failed,
     .library_text = L"Negotiating a session with a remote server was failed.",
     .program_text = L"Negotiation failed about running configuration",
     .status = exit_status::negotiation},
    {.reason = Reason::no_acceptable_server_credential,
     .library_text = L"Key exchange between client and server is required.",
     .program_text = L"Key exchange required",
     .status = exit_status::negotiation},
    {.reason = Reason::application_aborted,
     .library_text = L"Application was aborted.",
     .program_text = L"Application aborted",
     .status = exit_status::aborted},
    {.reason = Reason::session_aborted,
     .library_text = L"Session was aborted.",
     .program_text = L"Session aborted",
     .status = exit_status::aborted},
    {.reason = Reason::file_not_found,
     .library_text = L"File is not found.",
     .program_text = L"No such file or directory"},
    {.reason = Reason::file_exists, .library_text = L"File already exists.", .program_text = L"File already exists"},
    {.reason = Reason::is_a_directory, .library_text = L"File is directory.", .program_text = L"File is directory"},
    {.reason = Reason::not_a_directory,
     .library_text = L"File is not directory.",
     .program_text = L"File is not directory"},
    {.reason = Reason::same_file,
     .library_text = L"Files are the same file.",
     .program_text = L"Files are same (ident)"},
    {.reason = Reason::cannot_overwrite_directory,
     .library_text = L"Cannot overwrite directory.",
     .program_text = L"cannot overwrite directory"},
    {.reason = Reason::cannot_overwrite_non_directory,
     .library_text = L"Cannot overwrite non-directory.",
     .program_text = L"cannot overwrite non-directory"},
    {.reason = Reason::directory_omitted, .success_in_sync = true},
    {.reason = Reason::dangling_symlink,
     .library_text = L"Cannot write through dangling symlink.",
     .program_text = L"cannot write through dangling symlink"},
    {.reason = Reason::file_too_large, .status = exit_status::partial},
    {.reason = Reason::server_busy,
     .library_text = L"Connecting to a remote server was failed.",
     .status = exit_status::connection},
    {.reason = Reason::connection_failed,
     .library_text = L"Connecting to a remote server was failed.",
     .status = exit_status::connection},
    {.reason = Reason::feature_incompatible,
     .library_text = L"Feature is incompatible with the server.",
     .program_text = L"Feature incompatible",
     .status = exit_status::negotiation},
    {.reason = Reason::incompatible_protocol_version,
     .library_text = L"Protocol version is incompatible with the server.",
     .program_text = L"Protocol version incompatible",
     .status = exit_status::negotiation},
    {.reason = Reason::internal_failure, .status = exit_status::internal},
    {.reason = Reason::session_failure, .program_text = L"Connection unavailable", .status = exit_status::session},
};

// The row of `reason`; nullptr for a code without one.
constexpr const ReasonRow* reason_row(std::uint16_t reason) noexcept {
    for (const ReasonRow& row : reason_rows)
        if (code(row.reason) == reason) return &row;
    return nullptr;
}

// The exit status that `reason` ends a program with.
constexpr std::uint8_t reason_exit_status(std::uint16_t reason, bool sync) noexcept {
    const ReasonRow* row = reason_row(reason);
    if (row == nullptr) return exit_status::failure;
    return sync && row->success_in_sync ? exit_status::success : row->status;
}

}  // namespace kyv
