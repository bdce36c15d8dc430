/*
 * Carries one requested file through the receiving side: it compares the source with what lies at
 * the destination, reaches or makes the folder, backs up the old entry, opens the writer, applies
 * the received attributes and works out what changed. The comparisons share one cached look at the
 * destination, which is dropped when the destination reports a change. get_writer settles the
 * directory handle and name that the later steps use; release_writer then leaves a status for
 * write_fattr, which leaves one for make_item_changes, so these run in that order. Only the state
 * and its reason are guarded by the file's mutex here; the rest relies on its callers not to
 * overlap.
 */
#include "driver/transfer/responder/responder_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "base/exception.h"
#include "base/file.h"
#include "driver/transfer/responder/temp_placement.h"
#include "driver/transfer/session/wire_path.h"
#include "platform/filesystem.h"
#include "runtime/exception.h"
#include "runtime/file.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace kyv::driver::transfer::responder {

namespace {
constexpr std::wstring_view owner = KyvdtrFile::class_name;
namespace pf = ivra::platform;
using ivra::text::to_utf8;
using placement::exists_no_follow;
using placement::is_real_directory;
using placement::name_of;
using placement::parent_of;

using Place = KyvdtrDestination::Place;

// Why a backup was refused when a link lay on the way to its folder.
constexpr std::wstring_view way_refused = L"Access denied: the way to the backup folder";

// A backup made as a copy takes the place of an older backup of that name the way a renamed file does: a complete
// copy beside it first, then one rename over it.
bool copy_over(const pf::DirectoryHandle& from_directory, const std::string& from,
               const pf::DirectoryHandle& to_directory, const std::string& to) {
    // The copy gets a hidden name in the target's own directory, such as ".f.txt.Ab3dE9" for
    // "f.txt". Staying in one directory lets the final rename replace the older backup in a single
    // step; if that rename fails, the copy is removed and the older backup is left as it was.
    const std::string beside = "." + to + "." + to_utf8(KyvdtrFileWriter::random_string(6));
    if (!KyvdtrFileWriter::copy_file_exclusive(from_directory, from, to_directory, beside)) return false;
    if (to_directory.rename(beside, to) != 0) {
        to_directory.remove_file(beside);
        return false;
    }
    return true;
}

// Moves the entry at `at` to `to` in `directory`, or copies it there with `copy`.
bool move_or_copy(const Place& at, const pf::DirectoryHandle& directory, const std::string& to, bool copy) {
    // The two ways report success differently: copy_over returns a bool, rename_into returns zero.
    return copy ? copy_over(*at.directory, at.name, directory, to)
                : at.directory->rename_into(at.name, directory, to) == 0;
}

// Drops trailing slashes so that paths can be compared as text: "/dst/bk//" becomes "/dst/bk",
// while "/" stays as it is.
std::wstring trim_place(std::wstring path) {
    while (path.size() > 1 && path.back() == L'/') path.pop_back();
    return path;
}

// Moves (or, with `copy`, copies) the entry at `entry` to `target`, below the destination and reached from the
// destination's directory: the target's folders are made there, and no link on the way to it is followed (but
// where the user keeps links to folders; a refusal leaves its cause in `why`).
bool move_below_destination(const KyvdtrDestination& destination, const std::wstring& entry,
                            const session::KyvdPeerPath& target, bool copy, std::wstring* why) {
    int error = 0;
    KyvdtrDestination::Place to;
    std::wstring made;
    if (const Reason reached = destination.reach(target, true, to, &made, error); reached != Reason::none) {
        if (reached == Reason::access_denied) {
            // The refusal is already decided by reach; check_entry is asked again only to get the
            // cause in words, so its result is not used.
            std::wstring cause;
            destination.check_entry(destination.join(target), false, &cause);
            ivra::log_info(owner, L"A backup folder was refused (%ls): %ls", destination.join(target), cause);
            if (why != nullptr) *why = cause.empty() ? std::wstring(way_refused) : cause;
        }
        return false;
    }
    // Folders made on the way count as a change of the destination, which is what
    // revisit_destination and get_writer ask about before they use a cached look again.
    if (!made.empty()) destination.note_changed(made, false);
    Place at;
    // The entry is placed only after the target's folders exist, so a failure here leaves those
    // folders behind.
    if (destination.place_of(entry, at, error) != Reason::none) return false;
    return move_or_copy(at, *to.directory, to.name, copy);
}

// The peer path of `relative`, or nothing for one that no checked path names.
std::optional<session::KyvdPeerPath> checked(const std::wstring& relative) {
    // Callers treat a path that from_peer refuses as an ordinary failed backup, so the exception
    // ends here.
    try {
        return session::KyvdPeerPath::from_peer(relative);
    } catch (const KyvdException&) {
        return std::nullopt;
    }
}

[[noreturn]] void raise_aborted() {
    throw KyvdException::aborted(std::wstring(owner));
}
}  // namespace

// Only the first `length` bytes count, so leftovers behind a shorter digest do not matter. Two
// digests of length 0 with the same algorithm compare equal here; is_same_digest asks present()
// before it compares.
bool Digest::operator==(const Digest& other) const noexcept {
    return algorithm == other.algorithm && length == other.length &&
           std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length), other.bytes.begin());
}

// A negative size means that the size is not known: the base class then gets 0, while src_size
// keeps the negative value for the tests in get_writer and the size comparisons. The base is
// initialised first, so `relative` is still whole when it is passed there and may be moved
// afterwards.
KyvdtrFile::KyvdtrFile(std::wstring path, std::wstring relative, std::int64_t size, std::uint32_t seq,
                       std::uint32_t source_index, bool enter, bool exit)
    : KyvdtFile(relative, size < 0 ? 0 : static_cast<std::uint64_t>(size), seq, source_index, enter, exit),
      relative_path(std::move(relative)),
      src_size(size),
      path_(std::move(path)) {
    // The trimmed form is stored only for a path with a trailing slash, so that normalized_path
    // can return a reference in both cases: "/dst/sub/" keeps "/dst/sub" beside it.
    if (path_.size() > 1 && path_.back() == L'/') {
        trimmed_path_ = path_;
        while (trimmed_path_.size() > 1 && trimmed_path_.back() == L'/') trimmed_path_.pop_back();
    }
}

