// A channel between a TLS connection and its socket, with a thread of its own for the socket's reads and writes, so
// that the library's service thread, which encrypts, decrypts and frames for all its connections, spends none of its
// time in the kernel copying bytes to and from the socket.
//
// Reading: the channel's thread reads what the socket holds, up to the room in its ring, and the TLS layer takes from
// the ring as it asks (without the ring OpenSSL would read each record of 16 KiB in two reads). The library must not
// poll the socket itself: it would wake as soon as bytes arrive, before the channel's thread has read them. So the
// channel puts an event of its own under the connection's descriptor, and the library polls that: it is readable
// while the ring holds bytes, or once the socket has ended or failed, and always writable.
//
// Writing: the records that the TLS layer writes go into a second ring, and the channel's thread writes as many as it
// holds in one write. As the library's descriptor is always writable, the service writes a frame only while the queue
// has room for it (queue_room); else the channel wakes the service once it has. The channel keeps a descriptor of its
// own for the socket, so that the connection stays open until the last queued byte has left, or been given up, even
// after the library has closed its descriptor: it gives up when the socket takes nothing for as long as an orderly
// close waits, or at once when the connection is dropped.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace kyv::zulk::ws {

class TlsBuffer;

// Puts a channel between `ssl` and its socket; the channel belongs to the connection and goes with it. `wake` wakes
// the service thread; the channel's thread calls it, outside the channel's lock, when the room that the service
// waits for is free and when a write to the socket fails. Null when the channel could not be made, and the connection
// then reads and writes as it did.
std::shared_ptr<TlsBuffer> add_tls_buffer(SSL* ssl, std::function<void()> wake);

struct ChannelReads {
    std::size_t held = 0;     // read from the socket and not yet taken by the TLS layer
    std::uint64_t taken = 0;  // taken by the TLS layer so far
};
ChannelReads channel_reads(TlsBuffer& buffer) noexcept;

// From now on the channel also wakes the service each time it has read from the socket, and when the socket ends:
// for a connection whose frames the service reads itself, not the library at its poll.
void wake_on_reads(TlsBuffer& buffer) noexcept;

enum class Queue { ready, waiting, failed };

// Whether the write queue has room for `bytes` more (0: whether it is empty): `waiting` asks the channel to wake the
// service once it has; `failed` once a write to the socket failed.
Queue queue_room(TlsBuffer& buffer, std::size_t bytes) noexcept;

// What the write queue holds: bytes that the TLS layer has written and the socket has not yet taken.
std::size_t queued(TlsBuffer& buffer) noexcept;

// The connection is dropped: what is queued goes nowhere.
void discard_queue(TlsBuffer& buffer) noexcept;

// The channel's own descriptor of the socket, for its statistics; -1 once the channel has ended.
int socket_of(TlsBuffer& buffer) noexcept;

}  // namespace kyv::zulk::ws
