#include "driver/transfer/initiator/initiator_manager.h"

#include "base/exception.h"
#include "base/protocol_version.h"
#include "driver/transfer/common/transfer_session_driver.h"
#include "runtime/log.h"

namespace kyv::driver::transfer::initiator {

namespace {

constexpr std::wstring_view owner = KyvdtiManager::class_name;

std::size_t slot(Module module) {
    return static_cast<std::size_t>(module) - 1;
}

const KyvdtiFile& require(const KyvdtiFilePtr& file) {
    if (!file) throw ivra::IvraNullPointerException(std::wstring(owner), L"The given input transfer file is null.");
    return *file;
}

RecordStatus status_of(std::uint16_t reason) {
    return (reason & 0x8000) ? RecordStatus::ng : RecordStatus::ok;
}

// Only regular files report transfer progress.
bool reports_progress(const KyvdtiFile& file) {
    return file.is_regular();
}

}  // namespace

KyvdtiManager::KyvdtiManager() : event_listener_(&default_events_), output_listener_(&default_output_) {}

KyvdtiManager::~KyvdtiManager() {
    record_finder_.reset();
    port_ = nullptr;
}

void KyvdtiManager::set_event_listener(KyvdtiEventListener* listener) noexcept {
    event_listener_ = listener != nullptr ? listener : &default_events_;
}

void KyvdtiManager::set_output_listener(KyvdiTransferOutputListener* listener) noexcept {
    output_listener_ = listener != nullptr ? listener : &default_output_;
}

void KyvdtiManager::setup(const Setup& s) {
    if (s.session_driver == nullptr || s.node == nullptr) {
        throw ivra::IvraNullPointerException(std::wstring(owner), L"No session driver is given.");
    }
    properties_.setup(s.session_driver, *s.node, s.sources, s.sources_complete);
    KyvdManager::setup(s.session_driver);
    setup_hash_manager(properties_.digest_method_name);
    setup_fio_ext(properties_);
    buffering_capacity_ = properties_.buffer_size != 0 ? properties_.buffer_size : default_buffering_capacity;
    ivra::log_debug(owner, L"setup buffering_capacity_in_session %llu",
                    static_cast<unsigned long long>(buffering_capacity_));
    listed_map_.set_capacity(unbounded_capacity);
    working_map_.set_capacity(buffering_capacity_);
    if (ahead_listing()) {
        listed_map_.set_capacity_in_count(50000);
        working_map_.set_capacity_in_count(50000);
    }
    sync_file_map_.set_capacity(10000);
    if (properties_.options.resuming && s.previous_records != nullptr) {
        record_finder_ = KyvdtOutputRecordFinder::create(s.previous_records);
    }
    KyvdiTransferOutputListenerImpl::Sinks sinks = s.sinks;
    if (sinks.outlog == nullptr) sinks.outlog = properties_.outlog_handler;
    if (sinks.header == nullptr) sinks.header = sinks.outlog;
    default_output_.setup(static_cast<std::uint32_t>(properties_.sources.size()), sinks, get_user(),
                          !properties_.options.varsk_compatible, properties_.options.compatible.out_format);
    for (std::size_t i = 0; i < properties_.sources.size(); ++i) {
        (void)i;  // the finder announces each source as it registers it
    }
    output_listener_->on_options(properties_);
    proper_cp_and_sync_ =
        feature(static_cast<int>(Feature::proper_copy_and_sync)) && properties_.options.proper_cp_and_sync;
    ivra::log_debug(owner, L"setup proper_cp_and_sync %d", proper_cp_and_sync_ ? 1 : 0);
}

bool KyvdtiManager::feature(int number) const noexcept {
    return is_feature_supported(number, get_proto_ver());
}

bool KyvdtiManager::uses_file_digest() const noexcept {
    const TransferSettings& o = properties_.options;
    return o.sync_ex ? o.sync.sync_checksum : o.selection.verify_payload;
}

bool KyvdtiManager::keeps_partial_files() const noexcept {
    const TransferSettings& o = properties_.options;
    if (!o.varsk_compatible || o.write.whole_file) return false;
    return o.write.inplace || o.write.partial;
}

bool KyvdtiManager::use_aligned_io(std::uint64_t size) const noexcept {
    const FileIoExtensions& f = properties_.options.fio;
    if (!(f.direct && f.local)) return false;
    return !(f.dynamic && static_cast<std::int64_t>(size) < f.align_io_threshold);
}

std::wstring KyvdtiManager::get_digest_method_name(std::wstring& out) const {
    out = properties_.digest_method_name;
    return out;
}

KyvdtiCounters KyvdtiManager::counters() const {
    std::lock_guard lock(counter_mutex_);
    return counters_;
}

void KyvdtiManager::register_module(Module module, KyvdModuleState* state) {
    if (state == nullptr) throw ivra::IvraNullPointerException(std::wstring(owner), L"No module state is given.");
    auto& entry = modules_.at(slot(module));
    if (entry != nullptr) {
        throw ivra::IvraIllegalStateException(std::wstring(owner), L"The module is already registered.");
    }
    entry = state;
}

KyvdModuleState* KyvdtiManager::module_state(Module module) const noexcept {
    return modules_[slot(module)];
}

KyvdtiSessionPort& KyvdtiManager::port() const {
    if (port_ == nullptr) throw ivra::IvraIllegalStateException(std::wstring(owner), L"No session adapter is set.");
    return *port_;
}

bool KyvdtiManager::put_working_file(const KyvdtiFilePtr& file) {
    require(file);
    return (ahead_listing() ? listed_map_ : working_map_).put(file->file_seq, file);
}

KyvdtiFilePtr KyvdtiManager::get_working_file(std::uint32_t seq, bool may_be_absent) {
    KyvdtiFilePtr file;
    if (ahead_listing()) file = listed_map_.get(seq);
    if (!file) file = working_map_.get(seq);
    if (!file && !may_be_absent) {
        ivra::log_err(owner, L"Expected file was not found (%u).", seq);
        throw KyvdException(std::wstring(owner), L"Expected file was not found.", Reason::none);
    }
    return file;
}

KyvdtiFileEvent KyvdtiManager::event_of(const KyvdtiFile& file, std::uint16_t reason, std::int64_t size,
                                        std::int64_t amount, std::int64_t resume) const {
    return file_event(describe(file), reason, size, amount, resume);
}

void KyvdtiManager::remove_from_maps(const KyvdtiFile& file) {
    if (ahead_listing()) listed_map_.remove(file.file_seq);
    working_map_.remove(file.file_seq);
}

void KyvdtiManager::count(const KyvdtiFile& file, std::uint64_t KyvdtiCounters::*counter) {
    if (file.is_marker()) return;
    std::lock_guard lock(counter_mutex_);
    ++(counters_.*counter);
}

// ---- per-file notifications -----------------------------------------------------------------------------------

void KyvdtiManager::notify_file_waiting(const KyvdtiFilePtr& file) {
    require(file);
    auto event = event_of(*file);
    file->set_state(file_state::waiting);
    event_listener_->file_on_waiting(event);
}

void KyvdtiManager::notify_file_deletion(const KyvdtiFilePtr& file, std::uint16_t deletion) {
    require(file);
    output_listener_->on_file_deletion(describe(*file), deletion);
}

void KyvdtiManager::notify_file_pre_confirming(const KyvdtiFilePtr& file) {
    require(file);
    auto event = event_of(*file);
    file->set_state(file_state::pre_confirming);
    event_listener_->file_on_pre_confirming(event);
}

void KyvdtiManager::notify_file_pre_confirmed(const KyvdtiFilePtr& file) {
    require(file);
    auto event = event_of(*file);
    file->set_state(file_state::pre_confirmed);
    event_listener_->file_on_pre_confirmed(event);
}

void KyvdtiManager::notify_file_confirming(const KyvdtiFilePtr& file) {
    require(file);
    auto event = event_of(*file);
    file->set_state(file_state::confirming);
    event_listener_->file_on_confirming(event);
}

void KyvdtiManager::notify_file_accepted(const KyvdtiFilePtr& file) {
    require(file);
    auto event =
        event_of(*file, 0, static_cast<std::int64_t>(file->size), 0, static_cast<std::int64_t>(file->resume_offset));
    file->set_state(file_state::accepted);
    output_listener_->on_file_accepted(describe(*file));
    event_listener_->file_on_accepted(event);
}

void KyvdtiManager::notify_file_transfer(const KyvdtiFilePtr& file) {
    require(file);
    auto event =
        event_of(*file, 0, static_cast<std::int64_t>(file->size), 0, static_cast<std::int64_t>(file->resume_offset));
    file->set_state(file_state::transferring);
    event_listener_->file_on_transfer(event);
}

void KyvdtiManager::notify_file_read(const KyvdtiFilePtr& file, std::uint64_t amount) {
    require(file);
    auto event = event_of(*file, 0, 0, static_cast<std::int64_t>(amount));
    event_listener_->file_on_read(event);
}

void KyvdtiManager::notify_file_read_finished(const KyvdtiFilePtr& file) {
    require(file);
    auto event = event_of(*file);
    file->set_state(file_state::read_finished);
    output_listener_->on_file_read_finished(describe(*file));
    event_listener_->file_on_read_finished(event);
}

void KyvdtiManager::notify_file_supply_finished(const KyvdtiFilePtr& file) {
    require(file);
    auto event = event_of(*file);
    std::uint8_t previous = 0;
    const std::uint8_t now = file->set_state(file_state::supply_finished, &previous);
    event_listener_->file_on_supply_finished(event);
    if (now == file_state::completed && previous != file_state::completed) {
        // The final write report came first: its reason stands.
        notify_file_completed(file, file->get_reason());
    }
}

void KyvdtiManager::notify_file_write_start_received(const KyvdtiFilePtr& file) {
    require(file);
    auto event = event_of(*file, 0, static_cast<std::int64_t>(file->size));
    if (reports_progress(*file)) output_listener_->on_file_write_started(describe(*file));
    event_listener_->file_on_write_start_received(event);
}

void KyvdtiManager::notify_file_written_received(const KyvdtiFilePtr& file, std::int64_t amount) {
    require(file);
    {
        std::lock_guard lock(file->file_mutex);
        file->add_written_bytes(amount);
    }
    auto event = event_of(*file, 0, 0, amount);
    if (reports_progress(*file)) output_listener_->on_file_written(describe(*file), amount);
    event_listener_->file_on_written_received(event);
}

void KyvdtiManager::notify_file_write_fin_received(const KyvdtiFilePtr& file, std::uint16_t reason) {
    require(file);
    auto event = event_of(*file);
    std::uint8_t previous = 0;
    std::uint8_t now = 0;
    {
        // The writer's reason is kept with the state, so that a supply notice arriving later completes the file
        // with it.
        std::lock_guard lock(file->file_mutex);
        now = file->set_state_locked(file_state::written, &previous);
        if (now != file_state::rejected && now != file_state::failed) {
            file->set_state_and_status_locked(now, reason);
        }
    }
    if (reports_progress(*file)) output_listener_->on_file_write_finished(describe(*file));
    event_listener_->file_on_write_fin_received(event);
    if (now == file_state::completed && previous != file_state::completed) notify_file_completed(file, reason);
}

void KyvdtiManager::notify_file_completed(const KyvdtiFilePtr& file, std::uint16_t reason,
                                          const KyvdtOutputRecord* previous) {
    require(file);
    auto event = event_of(*file);
    KyvdtiFileInfo info = describe(*file, properties_.digest_method_name);
    if (previous != nullptr) {
        info.path = previous->path;
        info.normalized_path.clear();
        info.transfer_path.clear();
        output_listener_->on_file_completed(RecordStatus::ok, reason, info);
        event_listener_->file_on_completed(event);
        return;
    }
    output_listener_->on_file_completed(RecordStatus::ok, reason, info);
    remove_from_maps(*file);
    if (reason == 0 && !file->is_marker()) {
        std::lock_guard lock(counter_mutex_);
        ++counters_.completed_files;
        if (file->kind.directory && !file->kind.symlink) ++counters_.completed_dirs;
        // The content that this run sent: a regular file's part beyond its resume offset. Without content
        // transmission the size is counted as if it went.
        if (properties_.no_content_tx) {
            counters_.completed_bytes += file->size;
        } else if (file->is_regular()) {
            counters_.completed_bytes += file->bytes_to_send();
        }
    }
    event_listener_->file_on_completed(event);
}

void KyvdtiManager::notify_file_rejected(const KyvdtiFilePtr& file, std::uint16_t reason) {
    require(file);
    auto event = event_of(*file, reason);
    file->set_state_and_reason(file_state::rejected, reason);
    output_listener_->on_file_rejected(status_of(reason), reason, describe(*file));
    remove_from_maps(*file);
    count(*file, &KyvdtiCounters::rejected_files);
    event_listener_->file_on_rejected(event);
}

void KyvdtiManager::notify_file_error(const KyvdtiFilePtr& file, std::uint16_t reason, bool wait_for_readers,
                                      bool keep) {
    require(file);
    {
        std::lock_guard lock(file->file_mutex);
        if (keep && file->get_op_state() == file_state::failed) return;
        file->set_state_and_status_locked(file_state::failed, reason);
    }
    auto event = event_of(*file, reason);
    output_listener_->on_file_error(RecordStatus::ng, reason, describe(*file));
    if (!keep) remove_from_maps(*file);
    count(*file, &KyvdtiCounters::failed_files);
    event_listener_->file_on_error(event);
    if (wait_for_readers) file->wait_for_readers();
}

void KyvdtiManager::notify_sync_file_completed(KyvdtiSyncFile* file, std::uint16_t reason) {
    if (file == nullptr) throw ivra::IvraNullPointerException(std::wstring(owner), L"The given sync file is null.");
    file->lock();
    file->set_state_and_status_locked(file_state::completed, reason);
    file->unlock();
    KyvdtiSyncFileEvent event{.seq = file->sync_seq, .relative_path = file->queried_path, .reason = reason};
    KyvdtiSyncFileInfo info{file->sync_seq, file->local_path, file->queried_path, file->src_found, file->src_index};
    output_listener_->on_sync_file_completed(RecordStatus::ok, reason, info);
    auto* held = sync_file_map_.take(file->sync_seq);
    event_listener_->sync_file_on_completed(event);
    if (held == file) delete file;
}

void KyvdtiManager::notify_sync_file_rejected(KyvdtiSyncFile* file, std::uint16_t reason) {
    if (file == nullptr) throw ivra::IvraNullPointerException(std::wstring(owner), L"The given sync file is null.");
    file->lock();
    file->set_state_and_status_locked(file_state::rejected, reason);
    file->unlock();
    KyvdtiSyncFileEvent event{.seq = file->sync_seq, .relative_path = file->queried_path, .reason = reason};
    KyvdtiSyncFileInfo info{file->sync_seq, file->local_path, file->queried_path, file->src_found, file->src_index};
    output_listener_->on_sync_file_rejected(status_of(reason), reason, info);
    auto* held = sync_file_map_.take(file->sync_seq);
    event_listener_->sync_file_on_rejcected(event);
    if (held == file) delete file;
}

// ---- transfer level -------------------------------------------------------------------------------------------

void KyvdtiManager::notify_begin() {
    KyvdtiEvent event;
    event_listener_->on_begin(event);
}

void KyvdtiManager::notify_completed() {
    ivra::log_debug(owner, L"notify_completed ...");
    if (!mark_completed_once()) return;
    output_listener_->on_transfer_end(true, 0);
    KyvdtiEvent event;
    event_listener_->on_completed(event);
}

void KyvdtiManager::notify_failed(std::uint16_t status) {
    ivra::log_debug(owner, L"notify_failed ...");
    if (!mark_completed_once()) return;
    if (status != 0) set_status3_once(status);
    const std::uint16_t reason = status != 0 ? status : get_result();
    output_listener_->on_transfer_end(false, reason);
    KyvdtiEvent event;
    event.status = reason;
    event_listener_->on_failed(event);
    if (status != 0 && port_ != nullptr) port_->close();
}

void KyvdtiManager::notify_fin_received() {
    ivra::log_debug(owner, L"notify_fin_received ...");
    KyvdManager::notify_fin_received();
    if (!is_fin_sent()) return;
    if (get_result() & 0x8000) {
        notify_failed(0);
    } else {
        notify_completed();
    }
}

void KyvdtiManager::notify_fin_sent() {
    ivra::log_debug(owner, L"notify_fin_sent ...");
    KyvdManager::notify_fin_sent();
    if (!is_fin_received()) return;
    if (get_result() & 0x8000) {
        notify_failed(0);
    } else {
        notify_completed();
    }
}

void KyvdtiManager::on_module_finished(std::uint32_t module, std::uint16_t code, const KyvdModuleState&) {
    finish_module(static_cast<Module>(module), code);
}

bool KyvdtiManager::finish_module(Module module, std::uint16_t code) {
    KyvdModuleState* state = module_state(module);
    if (!has_module_control()) {
        if (state != nullptr) state->set(KyvdModuleState::state_3);
        return false;
    }
    ivra::log_debug(owner, L"on_module_finished initiator mod_num=%u", static_cast<unsigned>(module));
    if (code == 127) send_module_control(static_cast<std::uint8_t>(module));
    if (state != nullptr) state->set(KyvdModuleState::state_3);
    const TransferSettings& o = properties_.options;
    if (o.varsk_compatible) {
        if (o.sync.delete_before) unpause_transfer_modules();
        if (o.sync.delete_after) unpause_sync_modules();
    }
    no_further_requests();
    return true;
}

bool KyvdtiManager::module_finished(Module module) const {
    const KyvdModuleState* state = module_state(module);
    return state != nullptr && state->get() == KyvdModuleState::state_3;
}

bool KyvdtiManager::module_finished_or_absent(Module module) const {
    const KyvdModuleState* state = module_state(module);
    return state == nullptr || state->get() == KyvdModuleState::state_3;
}

void KyvdtiManager::unpause_transfer_modules() {
    for (Module m : {Module::generator, Module::supplier, Module::finder, Module::requester}) {
        if (module_state(m) == nullptr) {
            throw ivra::IvraIllegalStateException(std::wstring(owner), L"A transfer module is not registered.");
        }
    }
    if (!module_finished_or_absent(Module::sync_responder)) return;
    for (Module m :
         {Module::supplier, Module::generator, Module::digest_calculator, Module::requester, Module::finder}) {
        if (auto* state = module_state(m); state != nullptr && state->get() == KyvdModuleState::paused) {
            state->set(KyvdModuleState::active);
        }
    }
    ivra::log_debug(owner, L"unpause_transfer_modules done.");
}

void KyvdtiManager::unpause_sync_modules() {
    for (Module m : {Module::generator, Module::supplier, Module::finder, Module::requester}) {
        if (module_state(m) == nullptr) {
            throw ivra::IvraIllegalStateException(std::wstring(owner), L"A transfer module is not registered.");
        }
    }
    for (Module m :
         {Module::finder, Module::requester, Module::digest_calculator, Module::generator, Module::supplier}) {
        if (!module_finished_or_absent(m)) return;
    }
    if (auto* state = module_state(Module::sync_responder);
        state != nullptr && state->get() == KyvdModuleState::paused) {
        state->set(KyvdModuleState::active);
    }
    ivra::log_debug(owner, L"unpause_sync_modules done.");
}

void KyvdtiManager::no_further_requests() {
    std::lock_guard lock(request_mutex_);
    for (Module m : {Module::generator, Module::supplier, Module::finder, Module::requester}) {
        if (module_state(m) == nullptr) {
            throw ivra::IvraIllegalStateException(std::wstring(owner), L"A transfer module is not registered.");
        }
    }
    // A supplier whose thread has not taken its first step yet still has the generator's chunks to send.
    if (!(module_finished(Module::generator) && module_finished(Module::supplier) && module_finished(Module::finder) &&
          module_finished(Module::requester) && module_finished_or_absent(Module::digest_calculator) &&
          module_finished_or_absent(Module::sync_responder))) {
        return;
    }
    port().close();
    ivra::log_debug(owner, L"no_further_requests done.");
}

void KyvdtiManager::end_unload() {
    if (!properties_.no_sess_io) {
        // Files left behind by an abort are the abort's, not an unexpected end.
        const std::uint16_t given = get_result() != 0 ? get_result() : get_abort_status();
        const std::uint16_t reason = working_map_.check_unfinished(given, output_listener_);
        if (reason != 0) set_result_once(reason);
    }
    KyvdManager::end_unload();
}

bool KyvdtiManager::perform_abort(std::uint16_t status) {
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
