/*
 * Computes file digests one after another with a single reused hash: begin() clears the state, the
 * caller feeds the bytes through hash(), and end() returns the digest with its byte count and
 * duration. An algorithm must be set before begin(), and each file needs its own begin().
 */
#include "driver/transfer/common/file_digester.h"

#include "base/exception.h"
#include "runtime/log.h"

namespace kyv::driver::transfer {

namespace {
// The high four bits come first, so 0x3f becomes "3f" and 0x05 keeps its leading zero.
std::wstring to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr wchar_t digits[] = L"0123456789abcdef";
    std::wstring text;
    for (std::uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}
}  // namespace

void KyvdtFileDigester::set_algorithm(std::unique_ptr<util::KyvuHashWrapper> hash, std::uint8_t kind) noexcept {
    hash_ = std::move(hash);
    kind_ = kind;
}

void KyvdtFileDigester::begin(std::uint32_t seq, std::uint64_t limit) {
    if (!hash_) throw ivra::IvraIllegalStateException(std::wstring(owner_), L"No digest algorithm.");
    started_ = std::chrono::steady_clock::now();
    // Without the reset, input left from an earlier file would enter this digest.
    hash_->reset();
    seq_ = seq;
    limit_ = limit;
    hashed_ = 0;
    ivra::log_debug(owner_, L"calculate (seq=%u, resume_pos=%llu) ...", seq, static_cast<unsigned long long>(limit));
}

KyvdtFileDigester::Digest KyvdtFileDigester::end() {
    Digest digest;
    try {
        // The length marks how much of the fixed array is in use; the log shows only that part.
        digest.length = hash_->digest(digest.bytes);
    } catch (const ivra::IvraException& e) {
        throw KyvdException(std::wstring(owner_), e, Reason::none);
    }
    digest.hashed = hashed_;
    digest.usec = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started_).count());
    ivra::log_debug(owner_, L"calculate done (seq=%u, resume_pos=%llu, checksum=%ls).", seq_,
                    static_cast<unsigned long long>(limit_), to_hex({digest.bytes.data(), digest.length}));
    return digest;
}

}  // namespace kyv::driver::transfer
