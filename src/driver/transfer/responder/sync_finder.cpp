/*
 * Walks the destination an entry at a time and queues a sync file for each one that passes the
 * filters. setup() has to run before the first step(); perform() then opens the root once and
 * works on the last of levels_: perform_level() reads a name, perform_entry() asks for it or
 * pushes a child level, and the end of a listing pops the level. Whatever is asked for goes
 * through the one slot pending_, which perform() empties before it moves the walk on. step()
 * answers 17 while room is lacking, 127 at the end and 254 after an abort.
 */
#include "driver/transfer/responder/sync_finder.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/exception.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace kyv::driver::transfer::responder {

namespace {
constexpr std::wstring_view owner = KyvdtrFileFinder::class_name;
namespace pf = ivra::platform;

std::wstring wide(const std::string& bytes) {
    return ivra::text::from_utf8(bytes);
}
std::string host(const std::wstring& path) {
    return ivra::text::to_utf8(path);
}
// is_transfer_own() compares paths as plain text, so a doubled slash would make a match fail:
// below "/" the name "a" gives "/a".
std::wstring join_path(const std::wstring& dir, const std::wstring& name) {
    return dir.ends_with(L"/") ? dir + name : dir + L"/" + name;
}
// Brings a path to one spelling for those comparisons: "/dst/./" loses its last slash, then its
// "/.", and becomes "/dst". The size tests leave "/" and "/." as they are, and an empty path stays
// empty.
std::wstring trim_tail(std::wstring path) {
    while (path.size() > 1 && path.ends_with(L"/")) path.pop_back();
    if (path.size() > 2 && path.ends_with(L"/.")) path.resize(path.size() - 2);
    return path;
}
}  // namespace

KyvdtrFileFinder::KyvdtrFileFinder()
    : KyvdtrRecordedRunner(std::wstring(class_name),
                           SleepCounters{finder_counter::sleep_usec, finder_counter::sleeps}) {
    // The bound is what holds the walk back: once the queue is full, offer_pending() returns 2 and
    // no further entry is read until the requester has taken a file.
    queue_.set_capacity(queue_capacity);
}

KyvdtrFileFinder::~KyvdtrFileFinder() = default;

void KyvdtrFileFinder::set_manager(KyvdtrManager* manager) {
    manager_ = manager;
    KyvdRunner::set_manager(manager);
}

// Puts the transfer's own folders into the form is_transfer_own() tests. With the root "/dst/", a
// temporary directory "tmp" becomes "/dst/tmp"; a relative partial directory stays a bare name,
// since it can turn up beside a file at any depth.
void KyvdtrFileFinder::setup() {
    if (manager_ == nullptr || manager_->destination() == nullptr) {
        throw ivra::IvraNullPointerException(std::wstring(owner), L"No destination is set.");
    }
    const KyvdtrProperties& p = manager_->properties();
    root_path_ = manager_->destination()->get_path();
    const TempFileSettings t = manager_->temp_file_settings();
    part_dir_ = trim_tail(t.part_dir);
    // A relative temporary directory lies below the destination (the writer resolves it the same way).
    temp_dir_ = trim_tail(t.temp_dir);
    if (!temp_dir_.empty() && !temp_dir_.starts_with(L"/")) temp_dir_ = join_path(trim_tail(root_path_), temp_dir_);
    // An empty backup_dir_ is what turns the suffix test on in is_transfer_own(). Without bk() the
    // suffix stays empty too, so that a name ending in "~" is then an ordinary entry.
    if (p.bk()) {
        const std::wstring& dir = p.options.write.backup_dir;
        if (!dir.empty()) backup_dir_ = trim_tail(dir.starts_with(L"/") ? dir : join_path(trim_tail(root_path_), dir));
        backup_suffix_ = p.options.write.backup_suffix.empty() ? L"~" : p.options.write.backup_suffix;
    }
    // step() turns only not_started into active, so this state holds: as long as it does, step()
    // returns 2 and lists nothing.
    if (p.sync_ex2() && p.del(3)) state_.set(KyvdModuleState::paused);
    ivra::log_investigation(owner, L"Done.");
}

