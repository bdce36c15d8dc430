#include "driver/transfer/responder/responder_events.h"

#include "runtime/log.h"

namespace kyv::driver::transfer::responder {

namespace {
constexpr std::wstring_view owner = KyvdtrEventListenerImpl::class_name;

void file_line(ivra::LogFormat format, const KyvdtrFileEvent& e) {
    ivra::log_debug(owner, format, e.seq, e.normalized_path);
}
void file_reason_line(ivra::LogFormat format, const KyvdtrFileEvent& e) {
    ivra::log_debug(owner, format, e.seq, e.normalized_path, e.reason);
}
void sync_line(ivra::LogFormat format, const KyvdtrSyncFileEvent& e) {
    ivra::log_debug(owner, format, e.seq, e.relative_path);
}
void sync_reason_line(ivra::LogFormat format, const KyvdtrSyncFileEvent& e) {
    ivra::log_debug(owner, format, e.seq, e.relative_path, e.reason);
}
}  // namespace

void KyvdtrEventListenerImpl::on_begin(const KyvdtrEvent&) {
    ivra::log_debug(owner, L"on_begin ...");
}
void KyvdtrEventListenerImpl::on_listed(const KyvdtrEvent&) {
    ivra::log_debug(owner, L"on_listed ...");
}
void KyvdtrEventListenerImpl::on_completed(const KyvdtrEvent&) {
    ivra::log_debug(owner, L"on_completed ...");
}
void KyvdtrEventListenerImpl::on_failed(const KyvdtrEvent& e) {
    ivra::log_debug(owner, L"on_failed %04X ...", e.reason);
}
void KyvdtrEventListenerImpl::file_on_waiting(const KyvdtrFileEvent& e) {
    file_line(L"file_on_waiting %u, %ls ...", e);
}
void KyvdtrEventListenerImpl::file_on_pre_confirming(const KyvdtrFileEvent& e) {
    file_line(L"file_on_pre_confirming %u, %ls ...", e);
}
void KyvdtrEventListenerImpl::file_on_pre_confirmed(const KyvdtrFileEvent& e) {
    file_line(L"file_on_pre_confirmed %u, %ls ...", e);
}
void KyvdtrEventListenerImpl::file_on_confirming(const KyvdtrFileEvent& e) {
    file_line(L"file_on_confirming %u, %ls ...", e);
}
void KyvdtrEventListenerImpl::file_on_accepted(const KyvdtrFileEvent& e) {
    file_line(L"file_on_accepted %u, %ls ...", e);
}
void KyvdtrEventListenerImpl::file_on_transfer(const KyvdtrFileEvent& e) {
    file_line(L"file_on_transfer %u, %ls ...", e);
}
void KyvdtrEventListenerImpl::file_on_written(const KyvdtrFileEvent& e) {
    ivra::log_investigation(owner, L"file_on_written %u, %ls, %lld ...", e.seq, e.normalized_path, e.written);
}
void KyvdtrEventListenerImpl::file_on_fin_received(const KyvdtrFileEvent& e) {
    file_line(L"file_on_fin_received %u, %ls ...", e);
}
void KyvdtrEventListenerImpl::file_on_write_finished(const KyvdtrFileEvent& e) {
    file_line(L"file_on_write_finished %u, %ls ...", e);
}
void KyvdtrEventListenerImpl::file_on_completed(const KyvdtrFileEvent& e) {
    file_line(L"file_on_completed %u, %ls ...", e);
}
void KyvdtrEventListenerImpl::file_on_rejected(const KyvdtrFileEvent& e) {
    file_reason_line(L"file_on_rejected %u, %ls, reason=%04X ...", e);
}
void KyvdtrEventListenerImpl::file_on_error(const KyvdtrFileEvent& e) {
    file_reason_line(L"file_on_error %u, %ls, reason=%04X ...", e);
}
void KyvdtrEventListenerImpl::sync_file_on_waiting(const KyvdtrSyncFileEvent& e) {
    sync_line(L"sync_file_on_waiting %u, %ls ...", e);
}
void KyvdtrEventListenerImpl::sync_file_on_confirming(const KyvdtrSyncFileEvent& e) {
    sync_line(L"sync_file_on_confirming %u, %ls ...", e);
}
void KyvdtrEventListenerImpl::sync_file_on_accepted(const KyvdtrSyncFileEvent& e) {
    sync_reason_line(L"sync_file_on_accepted %u, %ls, reason=%04X ...", e);
}
void KyvdtrEventListenerImpl::sync_file_on_syncing(const KyvdtrSyncFileEvent& e) {
    sync_line(L"sync_file_on_syncing %u, %ls ...", e);
}
void KyvdtrEventListenerImpl::sync_file_on_completed(const KyvdtrSyncFileEvent& e) {
    ivra::log_debug(owner, L"sync_file_on_completed %u, %ls, deleted=%d ...", e.seq, e.relative_path, e.deleted);
}
void KyvdtrEventListenerImpl::sync_file_on_rejected(const KyvdtrSyncFileEvent& e) {
    sync_reason_line(L"sync_file_on_rejected %u, %ls, reason=%04X ...", e);
}
void KyvdtrEventListenerImpl::sync_file_on_error(const KyvdtrSyncFileEvent& e) {
    sync_reason_line(L"sync_file_on_error %u, %ls, reason=%04X ...", e);
}

}  // namespace kyv::driver::transfer::responder
