#include "api/transfer_adapters.h"

namespace kyv::_mod {
namespace {

std::uint64_t unsigned_of(std::int64_t value) {
    return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

// The digest of a record as the listener takes it: its bytes and their number.
const std::uint8_t* digest_bytes(std::span<const std::uint8_t> digest) {
    return digest.empty() ? nullptr : digest.data();
}
std::uint32_t digest_length(std::size_t size) {
    return static_cast<std::uint32_t>(size);
}

bool is_marker(bool dir_enter, bool dir_exit) {
    return dir_enter || dir_exit;
}

template <class Fields>
void fill_sync_record(Fields& r, const driver::transfer::KyvdtSyncFileEvent& e, unsigned extra) {
    r.sequence = e.seq;
    r.path = e.relative_path;
    if (extra & reason) r.reason = e.reason;
    if constexpr (requires { r.deleted; }) {
        if (extra & deleted) r.deleted = e.deleted;
    }
}

// Fills a file record from the internal event: the common fields and those of `extra`, the others stay 0. The
// local path is the source on the sending side, the destination on the receiving side.
template <class Fields>
void fill_file_record(Fields& r, const driver::transfer::KyvdtFileEvent& e, bool sending, unsigned extra) {
    r.source_index = e.src_index;
    r.sequence = e.seq;
    r.entry_kind = static_cast<std::uint8_t>(e.entry_kind);
    r.symlink = e.symlink ? 1 : 0;
    r.file_type = static_cast<std::uint8_t>(e.file_type);
    r.path = e.normalized_path;
    r.source_path = sending ? e.local_path : e.transfer_path;
    r.destination_path = sending ? e.transfer_path : e.local_path;
    if (extra & reason) r.reason = e.reason;
    if (extra & size) r.size = unsigned_of(e.size);
    if (extra & amount) r.amount = unsigned_of(e.amount);
    if (extra & offset) r.start_offset = unsigned_of(e.resume_offset);
}

}  // namespace

// ---- events: the transfer-level slots pass the user's exceptions on, the per-file slots never fail ------------

void KyvdtiEventListenerAPI::transfer(const ini::KyvdtiEvent& e, void (User::*slot)(const KyvTransferEvent&)) const {
    deliver_throwing<evt::KyvTransferEventAPI>([&](evt::KyvTransferEventAPI& r) { r.fields().reason = e.status; },
                                               [&](User& user, const KyvTransferEvent& r) { (user.*slot)(r); });
}
void KyvdtiEventListenerAPI::file(const ini::KyvdtiFileEvent& e, void (User::*slot)(const User::FileEvent&),
                                  unsigned extra) const {
    deliver<evt::KyvTransferInitiatorFileEventAPI>(
        class_name, [&](evt::KyvTransferInitiatorFileEventAPI& r) { fill_file_record(r.fields(), e, true, extra); },
        [&](User& user, const User::FileEvent& r) { (user.*slot)(r); });
}
void KyvdtiEventListenerAPI::sync(const ini::KyvdtiSyncFileEvent& e, void (User::*slot)(const User::SyncEvent&),
                                  unsigned extra) const {
    deliver<evt::KyvTransferInitiatorFileSyncEventAPI>(
        class_name, [&](evt::KyvTransferInitiatorFileSyncEventAPI& r) { fill_sync_record(r.fields(), e, extra); },
        [&](User& user, const User::SyncEvent& r) { (user.*slot)(r); });
}

void KyvdtrEventListenerAPI::transfer(const rsp::KyvdtrEvent& e, void (User::*slot)(const KyvTransferEvent&)) const {
    deliver_throwing<evt::KyvTransferEventAPI>([&](evt::KyvTransferEventAPI& r) { r.fields().reason = e.status; },
                                               [&](User& user, const KyvTransferEvent& r) { (user.*slot)(r); });
}
void KyvdtrEventListenerAPI::file(const rsp::KyvdtrFileEvent& e, void (User::*slot)(const User::FileEvent&),
                                  unsigned extra) const {
    deliver<evt::KyvTransferResponderFileEventAPI>(
        class_name, [&](evt::KyvTransferResponderFileEventAPI& r) { fill_file_record(r.fields(), e, false, extra); },
        [&](User& user, const User::FileEvent& r) { (user.*slot)(r); });
}
void KyvdtrEventListenerAPI::sync(const rsp::KyvdtrSyncFileEvent& e, void (User::*slot)(const User::SyncEvent&),
                                  unsigned extra) const {
    deliver<evt::KyvTransferResponderFileSyncEventAPI>(
        class_name, [&](evt::KyvTransferResponderFileSyncEventAPI& r) { fill_sync_record(r.fields(), e, extra); },
        [&](User& user, const User::SyncEvent& r) { (user.*slot)(r); });
}

// ---- output records: the user's exceptions pass on -----------------------------------------------------------

using driver::transfer::record_status_word;

void KyvdiTransferOutputListenerAPI::on_file_completed(Status status, std::uint16_t reason,
                                                       const ini::KyvdtiFileInfo& f) {
    if (!user_ || is_marker(f.dir_enter, f.dir_exit)) return;
    user_->on_file_completed(f.src_index, f.seq, std::wstring(record_status_word(status)), reason, f.path,
                             f.normalized_path, f.transfer_path, f.link_target, f.dir_enter, f.dir_exit, f.size,
                             f.resume_offset, f.written, f.kind.directory, f.kind.symlink, f.kind.device,
                             f.kind.special, f.mode, f.uid, f.gid, f.mtime, digest_bytes(f.digest),
                             digest_length(f.digest.size()), f.digest_name);
}
void KyvdiTransferOutputListenerAPI::on_file_rejected(Status status, std::uint16_t reason,
                                                      const ini::KyvdtiFileInfo& f) {
    if (!user_ || is_marker(f.dir_enter, f.dir_exit)) return;
    user_->on_file_rejected(f.src_index, f.seq, std::wstring(record_status_word(status)), reason, f.path,
                            f.normalized_path, f.transfer_path, f.link_target, f.dir_enter, f.dir_exit);
}
void KyvdiTransferOutputListenerAPI::on_file_error(Status status, std::uint16_t reason, const ini::KyvdtiFileInfo& f) {
    if (!user_ || is_marker(f.dir_enter, f.dir_exit)) return;
    user_->on_file_error(f.src_index, f.seq, std::wstring(record_status_word(status)), reason, f.path,
                         f.normalized_path, f.transfer_path, f.link_target, f.dir_enter, f.dir_exit);
}
void KyvdiTransferOutputListenerAPI::on_file_unfinished(Status status, const ini::KyvdtiFileInfo& f) {
    if (!user_ || is_marker(f.dir_enter, f.dir_exit)) return;
    user_->on_file_unreported1(f.src_index, f.seq, std::wstring(record_status_word(status)), f.path, f.normalized_path,
                               f.transfer_path, f.dir_enter, f.dir_exit);
}
void KyvdiTransferOutputListenerAPI::on_file_unfinished2(Status status, const ini::KyvdtiFileInfo& f) {
    if (!user_ || is_marker(f.dir_enter, f.dir_exit)) return;
    user_->on_file_unreported2(f.src_index, f.seq, std::wstring(record_status_word(status)), f.path, f.normalized_path,
                               f.transfer_path, f.dir_enter, f.dir_exit);
}
void KyvdiTransferOutputListenerAPI::on_files_omitted(std::uint64_t count) {
    if (user_) user_->on_files_omitted(count);
}
// The sending side's sync records go without their normalised and queried paths.
void KyvdiTransferOutputListenerAPI::on_sync_file_completed(Status status, std::uint16_t reason,
                                                            const ini::KyvdtiSyncFileInfo& f) {
    if (user_)
        user_->on_sync_file_completed(f.seq, std::wstring(record_status_word(status)), reason, f.path,
                                      f.src_found ? 1 : 0, f.src_index);
}
void KyvdiTransferOutputListenerAPI::on_sync_file_rejected(Status status, std::uint16_t reason,
                                                           const ini::KyvdtiSyncFileInfo& f) {
    if (user_)
        user_->on_sync_file_rejected(f.seq, std::wstring(record_status_word(status)), reason, f.path,
                                     f.src_found ? 1 : 0, f.src_index);
}
void KyvdiTransferOutputListenerAPI::on_sync_file_error(Status status, std::uint16_t reason,
                                                        const ini::KyvdtiSyncFileInfo& f) {
    if (user_)
        user_->on_sync_file_error(f.seq, std::wstring(record_status_word(status)), reason, f.path, f.src_found ? 1 : 0,
                                  f.src_index);
}

void KyvdrTransferOutputListenerAPI::on_file_completed(const rsp::OutputFileInfo& f, std::wstring_view status,
                                                       std::uint16_t reason) {
    if (!user_ || is_marker(f.dir_enter, f.dir_exit)) return;
    user_->on_file_completed(f.source_index, f.seq, std::wstring(status), reason, f.path, f.normalized_path,
                             f.relative_path, f.link_target, f.dir_enter, f.dir_exit, f.size, f.resume_offset,
                             f.written, f.is_dir, f.is_link, f.is_dev, f.is_spec, f.mode, f.uid, f.gid, f.mtime,
                             digest_bytes(f.digest), digest_length(f.digest.size()), f.item_changes);
}
void KyvdrTransferOutputListenerAPI::on_file_rejected(const rsp::OutputFileInfo& f, std::wstring_view status,
                                                      std::uint16_t reason) {
    if (!user_ || is_marker(f.dir_enter, f.dir_exit)) return;
    user_->on_file_rejected(f.source_index, f.seq, std::wstring(status), reason, f.path, f.normalized_path,
                            f.relative_path, f.link_target, f.dir_enter, f.dir_exit);
}
void KyvdrTransferOutputListenerAPI::on_file_error(const rsp::OutputFileInfo& f, std::wstring_view status,
                                                   std::uint16_t reason) {
    if (!user_ || is_marker(f.dir_enter, f.dir_exit)) return;
    user_->on_file_error(f.source_index, f.seq, std::wstring(status), reason, f.path, f.normalized_path,
                         f.relative_path, f.link_target, f.dir_enter, f.dir_exit);
}
void KyvdrTransferOutputListenerAPI::on_file_unfinished(const rsp::OutputFileInfo& f, std::wstring_view status) {
    if (!user_ || is_marker(f.dir_enter, f.dir_exit)) return;
    user_->on_file_unreported1(f.source_index, f.seq, std::wstring(status), f.path, f.normalized_path, f.relative_path,
                               f.dir_enter, f.dir_exit);
}
void KyvdrTransferOutputListenerAPI::on_file_unfinished2(const rsp::OutputFileInfo& f, std::wstring_view status) {
    if (!user_ || is_marker(f.dir_enter, f.dir_exit)) return;
    user_->on_file_unreported2(f.source_index, f.seq, std::wstring(status), f.path, f.normalized_path, f.relative_path,
                               f.dir_enter, f.dir_exit);
}
void KyvdrTransferOutputListenerAPI::on_files_omitted(std::uint64_t count) {
    if (user_) user_->on_files_omitted(count);
}
void KyvdrTransferOutputListenerAPI::on_sync_file_completed(std::uint32_t seq, std::wstring_view status,
                                                            std::uint16_t reason, const std::wstring& path,
                                                            const std::wstring& relative, bool deleted) {
    if (user_) user_->on_sync_file_completed(seq, std::wstring(status), reason, path, path, relative, deleted);
}
void KyvdrTransferOutputListenerAPI::on_sync_file_rejected(std::uint32_t seq, std::wstring_view status,
                                                           std::uint16_t reason, const std::wstring& path,
                                                           const std::wstring& relative) {
    if (user_) user_->on_sync_file_rejected(seq, std::wstring(status), reason, path, path, relative);
}
void KyvdrTransferOutputListenerAPI::on_sync_file_error(std::uint32_t seq, std::wstring_view status,
                                                        std::uint16_t reason, const std::wstring& path,
                                                        const std::wstring& relative) {
    if (user_) user_->on_sync_file_error(seq, std::wstring(status), reason, path, path, relative);
}

// ---- application statistics ---------------------------------------------------------------------------------

void KyvApplicationStatisticsAdapter::on_application_statistics(const KyvnApplicationStatistics& row) {
    deliver_throwing<stat::KyvApplicationStatisticsAPI>(
        [&](stat::KyvApplicationStatisticsAPI& r) {
            r.fields() = {.start_time = evt::local_time_of(row.start_tm),
                          .end_time = evt::local_time_of(row.end_tm),
                          .elapsed_usec = unsigned_of(row.elapsed_usec),
                          .application = row.application,
                          .exit_reason = row.exit_status,
                          .remote_host = row.remote_host,
                          .user = row.user,
                          .total_bytes = row.total_bytes,
                          .payload_bytes = row.payload_bytes,
                          .files = row.files,
                          .directories = row.directories,
                          .encoding = row.encoding,
                          .security = row.security,
                          .compression = row.compression,
                          .protocol = row.proto,
                          .local = row.local,
                          .foreign = row.foreign,
                          .pid = static_cast<std::int32_t>(row.pid),
                          .version_omitted = static_cast<std::uint8_t>(row.no_version ? 1 : 0),
                          .version_major = row.version_major,
                          .version_minor = row.version_minor};
        },
        [](kyv::stat::KyvApplicationStatisticsListener& user, const kyv::stat::KyvApplicationStatistics& r) {
            user.on_statistics(r);
        });
}

}  // namespace kyv::_mod