KyvdtrFile::~KyvdtrFile() = default;

// Takes file_mutex itself, despite its name; the mutex is not recursive, so a caller must not hold
// it. State and reason change under one lock.
std::uint8_t KyvdtrFile::set_state_and_status_locked(std::uint8_t state, std::uint16_t status, std::uint8_t* previous) {
    std::lock_guard lock(file_mutex);
    if (previous) *previous = static_cast<std::uint8_t>(state_);
    state_ = static_cast<FileState>(state);
    reason_ = status;
    return state;
}

// Leaves the reason from an earlier call in place; set_state_and_status_locked replaces both.
std::uint8_t KyvdtrFile::set_state_locked(std::uint8_t state, std::uint8_t* previous) {
    std::lock_guard lock(file_mutex);
    if (previous) *previous = static_cast<std::uint8_t>(state_);
    state_ = static_cast<FileState>(state);
    return state;
}

// The end of the data and the end of the writing are reported separately and may come in either
// order; whichever comes second turns the state into completed. A late "transferring" does not
// undo either of them. For example, data_end_received, then transferring, then writing_finished
// gives data_end_received, data_end_received, completed. The caller must use the returned state,
// since it can differ from the one passed in.
FileState KyvdtrFile::set_state_merged(FileState state, FileState* previous) {
    std::lock_guard lock(file_mutex);
    const FileState before = state_;
    if (previous) *previous = before;
    if (state == FileState::transferring) {
        if (before != FileState::data_end_received && before != FileState::writing_finished) state_ = state;
    } else if ((state == FileState::data_end_received && before == FileState::writing_finished) ||
               (state == FileState::writing_finished && before == FileState::data_end_received)) {
        state_ = FileState::completed;
    } else {
        state_ = state;
    }
    return state_;
}

// Each getter locks on its own, so state() followed by reason() is two readings and not one
// snapshot.
FileState KyvdtrFile::state() const {
    std::lock_guard lock(const_cast<std::mutex&>(file_mutex));
    return state_;
}

std::uint16_t KyvdtrFile::reason() const {
    std::lock_guard lock(const_cast<std::mutex&>(file_mutex));
    return reason_;
}

// The reference points into this object and is valid only as long as the file is.
const std::wstring& KyvdtrFile::normalized_path() const noexcept {
    return path_.size() > 1 && path_.back() == L'/' ? trimmed_path_ : path_;
}

// Asks by path on every call and neither uses nor refreshes the cached look.
bool KyvdtrFile::dest_exists() const {
    return exists_no_follow(path_);
}

// Sets the destination whose change record vouches for the cached look. Without a destination
// nothing can tell whether the entry changed, so the look is dropped; otherwise it goes only when
// a change was noted since its mark.
void KyvdtrFile::revisit_destination(const KyvdtrDestination* destination) {
    journal_ = destination;
    if (look_ && (journal_ == nullptr || journal_->changed_since(path_, look_mark_))) look_.reset();
}

const DestinationLook& KyvdtrFile::look_at_destination() {
    if (!look_) {
        // The mark is taken before the look. A change that falls between the two then makes the
        // look count as outdated, which costs one more look; the other order would let an old look
        // pass as current.
        look_mark_ = journal_ != nullptr ? journal_->change_mark() : 0;
        look_ = DestinationLook::of(path_);
    }
    return *look_;
}

// Fills dest_attrs from the cached look. It clears them first, so after a false return they hold
// nothing from an earlier call.
bool KyvdtrFile::load_dest_attrs() {
    dest_attrs = ivra::IvraFileAttributes();
    const DestinationLook& look = look_at_destination();
    if (!look.exists) return false;
    // A dangling link describes itself.
    dest_attrs.load_status(look.target_found ? look.target : look.own, ivra::attr::size);
    return dest_attrs.loaded();
}

// True when the source is newer by whole seconds, or when there is nothing at the destination to
// compare with. With a source time of 100, a destination at 99.9 counts as modified and one at
// 100.2 does not. The modification window plays no part here.
bool KyvdtrFile::is_modified() {
    ivra::log_debug(owner, L"is_modified ...");
    try {
        if (!load_dest_attrs()) {
            ivra::log_debug(owner, dest_exists() ? L"is_modified done [modified=1, file_attrs_not_found]."
                                                 : L"is_modified done [modified=1, file_not_found].");
            return true;
        }
        // Whole seconds: file systems keep finer times than some peers send.
        const bool modified = dest_attrs.get_mtime().seconds < src_mtime;
        ivra::log_debug(owner, L"is_modified done [modified=%d].", modified);
        return modified;
    } catch (const ivra::IvraRuntimeException& e) {
        throw KyvdException(std::wstring(owner), e, Reason::none);
    }
}

// Adds the size to the test of is_modified: equal times with 10 against 12 bytes are different,
// while a newer destination of equal size is not. A source of unknown size has a negative
// src_size, which matches no real size and so counts as different.
bool KyvdtrFile::is_different() {
    ivra::log_debug(owner, L"is_diffrent ...");
    try {
        if (!load_dest_attrs()) {
            ivra::log_debug(owner, dest_exists() ? L"is_different done [different=1, file_attrs_not_found]."
                                                 : L"is_different done [different=1, file_not_found].");
            return true;
        }
        const bool modified = dest_attrs.get_mtime().seconds < src_mtime;
        const bool different_size = static_cast<std::int64_t>(dest_attrs.get_size()) != src_size;
        ivra::log_debug(owner, L"is_different done [different=%d, modified=%d, different_size=%d].",
                        modified || different_size, modified, different_size);
        return modified || different_size;
    } catch (const ivra::IvraRuntimeException& e) {
        ivra::log_debug(owner, L"is_different aborted [exception].");
        throw KyvdException(std::wstring(owner), e, Reason::none);
    }
}

