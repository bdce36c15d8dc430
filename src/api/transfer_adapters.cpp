#include "api/transfer_adapters.h"

namespace kyv::_mod {
namespace {

using evt::transfer::EntryKind;
using evt::transfer::FileType;
using evt::transfer::KyvTransferOutputRecord;

std::uint64_t unsigned_of(std::int64_t value) {
    return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

KyvTransferOutputRecord file_output(std::wstring_view status, std::optional<std::uint16_t> reason, std::uint32_t seq,
                                    const std::wstring& path) {
    return {.status = std::wstring(status),
            .reason = reason.value_or(0),
            .has_reason = reason.has_value(),
            .kind = L"FT",
            .sequence = seq,
            .path = path};
}

KyvTransferOutputRecord sync_output(std::wstring_view status, std::uint16_t reason, std::uint32_t seq,
                                    const std::wstring& path) {
    return {.status = std::wstring(status), .reason = reason, .kind = L"FS", .sequence = seq, .path = path};
}

bool has_reason(std::wstring_view status) {
    return status == L"OK" || status == L"NG";
}

// Calls the user operation with a record built only when a listener is held; the user's exception passes on.
template <class User, class Record, class Make>
void output(User* user, Make&& make, void (User::*slot)(const Record&)) {
    if (user) (user->*slot)(make());
}

LocalTime local_time(const CalendarTime& t) {
    return t;
}

}  // namespace

KyvTransferFileEvent file_record(const driver::transfer::KyvdtFileEvent& e, bool sending) {
    // The local path is the source on the sending side, the destination on the receiving side.
    return {.source_index = e.src_index,
            .sequence = e.seq,
            .entry_kind = static_cast<EntryKind>(e.entry_kind),
            .symlink = e.symlink,
            .file_type = static_cast<FileType>(e.file_type),
            .path = e.normalized_path,
            .source_path = sending ? e.local_path : e.transfer_path,
            .destination_path = sending ? e.transfer_path : e.local_path,
            .reason = e.reason,
            .size = unsigned_of(e.size),
            .amount = unsigned_of(e.amount),
            .start_offset = unsigned_of(e.resume_offset)};
}

KyvTransferFileSyncEvent sync_record(const driver::transfer::KyvdtSyncFileEvent& e) {
    return {.sequence = e.seq, .path = e.relative_path, .deleted = e.deleted != 0, .reason = e.reason};
}

// ---- events: the transfer-level slots pass the user's exceptions on, the per-file slots never fail ------------

void KyvdtiEventListenerAPI::transfer(const ini::KyvdtiEvent& e, void (User::*slot)(const KyvTransferEvent&)) const {
    deliver_throwing<KyvTransferEvent>([&](KyvTransferEvent& r) { r.reason = e.status; },
                                       [&](User& user, const KyvTransferEvent& r) { (user.*slot)(r); });
}
void KyvdtiEventListenerAPI::file(const ini::KyvdtiFileEvent& e,
                                  void (User::*slot)(const KyvTransferFileEvent&)) const {
    deliver<KyvTransferFileEvent>(
        class_name, [&](KyvTransferFileEvent& r) { r = file_record(e, true); },
        [&](User& user, const KyvTransferFileEvent& r) { (user.*slot)(r); });
}
void KyvdtiEventListenerAPI::sync(const ini::KyvdtiSyncFileEvent& e,
                                  void (User::*slot)(const KyvTransferFileSyncEvent&)) const {
    deliver<KyvTransferFileSyncEvent>(
        class_name, [&](KyvTransferFileSyncEvent& r) { r = sync_record(e); },
        [&](User& user, const KyvTransferFileSyncEvent& r) { (user.*slot)(r); });
}

void KyvdtrEventListenerAPI::transfer(const rsp::KyvdtrEvent& e, void (User::*slot)(const KyvTransferEvent&)) const {
    deliver_throwing<KyvTransferEvent>([&](KyvTransferEvent& r) { r.reason = e.status; },
                                       [&](User& user, const KyvTransferEvent& r) { (user.*slot)(r); });
}
void KyvdtrEventListenerAPI::file(const rsp::KyvdtrFileEvent& e,
                                  void (User::*slot)(const KyvTransferFileEvent&)) const {
    deliver<KyvTransferFileEvent>(
        class_name, [&](KyvTransferFileEvent& r) { r = file_record(e, false); },
        [&](User& user, const KyvTransferFileEvent& r) { (user.*slot)(r); });
}
void KyvdtrEventListenerAPI::sync(const rsp::KyvdtrSyncFileEvent& e,
                                  void (User::*slot)(const KyvTransferFileSyncEvent&)) const {
    deliver<KyvTransferFileSyncEvent>(
        class_name, [&](KyvTransferFileSyncEvent& r) { r = sync_record(e); },
        [&](User& user, const KyvTransferFileSyncEvent& r) { (user.*slot)(r); });
}

// ---- output records ------------------------------------------------------------------------------------------

using Listener = evt::transfer::KyvTransferOutputListener;
using driver::transfer::record_status_word;

void KyvdiTransferOutputListenerAPI::on_file_completed(Status status, std::uint16_t reason,
                                                       const ini::KyvdtiFileInfo& file) {
    if (file.dir_enter || file.dir_exit) return;
    output(
        user_, [&] { return file_output(record_status_word(status), reason, file.seq, file.path); },
        &Listener::on_file_completed);
}
void KyvdiTransferOutputListenerAPI::on_file_rejected(Status status, std::uint16_t reason,
                                                      const ini::KyvdtiFileInfo& file) {
    if (file.dir_enter || file.dir_exit) return;
    output(
        user_, [&] { return file_output(record_status_word(status), reason, file.seq, file.path); },
        &Listener::on_file_rejected);
}
void KyvdiTransferOutputListenerAPI::on_file_error(Status status, std::uint16_t reason,
                                                   const ini::KyvdtiFileInfo& file) {
    if (file.dir_enter || file.dir_exit) return;
    output(
        user_, [&] { return file_output(record_status_word(status), reason, file.seq, file.path); },
        &Listener::on_file_error);
}
void KyvdiTransferOutputListenerAPI::on_file_unfinished(Status status, const ini::KyvdtiFileInfo& file) {
    if (file.dir_enter || file.dir_exit) return;
    output(
        user_, [&] { return file_output(record_status_word(status), std::nullopt, file.seq, file.path); },
        &Listener::on_file_unreported1);
}
void KyvdiTransferOutputListenerAPI::on_files_omitted(std::uint64_t count) {
    if (user_) user_->on_files_omitted(count);
}
void KyvdiTransferOutputListenerAPI::on_sync_file_completed(Status status, std::uint16_t reason,
                                                            const ini::KyvdtiSyncFileInfo& file) {
    output(
        user_, [&] { return sync_output(record_status_word(status), reason, file.seq, file.queried_path); },
        &Listener::on_sync_file_completed);
}
void KyvdiTransferOutputListenerAPI::on_sync_file_rejected(Status status, std::uint16_t reason,
                                                           const ini::KyvdtiSyncFileInfo& file) {
    output(
        user_, [&] { return sync_output(record_status_word(status), reason, file.seq, file.queried_path); },
        &Listener::on_sync_file_rejected);
}
void KyvdiTransferOutputListenerAPI::on_sync_file_error(Status status, std::uint16_t reason,
                                                        const ini::KyvdtiSyncFileInfo& file) {
    output(
        user_, [&] { return sync_output(record_status_word(status), reason, file.seq, file.queried_path); },
        &Listener::on_sync_file_error);
}

void KyvdrTransferOutputListenerAPI::on_file_completed(const rsp::OutputFileInfo& file, std::wstring_view status,
                                                       std::uint16_t reason) {
    if (file.dir_enter || file.dir_exit) return;
    output(
        user_, [&] { return file_output(status, reason, file.seq, file.path); }, &Listener::on_file_completed);
}
void KyvdrTransferOutputListenerAPI::on_file_rejected(const rsp::OutputFileInfo& file, std::wstring_view status,
                                                      std::uint16_t reason) {
    if (file.dir_enter || file.dir_exit) return;
    output(
        user_, [&] { return file_output(status, reason, file.seq, file.path); }, &Listener::on_file_rejected);
}
void KyvdrTransferOutputListenerAPI::on_file_error(const rsp::OutputFileInfo& file, std::wstring_view status,
                                                   std::uint16_t reason) {
    if (file.dir_enter || file.dir_exit) return;
    output(
        user_, [&] { return file_output(status, reason, file.seq, file.path); }, &Listener::on_file_error);
}
void KyvdrTransferOutputListenerAPI::on_file_unfinished(const rsp::OutputFileInfo& file, std::wstring_view status) {
    if (file.dir_enter || file.dir_exit) return;
    output(
        user_,
        [&] {
            return file_output(status, has_reason(status) ? std::optional<std::uint16_t>(0) : std::nullopt, file.seq,
                               file.path);
        },
        &Listener::on_file_unreported1);
}
void KyvdrTransferOutputListenerAPI::on_files_omitted(std::uint64_t count) {
    if (user_) user_->on_files_omitted(count);
}
void KyvdrTransferOutputListenerAPI::on_sync_file_completed(std::uint32_t seq, std::wstring_view status,
                                                            std::uint16_t reason, const std::wstring& path,
                                                            const std::wstring&, bool) {
    output(
        user_, [&] { return sync_output(status, reason, seq, path); }, &Listener::on_sync_file_completed);
}
void KyvdrTransferOutputListenerAPI::on_sync_file_rejected(std::uint32_t seq, std::wstring_view status,
                                                           std::uint16_t reason, const std::wstring& path,
                                                           const std::wstring&) {
    output(
        user_, [&] { return sync_output(status, reason, seq, path); }, &Listener::on_sync_file_rejected);
}
void KyvdrTransferOutputListenerAPI::on_sync_file_error(std::uint32_t seq, std::wstring_view status,
                                                        std::uint16_t reason, const std::wstring& path,
                                                        const std::wstring&) {
    output(
        user_, [&] { return sync_output(status, reason, seq, path); }, &Listener::on_sync_file_error);
}

// ---- application statistics ---------------------------------------------------------------------------------

void KyvApplicationStatisticsAdapter::on_application_statistics(const KyvnApplicationStatistics& row) {
    deliver_throwing<stat::KyvApplicationStatistics>(
        [&](stat::KyvApplicationStatistics& r) {
            r = {.start_time = local_time(row.start_tm),
                 .end_time = local_time(row.end_tm),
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
                 .version_omitted = row.no_version,
                 .version_major = row.version_major,
                 .version_minor = row.version_minor};
        },
        [](stat::KyvApplicationStatisticsListener& user, const stat::KyvApplicationStatistics& r) {
            user.on_statistics(r);
        });
}

}  // namespace kyv::_mod
