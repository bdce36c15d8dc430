// Reads one file for the transfer: the sending side reads source files into data chunks, the digest calculators
// read whole files or their first part. The reader optionally holds a shared lock on the file, keeps every read
// within a read-rate limit, feeds every byte it reads into an optional hash, and counts bytes, time and reads.
//
// For transfers without disk I/O it serves a virtual file instead: a given size, read as repetitions of one block
// of generated data, never touching the disk.
//
// Threads: a reader belongs to one module thread at a time; its mutex only guards the virtual file's position, so
// that another thread may ask for it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "base/file.h"
#include "driver/transfer/common/open_sources.h"
#include "driver/transfer/common/transfer_io_limiter.h"
#include "runtime/bytes.h"
#include "runtime/random_access_file.h"
#include "runtime/security/hash_wrapper.h"

namespace kyv::driver::transfer {

// The read-rate limiter in front of a reader's disk I/O.
class KyvdtRateLimiter {
  public:
    virtual ~KyvdtRateLimiter() = default;
    // The limit in bit/s; -1: none.
    virtual std::int64_t get_limit() = 0;
    // Asks to consume n bytes; answers how many are granted now (0: wait and ask again).
    virtual std::uint64_t acquire(std::uint64_t n) = 0;
};

// The disk read limit that all readers of one side share, in quarter-second slices; 0 or less is none.
class KyvdtReadRateLimiter final : public KyvdtRateLimiter {
  public:
    void set_limit(std::int64_t bits_per_second) {
        const std::int64_t limit = bits_per_second > 0 ? bits_per_second : -1;
        context_.set_bw_manager(limit);
        limit_.store(limit);
    }
    std::int64_t get_limit() override { return limit_.load(); }
    std::uint64_t acquire(std::uint64_t n) override {
        return static_cast<std::uint64_t>(context_.acquire(static_cast<std::int64_t>(n)));
    }

  private:
    KyvdTransferIOManagedContext context_;
    std::atomic<std::int64_t> limit_{-1};
};

struct FileReaderOptions {
    const util::KyvuHashWrapper* hash = nullptr;  // cloned and reset; none: no digest
    bool lock = false;                            // hold a shared lock on the whole file
    std::uint32_t lock_retries = 0;               // 0: wait for the lock without limit
    std::uint32_t retry_interval_seconds = 0;
    KyvdtRateLimiter* limiter = nullptr;  // none: no limit; must outlive the reader
    // The virtual file.
    bool noio = false;
    bool log_noio_map = false;
    std::uint64_t noio_size = 0;
    std::span<const std::uint8_t> noio_block;  // must hold offset + length bytes
    std::uint64_t noio_offset = 0;
    std::uint64_t noio_length = 0;  // 0: no data, reads leave the buffer as it is
};

class KyvdtFileReader {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::transfer::KyvdtFileReader";
    static constexpr std::size_t digest_capacity = 256;

    // Opens (and locks) the file. An I/O error: KyvdException (reason 0) with the cause; a lock not taken within
    // the retries: the aborted KyvdException; a hashed virtual file without data: IvraIllegalArgumentException.
    KyvdtFileReader(const KyvFile* file, FileReaderOptions options);
    KyvdtFileReader(const KyvdtFileReader&) = delete;
    KyvdtFileReader& operator=(const KyvdtFileReader&) = delete;
    virtual ~KyvdtFileReader();

    // Reads up to buffer.size() bytes; fewer when the limiter or the end of the file says so (callers loop).
    std::size_t _read(ivra::MutableByteView buffer);
    // The same, with the asynchronous outputs of a platform that reads ahead: here always none and 0. A missing
    // asynchronous output: IvraNullPointerException.
    bool read(ivra::MutableByteView buffer, std::size_t& count, const std::uint8_t** async_buffer,
              std::size_t* async_length);
    void seek(std::uint64_t position);
    std::uint64_t get_position();
    // Finishes the hash; the digest is then get_digest().
    void digest();
    std::span<const std::uint8_t> get_digest() const { return {digest_buf_.data(), digest_len_}; }
    void close();
    // The bytes allowed now out of n, carrying unused grants in the credit.
    std::size_t acquire_bandwidth(std::size_t n);

    std::uint64_t bytes_read() const noexcept { return bytes_read_; }
    std::uint64_t usec_read() const noexcept { return usec_read_; }
    std::uint64_t reads() const noexcept { return reads_; }
    std::uint64_t credit() const noexcept { return credit_; }

  private:
    bool limited() const;
    std::size_t read_real(ivra::MutableByteView buffer);
    std::size_t read_virtual(ivra::MutableByteView buffer);
    void lock_file(const FileReaderOptions& options);

    std::unique_ptr<ivra::IvraRandomAccessFile> rfile_;
    KyvdtOpenSources::Mark source_mark_;  // while the file is open for reading
    std::unique_ptr<ivra::IvraFileLock_> lock_;
    KyvdtRateLimiter* limiter_;
    std::uint64_t credit_ = 0;
    std::array<std::uint8_t, digest_capacity> digest_buf_;  // not zeroed: only digest_len_ bytes count
    std::size_t digest_len_ = 0;
    std::unique_ptr<util::KyvuHashWrapper> hash_;
    bool noio_;
    std::mutex mutex_;  // guards noio_pos_
    std::uint64_t noio_pos_ = 0;
    std::uint64_t noio_total_ = 0;
    std::span<const std::uint8_t> noio_data_;
    std::uint64_t bytes_read_ = 0;
    std::uint64_t usec_read_ = 0;
    std::uint64_t reads_ = 0;
};

}  // namespace kyv::driver::transfer
