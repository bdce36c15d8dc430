/*
 * Answers the peer's questions on whether an entry at the destination still has a counterpart
 * among the sources. The session's thread feeds queries into a bounded queue and deletion notices
 * into a list; the worker's perform() drains both. For each query decide() searches the sources
 * and picks a code, and answer() sends it and closes the query or, in the compatible mode, parks a
 * deletion until its notice arrives. In doubt the entry is kept. No query is decided before the
 * source list is closed, and waits are cut into short steps so that an abort can end them.
 */
#include "driver/transfer/initiator/sync_responder.h"

#include <cerrno>

#include "base/exception.h"
#include "driver/transfer/session/initiator_adapter.h"
#include "platform/filesystem.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace kyv::driver::transfer::initiator {

namespace {
constexpr std::wstring_view owner = KyvdtiFileSyncResponder::class_name;
// Zero tells the peer to leave its entry alone.
constexpr std::uint16_t keep = 0;
// answer() treats this code as a rejection, whereas an entry kept by the filter rules counts as
// completed.
constexpr std::uint16_t limit_reached = 0x2FFE;
constexpr std::uint16_t excluded = 0x2FFF;
constexpr std::uint8_t state_confirming = 1;
constexpr std::uint8_t state_confirmed = 18;
constexpr std::uint8_t state_syncing = 33;

// Compares whole path elements: "a/../b" and "a/.." match, "a/..b" does not. At the last element
// find() gives npos, which the minimum turns into the path's length.
bool has_parent_element(std::wstring_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find(L'/', start), path.size());
        if (path.substr(start, end - start) == L"..") return true;
        start = end + 1;
    }
    return false;
}

// "./" and the path without a leading "./" or "/", and without a trailing "/".
std::wstring transfer_form(std::wstring_view path) {
    std::wstring p(path);
    while (p.starts_with(L"./")) p.erase(0, 2);
    while (p.starts_with(L"/")) p.erase(0, 1);
    while (p.size() > 1 && p.ends_with(L"/")) p.pop_back();
    // "." and "/" both end up as "./", the form that presence_in() compares with for the top
    // directory.
    if (p == L".") p.clear();
    return L"./" + p;
}

std::wstring last_element(const std::wstring& path) {
    const auto slash = path.rfind(L'/');
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

std::string host(const std::wstring& path) {
    return ivra::text::to_utf8(path);
}

// 1 exists, 0 absent ("no such file" or "not a directory"), -1 cannot be examined.
int lookup(const std::wstring& path, ivra::platform::FileStatus* out = nullptr) {
    ivra::platform::FileStatus st;
    const int error = ivra::platform::link_status(host(path), st);
    if (error == 0) {
        if (out != nullptr) *out = st;
        return 1;
    }
    // Only these two errors prove absence. Any other, such as a denied permission, gives -1, and
    // the callers then keep the entry.
    return error == ENOENT || error == ENOTDIR ? 0 : -1;
}
}  // namespace

KyvdtiFileSyncResponder::KyvdtiFileSyncResponder()
    : KyvdtiModule(std::wstring(class_name), Module::sync_responder,
                   L"You have a security error during responding to requests of file synchronization (%hs).",
                   SleepCounters{sync_responder_counter::sleep_usec, sync_responder_counter::sleeps}) {}

KyvdtiFileSyncResponder::~KyvdtiFileSyncResponder() = default;

