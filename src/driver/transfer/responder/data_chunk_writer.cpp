#include "driver/transfer/responder/data_chunk_writer.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "base/exception.h"
#include "platform/filesystem.h"
#include "runtime/exception.h"
#include "runtime/file.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace kyv::driver::transfer::responder {

namespace {
constexpr std::wstring_view receiver_owner = KyvdtrDataChunkReceiver::class_name;
constexpr std::wstring_view owner = KyvdtrDataChunkWriter::class_name;
namespace pf = ivra::platform;
using ivra::text::to_utf8;

constexpr std::uint16_t c(Reason r) {
    return code(r);
}

using Clock = std::chrono::steady_clock;

std::int64_t usec_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

bool is_real_directory(const std::wstring& path) {
    pf::FileStatus status;
    return pf::link_status(to_utf8(path), status) == 0 && S_ISDIR(status.mode);
}

std::wstring parent_of(const std::wstring& path) {
    const auto slash = path.find_last_of(L'/');
    if (slash == std::wstring::npos) return L".";
    return slash == 0 ? L"/" : path.substr(0, slash);
}

// What kind of chunk a file expects: data for a regular entry, an operation for everything else.
bool expects_operation(const KyvdtrFile& file) {
    return !file.is_regular();
}
// Chunks that wait for the writer: enough to keep it busy, whatever the session buffer size, and little enough
// that a chunk is written while its content is still in the processor's cache.
constexpr std::uint64_t write_behind_bytes = 16u << 20;
// While more chunks wait, the answers to small ones wake the session together, at most this many at a time: many
// small files then cost the session one wake-up for a run of answers instead of two for each file.
constexpr std::uint32_t held_answers_max = 32;
constexpr std::uint64_t held_chunk_max = 65536;
// The writer takes the waiting chunks in runs of at most this many bytes under one lock of the queue (a single
// larger chunk alone), instead of locking it for each chunk while the receiver fills it.
constexpr std::uint64_t run_bytes = 256u << 10;
}  // namespace

// ---- receiver --------------------------------------------------------------------------------------------------

KyvdtrDataChunkReceiver::KyvdtrDataChunkReceiver() {
    state_.set(KyvdModuleState::active);
}

void KyvdtrDataChunkReceiver::setup() {
    if (manager_ == nullptr) throw ivra::IvraIllegalStateException(std::wstring(receiver_owner));
    const std::uint64_t buffering = manager_->properties().buffering_capacity_in_session;
    const std::uint64_t base = buffering == 0 || buffering == std::numeric_limits<std::uint64_t>::max()
                                   ? KyvdtrManager::default_buffering_capacity
                                   : buffering;
    queue_.set_capacity(std::min<std::uint64_t>(base * 2 + 268435456, write_behind_bytes));
    const auto& p = manager_->properties();
    if (p.sync_ex2() && p.del(1)) state_.set(KyvdModuleState::paused);
    ivra::log_investigation(receiver_owner, L"Done.");
}

void KyvdtrDataChunkReceiver::refuse(std::uint32_t seq, const KyvdtrFilePtr& file, const wchar_t* why) {
    ivra::log_info(receiver_owner, L"A chunk was refused (%u, %ls).", seq, why);
    manager_->session_port()->offer_final_file_resp(seq, c(Reason::unexpected_file), -1, nullptr, nullptr, true);
    // The file ends here, once: it leaves the maps, so the end check does not report it a second time.
    refused_.insert(seq);
    if (file) manager_->notify_file_error(file, c(Reason::unexpected_file), false);
}

