/*
 * Passes the sending side's transfer events on to the shared text output. Most file callbacks
 * first flatten the file's record into the neutral entry that the output understands, while sync
 * queries hand over their few fields directly. setup() should run before the events, because it
 * configures the output and stores the source count that decides how the source header lines are
 * labelled. Beyond that count the listener holds no state of its own.
 */
#include "driver/transfer/initiator/output_listener.h"

#include "driver/transfer/common/operation_file.h"
#include "driver/transfer/initiator/initiator_properties.h"

namespace kyv::driver::transfer::initiator {

namespace {

// What sets this side apart in the shared output: its verb and the way it normalizes relative
// paths.
const KyvdtTransferOutput::Description sending_side{
    .verb = L"send",
    .relative = KyvdOperationFile::normalize_relative_path,
};

// Builds a fresh entry for each event, so the output sees the file's values as they are at the
// time of the call.
OutputEntry entry_of(const KyvdtiFileInfo& f) {
    OutputEntry e;
    e.src_index = f.src_index;
    e.seq = f.seq;
    e.dir_enter = f.dir_enter;
    e.dir_exit = f.dir_exit;
    e.path = f.path;
    e.relative = f.transfer_path;
    e.link_target = f.link_target;
    // Entering or leaving a directory is a marker, as opposed to a record of the file itself.
    e.marker = f.dir_enter || f.dir_exit;
    e.is_dir = f.kind.directory;
    e.is_symlink = f.kind.symlink;
    e.is_device = f.kind.device;
    e.is_special = f.kind.special;
    e.size = f.size;
    e.resume_offset = f.resume_offset;
    e.written = f.written;
    e.mode = f.mode;
    e.uid = f.uid;
    e.gid = f.gid;
    e.mtime = f.mtime;
    e.digest = f.digest;
    // Without known changes the entry keeps its default, so the output can tell the two cases
    // apart only by that default.
    if (f.has_changes) e.changes = f.changes;
    e.failure = f.failure;
    return e;
}

}  // namespace

KyvdiTransferOutputListenerImpl::KyvdiTransferOutputListenerImpl() : output_(sending_side) {}

void KyvdiTransferOutputListenerImpl::setup(std::uint32_t sources, Sinks sinks, std::wstring user, bool copy_progress,
                                            std::wstring_view out_format) {
    output_.setup(sources, sinks, std::move(user), copy_progress, out_format);
    // Kept here as well, since on_source() needs the count for its label.
    sources_ = sources;
}

void KyvdiTransferOutputListenerImpl::on_source(std::uint32_t src_index, const std::wstring& path) {
    // A single source is labelled "SRC"; with two or more, index 0 gives "SRC0" and index 1 gives
    // "SRC1".
    output_.header_line(sources_ < 2 ? std::wstring(L"SRC") : L"SRC" + std::to_wstring(src_index), path);
}

void KyvdiTransferOutputListenerImpl::on_options(const KyvdtiProperties& p) {
    // no_sess_io is declared in the initiator's own properties, so it is handed over beside them.
    output_.options(p, p.no_sess_io);
}

void KyvdiTransferOutputListenerImpl::on_listed() {
    output_.listed();
}

void KyvdiTransferOutputListenerImpl::on_transfer_end(bool, std::uint16_t) {
    // Outcome and reason are not passed on; a completed and a failed transfer make the same call.
    output_.transfer_end();
}

void KyvdiTransferOutputListenerImpl::on_file_deletion(const KyvdtiFileInfo& file, std::uint16_t code) {
    output_.file_deletion(entry_of(file), code);
}

void KyvdiTransferOutputListenerImpl::on_file_accepted(const KyvdtiFileInfo& file) {
    output_.file_accepted(entry_of(file));
}

// The end of reading produces no text; the write events report the progress.
void KyvdiTransferOutputListenerImpl::on_file_read_finished(const KyvdtiFileInfo&) {}

void KyvdiTransferOutputListenerImpl::on_file_write_started(const KyvdtiFileInfo& file) {
    output_.file_write_started(entry_of(file));
}

void KyvdiTransferOutputListenerImpl::on_file_begun(const KyvdtiFileInfo& file) {
    output_.file_begun(entry_of(file));
}

void KyvdiTransferOutputListenerImpl::on_file_written(const KyvdtiFileInfo& file, std::int64_t amount) {
    // The amount belongs to this event and travels beside the entry, which has its own written
    // total.
    output_.file_written(entry_of(file), amount);
}

void KyvdiTransferOutputListenerImpl::on_file_write_finished(const KyvdtiFileInfo& file) {
    output_.file_write_finished(entry_of(file));
}

void KyvdiTransferOutputListenerImpl::on_file_completed(RecordStatus status, std::uint16_t reason,
                                                        const KyvdtiFileInfo& file) {
    output_.file_completed(status, reason, entry_of(file));
}

void KyvdiTransferOutputListenerImpl::on_file_rejected(RecordStatus status, std::uint16_t reason,
                                                       const KyvdtiFileInfo& file) {
    output_.file_rejected(status, reason, entry_of(file));
}

void KyvdiTransferOutputListenerImpl::on_file_error(RecordStatus status, std::uint16_t reason,
                                                    const KyvdtiFileInfo& file) {
    output_.file_error(status, reason, entry_of(file));
}

void KyvdiTransferOutputListenerImpl::on_file_unfinished(RecordStatus status, const KyvdtiFileInfo& file) {
    output_.file_unfinished(status, entry_of(file));
}

void KyvdiTransferOutputListenerImpl::on_files_omitted(std::uint64_t count) {
    output_.files_omitted(count);
}

void KyvdiTransferOutputListenerImpl::on_sync_file_completed(RecordStatus status, std::uint16_t reason,
                                                             const KyvdtiSyncFileInfo& file) {
    // Completion also passes the path that the peer asked about, because the local path is empty
    // when no source was bound to the query.
    output_.sync_file_completed(status, reason, file.seq, file.path, file.queried_path);
}

void KyvdiTransferOutputListenerImpl::on_sync_file_rejected(RecordStatus status, std::uint16_t reason,
                                                            const KyvdtiSyncFileInfo& file) {
    // Rejections and errors share one record form, told apart by the status, and carry only the
    // local path.
    output_.sync_file_record(status, reason, file.seq, file.path);
}

void KyvdiTransferOutputListenerImpl::on_sync_file_error(RecordStatus status, std::uint16_t reason,
                                                         const KyvdtiSyncFileInfo& file) {
    output_.sync_file_record(status, reason, file.seq, file.path);
}

}  // namespace kyv::driver::transfer::initiator