void KyvdtiFileSyncResponder::setup() {
    // Needs attach() first, because manager() throws without it.
    KyvdtiManager& m = manager();
    const KyvdtiProperties& p = m.properties();
    const TransferSettings& o = p.options;
    queries_.set_capacity(queue_capacity);
    for (const std::wstring& path : p.sources) {
        ivra::log_debug(owner, L"setup src %ls", path);
        add_source(path);
    }
    if (p.src_supplied) close_sources();
    // A negative limit means no limit, which is the case whenever sync_ex is off.
    delete_limit_ = o.sync_ex ? static_cast<std::int64_t>(o.entries.max_delete) : -1;
    delete_count_ = 0;
    ivra::log_debug(owner, L"setup max_delete max=%lld, count=%llu", static_cast<long long>(delete_limit_),
                    static_cast<unsigned long long>(delete_count_));
    // A second list for delete_excluded, where ordinary exclude rules must not keep an entry from
    // deletion. Clear rules are copied too, and the order of the rules is preserved.
    for (const auto& rule : p.filter_list) {
        if (rule.kind == filter::FilterKind::protect || rule.kind == filter::FilterKind::risk ||
            rule.kind == filter::FilterKind::clear) {
            protect_rules_.add(rule);
        }
    }
    // Set before the first step. step() changes only a module that has not started, so this one
    // stays idle until its state is set anew.
    if (o.varsk_compatible && o.sync.delete_after) state_.set(KyvdModuleState::paused);
    // Only the compatible mode's deleter reports its deletions.
    deletions_finished_.store(!o.varsk_compatible);
    ivra::log_investigation(owner, L"Done.");
}

void KyvdtiFileSyncResponder::add_source(const std::wstring& path) {
    std::lock_guard lock(sources_mutex_);
    // decide() relies on a closed list being final, so a late source is refused rather than
    // ignored.
    if (sources_closed_) throw KyvdException(std::wstring(owner), L"The source list is closed.", Reason::none);
    source_paths_.push_back(path);
}

void KyvdtiFileSyncResponder::close_sources() {
    {
        std::lock_guard lock(sources_mutex_);
        sources_closed_ = true;
    }
    // The worker may be sleeping in wait_sources_closed(). The wake comes after the lock is
    // released, so the worker can read the flag at once.
    wake();
}

void KyvdtiFileSyncResponder::set_requests_finished() noexcept {
    // Stored before the wake, so the woken worker finds it set.
    requests_finished_.store(true);
    wake();
}

void KyvdtiFileSyncResponder::set_deletions_finished() noexcept {
    deletions_finished_.store(true);
    wake();
}

KyvdtiFileSyncResponderStatistics KyvdtiFileSyncResponder::statistics() const {
    // Returns a copy made under the lock, so the numbers belong together.
    std::lock_guard lock(counts_mutex_);
    return counts_;
}

void KyvdtiFileSyncResponder::check_abort() const {
    const KyvdtiManager& m = manager();
    // Any non-zero result ends a wait here, while transfer_aborted() asks for the bit 0x8000. The
    // exception is what carries the thread out of the waiting loops.
    if (m.get_result() != 0 || m.get_abort_status() != 0) throw KyvdException::aborted(std::wstring(owner));
}

// ---- intake, on the session's thread --------------------------------------------------------------------------

