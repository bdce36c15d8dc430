// One piece of one file's data inside a driver, and the three hand-over points of a transfer's modules: the queue
// of chunks, the queue of files and the map of files in flight (see bounded_containers.h for how they wait).
//
// A chunk's content and header block belong to the subclass that built it (the sending side's read buffer, the
// receiving side's message buffer); the base only points at them, so the data is never copied on its way.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string_view>

#include "driver/transfer/common/bounded_containers.h"
#include "driver/transfer/common/transfer_file.h"

namespace kyv::driver::transfer {

inline constexpr std::size_t max_chunk_digest = 256;

class KyvdtDataChunk {
  public:
    virtual ~KyvdtDataChunk() = default;

    // Plain accessors over the fields below, which stay open: a chunk is a record, and nothing overrides these.
    void set_file_seq(std::uint32_t seq) { file_seq = seq; }
    std::uint32_t get_file_seq() const { return file_seq; }
    void set_content_pos(std::uint64_t position, std::uint64_t source) {
        offset = position;
        source_info = source;
    }
    std::uint64_t get_content_offset() const { return offset; }
    std::uint64_t get_source_info() const { return source_info; }
    void set_extra_info_present(bool present) { extra_info_present = present; }
    bool has_extra_info() const { return extra_info_present; }
    void set_extra_info(std::uint32_t value) { extra_info = value; }
    std::uint32_t get_extra_info() const { return extra_info; }
    std::span<const std::uint8_t> get_content() const { return {content, length}; }
    std::uint64_t get_length() const { return length; }
    std::uint64_t get_aligned_value() const { return aligned_length; }
    std::uint8_t get_header_block_type() const { return header_type; }
    std::span<const std::uint8_t> get_header_block() const { return {header, header_length}; }
    std::uint64_t get_header_block_length() const { return header_length; }
    bool is_final() const { return final; }
    void set_final(std::uint64_t end) {
        final = true;
        end_position = end;
    }
    std::uint64_t get_end_position() const { return end_position; }
    void clear_final() {
        final = false;
        end_position = 0;
    }
    // Copies the digest when it is not empty (at most max_chunk_digest bytes; more: IvraIllegalArgumentException).
    void set_file_digest(std::uint8_t method, std::span<const std::uint8_t> bytes);
    std::uint8_t get_digest_method() const { return digest_method; }
    std::span<const std::uint8_t> get_digest() const { return {digest.data(), digest_length}; }
    std::uint64_t get_digest_length() const { return digest_length; }
    bool has_file_operation() const { return file_operation; }
    void set_file_operation() { file_operation = true; }
    void clear_file_operation() { file_operation = false; }

    const std::uint8_t* content = nullptr;
    std::uint64_t length = 0;
    std::uint64_t aligned_length = 0;
    std::uint8_t header_type = 0;
    const std::uint8_t* header = nullptr;
    std::uint64_t header_length = 0;
    std::uint32_t file_seq = 0;
    std::uint64_t offset = 0;
    std::uint64_t source_info = 0;
    bool extra_info_present = false;
    std::uint32_t extra_info = 0;
    bool final = false;
    std::uint64_t end_position = 0;
    std::uint8_t digest_method = 0;
    std::array<std::uint8_t, max_chunk_digest> digest;  // not zeroed: only the first digest_length bytes count
    std::uint64_t digest_length = 0;
    bool file_operation = false;
};

// Chunks from a producer module to a consumer, bounded by their bytes; it owns the chunks it holds. Each chunk is
// charged its content and header bytes plus chunk_overhead, so that empty chunks (a file's end, a file operation)
// are bounded too.
class KyvdtDataChunkQueue {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::KyvdtDataChunkQueue";
    static constexpr std::uint64_t default_capacity = 1073741824;
    static constexpr std::uint64_t chunk_overhead = 512;

    KyvdtDataChunkQueue() {
        queue_.set_capacity(default_capacity);
        queue_.set_refill_mark(default_capacity / 2);
    }
    virtual ~KyvdtDataChunkQueue() = default;

    // Takes the chunk when there is room and answers true; otherwise leaves it with the caller. Null:
    // IvraNullPointerException.
    bool offer(std::unique_ptr<KyvdtDataChunk>& chunk);
    std::unique_ptr<KyvdtDataChunk> poll() { return queue_.poll(); }
    // The oldest chunks, moved to the back of `out` under one lock: at least one when any waits, then more while
    // their charges stay within `bytes`. Answers the number moved.
    std::size_t poll_run(std::deque<std::unique_ptr<KyvdtDataChunk>>& out, std::uint64_t bytes) {
        return queue_.poll_run(out, bytes);
    }
    void wait_not_full() { queue_.wait_not_full(); }
    void wait_not_empty() { queue_.wait_not_empty(); }
    void wake_all() { queue_.wake_all(); }
    void set_capacity(std::uint64_t bytes);
    std::uint64_t get_used() const { return queue_.used(); }
    std::size_t size() const { return queue_.size(); }

    static std::uint64_t charge_of(const KyvdtDataChunk& chunk) noexcept;

  private:
    BoundedQueue<std::unique_ptr<KyvdtDataChunk>> queue_;
};

// Files between the finder, the requester, the generator and the file responder, bounded by the sum of their
// stored `size`; it does not own them. Nothing is queued until a capacity is set.
class KyvdtFileQueue {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::transfer::KyvdtFileQueue";

    virtual ~KyvdtFileQueue() = default;
    // Null: IvraNullPointerException.
    bool offer(KyvdtFile* file);
    KyvdtFile* poll() { return queue_.poll(); }
    void wait_not_empty() { queue_.wait_not_empty(); }
    void wait_not_full() { queue_.wait_not_full(); }
    void wake_all() { queue_.wake_all(); }
    void set_capacity(std::uint64_t bytes) { queue_.set_capacity(bytes); }
    std::uint64_t get_used() const { return queue_.used(); }
    std::size_t size() const { return queue_.size(); }

  private:
    BoundedQueue<KyvdtFile*> queue_;
};

// The files in flight by sequence number, bounded by the sum of their stored `size` and by a number of entries
// (100000 unless set); it does not own them.
class KyvdtFileMap {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::transfer::KyvdtFileMap";
    static constexpr std::size_t default_capacity_in_count = 100000;

    KyvdtFileMap() { map_.set_capacity_in_count(default_capacity_in_count); }
    virtual ~KyvdtFileMap() = default;
    // False when full (nothing changes, a replacement included); a file already held under the number leaves the
    // map and comes back through `previous`. Null: IvraNullPointerException.
    virtual bool put(std::uint32_t seq, KyvdtFile* file, KyvdtFile** previous = nullptr);
    KyvdtFile* get(std::uint32_t seq) const { return map_.get(seq); }
    virtual KyvdtFile* take(std::uint32_t seq) { return map_.take(seq); }
    void wait_not_full() { map_.wait_not_full(); }
    void wake_all() { map_.wake_all(); }
    void set_capacity(std::uint64_t bytes);
    void set_capacity_in_count(std::size_t count);
    std::uint64_t get_used() const { return map_.used(); }
    std::size_t size() const { return map_.size(); }

  private:
    BoundedMap<std::uint32_t, KyvdtFile> map_;
};

}  // namespace kyv::driver::transfer
