/*
 * Reads a source for the sending of data, either from a real file or, in noio mode, from a virtual
 * one that consists of a size and an optional block of sample data. The constructor opens and if
 * asked locks the file; each read() then goes through the bandwidth limiter where bytes are really
 * delivered, updates the read statistics and feeds the optional hash, which digest() finishes.
 * Unused bandwidth is kept as credit for the next read. I/O failures of the real file leave as
 * KyvdException.
 */
#include "driver/transfer/common/file_reader.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/exception.h"
#include "runtime/exception.h"
#include "runtime/log.h"

namespace kyv::driver::transfer {

namespace {

using Clock = std::chrono::steady_clock;

// The default argument is evaluated at the call, so `where` names the method that caught the error
// and not this helper.
[[noreturn]] void rethrow_as_driver(const ivra::IvraException& e,
                                    std::source_location where = std::source_location::current()) {
    throw KyvdException(std::wstring(KyvdtFileReader::class_name), e, Reason::none, where);
}

std::uint64_t microseconds_since(Clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
}

}  // namespace

KyvdtFileReader::KyvdtFileReader(const KyvFile* file, FileReaderOptions options)
    : limiter_(options.limiter), noio_(options.noio) {
    if (noio_) {
        // Checked before subspan() below, which has undefined behaviour when the range lies
        // outside the block.
        if (options.noio_length > 0 && options.noio_block.size() < options.noio_offset + options.noio_length) {
            throw ivra::IvraIllegalArgumentException(std::wstring(class_name),
                                                     L"The data block is shorter than its offset and length.");
        }
        // Without a data block read_virtual() leaves the buffer unwritten, so a hash would cover
        // whatever the caller's buffer happened to hold.
        if (options.hash != nullptr && (options.noio_block.empty() || options.noio_length == 0)) {
            throw ivra::IvraIllegalArgumentException(std::wstring(class_name), L"A hashed virtual file needs data.");
        }
        noio_total_ = options.noio_size;
        if (options.noio_length > 0) noio_data_ = options.noio_block.subspan(options.noio_offset, options.noio_length);
        if (options.log_noio_map && !noio_data_.empty()) {
            ivra::log_debug(class_name, L"map_noio_bytes noio_data mapped (len=%llu, offset=%llu, data[0]=%02x).",
                            static_cast<unsigned long long>(options.noio_length),
                            static_cast<unsigned long long>(options.noio_offset), static_cast<unsigned>(noio_data_[0]));
        }
        ivra::log_debug(class_name, L"construct reader_noio created (%llu, %ls, random_data=%llu).",
                        static_cast<unsigned long long>(noio_total_), file != nullptr ? file->get_path() : L"",
                        static_cast<unsigned long long>(options.noio_length));
    } else {
        if (file == nullptr) throw ivra::IvraNullPointerException(std::wstring(class_name));
        try {
            // The status is asked of the open handle, and the mark made from it is held until
            // close() replaces it with an empty one.
            rfile_ = ivra::IvraRandomAccessFile::open(file->get_file(), "r");
            // The file that was opened, not whatever its name means a moment later.
            if (const auto status = rfile_->status())
                source_mark_ = KyvdtOpenSources::Mark(status->device, status->inode);
        } catch (const ivra::IvraIOException& e) {
            rethrow_as_driver(e);
        }
        ivra::log_debug(class_name,
                        L"construct get_fchannel done rf=%p[direct=%d, laio=%d[maxev=%d]], ch=%p, "
                        L"flock=%d[retries/retry_interval=%u/%u sec].",
                        static_cast<const void*>(rfile_.get()), 0, 0, 0, static_cast<const void*>(rfile_.get()),
                        options.lock ? 1 : 0, options.lock_retries, options.retry_interval_seconds);
        if (options.lock) lock_file(options);
    }
    if (options.hash != nullptr) {
        // Works on a clone, so the caller's hash object is not advanced by this reader.
        hash_ = options.hash->clone();
        hash_->reset();
    }
}

// With lock_retries above 0 the lock is tried that many times, with a pause after each failure,
// the last one included: 3 retries at 2 seconds give up after about 6 seconds. With 0 a single
// lock() call is made instead. An I/O error ends the attempts at once.
void KyvdtFileReader::lock_file(const FileReaderOptions& options) {
    std::uint32_t failed = 0;
    try {
        if (options.lock_retries > 0) {
            while (!lock_ && failed < options.lock_retries) {
                lock_ = rfile_->try_lock(0, 0, true);
                if (lock_) break;
                ++failed;
                std::this_thread::sleep_for(std::chrono::seconds(options.retry_interval_seconds));
            }
        } else {
            lock_ = rfile_->lock(0, 0, true);
        }
    } catch (const ivra::IvraIOException& e) {
        rethrow_as_driver(e);
    }
    ivra::log_debug(class_name, L"construct lock_fchannel ok flock=%p, num_retries=%u.",
                    static_cast<const void*>(lock_.get()), failed);
    // Reached without a lock when all tries failed; the constructor then fails, so no reader
    // exists that was asked to lock and did not.
    if (!lock_) throw KyvdException::aborted(std::wstring(class_name));
}

KyvdtFileReader::~KyvdtFileReader() = default;

// A limit of -1 means unlimited. The limiter is asked anew on each call, so a limit changed during
// the transfer takes effect at the next read.
bool KyvdtFileReader::limited() const {
    return limiter_ != nullptr && limiter_->get_limit() != -1;
}

// Returns how many of `n` bytes may be read now, which can be fewer than `n`. Credit is spent
// first and only the rest is requested: for n = 1000 and a credit of 300, 700 are asked for, and a
// grant of 500 gives 800.
std::size_t KyvdtFileReader::acquire_bandwidth(std::size_t n) {
    if (!limited()) return n;
    // Also handles n = 0, which returns at once and never reaches the loop that waits for a grant
    // above zero.
    if (credit_ >= n) {
        credit_ -= n;
        return n;
    }
    std::chrono::microseconds wait{0};
    std::uint64_t granted = limiter_->acquire(n - credit_);
    // The pauses between requests are 0, 1000, 2000, 4000, 8000 and then 16000 usec each, so a
    // short shortage is noticed quickly and a long one costs little processor time.
    while (granted == 0) {
        std::this_thread::sleep_for(wait);
        wait =
            wait.count() == 0 ? std::chrono::microseconds(1000) : std::min(wait * 2, std::chrono::microseconds(16000));
        granted = limiter_->acquire(n - credit_);
    }
    const std::uint64_t result = granted + credit_;
    credit_ = 0;
    // The callers use the result as a length within their buffer, so a larger value would run past
    // its end.
    if (result > n) {
        throw ivra::IvraIllegalStateException(std::wstring(class_name), L"The limiter granted more than was asked.");
    }
    return static_cast<std::size_t>(result);
}

std::size_t KyvdtFileReader::read_real(ivra::MutableByteView buffer) {
    ivra::log_trace(class_name, L"_read len=%zu ...", buffer.size());
    // Taken before the bandwidth is acquired, so usec_read_ includes the time spent waiting for
    // the limiter.
    const Clock::time_point started = Clock::now();
    std::size_t count = 0;
    try {
        const std::size_t allowed = acquire_bandwidth(buffer.size());
        ivra::log_trace(class_name, L"_read to_read=%zu", allowed);
        count = rfile_->read(buffer.first(allowed));
        // Bandwidth paid for but not used goes back as credit: 65536 allowed and 40000 read leave
        // 25536 for the next call.
        if (limited()) credit_ += allowed - count;
        usec_read_ += microseconds_since(started);
        bytes_read_ += count;
        ++reads_;
    } catch (const ivra::IvraIOException& e) {
        rethrow_as_driver(e);
    }
    if (hash_ && count > 0) hash_->update(buffer.first(count));
    ivra::log_trace(class_name, L"_read done (%zu).", count);
    return count;
}

// Each read copies from the start of the sample block, whatever the position. A 4096-byte block
// and a total of 10000 give reads of 4096, 4096, 1808 and then 0 with a large buffer. Without a
// block only the position advances, with no bandwidth or statistics involved.
std::size_t KyvdtFileReader::read_virtual(ivra::MutableByteView buffer) {
    std::size_t amount = 0;
    {
        // Guards noio_pos_ against seek() and get_position(); it is held during the wait for
        // bandwidth too, so those calls may have to wait.
        std::lock_guard lock(mutex_);
        std::uint64_t want = buffer.size();
        if (!noio_data_.empty()) want = std::min<std::uint64_t>(want, noio_data_.size());
        // seek() accepts any position, and past the end the unsigned subtraction would wrap, hence
        // the comparison first.
        want = noio_pos_ >= noio_total_ ? 0 : std::min(want, noio_total_ - noio_pos_);
        amount = static_cast<std::size_t>(want);
        if (!noio_data_.empty() && amount > 0) {
            const Clock::time_point started = Clock::now();
            // The limiter may cut the amount, and the position below moves only by what was really
            // copied.
            amount = acquire_bandwidth(amount);
            std::memcpy(buffer.data(), noio_data_.data(), amount);
            usec_read_ += microseconds_since(started);
            bytes_read_ += amount;
            ++reads_;
        }
        noio_pos_ += amount;
    }
    if (hash_ && amount > 0) hash_->update(buffer.first(amount));
    ivra::log_trace(class_name, L"_read done (noio or using_dev_zero, %zu).", amount);
    return amount;
}

std::size_t KyvdtFileReader::_read(ivra::MutableByteView buffer) {
    return noio_ ? read_virtual(buffer) : read_real(buffer);
}

// The read is synchronous: the data is in `buffer` on return, and the async outputs are cleared.
// Both pointers must still be given. The result is true even at the end, so callers must look for
// a `count` of 0.
bool KyvdtFileReader::read(ivra::MutableByteView buffer, std::size_t& count, const std::uint8_t** async_buffer,
                           std::size_t* async_length) {
    ivra::log_trace(class_name, L"read ...");
    if (async_buffer == nullptr || async_length == nullptr) {
        ivra::log_trace(class_name, L"read skipped [null_ptr_exception].");
        throw ivra::IvraNullPointerException(std::wstring(class_name));
    }
    count = _read(buffer);
    *async_buffer = nullptr;
    *async_length = 0;
    ivra::log_trace(class_name, L"read done (%zu, not_async).", count);
    return true;
}

// Does not reset the hash, which covers the bytes in the order they were read, wherever they came
// from.
void KyvdtFileReader::seek(std::uint64_t position) {
    if (noio_) {
        std::lock_guard lock(mutex_);
        noio_pos_ = position;
        return;
    }
    try {
        rfile_->seek(position);
    } catch (const ivra::IvraIOException& e) {
        rethrow_as_driver(e);
    }
}

std::uint64_t KyvdtFileReader::get_position() {
    if (noio_) {
        std::lock_guard lock(mutex_);
        return noio_pos_;
    }
    try {
        return rfile_->get_position();
    } catch (const ivra::IvraIOException& e) {
        rethrow_as_driver(e);
    }
}

// Without a hash this does nothing and leaves the digest fields as they were.
void KyvdtFileReader::digest() {
    if (!hash_) return;
    try {
        digest_len_ = hash_->digest(digest_buf_);
    } catch (const ivra::IvraException& e) {
        rethrow_as_driver(e);
    }
}

void KyvdtFileReader::close() {
    if (noio_ || !rfile_) return;
    try {
        // The lock is released while the file is still open, since it belongs to that open file.
        if (lock_ && lock_->is_valid()) lock_->release();
        lock_.reset();
        rfile_->close();
        source_mark_ = KyvdtOpenSources::Mark();
    } catch (const ivra::IvraRuntimeException& e) {
        rethrow_as_driver(e);
    }
}

}  // namespace kyv::driver::transfer