void KyvdtiFileSyncResponder::notify_fsync_req(std::uint32_t seq, const std::wstring& path, std::uint16_t status,
                                               bool notice) {
    // A notice reports the outcome of a deletion answered earlier; anything else is a new query.
    KyvdtiManager& m = manager();
    if (notice) {
        std::shared_ptr<KyvdtiSyncFile> file;
        {
            std::lock_guard lock(notice_mutex_);
            // Finds the query that answer() parked under this number and takes it out, so one
            // notice completes it once.
            if (auto it = awaiting_.find(seq); it != awaiting_.end()) {
                file = std::move(it->second);
                awaiting_.erase(it);
            }
        }
        if (!file) {
            ivra::log_debug(owner, L"notify_fsync_req notice_without_query (seq=%u).", seq);
            // No parked query has this number, so a new record is made from the notice's own data
            // and still gets reported.
            file = KyvdtiSyncFile::create(seq, path);
        }
        file->set_request_status(status);
        {
            std::lock_guard lock(notice_mutex_);
            notices_.push_back(std::move(file));
        }
        wake();
        return;
    }
    {
        std::lock_guard lock(counts_mutex_);
        ++counts_.received;
        statistics_.add(sync_responder_counter::c1);
    }
    // The map owns the query until the manager completes it.
    std::shared_ptr<KyvdtiSyncFile> file = m.sync_file_map().get(seq);
    // A query already in the map under this number is reused. Otherwise a new one is stored, and a
    // full map holds the session's thread back until there is room or the transfer aborts.
    if (!file) {
        file = KyvdtiSyncFile::create(seq, path);
        while (!m.sync_file_map().put(seq, file)) {
            m.sync_file_map().wait_for_room();
            check_abort();
        }
    }
    const KyvdtiSyncFileEvent confirming{
        .seq = seq, .relative_path = file->queried_path, .reason = file->get_request_status()};
    file->lock();
    file->set_state_locked(state_confirming);
    file->unlock();
    m.event_listener().sync_file_on_confirming(confirming);
    file->set_request_status(status);
    {
        std::lock_guard lock(counts_mutex_);
        ++counts_.queued;
        statistics_.add(sync_responder_counter::c2);
    }
    // The confirmed state is set before the query enters the queue; afterwards the worker may
    // already have moved it to syncing, and that must not be overwritten.
    std::unique_lock lock(queries_.get_mutex());
    file->lock();
    file->set_state_locked(state_confirmed);
    file->unlock();
    m.event_listener().sync_file_on_confirmed({.seq = seq, .relative_path = file->queried_path, .reason = 0});
    while (!queries_.offer_unlocked(file.get())) {
        // The wait releases the queue's mutex, which lets the worker take entries and make room.
        queries_.get_cond().wait_for(lock, container_wait_step);
        check_abort();
    }
    lock.unlock();
    wake();
}

// ---- the worker ---------------------------------------------------------------------------------------------

std::uint8_t KyvdtiFileSyncResponder::perform() {
    KyvdtiManager& m = manager();
    if (adapter_ == nullptr) throw ivra::IvraIllegalStateException(std::wstring(owner), L"No session adapter is set.");
    bool worked = false;
    // The bound on answers per pass returns control to step() regularly, where an abort or a pause
    // is noticed.
    for (std::size_t n = 0; n < answers_per_pass; ++n) {
        auto* file = static_cast<KyvdtiSyncFile*>(queries_.poll());
        if (file == nullptr) break;
        {
            std::lock_guard lock(counts_mutex_);
            ++counts_.taken;
            statistics_.add(sync_responder_counter::c3);
        }
        // The state changes under the file's own lock, and the listener is called after its
        // release.
        file->lock();
        file->set_state_locked(state_syncing);
        file->unlock();
        m.event_listener().sync_file_on_syncing({.seq = file->sync_seq, .relative_path = file->queried_path});
        const std::uint16_t code = decide(*file);
        answer(*file, code);
        worked = true;
    }
    for (;;) {
        std::shared_ptr<KyvdtiSyncFile> notice;
        {
            // The lock covers only the removal, so the session's thread can add notices while the
            // manager is being told.
            std::lock_guard lock(notice_mutex_);
            if (notices_.empty()) break;
            notice = std::move(notices_.front());
            notices_.pop_front();
        }
        {
            std::lock_guard lock(counts_mutex_);
            ++counts_.answered;
            statistics_.add(sync_responder_counter::c4);
        }
        // Not in the map: the manager leaves the record to us.
        m.notify_sync_file_completed(notice.get(), notice->get_request_status());
        worked = true;
    }
    // With more queries waiting, the flush is put off so that their answers go out together.
    if (worked && queries_.size() != 0) return step_worked;
    // Reached when the queue is drained or nothing was done, so answers are not held back while
    // the module idles.
    flush_answers();
    if (worked) return step_worked;
    bool idle_queues = queries_.size() == 0;
    {
        std::lock_guard lock(notice_mutex_);
        idle_queues = idle_queues && notices_.empty();
    }
    // The end needs both flags and both queues empty. Outside the compatible mode setup() has
    // already set the deletions flag, so there the end of the requests decides.
    if (requests_finished_.load() && deletions_finished_.load() && idle_queues) return finish(step_finished);
    return step_idle;
}

void KyvdtiFileSyncResponder::flush_answers() {
    // Clears the mark before flushing, so an answer offered later sets it again and gets its own
    // flush. Without a pending answer the adapter is not called.
    if (!pending_answers_.exchange(false)) return;
    adapter_->flush_file_sync_responses();
}