// Compares within mod_win seconds, both ends included: with a window of 2 and a source time of
// 100, destinations from 98 to 102 are the same and 97 is not. A missing destination raises an
// exception, so callers have to know that it exists.
bool KyvdtrFile::is_same_mtime() {
    if (!load_dest_attrs()) {
        throw ivra::IvraFileNotFoundException(std::wstring(owner), L"The destination was not found (" + path_ + L").");
    }
    const std::int64_t dest = dest_attrs.get_mtime().seconds;
    if (mod_win == 0) return dest == src_mtime;
    const std::int64_t difference = src_mtime > dest ? src_mtime - dest : dest - src_mtime;
    const std::int64_t window = mod_win < 0 ? -static_cast<std::int64_t>(mod_win) : mod_win;
    const bool same = difference <= window;
    // A negative window is measured by its absolute value, but it raises only when the times lie
    // within it; with -2, a difference of 5 simply returns false.
    if (same && mod_win < 0) {
        throw ivra::IvraIllegalStateException(std::wstring(owner), L"A negative modification window.");
    }
    return same;
}

// Tells whether the source is newer than the destination. Times within the window count as equal:
// with a window of 2 and a source at 100, a destination at 98 gives false and one at 97 gives
// true. With a window of 0 the seconds are compared directly.
bool KyvdtrFile::is_newer() {
    if (mod_win != 0 && is_same_mtime()) return false;
    if (!load_dest_attrs()) {
        throw ivra::IvraFileNotFoundException(std::wstring(owner), L"The destination was not found (" + path_ + L").");
    }
    return dest_attrs.get_mtime().seconds < src_mtime;
}

// The mirror of is_newer: true when the source is older by more than the window, such as a source
// at 100 against a destination at 103 with a window of 2.
bool KyvdtrFile::is_older() {
    if (mod_win != 0 && is_same_mtime()) return false;
    if (!load_dest_attrs()) {
        throw ivra::IvraFileNotFoundException(std::wstring(owner), L"The destination was not found (" + path_ + L").");
    }
    return src_mtime < dest_attrs.get_mtime().seconds;
}

bool KyvdtrFile::is_same_size() {
    // The existence test comes first because load_dest_attrs reports a missing entry only through
    // its result, which is not looked at below. Both use the same cached look.
    if (!look_at_destination().exists) {
        throw ivra::IvraFileNotFoundException(std::wstring(owner), L"The destination was not found (" + path_ + L").");
    }
    load_dest_attrs();
    return static_cast<std::int64_t>(dest_attrs.get_size()) == src_size;
}

bool KyvdtrFile::is_same_digest() const {
    // A missing digest is an error in the order of calls and not a difference, so it raises;
    // make_item_changes tests for both digests before it comes here.
    if (!src_digest.present() || !dst_digest.present()) {
        ivra::log_err(owner, L"Internal error.");
        throw KyvdException(std::wstring(owner), L"A digest to compare is missing.");
    }
    return src_digest == dst_digest;
}

// An absolute directory takes the partial file directly, a relative one is meant beside the
// destination file. For "/dst/a/f.txt", "/tmp/p" gives "/tmp/p/f.txt" and "part" gives
// "/dst/a/part/f.txt". An empty directory leaves partial_file unchanged.
void KyvdtrFile::set_partial_path(const std::wstring& directory) {
    if (directory.empty()) return;
    if (directory.front() == L'/') {
        partial_file = directory + L"/" + name_of(path_);
    } else {
        partial_file = parent_of(path_) + L"/" + directory + L"/" + name_of(path_);
    }
}

