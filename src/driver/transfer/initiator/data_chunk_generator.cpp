/*
 * Turns accepted files into chunks and passes them to the session port in two stages. The
 * generator takes one file at a time, reads it piece by piece, adds the digests in use and puts
 * the chunks into a bounded queue; the supplier polls that queue, books the bytes off the working
 * map and offers the chunks to the port. With direct feed the generator offers to the port itself
 * and also flushes and closes it. The generator's setup must come before its first step, and its
 * current file, position and not-begun flag survive from one step to the next. Each stage ends
 * only when the stage before it has finished and its own queue is empty. The chunk size is the
 * state guarded by a mutex, as it can be changed by a notification between chunks.
 */
#include "driver/transfer/initiator/data_chunk_generator.h"

#include <sys/random.h>
#include <algorithm>
#include <chrono>

#include "base/exception.h"
#include "base/protocol_version.h"
#include "runtime/log.h"

namespace kyv::driver::transfer::initiator {

namespace {

constexpr std::wstring_view generator_owner = KyvdtiDataChunkGenerator::class_name;
using proto::evt::content_unit;
constexpr std::wstring_view supplier_owner = KyvdtiDataChunkSupplier::class_name;
// Read-ahead that keeps the pipeline busy; the session buffer size is only the ceiling. Held twice (read chunks,
// then chunks waiting for the session), it keeps memory level however large a file is; kept small, the content
// is still in the processor's cache when it is written, and few buffers are touched for the first time.
constexpr std::uint64_t read_ahead_bytes = 16u << 20;

// True once an abort was requested or the result has bit 15 set: a result of 0x9FFC counts, 0x1FFC
// does not. The waiting and reading loops call it after each wait or read, so that none of them
// outlives the transfer.
bool aborted(const KyvdtiManager& m) {
    return m.get_abort_status() != 0 || (m.get_result() & 0x8000) != 0;
}

template <class Cause>
bool caused_by(const ivra::IvraException& e) {
    // The walk starts at the cause, so the type of the given exception itself is not tested, only
    // what lies beneath it.
    for (const ivra::IvraException* c = e.cause(); c != nullptr; c = c->cause()) {
        if (dynamic_cast<const Cause*>(c) != nullptr) return true;
    }
    return false;
}

}  // namespace

// A chunk without a buffer has length 0 whatever size is given. The content pointer refers to the
// buffer that the chunk owns, so it is valid only as long as the chunk lives.
KyvdtiDataChunk::KyvdtiDataChunk(std::uint32_t seq, std::uint64_t position, std::unique_ptr<std::uint8_t[]> buffer,
                                 std::uint64_t size)
    : data(std::move(buffer)) {
    file_seq = seq;
    set_content_pos(position, size);
    content = data.get();
    length = data ? size : 0;
}

void KyvdtiDataChunk::set_header_digest(std::uint8_t type, std::vector<std::uint8_t> bytes) {
    // The bytes move in before the pointer is taken, because the header points into the chunk's
    // own vector. Changing that vector later would leave the header dangling.
    header_bytes = std::move(bytes);
    header_type = type;
    header = header_bytes.data();
    header_length = header_bytes.size();
}

// Offers the chunk until the port takes it, waiting for space between attempts. The abort check
// follows the wait, so even an aborted transfer makes one attempt. A protocol exception leaves as
// a KyvdException that keeps it as its cause, which the callers' handlers expect.
void offer_to_session(KyvdtiSessionPort& port, KyvdtiManager& manager, std::unique_ptr<KyvdtiDataChunk> chunk,
                      std::uint32_t wait_usec, std::wstring_view owner) {
    // Read before the loop, since the chunk may be gone once an offer has succeeded.
    const bool flush_now = chunk->flush_at_once;
    try {
        while (!port.offer_data_chunk(chunk, flush_now)) {
            port.wait_data_chunk_space(wait_usec);
            if (aborted(manager)) throw KyvdException::aborted(std::wstring(owner));
        }
    } catch (const KyvpException& e) {
        throw KyvdException(std::wstring(owner), e, Reason::none);
    }
}

// ---- generator ------------------------------------------------------------------------------------------------

KyvdtiDataChunkGenerator::KyvdtiDataChunkGenerator()
    : KyvdtiModule(std::wstring(class_name), Module::generator,
                   L"You have a security error during generating data chunks to transfer (%hs).") {}

KyvdtiDataChunkGenerator::~KyvdtiDataChunkGenerator() = default;

KyvdtiSessionPort& KyvdtiDataChunkGenerator::port() const {
    if (port_ == nullptr) throw ivra::IvraIllegalStateException(std::wstring(class_name), L"No session adapter.");
    return *port_;
}

void KyvdtiDataChunkGenerator::setup() {
    KyvdtiManager& m = manager();
    // Called only for its check: a missing port fails here, before any other state is set up.
    port();
    const KyvdtiProperties& p = m.properties();
    auto initial = static_cast<std::uint32_t>(p.block_sizes.initial_content);
    if (initial == 0) {
        // No content block size: a reading loop of empty chunks would never end.
        ivra::log_warning(generator_owner, L"setup no content block size, %u bytes are used.", fallback_chunk_size);
        initial = fallback_chunk_size;
    }
    {
        // The first chunk applies the size again and tells the session that it is in use.
        std::lock_guard lock(size_mutex_);
        max_chunk_.reset(initial);
    }
    port().offer_unit_size_range(initial, static_cast<std::uint32_t>(p.block_sizes.max_content), content_unit);
    port().set_data_chunk_size_limit(initial);
    // Chunk digests are made only when file digests are in use and the session is not secure. The
    // wrapper may still be null, so later code tests the pointer and not these conditions.
    if (m.uses_file_digest() && !m.is_secure_session()) {
        chunk_digest_ = m.new_hash_wrapper(1, &chunk_digest_type_);
    }
    if (chunk_digest_) {
        ivra::log_debug(generator_owner, L"setup dchunk_digest_gen created %ls, %d", chunk_digest_->algorithm(),
                        static_cast<int>(chunk_digest_->get_length()));
    } else {
        ivra::log_debug(generator_owner, L"setup no_dchunk_digest_gen");
    }
    if (m.uses_file_digest()) file_digest_ = m.new_hash_wrapper(0, &file_digest_type_);
    if (file_digest_) {
        ivra::log_debug(generator_owner, L"setup file_digest_gen created %ls, %d", file_digest_->algorithm(),
                        static_cast<int>(file_digest_->get_length()));
    } else {
        ivra::log_debug(generator_owner, L"setup no_file_digest_gen");
    }
    // With a largest chunk of 1 MiB the buffer holds 2 MiB. A block of 1 MiB can then start at any
    // offset from 0 up to and including 1 MiB without running past the end.
    if (p.no_app_io.enabled) {
        // Generated content: random data of twice the largest chunk, read from rotating offsets.
        noio_length_ = p.block_sizes.max_content;
        noio_data_.resize(static_cast<std::size_t>(noio_length_ * 2));
        std::size_t filled = 0;
        while (filled < noio_data_.size()) {
            // getrandom may deliver fewer bytes than asked for, so the loop goes on from what is
            // already filled.
            const ssize_t n = getrandom(noio_data_.data() + filled, noio_data_.size() - filled, 0);
            if (n <= 0) throw ivra::IvraStdException(std::wstring(generator_owner), L"No random data.");
            filled += static_cast<std::size_t>(n);
        }
        ivra::log_debug(generator_owner, L"gen_noio_data done (len=%llu, buf_len=%llu).",
                        static_cast<unsigned long long>(noio_length_),
                        static_cast<unsigned long long>(noio_data_.size()));
    }
    direct_feed_ = p.skip_chunk_supplier;
    first_file_ = true;
    // The smaller value wins: a buffering capacity of 64 MiB is cut to 16 MiB, while one of 4 MiB
    // stays as it is. The same bound goes to the chunk queue and to the port.
    const std::uint64_t read_ahead = std::min(m.buffering_capacity(), read_ahead_bytes);
    chunks_.set_capacity(read_ahead);
    port().set_data_chunk_capacity(read_ahead);
    if (p.options.varsk_compatible && p.options.sync.delete_before) state_.set(KyvdModuleState::paused);
    ivra::log_investigation(generator_owner, L"Done.");
}

// Only records the size under the lock. The port hears of it from make_dchunk, which picks up the
// change before it cuts the next chunk, so a chunk already being read keeps its size.
void KyvdtiDataChunkGenerator::notify_block_size(std::uint32_t size) {
    if (size == 0) return;  // a loop of empty chunks would never end
    std::lock_guard lock(size_mutex_);
    max_chunk_.notify(size, generator_owner);
}

std::uint32_t KyvdtiDataChunkGenerator::max_chunk_size() {
    std::lock_guard lock(size_mutex_);
    return max_chunk_.size();
}

// Makes the polled file the one being read. False means that the working map is full; the file
// then stays listed and not begun, and the next step tries again.
bool KyvdtiDataChunkGenerator::begin_file() {
    KyvdtiManager& m = manager();
    if (m.ahead_listing()) {
        // The file enters the working map before it leaves the listed one, so a lookup that tries
        // listed and then working finds it at any moment in between.
        if (!m.working_map().put(current_->file_seq, current_)) return false;
        m.listed_map().remove(current_->file_seq);
        // The part before the resume offset does not move again, so it must not take up room in
        // the working map.
        if (current_->resume_offset != 0) m.working_map().remove_amount(current_->resume_offset);
    }
    // The flag is cleared only after the count was raised. If anything here throws, end_file sees
    // a file not begun and does not lower a count that was never raised.
    current_->inc_reading();
    not_begun_ = false;
    return true;
}

// Lets go of the current file and reports its end. A reason other than 0 is reported as an error,
// reason 0 with a complete read as finished; reason 0 without a complete read reports nothing,
// even when notify is set. Does nothing when there is no current file, so a second call does no
// harm.
void KyvdtiDataChunkGenerator::end_file(std::uint16_t reason, bool read_completely, bool notify) {
    if (!current_) return;
    // The member is emptied first, so an exception from a later call finds no current file and the
    // file is not ended twice.
    KyvdtiFilePtr file = std::move(current_);
    current_.reset();
    if (file->reader() != nullptr) {
        try {
            // A failed close is only logged: the file's outcome is already decided by the reason
            // given.
            file->close_reader();
        } catch (const KyvdException& e) {
            ivra::log_warning(generator_owner,
                              L"Closing the current file was failed in handling an error (%hs, file[%u]).", e.what(),
                              file->file_seq);
        }
    }
    if (!not_begun_) file->dec_reading();
    not_begun_ = false;
    if (!notify) return;
    KyvdtiManager& m = manager();
    if (reason != 0) {
        if (m.feature(static_cast<int>(Feature::file_abort_notice))) {
            // A closed port takes every offer; only a stop of this worker ends the wait before that.
            while (!port().offer_abort_req(file->file_seq, reason) && !stop_requested()) {
                port().wait_request_space();
            }
        } else {
            ivra::log_info(generator_owner,
                           L"Abort notification to the counter site will not be performed due to KYV protocol "
                           L"version compatibility (file=%u, reason=%04X)",
                           file->file_seq, static_cast<unsigned>(reason));
        }
        m.notify_file_error(file, reason, false, false);
    } else if (read_completely) {
        m.notify_file_read_finished(file);
    }
}

// Decides whether one bad file ends the transfer. With sync_ex or the skip action the file alone
// ends with its error and the next one follows; otherwise the whole transfer is aborted, and the
// file's own error is reported before that only if the feature is there.
void KyvdtiDataChunkGenerator::fail_file(std::uint16_t reason) {
    KyvdtiManager& m = manager();
    const TransferSettings& o = m.properties().options;
    if (o.sync_ex || o.fail_action == FailAction::skip) {
        end_file(reason, false, true);
        return;
    }
    end_file(reason, false, m.feature(static_cast<int>(Feature::chunk_generator_abort_reason)));
    m.abort(reason);
}

void KyvdtiDataChunkGenerator::offer_dchunk(std::unique_ptr<KyvdtiDataChunk> chunk) {
    // Length, final mark and number are read before the chunk is handed over, because afterwards
    // it may no longer exist.
    const std::uint64_t len = chunk->length;
    const auto since = std::chrono::steady_clock::now();
    if (direct_feed_) {
        const bool final = chunk->is_final();
        const std::uint32_t seq = chunk->file_seq;
        offer_to_session(port(), manager(), std::move(chunk), 2000, generator_owner);
        if (final) {
            // No supplier sees the chunk on this path, so the end of the file's supply is reported
            // here.
            if (KyvdtiFilePtr file = manager().get_working_file(seq, true)) {
                manager().working_map().remove_amount(file->account_supplied(len));
                manager().notify_file_supply_finished(file);
            }
        }
    } else {
        // The queue holds the base type. The supplier casts back to KyvdtiDataChunk, so nothing
        // else may be put into this queue.
        std::unique_ptr<KyvdtDataChunk> item(chunk.release());
        while (!chunks_.offer(item)) {
            chunks_.wait_not_full();
            if (aborted(manager())) throw KyvdException::aborted(std::wstring(generator_owner));
            // A module told to stop while nothing takes its chunks would otherwise wait for ever.
            if (stop_requested()) {
                throw ivra::IvraException(std::wstring(generator_owner),
                                          L"Stopped while waiting for room for a chunk.");
            }
        }
    }
    statistics_.add_timed(generator_counter::offer_usec, usec_since(since), generator_counter::offer_bytes, len);
    statistics_.add(generator_counter::chunks);
    statistics_.add(generator_counter::bytes, len);
}

void KyvdtiDataChunkGenerator::ask_direct_io(KyvdtiDataChunk& chunk, std::uint64_t remaining) {
    const FileIoExtensions& fio = manager().properties().options.fio;
    if (!fio.direct || !fio.remote) return;
    // In dynamic mode a short rest is left out: with a threshold of 1048576, a rest of 1048575
    // bytes asks for nothing and one of 1048576 does.
    if (fio.dynamic && static_cast<std::int64_t>(remaining) < fio.align_io_threshold) return;
    chunk.set_extra_info_present(true);
    chunk.set_extra_info(fio.remote_align);
}

// Reads one chunk at the current position and hands it on; the caller advances the position by the
// returned count. A file of 2500000 bytes with chunks of 1048576 gives 1048576, 1048576 and 402848
// bytes, then an empty final chunk, because the end shows only when a read returns 0.
std::uint64_t KyvdtiDataChunkGenerator::make_dchunk(KyvdtFileReader& reader, bool& end_of_file) {
    KyvdtiManager& m = manager();
    std::uint32_t max = 0;
    bool changed = false;
    {
        std::lock_guard lock(size_mutex_);
        max = max_chunk_.size();
        // Size and change are taken under one lock so that they belong together; the port is
        // called after the lock is released.
        changed = max_chunk_.take().has_value();
    }
    if (changed) {
        port().set_data_chunk_size_limit(max);
        port().offer_unit_size_in_use(max, content_unit);
    }
    if (chunk_digest_) chunk_digest_->reset();
    const std::uint64_t size = current_->size;
    std::uint64_t want = max;
    // At or past the recorded size the full chunk size is asked for. That read finds the end, or
    // picks up the data of a file that has grown meanwhile.
    if (position_ < size && size - position_ < want) want = size - position_;
    const auto alloc_since = std::chrono::steady_clock::now();
    // The buffer is left uninitialised, which is fine because only the bytes actually read count
    // towards the chunk's length.
    auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(std::max<std::uint64_t>(want, 1));
    statistics_.add_timed(generator_counter::malloc_usec, usec_since(alloc_since), generator_counter::malloc_bytes,
                          want + (chunk_digest_ ? chunk_digest_->get_length() : 0));
    std::uint64_t got = 0;
    end_of_file = false;
    const auto read_since = std::chrono::steady_clock::now();
    while (got < want) {
        // A read may return less than asked for. The loop fills the chunk, and the digest takes in
        // exactly the bytes that arrived.
        const std::size_t n = reader._read(ivra::MutableByteView(buffer.get() + got, want - got));
        if (n == 0) {
            end_of_file = true;
            break;
        }
        if (chunk_digest_) chunk_digest_->update(ivra::ByteView(buffer.get() + got, n));
        got += n;
        if (aborted(m)) throw KyvdException::aborted(std::wstring(generator_owner));
    }
    std::unique_ptr<KyvdtiDataChunk> chunk;
    // The empty closing chunk after data needs neither buffer nor digest. An empty file ends at
    // position 0 and takes the other branch, so its single chunk does carry a chunk digest when
    // those are in use.
    if (end_of_file && got == 0 && position_ != 0) {
        chunk = std::make_unique<KyvdtiDataChunk>(current_->file_seq, position_, nullptr, 0);
    } else {
        chunk = std::make_unique<KyvdtiDataChunk>(current_->file_seq, position_, std::move(buffer), got);
        if (chunk_digest_) {
            std::vector<std::uint8_t> digest(chunk_digest_->get_length());
            try {
                // The vector is cut to the length that the digest call reports.
                digest.resize(chunk_digest_->digest(digest));
            } catch (const ivra::IvraException& e) {
                throw KyvdException(std::wstring(generator_owner), e, Reason::none);
            }
            chunk->set_header_digest(chunk_digest_type_, std::move(digest));
        }
    }
    // The comparison keeps the unsigned difference from wrapping when the file has grown beyond
    // its recorded size.
    ask_direct_io(*chunk, size > position_ ? size - position_ : 0);
    if (end_of_file) {
        // The final position is what was really read, not the recorded size, so a file that shrank
        // or grew is closed at its true end.
        chunk->set_final(position_ + got);
        // The rest of a resumed file that is shorter than one chunk leaves at once instead of
        // waiting for a bundle to fill.
        if (current_->resume_offset != 0 && current_->bytes_to_send() < max) chunk->flush_at_once = true;
        if (file_digest_) {
            // The reader hashes the file as it reads, having been given the wrapper when it was
            // opened. The digest must be completed before it is fetched.
            reader.digest();
            chunk->set_file_digest(file_digest_type_, reader.get_digest());
        }
    }
    statistics_.add_timed(generator_counter::read_usec, usec_since(read_since), generator_counter::read_bytes, got);
    offer_dchunk(std::move(chunk));
    return got;
}

// With direct feed no supplier is there to end the session's input, so the flush and the close
// happen here. Otherwise the supplier does both.
std::uint8_t KyvdtiDataChunkGenerator::finish_generation(std::uint8_t result) {
    if (direct_feed_) {
        port().flush_data_chunks();
        port().close();
    }
    return finish(result);
}

// One step: takes a file if none is current, begins it, then reads up to the step limit. A file
// not finished by then stays current, and the next call goes on at the same position.
std::uint8_t KyvdtiDataChunkGenerator::perform() {
    KyvdtiManager& m = manager();
    if (!current_) {
        if (accepted_ == nullptr)
            throw ivra::IvraIllegalStateException(std::wstring(generator_owner), L"No file queue.");
        KyvdtiFilePtr file = accepted_->poll();
        if (!file) {
            const bool requester_done =
                requester_state_ != nullptr && requester_state_->get() == KyvdModuleState::state_3;
            if (!requester_done) {
                if (direct_feed_) port().flush_data_chunks();
                return step_idle;
            }
            // The requester may have added its last file between the first poll and the look at
            // its state. Once it is done nothing more arrives, so only an empty second poll proves
            // the end.
            file = accepted_->poll();
            if (!file) return finish_generation(step_finished);
        }
        current_ = std::move(file);
        not_begun_ = true;
        position_ = 0;
    }
    if (not_begun_) {
        try {
            if (!begin_file()) return step_idle;
        } catch (const KyvdException&) {
            // Rejected or failed meanwhile: it is dropped without a word.
            end_file(0, false, false);
            return step_worked;
        }
    }
    // Anything but a regular file has no content to read: it travels as one empty chunk, final at
    // 0 and marked as a file operation.
    if (!current_->is_regular()) {
        ivra::log_debug(generator_owner, L"perform op_by_dchunk created %ls, flags[%d, %d, %d, %d]",
                        current_->get_path(), current_->kind.directory ? 1 : 0, current_->kind.symlink ? 1 : 0,
                        current_->dir_enter ? 1 : 0, current_->dir_exit ? 1 : 0);
        auto chunk = std::make_unique<KyvdtiDataChunk>(current_->file_seq, 0, nullptr, 0);
        ask_direct_io(*chunk, 0);
        chunk->set_final(0);
        chunk->set_file_operation();
        if (current_->resume_offset != 0) chunk->flush_at_once = true;
        offer_dchunk(std::move(chunk));
        end_file(0, false, true);
        return step_worked;
    }
    try {
        const KyvdtiProperties& p = m.properties();
        FileReaderOptions options;
        options.hash = file_digest_.get();
        options.lock = p.file_locking.enabled;
        options.lock_retries = p.file_locking.retries;
        options.retry_interval_seconds = p.file_locking.retry_interval;
        options.limiter = &m.read_limiter();
        if (p.no_app_io.enabled) {
            options.noio = true;
            options.noio_size = current_->size;
            options.noio_block = noio_data_;
            options.noio_offset = rotation_;
            options.noio_length = noio_length_;
        }
        bool created = false;
        const bool at_resume = p.options.resuming || m.keeps_partial_files();
        KyvdtFileReader* reader = current_->open_reader(options, at_resume, created);
        first_file_ = false;
        // True only in the step that opens the reader, so the start is announced once. The
        // position comes from the reader because a resumed file does not begin at 0.
        if (created) {
            m.notify_file_transfer(current_);
            position_ = reader->get_position();
            // The offset runs from 0 to the length inclusive: with a length of 4 the files use 0,
            // 1, 2, 3, 4 and then 0 again.
            if (noio_length_ != 0 && ++rotation_ > noio_length_) rotation_ = 0;
        }
        std::uint64_t produced = 0;
        // The limit is tested between chunks, so a step may exceed it by the rest of its last
        // chunk.
        while (produced < step_limit) {
            bool end_of_file = false;
            const std::uint64_t n = make_dchunk(*reader, end_of_file);
            produced += n;
            position_ += n;
            m.notify_file_read(current_, n);
            if (end_of_file) {
                // The current file is gone after this call, so the loop must be left before the
                // state below is read.
                end_file(0, true, true);
                break;
            }
            // The state can change while the file is being read; reading on would only produce
            // chunks for a file already given up.
            const std::uint8_t s = current_->get_state();
            if (s == file_state::rejected || s == file_state::failed) {
                end_file(0, false, true);
                break;
            }
            if (aborted(m)) throw KyvdException::aborted(std::wstring(generator_owner));
        }
    } catch (const KyvdException& e) {
        // The file was already ended when this was thrown, so there is nothing left to fail and
        // the exception goes on.
        if (!current_) throw;
        std::uint16_t reason = code(e.get_code());
        // The cause decides before the exception's own code: a security exception beneath it gives
        // access_denied whatever code it carries. A code of 0 would look like success to end_file,
        // hence the fallback.
        if (caused_by<ivra::IvraSecurityException>(e)) {
            reason = code(Reason::access_denied);
        } else if (caused_by<ivra::IvraUnpermittedOperationException>(e)) {
            reason = code(Reason::not_permitted);
        } else if (reason == 0) {
            reason = code(Reason::file_read_failed);
        }
        if (e.is_aborted() && aborted(m)) {
            // Stopped, not failed: the file is recorded as started, so that a resumed run goes on with it.
            end_file(0, false, false);
            throw;
        }
        fail_file(reason);
    } catch (const ivra::IvraFileNotFoundException& e) {
        ivra::log_caught(generator_owner, e);
        if (current_) fail_file(code(Reason::file_not_found));
    } catch (const ivra::IvraSecurityException& e) {
        ivra::log_caught(generator_owner, e);
        if (current_) fail_file(code(Reason::access_denied));
    } catch (const ivra::IvraException& e) {
        ivra::log_caught(generator_owner, e);
        if (current_) fail_file(code(Reason::worker_exception));
    }
    return step_worked;
}

void KyvdtiDataChunkGenerator::on_run_end() {
    // Closes a file left over when the run stops midway and lowers its reading count, without
    // reporting anything.
    end_file(0, false, false);
}

// ---- supplier -------------------------------------------------------------------------------------------------

KyvdtiDataChunkSupplier::KyvdtiDataChunkSupplier()
    : KyvdtiModule(std::wstring(class_name), Module::supplier,
                   L"You have a security error during passing data chunks to transport (%hs).") {}

// Finds the chunk's file and takes the chunk's bytes off the working map, which makes room for
// further files. Call it once per chunk, or the bytes are booked twice. Null means that the file
// is no longer held and the chunk is to be dropped.
KyvdtiFilePtr KyvdtiDataChunkSupplier::validate_dchunk(const KyvdtiDataChunk& chunk) {
    KyvdtiManager& m = manager();
    KyvdtiFilePtr file = m.get_working_file(chunk.file_seq, true);
    if (!file) {
        ivra::log_debug(supplier_owner, L"validate_dchunk skipped [fentry_not_found] (file=%u).", chunk.file_seq);
        return nullptr;
    }
    m.working_map().remove_amount(file->account_supplied(chunk.length));
    return file;
}

std::uint8_t KyvdtiDataChunkSupplier::finish_supply(std::uint8_t result) {
    if (port_ != nullptr) {
        port_->flush_data_chunks();
        // Waits for the chunks to be sent only after a regular end and while the port is open.
        if (manager().has_module_control() && !port_->is_closed() && result == step_finished) {
            port_->wait_data_chunks_sent();
        }
    }
    finish(result);
    // When the end was taken over, the port is left open here.
    if (!end_taken_over_ && port_ != nullptr) {
        ivra::log_debug(supplier_owner, L"finish no_further_requests ...");
        port_->close();
    }
    return result;
}

void KyvdtiDataChunkSupplier::on_run_end() {
    ivra::log_debug(supplier_owner, L"run remove_skipping_file [on_finished] ...");
}

std::uint8_t KyvdtiDataChunkSupplier::perform() {
    KyvdtiManager& m = manager();
    if (chunks_ == nullptr || port_ == nullptr) {
        throw ivra::IvraIllegalStateException(std::wstring(supplier_owner), L"The supplier is not connected.");
    }
    std::unique_ptr<KyvdtDataChunk> item = chunks_->poll();
    if (!item) {
        const bool generator_done = generator_state_ != nullptr && generator_state_->get() == KyvdModuleState::state_3;
        if (!generator_done) {
            // Idle: whatever bundle is pending leaves now.
            port_->flush_data_chunks();
            return step_idle;
        }
        // Polled again for the same reason as in the generator: its last chunk may have arrived
        // just before it was done.
        item = chunks_->poll();
        if (!item) return finish_supply(step_finished);
    }
    std::unique_ptr<KyvdtiDataChunk> chunk(static_cast<KyvdtiDataChunk*>(item.release()));
    try {
        KyvdtiFilePtr file = validate_dchunk(*chunk);
        if (!file) return step_worked;
        const bool final = chunk->is_final();
        const std::uint64_t len = chunk->length;
        // Without session output the chunk is dropped, but it is still counted and the file's
        // supply still ends, so the bookkeeping runs as usual.
        if (m.properties().no_sess_io) {
            ivra::log_debug(supplier_owner, L"perform dchunk skipped [no_sessio].");
        } else {
            const auto since = std::chrono::steady_clock::now();
            offer_to_session(*port_, m, std::move(chunk), 0, supplier_owner);
            statistics_.add_timed(supplier_counter::req_usec, usec_since(since), supplier_counter::reqs, 1);
            statistics_.add(supplier_counter::req_bytes, len);
        }
        statistics_.add(supplier_counter::chunks);
        statistics_.add(supplier_counter::bytes, len);
        if (final) m.notify_file_supply_finished(file);
    } catch (const KyvdException& e) {
        // An abort ends the run through the exception. Any other KyvdException aborts the
        // transfer, and the step returns normally.
        if (e.is_aborted()) throw;
        ivra::log_caught(supplier_owner, e);
        m.abort(code(Reason::worker_exception));
    }
    return step_worked;
}

}  // namespace kyv::driver::transfer::initiator
