#include "driver/transfer/initiator/initiator_events.h"

#include "runtime/log.h"

namespace kyv::driver::transfer::initiator {

void KyvdtiFileEvent::set_values(const KyvdtiFileInfo& info, std::uint16_t reason_code, std::int64_t size_value,
                                 std::int64_t amount_value, std::int64_t resume) {
    src_index = info.src_index;
    seq = info.seq;
    entry_kind = info.dir_enter ? EntryKind::dir_enter : info.dir_exit ? EntryKind::dir_exit : EntryKind::file;
    symlink = info.kind.symlink;
    file_type = info.kind.device      ? FileType::device
                : info.kind.special   ? FileType::special
                : info.kind.directory ? FileType::directory
                                      : FileType::regular;
    path = info.normalized_path;
    given_path = info.path;
    transfer_path = info.transfer_path;
    reason = reason_code;
    size = size_value;
    amount = amount_value;
    resume_offset = resume;
}

namespace {
constexpr std::wstring_view owner = KyvdtiEventListenerImpl::class_name;

void file_line(const wchar_t* format, const KyvdtiFileEvent& e, std::source_location where) {
    ivra::log_debug(owner, ivra::LogFormat(format, where), e.seq, e.path);
}
void sync_line(const wchar_t* format, const KyvdtiSyncFileEvent& e, std::source_location where) {
    ivra::log_debug(owner, ivra::LogFormat(format, where), e.seq, e.queried_path, e.reason);
}
}  // namespace

void KyvdtiEventListenerImpl::on_begin(const KyvdtiEvent&) {
    ivra::log_debug(owner, L"on_begin ...");
}
void KyvdtiEventListenerImpl::on_listed(const KyvdtiEvent&) {
    ivra::log_debug(owner, L"on_listed ...");
}
void KyvdtiEventListenerImpl::on_completed(const KyvdtiEvent&) {
    ivra::log_debug(owner, L"on_completed ...");
}
void KyvdtiEventListenerImpl::on_failed(const KyvdtiEvent& e) {
    ivra::log_debug(owner, L"on_failed %04X ...", e.status);
}
#define KYV_FILE_EVENT(name)                                                     \
    void KyvdtiEventListenerImpl::name(const KyvdtiFileEvent& e) {               \
        file_line(L"" #name " %u, %ls ...", e, std::source_location::current()); \
    }
KYV_FILE_EVENT(file_on_waiting)
KYV_FILE_EVENT(file_on_pre_confirming)
KYV_FILE_EVENT(file_on_pre_confirmed)
KYV_FILE_EVENT(file_on_confirming)
KYV_FILE_EVENT(file_on_accepted)
KYV_FILE_EVENT(file_on_transfer)
KYV_FILE_EVENT(file_on_read_finished)
KYV_FILE_EVENT(file_on_supply_finished)
KYV_FILE_EVENT(file_on_write_start_received)
KYV_FILE_EVENT(file_on_write_fin_received)
KYV_FILE_EVENT(file_on_completed)
#undef KYV_FILE_EVENT

void KyvdtiEventListenerImpl::file_on_read(const KyvdtiFileEvent& e) {
    ivra::log_investigation(owner, L"file_on_read %u, %ls, %lld ...", e.seq, e.path, e.amount);
}
void KyvdtiEventListenerImpl::file_on_written_received(const KyvdtiFileEvent& e) {
    ivra::log_debug(owner, L"file_on_written_received %u, %ls, %lld ...", e.seq, e.path, e.amount);
}
void KyvdtiEventListenerImpl::file_on_rejected(const KyvdtiFileEvent& e) {
    ivra::log_debug(owner, L"file_on_rejected %u, %ls, reason=%04X ...", e.seq, e.path, e.reason);
}
void KyvdtiEventListenerImpl::file_on_error(const KyvdtiFileEvent& e) {
    ivra::log_debug(owner, L"file_on_error %u, %ls, reason=%04X ...", e.seq, e.path, e.reason);
}
void KyvdtiEventListenerImpl::sync_file_on_waiting(const KyvdtiSyncFileEvent& e) {
    ivra::log_debug(owner, L"sync_file_on_waiting %u, %ls ...", e.seq, e.queried_path);
}
void KyvdtiEventListenerImpl::sync_file_on_confirming(const KyvdtiSyncFileEvent& e) {
    ivra::log_debug(owner, L"sync_file_on_confirming %u, %ls ...", e.seq, e.queried_path);
}
void KyvdtiEventListenerImpl::sync_file_on_confirmed(const KyvdtiSyncFileEvent& e) {
    ivra::log_debug(owner, L"sync_file_on_confirmed %u, %ls ...", e.seq, e.queried_path);
}
void KyvdtiEventListenerImpl::sync_file_on_syncing(const KyvdtiSyncFileEvent& e) {
    ivra::log_debug(owner, L"sync_file_on_syncing %u, %ls ...", e.seq, e.queried_path);
}
void KyvdtiEventListenerImpl::sync_file_on_completed(const KyvdtiSyncFileEvent& e) {
    sync_line(L"sync_file_on_completed %u, %ls, reason=%04X ...", e, std::source_location::current());
}
void KyvdtiEventListenerImpl::sync_file_on_rejcected(const KyvdtiSyncFileEvent& e) {
    sync_line(L"sync_file_on_rejcected %u, %ls, reason=%04X ...", e, std::source_location::current());
}
void KyvdtiEventListenerImpl::sync_file_on_error(const KyvdtiSyncFileEvent& e) {
    sync_line(L"sync_file_on_error %u, %ls, reason=%04X ...", e, std::source_location::current());
}

}  // namespace kyv::driver::transfer::initiator