// Returns the file's one writer, making it on the first call. Later calls ignore their request and
// leave `created` untouched, so the caller must set that to false beforehand. The first call goes
// through fixed steps: check the path, reach or make the folder, look at the entry, keep its
// attributes, back it up, and open the writer. Each step relies on the one before.
KyvdtrFileWriter& KyvdtrFile::get_writer(const WriterRequest& request, KyvdtrFileHost& host, bool* created,
                                         KnownDirectory* known) {
    if (writer_) return *writer_;
    if (not_loaded) throw KyvdException(std::wstring(owner), L"The file is not loaded yet.");
    WriterSettings settings = request.settings;
    // A negative threshold turns als off altogether, and an unknown size counts as large enough.
    // With a threshold of 1000, a file of 999 bytes goes without als, while 1000 bytes or an
    // unknown size keep it.
    const bool als = settings.als && request.threshold >= 0 && (src_size < 0 || src_size >= request.threshold);
    if (settings.als && !als) {
        ivra::log_debug(owner, L"get_writer als_skipped [threshold_conf] (%lld, filesize=%llu).",
                        static_cast<long long>(request.threshold), static_cast<unsigned long long>(src_size));
    }
    settings.als = als;
    // Kept on the file because make_backup reads it to choose between moving and copying.
    atomic_like_saving = als;
    read_dest_attrs = request.read_dest_attrs;
    // The file's directory and name as views of its path (parent_of and name_of without a copy).
    const auto slash = path_.find_last_of(L'/');
    // "f.txt" gives ".", "/f.txt" gives "/" and "/dst/f.txt" gives "/dst".
    const std::wstring_view parent_view = slash == std::wstring::npos ? std::wstring_view(L".")
                                          : slash == 0                ? std::wstring_view(L"/")
                                                                      : std::wstring_view(path_).substr(0, slash);
    const std::wstring_view name_view = std::wstring_view(path_).substr(slash + 1);  // npos + 1: all of it
    // With noio the destination stays null, and no path is checked, no folder made and no backup
    // taken.
    const auto* destination = settings.noio ? nullptr : host.destination();
    place_ = {};
    parents_made_ = false;
    bool parent_is_dir = false;
    bool parent_known = false;
    if (!settings.noio) {
        // Consecutive files often share a folder, so the directory of the last one is used again,
        // but only for the same parent path and while the tree's generation has not moved on. The
        // entry then needs only the check for a reached directory.
        parent_known = destination != nullptr && known != nullptr && known->place.directory &&
                       known->path == parent_view && known->generation == destination->tree_generation();
        if (destination != nullptr && (parent_known ? destination->check_entry_in_reached(path_)
                                                    : destination->check_entry(path_)) != Reason::none) {
            // The refusal comes before any folder is made or any old file is moved.
            throw KyvdException(std::wstring(owner), L"The path is refused (" + path_ + L").", Reason::access_denied);
        }
        if (parent_known) {
            place_.directory = known->place.directory;
            // Only the directory and the parent come from the known place; its name belongs to the
            // file that stored it.
            place_.name = to_utf8(name_view);
            place_.parent = known->place.parent;
            parent_is_dir = true;
        } else if (destination != nullptr && reach_parent(host, *destination, std::wstring(parent_view), known)) {
            parent_is_dir = true;
        } else {
            parent_is_dir = make_parent(host, std::wstring(parent_view));
            // The destination itself is then written from the directory that holds it, as any entry.
            int error = 0;
            // If no handle can be had, place_ stays empty and the later steps work by path_
            // instead.
            if (parent_is_dir && !KyvdtrDestination::place_by_path(path_, place_, error)) place_ = {};
        }
    }
    // One look at the destination serves the attributes kept for the item changes, the test for a copy onto the
    // source and the mode that a replaced file keeps. The look that answered the requests still serves when this
    // run has done nothing since that may have changed the entry, and no directory had to be made on the way to
    // an entry that it saw (a directory just made holds nothing, as a look that found nothing saw too).
    const bool kept = look_ && destination != nullptr && journal_ == destination &&
                      !destination->changed_since(path_, look_mark_) && !(parents_made_ && look_->exists);
    // Set only now, since the test above compares the former journal_ with this destination.
    journal_ = destination;
    if (!kept) look_destination_up();
    const DestinationLook& look = *look_;
    if (read_dest_attrs && look.exists) {
        // Taken before the backup, which may move the old entry away. When nothing was there,
        // prev_attrs is left alone.
        prev_attrs = ivra::IvraFileAttributes();
        if (!look.target_found) {
            // A dangling link has no attributes to keep: the same error as ever.
            ivra::IvraFile(path_).read_attrs(prev_attrs, true, ivra::attr::size);
        }
        prev_attrs.load_status(look.target, ivra::attr::size);
    }
    // With als no backup is made at this point, and the old entry stays where it is while the
    // writer is opened.
    if (!settings.noio && !als) make_backup(host);
    settings.append = resume_offset != 0;
    settings.seen = &look;
    settings.parent_is_directory = parent_is_dir;
    settings.directory = place_.directory;
    settings.name = place_.name;
    settings.tree = destination;
    try {
        writer_ = std::make_unique<KyvdtrFileWriter>(path_, std::move(settings));
    } catch (const ivra::IvraException&) {
        // The directory that the last file went into may have been removed since: then it is made again, once.
        pf::FileStatus status;
        // A link count of 0 on the open directory shows that it was removed while the handle was
        // kept. Only that case, and only for a directory taken over from an earlier file, is tried
        // again; every other error goes on to the caller unchanged.
        if (!parent_known || place_.directory->status(".", status, false) != 0 || status.links != 0) throw;
        // The stored directory is cleared first, so that later files do not pick up the removed
        // one.
        known->place = {};
        place_ = {};
        // The first settings were moved into the failed attempt, so they are built again from the
        // request, and the values decided above must be put back one by one.
        WriterSettings again = request.settings;
        again.als = als;
        again.append = resume_offset != 0;
        const std::wstring parent(parent_view);
        again.parent_is_directory = reach_parent(host, *destination, parent, known) || make_parent(host, parent);
        // The directory is a new one, so the earlier look no longer describes the entry in it.
        look_destination_up();
        again.seen = &*look_;
        again.directory = place_.directory;
        again.name = place_.name;
        again.tree = destination;
        writer_ = std::make_unique<KyvdtrFileWriter>(path_, std::move(again));
    }
    if (created != nullptr) {
        deref_symlink = true;
        ivra::log_debug(owner, L"update_deref_symlink done (deref_symlink=%d)", 1);
        *created = true;
    }
    return *writer_;
}

// Renews the look after place_ is settled. It goes through the directory handle where there is
// one, so that the look and the writer concern the same directory; the mark again comes before the
// look.
void KyvdtrFile::look_destination_up() {
    look_mark_ = journal_ != nullptr ? journal_->change_mark() : 0;
    look_ = place_.directory ? DestinationLook::of(*place_.directory, place_.name) : DestinationLook::of(path_);
}

// Makes the parent by its path, for the cases that reach_parent does not cover. Returns false when
// something other than a directory is there, which get_writer hands on to the writer, and raises
// when the folder may not or cannot be made.
bool KyvdtrFile::make_parent(KyvdtrFileHost& host, const std::wstring& parent) {
    pf::FileStatus status;
    const int error = pf::file_status(to_utf8(parent), status);
    if (error == 0 && !S_ISDIR(status.mode)) return false;
    const bool missing = error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG || error == ELOOP;
    if (error != 0 && !missing) ivra::IvraFile(parent).exists();  // raises what the look met
    if (error != 0) {
        // Access is asked only when the folder is missing, and before it is made.
        if (host.check_create_access(parent) != Reason::none) raise_aborted();
        // mkdirs may report failure although the folder is there afterwards, for instance when
        // someone else made it meanwhile; that is accepted.
        if (!ivra::IvraFile(parent).mkdirs() && !ivra::IvraFile(parent).is_dir()) raise_aborted();
        parents_made_ = true;
        if (const auto* destination = host.destination()) destination->note_changed(parent, false);
        host.directory_modifier().on_mkdirs(parent);
    }
    return true;
}

