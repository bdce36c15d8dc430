// Reason codes: the 16-bit status that ends every session, operation and file.
//   0x90xx authentication and negotiation, 0x9FFx aborts, 0xA0xx file conditions, 0xB0xx connection failures,
//   0xBFFx incompatibility and internal conditions, 0x2Cxx/0x2Fxx informational results of a file.
// Bit 15 set marks an error. Add codes here, in numeric order, under the name their meaning gives.
#pragma once

#include <cstdint>

namespace kyv {

enum class Reason : std::uint16_t {
    none = 0x0000,
    unexpected_file = 0x9005,  // data or a request for a file that is not expected in that state
    authentication_failed = 0x9008,
    negotiation_failed = 0x9009,               // "Negotiating a session with a remote server was failed."
    no_acceptable_server_credential = 0x900A,  // neither a certificate chain nor a host key was trusted
    peer_finished = 0x9FFA,                    // the peer sends no more messages
    application_aborted = 0x9FFD,              // a caught interrupt or termination signal ended the work
    ask_again = 0x9FFF,                        // no room now: the request is to be sent again
    file_not_found = 0xA001,                   // "File is not found."
    access_denied = 0xA003,                    // refused path, or a security error
    digest_mismatch = 0xA004,
    not_a_directory = 0xA00A,  // "File is not directory."
    cannot_overwrite_non_directory = 0xA011,
    multiple_sources_not_to_directory = 0xA012,
    single_source_directory_not_recursive = 0xA013,
    server_busy = 0xB001,           // the server closed the connection before its Welcome
    connection_failed = 0xB002,     // resolving, setting up or connecting the transport failed
    feature_incompatible = 0xBFF8,  // "Feature is incompatible with the server."
    incompatible_protocol_version = 0xBFFA,
    internal_failure = 0xBFFB,  // an internal failure, or an exception without a code
    session_failure = 0xBFFC,   // the session ended under a running driver
    internal_inconsistency = 0xBFFF,
    worker_exception = 0xFFFE,  // an exception without a code ended a worker
    // Names for further codes are added as the layers that use them are built.
};

constexpr std::uint16_t code(Reason reason) noexcept {
    return static_cast<std::uint16_t>(reason);
}
constexpr bool is_error(Reason reason) noexcept {
    return (code(reason) & 0x8000) != 0;
}

}  // namespace kyv
