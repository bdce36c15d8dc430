// What the sending side's modules need of the session: the outgoing queues for file requests and data chunks,
// their waits and flushes, the end of the requests, and the signal that tells the peer about an abort. The
// initiator driver binds it to the session adapter; tests put a small peer behind it.
//
// Offers answer false when the queue is full; the caller then waits (one bounded wait) and offers again. Once the
// port is closed an offer is dropped and reported as done.
#pragma once

#include <cstdint>
#include <memory>

#include "proto/session/session_event.h"

namespace kyv::driver::transfer::initiator {

class KyvdtiFile;
class KyvdtiDataChunk;

class KyvdtiSessionPort {
  public:
    virtual ~KyvdtiSessionPort() = default;

    // The request to pre-confirm a file, with the code the sending side attaches (0 none); `compare` sends the
    // modification time.
    virtual bool offer_pre_confirm_req(const KyvdtiFile& file, std::uint16_t code, bool compare) = 0;
    // The confirm request, with the file's digest when it has one; `with_attributes` reads and sends them.
    virtual bool offer_confirm_req(const KyvdtiFile& file, bool compare, bool with_attributes) = 0;
    virtual bool offer_abort_req(std::uint32_t file_seq, std::uint16_t reason) = 0;
    // Takes the chunk when there is room (it then leaves `chunk` empty).
    virtual bool offer_data_chunk(std::unique_ptr<KyvdtiDataChunk>& chunk, bool flush_now) = 0;
    virtual void flush_pre_confirm_requests() = 0;
    virtual void flush_confirm_requests() = 0;
    virtual void flush_abort_requests() = 0;
    virtual void flush_data_chunks() = 0;
    // One wait of at most 16 ms for room in the request queues.
    virtual void wait_request_space() = 0;
    // One wait of at most `usec` microseconds (0: 16 ms) for room in the data chunk queue.
    virtual void wait_data_chunk_space(std::uint32_t usec) = 0;
    // Flushes the request queues and, with `wait`, waits until they are sent or the transport failed.
    virtual void wait_file_requests_sent(bool wait) = 0;
    virtual void wait_data_chunks_sent() = 0;
    // The file requester's limits: files per bundle and bytes per bundle.
    virtual void apply_header_unit_size(std::uint32_t max_files, std::uint32_t header_block_size) = 0;
    // The generator's limits: the bytes the chunk queue holds and the largest chunk.
    virtual void set_data_chunk_capacity(std::uint64_t bytes) = 0;
    virtual void set_data_chunk_size_limit(std::uint32_t bytes) = 0;
    // For the session's unit-size optimizer: the range of a block type (1 header, 2 content) from the settings,
    // and the size a module applied.
    virtual void offer_unit_size_range(std::uint32_t min, std::uint32_t max, std::uint8_t block_type) = 0;
    virtual void offer_unit_size_in_use(std::uint32_t size, std::uint8_t block_type) = 0;
    // This side makes no further requests.
    virtual void close() = 0;
    virtual bool is_closed() = 0;
    virtual bool is_transport_failed() = 0;
    // A signal with the abort reason for the peer.
    virtual bool offer_signal(std::uint16_t reason) = 0;
    // Discards every queued message and tells the peer that no more come.
    virtual void abort_queues() = 0;
    // The session pauses while a question waits for the user.
    virtual void set_paused(bool paused) = 0;
};

}  // namespace kyv::driver::transfer::initiator
