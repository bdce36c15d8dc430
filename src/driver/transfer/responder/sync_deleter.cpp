/*
 * Carries out the deletions that the sending side's answers call for, one entry per step of the
 * worker. An answer enters through notify_sync_response() on the session's thread, which rejects
 * or completes the entry, or hands it to the bounded queue or the delayed list. On the worker,
 * step() calls perform(), which takes one entry, applies this side's limits and path checks,
 * removes it and reports the outcome. setup() needs the manager, adapter and requester to be set.
 * delayed_mutex_ guards the list's turn from writing to reading.
 */
#include <sys/stat.h>

#include <cerrno>

#include "base/exception.h"
#include "driver/transfer/common/compatible_log.h"
#include "driver/transfer/common/transfer_console.h"
#include "driver/transfer/responder/sync_deletion.h"
#include "driver/transfer/session/responder_adapter.h"
#include "platform/environment.h"
#include "platform/filesystem.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace kyv::driver::transfer::responder {

namespace {
constexpr std::wstring_view owner = KyvdtrFileSyncDeleter::class_name;
namespace pf = ivra::platform;
constexpr std::uint16_t keep = 0;
constexpr std::uint16_t deleted_code = 0x2C0C;
constexpr std::uint16_t not_deleted = 0x2C0D;
constexpr std::uint16_t non_empty_directory = 0xA018;
constexpr std::uint16_t limit_reached = 0x2FFE;
constexpr std::uint16_t excluded = 0x2FFF;
constexpr std::uint16_t large_file = 0xAFFF;
constexpr std::uint8_t state_accepted = 18;
constexpr std::uint8_t state_syncing = 33;

std::string host(const std::wstring& path) {
    return ivra::text::to_utf8(path);
}

std::wstring trim_tail(std::wstring path) {
    while (path.size() > 1 && path.ends_with(L"/")) path.pop_back();
    return path;
}

// Whole elements are compared, so "a/../b" matches and "a..b" does not. For "a/.." the second
// round starts at 2, ends at the text's end, 4, and finds the "..".
bool has_parent_element(std::wstring_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find(L'/', start), path.size());
        if (path.substr(start, end - start) == L"..") return true;
        start = end + 1;
    }
    return false;
}
}  // namespace

KyvdtrFileSyncDeleter::KyvdtrFileSyncDeleter()
    : KyvdtrRecordedRunner(std::wstring(class_name),
                           SleepCounters{sync_deleter_counter::sleep_usec, sync_deleter_counter::sleeps}) {
    queue_.set_capacity(queue_capacity);
}

KyvdtrFileSyncDeleter::~KyvdtrFileSyncDeleter() = default;

void KyvdtrFileSyncDeleter::set_manager(KyvdtrManager* manager) {
    manager_ = manager;
    KyvdRunner::set_manager(manager);
}

void KyvdtrFileSyncDeleter::setup() {
    if (manager_ == nullptr || adapter_ == nullptr || requester_ == nullptr) {
        throw ivra::IvraIllegalStateException(std::wstring(owner), L"The deleter is not wired.");
    }
    const KyvdtrProperties& p = manager_->properties();
    const auto& o = p.options;
    // -1 switches the limit off in own_limits(), whereas a limit of 0 already refuses the first
    // entry.
    delete_limit_ = o.sync_ex ? static_cast<std::int64_t>(o.entries.max_delete) : -1;
    for (const auto& rule : p.filter_list) {
        // Without p.del(4) the whole filter list can hold back a deletion; with it, only the
        // protect, risk and clear rules are taken over.
        if (!p.del(4) || rule.kind == filter::FilterKind::protect || rule.kind == filter::FilterKind::risk ||
            rule.kind == filter::FilterKind::clear) {
            protect_rules_.add(rule);
        }
    }
    // step() does not lift a pause, as it only turns not_started into active. Until the state is
    // changed through state(), it answers 2 unless the transfer is aborted.
    if (p.sync_ex2() && p.del(3)) state_.set(KyvdModuleState::paused);
    if (p.sync_ex2() && p.del(2)) {
        // The list lives with the user's own files: the manager's home (a server's), else this user's home.
        std::wstring home = manager_->get_home_dir();
        if (home.empty()) home = ivra::text::from_utf8(pf::home_directory());
        if (home.empty()) {
            throw KyvdException(std::wstring(owner), L"No home directory for the delayed-delete list.",
                                Reason::internal_failure);
        }
        const std::wstring directory = trim_tail(home) + L"/.kyv";
        delayed_ = std::make_unique<KyvdrTransferDelayedDeleteFiles>(
            directory, manager_->check_access(directory, 2) == Reason::none);
        // The list may lie inside the destination (a home directory mirrored into): it is not an extraneous entry.
        manager_->note_made(delayed_->list_path());
        state_.set(KyvdModuleState::paused);
    }
    ivra::log_investigation(owner, L"Done.");
}