// Walks to the parent from the destination's directory and stores the result in place_. It returns
// false only for the destination itself, which the caller then handles by its path; any other
// failure raises an exception.
bool KyvdtrFile::reach_parent(KyvdtrFileHost& host, const KyvdtrDestination& destination, const std::wstring& parent,
                              KnownDirectory* known) {
    // Only the validated peer path names an entry below the destination.
    const auto below = session::KyvdPeerPath::from_peer(relative_path);
    // The checked relative path and the full path must name the same entry: with the destination
    // "/dst" and the relative path "a/f", that is "/dst/a/f".
    if (destination.join(below) != normalized_path()) {
        // Only the destination itself, as the user named it, is reached by its path.
        if (trim_place(normalized_path()) != destination.root()) {
            throw KyvdException(std::wstring(owner), L"The path is refused (" + path_ + L").", Reason::access_denied);
        }
        return false;
    }
    KyvdtrDestination::Place place;
    int error = 0;
    // The first walk makes nothing. Only when it ends in ENOENT is the access check asked and the
    // walk repeated with permission to make folders, so nothing is created before the check
    // agrees.
    Reason reached = destination.reach(below, false, place, nullptr, error);
    if (reached == Reason::file_not_found && error == ENOENT) {
        if (host.check_create_access(parent) != Reason::none) raise_aborted();
        std::wstring made;
        reached = destination.reach(below, true, place, &made, error);
        if (reached == Reason::none && !made.empty()) {
            // get_writer reads this to drop an older look that still saw an entry here.
            parents_made_ = true;
            destination.note_changed(made, false);
            host.directory_modifier().on_mkdirs(parent);
        }
        if (reached == Reason::directory_not_created) raise_aborted();
    }
    if (reached == Reason::access_denied) {
        throw KyvdException(std::wstring(owner), L"The path is refused (" + path_ + L").", Reason::access_denied);
    }
    // A way that cannot be walked (a file where a folder should be) is not taken by its path instead.
    if (reached != Reason::none) raise_aborted();
    place_ = std::move(place);
    // Offers the directory to the next file. The generation is read after any folders were made
    // above, and get_writer compares it before it uses the place again.
    if (known != nullptr) {
        known->path = parent;
        known->generation = destination.tree_generation();
        known->place = place_;
    }
    return true;
}

// Ends the writer's life; a later get_writer would make a new one. With `discard` its temporary
// file is removed first, and a failure there is only logged so that the writer is released all the
// same.
void KyvdtrFile::release_writer(bool discard) {
    if (!writer_) return;
    // Must be read before the writer is destroyed. It saves write_fattr a look at the entry; after
    // a discard there is none to pass on.
    placed_status_ = discard ? std::nullopt : writer_->placed_status();
    if (discard) {
        try {
            writer_->remove_temp_file(false, true);
        } catch (const ivra::IvraException& e) {
            ivra::log_caught(owner, e);
        }
    }
    writer_.reset();
}

// Applies the received attributes to the entry. It does nothing when the file is not loaded or the
// peer sent none.
void KyvdtrFile::write_fattr(const AttributeApplyOptions& options, bool pass_previous_mode,
                             const KyvuUnixOwnerMapList& owners, const KyvuUnixGroupMapList& groups, bool map_flag,
                             const KyvuUnixModeModifierList& modifiers) {
    if (not_loaded) {
        ivra::log_debug(owner, L"write_fattr skipped [file_not_loaded].");
        return;
    }
    if (recv_attr_type == 0 || recv_attr_bytes.empty()) {
        ivra::log_debug(owner, L"write_fattr skipped [attr_not_given].");
        return;
    }
    ivra::log_debug(owner, L"write_fattr %u, %u, %p, %ls", recv_attr_type,
                    static_cast<unsigned>(recv_attr_bytes.size()), static_cast<const void*>(recv_attr_bytes.data()),
                    path_);
    // Works on a copy, because the previous mode belongs to this file alone and the caller's
    // options stay as they are.
    AttributeApplyOptions applied = options;
    if (pass_previous_mode && prev_attrs.loaded() && prev_attrs.fields().mode) {
        applied.exe_mode_given = true;
        applied.exe_mode = *prev_attrs.fields().mode;
    }
    // Cleared before anything can throw, so that make_item_changes does not take up a status from
    // an earlier call.
    written_status_.reset();
    try {
        bool applied_mode = false;
        if (place_.directory) {
            // One look serves the attributes' application and, carried past what it changed, the item changes.
            pf::FileStatus status;
            // Uses the status left by release_writer if there is one, and looks at the entry
            // otherwise. The comma expression copies that status and yields true.
            const bool seen = placed_status_ ? (status = *placed_status_, true)
                                             : place_.directory->status(place_.name, status, false) == 0;
            // Good for one use only, since applying the attributes changes what it describes.
            placed_status_.reset();
            const KyvdUtility::EntryIn at{*place_.directory, place_.name, seen ? &status : nullptr};
            if (KyvdUtility::mod_fattr(*KyvFile::create(path_), recv_attr_type, recv_attr_bytes, applied, owners,
                                       groups, map_flag, modifiers, is_real_dir(), applied_mode, &at)) {
                // Kept only when mod_fattr returns true; otherwise make_item_changes looks at the
                // entry again.
                written_status_ = status;
            }
        } else {
            KyvdUtility::mod_fattr(*KyvFile::create(path_), recv_attr_type, recv_attr_bytes, applied, owners, groups,
                                   map_flag, modifiers, is_real_dir(), applied_mode);
        }
    } catch (const ivra::IvraRuntimeException& e) {
        throw KyvdException(std::wstring(owner), e, Reason::none);
    }
}

