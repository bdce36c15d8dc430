/*
 * Builds the event for one step of one file, and implements the default listener that turns each
 * event into a log line. file_event copies a file's identity and kind from its KyvdtiFileInfo and
 * adds the numbers of the step. The listener methods keep no state: each passes a fixed format to
 * the shared constant `lines`, and the helper it calls there takes what it prints from the event.
 * A format and its helper therefore belong together, and changing one means checking the other.
 */
#include "driver/transfer/initiator/initiator_events.h"

namespace kyv::driver::transfer::initiator {

// Size, amount and resume offset are taken from the arguments even though the info holds a size
// and a resume offset of its own. A caller that wants those values in the event must pass them,
// and no argument has a default.
KyvdtiFileEvent file_event(const KyvdtiFileInfo& info, std::uint16_t reason, std::int64_t size, std::int64_t amount,
                           std::int64_t resume_offset) {
    KyvdtiFileEvent e;
    e.src_index = info.src_index;
    e.seq = info.seq;
    // Designated initializers must follow the order in which the fields are declared, or the code
    // does not compile. The enter and exit marks sit in the info itself, the other four flags in
    // its EntryKind.
    e.set_kind({.dir_enter = info.dir_enter,
                .dir_exit = info.dir_exit,
                .symlink = info.kind.symlink,
                .directory = info.kind.directory,
                .device = info.kind.device,
                .special = info.kind.special});
    e.normalized_path = info.normalized_path;
    e.local_path = info.path;
    e.transfer_path = info.transfer_path;
    e.reason = reason;
    e.size = size;
    e.amount = amount;
    e.resume_offset = resume_offset;
    return e;
}

namespace {
// Being constexpr, it is ready before any event can arrive and no listener call can change it.
constexpr KyvdtEventLog lines{KyvdtiEventListenerImpl::class_name};
}  // namespace

// The parameter stays unnamed because this line prints nothing from the event; on_listed and
// on_completed do the same.
void KyvdtiEventListenerImpl::on_begin(const KyvdtiEvent&) {
    lines.transfer(L"on_begin ...");
}
void KyvdtiEventListenerImpl::on_listed(const KyvdtiEvent&) {
    lines.transfer(L"on_listed ...");
}
void KyvdtiEventListenerImpl::on_completed(const KyvdtiEvent&) {
    lines.transfer(L"on_completed ...");
}
// %04X pads the status to four upper-case hex digits: 26 is printed as 001A.
void KyvdtiEventListenerImpl::on_failed(const KyvdtiEvent& e) {
    lines.transfer_status(L"on_failed %04X ...", e);
}
void KyvdtiEventListenerImpl::file_on_waiting(const KyvdtiFileEvent& e) {
    lines.file(L"file_on_waiting %u, %ls ...", e);
}
void KyvdtiEventListenerImpl::file_on_pre_confirming(const KyvdtiFileEvent& e) {
    lines.file(L"file_on_pre_confirming %u, %ls ...", e);
}
void KyvdtiEventListenerImpl::file_on_pre_confirmed(const KyvdtiFileEvent& e) {
    lines.file(L"file_on_pre_confirmed %u, %ls ...", e);
}
void KyvdtiEventListenerImpl::file_on_confirming(const KyvdtiFileEvent& e) {
    lines.file(L"file_on_confirming %u, %ls ...", e);
}
void KyvdtiEventListenerImpl::file_on_accepted(const KyvdtiFileEvent& e) {
    lines.file(L"file_on_accepted %u, %ls ...", e);
}
void KyvdtiEventListenerImpl::file_on_transfer(const KyvdtiFileEvent& e) {
    lines.file(L"file_on_transfer %u, %ls ...", e);
}
void KyvdtiEventListenerImpl::file_on_read(const KyvdtiFileEvent& e) {
    // %lld takes a 64-bit amount. The last argument is true for read amounts and false for the
    // written amounts in file_on_written_received.
    lines.file_amount(L"file_on_read %u, %ls, %lld ...", e, true);
}
void KyvdtiEventListenerImpl::file_on_read_finished(const KyvdtiFileEvent& e) {
    lines.file(L"file_on_read_finished %u, %ls ...", e);
}
void KyvdtiEventListenerImpl::file_on_supply_finished(const KyvdtiFileEvent& e) {
    lines.file(L"file_on_supply_finished %u, %ls ...", e);
}
void KyvdtiEventListenerImpl::file_on_write_start_received(const KyvdtiFileEvent& e) {
    lines.file(L"file_on_write_start_received %u, %ls ...", e);
}
void KyvdtiEventListenerImpl::file_on_written_received(const KyvdtiFileEvent& e) {
    lines.file_amount(L"file_on_written_received %u, %ls, %lld ...", e, false);
}
void KyvdtiEventListenerImpl::file_on_write_fin_received(const KyvdtiFileEvent& e) {
    lines.file(L"file_on_write_fin_received %u, %ls ...", e);
}
void KyvdtiEventListenerImpl::file_on_completed(const KyvdtiFileEvent& e) {
    lines.file(L"file_on_completed %u, %ls ...", e);
}
void KyvdtiEventListenerImpl::file_on_rejected(const KyvdtiFileEvent& e) {
    lines.file_reason(L"file_on_rejected %u, %ls, reason=%04X ...", e);
}
void KyvdtiEventListenerImpl::file_on_error(const KyvdtiFileEvent& e) {
    lines.file_reason(L"file_on_error %u, %ls, reason=%04X ...", e);
}
void KyvdtiEventListenerImpl::sync_file_on_waiting(const KyvdtiSyncFileEvent& e) {
    lines.sync(L"sync_file_on_waiting %u, %ls ...", e);
}
void KyvdtiEventListenerImpl::sync_file_on_confirming(const KyvdtiSyncFileEvent& e) {
    lines.sync(L"sync_file_on_confirming %u, %ls ...", e);
}
void KyvdtiEventListenerImpl::sync_file_on_confirmed(const KyvdtiSyncFileEvent& e) {
    lines.sync(L"sync_file_on_confirmed %u, %ls ...", e);
}
void KyvdtiEventListenerImpl::sync_file_on_syncing(const KyvdtiSyncFileEvent& e) {
    lines.sync(L"sync_file_on_syncing %u, %ls ...", e);
}
// Prints a reason even on completion, unlike file_on_completed, which prints only the file.
void KyvdtiEventListenerImpl::sync_file_on_completed(const KyvdtiSyncFileEvent& e) {
    lines.sync_reason(L"sync_file_on_completed %u, %ls, reason=%04X ...", e);
}
void KyvdtiEventListenerImpl::sync_file_on_rejcected(const KyvdtiSyncFileEvent& e) {
    lines.sync_reason(L"sync_file_on_rejcected %u, %ls, reason=%04X ...", e);
}
void KyvdtiEventListenerImpl::sync_file_on_error(const KyvdtiSyncFileEvent& e) {
    lines.sync_reason(L"sync_file_on_error %u, %ls, reason=%04X ...", e);
}

}  // namespace kyv::driver::transfer::initiator