// 127 is the normal end and waits until the requests are sent. Another result, such as 254 after
// an abort, only flushes them, so the end is not held up.
std::uint8_t KyvdtrFileSyncDeleter::finish(std::uint8_t result) {
    // The last notices leave before the end of this module is told.
    if (result == 127) {
        adapter_->wait_file_sync_requests_sent();
    } else {
        adapter_->flush_file_sync_requests();
    }
    if (!manager_->finish_module(ResponderModule::sync_deleter, result)) state_.set(KyvdModuleState::state_3);
    return result;
}

std::uint8_t KyvdtrFileSyncDeleter::step() {
    if (manager_ == nullptr) throw ivra::IvraIllegalStateException(std::wstring(owner), L"No manager is set.");
    if (!manager_->is_loaded()) return 126;
    if (state_.get() == KyvdModuleState::not_started) state_.set(KyvdModuleState::active);
    // The abort test stands before the pause test, so that a paused deleter can still end with 254
    // instead of answering 2.
    if (manager_->is_aborted()) return finish(254);
    if (state_.get() == KyvdModuleState::paused) return 2;
    {
        std::lock_guard lock(delayed_mutex_);
        if (delayed_ && !delayed_finished_ && !delayed_reading_) {
            // The list is replayed once every entry has been answered.
            if (requester_->state().get() != KyvdModuleState::state_3 || manager_->sync_file_count() != 0) return 2;
            // After this switch queue_for_deletion() throws, so it waits until the requester has
            // ended and the manager's count is 0. Entries written to the list were removed from
            // the manager, so they do not hold the switch back.
            delayed_->switch_to_reading();
            delayed_reading_ = true;
        }
    }
    try {
        return perform();
    } catch (const ivra::IvraSecurityException& e) {
        if (manager_->abort(code(Reason::access_denied))) {
            ivra::log_info(owner, L"You have a security error during deleting files on synchronization (%hs).",
                           e.what());
        }
        return 0;
    }
}

std::uint8_t KyvdtrFileSyncDeleter::perform() {
    if (KyvdtrSyncFilePtr file = next_sync_file()) {
        try {
            delete_sync_file(file);
        } catch (const KyvdException& e) {
            if (e.is_aborted()) throw;
            ivra::log_info(owner, L"You have an error during deleting a file at synchronization (%hs).", e.what());
            manager_->abort(code(Reason::worker_exception));
        } catch (const ivra::IvraSecurityException&) {
            // Left to step(), which aborts with access_denied; the handler below would abort with
            // worker_exception.
            throw;
        } catch (const ivra::IvraException& e) {
            ivra::log_info(owner, L"You have an error during deleting a file at synchronization (%hs).", e.what());
            manager_->abort(code(Reason::worker_exception));
        }
        return 0;
    }
    // No entry is ready, so the bundled notices are sent now. While entries keep coming this point
    // is not reached and the notices can travel together.
    if (unflushed_) {
        adapter_->flush_file_sync_requests();
        unflushed_ = false;
    }
    bool list_done = true;
    {
        std::lock_guard lock(delayed_mutex_);
        list_done = !delayed_ || delayed_finished_;
    }
    // The requester's end alone is not enough: entries may still wait for an answer, lie in the
    // queue or stand in the unread list.
    if (requester_->state().get() == KyvdModuleState::state_3 && queue_.size() == 0 &&
        manager_->sync_file_count() == 0 && list_done) {
        return finish(127);
    }
    return 17;
}