// The requester ends only after it has read state_3 from this module, so the state is set here
// when finish_module() returns false.
std::uint8_t KyvdtrFileFinder::finish(std::uint8_t code) {
    if (!manager_->finish_module(ResponderModule::file_finder, code)) state_.set(KyvdModuleState::state_3);
    return code;
}

std::uint8_t KyvdtrFileFinder::step() {
    if (manager_ == nullptr) throw ivra::IvraIllegalStateException(std::wstring(owner), L"No manager is set.");
    if (!manager_->is_loaded()) return 126;
    if (state_.get() == KyvdModuleState::not_started) state_.set(KyvdModuleState::active);
    // Tested before the pause, so that a paused finder still ends when the run is aborted.
    if (manager_->is_aborted()) return finish(254);
    if (state_.get() == KyvdModuleState::paused) return 2;
    try {
        return perform();
    } catch (const ivra::IvraSecurityException& e) {
        if (manager_->abort(code(Reason::access_denied))) {
            ivra::log_info(owner, L"You have a security error during finding files for synchronization (%hs).",
                           e.what());
        }
        return 0;
    }
}

void KyvdtrFileFinder::open_root() {
    // Set before the work, so that the root is not opened a second time when something below
    // throws, such as a pattern that does not compile.
    root_consumed_ = true;
    const KyvdtrProperties& p = manager_->properties();
    const std::wstring path = trim_tail(root_path_);
    pf::FileStatus st;
    // The root is followed when it is a link: it names the directory to walk.
    const int error = pf::file_status(host(path), st);
    if (p.no_app_io.enabled && p.no_app_io.num_files != 0) {
        // Nothing on disk is listed: a directory holds the run's numbered files, anything else is one such file.
        const bool directory = (error == 0 && S_ISDIR(st.mode)) || root_path_.ends_with(L"/");
        noio_ = KyvdtrNoApplicationIODestination::create_inst(path, directory ? p.no_app_io.num_files : 0,
                                                              p.no_app_io.file_size);
        if (noio_->is_dir()) {
            noio_->reset_dir_it();
        } else {
            // In this mode root_file_ only tells perform_noio() that the one entry is still to be
            // handed out; its text is not read there.
            root_file_ = path;
        }
        ivra::log_investigation(owner, L"construct find_at %ls", path);
        return;
    }
    const bool one_file_system = p.sync_ex2() && p.options.entries.one_file_system != 0;
    // The device test compares with the file system of what the walk lists: the root, or the parent of a pattern.
    if (error == 0 && one_file_system) root_device_ = st.device;
    if (error == 0 && S_ISDIR(st.mode)) {
        Level level{.path = path, .relative = L"."};
        level.root = true;
        levels_.push_back(std::move(level));
    } else if (error == 0) {
        // A single file, asked for under its own name.
        root_file_ = path;
    } else {
        // "/dst/log.+" splits into the name "log.+" and the parent "/dst"; "/log.+" has the parent
        // "/", and a bare "log.+" the parent ".".
        const auto slash = path.rfind(L'/');
        const std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
        const std::wstring parent = slash == std::wstring::npos ? L"." : (slash == 0 ? L"/" : path.substr(0, slash));
        // With the regex option a missing last name is taken as an expression even when it looks
        // plain. A wildcard is rewritten as an expression, so that the filters need one kind of
        // matcher.
        if (p.options.selection.regex) {
            pattern_ = CompiledPattern::compile(name);
        } else if (has_wildcard(name)) {
            pattern_ = CompiledPattern::compile(wildcard_to_regex(name));
        } else {
            ivra::log_debug(owner, L"perform skipped [root_not_found] (%ls).", path);
            // Neither a level nor a root file is set, so perform() goes straight on to finish with
            // 127.
            return;
        }
        if (pf::FileStatus parent_st; one_file_system && pf::file_status(host(parent), parent_st) == 0) {
            root_device_ = parent_st.device;
        }
        Level level{.path = parent, .relative = L"."};
        level.root = true;
        levels_.push_back(std::move(level));
    }
    ivra::log_investigation(owner, L"construct find_at %ls", path);
    if (!levels_.empty()) {
        ivra::log_debug(owner, L"perform ctx created (stack=%zu, ctx=%p).", std::size_t{0},
                        static_cast<const void*>(&levels_.back()));
    }
}

