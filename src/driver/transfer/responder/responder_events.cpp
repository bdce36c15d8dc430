/*
 * Turns each event of the receiving side into one formatted log line and does nothing else with
 * it. The methods hand a wide format string and, where the line shows a field, the event itself to
 * one shared KyvdtEventLog, whose method is picked by the fields that the format prints. The
 * listener holds no members and changes nothing in the event, so the calls depend on no order
 * among themselves.
 */
#include "driver/transfer/responder/responder_events.h"

namespace kyv::driver::transfer::responder {

namespace {
// A constant shared by all the methods below; being constexpr, it is ready before any event can
// fire, whatever the order of static initialisation.
constexpr KyvdtEventLog lines{KyvdtrEventListenerImpl::class_name};
}  // namespace

void KyvdtrEventListenerImpl::on_begin(const KyvdtrEvent&) {
    lines.transfer(L"on_begin ...");
}
void KyvdtrEventListenerImpl::on_listed(const KyvdtrEvent&) {
    lines.transfer(L"on_listed ...");
}
void KyvdtrEventListenerImpl::on_completed(const KyvdtrEvent&) {
    lines.transfer(L"on_completed ...");
}
// The one transfer event here whose line carries a field, so it passes the event on; the other
// three leave theirs unnamed.
void KyvdtrEventListenerImpl::on_failed(const KyvdtrEvent& e) {
    lines.transfer_status(L"on_failed %04X ...", e);
}
void KyvdtrEventListenerImpl::file_on_waiting(const KyvdtrFileEvent& e) {
    lines.file(L"file_on_waiting %u, %ls ...", e);
}
void KyvdtrEventListenerImpl::file_on_pre_confirming(const KyvdtrFileEvent& e) {
    lines.file(L"file_on_pre_confirming %u, %ls ...", e);
}
void KyvdtrEventListenerImpl::file_on_pre_confirmed(const KyvdtrFileEvent& e) {
    lines.file(L"file_on_pre_confirmed %u, %ls ...", e);
}
void KyvdtrEventListenerImpl::file_on_confirming(const KyvdtrFileEvent& e) {
    lines.file(L"file_on_confirming %u, %ls ...", e);
}
void KyvdtrEventListenerImpl::file_on_accepted(const KyvdtrFileEvent& e) {
    lines.file(L"file_on_accepted %u, %ls ...", e);
}
void KyvdtrEventListenerImpl::file_on_transfer(const KyvdtrFileEvent& e) {
    lines.file(L"file_on_transfer %u, %ls ...", e);
}
void KyvdtrEventListenerImpl::file_on_written(const KyvdtrFileEvent& e) {
    lines.file_amount(L"file_on_written %u, %ls, %lld ...", e, true);
}
void KyvdtrEventListenerImpl::file_on_fin_received(const KyvdtrFileEvent& e) {
    lines.file(L"file_on_fin_received %u, %ls ...", e);
}
void KyvdtrEventListenerImpl::file_on_write_finished(const KyvdtrFileEvent& e) {
    lines.file(L"file_on_write_finished %u, %ls ...", e);
}
void KyvdtrEventListenerImpl::file_on_completed(const KyvdtrFileEvent& e) {
    lines.file(L"file_on_completed %u, %ls ...", e);
}
// Rejections and errors use file_reason because their format has a third field, the reason in
// hexadecimal; a format must match the method it is given to.
void KyvdtrEventListenerImpl::file_on_rejected(const KyvdtrFileEvent& e) {
    lines.file_reason(L"file_on_rejected %u, %ls, reason=%04X ...", e);
}
void KyvdtrEventListenerImpl::file_on_error(const KyvdtrFileEvent& e) {
    lines.file_reason(L"file_on_error %u, %ls, reason=%04X ...", e);
}
void KyvdtrEventListenerImpl::sync_file_on_waiting(const KyvdtrSyncFileEvent& e) {
    lines.sync(L"sync_file_on_waiting %u, %ls ...", e);
}
void KyvdtrEventListenerImpl::sync_file_on_confirming(const KyvdtrSyncFileEvent& e) {
    lines.sync(L"sync_file_on_confirming %u, %ls ...", e);
}
// Unlike file_on_accepted, an accepted synchronisation entry is logged with its reason too.
void KyvdtrEventListenerImpl::sync_file_on_accepted(const KyvdtrSyncFileEvent& e) {
    lines.sync_reason(L"sync_file_on_accepted %u, %ls, reason=%04X ...", e);
}
void KyvdtrEventListenerImpl::sync_file_on_syncing(const KyvdtrSyncFileEvent& e) {
    lines.sync(L"sync_file_on_syncing %u, %ls ...", e);
}
// The third field is a deleted flag printed with %d, hence a log method of its own.
void KyvdtrEventListenerImpl::sync_file_on_completed(const KyvdtrSyncFileEvent& e) {
    lines.sync_deleted(L"sync_file_on_completed %u, %ls, deleted=%d ...", e);
}
void KyvdtrEventListenerImpl::sync_file_on_rejected(const KyvdtrSyncFileEvent& e) {
    lines.sync_reason(L"sync_file_on_rejected %u, %ls, reason=%04X ...", e);
}
void KyvdtrEventListenerImpl::sync_file_on_error(const KyvdtrSyncFileEvent& e) {
    lines.sync_reason(L"sync_file_on_error %u, %ls, reason=%04X ...", e);
}

}  // namespace kyv::driver::transfer::responder
