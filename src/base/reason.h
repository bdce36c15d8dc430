// Reason codes: the 16-bit status that ends every session, operation and file.
//   0x90xx authentication and negotiation, 0x9FFx aborts, 0xA0xx file conditions, 0xB0xx connection failures,
//   0xBFFx incompatibility and internal conditions, 0x2Cxx/0x2Fxx informational results of a file.
// Bit 15 set marks an error. Add codes here, in numeric order, under the name their meaning gives.
#pragma once

#include <cstdint>

namespace kyv {

enum class Reason : std::uint16_t {
    none = 0x0000,
    done_without_transfer = 0x0001,   // the destination already holds the file
    accepted_digest_needed = 0x2001,  // accepted from offset 0 once the source's digest is known
    accepted_if_overwrite_agreed = 0x2002,
    accepted_at_resume = 0x2003,
    accepted_at_resume_digest_needed = 0x2004,
    confirmed_at_resume = 0x2401,
    overwrite_declined = 0x2C04,
    not_newer = 0x2C08,
    unchanged = 0x2C0E,            // the destination is unchanged; the file counts as done
    non_regular_skipped = 0x2C10,  // a device or special file that this transfer does not send
    skipped = 0x2FFF,              // skipped by the application's file filter
    bad_file_chunk = 0x9005,       // a data chunk for no accepted file, of the wrong kind or offset
    request_failed = 0x9006,       // a file request could not be made
    listing_failed = 0x9007,       // a directory could not be listed, or its path is too long
    authentication_failed = 0x9008,
    negotiation_failed = 0x9009,               // "Negotiating a session with a remote server was failed."
    no_acceptable_server_credential = 0x900A,  // neither a certificate chain nor a host key was trusted
    peer_finished = 0x9FFA,                    // the peer sends no more messages
    unexpected_termination = 0x9FFC,           // the transfer ended with files in flight and no result
    application_aborted = 0x9FFD,              // a caught interrupt or termination signal ended the work
    ask_again = 0x9FFF,                        // the receiving side is busy: request the file again later
    file_not_found = 0xA001,
    access_denied = 0xA003,
    digest_mismatch = 0xA004,
    file_read_failed = 0xA008,
    directory_omitted = 0xA013,  // a source directory named without recursion
    document_root_refused = 0xAFFE,
    file_size_limit = 0xAFFF,
    server_busy = 0xB001,        // the server closed the connection before its Welcome
    connection_failed = 0xB002,  // resolving, setting up or connecting the transport failed
    not_permitted = 0xB802,
    feature_incompatible = 0xBFF8,  // "Feature is incompatible with the server."
    incompatible_protocol_version = 0xBFFA,
    internal_failure = 0xBFFB,  // an internal failure, or an exception without a code
    session_failure = 0xBFFC,   // the session ended under a running driver
    worker_exception = 0xFFFE,  // an exception without a code ended a worker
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
