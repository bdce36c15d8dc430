/*
 * Takes the finder's sync files from the shared queue, one per step, and hands each to the adapter
 * as a request to the peer. Requests collect in the adapter while the queue has files and are
 * flushed when it runs dry. The module ends with 127 once the finder has reached state_3 and the
 * queue is empty. The manager, adapter and finder must be set before setup().
 */
#include "base/exception.h"
#include "driver/transfer/responder/sync_deletion.h"
#include "driver/transfer/session/responder_adapter.h"
#include "runtime/log.h"

namespace kyv::driver::transfer::responder {

namespace {
constexpr std::wstring_view owner = KyvdtrFileSyncRequester::class_name;
constexpr std::uint8_t state_confirming = 1;
constexpr std::uint8_t version_1_0 = 8;
}  // namespace

KyvdtrFileSyncRequester::KyvdtrFileSyncRequester()
    : KyvdtrRecordedRunner(std::wstring(class_name),
                           SleepCounters{sync_requester_counter::sleep_usec, sync_requester_counter::sleeps}) {}

void KyvdtrFileSyncRequester::set_manager(KyvdtrManager* manager) {
    manager_ = manager;
    KyvdRunner::set_manager(manager);
}

void KyvdtrFileSyncRequester::setup() {
    if (manager_ == nullptr || adapter_ == nullptr || finder_ == nullptr) {
        throw ivra::IvraIllegalStateException(std::wstring(owner), L"The requester is not wired.");
    }
    const KyvdtrProperties& p = manager_->properties();
    if (p.sync_ex2() && p.del(3)) state_.set(KyvdModuleState::paused);
}

std::uint8_t KyvdtrFileSyncRequester::finish(std::uint8_t result) {
    // The last requests leave before the end of this module is told.
    if (result == 127) {
        adapter_->wait_file_sync_requests_sent();
    } else {
        adapter_->flush_file_sync_requests();
    }
    if (!manager_->finish_module(ResponderModule::sync_requester, result)) state_.set(KyvdModuleState::state_3);
    return result;
}

std::uint8_t KyvdtrFileSyncRequester::step() {
    if (manager_ == nullptr) throw ivra::IvraIllegalStateException(std::wstring(owner), L"No manager is set.");
    if (!manager_->is_loaded()) return 126;
    if (state_.get() == KyvdModuleState::not_started) state_.set(KyvdModuleState::active);
    if (manager_->is_aborted()) return finish(254);
    if (state_.get() == KyvdModuleState::paused) return 2;
    try {
        return perform();
    } catch (const ivra::IvraSecurityException& e) {
        if (manager_->abort(code(Reason::access_denied))) {
            ivra::log_info(owner, L"You have a security error during requesting file synchronization (%hs).", e.what());
        }
        return 0;
    }
}

std::uint8_t KyvdtrFileSyncRequester::perform() {
    KyvdtrSyncQueue& queue = finder_->sync_queue();
    if (KyvdtrSyncFilePtr file = queue.poll()) {
        try {
            request_sync(*file);
        } catch (const KyvdException& e) {
            // An abort goes up as it is, so that it is not logged and reported again as a worker
            // failure.
            if (e.is_aborted()) throw;
            ivra::log_info(owner, L"You have an error during performing a request to sync (file=%u, %hs).",
                           file->sync_seq, e.what());
            manager_->abort(code(Reason::worker_exception));
        } catch (const ivra::IvraSecurityException&) {
            // Passed on to step(), which aborts with access_denied; the general handler below
            // would report worker_exception.
            throw;
        } catch (const ivra::IvraException& e) {
            ivra::log_info(owner, L"You have an error during performing a request to sync (file=%u, %hs).",
                           file->sync_seq, e.what());
            manager_->abort(code(Reason::worker_exception));
        }
        return 0;
    }
    // The queue ran dry: what was collected leaves now.
    const bool finder_done = finder_->state().get() == KyvdModuleState::state_3;
    if (unflushed_) {
        adapter_->flush_file_sync_requests();
        unflushed_ = false;
    }
    // The finder's state was read before this size. The finder queues its last file before it
    // reaches state_3, so an empty queue seen after that state stays empty; read the other way
    // round, a late file could be missed.
    if (finder_done && queue.size() == 0) return finish(127);
    return 17;
}

void KyvdtrFileSyncRequester::request_sync(KyvdtrSyncFile& file) {
    ++requests_;
    statistics_.add(sync_requester_counter::requests);
    KyvdtrSyncFileEvent e;
    e.seq = file.sync_seq;
    e.relative_path = file.relative_path;
    manager_->event_listener().sync_file_on_confirming(e);
    // Set before the offer, so that the file is already marked when its request can leave.
    file.set_state_locked(state_confirming);
    std::uint16_t status = 0;
    // A refusal does not hold the request back: its code travels as the status. For a peer at
    // version 8 or below no check is made and the status stays 0.
    if (manager_->peer_version() > version_1_0) {
        const Reason refused = manager_->check_access(file.path(), 4);
        if (refused != Reason::none) status = code(refused);
    }
    // Repeats the offer until there is room. The abort test after each wait is the way out when
    // the run ends and room never comes.
    while (!adapter_->offer_file_sync_req(file.sync_seq, file.relative_path, status)) {
        adapter_->wait_file_sync_req_space();
        if (manager_->is_aborted()) throw KyvdException::aborted(std::wstring(owner));
    }
    unflushed_ = true;
}

}  // namespace kyv::driver::transfer::responder