void KyvdtrFile::write_win32_ro_from_fattrs() {
    if (not_loaded || recv_attr_type == 0 || recv_attr_bytes.empty()) return;
    ivra::log_debug(owner, L"write_win32_ro_from_fattrs %u, %u, %p, %ls", recv_attr_type,
                    static_cast<unsigned>(recv_attr_bytes.size()), static_cast<const void*>(recv_attr_bytes.data()),
                    path_);
    try {
        if (place_.directory) {
            // The null status says that no look has been made at the entry yet.
            const KyvdUtility::EntryIn at{*place_.directory, place_.name, nullptr};
            KyvdUtility::mod_win32_readonly(*KyvFile::create(path_), recv_attr_type, recv_attr_bytes, &at);
        } else {
            KyvdUtility::mod_win32_readonly(*KyvFile::create(path_), recv_attr_type, recv_attr_bytes);
        }
    } catch (const ivra::IvraRuntimeException& e) {
        throw KyvdException(std::wstring(owner), e, Reason::none);
    }
}

// Compares the attributes kept by get_writer with those of the written entry and fills
// item_changes. If the entry cannot be looked at, all codes stay 0 and no error is raised, since
// this only serves reporting.
void KyvdtrFile::make_item_changes(bool checksum, bool time_code, bool mode, bool owner_on, bool group, bool atime,
                                   bool crtime) {
    item_changes.fill(0);
    written_attrs = ivra::IvraFileAttributes();
    try {
        pf::FileStatus status;
        if (place_.directory && written_status_) {
            written_attrs.load_status(*written_status_, ivra::attr::size);
            written_status_.reset();
        } else if (place_.directory) {
            if (place_.directory->status(place_.name, status, false) != 0) return;
            written_attrs.load_status(status, ivra::attr::size);
        } else {
            written_attrs.load_stat(path_, ivra::attr::size, false);  // a link written as a link describes itself
        }
    } catch (const ivra::IvraRuntimeException&) {
        return;
    }
    const ivra::IvraFileAttributes& now = written_attrs;
    if (!now.loaded()) return;
    auto& c = item_changes;
    c[0] = 128;
    const bool previous = prev_attrs.loaded();
    if (!previous) {
        // With no earlier attributes the entry counts as new, and all codes from index 3 on are 1.
        for (std::size_t i = 3; i < c.size(); ++i) c[i] = 1;
    } else {
        const auto& p = prev_attrs.fields();
        const auto& n = now.fields();
        // From here 15 stands for "unchanged or not asked for". With the checksum asked for, a
        // missing digest counts as a change. For a file that grew from 10 to 12 bytes with all
        // else equal and the switches off, index 4 is 2 and the other codes from 3 on are 15.
        c[3] = !checksum ? 15 : ((src_digest.present() && dst_digest.present() && is_same_digest()) ? 15 : 2);
        c[4] = n.size == p.size ? 15 : 2;
        // A changed time is 2 or 3 depending on time_code, unlike the other fields, which have a
        // single code for a change.
        c[5] = n.mtime == p.mtime ? 15 : (time_code ? 2 : 3);
        c[6] = (!mode || n.mode == p.mode) ? 15 : 2;
        c[7] = (!owner_on || n.uid == p.uid) ? 15 : 2;
        c[8] = (!group || n.gid == p.gid) ? 15 : 2;
        const bool a = atime && n.atime != p.atime;
        const bool cr = crtime && n.wn_ctime != p.wn_ctime;
        // Two times share one code: 2 for the access time alone, 3 for the creation time alone, 4
        // for both and 15 for neither.
        c[9] = a && cr ? 4 : a ? 2 : cr ? 3 : 15;
        c[10] = 15;
        c[11] = 15;
    }
    // The hexadecimal text is built only when it will be logged.
    if (!ivra::log_enabled(ivra::LogLevel::debug)) return;
    std::wstring text;
    for (auto code : c) text += ivra::format_printf(L"%02X", code);
    ivra::log_debug(owner, L"make_item_changes done %ls", text);
}

// Puts the old entry aside before it is overwritten. It does nothing when no backup is asked for
// or nothing is there, and it raises on failure, so that the old file is not overwritten without
// its backup. If both ways are set, renaming wins.
void KyvdtrFile::make_backup(KyvdtrFileHost& host) {
    if ((!backup_by_renaming && !backup_by_moving) || !exists_no_follow(path_)) return;
    // Resuming in place keeps the head of the file: the backup is then a copy, not the file itself.
    const bool copy = resume_offset != 0 && !atomic_like_saving;
    try {
        if (backup_by_renaming) {
            if (!make_backup_name(host, copy)) raise_aborted();
        } else if (backup_by_moving) {
            // The host's name is stored in backup_dir, so it is asked for only once per file.
            if (backup_dir.empty()) backup_dir = host.backup_dir_name();
            bool done = false;
            std::wstring why;
            if (varsk_backup) {
                const auto* destination = host.destination();
                if (destination == nullptr) throw ivra::IvraIllegalStateException(std::wstring(owner));
                done = move_to_backup_dir_on_varsk_compat(path_, relative_path, false, *destination, host, backup_dir,
                                                          backup_dir_suffix, copy, &why);
            } else {
                done = move_to_backup_dir(host, copy, &why);
            }
            // A known cause is raised as a refusal with its text; a failure without one becomes a
            // plain abort.
            if (!done && !why.empty()) throw KyvdException(std::wstring(owner), why, Reason::access_denied);
            if (!done) raise_aborted();
        }
    } catch (const KyvdException&) {
        // Passed on as it is, so that the handler below cannot wrap it and replace its reason with
        // none.
        throw;
    } catch (const ivra::IvraRuntimeException& e) {
        throw KyvdException(std::wstring(owner), e, Reason::none);
    }
}

