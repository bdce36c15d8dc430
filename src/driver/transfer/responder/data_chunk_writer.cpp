/*
 * Takes the chunks the receiver queued, puts their data into the files and answers the session,
 * one chunk for each call of step(). A chunk is fetched, matched to its file, checked against its
 * own digest and then performed as an operation or written as data; the final chunk also has the
 * file digest and size checked before the file is completed. Answers to small chunks may be held
 * back and leave together. A failed file is remembered, so that its remaining chunks are dropped
 * until another file's chunk arrives. Manager and receiver must be set, and setup() run, before
 * the first step.
 */
#include "driver/transfer/responder/data_chunk_writer.h"

#include <algorithm>
#include <array>
#include <span>

#include "base/exception.h"
#include "runtime/exception.h"
#include "runtime/log.h"

namespace kyv::driver::transfer::responder {

namespace {
constexpr std::wstring_view owner = KyvdtrDataChunkWriter::class_name;

constexpr std::uint16_t c(Reason r) {
    return code(r);
}

using Clock = std::chrono::steady_clock;

std::int64_t usec_between(Clock::time_point start, Clock::time_point end) {
    return std::chrono::duration_cast<std::chrono::microseconds>(end - start).count();
}

// While more chunks wait, the answers to small ones wake the session together, at most this many at a time: many
// small files then cost the session one wake-up for a run of answers instead of two for each file.
constexpr std::uint32_t held_answers_max = 32;
// Inclusive: a chunk of 65536 bytes may still have its answer held, one of 65537 may not.
constexpr std::uint64_t held_chunk_max = 65536;
// The writer takes the waiting chunks in runs of at most this many bytes under one lock of the queue (a single
// larger chunk alone), instead of locking it for each chunk while the receiver fills it.
constexpr std::uint64_t run_bytes = 256u << 10;
}  // namespace

KyvdtrDataChunkWriter::KyvdtrDataChunkWriter() : KyvdRunner(std::wstring(class_name)) {}

KyvdtrDataChunkWriter::~KyvdtrDataChunkWriter() = default;

// The base class gets its own copy of the pointer, so both have to be set together.
void KyvdtrDataChunkWriter::set_manager(KyvdtrManager* manager) {
    manager_ = manager;
    KyvdRunner::set_manager(manager);
}

// Decides which checks the run makes. A null chunk_digest_ lets every chunk pass validation, and a
// null file_digest_ skips the comparison at the end of a file.
void KyvdtrDataChunkWriter::setup() {
    if (manager_ == nullptr) throw ivra::IvraIllegalStateException(std::wstring(owner));
    const auto& p = manager_->properties();
    if (manager_->uses_file_digest() && manager_->get_hash_manager() != nullptr) {
        // Only a session that is not secure gets a digest for each chunk; the file digest is made
        // in both cases.
        if (!p.secure_session) chunk_digest_ = manager_->new_hash_wrapper(1, &chunk_digest_method_);
        file_digest_ = manager_->new_hash_wrapper(0, &file_digest_method_);
    }
    if (chunk_digest_) {
        ivra::log_debug(owner, L"setup dchunk_digest created %ls, %d", chunk_digest_->algorithm(),
                        static_cast<int>(chunk_digest_->get_length()));
    } else {
        ivra::log_debug(owner, L"setup no_dchunk_digest");
    }
    // Both the option and the peer's support are needed. Otherwise the only progress answer a file
    // gets is for a chunk at offset 0 that is not its final one.
    notify_ack_ = p.options.notify_ack_seq && manager_->peer_has(Feature::written_and_ack_notices);
    ivra::log_debug(owner, L"setup notify_ack %d", notify_ack_);
    // The first interval measured in acknowledge() starts here, not at the clock's epoch.
    last_ack_time_ = std::chrono::steady_clock::now();
    if (p.sync_ex2() && p.del(1)) state_.set(KyvdModuleState::paused);
    ivra::log_investigation(owner, L"Done.");
}

// Gives 126 while the manager is not loaded, 254 after an abort and 2 while paused; otherwise the
// result is that of perform_dchunk(), or 0 after a security exception.
std::uint8_t KyvdtrDataChunkWriter::step() {
    if (manager_ == nullptr) throw ivra::IvraIllegalStateException(std::wstring(owner));
    if (!manager_->is_loaded()) return 126;
    if (state_.get() == KyvdModuleState::not_started) state_.set(KyvdModuleState::active);
    // Tested before the pause, so that a paused writer can still be ended by an abort.
    if (manager_->is_aborted()) return finish(254);
    if (state_.get() == KyvdModuleState::paused) {
        // No chunk is taken during a pause, so nothing else would release the held answers until
        // the writer goes on.
        wake_held();
        return 2;
    }
    try {
        return perform_dchunk();
    } catch (const ivra::IvraSecurityException& e) {
        // Unlike the failures write_dchunk() answers for a single file, a security exception
        // aborts the whole transfer.
        if (manager_->abort(c(Reason::access_denied))) {
            ivra::log_info(owner, L"You have a security error during writing chunk data to a file (%hs).", e.what());
        }
        return 0;
    }
}

void KyvdtrDataChunkWriter::on_run_end() {
    ivra::log_debug(owner, L"run remove_skippig_file [on_finished].");
    // A failed file is normally cleared away by the next file's first chunk. When it was the last
    // one, no such chunk comes and this call does it.
    remove_skipping_file();
}

// Ends the writer's part and hands the given result back. Held answers go out first, before the
// module is reported as finished and the session may be closed.
std::uint8_t KyvdtrDataChunkWriter::finish(std::uint8_t result) {
    wake_held();
    manager_->directory_modifier().on_writing_finished();
    if (!manager_->finish_module(ResponderModule::chunk_writer, result)) {
        state_.set(KyvdModuleState::state_3);
        ivra::log_debug(owner, L"finish no_further_requests ...");
        manager_->close_if_writing_done();
    }
    try {
        // An illegal state at this point does not change how the writer ended, so the exception
        // stops here.
        manager_->pause_on_final_writing(false);
    } catch (const ivra::IvraIllegalStateException&) {
    }
    return result;
}

// Returns null only when both the local run and the queue were empty. The run is refilled only
// once it is used up, which keeps the chunks in queue order.
std::unique_ptr<KyvdtDataChunk> KyvdtrDataChunkWriter::next_chunk() {
    // With chunks of 65536 bytes a run holds at most four, as 4 * 65536 = 262144.
    if (run_.empty()) receiver_->queue().poll_run(run_, run_bytes);
    if (run_.empty()) return nullptr;
    std::unique_ptr<KyvdtDataChunk> chunk = std::move(run_.front());
    run_.pop_front();
    return chunk;
}

std::uint8_t KyvdtrDataChunkWriter::perform_dchunk() {
    if (receiver_ == nullptr) throw ivra::IvraIllegalStateException(std::wstring(owner));
    auto polled = next_chunk();
    if (!polled) {
        // Must come before the wait below: the writer may sleep there for long, and the held
        // answers would sleep with it.
        wake_held();
        if (receiver_->state().get() != KyvdModuleState::state_3) {
            receiver_->queue().wait_not_empty();
            return 0x11;
        }
        // The receiver may have queued a chunk between the first look and the reading of its
        // state. Without this second look, that chunk would be lost at the end.
        polled = next_chunk();
        if (!polled) return finish(127);
    }
    // The cast holds because the receiver fills the queue with this type only. The reference is
    // good as long as polled owns the chunk, that is, to the end of this method.
    auto& chunk = static_cast<KyvdtrDataChunk&>(*polled);
    const auto lookup_since = Clock::now();
    auto file = manager_->query_file(chunk.file_seq);
    // The end of the lookup is the start of the chunk's writing: one reading of the clock serves both.
    chunk_since_ = Clock::now();
    statistics_.add_timed(writer_counter::query_usec, usec_between(lookup_since, chunk_since_), writer_counter::queries,
                          1);
    // The file can leave the maps while its chunks still wait in the queue; those are dropped
    // without an answer.
    if (!file) {
        ivra::log_debug(owner, L"perform dchunk skipped [fentry_not_found] (file=%u).", chunk.file_seq);
        return 0;
    }
    // Applies to this one chunk. Its data leads to at most one held answer, progress or final, so
    // the count cannot pass its limit.
    holding_ = may_hold_answers(chunk);
    const std::uint8_t result = write_dchunk(file, chunk);
    holding_ = false;
    // Whatever the chunk did at the entry, a look that another pass took before is not carried past it. Only a
    // link or a replaced entry can change what lies below it; a directory made here is empty.
    if (const auto* destination = manager_->destination()) {
        destination->note_changed(file->path(), chunk.file_operation && !file->dir_enter && !file->dir_exit);
    }
    return result;
}

// Forgets the failed file and takes it out of the maps. Until then its entry stays, so that late
// chunks are recognised as belonging to a failed file and not to an unknown one.
void KyvdtrDataChunkWriter::remove_skipping_file() {
    if (!skipping_file_) return;
    ivra::log_debug(owner, L"remove_skipping_file (file=%u, seq=%u) ...", skipping_file_->file_seq, skipping_seq_);
    if (manager_->properties().options.ahead_listing) manager_->listed_map().remove(skipping_seq_);
    manager_->working_map().remove(skipping_seq_);
    skipping_file_.reset();
    skipping_seq_ = 0;
}

bool KyvdtrDataChunkWriter::may_hold_answers(const KyvdtrDataChunk& chunk) const {
    // Another chunk must be waiting, as it brings the writer back to release what is held. After
    // 32 held answers the next one is sent directly, and holds_answer() lets the held ones go
    // before it.
    return !chunk.file_operation && chunk.length <= held_chunk_max && held_answers_ < held_answers_max &&
           (!run_.empty() || receiver_->queue().size() > 0);
}

// True tells the caller to use the port's hold call, false to send at once. It counts as it
// answers, so it must be called exactly once for each answer.
bool KyvdtrDataChunkWriter::holds_answer() {
    if (holding_) {
        ++held_answers_;
        return true;
    }
    wake_held();  // what was kept back leaves first
    return false;
}

void KyvdtrDataChunkWriter::wake_held() {
    if (held_answers_ == 0) return;
    held_answers_ = 0;
    auto* port = manager_->session_port();
    // A false result means the answers have not all found room, so the call is repeated after each
    // wait. An abort ends the loop with answers possibly unsent.
    while (!port->send_held()) {
        port->wait_file_resp_space();
        if (manager_->is_aborted()) return;
    }
}

// Sends or holds the last answer for a file, waiting while the port has no room. After an abort it
// returns without having sent one.
void KyvdtrDataChunkWriter::respond_final(std::uint32_t seq, std::uint16_t result, std::int64_t position,
                                          const ivra::Bytes* attributes, const ivra::Bytes* analysis) {
    auto* port = manager_->session_port();
    if (analysis != nullptr && analysis->empty()) analysis = nullptr;
    if (holds_answer()) {
        port->hold_final_file_resp(seq, result, position, attributes, analysis);
        return;
    }
    while (!port->offer_final_file_resp(seq, result, position, attributes, analysis, true)) {
        port->wait_file_resp_space();
        if (manager_->is_aborted()) return;
    }
}

// Answers at once, never held, and then either drops just this file or aborts the transfer.
// Callers set file->failure beforehand if the text is to be noted, and release the writer first.
void KyvdtrDataChunkWriter::respond_file_error(std::uint32_t seq, std::uint16_t reason, const KyvdtrFilePtr& file) {
    // Keeps the answers in order: those of earlier chunks must not arrive after this error.
    wake_held();
    if (KyvdtFailureNotes* notes = manager_->properties().failure_notes;
        notes != nullptr && file && !file->failure.empty())
        notes->put(seq, file->failure);
    manager_->session_port()->offer_final_file_resp(seq, reason, -1, nullptr, nullptr, true);
    const auto& o = manager_->properties().options;
    // Only when failures are to be skipped does the transfer go on; the file is then remembered,
    // so that write_dchunk() drops what still comes for it.
    if (o.sync_ex || o.fail_action == FailAction::skip) {
        if (file) manager_->notify_file_error(file, reason, true);
        skipping_seq_ = seq;
        skipping_file_ = file;
    } else {
        if (file) manager_->notify_file_error(file, reason, false);
        manager_->abort(reason);
    }
}

void KyvdtrDataChunkWriter::write_finished_and_respond(const KyvdtrFilePtr& file, std::uint16_t result) {
    ivra::Bytes attributes, analysis;
    manager_->notify_write_finished(file, result, &attributes, &analysis);
    // Position -1 stands for an answer without a data position. An empty analysis needs no care
    // here, as respond_final() turns it into null.
    respond_final(file->file_seq, result, -1, attributes.empty() ? nullptr : &attributes, &analysis);
}

std::uint8_t KyvdtrDataChunkWriter::write_dchunk(const KyvdtrFilePtr& file, KyvdtrDataChunk& chunk) {
    // If file 7 failed, its later chunks end at the second test below; the first chunk of file 8
    // clears the record here and is then handled normally.
    if (skipping_file_ && skipping_seq_ != chunk.file_seq) {
        ivra::log_info(owner, L"Removing skipping file since going to the next one.");
        remove_skipping_file();
    }
    if (skipping_file_ && skipping_seq_ == chunk.file_seq) return 0;
    // Done before the file is activated or touched, so that damaged content never reaches the
    // writer. The error has already been answered when this is false.
    if (!validate_dchunk_and_respond_error(file, chunk)) return 0;
    // This branch lies before the try block, so an exception from it leaves the method instead of
    // becoming this file's error answer.
    if (chunk.file_operation) {
        if (manager_->properties().options.ahead_listing && !manager_->activate_file(chunk.file_seq)) {
            throw KyvdException(std::wstring(owner), L"A listed file could not be activated.");
        }
        return perform_op(file);
    }
    try {
        const std::uint8_t result = write_data(file, chunk);
        statistics_.add_timed(writer_counter::write_usec, usec_between(chunk_since_, Clock::now()),
                              writer_counter::write_bytes, chunk.length);
        return result;
    } catch (const ivra::IvraSecurityException&) {
        throw;
    } catch (const KyvdException& e) {
        // Told to stop while waiting: the file is left to the end of the run, as every file still in flight.
        if (e.is_aborted() && manager_->is_aborted()) return 0;
        // A writer's failure is this file's error (a full disk, a temporary file in the way, a refused path).
        ivra::log_caught(owner, e);
        // A code of 0 is replaced, because 0 is the result write_data() sends for success.
        const std::uint16_t reason = code(e.get_code()) != 0 ? code(e.get_code()) : c(Reason::worker_exception);
        file->failure = e.full_message();
        file->release_writer(true);
        respond_file_error(chunk.file_seq, reason, file);
        return 0;
    } catch (const ivra::IvraRuntimeException& e) {
        ivra::log_caught(owner, e);
        file->failure = e.full_message();
        file->release_writer(true);
        respond_file_error(chunk.file_seq, c(Reason::worker_exception), file);
        return 0;
    }
}

std::uint8_t KyvdtrDataChunkWriter::write_data(const KyvdtrFilePtr& file, KyvdtrDataChunk& chunk) {
    // Made once and used again for later files. It keeps a plain pointer to the file digest, which
    // therefore has to stay in place as long as the request.
    if (!writer_request_) {
        writer_request_ = manager_->writer_request();
        writer_request_->settings.digest = file_digest_.get();
    }
    bool created = false;
    KyvdtrFileWriter& writer = file->get_writer(*writer_request_, *manager_, &created, &known_directory_);
    if (created) {
        // Comes after get_writer(), so a file whose writer could not be made is not activated.
        if (manager_->properties().options.ahead_listing && !manager_->activate_file(chunk.file_seq)) {
            throw KyvdException(std::wstring(owner), L"A listed file could not be activated.");
        }
        manager_->notify_transfer(*file);
        // Bytes kept from an earlier transfer count as written at once: with a resume offset of
        // 1000 and a first chunk of 500, the reports add up to 1500.
        if (file->resume_offset != 0) manager_->notify_written(*file, file->resume_offset);
    }
    // Matters mainly for a resumed file, whose first chunk starts at the resume offset; later
    // chunks follow on from one another.
    if (chunk.offset != writer.position()) writer.seek(chunk.offset);
    const std::uint64_t length = chunk.length;
    if (length > 0) {
        writer._write(std::span<const std::uint8_t>(chunk.content, length));
        const bool first = !file->started;
        file->started = true;
        manager_->notify_written(*file, static_cast<std::int64_t>(length));
        // A file whose first data comes in its final chunk is finished in this same call and is
        // not reported as begun.
        if (first && !chunk.final) manager_->notify_begun(*file);
    }
    statistics_.add(writer_counter::chunks);
    statistics_.add(writer_counter::bytes, length);
    const std::uint64_t position = chunk.offset + length;
    if (!chunk.final) {
        acknowledge(*file, chunk.offset, position);
        return 0;
    }
    const std::uint32_t seq = chunk.file_seq;
    if (file_digest_) {
        writer.finish_digest();
        const auto got = writer.get_digest();
        // Values of different algorithms cannot be compared, so the method is checked before the
        // content.
        if (chunk.digest_method != file_digest_method_) {
            ivra::log_info(owner, L"File hash algorithm is different (%u != %u).", chunk.digest_method,
                           file_digest_method_);
            file->release_writer(true);
            respond_file_error(seq, c(Reason::digest_mismatch), file);
            return 0;
        }
        // The sizes are compared first: otherwise a digest that is only the beginning of the other
        // would match, or the comparison would run past the received one.
        if (got.size() != chunk.digest_length || !std::equal(got.begin(), got.end(), chunk.digest.begin())) {
            ivra::log_info(owner, L"File hash is different.");
            // The damaged copy never replaces the destination, --partial or not.
            file->release_writer(true);
            respond_file_error(seq, c(Reason::digest_mismatch), file);
            return 0;
        }
    }
    // A final chunk at offset 131072 with 1000 bytes ends at 132072, and the sender must have
    // announced just that.
    if (chunk.end_position != position) {
        ivra::log_info(owner, L"The final size of a file differs from its data (%u, %llu != %llu).", seq,
                       static_cast<unsigned long long>(chunk.end_position), static_cast<unsigned long long>(position));
        file->release_writer(true);
        respond_file_error(seq, c(Reason::unexpected_file), file);
        return 0;
    }
    // From here on the content is accepted. The data is closed before the backup is made, and the
    // backup precedes the handling of the temporary file.
    writer._close();
    writer.set_completed();
    if (writer.uses_temp_file()) {
        ivra::log_debug(owner, L"on_save_completed at_file (%ls).", *writer.temp_path());
        file->make_backup(*manager_);
        writer.remove_temp_file(true, false);
    }
    // Read while the writer still exists: the reference must not be used after release_writer()
    // below. A digest too long for the fixed storage is not recorded.
    const auto digest = writer.get_digest();
    if (!digest.empty() && digest.size() <= file->written_digest.bytes.size()) {
        std::copy(digest.begin(), digest.end(), file->written_digest.bytes.begin());
        file->written_digest.length = digest.size();
        file->written_digest.algorithm = file_digest_method_;
    }
    file->release_writer(false);
    ivra::Bytes attributes, analysis;
    manager_->notify_write_finished(file, 0, &attributes, &analysis);
    respond_final(seq, 0, static_cast<std::int64_t>(position), attributes.empty() ? nullptr : &attributes, &analysis);
    // Only the acknowledgements that depend on time and volume look at the last one.
    if (notify_ack_) last_ack_time_ = Clock::now();
    last_ack_position_ = position;
    return 0;
}

// Reports progress for a chunk that is not final. The first chunk of a file, at offset 0, is
// always reported; the others depend on time and volume since the last report, if notify_ack_ is
// set.
void KyvdtrDataChunkWriter::acknowledge(const KyvdtrFile& file, std::uint64_t offset, std::uint64_t position) {
    const auto now = notify_ack_ ? Clock::now() : last_ack_time_;
    bool ack = offset == 0;
    if (!ack && notify_ack_) {
        const auto t = std::chrono::duration_cast<std::chrono::microseconds>(now - last_ack_time_).count();
        const std::uint64_t d = position - last_ack_position_;
        // Times are in microseconds. After 70000 a volume of 1500000 bytes is reported but 600000
        // is not; after 150000 the 600000 is enough, and beyond 256000 any volume is.
        ack = (t > 64000 && d > 1048576) || (t > 128000 && d > 524288) || t > 256000;
    }
    if (!ack) return;
    auto* port = manager_->session_port();
    if (holds_answer()) {
        port->hold_progress_resp(file.file_seq, static_cast<std::int64_t>(position));
    } else {
        while (!port->offer_progress_resp(file.file_seq, static_cast<std::int64_t>(position), true)) {
            port->wait_file_resp_space();
            if (manager_->is_aborted()) return;
        }
    }
    last_ack_time_ = now;
    last_ack_position_ = position;
}

// True means the chunk is good or needs no check; false means that the writer has been released
// and the error answered, so the caller must not answer again.
bool KyvdtrDataChunkWriter::validate_dchunk_and_respond_error(const KyvdtrFilePtr& file, const KyvdtrDataChunk& chunk) {
    if (!chunk_digest_ || file->is_dir || file->is_link || file->is_dev || file->is_spec ||
        (chunk.final && chunk.length == 0) || chunk.file_operation) {
        return true;
    }
    bool valid = true;
    if (chunk.digest_length == 0) {
        ivra::log_info(owner, L"Digest not found in chunk (offset=%llu, length=%llu, fin=%d).",
                       static_cast<unsigned long long>(chunk.offset), static_cast<unsigned long long>(chunk.length),
                       chunk.final);
        valid = false;
    } else if (chunk.digest_method != chunk_digest_method_) {
        ivra::log_info(owner, L"Digest algorithm dose not match : %u != %u", chunk_digest_method_, chunk.digest_method);
        valid = false;
    } else {
        std::array<std::uint8_t, 128> computed{};
        std::size_t length = 0;
        try {
            chunk_digest_->reset();
            chunk_digest_->update(ivra::ByteView(chunk.content, chunk.length));
            length = chunk_digest_->digest(computed);
        } catch (const ivra::IvraException& e) {
            // A digest that cannot be computed says nothing about the data, so it is thrown and
            // not answered as a mismatch.
            throw KyvdException(std::wstring(owner), e, Reason::none);
        }
        if (length != chunk_digest_->get_length()) {
            ivra::log_info(owner, L"Digest length dose not match : %u != %u",
                           static_cast<unsigned>(chunk_digest_->get_length()), static_cast<unsigned>(length));
            valid = false;
        } else if (length != chunk.digest_length ||
                   !std::equal(computed.begin(), computed.begin() + static_cast<std::ptrdiff_t>(length),
                               chunk.digest.begin())) {
            ivra::log_info(owner, L"Digest dose not match (%u, %llu:%zu).", chunk.file_seq,
                           static_cast<unsigned long long>(chunk.offset), static_cast<std::size_t>(chunk.length));
            valid = false;
        } else {
            ivra::log_debug(owner, L"validate_dchunk_and_respond_error digest verified (%u, %llu:%u).", chunk.file_seq,
                            static_cast<unsigned long long>(chunk.offset), static_cast<unsigned>(chunk.length));
        }
    }
    if (!valid) {
        file->release_writer(true);
        respond_file_error(chunk.file_seq, c(Reason::digest_mismatch), file);
    }
    return valid;
}

}  // namespace kyv::driver::transfer::responder
