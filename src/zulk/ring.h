// The data buffers of a session: one ring per direction, addressed by stream sequence. Sequence s lies at ring
// position (start + s - head) mod size. A ring begins at 1 MiB (or at its maximum when that is smaller) and grows
// once, straight to its maximum, when more than 512 KiB are outstanding; grown rings count against the
// instance's buffer budget and shrink back after 10 s of low use. Ring memory is not touched before it is used.
//
// Each buffer also owns a fixed array of 16,384 ranges: the gap list on the receive side, the retransmission list
// on the send side. Callers hold the instance lock around every function here.
#pragma once

#include <cstdint>
#include <memory>

#include "zulk/packet.h"

namespace kyv::zulk {

inline constexpr std::uint64_t initial_ring_size = 1'048'576;
inline constexpr std::uint64_t grow_threshold = 524'288;
inline constexpr std::uint64_t shrink_after_us = 10'000'000;
inline constexpr std::size_t range_capacity = 16'384;

// The instance's budget of grown rings: limit 0 means none.
struct BufferBudget {
    std::uint64_t limit = 0;
    std::uint64_t in_use = 0;
};

struct DataBuf {
    std::uint64_t size = 0;        // ring size in bytes
    std::uint64_t max = 0;         // the buffer maximum of the session's options
    std::uint64_t start = 0;       // ring position of the head
    std::uint64_t head = 0;        // first byte held (send: not acknowledged; receive: not read)
    std::uint64_t write_head = 0;  // end of the highest byte written
    std::uint64_t readable = 0;    // end of the gap-free data from the head
    std::uint64_t busy_time = 0;   // last time more than 512 KiB were ahead of the head
    bool grown = false;            // counted in the budget
    std::unique_ptr<std::uint8_t[]> ring;
    std::unique_ptr<Range[]> ranges;

    std::uint64_t base_size() const { return max < initial_ring_size ? max : initial_ring_size; }
    std::uint64_t held() const { return write_head - head; }
};

// Result codes of the functions below.
inline constexpr int buf_below_head = -1;
inline constexpr int buf_no_room = -2;
inline constexpr int buf_past_readable = -2;
inline constexpr int buf_grow_failed = -4;

int zulk_shm_malloc(DataBuf& buf, std::uint64_t max, std::uint64_t initial_seq, std::uint64_t now);
int zulk_write_data_buf(BufferBudget& budget, DataBuf& buf, const std::uint8_t* data, std::uint64_t seq,
                        std::uint64_t len, std::uint64_t now);
long zulk_read_data_buf(const DataBuf& buf, std::uint8_t* out, std::uint64_t seq, std::uint64_t len);
int zulk_free_data_buf(DataBuf& buf, std::uint64_t new_head);
int zulk_realloc_buf(DataBuf& buf, std::uint64_t new_size);
void zulk_shrink_data_buf(BufferBudget& budget, DataBuf& buf, std::uint64_t now);
int zulk_release_data_buf(BufferBudget& budget, DataBuf& buf);

}  // namespace kyv::zulk