bool KyvdtrFileSyncDeleter::asked_for(const KyvdtrSyncFile& file) const {
    const KyvdtrRequestedNames* requested = manager_->requested_names();
    if (requested == nullptr) return true;
    try {
        pf::FileStatus status;
        const bool dir = pf::link_status(ivra::text::to_utf8(file.path()), status) == 0 && S_ISDIR(status.mode);
        return requested->admits_any(session::KyvdPeerPath::from_peer(file.relative_path), dir);
    } catch (const KyvdException&) {
        // A KyvdException from the name's conversion or matching counts as not asked for, so the
        // deletion is refused.
        return false;
    }
}

void KyvdtrFileSyncDeleter::notify_sync_response(std::uint32_t seq, std::uint16_t answer) {
    KyvdtrSyncFilePtr file = manager_->find_sync_file(seq);
    if (!file) {
        ivra::log_err(owner, L"Expected file was not found (%u).", seq);
        throw KyvdException(std::wstring(owner), L"An answer for an unknown entry came.", Reason::unexpected_file);
    }
    const auto& o = manager_->properties().options;
    // Only the answer that deletes is checked against the request. Replaced by access_denied, it
    // takes the rejection branch below and the entry stays on disk.
    if (answer == code(Reason::file_not_found) && !asked_for(*file)) {
        // The peer would have this side delete what it never asked to mirror.
        const std::wstring name = printable_name(
            std::wstring_view(file->relative_path).substr(file->relative_path.starts_with(L"./") ? 2 : 0));
        ivra::log_info(owner, L"A deletion of an entry that was not asked for was refused (%ls).", name);
        log::error_line(ivra::format_printf(L"\"%ls\" failed : Access denied: a deletion not asked for (NG %04X)", name,
                                            code(Reason::access_denied)));
        answer = code(Reason::access_denied);
    }
    if (answer != keep && answer != code(Reason::file_not_found)) {
        statistics_.add(sync_deleter_counter::c1_err);
        manager_->notify_sync_file_rejected(file, answer);
        // Only answers with the top bit set can halt the transfer: 0x2FFF & 0x8000 is 0, so an
        // exclusion does not, and 0xAFFF has the bit but is excepted. With sync_ex no rejection
        // aborts here.
        if ((answer & 0x8000) != 0 && answer != large_file && !o.sync_ex &&
            (o.fail_action == FailAction::halt || o.fail_action == FailAction::halt_ex)) {
            manager_->abort(answer);
        }
        manager_->remove_sync_file(seq);
        return;
    }
    statistics_.add(sync_deleter_counter::c1);
    KyvdtrSyncFileEvent e;
    e.seq = seq;
    e.relative_path = file->relative_path;
    e.reason = answer;
    manager_->event_listener().sync_file_on_accepted(e);
    // The state is set before the entry is handed over: once it is queued the worker may set state
    // 33, and a later write here would put it back to 18.
    file->set_state_and_status_locked(state_accepted, answer);
    if (answer == keep) {
        statistics_.add(sync_deleter_counter::c3);
        manager_->notify_sync_file_completed(file, false, keep);
        return;
    }
    queue_for_deletion(file);
}

// The list's lock covers only the inner block. next_sync_file() takes the same lock before it
// polls the queue, so waiting for room with it held would keep the worker from ever making room.
void KyvdtrFileSyncDeleter::queue_for_deletion(const KyvdtrSyncFilePtr& file) {
    {
        std::lock_guard lock(delayed_mutex_);
        if (delayed_) {
            if (delayed_reading_ || delayed_finished_) {
                throw ivra::IvraIllegalStateException(std::wstring(owner), L"The delayed-delete list is closed.");
            }
            delayed_->append(*file);
            // Written down, the entry no longer waits for an answer.
            manager_->remove_sync_file(file->sync_seq);
            return;
        }
    }
    std::unique_lock lock(queue_.mutex());
    KyvdtrSyncFilePtr item = file;
    while (!queue_.offer_unlocked(item, 1)) {
        // The wait is timed, so that an abort is noticed even while the queue stays full.
        queue_.cond().wait_for(lock, container_wait_step);
        if (manager_->is_aborted()) throw KyvdException::aborted(std::wstring(owner));
    }
    lock.unlock();
    wake();
}