// An entry missing from the sources known so far may belong to one still to come, so deciding
// early could delete a file that is about to be sent. The queue's condition serves as the sleep,
// in bounded steps, with a look for an abort after each.
void KyvdtiFileSyncResponder::wait_sources_closed() {
    for (;;) {
        {
            std::lock_guard lock(sources_mutex_);
            if (sources_closed_) return;
        }
        std::unique_lock lock(queries_.get_mutex());
        queries_.get_cond().wait_for(lock, container_wait_step);
        lock.unlock();
        check_abort();
    }
}

void KyvdtiFileSyncResponder::resolve_spaces() {
    // The spaces are built once, which is enough because the closed source list no longer changes.
    if (spaces_resolved_) return;
    std::vector<std::wstring> paths;
    {
        std::lock_guard lock(sources_mutex_);
        paths = source_paths_;
    }
    KyvdtiManager& m = manager();
    const KyvdtiProperties& p = m.properties();
    const TransferSettings& o = p.options;
    for (std::uint32_t index = 0; index < paths.size(); ++index) {
        // Uses the same entry builder as the sources themselves, so relative paths and the
        // intermediate directory resolve alike.
        KyvdtiSource::MakeEntry entry{.path = paths[index],
                                      .src_index = index,
                                      .no_app_io = p.no_app_io,
                                      .sync_ex2 = o.varsk_compatible,
                                      .files_from = o.files_from,
                                      .files_from_src_dir = o.files_from_src_dir,
                                      .base_dir = m.get_current_dir()};
        std::unique_ptr<KyvdtiSource> source = KyvdtiSource::setup_make_entry(entry);
        Space space;
        space.index = index;
        space.generated = source->is_generated();
        const EntryStat st = EntryStat::of(trim_path_tail(source->get_source_path()));
        // A real directory counts as one. A link to a directory does so only if the options follow
        // it: under sync_ex follow_symlinks alone decides, otherwise the transfer must also be
        // recursive, and dereferencing the source is enough too.
        if (!st.is_dir()) {
            space.as_directory = false;
        } else if (!st.is_link) {
            space.as_directory = true;
        } else if (o.sync_ex) {
            space.as_directory = o.selection.follow_symlinks;
        } else {
            space.as_directory =
                o.selection.recursive && (o.selection.follow_symlinks || o.selection.dereference_source);
        }
        if (finder_ == nullptr) throw ivra::IvraIllegalStateException(std::wstring(owner), L"No file finder is set.");
        // The finder's own naming: the directory it lists and the prefix of what it finds there.
        KyvdtiFileFinderContext naming(*finder_, *source, static_cast<std::uint32_t>(paths.size()));
        if (naming.has_pattern()) {
            // Entries picked by a pattern: which destination entries the pattern stood for is not known.
            ivra::log_debug(owner, L"make_fsync_resp pattern_source_not_bound %ls", source->get_source_path());
            // Leaves no space for this source, so a query that only it could explain stays unbound
            // and is kept. The other sources keep their index, since it is the position in the
            // full list.
            continue;
        }
        space.base = naming.find_at();
        if (space.as_directory) {
            space.prefix = naming.prefix();
            // For a followed link the target's device counts, because the entries below are found
            // there.
            if (st.exists) space.device = st.is_link && st.target_ok ? st.target.device : st.self.device;
        } else {
            // A source "/data/a.txt" answers for "./a.txt".
            space.prefix = L"./" + last_element(space.base);
        }
        ivra::log_debug(owner, L"setup_space %u base=%ls prefix=%ls dir=%d", index, space.base, space.prefix,
                        space.as_directory ? 1 : 0);
        spaces_.push_back(std::move(space));
    }
    spaces_resolved_ = true;
}

