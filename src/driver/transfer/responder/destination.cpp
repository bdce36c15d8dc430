/*
 * Decides where entries may land below one root, and holds directory attributes until they can be
 * applied. A path is judged either as text with link look-ups (check) or by walking open directory
 * handles from the root (reach); both consult the same records of links made and removed. A
 * journal of serial numbers tells a caller whether an earlier look at a path is stale. Attributes
 * wait in a map by path until on_mkdirs finds their directory made; widened modes and times are
 * then kept for on_writing_finished, which must therefore run after the last entry is written.
 */
#include "driver/transfer/responder/destination.h"

#include <sys/stat.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>

#include "base/exception.h"
#include "base/file.h"
#include "platform/filesystem.h"
#include "runtime/exception.h"
#include "runtime/file.h"
#include "runtime/log.h"
#include "runtime/strings.h"
#include "runtime/text.h"

namespace kyv::driver::transfer::responder {

namespace {
namespace pf = ivra::platform;
using ivra::text::to_utf8;

// Gives the one spelling under which paths are compared and used as keys: "/d/a/" and "/d/a/."
// both become "/d/a", while "/" stays as it is. The result points into the argument's characters,
// so it must not outlive them.
std::wstring_view without_tail_view(std::wstring_view path) {
    while (path.size() > 1 && path.back() == L'/') path.remove_suffix(1);
    if (path.size() > 2 && path.ends_with(L"/.")) path.remove_suffix(2);
    return path;
}

// Whether an element of `path` is "..". A path holds few dots, and fewer pairs of them, so the pairs are looked for
// rather than the separators.
bool has_parent_step(std::wstring_view path) {
    // The search resumes one character on, so overlapping pairs are seen too. In "/d/a/../b" the
    // pair at 5 has "/" on both sides and counts; "/d/a..b" and "/d/..." hold no such element. A
    // pair at position 0 does not count, as paths here start with "/".
    for (auto at = path.find(L".."); at != std::wstring_view::npos; at = path.find(L"..", at + 1)) {
        if (at > 0 && path[at - 1] == L'/' && (at + 2 == path.size() || path[at + 2] == L'/')) return true;
    }
    return false;
}

std::wstring without_tail(const std::wstring& path) {
    return std::wstring(without_tail_view(path));
}

// A path whose status cannot be read, a missing one included, counts as no link.
bool is_link(const std::wstring& path) {
    pf::FileStatus status;
    return pf::link_status(to_utf8(path), status) == 0 && S_ISLNK(status.mode);
}

// A directory whose received mode shuts its owner out would refuse the entries still to come: the owner keeps
// rwx until the directory's closing record, or the end of the writing, applies the mode for good. The mode it
// received, when it was widened.
std::optional<std::uint32_t> keep_owner_access(const KyvdtrDestination::Place& at) {
    // A received mode of 0555 lacks the owner's write bit, so the directory is set to 0755 and
    // 0555 is returned for later; 0750 already has rwx for the owner and gives nothing. The mask
    // 07777 keeps the set-id and sticky bits and drops the file type. When the change fails,
    // nothing is returned, since there is nothing to put back.
    pf::FileStatus status;
    if (at.directory->status(at.name, status, false) != 0 || !S_ISDIR(status.mode)) return std::nullopt;
    if ((status.mode & 0700) == 0700) return std::nullopt;
    if (at.directory->change_mode(at.name, (status.mode & 07777) | 0700) != 0) return std::nullopt;
    return status.mode & 07777;
}

// The times among the switches, as a directory's closing record applies them.
AttributeApplyOptions times_of(const AttributeApplyOptions& switches) {
    // `all` is turned into `ts` here, so a caller that asks any_time about the result gets true
    // for it without knowing about `all`.
    return {.ts = switches.all || switches.ts, .mt = switches.mt, .at = switches.at, .ct = switches.ct};
}

bool any_time(const AttributeApplyOptions& times) {
    return times.ts || times.mt || times.at || times.ct;
}

// write_fattr passes these lists by reference where the rules hold a null pointer; being static,
// they stay valid for any caller.
const KyvuUnixOwnerMapList& no_owner_maps() {
    static const KyvuUnixOwnerMapList list;
    return list;
}
const KyvuUnixGroupMapList& no_group_maps() {
    static const KyvuUnixGroupMapList list;
    return list;
}
const KyvuUnixModeModifierList& no_modifiers() {
    static const KyvuUnixModeModifierList list;
    return list;
}
}  // namespace

// root_ is built from the member path_, as the argument has been moved from by then. This relies
// on path_ being declared before root_ in the class.
KyvdtrDestination::KyvdtrDestination(std::wstring path) : path_(std::move(path)), root_(without_tail(path_)) {}

bool KyvdtrDestination::is_above_root(const std::wstring& path) const {
    // With the root "/d/in", "/d" is above it because the root goes on with "/" at position 2,
    // while "/d/i" is a mere prefix of the name and is not. "/" needs its own case, since the
    // character after it in the root belongs to a name. The root itself is not above itself.
    const std::wstring folder = without_tail(path);
    if (folder.empty() || folder.size() >= root_.size() || !root_.starts_with(folder)) return false;
    return folder == L"/" || root_[folder.size()] == L'/';
}

bool KyvdtrDestination::exists() const {
    return ivra::IvraFile(path_).exists(true);
}

bool KyvdtrDestination::is_dir() const {
    return ivra::IvraFile(path_).is_dir();
}

std::wstring KyvdtrDestination::join(const session::KyvdPeerPath& below) const {
    const std::wstring& relative = below.relative();
    if (relative.empty()) return root_;
    // A root of "/" already ends in the separator; adding another would give "//a", which would
    // not match the keys of the link sets and the journal.
    return root_ == L"/" ? L"/" + relative : root_ + L"/" + relative;
}

Reason KyvdtrDestination::check_entry(const std::wstring& path, bool replaces_final, std::wstring* why) const {
    return check(path, replaces_final, false, why);
}

Reason KyvdtrDestination::check_entry_in_reached(const std::wstring& path) const {
    return check(path, false, true, nullptr);
}

Reason KyvdtrDestination::check(const std::wstring& path, bool replaces_final, bool parent_reached,
                                std::wstring* why) const {
    const std::wstring_view trimmed = without_tail_view(path);
    // A copy is made only when a tail was cut off; otherwise `entry` refers straight to the
    // argument.
    const std::wstring tailless = trimmed.size() != path.size() ? std::wstring(trimmed) : std::wstring();
    const std::wstring& entry = trimmed.size() != path.size() ? tailless : path;
    const auto refuse = [&](std::wstring cause) {
        if (why != nullptr) *why = L"Access denied: " + std::move(cause);
        return Reason::access_denied;
    };
    const bool root_is_top = root_.size() == 1 && root_[0] == L'/';
    // The text test comes before any look at the disk. The character after the root must be "/":
    // with the root "/d/in", "/d/inbox" shares the prefix but has "b" there and is refused. An
    // element ".." is refused wherever it stands, as it could climb out again after a matching
    // prefix.
    if (!KyvdUtility::include_path_under_dir_tree(entry, root_) ||
        (entry.size() > root_.size() && !root_is_top && entry[root_.size()] != L'/') || has_parent_step(entry)) {
        return refuse(L"outside the destination");
    }
    // A directory reached from the root's handle was reached through no refused link: only the final element is
    // left to check.
    std::size_t at = root_is_top ? 0 : root_.size();
    if (const auto last = entry.rfind(L'/'); parent_reached && last != std::wstring::npos) at = std::max(at, last);
    // For the root "/d" and the entry "/d/a/b", `at` starts at 2, the prefix "/d/a" is looked at,
    // and then no further "/" is found, so "b" is handled as the final element. An entry equal to
    // the root never enters the loop and is allowed.
    while (at < entry.size()) {
        const auto next = entry.find(L'/', at + 1);
        if (next == std::wstring::npos) {
            // The recorded set is asked before the disk, so an ordinary entry costs no status
            // call. A recorded link that has since been replaced by something else no longer
            // refuses the path.
            if (!replaces_final && is_link_made(entry) && is_link(entry)) {
                ivra::log_info(class_name, L"A path through a link made by this transfer was refused (%ls).", entry);
                return refuse(L"a link made by this transfer");
            }
            break;
        }
        const std::wstring prefix = entry.substr(0, next);
        // A name recorded as a removed link is refused even when a real directory stands there
        // now, so the answer does not depend on whether the deletion or the entry came first.
        if ((is_link(prefix) && !may_follow(prefix)) || is_link_removed(prefix)) {
            ivra::log_info(class_name, L"A path through a symbolic link was refused (%ls).", entry);
            return refuse(L"a path through the symbolic link " +
                          prefix.substr(std::min(prefix.size(), root_.size() + 1)));
        }
        at = next;
    }
    return Reason::none;
}

bool KyvdtrDestination::may_follow(const std::wstring& link) const {
    // A link of this run is refused before its target is looked at. A link whose target is missing
    // or is not a directory is not followed either.
    if (!keep_dirlinks_ || is_link_made(link)) return false;
    pf::FileStatus status;
    return pf::file_status(to_utf8(link), status) == 0 && S_ISDIR(status.mode);
}

bool KyvdtrDestination::keeps_as_directory(const std::wstring& path) const {
    const std::wstring entry = without_tail(path);
    pf::FileStatus status;
    return pf::link_status(to_utf8(entry), status) == 0 && S_ISLNK(status.mode) && may_follow(entry);
}

void KyvdtrDestination::note_tree_changed() const {
    generation_.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(journal_mutex_);
    // Raising the floor to a new serial makes every earlier mark stale without touching the maps:
    // with serial_ at 7, a mark of 7 counts as changed once this sets both to 8, while a mark of 8
    // taken afterwards does not.
    floor_ = ++serial_;
}

void KyvdtrDestination::note_changed(const std::wstring& path, bool deep) const {
    const std::wstring_view view = without_tail_view(path);
    // The folders above the root hold no entry of this run, and nothing looks at them through the journal.
    const std::size_t floor = view.starts_with(root_) ? std::max<std::size_t>(root_.size(), 1) : 1;
    std::lock_guard lock(journal_mutex_);
    const std::uint64_t serial = ++serial_;
    // Emptying the maps loses what was noted, so the floor moves to the present serial and all
    // earlier marks count as changed. That covers the change at hand as well, hence the return
    // without noting it. The remembered element pointers must be reset together with the maps, or
    // they would point at destroyed entries.
    if (own_.size() + inner_.size() + deep_.size() >= journal_capacity) {
        own_.clear();
        inner_.clear();
        deep_.clear();
        last_own_ = nullptr;
        last_inner_.fill(nullptr);
        floor_ = serial;
        return;
    }
    // `last`, when given, is the entry that the previous note at this place took: the same path is noted again
    // without a lookup (the elements of a map stay where they are while others come and go).
    const auto note = [serial](Journal& journal, std::wstring_view path, Journal::value_type** last) {
        if (last != nullptr && *last != nullptr && (*last)->first == path) {
            (*last)->second = serial;
            return;
        }
        auto found = journal.find(path);
        if (found != journal.end()) {
            found->second = serial;
        } else {
            found = journal.emplace(std::wstring(path), serial).first;
        }
        if (last != nullptr) *last = &*found;
    };
    std::size_t depth = 0;
    // Walks up from the nearest folder: for "/d/a/b/f" under the root "/d" it notes "/d/a/b",
    // "/d/a" and "/d", then stops. Only the first four levels have a remembered element; folders
    // further up are looked up by hash.
    for (auto slash = view.rfind(L'/'); slash != std::wstring_view::npos && slash >= floor;
         slash = view.rfind(L'/', slash - 1), ++depth) {
        note(inner_, view.substr(0, slash), depth < last_inner_.size() ? &last_inner_[depth] : nullptr);
    }
    if (deep) note(deep_, view, nullptr);
    note(own_, view, &last_own_);
}

std::uint64_t KyvdtrDestination::change_mark() const {
    std::lock_guard lock(journal_mutex_);
    // A change made while the caller is still looking gets a greater serial than this mark, so a
    // mark taken before the look cannot miss it.
    return serial_;
}

bool KyvdtrDestination::changed_since(const std::wstring& path, std::uint64_t mark) const {
    const std::wstring_view entry = without_tail_view(path);
    std::lock_guard lock(journal_mutex_);
    if (serial_ == mark) return false;
    // Marks older than the floor have lost their history and are answered as changed, which at
    // worst costs the caller another look.
    if (floor_ > mark) return true;
    auto after = [mark](const Journal& map, std::wstring_view key) {
        const auto found = map.find(key);
        return found != map.end() && found->second > mark;
    };
    if (after(own_, entry) || after(inner_, entry)) return true;
    if (deep_.empty()) return false;
    // Starts at the parent, because a deep change at the entry itself is also in own_. If "/d/a"
    // was noted deep with serial 6, a look at "/d/a/b" taken at mark 5 is stale; had the note not
    // been deep, the look would still hold.
    for (auto slash = entry.rfind(L'/'); slash != std::wstring::npos && slash > 0;
         slash = entry.rfind(L'/', slash - 1)) {
        if (after(deep_, entry.substr(0, slash))) return true;
    }
    return false;
}

void KyvdtrDestination::note_link_made(const std::wstring& path) {
    std::lock_guard lock(mutex_);
    made_links_.insert(without_tail(path));
}

std::size_t KyvdtrDestination::PathHash::operator()(std::wstring_view path) const noexcept {
    // The length is given in bytes, not characters. Stored keys and looked-up views pass through
    // this same function, so equal paths hash alike whichever form they come in.
    return XXH3_64bits(path.data(), path.size() * sizeof(wchar_t));
}

bool KyvdtrDestination::is_link_made(const std::wstring& path) const {
    std::lock_guard lock(mutex_);
    // The test for an empty set spares building the trimmed copy of the path.
    return !made_links_.empty() && made_links_.contains(without_tail(path));
}

void KyvdtrDestination::note_link_removed(const std::wstring& path) const {
    std::lock_guard lock(mutex_);
    removed_links_.insert(without_tail(path));
}

bool KyvdtrDestination::is_link_removed(const std::wstring& path) const {
    std::lock_guard lock(mutex_);
    return !removed_links_.empty() && removed_links_.contains(without_tail(path));
}

std::shared_ptr<const pf::DirectoryHandle> KyvdtrDestination::root_handle(bool make, int& error) const {
    std::lock_guard lock(mutex_);
    error = 0;
    // Once opened, the handle is kept and later calls do not resolve root_ again, so everything
    // reached afterwards starts from the same directory. A failed open is not remembered: a later
    // call with `make` can still create the root. The lock is held throughout, so two callers
    // cannot both make it.
    if (root_handle_) return root_handle_;
    auto handle = pf::DirectoryHandle::open(to_utf8(root_), error);
    if (!handle.valid() && make && (error == ENOENT) && ivra::IvraFile(root_).mkdirs()) {
        handle = pf::DirectoryHandle::open(to_utf8(root_), error);
    }
    if (!handle.valid()) return nullptr;
    root_handle_ = std::make_shared<const pf::DirectoryHandle>(std::move(handle));
    return root_handle_;
}

Reason KyvdtrDestination::reach(const session::KyvdPeerPath& below, bool make, Place& place, std::wstring* made,
                                int& error) const {
    const Reason failed = make ? Reason::directory_not_created : Reason::file_not_found;
    error = 0;
    if (below.is_root()) {
        // The destination itself, named by the user: reached by its own path.
        return place_by_path(root_, place, error) ? Reason::none : failed;
    }
    auto directory = root_handle(make, error);
    if (!directory) return failed;
    const auto elements = below.elements();
    std::wstring walked = root_;
    // Stops before the last element, which is left for the caller to look at. For "a/b/c" under
    // "/d" the walk opens "/d/a" and "/d/a/b", and the place becomes the handle of the latter with
    // the name "c".
    for (std::size_t i = 0; i + 1 < elements.size(); ++i) {
        const std::string name = to_utf8(elements[i]);
        if (walked != L"/") walked += L'/';
        walked += elements[i];
        if (is_link_removed(walked)) {
            ivra::log_info(class_name, L"A path through a symbolic link was refused (%ls).", walked);
            return Reason::access_denied;
        }
        auto next = directory->open_directory(name, false, error);
        // Opening a link without following it can fail with either error, and a plain file gives
        // ENOTDIR too. The status tells them apart: a link is refused or followed by the rule,
        // while a plain file falls through to the general failure with its errno value.
        if (!next.valid() && (error == ELOOP || error == ENOTDIR)) {
            pf::FileStatus status;
            if (directory->status(name, status, false) == 0 && S_ISLNK(status.mode)) {
                if (!may_follow(walked)) {
                    ivra::log_info(class_name, L"A path through a symbolic link was refused (%ls).", walked);
                    return Reason::access_denied;
                }
                next = directory->open_directory(name, true, error);
            }
        }
        if (!next.valid() && error == ENOENT && make) {
            const int made_error = directory->make_directory(name, 0777);
            // EEXIST means that someone else made the name since the failed open; it is used, but
            // not reported in `made`. The new open again follows no link, so a link that appeared
            // there in the meantime is not entered.
            if (made_error == 0 || made_error == EEXIST) {
                if (made_error == 0 && made != nullptr) *made = walked;
                next = directory->open_directory(name, false, error);
            } else {
                error = made_error;
            }
        }
        if (!next.valid()) return failed;
        directory = std::make_shared<const pf::DirectoryHandle>(std::move(next));
    }
    place.directory = std::move(directory);
    place.name = to_utf8(elements.back());
    place.parent = walked;
    return Reason::none;
}

Reason KyvdtrDestination::place_of(const std::wstring& entry, Place& place, int& error) const {
    error = 0;
    const std::wstring path = without_tail(entry);
    if (path == root_) return reach(session::KyvdPeerPath(), false, place, nullptr, error);
    // `head` is where the part below the root begins: 3 for "/d", so "/d/a/b" leaves "a/b", and 1
    // for "/". The test of the character before it refuses siblings such as "/dx/a".
    const std::size_t head = root_ == L"/" ? 1 : root_.size() + 1;
    if (path.size() <= head || !path.starts_with(root_) || path[head - 1] != L'/') return Reason::access_denied;
    std::optional<session::KyvdPeerPath> below;
    try {
        below = session::KyvdPeerPath::from_peer(std::wstring_view(path).substr(head));
    } catch (const KyvdException&) {
        return Reason::access_denied;
    }
    // The root was answered above, so a remainder that turns out to name the root again is not
    // taken as an entry.
    if (below->is_root()) return Reason::access_denied;
    return reach(*below, false, place, nullptr, error);
}

std::optional<session::KyvdPeerPath> KyvdtrDestination::below(const std::wstring& folder) const {
    const std::wstring top = ivra::IvraFile(root_).get_normalized_absolute_path();
    const std::wstring place = without_tail(ivra::IvraFile(folder).get_normalized_absolute_path());
    if (place == top) return session::KyvdPeerPath();
    // The added "/" keeps "/dx" from passing as a folder below "/d".
    const std::wstring prefix = top.ends_with(L'/') ? top : top + L"/";
    if (!place.starts_with(prefix)) return std::nullopt;
    try {
        return session::KyvdPeerPath::from_peer(std::wstring_view(place).substr(prefix.size()));
    } catch (const KyvdException&) {
        return std::nullopt;
    }
}

std::shared_ptr<const pf::DirectoryHandle> KyvdtrDestination::open_folder(const session::KyvdPeerPath& below, bool make,
                                                                          int& error) const {
    auto root = root_handle(make, error);
    if (!root || below.is_root()) return root;
    auto folder = root->open_path(to_utf8(below.relative()), make, 0777, error);
    if (!folder.valid()) return nullptr;
    return std::make_shared<const pf::DirectoryHandle>(std::move(folder));
}

int KyvdtrDestination::remove_folder(const session::KyvdPeerPath& below) const {
    // The root has no parent within the tree from which it could be removed. For other folders the
    // parent is opened and the last element removed by name in it.
    if (below.is_root()) return EINVAL;
    int error = 0;
    const auto folder = open_folder(below.parent(), false, error);
    return folder ? folder->remove_directory(to_utf8(below.elements().back())) : error;
}

bool KyvdtrDestination::place_by_path(const std::wstring& entry, Place& place, int& error) {
    const std::wstring path = without_tail(entry);
    const auto slash = path.find_last_of(L'/');
    // A bare name lies in the working folder ".", and "/x" lies in "/"; "/d/in" gives the parent
    // "/d" and the name "in". The parent is opened by its whole path, so the link rules of reach
    // take no part here.
    const std::wstring parent = slash == std::wstring::npos ? L"." : (slash == 0 ? L"/" : path.substr(0, slash));
    auto handle = pf::DirectoryHandle::open(to_utf8(parent), error);
    if (!handle.valid()) return false;
    place.directory = std::make_shared<const pf::DirectoryHandle>(std::move(handle));
    place.name = to_utf8(slash == std::wstring::npos ? path : path.substr(slash + 1));
    place.parent = parent;
    return true;
}

std::unique_ptr<KyvdtrDirectory> KyvdtrDirectory::create_inst(const std::wstring& base, const std::wstring& relative) {
    auto directory = std::make_unique<KyvdtrDirectory>();
    std::wstring path = relative.empty() ? base : (base.ends_with(L'/') ? base + relative : base + L"/" + relative);
    // Trimmed as the maps' look-ups trim their argument, so that take finds the entry under either
    // spelling.
    directory->path_ = without_tail(path);
    directory->relative_path = relative;
    ivra::log_debug(class_name, L"create_inst path=%ls, base=%ls, relative=%ls", directory->path_, base, relative);
    return directory;
}

void KyvdtrDirectory::write_fattr(const DirectoryAttributeRules& rules, const KyvdtrDestination::Place* at) const {
    if (attr_type == 0 || attr_bytes.empty()) {
        ivra::log_debug(class_name, L"write_fattr skipped [not_given].");
        return;
    }
    ivra::log_debug(class_name, L"write_fattr %u, %u, %p, %ls", attr_type, static_cast<unsigned>(attr_bytes.size()),
                    static_cast<const void*>(attr_bytes.data()), path_);
    try {
        bool applied_mode = false;
        // Must stay alive until mod_fattr returns, as the call receives a pointer to it. Without
        // `at` that pointer is null and the directory is named by its path alone.
        const std::optional<KyvdUtility::EntryIn> in =
            at != nullptr ? std::optional<KyvdUtility::EntryIn>({*at->directory, at->name, nullptr}) : std::nullopt;
        KyvdUtility::mod_fattr(*KyvFile::create(path_), attr_type, attr_bytes, rules.options,
                               rules.owner_maps ? *rules.owner_maps : no_owner_maps(),
                               rules.group_maps ? *rules.group_maps : no_group_maps(), rules.map_flag,
                               rules.modifiers ? *rules.modifiers : no_modifiers(), true, applied_mode,
                               in ? &*in : nullptr);
    } catch (const ivra::IvraRuntimeException& e) {
        // Rethrown as the driver's own exception type, which is what the callers that go on after
        // a failure catch.
        throw KyvdException(std::wstring(class_name), e, Reason::none);
    }
}

void KyvdtrDirectoryMap::put(std::unique_ptr<KyvdtrDirectory> directory) {
    if (!directory) throw ivra::IvraNullPointerException(L"_kyv::driver::transfer::responder::KyvdtrDirectoryMap");
    std::lock_guard lock(mutex_);
    const std::wstring key = directory->get_path();
    // try_emplace leaves its argument unmoved when the key is already present, so `directory`
    // still holds the newcomer below and its attributes can be taken over. After an insertion it
    // is empty, which is why `added` is tested first.
    auto [at, added] = map_.try_emplace(key, std::move(directory));
    // The first entry stays; one that came without attributes (the destination's own, put when the copy makes
    // it) takes those of the entry that brings them.
    if (!added && at->second->attr_bytes.empty() && directory && !directory->attr_bytes.empty()) {
        at->second->attr_type = directory->attr_type;
        at->second->attr_bytes = std::move(directory->attr_bytes);
    }
}

std::unique_ptr<KyvdtrDirectory> KyvdtrDirectoryMap::take(const std::wstring& path) {
    std::lock_guard lock(mutex_);
    auto found = map_.find(without_tail(path));
    if (found == map_.end()) return nullptr;
    auto directory = std::move(found->second);
    map_.erase(found);
    return directory;
}

std::size_t KyvdtrDirectoryMap::size() const {
    std::lock_guard lock(mutex_);
    return map_.size();
}

void KyvdtrDirectoryModifier::enable(const KyvdtrDestination* destination, DirectoryAttributeRules rules,
                                     bool modify_destination, bool disabled_storage) {
    std::lock_guard lock(mutex_);
    destination_ = destination;
    rules_ = rules;
    modify_destination_ = modify_destination;
    disabled_storage_ = disabled_storage;
}

void KyvdtrDirectoryModifier::put(std::unique_ptr<KyvdtrDirectory> directory) {
    std::lock_guard lock(mutex_);
    // The modifier's lock is held while the map takes its own. The map never calls back into the
    // modifier, so the two locks are always taken in this order.
    if (destination_ == nullptr || disabled_storage_ || !directory) return;
    ivra::log_debug(class_name, L"put dir_modifier pushed %ls", directory->get_path());
    map_.put(std::move(directory));
}

std::unique_ptr<KyvdtrDirectory> KyvdtrDirectoryModifier::take(const std::wstring& path) {
    std::lock_guard lock(mutex_);
    // The closing record is about to set the mode, so the one kept for the end is forgotten. The
    // entry in dated_ stays, since later writes may still move the directory's times.
    opened_.erase(without_tail(path));
    return map_.take(path);
}

void KyvdtrDirectoryModifier::on_writing_finished() {
    std::lock_guard lock(mutex_);
    // The directory at `path` as it is now, reached through no link.
    const auto directory_at = [&](const std::wstring& path, KyvdtrDestination::Place& place) {
        pf::FileStatus status;
        int error = 0;
        return destination_ != nullptr && destination_->place_of(path, place, error) == Reason::none &&
               place.directory->status(place.name, status, false) == 0 && S_ISDIR(status.mode);
    };
    // A path sorts after its own prefixes, so walking backwards visits "/d/a/b" before "/d/a". The
    // other way round, a parent that got a mode without owner access could bar the way to its
    // children. A directory that is gone, or is no longer one, is skipped.
    for (auto at = opened_.rbegin(); at != opened_.rend(); ++at) {
        KyvdtrDestination::Place place;
        if (!directory_at(at->first, place)) continue;
        ivra::log_debug(class_name, L"restore_modes %ls %o", at->first, at->second);
        place.directory->change_mode(place.name, at->second);
    }
    opened_.clear();
    // A directory that its closing record gave its times already gets the same times again.
    DirectoryAttributeRules times = rules_;
    // Narrowed to the times, so a mode or owner that a closing record has set is not applied a
    // second time.
    times.options = times_of(rules_.options);
    for (auto at = dated_.rbegin(); at != dated_.rend(); ++at) {
        KyvdtrDestination::Place place;
        if (!directory_at(at->first, place)) continue;
        ivra::log_debug(class_name, L"on_writing_finished times %ls", at->first);
        try {
            at->second->write_fattr(times, &place);
        } catch (const KyvdException& e) {
            // One directory that fails must not keep the rest from getting their times.
            ivra::log_caught(class_name, e);
        }
    }
    dated_.clear();
}

void KyvdtrDirectoryModifier::on_mkdirs(const std::wstring& created) {
    std::lock_guard lock(mutex_);
    if (destination_ == nullptr || disabled_storage_) return;
    const std::wstring& dest = destination_->root();
    ivra::log_debug(class_name, L"on_mkdirs dest %ls", dest);
    std::wstring level = without_tail(created);
    ivra::log_debug(class_name, L"on_mkdirs targert %ls", level);
    // Climbs from the new directory to the root: for "/d/a/b" under "/d" it visits "/d/a/b",
    // "/d/a" and "/d". Levels without a pending entry are passed over, and the root's own entry is
    // used only with modify_destination_.
    for (;;) {
        const bool is_destination = level == dest;
        if (is_destination) {
            ivra::log_debug(class_name, L"on_mkdirs hit %ls", level);
            if (!modify_destination_) break;
        }
        // Taken out before the checks that follow, so an entry is used up even when nothing is
        // applied because `preserve` is off or the path is no directory.
        if (auto entry = map_.take(level)) {
            const ivra::IvraFile file(level);
            const bool exists = file.exists(true);
            const bool dir = exists && file.is_dir(true);
            ivra::log_debug(class_name, L"on_mkdirs modify_dir_fattrs at %ls, exists=%d, dir=%d", level, exists, dir);
            if (dir && rules_.preserve) {
                try {
                    // Changed from the directory that holds it, as what is received; one that cannot be reached
                    // so (a link on the way) keeps what it has.
                    KyvdtrDestination::Place place;
                    int error = 0;
                    if (destination_->place_of(level, place, error) == Reason::none) {
                        entry->write_fattr(rules_, &place);
                        // Comes after the attributes, as it is their mode that may shut the owner
                        // out. The entry is moved into dated_ last, because write_fattr still
                        // needs it before that.
                        if (const auto mode = keep_owner_access(place)) opened_[level] = *mode;
                        if (any_time(times_of(rules_.options))) dated_[level] = std::move(entry);
                    } else {
                        ivra::log_info(class_name, L"The attributes of a directory were not applied (%ls).", level);
                    }
                } catch (const KyvdException& e) {
                    // The runtime error that writing the attributes met, carried.
                    ivra::log_caught(class_name, e);
                    // A failure at the destination itself is passed on to the caller; at a
                    // directory below it, the failure is logged and the climb goes on.
                    if (is_destination) throw;
                } catch (const ivra::IvraRuntimeException& e) {
                    ivra::log_caught(class_name, e);
                    if (is_destination) throw;
                }
            }
        }
        if (is_destination) break;
        const auto slash = level.find_last_of(L'/');
        // The length test ends the climb for a path outside the destination, which would never
        // equal `dest`.
        if (slash == std::wstring::npos || slash == 0 || level.size() <= dest.size()) break;
        level.resize(slash);
    }
}

}  // namespace kyv::driver::transfer::responder
