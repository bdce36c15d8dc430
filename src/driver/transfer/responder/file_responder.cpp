/*
 * Answers the sender's pre-confirm and confirm requests from two queues, at most one of each per
 * step. For each request validate_file gives the status, which goes out through the session port,
 * and then the manager is told whether the file was accepted, completed or rejected. When digests
 * are compared, a file also passes through the digest queue to the calculator and waits in
 * waiting_ until both halves have arrived, after which it enters the confirm queue. The module
 * ends once no more requests are announced and its queues and waiting places are empty. setup()
 * must run before requests come in.
 */
#include "driver/transfer/responder/file_responder.h"

#include "base/exception.h"
#include "runtime/exception.h"
#include "runtime/log.h"

namespace kyv::driver::transfer::responder {

namespace {
constexpr std::wstring_view owner = KyvdtrFileResponder::class_name;

constexpr std::uint16_t c(Reason r) {
    return code(r);
}
}  // namespace

KyvdtrFileResponder::KyvdtrFileResponder()
    : KyvdtrRecordedRunner(std::wstring(class_name),
                           SleepCounters{requester_counter::sleep_usec, requester_counter::sleeps}) {}

KyvdtrFileResponder::~KyvdtrFileResponder() = default;

void KyvdtrFileResponder::set_manager(KyvdtrManager* manager) {
    manager_ = manager;
    KyvdRunner::set_manager(manager);
}

void KyvdtrFileResponder::setup() {
    if (manager_ == nullptr || manager_->session_port() == nullptr) {
        throw ivra::IvraIllegalStateException(std::wstring(owner), L"No manager or session adapter is set.");
    }
    // offer_pre_confirm and offer_confirm ignore the result of their offer, so these queues must
    // not turn an item away for being full.
    for (auto* q : {&pre_confirm_queue_, &digest_queue_, &confirm_queue_}) q->set_capacity(unbounded_capacity);
    // The initial size applies from the start; the first answer applies it again and tells the session that it
    // is in use. This side sends no data: its content range is empty.
    const auto initial = static_cast<std::uint32_t>(manager_->get_initial_header_block_size());
    {
        std::lock_guard lock(block_mutex_);
        block_size_.reset(initial);
    }
    const auto& p = manager_->properties();
    KyvdtrSessionPort& port = *manager_->session_port();
    port.set_response_limits(p.max_num_files, initial);
    port.offer_unit_size_range(initial, static_cast<std::uint32_t>(manager_->get_max_header_block_size()),
                               proto::evt::header_unit);
    port.offer_unit_size_range(0, 0, proto::evt::content_unit);
    // Outside sync_ex only copy_mode counts, and within it only sync_checksum: with sync_ex on and
    // sync_checksum off the mutex stays unused even if copy_mode is diff_strict. The value is read
    // without a lock by several threads, so it must be settled before they start.
    use_mutex_ =
        (!p.sync_ex() && p.options.copy_mode == CopyMode::diff_strict) || (p.sync_ex() && p.options.sync.sync_checksum);
    if (p.sync_ex2() && p.del(1)) state_.set(KyvdModuleState::paused);
}

// Only notes the size. perform() applies it at the end of a step that answered something, so on an
// idle module it waits for the next answer.
void KyvdtrFileResponder::notify_block_size(std::uint32_t size) {
    std::lock_guard lock(block_mutex_);
    block_size_.notify(size, owner);
}

// The offer is repeated until the port accepts it, so it must be harmless to call again after a
// refusal. An abort is looked at only after a refused offer; an answer that is accepted at once
// still goes out.
void KyvdtrFileResponder::wait_or_abort(const std::function<bool()>& offer) {
    auto* port = manager_->session_port();
    while (!offer()) {
        port->wait_file_resp_space();
        if (manager_->is_aborted()) throw KyvdException::aborted(std::wstring(owner));
    }
}

void KyvdtrFileResponder::offer_pre_confirm(const KyvdtrFilePtr& file, std::uint16_t status) {
    if (!file) throw ivra::IvraNullPointerException(std::wstring(owner));
    // Zero means that nothing is preset and leaves any earlier preset_status in place.
    if (status != 0) file->preset_status = status;
    // The manager is told before the file is queued, because the module's thread may answer it as
    // soon as it is in the queue.
    manager_->notify_pre_confirming(*file);
    KyvdtrFilePtr item = file;
    pre_confirm_queue_.offer(item, 1);
    wake();
}

void KyvdtrFileResponder::offer_confirm(const KyvdtrFilePtr& file) {
    if (!file) throw ivra::IvraNullPointerException(std::wstring(owner));
    manager_->notify_confirming(*file);
    KyvdtrFilePtr item = file;
    confirm_queue_.offer(item, 1);
    wake();
}

// Called once from each side for a file, in either order. For file_seq 7 the first call parks the
// file and returns; the second finds it, removes it and queues it for confirming. The object
// queued is the parked one, not the one passed second. Two calls from the same side would be taken
// for a pair, so each side must hand a file over just once.
void KyvdtrFileResponder::hand_over_to_confirming(const KyvdtrFilePtr& file) {
    KyvdtrFilePtr partner;
    {
        std::lock_guard lock(waiting_mutex_);
        auto found = waiting_.find(file->file_seq);
        if (found == waiting_.end()) {
            waiting_.emplace(file->file_seq, file);
            return;
        }
        partner = std::move(found->second);
        waiting_.erase(found);
    }
    // Done after waiting_mutex_ is released, so that the manager's notification does not run under
    // it.
    offer_confirm(partner);
}

void KyvdtrFileResponder::request_digest(const KyvdtrFilePtr& file) {
    KyvdtrFilePtr item = file;
    // Set before the offer, since the calculator may take the file the moment it is queued.
    file->digest_requested = true;
    while (!digest_queue_.offer(item, 1)) {
        digest_queue_.wait_not_full();
        if (manager_->is_aborted()) throw KyvdException::aborted(std::wstring(owner));
    }
}

KyvdtrFilePtr KyvdtrFileResponder::poll_digest_request() {
    {
        std::lock_guard lock(waiting_mutex_);
        // One digest is out at a time: until digest_done clears handed_out_, a further poll gets
        // null instead of a second file.
        if (handed_out_) return nullptr;
    }
    for (;;) {
        if (auto file = digest_queue_.poll()) {
            std::lock_guard lock(waiting_mutex_);
            handed_out_ = file;
            return file;
        }
        digest_queue_.wait_not_empty();
        // The wait can end without an item, so the reasons to stop are checked again on each
        // round.
        if (manager_->is_aborted() || !manager_->is_loaded()) return nullptr;
        // Empty queues do not mean that no digest will be asked for: between taking a request off its queue and
        // asking for the digest, this module holds it alone. It ends only with nothing waiting for a digest.
        if (state_.get() != KyvdModuleState::state_3 || digest_queue_.size() > 0) continue;
        return nullptr;
    }
}

void KyvdtrFileResponder::digest_done(const KyvdtrFilePtr& file) {
    std::unique_lock lock(mutex_, std::defer_lock);
    // Keeps the hand-over from running while perform() is answering a request. It is taken before
    // waiting_mutex_, and that order must be kept.
    if (use_mutex_) lock.lock();
    bool still_out = false;
    {
        std::lock_guard w(waiting_mutex_);
        still_out = handed_out_ == file;
        // Cleared in a scope of its own because hand_over_to_confirming locks waiting_mutex_
        // again, and a std::mutex locked twice by one thread would deadlock. A file that is no
        // longer the one handed out is not passed on.
        if (still_out) handed_out_.reset();
    }
    if (still_out) hand_over_to_confirming(file);
}

std::uint8_t KyvdtrFileResponder::step() {
    if (manager_ == nullptr) throw ivra::IvraIllegalStateException(std::wstring(owner));
    if (!manager_->is_loaded()) return 126;
    if (state_.get() == KyvdModuleState::not_started) state_.set(KyvdModuleState::active);
    if (manager_->is_aborted()) return finish(254);
    if (state_.get() == KyvdModuleState::paused) return 2;
    try {
        return perform();
    } catch (const ivra::IvraSecurityException& e) {
        if (manager_->abort(c(Reason::access_denied))) {
            ivra::log_info(owner,
                           L"You have a security error during responding to requests for transfer of files (%hs).",
                           e.what());
        }
        // The abort is not finished here: the next step sees is_aborted() and ends the module with
        // 254.
        return 0;
    }
}

// Taking at most one item from each queue per call keeps a long run of pre-confirms from holding
// up confirms. The mutex is released between the two halves, which gives the digest thread a
// chance to hand over its result.
std::uint8_t KyvdtrFileResponder::perform() {
    bool worked = false;
    {
        std::unique_lock lock(mutex_, std::defer_lock);
        if (use_mutex_) lock.lock();
        if (auto file = pre_confirm_queue_.poll()) {
            const auto since = std::chrono::steady_clock::now();
            perform_pre_confirming(file);
            // A negative src_size is counted as 0; cast directly, -1 would add
            // 18446744073709551615 bytes to the statistics.
            statistics_.add_timed(requester_counter::pre_conf_usec, usec_since(since),
                                  requester_counter::pre_conf_bytes,
                                  static_cast<std::uint64_t>(std::max<std::int64_t>(file->src_size, 0)));
            worked = true;
        }
    }
    {
        std::unique_lock lock(mutex_, std::defer_lock);
        if (use_mutex_) lock.lock();
        if (auto file = confirm_queue_.poll()) {
            const auto since = std::chrono::steady_clock::now();
            perform_confirming(file);
            statistics_.add_timed(requester_counter::conf_usec, usec_since(since), requester_counter::conf_bytes,
                                  static_cast<std::uint64_t>(std::max<std::int64_t>(file->src_size, 0)));
            worked = true;
        }
    }
    if (!worked) {
        // Flushed only when there was nothing to answer, so answers can gather while requests keep
        // coming but do not linger once the module is idle.
        manager_->session_port()->flush_file_resps();
        if (no_further_requests_.load() && pre_confirm_queue_.size() == 0 && confirm_queue_.size() == 0) {
            std::lock_guard lock(waiting_mutex_);
            // A file may still be with the calculator or waiting for its other half while both
            // request queues are empty, so these places are checked too. finish() runs with
            // waiting_mutex_ held; nothing it calls may come back on this thread into a function
            // that locks it.
            if (waiting_.empty() && !handed_out_ && digest_queue_.size() == 0) return finish(127);
        }
        return 17;
    }
    std::lock_guard lock(block_mutex_);
    // Reached only after an answer. take() yields a size only when there is one to apply, and then
    // the response limits are changed before the session is told that the size is in use.
    if (const std::optional<std::uint32_t> size = block_size_.take()) {
        manager_->session_port()->set_response_limits(manager_->properties().max_num_files, *size);
        manager_->session_port()->offer_unit_size_in_use(*size, proto::evt::header_unit);
    }
    return 0;
}

std::uint8_t KyvdtrFileResponder::finish(std::uint8_t result) {
    if (!manager_->finish_module(ResponderModule::file_responder, result)) {
        // poll_digest_request looks for this state: it lets the calculator end once the digest
        // queue is empty as well.
        state_.set(KyvdModuleState::state_3);
        ivra::log_debug(owner, L"finish no_further_requests ...");
        manager_->close_if_writing_done();
    }
    // Only the regular end reports the listing as complete; an abort, with 254, does not.
    if (result == 127) {
        manager_->output_listener().on_listed();
        manager_->event_listener().on_listed(KyvdtrEvent{});
    }
    return result;
}

void KyvdtrFileResponder::perform_pre_confirming(const KyvdtrFilePtr& file) {
    const std::uint16_t answer = validate_file(file, true);
    // Read after validation and cleared at once, so that the status goes out with this answer and
    // is not repeated in the later confirm answer.
    const std::uint16_t carried = file->carried_status;
    file->carried_status = 0;
    std::int64_t position = 0;
    std::optional<ivra::Bytes> attributes;
    if (answer == c(Reason::resume_confirmed) || answer == c(Reason::resume_with_check)) {
        position = file->resume_offset;
    } else {
        const auto& p = manager_->properties();
        // A file filter handler alone satisfies both conditions. Without one, the answer must be
        // overwrite_confirm_at_peer, and either sync_ex2 is on or this side cannot ask a user
        // itself, is not in sync_ex and has overwrite mode confirm. The peer then gets the
        // attributes of the existing destination to decide with.
        const bool wanted = answer == c(Reason::overwrite_confirm_at_peer) || p.file_filter_handler;
        const bool who = p.file_filter_handler || p.sync_ex2() ||
                         (!manager_->is_interaction_available() && !p.sync_ex() &&
                          p.options.overwrite_mode == OverwriteMode::confirm);
        // The destination is looked at last, so the disk is not touched when the peer could not
        // use the attributes. If loading them fails, the answer goes out without them.
        if (wanted && who && manager_->peer_has(Feature::file_stat_records) && file->look_at_destination().exists) {
            ivra::log_debug(owner, L"perform_pre_confirming lookup_for_fstat_to_confirm.");
            if (file->load_dest_attrs()) attributes = file->dest_attrs.to_bytes();
        }
    }
    auto* port = manager_->session_port();
    wait_or_abort([&] {
        return port->offer_pre_confirm_resp(file->file_seq, answer, position, attributes ? &*attributes : nullptr,
                                            carried);
    });
    statistics_.add(requester_counter::pre_conf_sent);
    // Zero and 0x2001 to 0x2004 inclusive let the file go on to confirming. Files that are not
    // needed or are skipped count as completed, in neither the ok nor the error counter; other
    // answers reject the file.
    if (answer == 0 || (answer >= 0x2001 && answer <= 0x2004)) {
        statistics_.add(requester_counter::pre_conf_ok);
        manager_->notify_pre_confirmed(*file);
    } else if (answer == c(Reason::transfer_not_needed) || answer == c(Reason::skipped_by_application)) {
        manager_->notify_file_completed(file, answer);
    } else {
        statistics_.add(requester_counter::pre_conf_err);
        manager_->notify_file_rejected(file, answer);
    }
}

void KyvdtrFileResponder::perform_confirming(const KyvdtrFilePtr& file) {
    const std::uint16_t answer = validate_file(file, false);
    const std::uint16_t carried = file->carried_status;
    file->carried_status = 0;
    std::int64_t position = 0;
    if (answer == c(Reason::resume_data_follows)) {
        position = file->resume_offset;
        // The bytes before the offset will not be sent again: for a file of 1000 bytes resumed at
        // 400, 400 are taken off the manager's amount and 600 remain to come.
        manager_->remove_amount(static_cast<std::uint64_t>(file->resume_offset));
    }
    auto* port = manager_->session_port();
    // The state changes before the answer leaves: the first data chunk may arrive at once.
    if (answer == 0 || answer == c(Reason::resume_data_follows)) manager_->notify_accepted(*file);
    wait_or_abort([&] { return port->offer_confirm_resp(file->file_seq, answer, position, carried); });
    statistics_.add(requester_counter::conf_sent);
    if (answer == 0 || answer == c(Reason::resume_data_follows)) {
        statistics_.add(requester_counter::conf_ok);
        // No data will follow in this mode, so nothing later would complete the file; it is
        // completed as soon as the answer is out.
        if (manager_->properties().no_content_tx) manager_->notify_file_completed(file, 0);
    } else if (answer == c(Reason::transfer_not_needed)) {
        manager_->notify_file_completed(file, answer);
    } else {
        statistics_.add(requester_counter::conf_err);
        manager_->notify_file_rejected(file, answer);
    }
}

}  // namespace kyv::driver::transfer::responder
