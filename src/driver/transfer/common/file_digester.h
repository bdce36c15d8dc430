// One side's digest of a file for the comparisons by digest (the strict difference mode, checksum
// synchronisation, kept partial files, resuming with an integrity check): the sending side digests its source, the
// receiving side its destination, each on a worker thread of its own, so that long reads hold up nothing else.
// With a resume offset only the bytes before it are hashed; a file shorter than that is hashed to its end.
//
// What the sides share is the hashing: one 64 KiB buffer reused from file to file, the hash of the negotiated
// file-digest algorithm, and the two log lines of each file. Where the bytes come from is the side's: it opens its
// reader between begin() and hash(), and closes it after.
//
// Threads: one worker thread uses a digester.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/bytes.h"
#include "runtime/security/hash_wrapper.h"

namespace kyv::driver::transfer {

class KyvdtFileDigester {
  public:
    static constexpr std::size_t buffer_size = 65536;
    static constexpr std::size_t digest_capacity = 256;

    struct Digest {
        std::array<std::uint8_t, digest_capacity> bytes{};
        std::size_t length = 0;
        std::uint64_t hashed = 0;  // bytes fed into the hash
        std::uint64_t usec = 0;    // from begin() to end()
    };

    // `owner` is the log owner of the lines; it outlives the digester.
    explicit KyvdtFileDigester(std::wstring_view owner) noexcept : owner_(owner) {}

    // The algorithm's wrapper and the kind byte stored with every digest; none: no digest can be made.
    void set_algorithm(std::unique_ptr<util::KyvuHashWrapper> hash, std::uint8_t kind) noexcept;
    bool has_algorithm() const noexcept { return hash_ != nullptr; }
    std::uint8_t kind() const noexcept { return kind_; }

    // Starts the digest of file `seq`, up to `limit` bytes (0: the whole file), and says so in the log.
    void begin(std::uint32_t seq, std::uint64_t limit);

    // Feeds what `read` (buffer) -> bytes read, 0 at the end, gives into the hash, up to the limit. After each block
    // `after_block` () runs, which may throw to stop. Returns the bytes hashed.
    template <class Read, class AfterBlock>
    std::uint64_t hash(Read&& read, AfterBlock&& after_block) {
        buffer_.resize(buffer_size);
        for (;;) {
            std::size_t want = buffer_.size();
            if (limit_ != 0) {
                if (hashed_ >= limit_) break;
                want = static_cast<std::size_t>(std::min<std::uint64_t>(want, limit_ - hashed_));
            }
            const std::size_t got = read(ivra::MutableByteView(buffer_.data(), want));
            if (got == 0) break;
            hash_->update(ivra::ByteView(buffer_.data(), got));
            hashed_ += got;
            after_block();
        }
        return hashed_;
    }
    template <class Read>
    std::uint64_t hash(Read&& read) {
        return hash(std::forward<Read>(read), [] {});
    }

    // The digest of what was hashed since begin(), and the log line that shows it. A failure of the algorithm is a
    // KyvdException carrying it.
    Digest end();

  private:
    std::wstring_view owner_;
    std::unique_ptr<util::KyvuHashWrapper> hash_;
    std::uint8_t kind_ = 0;
    std::vector<std::uint8_t> buffer_;
    std::uint32_t seq_ = 0;
    std::uint64_t limit_ = 0;
    std::uint64_t hashed_ = 0;
    std::chrono::steady_clock::time_point started_;
};

}  // namespace kyv::driver::transfer
