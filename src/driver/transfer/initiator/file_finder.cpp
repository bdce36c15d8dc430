/*
 * Walks the sources depth first and turns what it finds into KyvdtiFile records on the found
 * queue. Each directory level is a context that keeps its place between steps; the finder holds
 * the active one in current_ and its suspended parents in stack_. A context's perform returns a
 * code that the finder acts on: 0 or 63 for progress, 1 to descend into the current entry, 2 or 3
 * to try again later, 127 when the level is done. A record that cannot be handed over stays in its
 * context and goes out before anything new is built, which keeps enter markers, entries and exit
 * markers in order.
 */
#include "driver/transfer/initiator/file_finder.h"

#include <sys/stat.h>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <map>

#include "base/exception.h"
#include "platform/users.h"
#include "runtime/log.h"
#include "runtime/strings.h"
#include "runtime/text.h"

namespace kyv::driver::transfer::initiator {

namespace {

constexpr std::wstring_view owner = KyvdtiFileFinder::class_name;

// "/data/photos/" gives "photos"; a path without a slash is returned whole.
std::wstring last_element(std::wstring_view path) {
    const std::wstring trimmed = trim_path_tail(path);
    const auto slash = trimmed.rfind(L'/');
    return slash == std::wstring::npos ? trimmed : trimmed.substr(slash + 1);
}

// "/a/b" gives "/a", "/a" gives "/" and a bare "a" gives ".", so the result can be listed as a
// directory in each case.
std::wstring parent_of(std::wstring_view path) {
    const std::wstring trimmed = trim_path_tail(path);
    const auto slash = trimmed.rfind(L'/');
    if (slash == std::wstring::npos) return L".";
    if (slash == 0) return L"/";
    return trimmed.substr(0, slash);
}

ivra::FileTime to_file_time(const timespec& t) {
    return {static_cast<std::int64_t>(t.tv_sec), static_cast<std::uint32_t>(t.tv_nsec)};
}

}  // namespace

// The names of owners and groups, looked up once per id on the finder's thread.
const std::optional<std::string>& cached_name(std::map<std::uint32_t, std::optional<std::string>>& names,
                                              std::uint32_t id, std::optional<std::string> (*look_up)(std::uint32_t)) {
    // An id without a name is stored as an empty optional, so a failed lookup is not repeated
    // either.
    auto found = names.find(id);
    if (found == names.end()) found = names.emplace(id, look_up(id)).first;
    return found->second;
}

// What is sent of an entry: its mode, owner and group by id and by name, times, size and device.
ivra::IvraFileAttributes attributes_of(const ivra::platform::FileStatus& st) {
    // One pair of maps per thread, so no lock is needed; a name, once found, is kept for the life
    // of the thread.
    thread_local std::map<std::uint32_t, std::optional<std::string>> owners, groups;
    ivra::AttributeFields f;
    f.mode = static_cast<std::uint16_t>(st.mode);
    f.uid = st.uid;
    f.gid = st.gid;
    f.owner_name = cached_name(owners, st.uid, &ivra::platform::user_name);
    f.group_name = cached_name(groups, st.gid, &ivra::platform::group_name);
    f.mtime = to_file_time(st.modification);
    f.atime = to_file_time(st.access);
    // Read-only means that no write bit is set for anyone: mode 0444 gets the flag, 0644 does not.
    f.wn_attr = ivra::attr::wn_archive | ((st.mode & 0222) == 0 ? ivra::attr::wn_read_only : 0);
    f.size = st.size;
    // A device file carries the device it stands for, so that the receiver can make it; a special file carries
    // 0 there.
    if (S_ISCHR(st.mode) || S_ISBLK(st.mode) || S_ISFIFO(st.mode) || S_ISSOCK(st.mode)) f.device = st.represented;
    return ivra::IvraFileAttributes(std::move(f));
}

// ---- EntryStat ------------------------------------------------------------------------------------------------

bool EntryStat::is_dir() const noexcept {
    if (!exists) return false;
    // A link counts as what it leads to, so a dangling link is neither directory, file, device nor
    // special file. The two mode-based tests below get the same result by using mode 0, which
    // matches no type.
    return is_link ? target_ok && S_ISDIR(target.mode) : S_ISDIR(self.mode);
}
bool EntryStat::is_file() const noexcept {
    if (!exists) return false;
    return is_link ? target_ok && S_ISREG(target.mode) : S_ISREG(self.mode);
}
bool EntryStat::is_dev() const noexcept {
    if (!exists) return false;
    const std::uint32_t m = is_link ? (target_ok ? target.mode : 0) : self.mode;
    return S_ISCHR(m) || S_ISBLK(m);
}
bool EntryStat::is_spec() const noexcept {
    if (!exists) return false;
    const std::uint32_t m = is_link ? (target_ok ? target.mode : 0) : self.mode;
    return S_ISFIFO(m) || S_ISSOCK(m);
}

EntryStat EntryStat::of(const std::wstring& path) {
    EntryStat s;
    const std::string system_path = ivra::text::to_system(path);
    s.error = ivra::platform::link_status(system_path, s.self);
    // Only a refusal throws. Other errors, such as a missing path, return with exists false and
    // the error kept, and the callers treat that as not found.
    if (s.error == EACCES || s.error == EPERM) {
        throw ivra::IvraSecurityException(std::wstring(owner), L"Access denied: " + path);
    }
    if (s.error != 0) return s;
    s.exists = true;
    s.is_link = S_ISLNK(s.self.mode);
    // A target that cannot be reached, for whatever reason, only leaves target_ok false; the link
    // itself still exists and can be described.
    if (s.is_link) s.target_ok = ivra::platform::file_status(system_path, s.target) == 0;
    return s;
}

EntryStat EntryStat::generated(const KyvFile& entry, bool exists) {
    EntryStat s;
    s.exists = exists;
    if (!exists) return s;
    // There is no disk entry to ask, so the mode is made up, the owner is the effective user and
    // the times are the present moment.
    s.self.mode = entry.is_dir() ? (S_IFDIR | 0755) : (S_IFREG | 0644);
    // A negative length becomes 0 before the cast, which would otherwise turn it into a huge
    // unsigned size.
    s.self.size = entry.is_dir() ? 0 : static_cast<std::uint64_t>(std::max<std::int64_t>(entry.length(), 0));
    s.self.uid = ivra::platform::effective_user();
    s.self.gid = ivra::platform::effective_group();
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    // The nanoseconds are what remains after the whole seconds are taken off, so they stay below
    // one billion.
    const timespec now{.tv_sec = static_cast<time_t>(seconds.count()),
                       .tv_nsec = static_cast<long>((since_epoch - seconds) / std::chrono::nanoseconds(1))};
    s.self.access = s.self.modification = s.self.change = now;
    s.self.links = 1;
    return s;
}

// ---- contexts -------------------------------------------------------------------------------------------------

KyvdtiFileFinderContext::KyvdtiFileFinderContext(KyvdtiFileFinder& finder, KyvdtiSource& source, std::uint32_t sources)
    : finder_(finder), src_index_(source.get_src_index()), sources_(sources), source_path_(source.get_source_path()) {
    const KyvdtiManager& m = finder.manager();
    const TransferSettings& o = m.properties().options;
    const std::wstring abs = source.get_normalized_absolute_path();
    if (source.has_given_path() && source_path_.ends_with(source.get_given_path()))
        given_base_ = source_path_.substr(0, source_path_.size() - source.get_given_path().size());
    // With a trailing separator the root is the source directory itself, otherwise the directory
    // that holds the source.
    copy_tree_root_ = trim_path_tail(ends_with_separator(source_path_) ? abs : parent_of(abs));
    const std::wstring name = last_element(source_path_);
    if (source.is_generated()) {
        // Its files are made up as they are listed; only the source's own existence is the disk's.
        generated_.reset(static_cast<KyvdtiNoApplicationIOSource*>(source.clone().release()));
        find_at_ = trim_path_tail(source_path_);
        if (find_at_.empty()) find_at_ = L"/";
    } else if (o.selection.regex) {
        // The last element is the pattern and its parent is the directory to list: "/data/a.*"
        // lists "/data" and matches names against "a.*".
        find_at_ = parent_of(source_path_);
        pattern_ = CompiledPattern::compile(name);
    } else if (kyv::has_wildcard(name) && !EntryStat::of(trim_path_tail(source_path_)).exists) {
        // A name with "*" or "?" that exists is taken literally.
        find_at_ = parent_of(source_path_);
        pattern_ = CompiledPattern::compile(wildcard_to_regex(name));
    } else {
        find_at_ = trim_path_tail(source_path_);
        if (find_at_.empty()) find_at_ = L"/";
    }
    // This needs the final find_at_, so it follows the choice above. For a generated source,
    // existence is asked of the source and the rest is made up.
    find_at_stat_ = generated_ ? EntryStat::generated(*generated_, generated_->exists(true)) : EntryStat::of(find_at_);
    prefix_ = L"./";
    skip_own_files_ = o.skip_kyv_file;
    if (o.entries.one_file_system != 0 && find_at_stat_.exists) root_device_ = find_at_stat_.self.device;
    // A pattern's matches lie inside find_at_, so the whole of find_at_ is implied and no name of
    // its own is added.
    if (pattern_ && o.varsk_compatible && o.entries.relative) setup_dirs_implied(find_at_, false, {});
    if (!pattern_) {
        walk_as_dir_ = m.proper_cp_and_sync() && is_directory();
        dir_known_ = false;
        if (walk_as_dir_) {
            const bool sync_mode =
                o.sync_ex || o.copy_mode == CopyMode::sync || o.overwrite_mode == OverwriteMode::sync;
            // In sync mode "photos" sends the directory by name and "photos/" only what is in it.
            // Outside sync mode the trailing separator makes no difference; no_cdir_by_sdir_name
            // turns the name off in both.
            create_own_name_ = !o.no_cdir_by_sdir_name && (!sync_mode || !ends_with_separator(source_path_));
        }
        ivra::log_debug(owner, L"construct src_path %d, %d, %ls", walk_as_dir_ ? 1 : 0, create_own_name_ ? 1 : 0,
                        source_path_);
        // A source that ends in ".." is named by the directory it leads to, as one that ends in "/." is: what
        // is sent never climbs out of the destination.
        const std::wstring own_name = last_element(find_at_) == L".." ? last_element(abs) : last_element(find_at_);
        if (create_own_name_) {
            const std::wstring& additional = own_name;
            ivra::log_debug(owner, L"construct additional_dir_path %ls", additional);
            // For "/data/photos" the prefix becomes "./photos/", and each entry's transfer path is
            // built by appending to it.
            prefix_ = L"./" + additional + L"/";
            prefix_modified_ = true;
            ivra::log_debug(owner, L"construct relative_path modified %d, %ls", 1, prefix_);
        }
        if (o.varsk_compatible && o.entries.relative) {
            // When the source goes out under its own name, only the directories above it are
            // implied; when just its contents go out, the directory itself is one of them.
            const bool parent_used = !find_at_stat_.is_dir() || create_own_name_;
            const std::wstring additional = create_own_name_ ? own_name : std::wstring();
            if (!source.intermediate_path.empty() && source.has_given_path() &&
                source_path_.size() > source.get_given_path().size()) {
                // A path of a files-from list: its implied directories are those of the listed path alone, below
                // the list's source directory; one listed directly in it implies none.
                const std::wstring& given = source.get_given_path();
                const std::wstring listed = parent_used ? parent_of(given) : trim_path_tail(given);
                const std::wstring base = trim_path_tail(source_path_.substr(0, source_path_.size() - given.size()));
                if (listed != L"." || !additional.empty()) {
                    // The inserted "/./" is where setup_dirs_implied splits the path. A listed
                    // file "x/y/f" under "/src" gives base "/src" and listed "x/y", so
                    // "/src/./x/y" is passed and only "x" and "x/y" are implied.
                    setup_dirs_implied(base + L"/./" + listed, parent_used, additional);
                }
            } else {
                // Without a "/./" marker the implied directories are those of the whole path, with "." and ".."
                // folded, so that a source reached through ".." names no element that climbs.
                const std::wstring used = find_at_.find(L"/./") != std::wstring::npos ? find_at_ : abs;
                setup_dirs_implied(parent_used ? parent_of(used) : used, parent_used, additional);
            }
        }
        if (walk_as_dir_) {
            // This is not a record of its own. It waits in the context until offer attaches it to
            // the first file found at or below this level.
            pending_dir_ = KyvdtiDirectory::create(find_at_, trim_path_tail(prefix_),
                                                   !(find_at_stat_.is_link && !o.selection.follow_symlinks));
            if (find_at_stat_.exists) {
                pending_dir_->attributes = std::make_unique<ivra::IvraFileAttributes>(
                    attributes_of(find_at_stat_.target_ok ? find_at_stat_.target : find_at_stat_.self));
            }
        }
    }
    ivra::log_debug(owner, L"construct find_at %ls (%ls)", find_at_, prefix_);
}

// A child extends its parent's prefix by the entry name and reuses the entry's status instead of
// asking the disk again. It keeps a plain pointer to the parent, so the parent must outlive it;
// the finder's stack sees to that. The implied_ levels are not handed down, which leaves their
// markers to the root context.
KyvdtiFileFinderContext::KyvdtiFileFinderContext(KyvdtiFileFinder& finder, KyvdtiFileFinderContext& parent,
                                                 const Entry& entry)
    : finder_(finder),
      parent_(&parent),
      src_index_(parent.src_index_),
      sources_(parent.sources_),
      source_path_(parent.source_path_),
      root_device_(parent.root_device_),
      copy_tree_root_(parent.copy_tree_root_),
      walk_as_dir_(parent.walk_as_dir_),
      create_own_name_(parent.create_own_name_),
      prefix_modified_(parent.prefix_modified_),
      skip_own_files_(parent.skip_own_files_),
      pattern_(parent.pattern_),
      prefix_(parent.prefix_ + entry.name + L"/"),
      find_at_(entry.path),
      find_at_stat_(entry.stat) {
    implied_present_ = parent.implied_present_;
    const TransferSettings& o = finder.manager().properties().options;
    if (is_directory()) {
        pending_dir_ = KyvdtiDirectory::create(find_at_, trim_path_tail(prefix_),
                                               !(find_at_stat_.is_link && !o.selection.follow_symlinks));
        pending_dir_->attributes = std::make_unique<ivra::IvraFileAttributes>(
            attributes_of(find_at_stat_.target_ok ? find_at_stat_.target : find_at_stat_.self));
    }
    ivra::log_debug(owner, L"construct find_at %ls (%ls)", find_at_, prefix_);
}

bool KyvdtiFileFinderContext::generates_content() const noexcept {
    // A generated source with neither files nor size does not count as content, so it can still
    // get markers.
    return generated_ && (generated_->file_count() != 0 || generated_->file_size() != 0);
}

bool KyvdtiFileFinderContext::needs_dir_enter() const {
    // The marker has to come before the first entry and only once. A root with a pattern gets
    // none, because there the listed directory is just where the matches are.
    if (entries_ != 0 || enter_emitted_ || (pattern_ && parent_ == nullptr) || generates_content()) return false;
    const KyvdtiManager& m = finder_.manager();
    const KyvdtiProperties& p = m.properties();
    return p.file_filter_handler || m.proper_cp_and_sync() || p.options.varsk_compatible;
}

bool KyvdtiFileFinderContext::needs_dir_exit() const {
    // An exit is sent only to close an enter that went out, and not when the directory was already
    // offered as an empty one.
    if (!enter_emitted_ || own_entry_offered_ || exit_emitted_ || (pattern_ && parent_ == nullptr) ||
        generates_content())
        return false;
    const KyvdtiProperties& p = finder_.manager().properties();
    const TransferSettings& o = p.options;
    if (p.file_filter_handler || o.varsk_compatible) return true;
    const AttributePreservation& w = o.preserve;
    // Without a filter handler or the varsk-compatible mode, an exit is needed only for directory
    // times that are to be kept. It then goes out if no single attribute is chosen, or if what_t
    // is: perms alone gives false, perms with what_t gives true.
    if (!(o.preserve_permission && w.times_any && !w.how_opt_2)) return false;
    const bool none = !w.perms && !w.what_og && !w.what_t && !w.what_w && !w.executability && !w.owner && !w.group &&
                      !w.times && !w.atimes && !w.crtimes;
    return none || w.what_t;
}

// The flag is set even if the queue refuses the record, since the record then waits in the context
// for retry. It says that the marker was built, not that it was delivered.
std::uint8_t KyvdtiFileFinderContext::offer_marker(bool enter) {
    (enter ? enter_emitted_ : exit_emitted_) = true;
    KyvdtiFile::Spec spec;
    spec.file_path = find_at_;
    spec.seq = finder_.manager().sequence_generator().next();
    spec.transfer_path = trim_path_tail(prefix_);
    spec.path_flag_1 = spec.path_flag_2 = true;
    spec.kind.directory = true;
    spec.src_index = src_index_;
    spec.dir_enter = enter;
    spec.dir_exit = !enter;
    spec.prefix_modified = prefix_modified_;
    auto file = KyvdtiFile::create(std::move(spec));
    if (find_at_stat_.exists)
        file->attrs = attributes_of(find_at_stat_.target_ok ? find_at_stat_.target : find_at_stat_.self);
    // Without lookup a marker skips the records of earlier transfers and leaves the pending
    // directories for a real entry.
    return finder_.offer(*this, std::move(file), false);
}

// Splits the path into a head, which is not sent, and the implied part, which becomes the prefix
// and a list of levels. "/src/./x/y" gives head "/src", implied "x/y" and prefix "./x/y/"; an
// additional name "z" makes it "./x/y/z/".
void KyvdtiFileFinderContext::setup_dirs_implied(const std::wstring& used_path, bool parent_used,
                                                 const std::wstring& additional) {
    const TransferSettings& o = finder_.manager().properties().options;
    std::wstring head;
    std::wstring implied;
    if (auto marker = used_path.find(L"/./"); marker != std::wstring::npos) {
        head = used_path.substr(0, marker);
        implied = used_path.substr(marker + 3);
    } else if (parent_used && used_path.ends_with(L"/.")) {
        // A parent that ends in "/." implies nothing: "/a/b/." leaves implied empty and takes the
        // branch for sources at the top.
        head = used_path.substr(0, used_path.size() - 2);
    } else if (!given_base_.empty() &&
               (used_path.starts_with(given_base_) || used_path == trim_path_tail(given_base_))) {
        // A relative source keeps the path as it was given, not the folder it was joined to.
        head = trim_path_tail(given_base_);
        // With base "/home/u/" the path "/home/u/a/b" gives "a/b". The used path can also be the
        // base without its slash, one character shorter; min then yields an empty string where
        // substr would throw.
        implied = used_path.substr(std::min(used_path.size(), given_base_.size()));
    } else {
        implied = used_path;
        while (implied.starts_with(L"/")) implied.erase(0, 1);
    }
    implied = trim_path_tail(implied);
    if (implied == L".") implied.clear();
    ivra::log_debug(
        owner,
        L"construct relative_implied_path implied_dir=%ls implied_dir_head=%ls additional_dir=%ls create_parent=%d",
        implied, head, additional, parent_used ? 1 : 0);
    if (implied.empty()) {
        // Nothing above the source is kept: it lands at the top of the destination.
        prefix_ = additional.empty() ? std::wstring(L"./") : L"./" + additional + L"/";
        implied_present_ = true;
        return;
    }
    prefix_ = L"./" + implied + L"/" + (additional.empty() ? std::wstring() : additional + L"/");
    implied_present_ = true;
    // The prefix still carries the implied path, but no records are made for its levels.
    if (o.entries.no_implied_dirs) return;
    ivra::log_debug(owner, L"setup_dirs_implied impliedPath=%ls, Header=%ls", implied, head);
    // The real directory of each implied level: below the head, or the used path itself without one.
    const std::wstring base = head.empty() ? used_path.substr(0, used_path.size() - implied.size()) : head + L"/";
    ivra::log_debug(owner, L"setup_dirs_implied base=%ls, path=%ls", base, trim_path_tail(base + implied));
    // Levels are stored deepest first, "x/y" and then "x"; offer_implied depends on that order.
    for (std::wstring level = implied; !level.empty();) {
        ivra::log_debug(owner, L"setup_dirs_implied dir_enter_exit_specifier %ls", level);
        implied_.push_back({trim_path_tail(base + level), level});
        ivra::log_debug(owner, L"setup_dirs_implied dir_enter_exit %ls", implied_.back().path);
        const auto slash = level.rfind(L'/');
        level = slash == std::wstring::npos ? std::wstring() : level.substr(0, slash);
    }
    ivra::log_debug(owner, L"setup_dirs_implied done.");
}

// implied_entered_ counts the levels now open. With levels "x/y" and "x" stored in that order,
// entering takes index 1 and then 0, leaving takes 0 and then 1, so parents open first and close
// last. Callers must enter only while the count is below the size and leave only while it is above
// 0, or the unsigned index wraps around.
std::uint8_t KyvdtiFileFinderContext::offer_implied(bool enter) {
    Implied level;
    if (enter) {
        level = implied_[implied_.size() - 1 - implied_entered_];
        ++implied_entered_;
    } else {
        level = implied_[implied_.size() - implied_entered_];
        --implied_entered_;
    }
    KyvdtiFile::Spec spec;
    spec.file_path = level.path;
    spec.seq = finder_.manager().sequence_generator().next();
    spec.transfer_path = level.relative;
    spec.path_flag_1 = spec.path_flag_2 = true;
    spec.kind.directory = true;
    spec.src_index = src_index_;
    spec.dir_enter = enter;
    spec.dir_exit = !enter;
    spec.prefix_modified = prefix_modified_;
    auto file = KyvdtiFile::create(std::move(spec));
    // The status is read anew for each marker, so an exit carries the directory's attributes as
    // they are at that moment.
    const EntryStat st = EntryStat::of(level.path);
    if (st.exists) file->attrs = attributes_of(st.target_ok ? st.target : st.self);
    return finder_.offer(*this, std::move(file), false);
}

// The reason travels in a waiting record through the same queue as the files, so it keeps its
// place among them and is retried like them.
std::uint8_t KyvdtiFileFinderContext::offer_reason_record(std::uint16_t reason, const std::wstring& path,
                                                          const std::wstring& relative) {
    KyvdtiFile::Spec spec;
    spec.file_path = path;
    spec.seq = finder_.manager().sequence_generator().next();
    spec.transfer_path = relative;
    spec.path_flag_1 = true;
    spec.src_index = src_index_;
    // The mark is set only when the path really lies at or below the changed prefix; a missing
    // source is reported under its plain path and does not get it through a changed prefix alone.
    spec.prefix_modified = prefix_modified_ && (relative.starts_with(prefix_) || relative == trim_path_tail(prefix_));
    auto file = KyvdtiFile::create(std::move(spec));
    file->set_state_and_reason(file_state::waiting, reason);
    return finder_.offer(*this, std::move(file), false);
}

std::uint8_t KyvdtiFileFinderContext::offer_read_error(const std::wstring& path, const std::wstring& relative) {
    // One record per context is enough; a later call returns 0, which the caller turns into the
    // end of the context.
    if (read_error_reported_) return 0;
    read_error_reported_ = true;
    return offer_reason_record(code(Reason::access_denied), path, relative);
}

std::uint8_t KyvdtiFileFinderContext::check_source_root(bool dir) {
    // Only the root context, before its first entry, can find that the source as a whole is
    // missing or left out.
    if (parent_ != nullptr || entries_ != 0 || root_reported_) return 0;
    const TransferSettings& o = finder_.manager().properties().options;
    std::uint16_t reason = 0;
    if (!find_at_stat_.exists) {
        reason = code(Reason::file_not_found);
    } else if (walk_as_dir_ && dir && !o.selection.recursive && !o.entries.dirs &&
               !(find_at_stat_.is_link && o.sync_ex && !o.selection.follow_symlinks)) {
        reason = code(Reason::single_source_directory_not_recursive);
    }
    if (reason == 0) return 0;
    root_reported_ = true;
    // The path is copied because find_at_ is cleared next, and the record still needs it.
    const std::wstring path = find_at_;
    find_at_.clear();  // the context ends once the record is out
    const std::uint8_t r = offer_reason_record(reason, path, path);
    // If the record had to wait, its code is returned instead. The next step retries it, then
    // meets the empty find_at_ and ends the context.
    return r == 0 ? 127 : r;
}

std::uint8_t KyvdtiFileFinderContext::perform() {
    // A waiting record goes first and nothing new is built until it is out, so the order holds and
    // neither retry slot is overwritten.
    if (retry_map_ || retry_queue_) {
        if (const std::uint8_t r = finder_.retry(*this); r != 0) return r;
    }
    if (find_at_.empty()) return 127;
    try {
        if (!dir_known_) {
            dir_ = is_directory();
            dir_known_ = true;
        }
        if (const std::uint8_t r = check_source_root(dir_); r != 0) return r;
        if (!dir_) {
            // A single file takes one step per record: the implied levels are entered, then the
            // file is offered, then the levels are left in reverse, and 127 ends the context.
            // entries_ tells the steps before the file from those after it.
            if (entries_ == 0 && implied_entered_ < implied_.size() && !generates_content()) return offer_implied(true);
            if (entries_ != 0) {
                if (implied_entered_ > 0 && !generates_content()) return offer_implied(false);
                return 127;
            }
            entry_ = {find_at_, last_element(find_at_), find_at_stat_, true};
            ++entries_;
            // A lone source file is sent under its bare name. With two or more sources, an own
            // name or implied directories, the prefix goes in front of it.
            const bool prefixed = sources_ >= 2 || create_own_name_ || implied_present_;
            return dispatch_single(prefixed ? prefix_ + entry_.name : entry_.name, prefixed);
        }
        const TransferSettings& o = finder_.manager().properties().options;
        if (parent_ != nullptr && !o.selection.recursive && o.entries.dirs) {
            // Without recursion a subdirectory stands for itself only: its markers, nothing inside.
            if (!enter_emitted_ && needs_dir_enter()) return offer_marker(true);
            if (enter_emitted_ && !exit_emitted_) return offer_marker(false);
            return 127;
        }
        // The listing is opened once and kept in the context, so later steps carry on where the
        // last one stopped.
        if (!iteration_started_) {
            if (generated_) {
                lister_ = generated_->clone();
            } else {
                lister_ = KyvFile::create(find_at_);
            }
            lister_->reset_dir_it();
            iteration_started_ = true;
            // A directory that cannot be opened is not an empty one.
            if (const int error = generated_ ? 0 : lister_->get_file().dir_it_error(); error != 0) {
                throw KyvdException(
                    std::wstring(owner),
                    L"Listing " + find_at_ + L" was failed (" + ivra::string::format_error_local(error) + L").",
                    Reason::listing_failed);
            }
        }
        // The next entry is read ahead and held in entry_ while the markers before it go out one
        // per step. That way an empty directory is recognised before any enter marker is sent for
        // it.
        if (!entry_pending_) {
            auto next = lister_->next_file();
            if (!next) {
                // Nothing was counted here, so the directory is offered as an entry itself.
                // own_entry_offered_ keeps this from repeating when the following step finds the
                // listing still at its end, and also holds back the exit markers.
                if (entries_ == 0 && !own_entry_offered_ &&
                    (parent_ != nullptr || (walk_as_dir_ && o.selection.recursive))) {
                    own_entry_offered_ = true;
                    entry_ = {find_at_, last_element(find_at_), find_at_stat_, parent_ == nullptr};
                    return perform_empty_dir(trim_path_tail(prefix_));
                }
                // The directory's own exit precedes those of the implied levels above it, the
                // reverse of the order in which they were entered.
                if (needs_dir_exit()) return offer_marker(false);
                if (parent_ == nullptr && implied_entered_ > 0 && !own_entry_offered_ && !generates_content())
                    return offer_implied(false);
                return 127;
            }
            const std::wstring path = next->get_path();
            entry_ = {path, next->get_name(), generated_ ? EntryStat::generated(*next, true) : EntryStat::of(path),
                      false};
            entry_pending_ = true;
        }
        if (parent_ == nullptr && entries_ == 0 && implied_entered_ < implied_.size() && !generates_content())
            return offer_implied(true);
        if (needs_dir_enter()) return offer_marker(true);
        // The entry is released only now that its preceding markers have been passed on; a step
        // that returned earlier finds it still held.
        entry_pending_ = false;
        // A skipped file is not counted in entries_, so a directory with nothing but skipped files
        // still counts as empty at its end.
        if (directories_only_ && !entry_.stat.is_dir()) return 0;
        ++entries_;
        const std::wstring relative = prefix_ + entry_.name;
        if (!entry_.stat.is_dir()) return perform_file(relative);
        return perform_child_dir(relative);
    } catch (const ivra::IvraSecurityException& e) {
        ivra::log_caught(owner, e);
        // The record names the held entry if there is one, else the directory being listed. Either
        // way the context ends here and the walk goes on with its parent.
        const std::uint8_t r = entry_pending_ ? offer_read_error(entry_.path, prefix_ + entry_.name)
                                              : offer_read_error(find_at_, trim_path_tail(prefix_));
        find_at_.clear();
        return r == 0 ? 127 : r;
    } catch (const KyvdException&) {
        throw;
    } catch (const ivra::IvraRuntimeException& e) {
        // Other runtime errors are wrapped, so that the finder applies the fail action to them
        // instead of aborting outright.
        throw KyvdException(std::wstring(owner), e, Reason::none);
    }
}

std::uint8_t KyvdtiFileFinderContext::dispatch_single(const std::wstring& relative, bool prefixed) {
    // Stored in the context because offer_entry needs it for the path flags of an entry that is
    // the source itself.
    single_flags_ = prefixed;
    if (!entry_.stat.is_dir()) return perform_file(relative);
    return perform_child_dir(relative);
}

std::uint8_t KyvdtiFileFinderContext::offer_entry(const std::wstring& relative, EntryKind kind,
                                                  std::wstring link_target) {
    const EntryStat& st = entry_.stat;
    KyvdtiFile::Spec spec;
    spec.file_path = entry_.path;
    spec.seq = finder_.manager().sequence_generator().next();
    spec.transfer_path = relative;
    spec.link_target = std::move(link_target);
    // Entries found inside a directory always have the flags; the source itself has them only when
    // its path was given a prefix.
    const bool flagged = !entry_.is_source_itself || single_flags_;
    spec.path_flag_1 = spec.path_flag_2 = flagged;
    spec.kind = kind;
    spec.src_index = src_index_;
    // An empty directory is offered as the prefix itself, without its trailing "/".
    const bool below_prefix = relative.starts_with(prefix_) || relative == trim_path_tail(prefix_);
    spec.prefix_modified = below_prefix ? prefix_modified_ : false;
    const bool regular = !kind.directory && !kind.symlink && !kind.device && !kind.special;
    // The size is that of the content that will be read, so a followed link gives its target's
    // size; other kinds keep the default size.
    if (regular && st.is_file()) spec.size = st.is_link ? st.target.size : st.self.size;
    auto file = KyvdtiFile::create(std::move(spec));
    // A link sent as a link keeps its own attributes, as does an entry without a reachable target;
    // a followed link gets its target's.
    if (st.exists) file->attrs = attributes_of(kind.symlink || !st.target_ok ? st.self : st.target);
    if (regular && st.is_file() && !generated_) {
        const auto& found = st.is_link ? st.target : st.self;
        // Device and inode identify the file behind the path, through a link if need be. Generated
        // entries have no such identity and get no mark.
        file->source_mark = KyvdtOpenSources::Mark(found.device, found.inode);
    }
    return finder_.offer(*this, std::move(file), true);
}

// ---- the finder -----------------------------------------------------------------------------------------------

KyvdtiFileFinder::KyvdtiFileFinder()
    : KyvdtiModule(std::wstring(class_name), Module::finder,
                   L"You have a security error during finding files of directories to transfer (%hs).",
                   SleepCounters{finder_counter::sleep_usec, finder_counter::sleeps}) {}

KyvdtiFileFinder::~KyvdtiFileFinder() = default;

void KyvdtiFileFinder::setup() {
    KyvdtiManager& m = manager();
    const KyvdtiProperties& p = m.properties();
    const TransferSettings& o = p.options;
    sources_.set_regex(o.selection.regex);
    // The check is asked for only outside the sync modes and without recursion, where a directory
    // source can be left out; perform later reads the outcome through all_dirs_omitted.
    sources_.set_dir_check(m.proper_cp_and_sync() && !o.sync_ex && o.copy_mode != CopyMode::sync &&
                           o.overwrite_mode != OverwriteMode::sync && !o.selection.recursive);
    // All configured sources are added before the list can be closed, since add_source throws on a
    // closed list.
    for (const std::wstring& path : p.sources) add_source(path);
    if (p.src_supplied && !p.node_switch_a) sources_.close();
    sources_.rewind();
    if (o.varsk_compatible && o.sync.delete_before) state_.set(KyvdModuleState::paused);
    ivra::log_investigation(owner, L"Done.");
}

void KyvdtiFileFinder::add_source(const std::wstring& given) {
    if (sources_.is_closed()) {
        throw KyvdException(std::wstring(owner), L"The source list is closed.", Reason::none);
    }
    std::wstring path = given;
    // The path is cut at the first NUL, since system calls would stop reading there anyway.
    if (auto nul = path.find(L'\0'); nul != std::wstring::npos) path.resize(nul);
    KyvdtiManager& m = manager();
    const KyvdtiProperties& p = m.properties();
    // The index is the count before the addition, so the first source gets 0 and the index equals
    // its place in the list.
    KyvdtiSource::MakeEntry entry{.path = path,
                                  .src_index = static_cast<std::uint32_t>(sources_.count()),
                                  .no_app_io = p.no_app_io,
                                  .sync_ex2 = p.options.varsk_compatible,
                                  .files_from = p.options.files_from,
                                  .files_from_src_dir = p.options.files_from_src_dir,
                                  .base_dir = m.get_current_dir()};
    register_source(KyvdtiSource::setup_make_entry(entry));
}

void KyvdtiFileFinder::register_source(std::unique_ptr<KyvdtiSource> source) {
    if (!source) throw ivra::IvraNullPointerException(std::wstring(owner), L"The given input source is null.");
    // Index and path are read first because the source is moved into the list on the next step,
    // and the listener still needs both.
    const std::uint32_t index = source->get_src_index();
    const std::wstring path = source->get_path();
    sources_.add(std::move(source));
    manager().output_listener().on_source(index, path);
}

std::uint8_t KyvdtiFileFinder::perform() {
    KyvdtiManager& m = manager();
    if (!current_) {
        // These verdicts wait until no context is active and the list is closed; before that,
        // another source could still change them. An empty closed list is no error and simply
        // finishes below.
        if (sources_.is_closed() && sources_.count() > 0) {
            if (sources_.none_found()) {
                if (m.abort(code(Reason::file_not_found))) {
                    ivra::log_info(owner, L"Any files specified are not found at a file finder.");
                }
                return step_worked;
            }
            if (sources_.all_dirs_omitted()) {
                if (m.abort(code(Reason::single_source_directory_not_recursive))) {
                    ivra::log_info(owner, L"Any directories specified are omitted at a file finder.");
                }
                return step_worked;
            }
        }
        if (!sources_.has_current()) {
            if (sources_.is_closed()) {
                ivra::log_investigation(owner, L"Finder finished.");
                return finish(step_finished);
            }
            return step_idle;  // the list is still open: more sources may come
        }
        KyvdtiSource* source = sources_.take();
        current_ =
            std::make_unique<KyvdtiFileFinderContext>(*this, *source, static_cast<std::uint32_t>(sources_.count()));
        ivra::log_debug(owner, L"perform ctx created (stack=%zu, ctx=%p).", stack_.size(),
                        static_cast<const void*>(current_.get()));
    }
    std::uint8_t r = 0;
    try {
        const auto since = std::chrono::steady_clock::now();
        r = current_->perform();
        // Reached only when the context returns normally; a step that throws is left out of the
        // timing.
        statistics_.add_timed(finder_counter::perf_usec, usec_since(since), finder_counter::perf_ops, 1);
    } catch (const KyvdException& e) {
        const TransferSettings& o = m.properties().options;
        // With sync_ex or the skip action only this directory is given up and the walk resumes in
        // its parent; otherwise the whole transfer is aborted.
        if (o.sync_ex || o.fail_action == FailAction::skip) {
            const std::wstring prefix = current_->prefix();
            const std::wstring path = current_->find_at_;
            ivra::log_info(owner, L"You have an error during finding files at a file or a directory (%ls, %hs).",
                           prefix, e.what());
            // The dropped directory gets its own record, so that the run does not look complete.
            fail_directory(*current_, code(Reason::listing_failed), path, trim_path_tail(prefix));
            finish_ctx();
        } else {
            m.abort(code(Reason::listing_failed));
        }
        return step_worked;
    } catch (const ivra::IvraSecurityException& e) {
        if (m.abort(code(Reason::access_denied))) ivra::log_caught(owner, e);
        return step_worked;
    } catch (const ivra::IvraRuntimeException& e) {
        if (m.abort(code(Reason::worker_exception))) ivra::log_caught(owner, e);
        return step_worked;
    }
    switch (r) {
        case 0:
        case 63:
            return step_worked;
        case 1: {
            // The child is built while current_ still holds the parent. Moving the pointer onto
            // the stack afterwards does not move the object, so the child's pointer to it stays
            // valid.
            auto child = std::make_unique<KyvdtiFileFinderContext>(*this, *current_, current_->current_entry());
            stack_.push_back(std::move(current_));
            current_ = std::move(child);
            ivra::log_debug(owner, L"perform child_ctx created (stack=%zu, ctx=%p).", stack_.size(),
                            static_cast<const void*>(current_.get()));
            return step_worked;
        }
        case 127:
            finish_ctx();
            return step_worked;
        // The working set or the found queue had no room. The record stays in the context, and the
        // idle step gives the other modules time to take files out.
        case 2:
        case 3:
            return step_idle;
        default:
            return finish(step_aborted);
    }
}

void KyvdtiFileFinder::finish_ctx() {
    // Kept only for its address in the log; the object may be gone by then.
    const void* finished = current_.get();
    if (stack_.empty()) {
        current_.reset();
    } else {
        // The parent resumes after the entry it descended into, because its listing and counters
        // stayed in place on the stack.
        current_ = std::move(stack_.back());
        stack_.pop_back();
    }
    ivra::log_investigation(owner, L"Context finished (stack=%zu, ctx=%p).", stack_.size(), finished);
}

// The error is reported to the manager directly instead of through the found queue, so the
// requester does not receive this record from here.
void KyvdtiFileFinder::fail_directory(KyvdtiFileFinderContext& ctx, std::uint16_t reason, const std::wstring& path,
                                      const std::wstring& relative) {
    KyvdtiFile::Spec spec;
    spec.file_path = path;
    spec.seq = manager().sequence_generator().next();
    spec.transfer_path = relative;
    spec.kind.directory = true;
    spec.src_index = ctx.src_index_;
    auto file = KyvdtiFile::create(std::move(spec));
    manager().notify_file_error(file, reason, false, false);
}

std::uint8_t KyvdtiFileFinder::offer(KyvdtiFileFinderContext& ctx, KyvdtiFilePtr file, bool with_lookup) {
    KyvdtiManager& m = manager();
    if (with_lookup) {
        if (KyvdtOutputRecordFinder* records = m.record_finder()) {
            // The earlier record is looked up by path and source index together, so the same path
            // under two sources is kept apart.
            if (auto previous = records->take_record(file->get_path(), file->src_index)) {
                std::wstring status = previous->status;
                for (auto& c : status) c = std::towupper(c);
                // Returning here leaves the pending directories in their contexts, and the next
                // file that is really offered takes them along.
                if (status == L"OK") {
                    m.notify_file_completed(file, code(Reason::transfer_not_needed), previous.get());
                    return 0;
                }
                if (status == L"NG" || status == L"SW" || status == L"ST") {
                    // Of the three unfinished states only ST asks to resume; NG and SW are offered
                    // again without that request.
                    file->resume_request = status == L"ST";
                    ivra::log_debug(owner, L"offer_file NG/SW/ST %ls, resume_request=%d", file->get_path(),
                                    file->resume_request ? 1 : 0);
                } else {
                    ivra::log_debug(owner, L"offer_file ---- %ls", file->get_path());
                }
            }
        }
        // Collects the directories not yet announced, innermost first: for "a/b/f" that is "b" and
        // then "a". Moving them empties each context, so a directory goes with one file only, and
        // the loop stops at the first level that has none left.
        for (KyvdtiFileFinderContext* c = &ctx; c != nullptr && c->pending_dir_; c = c->parent_) {
            file->directories.push_back(std::move(c->pending_dir_));
        }
    }
    ctx.retry_map_ = std::move(file);
    return retry(ctx);
}

// Delivery has two stages, and the slot that holds the file tells which is next: retry_map_ before
// the working set has taken it, retry_queue_ after. A refusal at either stage returns 2 and leaves
// the file where it is, so a finished stage is not repeated.
std::uint8_t KyvdtiFileFinder::retry(KyvdtiFileFinderContext& ctx) {
    KyvdtiManager& m = manager();
    if (ctx.retry_map_) {
        if (!m.put_working_file(ctx.retry_map_)) return 2;
        // The state is set before the requester can see the file.
        m.notify_file_waiting(ctx.retry_map_);
        ctx.retry_queue_ = std::move(ctx.retry_map_);
    }
    if (ctx.retry_queue_) {
        // This second reference keeps the file alive for the counters and the log once the slot is
        // reset.
        KyvdtiFilePtr file = ctx.retry_queue_;
        if (found_ == nullptr) throw ivra::IvraIllegalStateException(std::wstring(owner), L"No file queue is set.");
        if (!found_->offer(ctx.retry_queue_, 1)) return 2;
        ctx.retry_queue_.reset();
        // Counted only after the queue has accepted the file, so a refused attempt does not count
        // it twice.
        statistics_.add(finder_counter::files);
        statistics_.add(finder_counter::bytes, file->size);
        std::wstring kinds;
        auto add = [&](bool on, const wchar_t* word) {
            if (!on) return;
            if (!kinds.empty()) kinds += L", ";
            kinds += word;
        };
        add(file->kind.directory, L"dir");
        add(file->kind.symlink, L"symlink");
        add(file->kind.device, L"dev");
        add(file->kind.special, L"special");
        add(file->dir_enter, L"dir_enter");
        add(file->dir_exit, L"dir_exit");
        ivra::log_debug(owner, L"offer_file pushed %ls, path=%ls [%ls]", file->name, file->get_path(), kinds);
    }
    return 0;
}

}  // namespace kyv::driver::transfer::initiator