KyvdtrSyncFilePtr KyvdtrFileSyncDeleter::next_sync_file() {
    KyvdtrSyncFilePtr file;
    {
        std::lock_guard lock(delayed_mutex_);
        if (delayed_ && delayed_reading_) {
            if (delayed_finished_) return nullptr;
            std::unique_ptr<KyvdtrSyncFile> read = delayed_->next();
            if (!read) {
                // The list's next() throws when called again after its end, so this flag stops
                // further reads; it also lets perform() finish.
                delayed_finished_ = true;
                return nullptr;
            }
            file = std::move(read);
            // The entry's registration ended when it was written to the list, so it is registered
            // anew before anything is reported about it.
            if (!manager_->register_sync_file(file)) {
                throw ivra::IvraIllegalStateException(std::wstring(owner), L"No room for a delayed entry.");
            }
        }
    }
    if (!file) file = queue_.poll();
    if (!file) return nullptr;
    statistics_.add(sync_deleter_counter::c2);
    KyvdtrSyncFileEvent e;
    e.seq = file->sync_seq;
    e.relative_path = file->relative_path;
    manager_->event_listener().sync_file_on_syncing(e);
    file->set_state_locked(state_syncing);
    return file;
}

std::uint16_t KyvdtrFileSyncDeleter::own_limits(const KyvdtrSyncFile& file) {
    // The rules come before the limit, so a protected entry uses up none of it.
    if (!protect_rules_.empty()) {
        bool accepted = false;
        bool rejected = false;
        const std::wstring path = filter::KyvdTransferFileFilter::normalize_path_specifier(file.relative_path);
        if (protect_rules_.perform_filter(path, false, static_cast<std::uint8_t>(filter::FilterOp::delete_protection),
                                          accepted, rejected) &&
            rejected) {
            ivra::log_debug(owner, L"delete_sync_file skipped [protected] %ls", file.path());
            return excluded;
        }
    }
    // The count rises before the attempt, so a deletion that then fails counts too. With a limit
    // of 2, the entries that see 0 and 1 pass; the next sees 2 >= 2 and gets 0x2FFE.
    if (delete_limit_ >= 0 && delete_count_ >= static_cast<std::uint64_t>(delete_limit_)) {
        ivra::log_debug(owner, L"delete_sync_file skipped [max_delete] %ls", file.path());
        return limit_reached;
    }
    ++delete_count_;
    return keep;
}

bool KyvdtrFileSyncDeleter::within_destination(const KyvdtrSyncFile& file) const {
    // With root "/srv/data", the "/" added for the prefix test keeps "/srv/data2/x" out. Parent
    // elements are refused because "/srv/data/../x" would pass that test.
    const std::wstring root = trim_tail(manager_->destination()->get_path());
    const std::wstring& path = file.path();
    // Only what lies below the destination, reached through real directories (the root itself may be a link).
    if (path == root || has_parent_element(path) || !path.starts_with(root + L"/")) {
        ivra::log_debug(owner, L"delete_sync_file skipped [out_of_destination] %ls", path);
        return false;
    }
    // Checks the directories between the root and the entry, not the entry itself: for
    // "/srv/data/a/b/c" these are "/srv/data/a" and "/srv/data/a/b". A link as the last element
    // may thus be deleted, while a link or a missing directory on the way refuses the entry.
    for (std::size_t slash = path.find(L'/', root.size() + 1); slash != std::wstring::npos;
         slash = path.find(L'/', slash + 1)) {
        pf::FileStatus st;
        if (pf::link_status(host(path.substr(0, slash)), st) != 0 || !S_ISDIR(st.mode)) {
            ivra::log_debug(owner, L"delete_sync_file skipped [through_link] %ls", path);
            return false;
        }
    }
    return true;
}

// Must run before the removal, as the entry's status can no longer be read afterwards.
void KyvdtrFileSyncDeleter::note_if_link(const KyvdtrSyncFile& file) const {
    pf::FileStatus st;
    if (pf::link_status(host(file.path()), st) == 0 && S_ISLNK(st.mode)) {
        manager_->destination()->note_link_removed(file.path());
    }
}