std::uint8_t KyvdtrFileFinder::perform() {
    // Comes first, so that request() cannot overwrite an entry that still waits, and the finder
    // cannot finish while one is outstanding.
    if (pending_ && offer_pending() != 0) return 17;  // still no room
    if (!root_consumed_) {
        // Without a gate the walk starts at once. With one, even the kind of the root is read only
        // after state_3, so that a root made before then is seen as it is.
        if (gate_ != nullptr && gate_->get() != KyvdModuleState::state_3) return 0;
        open_root();
    }
    if (noio_) return perform_noio();
    if (root_file_) {
        const std::wstring file = *root_file_;
        // Cleared before the request: if the file has to wait, pending_ alone carries it, and a
        // later call finds no level and finishes.
        root_file_.reset();
        pf::FileStatus st;
        if (pf::link_status(host(file), st) == 0) {
            const auto slash = file.rfind(L'/');
            const std::wstring name = slash == std::wstring::npos ? file : file.substr(slash + 1);
            if (keeps_file(file, name, st)) {
                ivra::log_debug(owner, L"perform_file file found_at %ls (%ls, r=%ls)", file, file, L"./" + name);
                if (request(file, L"./" + name, static_cast<std::int64_t>(st.size)) != 0) return 17;
            }
        }
        return 0;
    }
    if (levels_.empty()) {
        ivra::log_investigation(owner, L"Finder finished.");
        return finish(127);
    }
    // perform_entry() may push a child while this reference is in use. Adding at the end of a
    // deque leaves references to its elements valid; a vector could move them.
    Level& level = levels_.back();
    const auto since = std::chrono::steady_clock::now();
    try {
        const std::uint8_t r = perform_level(level);
        statistics_.add_timed(finder_counter::perf_usec, usec_since(since), finder_counter::perf_ops, 1);
        // Only 127 pops the level. 0, 1 and 63 all just lead to the next step, and 2 leaves as 17
        // with the entry kept in pending_.
        if (r == 127) finish_ctx();
        return r == 2 ? 17 : 0;
    } catch (const KyvdException& e) {
        statistics_.add_timed(finder_counter::perf_usec, usec_since(since), finder_counter::perf_ops, 1);
        ivra::log_info(owner, L"You have an error during finding files at a file or a directory (%ls, %hs).",
                       level.relative, e.what());
        const auto& o = manager_->properties().options;
        // Dropping the level gives up the rest of that directory: its remaining names are not read
        // and it is not asked for itself, while its parent goes on.
        if (o.sync_ex || o.fail_action == FailAction::skip) {
            finish_ctx();
        } else {
            manager_->abort(code(Reason::listing_failed));
        }
        return 0;
    }
}

std::uint8_t KyvdtrFileFinder::perform_noio() {
    const KyvdtrProperties& p = manager_->properties();
    std::unique_ptr<KyvFile> entry;
    if (root_file_) {
        entry = noio_->clone();
        root_file_.reset();
    } else if (noio_->has_next_file()) {
        entry = noio_->next_file();
    }
    if (!entry) {
        ivra::log_investigation(owner, L"Finder finished.");
        return finish(127);
    }
    const std::wstring& path = entry->get_path();
    // Without a slash rfind() gives npos, and npos + 1 wraps to 0, so the whole path is the name.
    const std::wstring name = path.substr(path.rfind(L'/') + 1);
    const std::int64_t size = entry->length();
    if (p.options.selection.no_copy_empty_file && size == 0) {
        ivra::log_debug(owner, L"perform_file skipped [empty_file] (%ls).", path);
        return 0;
    }
    if (p.maximum_file_size >= 0 && size > p.maximum_file_size) {
        ivra::log_debug(owner, L"perform_file skipped [over_max_fsize] (%ls, %lld).", path,
                        static_cast<long long>(size));
        return 0;
    }
    ivra::log_debug(owner, L"perform_file file found_at %ls (%ls, r=%ls)", path, noio_->get_path(), L"./" + name);
    const std::uint8_t r = request(path, L"./" + name, size);
    return r == 2 ? 17 : 0;
}

