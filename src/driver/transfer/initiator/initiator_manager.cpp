/*
 * Carries files through their states on the sending side and turns each notice into output
 * records, events and counts. setup() fixes the properties, limits and sinks that the later calls
 * read, so it comes first, and the session port must be set before requests are closed or an abort
 * is passed on. Where a notice goes to both listeners, the output listener is called before the
 * event listener. The end notices also take the file out of the working maps. As modules finish,
 * the transfer-level methods release paused ones and finally close the port, and end_unload()
 * settles the files still unfinished.
 */
#include "driver/transfer/initiator/initiator_manager.h"

#include <algorithm>
#include <optional>

#include "base/exception.h"
#include "base/protocol_version.h"
#include "driver/transfer/common/transfer_session_driver.h"
#include "runtime/log.h"

namespace kyv::driver::transfer::initiator {

namespace {

constexpr std::wstring_view owner = KyvdtiManager::class_name;

// The notifications call this before their first dereference and ignore the returned reference;
// they need only the check.
const KyvdtiFile& require(const KyvdtiFilePtr& file) {
    if (!file) throw ivra::IvraNullPointerException(std::wstring(owner), L"The given input transfer file is null.");
    return *file;
}

// Only regular files report transfer progress.
bool reports_progress(const KyvdtiFile& file) {
    return file.is_regular();
}

}  // namespace

KyvdtiManager::KyvdtiManager() = default;

KyvdtiManager::~KyvdtiManager() {
    // The record finder is owned and is destroyed here, ahead of the other members; the port
    // belongs to its setter, so only the pointer is dropped.
    record_finder_.reset();
    port_ = nullptr;
}

void KyvdtiManager::setup(const Setup& s) {
    if (s.session_driver == nullptr || s.node == nullptr) {
        throw ivra::IvraNullPointerException(std::wstring(owner), L"No session driver is given.");
    }
    // This has to come first among the steps below: the digest name, the buffer size, the options,
    // the sources and the outlog are all read from properties_.
    properties_.setup(s.session_driver, *s.node, s.sources, s.sources_complete);
    // Notes given without in_process are ignored. The null pointer then turns take_failure_note()
    // into a no-op.
    failure_notes_ = s.in_process ? s.failure_notes : nullptr;
    KyvdManager::setup(s.session_driver);
    setup_hash_manager(properties_.digest_method_name);
    setup_fio_ext(properties_);
    setup_read_rate(properties_);
    // A buffer_size of 0 means "not set" and selects the default of 104857600 bytes.
    buffering_capacity_ = properties_.buffer_size != 0 ? properties_.buffer_size : default_buffering_capacity;
    std::optional<std::size_t> count;
    if (s.in_process) {
        // The in-process window only lowers the capacity: the default 104857600 becomes 64 << 20 =
        // 67108864, while a configured 1048576 stays as it is. The limit on the number of files is
        // given only in this case; otherwise count stays empty.
        buffering_capacity_ = std::min(buffering_capacity_, in_process_window);
        count = in_process_files;
    }
    ivra::log_debug(owner, L"setup buffering_capacity_in_session %llu",
                    static_cast<unsigned long long>(buffering_capacity_));
    maps_.configure(buffering_capacity_, ahead_listing(), count);
    // Resuming without previous records leaves the finder null, so users of record_finder() must
    // be ready for a null pointer.
    if (properties_.options.resuming && s.previous_records != nullptr) {
        record_finder_ = KyvdtOutputRecordFinder::create(s.previous_records);
    }
    KyvdiTransferOutputListenerImpl::Sinks sinks = s.sinks;
    // The order of these two fallbacks matters. The header sink takes the outlog after that has
    // received its own default, so with neither given both end at properties_.outlog_handler.
    if (sinks.outlog == nullptr) sinks.outlog = properties_.outlog_handler;
    if (sinks.header == nullptr) sinks.header = sinks.outlog;
    // The finder announces each source as it registers it.
    default_output().setup(static_cast<std::uint32_t>(properties_.sources.size()), sinks, get_user(),
                           !properties_.options.varsk_compatible, properties_.options.compatible.out_format);
    output_listener().on_options(properties_);
    // Decided once, from the version that get_proto_ver() gives at this moment; the option alone
    // does not switch it on.
    proper_cp_and_sync_ =
        feature(static_cast<int>(Feature::proper_copy_and_sync)) && properties_.options.proper_cp_and_sync;
    ivra::log_debug(owner, L"setup proper_cp_and_sync %d", proper_cp_and_sync_ ? 1 : 0);
}

void KyvdtiManager::take_failure_note(KyvdtiFile& file) {
    if (failure_notes_ == nullptr) return;
    // An empty note leaves the file's present failure text untouched. Both callers run this before
    // they build the event and the description, so these are made from a file that already has the
    // note.
    if (std::wstring note = failure_notes_->take(file.file_seq); !note.empty()) file.failure = std::move(note);
}

bool KyvdtiManager::feature(int number) const noexcept {
    // The version is read at each call, so the answer follows the version in force at that time.
    return is_feature_supported(number, get_proto_ver());
}

bool KyvdtiManager::keeps_partial_files() const noexcept {
    const TransferSettings& o = properties_.options;
    const TemporaryFiles& a = properties_.als;
    // whole_file rules partial files out whatever else is set. Otherwise one of three settings is
    // enough: inplace, keep_on_abort with a part directory named, or keep_on_part_dir. For
    // example, keep_on_abort with an empty part_dir does not count by itself.
    return o.varsk_compatible && !o.write.whole_file &&
           (o.write.inplace || (a.keep_on_abort && !a.part_dir.empty()) || a.keep_on_part_dir);
}

bool KyvdtiManager::use_aligned_io(std::uint64_t size) const noexcept {
    const FileIoExtensions& f = properties_.options.fio;
    if (!(f.direct && f.local)) return false;
    // Without dynamic, the size plays no part. With it, a file exactly at the threshold is still
    // aligned: for a threshold of 1048576, size 1048575 gives false and 1048576 gives true.
    return !(f.dynamic && static_cast<std::int64_t>(size) < f.align_io_threshold);
}

KyvdtiSessionPort& KyvdtiManager::port() const {
    // Thrown until set_session_port() has been given a port. close_requests() tests the pointer
    // itself because it may run without one.
    if (port_ == nullptr) throw ivra::IvraIllegalStateException(std::wstring(owner), L"No session adapter is set.");
    return *port_;
}

bool KyvdtiManager::put_working_file(const KyvdtiFilePtr& file) {
    require(file);
    return maps_.put(file->file_seq, file);
}

KyvdtiFilePtr KyvdtiManager::get_working_file(std::uint32_t seq, bool may_be_absent) {
    // A null result reaches the caller only when may_be_absent is true; callers that pass false
    // can use the file without a check.
    KyvdtiFilePtr file = maps_.find(seq);
    if (!file && !may_be_absent) {
        ivra::log_err(owner, L"Expected file was not found (%u).", seq);
        throw KyvdException(std::wstring(owner), L"Expected file was not found.", Reason::none);
    }
    return file;
}

KyvdtiFileEvent KyvdtiManager::event_of(const KyvdtiFile& file, std::uint16_t reason, std::int64_t size,
                                        std::int64_t amount, std::int64_t resume) const {
    // The description is made at the moment of the call, so a caller's order of steps decides what
    // the event is built from. Most callers build it before they change the file's state.
    return file_event(describe(file), reason, size, amount, resume);
}

// ---- per-file notifications -----------------------------------------------------------------------------------

void KyvdtiManager::notify_file_waiting(const KyvdtiFilePtr& file) {
    require(file);
    // follows_files() is asked once and the answer kept, so an event is delivered exactly when it
    // was built. Asking again at delivery could get a different answer and send out an empty
    // event. The other notifications that use this flag do the same.
    const bool followed = event_listener().follows_files();
    const KyvdtiFileEvent event = followed ? event_of(*file) : KyvdtiFileEvent{};
    file->set_state(file_state::waiting);
    if (followed) event_listener().file_on_waiting(event);
}

void KyvdtiManager::notify_file_deletion(const KyvdtiFilePtr& file, std::uint16_t deletion) {
    require(file);
    // A deletion is only recorded: the file's state stays as it is and no event is fired.
    output_listener().on_file_deletion(describe(*file), deletion);
}

void KyvdtiManager::notify_file_pre_confirming(const KyvdtiFilePtr& file) {
    require(file);
    const bool followed = event_listener().follows_files();
    const KyvdtiFileEvent event = followed ? event_of(*file) : KyvdtiFileEvent{};
    file->set_state(file_state::pre_confirming);
    if (followed) event_listener().file_on_pre_confirming(event);
}

void KyvdtiManager::notify_file_pre_confirmed(const KyvdtiFilePtr& file) {
    require(file);
    const bool followed = event_listener().follows_files();
    const KyvdtiFileEvent event = followed ? event_of(*file) : KyvdtiFileEvent{};
    file->set_state(file_state::pre_confirmed);
    if (followed) event_listener().file_on_pre_confirmed(event);
}

void KyvdtiManager::notify_file_confirming(const KyvdtiFilePtr& file) {
    require(file);
    const bool followed = event_listener().follows_files();
    const KyvdtiFileEvent event = followed ? event_of(*file) : KyvdtiFileEvent{};
    file->set_state(file_state::confirming);
    if (followed) event_listener().file_on_confirming(event);
}

void KyvdtiManager::notify_file_accepted(const KyvdtiFilePtr& file) {
    require(file);
    const bool followed = event_listener().follows_files();
    // The event carries the full size and the resume offset, with amount 0. A file of 1000 bytes
    // resumed at 400 is announced as size 1000, resume 400.
    const KyvdtiFileEvent event = followed ? event_of(*file, 0, static_cast<std::int64_t>(file->size), 0,
                                                      static_cast<std::int64_t>(file->resume_offset))
                                           : KyvdtiFileEvent{};
    file->set_state(file_state::accepted);
    // This description is made after the state change, unlike the event above, which was built
    // before it.
    output_listener().on_file_accepted(describe(*file));
    if (followed) event_listener().file_on_accepted(event);
}

void KyvdtiManager::notify_file_transfer(const KyvdtiFilePtr& file) {
    require(file);
    const bool followed = event_listener().follows_files();
    const KyvdtiFileEvent event = followed ? event_of(*file, 0, static_cast<std::int64_t>(file->size), 0,
                                                      static_cast<std::int64_t>(file->resume_offset))
                                           : KyvdtiFileEvent{};
    file->set_state(file_state::transferring);
    if (followed) event_listener().file_on_transfer(event);
}

void KyvdtiManager::notify_file_read(const KyvdtiFilePtr& file, std::uint64_t amount) {
    require(file);
    const bool followed = event_listener().follows_files();
    // The amount is that of this one read, not a running total, and nothing is added to the file
    // here.
    const KyvdtiFileEvent event =
        followed ? event_of(*file, 0, 0, static_cast<std::int64_t>(amount)) : KyvdtiFileEvent{};
    if (followed) event_listener().file_on_read(event);
}

void KyvdtiManager::notify_file_read_finished(const KyvdtiFilePtr& file) {
    require(file);
    const bool followed = event_listener().follows_files();
    const KyvdtiFileEvent event = followed ? event_of(*file) : KyvdtiFileEvent{};
    file->set_state(file_state::read_finished);
    output_listener().on_file_read_finished(describe(*file));
    if (followed) event_listener().file_on_read_finished(event);
}

void KyvdtiManager::notify_file_supply_finished(const KyvdtiFilePtr& file) {
    require(file);
    const bool followed = event_listener().follows_files();
    const KyvdtiFileEvent event = followed ? event_of(*file) : KyvdtiFileEvent{};
    std::uint8_t previous = 0;
    // The returned state is the merged one. If the write report came first, the file goes from 126
    // to 127 and this call completes it; if not, it stays at 125 and the write report will.
    // Comparing with the previous state keeps a repeated notice from completing the file twice.
    // The supply event goes out before the completion.
    const std::uint8_t now = file->set_state(file_state::supply_finished, &previous);
    if (followed) event_listener().file_on_supply_finished(event);
    // The final write report came first; the supply notice completes the file as sent.
    if (now == file_state::completed && previous != file_state::completed) notify_file_completed(file, 0);
}

void KyvdtiManager::notify_file_write_start_received(const KyvdtiFilePtr& file) {
    require(file);
    const bool followed = event_listener().follows_files();
    const KyvdtiFileEvent event =
        followed ? event_of(*file, 0, static_cast<std::int64_t>(file->size)) : KyvdtiFileEvent{};
    // Only the output record depends on the file being regular; the event below is fired for other
    // kinds too.
    if (reports_progress(*file)) output_listener().on_file_write_started(describe(*file));
    if (followed) event_listener().file_on_write_start_received(event);
}

void KyvdtiManager::notify_file_begun(const KyvdtiFilePtr& file) {
    require(file);
    if (reports_progress(*file)) output_listener().on_file_begun(describe(*file));
}

void KyvdtiManager::notify_file_written_received(const KyvdtiFilePtr& file, std::int64_t amount) {
    require(file);
    {
        // The lock covers just the addition. It is released before the listeners run, and the
        // description is made afterwards, from the file with the new amount added.
        std::lock_guard lock(file->file_mutex);
        file->add_written_bytes(amount);
    }
    const bool followed = event_listener().follows_files();
    const KyvdtiFileEvent event = followed ? event_of(*file, 0, 0, amount) : KyvdtiFileEvent{};
    if (reports_progress(*file)) output_listener().on_file_written(describe(*file), amount);
    if (followed) event_listener().file_on_written_received(event);
}

void KyvdtiManager::notify_file_write_fin_received(const KyvdtiFilePtr& file, std::uint16_t reason) {
    require(file);
    const bool followed = event_listener().follows_files();
    const KyvdtiFileEvent event = followed ? event_of(*file) : KyvdtiFileEvent{};
    std::uint8_t previous = 0;
    std::uint8_t now = 0;
    {
        // The writer's reason is kept with the state, so that a supply notice arriving later completes the file
        // with it.
        std::lock_guard lock(file->file_mutex);
        now = file->set_state_locked(file_state::written, &previous);
        // A file that has already been rejected or has failed keeps the status of that end; a late
        // write report must not replace it. State and reason are set under one hold of the lock,
        // so no other holder of file_mutex sees one without the other.
        if (now != file_state::rejected && now != file_state::failed) {
            file->set_state_and_status_locked(now, reason);
        }
    }
    if (reports_progress(*file)) output_listener().on_file_write_finished(describe(*file));
    if (followed) event_listener().file_on_write_fin_received(event);
    // Runs after the lock is released, since completing the file calls the listeners. Only the
    // call that moved the file into completed gets past this test.
    if (now == file_state::completed && previous != file_state::completed) notify_file_completed(file, reason);
}

void KyvdtiManager::notify_file_completed(const KyvdtiFilePtr& file, std::uint16_t reason,
                                          const KyvdtOutputRecord* previous) {
    require(file);
    // No state is set in this method; the supply and write notices have already merged it to
    // completed before they call.
    auto event = event_of(*file);
    KyvdtiFileInfo info = describe(*file, properties_.digest_method_name);
    if (previous != nullptr) {
        // The other two paths are cleared so that the record names only the earlier path. The
        // event was built from its own description and is not affected.
        info.path = previous->path;
        info.normalized_path.clear();
        info.transfer_path.clear();
        output_listener().on_file_completed(RecordStatus::ok, reason, info);
        event_listener().file_on_completed(event);
        return;
    }
    output_listener().on_file_completed(RecordStatus::ok, reason, info);
    // From here on the sequence number no longer finds the file. Removal and counting come before
    // the event, so a listener that looks at the maps or counters finds this file already
    // accounted for.
    maps_.remove(file->file_seq);
    // The content that this run sent: a regular file's part beyond its resume offset. Without content
    // transmission the size is counted as if it went.
    const std::uint64_t bytes = properties_.no_content_tx ? file->size : file->is_regular() ? file->bytes_to_send() : 0;
    // With size 1000 and resume offset 400, a regular file adds 600 bytes and a directory adds 0;
    // with no_content_tx the file adds 1000. A marker is not counted as a file, and a symlink is
    // not counted as a directory even if its directory flag is set.
    count_completed(reason, !file->is_marker(), file->kind.directory && !file->kind.symlink, bytes);
    event_listener().file_on_completed(event);
}

void KyvdtiManager::notify_file_rejected(const KyvdtiFilePtr& file, std::uint16_t reason) {
    require(file);
    take_failure_note(*file);
    auto event = event_of(*file, reason);
    file->set_state_and_reason(file_state::rejected, reason);
    // The record's status is derived from the reason by rejection_status(), whereas errors are
    // recorded as ng whatever their reason.
    output_listener().on_file_rejected(rejection_status(reason), reason, describe(*file));
    maps_.remove(file->file_seq);
    count(!file->is_marker(), &KyvdtiCounters::rejected_files);
    event_listener().file_on_rejected(event);
}

void KyvdtiManager::notify_file_error(const KyvdtiFilePtr& file, std::uint16_t reason, bool wait_for_readers,
                                      bool keep) {
    require(file);
    {
        std::lock_guard lock(file->file_mutex);
        // With keep the file stays in the maps, so another error for it can arrive. One that finds
        // it already failed returns before any record, count or event. Test and change share one
        // lock, so of two simultaneous errors with keep only one is reported.
        if (keep && file->get_op_state() == file_state::failed) return;
        file->set_state_and_status_locked(file_state::failed, reason);
    }
    take_failure_note(*file);
    auto event = event_of(*file, reason);
    output_listener().on_file_error(RecordStatus::ng, reason, describe(*file));
    if (!keep) maps_.remove(file->file_seq);
    count(!file->is_marker(), &KyvdtiCounters::failed_files);
    event_listener().file_on_error(event);
    // The wait comes last, with file_mutex released and the record and event already out, so a
    // slow reader delays only the caller.
    if (wait_for_readers) file->wait_for_readers();
}

void KyvdtiManager::notify_sync_file_completed(KyvdtiSyncFile* file, std::uint16_t reason) {
    if (file == nullptr) throw ivra::IvraNullPointerException(std::wstring(owner), L"The given sync file is null.");
    file->lock();
    // Sync files have a state and a reason like other files, but they are not added to the file
    // counters here.
    file->set_state_and_status_locked(file_state::completed, reason);
    file->unlock();
    KyvdtiSyncFileEvent event{.seq = file->sync_seq, .relative_path = file->queried_path, .reason = reason};
    KyvdtiSyncFileInfo info{file->sync_seq, file->local_path, file->queried_path, file->src_found, file->src_index};
    output_listener().on_sync_file_completed(RecordStatus::ok, reason, info);
    // The map's share of the record goes after the event; a record outside the map is its holder's.
    const auto held = sync_file_map_.take(file->sync_seq, file);
    event_listener().sync_file_on_completed(event);
}

void KyvdtiManager::notify_sync_file_rejected(KyvdtiSyncFile* file, std::uint16_t reason) {
    if (file == nullptr) throw ivra::IvraNullPointerException(std::wstring(owner), L"The given sync file is null.");
    file->lock();
    file->set_state_and_status_locked(file_state::rejected, reason);
    file->unlock();
    KyvdtiSyncFileEvent event{.seq = file->sync_seq, .relative_path = file->queried_path, .reason = reason};
    KyvdtiSyncFileInfo info{file->sync_seq, file->local_path, file->queried_path, file->src_found, file->src_index};
    output_listener().on_sync_file_rejected(rejection_status(reason), reason, info);
    // The result needs a name: it holds the map's share until the method returns. If it were
    // discarded, that share would end on this line, before the event has been fired.
    const auto held = sync_file_map_.take(file->sync_seq, file);
    event_listener().sync_file_on_rejcected(event);
}

// ---- transfer level -------------------------------------------------------------------------------------------

void KyvdtiManager::after_module_finished() {
    const TransferSettings& o = properties_.options;
    if (o.varsk_compatible) {
        // These calls are repeated after module finishes, and each one returns without effect
        // while the modules it depends on are still running. With delete_before the sync responder
        // goes first and the transfer modules wait for it; with delete_after it is the other way
        // round.
        if (o.sync.delete_before) unpause_transfer_modules();
        if (o.sync.delete_after) unpause_sync_modules();
    }
    no_further_requests();
}

void KyvdtiManager::close_requests() {
    if (port_ != nullptr) port_->close();
}

void KyvdtiManager::unpause_transfer_modules() {
    require_modules({Module::generator, Module::supplier, Module::finder, Module::requester});
    // The sync responder is not among the required modules, so its absence counts as being done
    // and the transfer modules are released at once.
    if (!finished_or_absent(Module::sync_responder)) return;
    for (Module m :
         {Module::supplier, Module::generator, Module::digest_calculator, Module::requester, Module::finder}) {
        release(m);
    }
    ivra::log_debug(owner, L"unpause_transfer_modules done.");
}

void KyvdtiManager::unpause_sync_modules() {
    require_modules({Module::generator, Module::supplier, Module::finder, Module::requester});
    for (Module m :
         {Module::finder, Module::requester, Module::digest_calculator, Module::generator, Module::supplier}) {
        // One module still at work is enough to keep the sync responder paused; a later call tests
        // all five again.
        if (!finished_or_absent(m)) return;
    }
    release(Module::sync_responder);
    ivra::log_debug(owner, L"unpause_sync_modules done.");
}

void KyvdtiManager::no_further_requests() {
    require_modules({Module::generator, Module::supplier, Module::finder, Module::requester});
    // A supplier whose thread has not taken its first step yet still has the generator's chunks to send.
    if (!(finished(Module::generator) && finished(Module::supplier) && finished(Module::finder) &&
          finished(Module::requester) && finished_or_absent(Module::digest_calculator) &&
          finished_or_absent(Module::sync_responder))) {
        return;
    }
    // The port is needed only at this point, so a missing one shows up as an exception when the
    // last module has finished, not before.
    port().close();
    ivra::log_debug(owner, L"no_further_requests done.");
}

void KyvdtiManager::end_unload() {
    if (!properties_.no_sess_io) {
        // Files left behind by an abort are the abort's, not an unexpected end: the abort's signal may not have
        // gone out (and set the result) before the modules stopped.
        const std::uint16_t given = get_result() != 0 ? get_result() : get_abort_status();
        // The transfer's own result takes precedence over the abort status: with result 0 and
        // abort status 5, 5 is passed on. The output listener is handed over so that the check can
        // report the files it finds, which is why this precedes the base class's end_unload().
        const std::uint16_t reason = maps_.working().check_unfinished(given, &output_listener());
        if (reason != 0) set_result_once(reason);
    }
    KyvdManager::end_unload();
}

bool KyvdtiManager::perform_abort(std::uint16_t status) {
    // An abort raised on this side offers its status to the session as a signal. The two handlers
    // below only abort the queues and offer no signal.
    port().offer_signal(status);
    return true;
}

void KyvdtiManager::on_peer_abort() {
    port().abort_queues();
}

void KyvdtiManager::on_session_failure() {
    port().abort_queues();
}

}  // namespace kyv::driver::transfer::initiator