KyvdtiFileSyncResponder::Presence KyvdtiFileSyncResponder::presence_in(const Space& space, const std::wstring& queried,
                                                                       bool& bound, std::wstring& local) const {
    // This branch leaves `bound` false, so a missing single file does not by itself lead to a
    // deletion: decide() keeps what no directory source is bound to.
    if (!space.as_directory) {
        // A single file answers for its own name only.
        if (queried != space.prefix) return Presence::outside;
        local = space.base;
        const int found = lookup(space.base);
        return found == 0 ? Presence::absent : Presence::held;
    }
    // Take the base "/data/src" and the prefix "./src/". The query "./src/a/b" maps to
    // "/data/src/a/b", "./src" is the source's own directory and is held, and "./other" is
    // outside. With the prefix "./a/b/" the query "./a" is held too, as a parent.
    const std::wstring root = space.prefix.substr(0, space.prefix.size() - 1);  // "./" gives "."
    if (space.prefix == L"./") {
        // With the prefix "./" the source's contents lie at the top of the destination, so "./x"
        // maps to "x" below the base.
        local = queried == L"./" ? space.base : space.base + L"/" + queried.substr(2);
    } else if (queried == root || space.prefix.starts_with(queried + L"/")) {
        // The directory the source itself becomes, or one that its relative path implies.
        bound = true;
        local = space.base;
        return Presence::held;
    } else if (queried.starts_with(space.prefix)) {
        local = space.base + L"/" + queried.substr(space.prefix.size());
    } else {
        return Presence::outside;
    }
    bound = true;
    if (space.generated) return Presence::absent;
    ivra::log_debug(owner, L"exists_or_out_of_fs %ls src %ls ...", local, space.base);
    const int found = lookup(local);
    if (found != 0) return Presence::held;  // present, or it cannot be examined: the entry stays
    const bool one_fs = manager().properties().options.entries.one_file_system != 0;
    if (!one_fs || !space.device) return Presence::absent;
    // A missing entry below a directory of another file system stands for what the transfer does not cross.
    for (std::wstring dir = local; dir.size() > space.base.size();) {
        const auto slash = dir.rfind(L'/');
        if (slash == std::wstring::npos) break;
        dir.resize(slash);
        ivra::platform::FileStatus st;
        const int at = lookup(dir, &st);
        // A parent that cannot be examined proves nothing, so the entry stays.
        if (at < 0) return Presence::held;
        if (at == 1) {
            const bool out_of_fs = st.device != *space.device;
            ivra::log_debug(owner, L"exists_or_out_of_fs done (exists=%d, out_of_fs=%d, keep_one_fs=%d).", 0,
                            out_of_fs ? 1 : 0, 1);
            return out_of_fs ? Presence::held : Presence::absent;
        }
    }
    return Presence::absent;
}

bool KyvdtiFileSyncResponder::protected_by_rules(const std::wstring& queried) const {
    const KyvdtiProperties& p = manager().properties();
    // With delete_excluded only the protect, risk and clear rules count; otherwise the whole
    // filter list does, so excluded entries are kept as well.
    const filter::KyvdTransferFileFilterList& rules = p.options.sync.delete_excluded ? protect_rules_ : p.filter_list;
    if (rules.empty()) return false;
    bool accepted = false;
    bool rejected = false;
    const std::wstring path = filter::KyvdTransferFileFilter::normalize_path_specifier(queried);
    // The entry's kind is not known here; the rules also keep everything inside a directory they keep.
    if (!rules.perform_filter(path, false, static_cast<std::uint8_t>(filter::FilterOp::delete_protection), accepted,
                              rejected)) {
        return false;
    }
    return rejected;
}