// With varsk_backup the name is fixed and an older backup is replaced. Otherwise the name carries
// the local time and a counter: at 04:05:06 it ends in "_040506.000", then "_040506.001", up to
// ".999". The time is read once, so only the counter changes between tries.
bool KyvdtrFile::make_backup_name(KyvdtrFileHost& host, bool copy) {
    if (varsk_backup) return rename_to_bk(host, path_ + backup_suffix, true, copy);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr) return false;
    for (unsigned n = 0; n < 1000; ++n) {
        const std::wstring name =
            ivra::format_printf(L"%ls.%04u%02u%02u_%02u%02u%02u.%03u", path_, local.tm_year + 1900, local.tm_mon + 1,
                                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, n);
        // Any failure moves on to the next number, not only a name already taken; after 1000 tries
        // the backup has failed.
        if (rename_to_bk(host, name, false, copy)) return true;
    }
    return false;
}

// Gives the entry the backup name in its own directory. An existing entry of that name is removed
// or ends the attempt, depending on remove_on_exists.
bool KyvdtrFile::rename_to_bk(KyvdtrFileHost& host, const std::wstring& name, bool remove_on_exists, bool copy) {
    ivra::log_debug(owner, L"rename_to_bk %ls remove_on_exists=%d ...", name, remove_on_exists);
    Place at;
    std::string aside;
    const bool placed = place_beside(host.destination(), path_, name, at, aside);
    pf::FileStatus status;
    if (placed && at.directory->status(aside, status, false) == 0) {
        ivra::log_debug(owner, L"rename_to_bk move_to_found.");
        if (!remove_on_exists) {
            ivra::log_info(owner,
                           L"Renaming a file to be overwritten was skipped since the destination exists (from=%ls, "
                           L"to=%ls).",
                           path_, name);
            ivra::log_debug(owner, L"rename_to_bk skipped [no_need_delete_on_exists].");
            return false;
        }
        // Removes a whole tree, as the entry under the backup name may be a folder, which a file
        // could not replace by renaming.
        if (at.directory->remove_tree(aside) != 0) {
            ivra::log_info(owner,
                           L"Removing the previous file to make backup by renaming was failed (from=%ls, to=%ls).",
                           path_, name);
            ivra::log_debug(owner, L"rename_to_bk skipped [could_not_be_deleted].");
            return false;
        }
    }
    // A name that could not be placed beside the entry ends here too and is logged like a failed
    // move.
    if (!placed || !move_or_copy(at, *at.directory, aside, copy)) {
        ivra::log_info(owner, L"Renaming a file to be overwritten was failed (from=%ls, to=%ls).", path_, name);
        ivra::log_debug(owner, L"rename_to_bk skipped [could_not_be_moved].");
        return false;
    }
    host.note_backup(name);
    ivra::log_debug(owner, L"rename_to_bk done.");
    return true;
}

// Moves the entry into a backup folder beside it: "/dst/a/f.txt" with backup_dir "bk" goes to
// "/dst/a/bk/f.txt". An entry below the destination and the destination itself take different ways
// there.
bool KyvdtrFile::move_to_backup_dir(KyvdtrFileHost& host, bool copy, std::wstring* why) {
    const std::wstring place = parent_of(path_) + L"/" + backup_dir + L"/";
    // Below the destination, the backup folder beside the entry is reached from the destination's directory.
    const auto* destination = host.destination();
    const auto own = checked(relative_path);
    if (destination != nullptr && own && !own->is_root() && destination->join(*own) == normalized_path()) {
        const std::wstring& mine = own->relative();
        const auto slash = mine.find_last_of(L'/');
        // Keeps the trailing slash, so "a/f.txt" gives "a/" and the target "a/bk/f.txt", and a
        // file at the top gives an empty folder and "bk/f.txt".
        const std::wstring folder = slash == std::wstring::npos ? L"" : mine.substr(0, slash + 1);
        const auto target = checked(folder + backup_dir + L"/" + name_of(mine));
        if (!target) return false;
        // Access is asked only when the folder would have to be made.
        if (!exists_no_follow(place) && host.check_backup_access(place) != Reason::none) return false;
        // The folder is noted before the move, so the host knows of it even if the move fails.
        host.note_backup(trim_place(place));
        const bool done = move_below_destination(*destination, path_, *target, copy, why);
        if (!done) {
            ivra::log_info(
                owner, L"Moving a file to be overwritten to one in a backup directory was failed (from=%ls, to=%ls).",
                path_, place + name_of(path_));
        }
        return done;
    }
    // The destination itself (a file the user named): the backup folder beside it, reached from its directory.
    Place at;
    int error = 0;
    if (!place_entry(destination, path_, at, error)) return false;
    if (!exists_no_follow(place) && host.check_backup_access(place) != Reason::none) return false;
    const pf::DirectoryHandle folder = at.directory->open_path(to_utf8(trim_place(backup_dir)), true, 0777, error);
    if (!folder.valid()) {
        ivra::log_info(owner,
                       L"Making a backup directory to which a file will be moved was failed (%ls, backup_dir=%ls).",
                       path_, place);
        // These errors mean a link or something other than a folder on the way. Filling `why`
        // makes make_backup raise access_denied instead of an abort.
        if (why != nullptr && (error == ELOOP || error == ENOTDIR)) *why = way_refused;
        return false;
    }
    host.note_backup(trim_place(place));
    const std::wstring target = place + name_of(path_);
    const bool done = move_or_copy(at, folder, at.name, copy);
    if (!done) {
        ivra::log_info(owner,
                       L"Moving a file to be overwritten to one in a backup directory was failed (from=%ls, to=%ls).",
                       path_, target);
    }
    return done;
}