void KyvdtrDataChunkReceiver::notify_dchunk(std::unique_ptr<KyvdtrDataChunk> chunk) {
    if (!chunk) throw ivra::IvraNullPointerException(std::wstring(receiver_owner));
    if (manager_ == nullptr || manager_->session_port() == nullptr) {
        throw ivra::IvraIllegalStateException(std::wstring(receiver_owner));
    }
    const auto busy_since = Clock::now();
    const std::uint32_t seq = chunk->file_seq;
    auto file = manager_->query_file(seq);
    if (!file && refused_.contains(seq)) {
        ivra::log_debug(receiver_owner, L"notify_dchunk skipped [file_refused] (%u).", seq);
        return;
    }
    if (!file) {
        ivra::log_info(receiver_owner, L"A file bound to a file sequence was not found (%u).", seq);
        manager_->session_port()->offer_final_file_resp(seq, c(Reason::unexpected_file), -1, nullptr, nullptr, true);
        statistics_.add_timed(receiver_counter::notify_usec, usec_since(busy_since), receiver_counter::notify_bytes, 0);
        return;
    }
    // Data only for a file that was accepted, of the kind it announced, where its data stands: a sender cannot
    // write past the answers (a refused file, an existing file it was told to skip) or elsewhere in the file.
    const FileState state = file->state();
    if (state == FileState::failed) {
        // The file has had its error answer; what the sender still had in flight for it is dropped unanswered, as
        // a second answer for one file would fail the sender.
        ivra::log_debug(receiver_owner, L"notify_dchunk skipped [file_failed] (%u).", seq);
        return;
    }
    if ((state != FileState::accepted && state != FileState::transferring && state != FileState::writing_finished) ||
        file->data_ended) {
        refuse(seq, file, L"not_accepted");
        return;
    }
    if (chunk->file_operation != expects_operation(*file)) {
        refuse(seq, file, L"kind");
        return;
    }
    if (state == FileState::accepted && file->next_offset == 0) {
        file->next_offset = static_cast<std::uint64_t>(std::max<std::int64_t>(file->resume_offset, 0));
    }
    if (!chunk->file_operation && chunk->offset != file->next_offset) {
        refuse(seq, file, L"offset");
        return;
    }
    file->next_offset = chunk->offset + chunk->length;
    if (chunk->final) file->data_ended = true;
    // The part of this chunk that the budget still counts for the file.
    std::uint64_t counted = 0;
    std::int64_t expected = file->src_size - (file->resumed ? file->resume_offset : 0);
    if (expected < 0) expected = std::numeric_limits<std::int64_t>::max();
    if (file->received < expected) {
        counted = std::min<std::uint64_t>(chunk->length, static_cast<std::uint64_t>(expected - file->received));
        file->received += static_cast<std::int64_t>(counted);
    }
    const bool final = chunk->final;
    const std::uint64_t end = chunk->end_position;
    const std::uint64_t length = chunk->length;
    std::unique_ptr<KyvdtDataChunk> item = std::move(chunk);
    while (!queue_.offer(item)) {
        queue_.wait_not_full();
        if (manager_->is_aborted()) throw KyvdException::aborted(std::wstring(receiver_owner));
    }
    manager_->add_received_bytes(length);
    manager_->remove_amount(counted);
    statistics_.add(receiver_counter::chunks);
    statistics_.add(receiver_counter::bytes, length);
    if (final) {
        ivra::log_debug(receiver_owner, L"notify_dchunk fin_notified (%u, %llu, %ls).", seq,
                        static_cast<unsigned long long>(end), file->path());
        manager_->notify_file_fin_received(file);
    }
    statistics_.add_timed(receiver_counter::notify_usec, usec_since(busy_since), receiver_counter::notify_bytes,
                          length);
}

void KyvdtrDataChunkReceiver::notify_fin() {
    if (manager_ == nullptr) throw ivra::IvraIllegalStateException(std::wstring(receiver_owner));
    if (finished_.exchange(true)) return;
    if (!manager_->finish_module(ResponderModule::chunk_receiver, 127)) {
        ivra::log_debug(receiver_owner, L"notify_fin no_further_requests ...");
        manager_->close_if_writing_done();
    }
    manager_->pause_on_final_writing(true);
    ivra::log_investigation(receiver_owner, L"Done.");
}

// ---- writer ----------------------------------------------------------------------------------------------------

KyvdtrDataChunkWriter::KyvdtrDataChunkWriter() : KyvdRunner(std::wstring(class_name)) {}

KyvdtrDataChunkWriter::~KyvdtrDataChunkWriter() = default;

void KyvdtrDataChunkWriter::set_manager(KyvdtrManager* manager) {
    manager_ = manager;
    KyvdRunner::set_manager(manager);
}

