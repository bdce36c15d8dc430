// A buffer between a TLS connection and its socket, on the service thread alone.
//
// Reading: without it the TLS layer asks the socket for each record in two reads, its header and then its body, and
// the library polls the socket again before each record: a poll and two reads for every 16 KiB. The buffer takes
// what the socket holds, up to its size, in one read and hands it out as the TLS layer asks. What it holds is
// invisible to the library's poll, so after each round of the library's service the service thread has the library
// read again while a connection's buffer holds bytes (Service::read_buffered).
//
// Writing: a frame of 128 KiB leaves the TLS layer as 8 records, each its own write to the socket. While a frame is
// gathered the records collect in the buffer and leave in one write when the gathering ends. What the socket does not
// take then stays in the buffer, ahead of anything written later, until a flush gets it out.
#pragma once

#include <openssl/types.h>

#include <cstddef>

namespace kyv::zulk::ws {

class TlsBuffer;

// Puts a buffer between `ssl` and its socket; the buffer belongs to the connection and goes with it. Null when it
// could not be made, and the connection then reads and writes as it did.
TlsBuffer* add_tls_buffer(SSL* ssl);

// The bytes read from the socket that the TLS layer has not yet taken.
std::size_t buffered(const TlsBuffer& buffer) noexcept;

enum class Flush { done, waiting, failed };

// Gathers what the TLS layer writes until end_gathering, which then writes it out as far as the socket takes it.
void begin_gathering(TlsBuffer& buffer) noexcept;
Flush end_gathering(TlsBuffer& buffer) noexcept;
// Writes out what a gathering left, as far as the socket takes it.
Flush flush(TlsBuffer& buffer) noexcept;

}  // namespace kyv::zulk::ws
