// Reason codes: the 16-bit status that ends every session, operation and file.
//   0x90xx authentication and negotiation, 0x9FFx aborts, 0xA0xx file conditions, 0xB0xx connection failures,
//   0xBFFx incompatibility and internal conditions, 0x2Cxx/0x2Fxx informational results of a file.
// Bit 15 set marks an error. Add codes here, in numeric order, under the name their meaning gives.
#pragma once

#include <cstdint>

namespace kyv {

enum class Reason : std::uint16_t {
    none = 0x0000,
    transfer_not_needed = 0x0001,        // a previous run finished the file: it completes without transfer
    done_without_transfer = 0x0001,      // the destination already holds the file
    accepted_compare_digests = 0x2001,   // accepted; the destination's digest is compared with the source's
    accepted_digest_needed = 0x2001,     // accepted from offset 0 once the source's digest is known
    overwrite_confirm_at_peer = 0x2002,  // the sending side asks its user before overwriting
    accepted_if_overwrite_agreed = 0x2002,
    resume_confirmed = 0x2003,  // resumed from the position without an integrity check
    accepted_at_resume = 0x2003,
    resume_with_check = 0x2004,  // resumed once the digests of the first bytes agree
    accepted_at_resume_digest_needed = 0x2004,
    resume_data_follows = 0x2401,  // data follows from the resume position
    confirmed_at_resume = 0x2401,
    skipped_not_newer = 0x2C01,
    attributes_not_changed = 0x2C01,  // a remote change of attributes left the file as it was
    skipped_identical = 0x2C02,
    declined_by_user = 0x2C03,  // a remote operation's confirmation answered no
    skipped_user_declined = 0x2C04,
    overwrite_declined = 0x2C04,
    directory_not_made = 0x2C05,  // a remote make-directory could not make the directory
    skipped_mtime_rule = 0x2C06,
    skipped_size_rule = 0x2C07,
    skipped_same_mtime_size = 0x2C08,
    not_newer = 0x2C08,
    skipped_new_ignored = 0x2C09,
    skipped_existing_ignored = 0x2C0A,
    skipped_not_regular = 0x2C0B,
    excluded_entry_deleted = 0x2C0C,
    already_exists = 0x2C0E,
    unchanged = 0x2C0E,  // the destination is unchanged; the file counts as done
    skipped_mtime_size_pair = 0x2C0F,
    non_regular_skipped = 0x2C10,  // a device or special file that this transfer does not send
    conflicting_entry_deleted = 0x2FFC,
    skipped_by_application = 0x2FFF,
    skipped = 0x2FFF,          // skipped by the application's file filter
    unexpected_file = 0x9005,  // data or a request for a file that is not expected in that state
    bad_file_chunk = 0x9005,   // a data chunk for no accepted file, of the wrong kind or offset
    request_failed = 0x9006,   // a file request could not be made
    listing_failed = 0x9007,   // a directory could not be listed, or its path is too long
    authentication_required = 0x9004,
    authentication_failed = 0x9008,
    negotiation_failed = 0x9009,               // "Negotiating a session with a remote server was failed."
    no_acceptable_server_credential = 0x900A,  // neither a certificate chain nor a host key was trusted
    peer_finished = 0x9FFA,                    // the peer sends no more messages
    unfinished_files = 0x9FFC,                 // the transfer ended with files still in flight
    unexpected_termination = 0x9FFC,           // the transfer ended with files in flight and no result
    application_aborted = 0x9FFD,              // a caught interrupt or termination signal ended the work
    session_aborted = 0x9FFE,
    ask_again = 0x9FFF,  // no room now: the request is to be sent again
    file_not_found = 0xA001,
    file_exists = 0xA002,
    access_denied = 0xA003,  // refused path, or a security error
    digest_mismatch = 0xA004,
    directory_not_created = 0xA006,
    symlink_not_created = 0xA007,
    file_read_failed = 0xA008,
    is_a_directory = 0xA009,
    not_a_directory = 0xA00A,  // "File is not directory."
    rename_failed = 0xA00B,    // a remote rename could not move the file
    entry_not_deleted = 0xA00C,
    same_file = 0xA00D,  // the destination is the source itself
    attributes_change_failed = 0xA00F,
    cannot_overwrite_directory = 0xA010,
    cannot_overwrite_non_directory = 0xA011,
    multiple_sources_not_to_directory = 0xA012,
    directory_omitted = 0xA013,                      // a source directory named without recursion
    single_source_directory_not_recursive = 0xA013,  // also a source directory the walk omits; success in sync modes
    temp_file_conflict = 0xA014,
    temp_file_not_placed = 0xA015,
    device_not_created = 0xA016,
    special_not_created = 0xA017,
    directory_not_empty = 0xA018,
    dangling_symlink = 0xA019,  // "Cannot write through dangling symlink."
    source_time_missing = 0xAFFD,
    document_root_refused = 0xAFFE,
    file_too_large = 0xAFFF,
    file_size_limit = 0xAFFF,
    server_busy = 0xB001,        // the server closed the connection before its Welcome
    connection_failed = 0xB002,  // resolving, setting up or connecting the transport failed
    not_permitted = 0xB802,
    feature_incompatible = 0xBFF8,  // "Feature is incompatible with the server."
    incompatible_protocol_version = 0xBFFA,
    internal_failure = 0xBFFB,  // an internal failure, or an exception without a code
    session_failure = 0xBFFC,   // the session ended under a running driver
    internal_inconsistency = 0xBFFF,
    worker_exception = 0xFFFE,  // an exception without a code ended a worker; no sync rule hit
    refused = 0xFFFF,           // the document root refuses a path for another reason
    // Names for further codes are added as the layers that use them are built.
};

constexpr std::uint16_t code(Reason reason) noexcept {
    return static_cast<std::uint16_t>(reason);
}
constexpr bool is_error(Reason reason) noexcept {
    return (code(reason) & 0x8000) != 0;
}

}  // namespace kyv