bool KyvdtrFileSyncDeleter::still_there(const KyvdtrSyncFile& file) const {
    KyvdtrDestination::Place at;
    int error = 0;
    pf::FileStatus st;
    return place_entry(manager_->destination(), file.path(), at, error) &&
           at.directory->status(at.name, st, false) == 0;
}

// non_empty_dir is written only when a directory's removal is tried, so the caller must start it
// at false.
bool KyvdtrFileSyncDeleter::remove_entry(const KyvdtrSyncFile& file, bool& non_empty_dir) {
    // Removed from the destination's directory, as what is received: the way to it is not walked again by path.
    KyvdtrDestination::Place at;
    int error = 0;
    if (!place_entry(manager_->destination(), file.path(), at, error)) return false;
    pf::FileStatus st;
    if (at.directory->status(at.name, st, false) != 0) return false;
    if (S_ISDIR(st.mode)) {
        error = at.directory->remove_directory(at.name);
        // POSIX allows either error for a directory that still has entries.
        non_empty_dir = error == ENOTEMPTY || error == EEXIST;
        return error == 0;
    }
    return at.directory->remove_file(at.name) == 0;
}

void KyvdtrFileSyncDeleter::delete_sync_file(const KyvdtrSyncFilePtr& file) {
    if (const auto* destination = manager_->destination()) destination->note_tree_changed();
    const KyvdtrProperties& p = manager_->properties();
    const bool varsk = p.sync_ex2();
    // In this mode the entry is completed as deleted with code 0 and nothing is removed. The
    // return comes before own_limits() and the notice, so the limit is not used up and the peer is
    // told nothing here.
    if (p.no_app_io.enabled) {
        manager_->notify_sync_file_completed(file, true, keep);
        return;
    }
    std::uint16_t result = own_limits(*file);
    bool deleted = false;
    if (result == keep) {
        bool non_empty = false;
        bool inside = false;
        try {
            inside = within_destination(*file);
            if (inside) {
                note_if_link(*file);
                deleted = varsk && p.bk() ? manager_->backup_before_delete(file->path(), file->relative_path, true)
                                          : remove_entry(*file, non_empty);
            }
        } catch (const ivra::IvraException& e) {
            // The failure concerns this entry only: it goes on as not deleted and gets its code
            // below.
            ivra::log_debug(owner, L"delete_sync_file %hs", e.what());
            deleted = false;
        }
        // A directory that still has entries is left out, and the disk is asked again only when
        // the other conditions hold.
        file->left_in_place = inside && !deleted && !non_empty && still_there(*file);
        if (deleted) {
            result = deleted_code;
            ivra::log_debug(owner, L"delete_sync_file deleting %ls", file->path());
        } else if (!varsk) {
            // Without sync_ex2 each failed deletion gets 0x2C0D, a filled directory included; the
            // finer codes below belong to that mode.
            result = not_deleted;
        } else if (non_empty) {
            result = non_empty_directory;
            ivra::log_debug(owner, L"delete_sync_file skipped [cannot_del_non_empty_dir] %ls", file->path());
        } else {
            result = code(Reason::entry_not_deleted);
            ivra::log_debug(owner, L"delete_sync_file skipped [del_error] %ls", file->path());
        }
    }
    // An entry held back by own_limits() is told to the peer too. The abort test after each wait
    // keeps a full notice buffer from holding the worker after an abort.
    if (varsk) {
        // The sending side writes the deletion's line from this notice.
        while (!adapter_->offer_file_sync_req_notice(file->sync_seq, file->relative_path, result)) {
            adapter_->wait_file_sync_req_space();
            if (manager_->is_aborted()) throw KyvdException::aborted(std::wstring(owner));
        }
        unflushed_ = true;
    }
    if (deleted) ++deleted_;
    statistics_.add(sync_deleter_counter::c3);
    if (!deleted) statistics_.add(sync_deleter_counter::c3_err);
    // Entries kept by this side's limits are rejections. A failed deletion still completes its
    // entry, with deleted false and the code that tells why.
    if (result == limit_reached || result == excluded) {
        manager_->notify_sync_file_rejected(file, result);
    } else {
        manager_->notify_sync_file_completed(file, deleted, result);
    }
}

}  // namespace kyv::driver::transfer::responder