std::uint16_t KyvdtiFileSyncResponder::decide(KyvdtiSyncFile& file) {
    ivra::log_debug(owner, L"make_fsync_resp %ls ...", file.queried_path);
    const std::uint16_t status = file.get_request_status();
    // Such a path could lead out of a source's directory once joined to its base, so it is kept
    // without any lookup on disk.
    if (has_parent_element(file.queried_path)) {
        ivra::log_debug(owner, L"make_fsync_resp skipped [parent_element] (%ls).", file.queried_path);
        return keep;
    }
    wait_sources_closed();
    resolve_spaces();
    const std::wstring queried = transfer_form(file.queried_path);
    bool bound = false;
    // One source that holds the entry is enough to keep it, so absence in one space only moves the
    // search to the next. The local path comes from the holding space or, failing that, from the
    // first one bound.
    for (const Space& space : spaces_) {
        bool in_space = false;
        std::wstring local;
        const Presence presence = presence_in(space, queried, in_space, local);
        if (in_space && !bound) file.local_path = local;
        bound = bound || in_space;
        if (presence == Presence::held) {
            file.local_path = local;
            if (!file.src_found) file.src_index = space.index;
            file.mark_src_found();
            ivra::log_debug(owner, L"make_fsync_resp done.");
            return keep;
        }
    }
    // No directory source covers this path, so its absence cannot be judged and the entry stays.
    if (!bound) {
        ivra::log_debug(owner, L"make_fsync_resp done (not_determined_in_existence, unknown_source_index).");
        return keep;
    }
    ivra::log_debug(owner, L"make_fsync_resp not_found_in_any_sources_as_dir");
    ivra::log_debug(owner, L"make_fsync_resp check_delete_limit (count=%lld, max=%lld, abort=%u) ...",
                    static_cast<long long>(delete_count_), static_cast<long long>(delete_limit_), unsigned{status});
    // A status that came with the query is sent back in place of a deletion and does not count
    // towards the limit.
    if (status != 0) return status;
    // With a limit of 2, the first two deletions raise the count to 2 and the next missing entry
    // gets 0x2FFE.
    if (delete_limit_ >= 0 && delete_count_ >= static_cast<std::uint64_t>(delete_limit_)) return limit_reached;
    if (protected_by_rules(queried)) return excluded;
    // Counts only answers that allow a deletion; kept, protected and refused entries do not use up
    // the limit.
    ++delete_count_;
    ivra::log_debug(owner, L"make_fsync_resp done (not_found).");
    return code(Reason::file_not_found);
}

void KyvdtiFileSyncResponder::answer(KyvdtiSyncFile& file, std::uint16_t answer_code) {
    KyvdtiManager& m = manager();
    const std::uint32_t seq = file.sync_seq;
    const bool deletion = answer_code == code(Reason::file_not_found);
    // What remains is a reached limit or a status handed back from the query; both are reported as
    // rejected.
    const bool rejected = answer_code != keep && answer_code != excluded && !deletion;
    if (rejected) ivra::log_debug(owner, L"make_fsync_resp done (reason %04X).", unsigned{answer_code});
    if (deletion && m.properties().options.varsk_compatible) {
        // The deletion's notice completes it; it waits outside the bounded map, before the answer can leave.
        auto held = m.sync_file_map().take(seq, &file);
        std::lock_guard lock(notice_mutex_);
        awaiting_[seq] = std::move(held);
    }
    // A full response queue is retried after each bounded wait, and an abort ends the loop by
    // exception.
    while (!adapter_->offer_file_sync_resp(seq, answer_code)) {
        adapter_->wait_file_sync_resp_space();
        check_abort();
    }
    // Marked only after the adapter took the answer, for flush_answers() to pick up.
    pending_answers_.store(true);
    {
        std::lock_guard lock(counts_mutex_);
        if (deletion) ++counts_.deletions_answered;
        ++counts_.answered;
        statistics_.add(sync_responder_counter::c4);
    }
    // The parked query is completed by perform() when the notice comes, so completing it here
    // would report it twice.
    if (deletion && m.properties().options.varsk_compatible) return;
    complete(&file, answer_code, rejected);
}

void KyvdtiFileSyncResponder::complete(KyvdtiSyncFile* file, std::uint16_t answer_code, bool rejected) {
    // Last use of the query: it may be gone once the manager has completed it, so callers must not
    // touch it afterwards.
    KyvdtiManager& m = manager();
    if (rejected) {
        m.notify_sync_file_rejected(file, answer_code);
    } else {
        m.notify_sync_file_completed(file, answer_code);
    }
}

}  // namespace kyv::driver::transfer::initiator