void KyvdtrDataChunkWriter::setup() {
    if (manager_ == nullptr) throw ivra::IvraIllegalStateException(std::wstring(owner));
    const auto& p = manager_->properties();
    if (manager_->uses_file_digest() && manager_->get_hash_manager() != nullptr) {
        if (!p.secure_session) chunk_digest_ = manager_->new_hash_wrapper(1, &chunk_digest_method_);
        file_digest_ = manager_->new_hash_wrapper(0, &file_digest_method_);
    }
    if (chunk_digest_) {
        ivra::log_debug(owner, L"setup dchunk_digest created %ls, %d", chunk_digest_->algorithm(),
                        static_cast<int>(chunk_digest_->get_length()));
    } else {
        ivra::log_debug(owner, L"setup no_dchunk_digest");
    }
    notify_ack_ = p.options.notify_ack_seq && manager_->peer_has(Feature::written_and_ack_notices);
    ivra::log_debug(owner, L"setup notify_ack %d", notify_ack_);
    last_ack_time_ = std::chrono::steady_clock::now();
    if (p.sync_ex2() && p.del(1)) state_.set(KyvdModuleState::paused);
    ivra::log_investigation(owner, L"Done.");
}

std::uint8_t KyvdtrDataChunkWriter::step() {
    if (manager_ == nullptr) throw ivra::IvraIllegalStateException(std::wstring(owner));
    if (!manager_->is_loaded()) return 126;
    if (state_.get() == KyvdModuleState::not_started) state_.set(KyvdModuleState::active);
    if (manager_->is_aborted()) return finish(254);
    if (state_.get() == KyvdModuleState::paused) {
        wake_held();
        return 2;
    }
    try {
        return perform_dchunk();
    } catch (const ivra::IvraSecurityException& e) {
        if (manager_->abort(c(Reason::access_denied))) {
            ivra::log_info(owner, L"You have a security error during writing chunk data to a file (%hs).", e.what());
        }
        return 0;
    }
}

void KyvdtrDataChunkWriter::on_run_end() {
    ivra::log_debug(owner, L"run remove_skippig_file [on_finished].");
    remove_skipping_file();
}

std::uint8_t KyvdtrDataChunkWriter::finish(std::uint8_t result) {
    wake_held();
    manager_->directory_modifier().on_writing_finished();
    if (!manager_->finish_module(ResponderModule::chunk_writer, result)) {
        state_.set(KyvdModuleState::state_3);
        ivra::log_debug(owner, L"finish no_further_requests ...");
        manager_->close_if_writing_done();
    }
    try {
        manager_->pause_on_final_writing(false);
    } catch (const ivra::IvraIllegalStateException&) {
    }
    return result;
}

std::unique_ptr<KyvdtDataChunk> KyvdtrDataChunkWriter::next_chunk() {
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
        wake_held();
        if (receiver_->state().get() != KyvdModuleState::state_3) {
            receiver_->queue().wait_not_empty();
            return 0x11;
        }
        polled = next_chunk();
        if (!polled) return finish(127);
    }
    auto& chunk = static_cast<KyvdtrDataChunk&>(*polled);
    const auto lookup_since = Clock::now();
    auto file = manager_->query_file(chunk.file_seq);
    statistics_.add_timed(writer_counter::query_usec, usec_since(lookup_since), writer_counter::queries, 1);
    if (!file) {
        ivra::log_debug(owner, L"perform dchunk skipped [fentry_not_found] (file=%u).", chunk.file_seq);
        return 0;
    }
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

void KyvdtrDataChunkWriter::remove_skipping_file() {
    if (!skipping_file_) return;
    ivra::log_debug(owner, L"remove_skipping_file (file=%u, seq=%u) ...", skipping_file_->file_seq, skipping_seq_);
    if (manager_->properties().options.ahead_listing) manager_->listed_map().remove(skipping_seq_);
    manager_->working_map().remove(skipping_seq_);
    skipping_file_.reset();
    skipping_seq_ = 0;
}

bool KyvdtrDataChunkWriter::may_hold_answers(const KyvdtrDataChunk& chunk) const {
    return !chunk.file_operation && chunk.length <= held_chunk_max && held_answers_ < held_answers_max &&
           (!run_.empty() || receiver_->queue().size() > 0);
}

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
    while (!port->send_held()) {
        port->wait_file_resp_space();
        if (manager_->is_aborted()) return;
    }
}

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

void KyvdtrDataChunkWriter::respond_file_error(std::uint32_t seq, std::uint16_t reason, const KyvdtrFilePtr& file) {
    wake_held();
    manager_->session_port()->offer_final_file_resp(seq, reason, -1, nullptr, nullptr, true);
    const auto& o = manager_->properties().options;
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
    respond_final(file->file_seq, result, -1, attributes.empty() ? nullptr : &attributes, &analysis);
}

