/*
 * Stores stream bytes in a ring and turns sequence numbers into ring positions. Writing may leave
 * gaps, reading copies without consuming, and freeing moves the head to make room, so a reader has
 * to free what it has read. The functions keep head <= readable <= write_head, with at most size
 * bytes between head and write_head. Growing and shrinking both copy the held bytes into a new
 * ring, and the grown flag ties each charge to the budget to one later credit.
 */
#include "zulk/ring.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "zulk/env.h"

namespace kyv::zulk {

namespace {

// Leaves the memory uninitialised and turns a failed allocation into null, so that callers can
// answer with a result code.
std::unique_ptr<std::uint8_t[]> allocate_ring(std::uint64_t size) {
    try {
        return std::make_unique_for_overwrite<std::uint8_t[]>(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Copies len bytes between the ring position pos and a flat buffer, wrapping at the ring's end.
void copy_in(DataBuf& buf, std::uint64_t pos, const std::uint8_t* data, std::uint64_t len) {
    // The first part ends at the ring's end and the rest goes to its beginning: at position
    // 1,048,000 of 1,048,576, 1,236 bytes split into 576 and 660. Needs pos < size and len <=
    // size.
    const std::uint64_t first = std::min(len, buf.size - pos);
    std::memcpy(buf.ring.get() + pos, data, first);
    std::memcpy(buf.ring.get(), data + first, len - first);
}
void copy_out(const DataBuf& buf, std::uint64_t pos, std::uint8_t* out, std::uint64_t len) {
    const std::uint64_t first = std::min(len, buf.size - pos);
    std::memcpy(out, buf.ring.get() + pos, first);
    std::memcpy(out + first, buf.ring.get(), len - first);
}

}  // namespace

int zulk_shm_malloc(DataBuf& buf, std::uint64_t max, std::uint64_t initial_seq, std::uint64_t now) {
    // At least 1, because positions are taken modulo the ring size.
    buf.max = std::max<std::uint64_t>(max, 1);
    buf.size = buf.base_size();
    buf.ring = allocate_ring(buf.size);
    try {
        buf.ranges = std::make_unique_for_overwrite<Range[]>(range_capacity);
    } catch (const std::bad_alloc&) {
        buf.ranges = nullptr;
    }
    if (!buf.ring || !buf.ranges) {
        zulk_print_message(data_buf_module, L"data_buf init failed");
        return -1;
    }
    zulk_verbose_message(data_buf_module, L"zulk_shm_malloc: data_buf = %p, shmid = %llu",
                         static_cast<const void*>(&buf), 0ull);
    buf.start = 0;
    // Three equal positions mean an empty buffer.
    buf.head = buf.write_head = buf.readable = initial_seq;
    buf.busy_time = now;
    buf.grown = false;
    return 0;
}

int zulk_write_data_buf(BufferBudget& budget, DataBuf& buf, const std::uint8_t* data, std::uint64_t seq,
                        std::uint64_t len, std::uint64_t now) {
    if (seq < buf.head) return buf_below_head;
    const std::uint64_t end = seq + len;
    // Measured from the head to the end of this write, gaps included, not by the length written.
    // If the budget refuses growth, writing goes on in the present ring until that is full.
    if (end - buf.head > grow_threshold) {
        buf.busy_time = now;
        // Grow only when the maximum is larger than the ring, and only once.
        if (!buf.grown && buf.max > buf.size && (budget.limit == 0 || budget.in_use + buf.max < budget.limit)) {
            if (zulk_realloc_buf(buf, buf.max) != 0) return buf_grow_failed;
            buf.grown = true;
            budget.in_use += buf.max;
            zulk_verbose_message(data_buf_module, L"inc: instance->data_buf_limit_bytes = %llu", budget.in_use);
        }
    }
    // Checked after any growth; it ensures that the copy cannot run over bytes still held.
    if (end - buf.head > buf.size) return buf_no_room;
    // With start 1,000,000, an offset of 100,000 and a ring of 1,048,576 bytes, the position is
    // 51,424.
    copy_in(buf, (buf.start + (seq - buf.head)) % buf.size, data, len);
    // Moves only to the end of this write; zulk_receive_data_packet carries it over data stored
    // earlier behind a closed gap.
    if (seq == buf.readable) buf.readable = end;
    if (end > buf.write_head) buf.write_head = end;
    return 0;
}

// Returns the bytes copied, which may be fewer than len because reading stops at the first gap.
long zulk_read_data_buf(const DataBuf& buf, std::uint8_t* out, std::uint64_t seq, std::uint64_t len) {
    if (seq < buf.head) return -1;
    if (seq >= buf.readable) return -2;
    const std::uint64_t n = std::min(len, buf.readable - seq);
    copy_out(buf, (buf.start + (seq - buf.head)) % buf.size, out, n);
    return static_cast<long>(n);
}

int zulk_free_data_buf(DataBuf& buf, std::uint64_t new_head) {
    if (new_head <= buf.head) return -1;
    if (new_head > buf.write_head) return -2;
    buf.start = (buf.start + (new_head - buf.head)) % buf.size;
    buf.head = new_head;
    // Freeing past a gap takes readable along, so it never falls behind the head.
    if (buf.readable < new_head) buf.readable = new_head;
    return 0;
}

// Lays the held bytes out from position 0 of the new ring, joining the two parts of a wrapped
// ring. On failure the old ring stays in use unchanged.
int zulk_realloc_buf(DataBuf& buf, std::uint64_t new_size) {
    const std::uint64_t len = buf.held();
    zulk_verbose_message(data_buf_module, L"zulk_realloc_buf: new_buf_size = %llu, len = %llu", new_size, len);
    if (new_size < len) return -1;
    auto ring = allocate_ring(new_size);
    if (!ring) return -1;
    const std::uint64_t first = std::min(len, buf.size - buf.start);
    std::memcpy(ring.get(), buf.ring.get() + buf.start, first);
    std::memcpy(ring.get() + first, buf.ring.get(), len - first);
    zulk_verbose_message(data_buf_module, L"ptr: %p -> %p", static_cast<const void*>(buf.ring.get()),
                         static_cast<const void*>(ring.get()));
    buf.ring = std::move(ring);
    buf.start = 0;
    buf.size = new_size;
    return 0;
}

void zulk_shrink_data_buf(BufferBudget& budget, DataBuf& buf, std::uint64_t now) {
    // Shrinks only if the held bytes fit the base size and the buffer has not been busy for 10 s.
    if (!buf.ring || buf.size <= buf.base_size() || buf.held() > buf.base_size() ||
        now - buf.busy_time < shrink_after_us)
        return;
    if (zulk_realloc_buf(buf, buf.base_size()) != 0) return;
    if (buf.grown) {
        buf.grown = false;
        budget.in_use -= std::min(budget.in_use, buf.max);
        zulk_verbose_message(data_buf_module, L"dec: instance->data_buf_limit_bytes = %llu", budget.in_use);
    }
}

// Can be called again without a second credit, because grown is cleared with the first. The null
// ring makes zulk_receive_data_packet ignore later data.
int zulk_release_data_buf(BufferBudget& budget, DataBuf& buf) {
    buf.ranges.reset();
    buf.ring.reset();
    if (buf.grown) {
        buf.grown = false;
        budget.in_use -= std::min(budget.in_use, buf.max);
        zulk_verbose_message(data_buf_module, L"dec: instance->data_buf_limit_bytes = %llu", budget.in_use);
    }
    return 0;
}

}  // namespace kyv::zulk