// Needs a level to be there. The pop destroys it together with its lister, so a reference to it
// must not be used after this call.
void KyvdtrFileFinder::finish_ctx() {
    ivra::log_debug(owner, L"finish_ctx done (stack=%zu, ctx=%p).", levels_.size() - 1,
                    static_cast<const void*>(&levels_.back()));
    levels_.pop_back();
}

std::uint8_t KyvdtrFileFinder::perform_level(Level& level) {
    // Opened on the first visit and not when the level is pushed: a directory that cannot be
    // opened then fails while it is the last level, and perform() drops it and not its parent.
    if (!level.lister) {
        int error = 0;
        level.lister = std::make_unique<pf::Directory>(host(level.path), error);
        if (error != 0) {
            throw KyvdException(std::wstring(owner), L"Listing " + level.path + L" was failed.",
                                Reason::listing_failed);
        }
    }
    int error = 0;
    if (auto name = level.lister->next(error)) {
        // Counted before the filters: a directory whose one file is skipped has entries == 1 and
        // is not treated as empty below.
        ++level.entries;
        return perform_entry(level, *name);
    }
    if (error != 0) {
        throw KyvdException(std::wstring(owner), L"Listing " + level.path + L" was failed.", Reason::listing_failed);
    }
    // The end of the directory: the directory itself, after everything in it. The root is never asked for. A file
    // system mounted on the directory since it was entered is not this one: the directory is left alone.
    if (level.root) return 127;
    if (pf::FileStatus now;
        root_device_ && pf::link_status(host(level.path), now) == 0 && on_other_file_system(now.device)) {
        ivra::log_debug(owner, L"perform_empty_or_end_of_dir skipped [out_of_file_system] (%ls).", level.path);
        return 127;
    }
    const auto& o = manager_->properties().options;
    if (o.selection.no_copy_empty_dir && level.entries == 0) {
        ivra::log_debug(owner, L"perform_empty_or_end_of_dir skipped [no_cp_empty_dir] (%ls).", level.path);
        return 127;
    }
    if (level.entries == 0) {
        ivra::log_debug(owner, L"perform_empty_or_end_of_dir empty_dir found_at %ls (%ls, r=%ls)", level.path,
                        level.path, level.relative);
    } else {
        ivra::log_debug(owner, L"perform_empty_or_end_of_dir end_of_dir found_at %ls (%ls, r=%ls)", level.path,
                        level.path, level.relative);
    }
    // A directory that waits for room is offered again before the walk goes on.
    request(level.path, level.relative, 0);
    return 127;
}

std::uint8_t KyvdtrFileFinder::perform_entry(Level& level, const std::string& bytes) {
    const std::wstring name = wide(bytes);
    const std::wstring path = join_path(level.path, name);
    // A name in the root becomes "./a", one below that "./a/b".
    const std::wstring relative = level.relative == L"." ? L"./" + name : level.relative + L"/" + name;
    pf::FileStatus st;
    const int error = pf::link_status(host(path), st);
    if (error == ENOENT) return 0;  // gone since the listing
    if (error != 0)
        throw KyvdException(std::wstring(owner), L"Examining " + path + L" was failed.", Reason::listing_failed);
    // link_status() describes a link itself, so a link to a directory takes this branch and is
    // handled like a file.
    if (!S_ISDIR(st.mode)) {
        if (on_other_file_system(st.device)) {
            ivra::log_debug(owner, L"perform_file skipped [out_of_file_system] (%ls).", path);
            return 0;
        }
        if (!keeps_file(path, name, st)) return 0;
        ivra::log_debug(owner, L"perform_file file found_at %ls (%ls, r=%ls)", path, level.path, relative);
        return request(path, relative, S_ISREG(st.mode) ? static_cast<std::int64_t>(st.size) : 0);
    }
    // A directory is asked for at the end of its level, so one that gets no level here is neither
    // entered nor asked for.
    if (const std::uint8_t r = perform_child_dir(path, relative, name, st); r != 1) return r;
    if (is_transfer_own(path, name, true, st)) return 0;
    ivra::log_debug(owner, L"perform_child_dir dir found_at %ls (%ls)", path, relative);
    // The child is listed from the next step on; the parent's lister keeps its place until the
    // child is popped.
    levels_.push_back(Level{.path = path, .relative = relative});
    ivra::log_debug(owner, L"perform child_ctx created (stack=%zu, ctx=%p).", levels_.size() - 1,
                    static_cast<const void*>(&levels_.back()));
    return 1;
}

