#include "driver/transfer/responder/data_chunk_receiver.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "base/exception.h"
#include "runtime/exception.h"
#include "runtime/log.h"

namespace kyv::driver::transfer::responder {

namespace {
constexpr std::wstring_view owner = KyvdtrDataChunkReceiver::class_name;

constexpr std::uint16_t c(Reason r) {
    return code(r);
}

using Clock = std::chrono::steady_clock;

std::int64_t usec_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

// What kind of chunk a file expects: data for a regular entry, an operation for everything else.
bool expects_operation(const KyvdtrFile& file) {
    return !file.is_regular();
}
// Chunks that wait for the writer: enough to keep it busy, whatever the session buffer size, and little enough
// that a chunk is written while its content is still in the processor's cache.
constexpr std::uint64_t write_behind_bytes = 16u << 20;
}  // namespace

KyvdtrDataChunkReceiver::KyvdtrDataChunkReceiver() {
    state_.set(KyvdModuleState::active);
}

void KyvdtrDataChunkReceiver::setup() {
    if (manager_ == nullptr) throw ivra::IvraIllegalStateException(std::wstring(owner));
    const std::uint64_t buffering = manager_->properties().buffering_capacity_in_session;
    const std::uint64_t base = buffering == 0 || buffering == std::numeric_limits<std::uint64_t>::max()
                                   ? KyvdtrManager::default_buffering_capacity
                                   : buffering;
    queue_.set_capacity(std::min<std::uint64_t>(base * 2 + 268435456, write_behind_bytes));
    const auto& p = manager_->properties();
    if (p.sync_ex2() && p.del(1)) state_.set(KyvdModuleState::paused);
    ivra::log_investigation(owner, L"Done.");
}

void KyvdtrDataChunkReceiver::refuse(std::uint32_t seq, const KyvdtrFilePtr& file, const wchar_t* why) {
    ivra::log_info(owner, L"A chunk was refused (%u, %ls).", seq, why);
    manager_->session_port()->offer_final_file_resp(seq, c(Reason::unexpected_file), -1, nullptr, nullptr, true);
    // The file ends here, once: it leaves the maps, so the end check does not report it a second time.
    refused_.insert(seq);
    if (file) manager_->notify_file_error(file, c(Reason::unexpected_file), false);
}

void KyvdtrDataChunkReceiver::notify_dchunk(std::unique_ptr<KyvdtrDataChunk> chunk) {
    if (!chunk) throw ivra::IvraNullPointerException(std::wstring(owner));
    if (manager_ == nullptr || manager_->session_port() == nullptr) {
        throw ivra::IvraIllegalStateException(std::wstring(owner));
    }
    const auto busy_since = Clock::now();
    const std::uint32_t seq = chunk->file_seq;
    auto file = manager_->query_file(seq);
    if (!file && refused_.contains(seq)) {
        ivra::log_debug(owner, L"notify_dchunk skipped [file_refused] (%u).", seq);
        return;
    }
    if (!file) {
        ivra::log_info(owner, L"A file bound to a file sequence was not found (%u).", seq);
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
        ivra::log_debug(owner, L"notify_dchunk skipped [file_failed] (%u).", seq);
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
        if (manager_->is_aborted()) throw KyvdException::aborted(std::wstring(owner));
    }
    manager_->add_received_bytes(length);
    manager_->remove_amount(counted);
    statistics_.add(receiver_counter::chunks);
    statistics_.add(receiver_counter::bytes, length);
    if (final) {
        ivra::log_debug(owner, L"notify_dchunk fin_notified (%u, %llu, %ls).", seq,
                        static_cast<unsigned long long>(end), file->path());
        manager_->notify_file_fin_received(file);
    }
    statistics_.add_timed(receiver_counter::notify_usec, usec_since(busy_since), receiver_counter::notify_bytes,
                          length);
}

void KyvdtrDataChunkReceiver::notify_fin() {
    if (manager_ == nullptr) throw ivra::IvraIllegalStateException(std::wstring(owner));
    if (finished_.exchange(true)) return;
    if (!manager_->finish_module(ResponderModule::chunk_receiver, 127)) {
        ivra::log_debug(owner, L"notify_fin no_further_requests ...");
        manager_->close_if_writing_done();
    }
    manager_->pause_on_final_writing(true);
    ivra::log_investigation(owner, L"Done.");
}

}  // namespace kyv::driver::transfer::responder