std::uint8_t KyvdtrDataChunkWriter::write_dchunk(const KyvdtrFilePtr& file, KyvdtrDataChunk& chunk) {
    if (skipping_file_ && skipping_seq_ != chunk.file_seq) {
        ivra::log_info(owner, L"Removing skipping file since going to the next one.");
        remove_skipping_file();
    }
    if (skipping_file_ && skipping_seq_ == chunk.file_seq) return 0;
    if (!validate_dchunk_and_respond_error(file, chunk)) return 0;
    if (chunk.file_operation) {
        if (manager_->properties().options.ahead_listing && !manager_->activate_file(chunk.file_seq)) {
            throw KyvdException(std::wstring(owner), L"A listed file could not be activated.");
        }
        return perform_op(file);
    }
    try {
        const auto write_since = Clock::now();
        const std::uint8_t result = write_data(file, chunk);
        statistics_.add_timed(writer_counter::write_usec, usec_since(write_since), writer_counter::write_bytes,
                              chunk.length);
        return result;
    } catch (const ivra::IvraSecurityException&) {
        throw;
    } catch (const KyvdException& e) {
        // Told to stop while waiting: the file is left to the end of the run, as every file still in flight.
        if (e.is_aborted() && manager_->is_aborted()) return 0;
        // A writer's failure is this file's error (a full disk, a temporary file in the way, a refused path).
        ivra::log_caught(owner, e);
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
    if (!writer_request_) {
        writer_request_ = manager_->writer_request();
        writer_request_->settings.digest = file_digest_.get();
    }
    bool created = false;
    KyvdtrFileWriter& writer = file->get_writer(*writer_request_, *manager_, &created, &known_directory_);
    if (created) {
        if (manager_->properties().options.ahead_listing && !manager_->activate_file(chunk.file_seq)) {
            throw KyvdException(std::wstring(owner), L"A listed file could not be activated.");
        }
        manager_->notify_transfer(*file);
        if (file->resume_offset != 0) manager_->notify_written(*file, file->resume_offset);
    }
    if (chunk.offset != writer.position()) writer.seek(chunk.offset);
    const std::uint64_t length = chunk.length;
    if (length > 0) {
        writer._write(std::span<const std::uint8_t>(chunk.content, length));
        const bool first = !file->started;
        file->started = true;
        manager_->notify_written(*file, static_cast<std::int64_t>(length));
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
        if (chunk.digest_method != file_digest_method_) {
            ivra::log_info(owner, L"File hash algorithm is different (%u != %u).", chunk.digest_method,
                           file_digest_method_);
            file->release_writer(true);
            respond_file_error(seq, c(Reason::digest_mismatch), file);
            return 0;
        }
        if (got.size() != chunk.digest_length || !std::equal(got.begin(), got.end(), chunk.digest.begin())) {
            ivra::log_info(owner, L"File hash is different.");
            // The damaged copy never replaces the destination, --partial or not.
            file->release_writer(true);
            respond_file_error(seq, c(Reason::digest_mismatch), file);
            return 0;
        }
    }
    if (chunk.end_position != position) {
        ivra::log_info(owner, L"The final size of a file differs from its data (%u, %llu != %llu).", seq,
                       static_cast<unsigned long long>(chunk.end_position), static_cast<unsigned long long>(position));
        file->release_writer(true);
        respond_file_error(seq, c(Reason::unexpected_file), file);
        return 0;
    }
    writer._close();
    writer.set_completed();
    if (writer.uses_temp_file()) {
        ivra::log_debug(owner, L"on_save_completed at_file (%ls).", *writer.temp_path());
        file->make_backup(*manager_);
        writer.remove_temp_file(true, false);
    }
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
    last_ack_time_ = std::chrono::steady_clock::now();
    last_ack_position_ = position;
    return 0;
}

void KyvdtrDataChunkWriter::acknowledge(const KyvdtrFile& file, std::uint64_t offset, std::uint64_t position) {
    const auto now = std::chrono::steady_clock::now();
    bool ack = offset == 0;
    if (!ack && notify_ack_) {
        const auto t = std::chrono::duration_cast<std::chrono::microseconds>(now - last_ack_time_).count();
        const std::uint64_t d = position - last_ack_position_;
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

std::uint8_t KyvdtrDataChunkWriter::perform_op(const KyvdtrFilePtr& file) {
    // An entry made, replaced or removed here may be the directory that the last file was written into.
    known_directory_ = {};
    const auto& p = manager_->properties();
    const auto& o = p.options;
    if (p.sync_ex2() && file->dest_exists()) {
        file->prev_attrs = ivra::IvraFileAttributes();
        try {
            ivra::IvraFile(file->path()).read_attrs(file->prev_attrs, true, 0);
        } catch (const ivra::IvraRuntimeException&) {
        }
    }
    auto plain_success = [&] {
        manager_->notify_write_finished(file, 0);
        respond_final(file->file_seq, 0, -1, nullptr);
        return std::uint8_t{0};
    };
    if (p.no_app_io.enabled) return plain_success();
    // Checked again here, on the thread that makes every entry: a link made since the request was answered.
    if (const auto* destination = manager_->destination();
        destination != nullptr &&
        destination->check_entry(file->path(), file->is_link, &file->failure) != Reason::none) {
        manager_->notify_file_error(file, c(Reason::access_denied), false);
        respond_final(file->file_seq, c(Reason::access_denied), -1, nullptr);
        return 0;
    }
    if (file->dir_enter) {
        if (!p.sync_ex2()) return plain_success();
        ivra::log_debug(owner, L"perform_op_dir_enter create_dir_for_varsk_compat %ls", file->path());
        perform_op_as_create_dir(file, file->path());
        return 0;
    }
    if (file->is_dev && manager_->uses_devices()) {
        perform_op_as_create_node(file, true);
        return 0;
    }
    if (file->is_spec && manager_->uses_specials()) {
        perform_op_as_create_node(file, false);
        return 0;
    }
    if (file->is_link && !file->link_target.empty()) {
        perform_op_as_create_symlink(file);
        return 0;
    }
    std::optional<std::wstring> directory;
    if (file->is_dir && !file->is_link && !(file->dir_exit && p.sync_ex2())) {
        ivra::log_debug(owner, L"perform_op create_dir_as_perform_it %ls", file->path());
        directory = file->path();
    }
    if (file->dir_exit && p.file_filter_handler) {
        if (ivra::IvraFile(file->path()).exists()) {
            ivra::log_debug(owner, L"perform_op dir_already_exists [on_dir_exit] %ls", file->path());
        } else {
            ivra::log_debug(owner, L"perform_op create_dir_by_dir_exit %ls", file->path());
        }
        directory = file->path();
    }
    if (directory && !file->dir_exit) {
        perform_op_as_create_dir(file, *directory);
        return 0;
    }
    if (file->dir_exit) {
        // The closing record of a directory: its own attributes (given at the enter record or now) are applied.
        // The closing record carries the directory's attributes itself; a pending entry is no longer needed.
        manager_->directory_modifier().take(file->path());
        if (directory && !is_real_directory(*directory)) {
            perform_op_as_create_dir(file, *directory);
            return 0;
        }
        if (p.sync_ex2() && o.selection.no_copy_empty_dir) delete_empty_dir_on_dir_exit(*file);
        return plain_success();
    }
    return plain_success();
}

Reason KyvdtrDataChunkWriter::reach_entry(const KyvdtrFile& file, KyvdtrDestination::Place& place) {
    const auto* destination = manager_->destination();
    int error = 0;
    if (destination == nullptr) {
        // A writer without a destination to confine it (no transfer set it up): the entry by its path.
        return KyvdtrDestination::place_by_path(file.path(), place, error) ? Reason::none : Reason::file_not_found;
    }
    if (file.normalized_path() == destination->root()) {
        // The destination itself, as the user named it: its parent is the user's, made by that name when missing.
        Reason reached = destination->reach(session::KyvdPeerPath(), false, place, nullptr, error);
        if (reached != Reason::none && error == ENOENT) {
            // The entry fails by its own reason, which the user is shown, and the transfer goes on as the fail
            // action says.
            const std::wstring parent = parent_of(destination->root());
            if (const Reason access = manager_->check_create_access(parent); access != Reason::none) return access;
            if (!ivra::IvraFile(parent).mkdirs()) return Reason::directory_not_created;
            reached = destination->reach(session::KyvdPeerPath(), false, place, nullptr, error);
        }
        return reached == Reason::none ? Reason::none : Reason::file_not_found;
    }
    session::KyvdPeerPath below;
    try {
        below = session::KyvdPeerPath::from_peer(file.relative_path);
    } catch (const KyvdException&) {
        return Reason::access_denied;
    }
    if (below.is_root() || destination->join(below) != file.normalized_path()) {
        // An entry that its peer path does not name: its own path below the root is checked as a peer path is.
        const Reason placed = destination->place_of(file.normalized_path(), place, error);
        return placed == Reason::none || placed == Reason::access_denied ? placed : Reason::file_not_found;
    }
    Reason reached = destination->reach(below, false, place, nullptr, error);
    if (reached == Reason::file_not_found && error == ENOENT) {
        const std::wstring parent = parent_of(file.path());
        if (manager_->check_create_access(parent) != Reason::none) throw KyvdException::aborted(std::wstring(owner));
        std::wstring made;
        reached = destination->reach(below, true, place, &made, error);
        if (reached == Reason::directory_not_created) throw KyvdException::aborted(std::wstring(owner));
        if (reached == Reason::none && !made.empty()) {
            destination->note_changed(made, false);
            manager_->directory_modifier().on_mkdirs(parent);
        }
    }
    return reached;
}

bool KyvdtrDataChunkWriter::make_directory_at(const KyvdtrFile& file) {
    KyvdtrDestination::Place place;
    if (reach_entry(file, place) != Reason::none) return false;
    const int error = place.directory->make_directory(place.name, 0777);
    // The destination itself may be the user's link to a directory; anything below it must be a directory.
    const auto* destination = manager_->destination();
    const bool follow = destination != nullptr && file.normalized_path() == destination->root();
    pf::FileStatus status;
    return error == 0 ||
           (error == EEXIST && place.directory->status(place.name, status, follow) == 0 && S_ISDIR(status.mode));
}

void KyvdtrDataChunkWriter::perform_op_as_create_dir(const KyvdtrFilePtr& file, const std::wstring& directory) {
    const auto& p = manager_->properties();
    const bool existed = is_real_directory(directory);
    std::uint16_t result = 0;
    bool failed = false;
    if (!existed) {
        const Reason access = manager_->check_create_access(directory);
        if (access != Reason::none) {
            ivra::log_info(owner,
                           L"Creating a directory by a command to do it was failed due to the server access control "
                           L"list (%ls).",
                           directory);
            result = c(access);
            failed = true;
        } else if (!make_directory_at(*file)) {
            ivra::log_info(owner, L"Creating a directory by a command to do it was failed (%ls).", directory);
            result = c(Reason::directory_not_created);
            failed = true;
        }
    }
    if (failed) {
        manager_->notify_file_error(file, result, false);
        respond_final(file->file_seq, result, -1, nullptr);
        return;
    }
    result = existed ? c(Reason::already_exists) : 0;
    ivra::log_debug(owner,
                    existed ? L"perform_op_as_create_dir skipped [already_exists] (%ls)."
                            : L"perform_op_as_create_dir created (%ls).",
                    directory);
    if (!p.sync_ex2()) result = 0;
    if (p.sync_ex2() && p.options.selection.no_copy_empty_dir && file->dir_enter) {
        dir_results_.push_back({file->relative_path, result});
        ivra::log_debug(owner, L"perform_op_as_create_dir dir_enter_reulst pushed %ls", file->path());
    }
    if (!existed) manager_->directory_modifier().on_mkdirs(directory);
    write_finished_and_respond(file, result);
}

void KyvdtrDataChunkWriter::delete_empty_dir_on_dir_exit(const KyvdtrFile& file) {
    // Only the result of this directory's own enter record: an enter that was refused left none.
    if (dir_results_.empty() || dir_results_.back().relative_path != file.relative_path) return;
    const auto result = dir_results_.back();
    dir_results_.pop_back();
    ivra::log_debug(owner, L"delete_empty_dir_on_dir_exit dir_enter_result pop_out %ls", file.path());
    if (result.code != 0) return;
    KyvdtrDestination::Place at;
    int error = 0;
    if (!place_entry(manager_->destination(), file.path(), at, error)) return;
    const pf::DirectoryHandle held = at.directory->open_directory(at.name, false, error);
    if (!held.valid()) return;
    pf::Directory entries(held, error);
    if (error != 0 || entries.next(error) || error != 0) return;
    at.directory->remove_directory(at.name);
}

void KyvdtrDataChunkWriter::perform_op_as_create_symlink(const KyvdtrFilePtr& file) {
    const auto& p = manager_->properties();
    const std::wstring& path = file->path();
    // Reached from the destination's directory by its place when it has one, else (the destination itself) by
    // its path.
    KyvdtrDestination::Place place;
    const Reason reached = reach_entry(*file, place);
    if (reached == Reason::access_denied) {
        file->failure = L"Access denied: a path through a symbolic link";
        manager_->notify_file_error(file, c(Reason::access_denied), false);
        respond_final(file->file_seq, c(Reason::access_denied), -1, nullptr);
        return;
    }
    const auto failed = [&] {
        ivra::log_info(owner, L"Creating a symbolic link by a command to do it was failed (%ls => %ls).", path,
                       file->link_target);
        manager_->notify_file_error(file, c(Reason::symlink_not_created), false);
        respond_final(file->file_seq, c(Reason::symlink_not_created), -1, nullptr);
    };
    if (reached != Reason::none) return failed();
    const auto look = [&](pf::FileStatus& out) { return place.directory->status(place.name, out, false) == 0; };
    pf::FileStatus status;
    const bool exists = look(status);
    const bool is_link = exists && S_ISLNK(status.mode);
    if (is_link) {
        std::string target;
        const int read = place.directory->read_symlink(place.name, target);
        if (read == 0 && ivra::text::from_utf8(target) == file->link_target) {
            file->link_unchanged = true;
            ivra::log_debug(owner, L"perform_op_as_create_symlink skipped [already_exists] (%ls => %ls).", path,
                            file->link_target);
            const std::uint16_t result = p.sync_ex2() ? c(Reason::already_exists) : 0;
            manager_->notify_write_finished(file, result);
            respond_final(file->file_seq, result, -1, nullptr);
            return;
        }
    }
    if (p.sync_ex2() && p.bk() && is_link) file->make_backup(*manager_);
    if (exists && look(status)) {
        const bool removed = (S_ISDIR(status.mode) ? place.directory->remove_directory(place.name)
                                                   : place.directory->remove_file(place.name)) == 0;
        if (!removed) {
            ivra::log_info(owner, L"Removing a symbolic link which is not ident to the source one was failed (%ls).",
                           path);
        }
    }
    if (place.directory->make_symlink(to_utf8(file->link_target), place.name) != 0) return failed();
    // Never followed again in this run: entries named below it are refused.
    if (auto* destination = const_cast<KyvdtrDestination*>(manager_->destination())) destination->note_link_made(path);
    ivra::log_debug(owner, L"perform_op_as_create_symlink created (%ls => %ls).", path, file->link_target);
    write_finished_and_respond(file, 0);
}

void KyvdtrDataChunkWriter::perform_op_as_create_node(const KyvdtrFilePtr& file, bool device) {
    if (!file->mode_given || (device && !file->device_given)) {
        throw ivra::IvraIllegalArgumentException(std::wstring(owner), L"The entry has no valid mode or device number.");
    }
    ivra::log_debug(owner, device ? L"perform_op_as_create_dev ... %ls" : L"perform_op_as_create_special ... %ls",
                    file->path());
    const std::uint32_t type =
        device ? (file->src_mode & S_IFMT) : (file->src_mode & S_IFMT ? file->src_mode & S_IFMT : S_IFIFO);
    KyvdtrDestination::Place place;
    const Reason reached = reach_entry(*file, place);
    const mode_t mode = type | (file->src_mode & 07777);
    const std::uint64_t number = device ? file->device_number : 0;
    const int error = reached == Reason::none ? place.directory->make_node(place.name, mode, number) : EACCES;
    if (error != 0) {
        ivra::log_info(
            owner, device ? L"Creating a device file was failed (%ls)." : L"Creating a special file was failed (%ls).",
            file->path());
        const std::uint16_t result = device ? c(Reason::device_not_created) : c(Reason::special_not_created);
        manager_->notify_file_error(file, result, false);
        respond_final(file->file_seq, result, -1, nullptr);
        return;
    }
    ivra::log_debug(
        owner, device ? L"perform_op_as_create_dev created (%ls)." : L"perform_op_as_create_special created (%ls).",
        file->path());
    write_finished_and_respond(file, 0);
}

}  // namespace kyv::driver::transfer::responder