// Decides for everything that is not a directory. check_access() stands last, so it is called only
// for entries that all the other rules let through.
bool KyvdtrFileFinder::keeps_file(const std::wstring& path, const std::wstring& name, const pf::FileStatus& st) {
    const KyvdtrProperties& p = manager_->properties();
    const auto& o = p.options;
    auto skipped = [&](const wchar_t* text) {
        ivra::log_debug(owner, ivra::LogFormat(text), path);
        return false;
    };
    if (is_transfer_own(path, name, false, st)) return false;
    if (o.selection.no_copy_empty_file && S_ISREG(st.mode) && st.size == 0) {
        return skipped(L"perform_file skipped [empty_file] (%ls).");
    }
    if (o.selection.no_dead_symlink && S_ISLNK(st.mode)) {
        pf::FileStatus target;
        // Any failure to follow the link counts as dead, not just a target that is missing.
        if (pf::file_status(host(path), target) != 0) return skipped(L"perform_file skipped [dead_symlink] (%ls).");
    }
    if (o.selection.no_copy_dot_file && name.starts_with(L".")) {
        return skipped(L"perform_file [name_start_with_dot] (%ls).");
    }
    if (pattern_ && !pattern_->matches(name)) {
        return skipped(L"perform_file skipped [regex_not_matched] (%ls).");
    }
    // A negative limit means none, and the limit itself is still allowed: with 100, a file of 100
    // bytes is kept and one of 101 is skipped.
    if (p.maximum_file_size >= 0 && S_ISREG(st.mode) && static_cast<std::int64_t>(st.size) > p.maximum_file_size) {
        ivra::log_debug(owner, L"perform_file skipped [over_max_fsize] (%ls, %lld).", path,
                        static_cast<long long>(st.size));
        return false;
    }
    if (const Reason refused = manager_->check_access(path, 1); refused != Reason::none) {
        ivra::log_debug(owner, L"perform_file skipped [docroot] (%ls, reason=%u).", path, unsigned{code(refused)});
        return false;
    }
    return true;
}

std::uint8_t KyvdtrFileFinder::perform_child_dir(const std::wstring& path, const std::wstring& relative,
                                                 const std::wstring& name, const pf::FileStatus& st) {
    const auto& o = manager_->properties().options;
    // The limit counts UTF-8 bytes of the relative path, not characters: 2047 pass, 2048 do not.
    // perform() treats 63 like 0, so the walk goes on without this subtree.
    if (host(relative).size() > max_path_bytes) {
        ivra::log_debug(owner, L"perform_child_dir skipped [over_max_path_len] (%ls, %ls).", path, relative);
        return 63;
    }
    auto skipped = [&](const wchar_t* text) {
        ivra::log_debug(owner, ivra::LogFormat(text), path);
        return std::uint8_t{0};
    };
    if (on_other_file_system(st.device)) return skipped(L"perform_child_dir skipped [out_of_file_system] (%ls).");
    if (o.selection.no_copy_dot_dir && name.starts_with(L".")) {
        return skipped(L"perform_child_dir skipped [name_start_with_dot] (%ls).");
    }
    if (!o.selection.recursive) return skipped(L"perform_child_dir skipped [no_recursive] (%ls).");
    // A name that does not match hides the whole subtree, including files in it that would match.
    if (pattern_ && !o.selection.any_dirs && !pattern_->matches(name)) {
        return skipped(L"perform_child_dir skipped [regex_not_matched] (%ls).");
    }
    return 1;
}