// Moves an entry into one backup folder for the whole destination and keeps its relative place
// there: with the base "/dst/bk" and the suffix "~", "a/f.txt" goes to "/dst/bk/a/f.txt~". It
// works on its arguments alone, so it also serves entries that are to be removed.
bool KyvdtrFile::move_to_backup_dir_on_varsk_compat(const std::wstring& entry, const std::wstring& relative,
                                                    bool removing, const KyvdtrDestination& destination,
                                                    KyvdtrFileHost& host, const std::wstring& backup_directory,
                                                    const std::wstring& suffix, bool copy, std::wstring* why) {
    const bool dir = is_real_directory(entry);
    ivra::log_debug(owner, L"move_to_backup_dir_on_varsk_compat move_file_or_dir_for_backup [%ls] (dir=%d, %ls, %ls).",
                    removing ? L"to be removed" : L"to be overwritten", dir, entry, relative);
    Place at;
    int error = 0;
    // A folder to be removed gets no backup: it is deleted with all it holds, and that result is
    // returned.
    if (removing && dir)
        return destination.place_of(entry, at, error) == Reason::none && at.directory->remove_tree(at.name) == 0;
    std::wstring base;
    if (!backup_directory.empty() && backup_directory.front() == L'/') {
        base = backup_directory;
    } else {
        // A relative backup folder lies in the destination if that is a directory, and beside it
        // if it is a file: "bk" gives "/dst/bk" for both "/dst" and the file "/dst/f".
        base = (destination.is_dir() ? destination.root() : parent_of(destination.root())) + L"/" + backup_directory;
    }
    // The backup keeps the entry's place below the destination: a relative path, never the full one. The
    // destination itself (a file copied onto a file) keeps its own name there.
    std::optional<session::KyvdPeerPath> safe;
    try {
        safe = session::KyvdPeerPath::from_peer(relative);
        if (safe->is_root() && trim_place(entry) == trim_place(destination.root()))
            safe = session::KyvdPeerPath::from_peer(name_of(entry));
    } catch (const KyvdException&) {
        return false;
    }
    // A path that still names the root has no name to store the backup under.
    if (safe->is_root()) return false;
    const std::wstring target = base + L"/" + safe->relative() + suffix;
    // Logs and returns false, so that it can stand behind || in the return statements below.
    const auto failed = [&] {
        ivra::log_info(owner, L"Moving a file %ls into a backup directory was failed (from=%ls, to=%ls).",
                       removing ? L"to be removed" : L"to be overwritten", entry, target);
        return false;
    };
    // A backup folder below the destination is reached from the destination's directory, as what is received,
    // however the user named it ("bk", "/dst/bk", "../dst/bk"): what the server sent may lie on its way.
    if (const auto below = destination.is_dir() ? destination.below(base) : std::nullopt) {
        if (!exists_no_follow(base) && host.check_backup_access(base) != Reason::none) return false;
        // The joined path is checked once more as a whole, because the suffix has become part of
        // its last name.
        const auto to = checked(below->relative() + L"/" + safe->relative() + suffix);
        return (to && move_below_destination(destination, entry, *to, copy, why)) || failed();
    }
    // The user's own folder elsewhere is reached by its path; what lies below it is reached from its directory,
    // through no link: a link there is a backup of a link, never a way elsewhere.
    if (!ivra::IvraFile(base).exists()) {
        if (host.check_backup_access(base) != Reason::none) return false;
        if (!ivra::IvraFile(base).mkdirs()) {
            ivra::log_info(owner,
                           L"Making a backup directory to which a file will be moved was failed (%ls, backup_dir=%ls).",
                           entry, base);
            return false;
        }
    }
    const pf::DirectoryHandle top = pf::DirectoryHandle::open(to_utf8(base), error);
    const std::wstring& below = safe->relative();
    const auto slash = below.find_last_of(L'/');
    pf::DirectoryHandle folder;
    // "a/f.txt" needs the folder "a" below the base, while "f.txt" goes into the base itself. If
    // the base could not be opened, this step is skipped and `error` keeps the cause from opening
    // it.
    if (top.valid() && slash != std::wstring::npos)
        folder = top.open_path(to_utf8(below.substr(0, slash)), true, 0777, error);
    const pf::DirectoryHandle& into = slash == std::wstring::npos ? top : folder;
    if (!into.valid()) {
        ivra::log_info(owner,
                       L"Making a parent directory of a file on the backup directory to which a file will be moved was "
                       L"failed (%ls, parent_dir=%ls).",
                       entry, parent_of(target));
        if (why != nullptr && (error == ELOOP || error == ENOTDIR)) *why = way_refused;
        return false;
    }
    // The entry is placed last, once the folder for its backup is open.
    if (destination.place_of(entry, at, error) != Reason::none) return failed();
    return move_or_copy(at, into, to_utf8(name_of(target)), copy) || failed();
}

// Finds the directory and name of an entry, from the destination where there is one and by its
// plain path otherwise, and turns both outcomes into a bool.
bool place_entry(const KyvdtrDestination* destination, const std::wstring& entry, KyvdtrDestination::Place& place,
                 int& error) {
    if (destination == nullptr) return KyvdtrDestination::place_by_path(entry, place, error);
    return destination->place_of(entry, place, error) == Reason::none;
}

// Accepts a new name only in the entry's own directory, so that one directory handle serves both
// names: "/dst/f~" is accepted for "/dst/f", "/dst/x/f" is not. `aside` receives the bare name and
// is set only on success.
bool place_beside(const KyvdtrDestination* destination, const std::wstring& entry, const std::wstring& renamed,
                  KyvdtrDestination::Place& place, std::string& aside) {
    int error = 0;
    if (parent_of(renamed) != parent_of(trim_place(entry)) || !place_entry(destination, entry, place, error))
        return false;
    aside = to_utf8(name_of(renamed));
    return true;
}

}  // namespace kyv::driver::transfer::responder