bool KyvdtrFileFinder::is_transfer_own(const std::wstring& path, const std::wstring& name, bool directory,
                                       const pf::FileStatus& st) const {
    auto own = [&](const wchar_t* why) {
        ivra::log_debug(owner, L"perform_file skipped [%ls] (%ls).", why, path);
        return true;
    };
    if (manager_->made_entries().contains(path)) return own(L"made_by_transfer");
    if (directory) {
        // The partial directory lies beside each file (relative) or in one place; the temporary directory and the
        // backup directory in one place each.
        if (!part_dir_.empty() &&
            (part_dir_.starts_with(L"/") ? path == part_dir_ : path.ends_with(L"/" + part_dir_))) {
            // With the partial directory ".p", "/dst/a/.p" matches and "/dst/x.p" does not,
            // because the slash belongs to the tail that is compared.
            return own(L"work_dir");
        }
        if (!temp_dir_.empty() && path == temp_dir_) return own(L"work_dir");
        if (!backup_dir_.empty() && path == backup_dir_) return own(L"backup_dir");
        return false;
    }
    // With the suffix "~" the file "a~" is passed over, while one named just "~" has nothing
    // before the suffix and stays an ordinary entry.
    if (!backup_suffix_.empty() && backup_dir_.empty() && name.size() > backup_suffix_.size() &&
        name.ends_with(backup_suffix_)) {
        return own(L"backup_suffix_found_on_path_tail");
    }
    // A temporary file of a file being written now.
    if (S_ISREG(st.mode) && manager_->live_temp_files().contains(path)) return own(L"live_temp_file");
    return false;
}

// pending_ must be empty on entry, so a step may make one request at most. The entry counts in
// found_ once, however often it is offered.
std::uint8_t KyvdtrFileFinder::request(const std::wstring& path, const std::wstring& relative, std::int64_t size) {
    pending_ = std::make_shared<KyvdtrSyncFile>(path, sync_seq_prefix | next_seq_, relative);
    pending_size_ = size;
    // Going from 0x7FFFFFFF back to 1 keeps the top bit free for the prefix and leaves 0 unused:
    // the numbers sent run from 0x80000001 to 0xFFFFFFFF.
    next_seq_ = next_seq_ >= 0x7FFFFFFF ? 1 : next_seq_ + 1;
    pending_registered_ = false;
    ++found_;
    return offer_pending();
}

std::uint8_t KyvdtrFileFinder::offer_pending() {
    // The manager has to know the file before the requester can take it from the queue. The flag
    // keeps a retry after a full queue from registering it twice.
    if (!pending_registered_) {
        if (!manager_->register_sync_file(pending_)) return 2;
        pending_registered_ = true;
    }
    {
        // One lock spans the test for room, the state and the offer. State 0 is set before the
        // file can be seen, or it could overwrite the 1 that the requester sets after its poll.
        std::lock_guard lock(queue_.mutex());
        if (queue_.full_unlocked()) return 2;
        pending_->set_state_locked(0);
        KyvdtrSyncFilePtr file = pending_;
        queue_.offer_unlocked(file, 1);
    }
    statistics_.add(finder_counter::files);
    // A negative length counts as 0; cast as it is, it would add a huge unsigned number.
    statistics_.add(finder_counter::bytes, static_cast<std::uint64_t>(std::max<std::int64_t>(pending_size_, 0)));
    KyvdtrSyncFileEvent e;
    e.seq = pending_->sync_seq;
    e.relative_path = pending_->relative_path;
    // Cleared before the listener runs, so that a listener that throws does not get the same file
    // queued again.
    pending_.reset();
    manager_->event_listener().sync_file_on_waiting(e);
    return 0;
}

}  // namespace kyv::driver::transfer::responder
