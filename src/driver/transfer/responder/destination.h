// The transfer's destination tree: its root, the peer paths that may be joined to it, the links that this run has
// made below it, and the directories whose attributes arrive before they exist.
//
// A path that came from the peer is accepted only relative, without "..", without NUL and below the root. No entry
// is reached through a symbolic link below the root: a link on the way is refused, unless the user asked to keep
// links to directories as directories (then a link that was there before the run and names a directory is taken as
// that directory). A link that this run made is never passed through, whatever was asked. All entries are made on
// the chunk writer's thread, after this check on the same thread, so the peer cannot slip a link in between.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/mode_modifier.h"
#include "base/owner_group_map.h"
#include "base/reason.h"
#include "driver/transfer/session/wire_path.h"
#include "driver/utility.h"
#include "platform/filesystem.h"
#include "runtime/bytes.h"

namespace kyv::driver::transfer::responder {

class KyvdtrDestination {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::transfer::responder::KyvdtrDestination";

    // `path` absolute (the manager resolves a relative destination first).
    explicit KyvdtrDestination(std::wstring path);

    const std::wstring& get_path() const noexcept { return path_; }
    // The root's path without a trailing "/".
    const std::wstring& root() const noexcept { return root_; }
    bool exists() const;
    bool is_dir() const;
    // Whether `path` names a folder above the root, on the way the user named it: such a folder is the user's own,
    // made when missing as any folder the user names, and below no checked root.
    bool is_above_root(const std::wstring& path) const;

    // The destination path of a checked peer path (the root for the root).
    std::wstring join(const session::KyvdPeerPath& below) const;

    // Links to directories below the root that were there before the run are followed (keep-dirlinks).
    void set_keep_dirlinks(bool on) noexcept { keep_dirlinks_ = on; }
    // Whether an entry at `path` may be made, written or replaced: below (or at) the root, and through no link
    // below the root (see above). A link at the final element is replaced, never followed; `replaces_final` allows
    // it to be a link of this run too. Reason::none when allowed, else Reason::access_denied.
    // `why` (when given) receives the cause of a refusal.
    Reason check_entry(const std::wstring& path, bool replaces_final = false, std::wstring* why = nullptr) const;
    // The same for an entry written from its directory's handle, which `reach` gave at the current tree generation:
    // the directories on the way were checked as they were reached, and only the final element is looked at.
    Reason check_entry_in_reached(const std::wstring& path) const;
    // Records a link made by this run.
    void note_link_made(const std::wstring& path);
    bool is_link_made(const std::wstring& path) const;
    // Records a link that this run deletes because the peer's list lacks it: a name the peer sends through it
    // later stays refused, as it was while the link stood, whichever of the two comes first.
    void note_link_removed(const std::wstring& path) const;

    // The directory that holds the entry `below` names, and the entry's name in it (the destination itself, for
    // the root, is reached from its parent by its own path).
    struct Place {
        std::shared_ptr<const ivra::platform::DirectoryHandle> directory;
        std::string name;     // one element, in the system's bytes
        std::wstring parent;  // the directory's path, for messages and the directory attributes
    };
    // Reaches the directory of `below` from the destination's own directory, one element at a time, and through a
    // link only where check_entry would follow it (any other is refused with Reason::access_denied). With `make`,
    // missing directories are made (0777 less the umask) and `made` receives the deepest one made, if any. Any other
    // failure: Reason::directory_not_created (with `make`) or Reason::file_not_found, `error` holding the errno value.
    Reason reach(const session::KyvdPeerPath& below, bool make, Place& place, std::wstring* made, int& error) const;
    // The place of an entry that this side names by its path (one it found in the destination or is about to
    // replace): the path below the root is checked as a peer path is and reached as `reach` reaches it; the
    // root itself from its parent. A path that no checked path below the root names: Reason::access_denied.
    Reason place_of(const std::wstring& entry, Place& place, int& error) const;
    // The path below the root of a folder that the user named (absolute, or relative to the working folder)
    // when, taken lexically, it lies at or below the root (the root itself: the root path). None elsewhere.
    std::optional<session::KyvdPeerPath> below(const std::wstring& folder) const;
    // The folder `below` reached from the root's directory through no link, missing ones made with `make` (0777
    // less the umask); nullptr, with `error`, when it cannot be (ELOOP or ENOTDIR: a link on the way).
    std::shared_ptr<const ivra::platform::DirectoryHandle> open_folder(const session::KyvdPeerPath& below, bool make,
                                                                       int& error) const;
    // Removes the empty folder `below` (not the root), reached as open_folder reaches it; 0 or the errno value.
    int remove_folder(const session::KyvdPeerPath& below) const;
    // Without a destination (a writer or a backup on its own): the directory of `entry` by its path.
    static bool place_by_path(const std::wstring& entry, Place& place, int& error);

    // Counts the changes that other modules make to directories below the destination (deletions, backups by
    // moving); a writer that keeps a directory found earlier looks again once the count has moved. Every look at
    // an entry taken before is then taken again too.
    void note_tree_changed() const;
    std::uint64_t tree_generation() const noexcept { return generation_.load(std::memory_order_relaxed); }

    // What this run itself has done to entries, so that a look at an entry is carried from one pass to the next
    // only while nothing done since may have changed what it saw. A change at an entry touches the entry and the
    // directories that hold it; `deep` (a link made, an entry removed or replaced) also everything below it.
    // Making a directory or writing a file is not deep: nothing below a new entry appears with it.
    void note_changed(const std::wstring& path, bool deep) const;
    // The mark to take just before looking at an entry.
    std::uint64_t change_mark() const;
    // Whether something that this run did after `mark` may have changed a look at `path`.
    bool changed_since(const std::wstring& path, std::uint64_t mark) const;

    // Whether `path` is a link that the user keeps as the directory it leads to (keep-dirlinks), and not one
    // that this run made.
    bool keeps_as_directory(const std::wstring& path) const;

  private:
    Reason check(const std::wstring& path, bool replaces_final, bool parent_reached, std::wstring* why) const;
    std::shared_ptr<const ivra::platform::DirectoryHandle> root_handle(bool make, int& error) const;
    // Whether the link at `link` (below the root, on the way to an entry) may be passed through.
    bool may_follow(const std::wstring& link) const;

    std::wstring path_;
    std::wstring root_;
    bool keep_dirlinks_ = false;
    bool is_link_removed(const std::wstring& path) const;

    mutable std::mutex mutex_;  // guards made_links_, removed_links_ and root_handle_
    std::set<std::wstring> made_links_;
    mutable std::set<std::wstring> removed_links_;
    mutable std::shared_ptr<const ivra::platform::DirectoryHandle> root_handle_;
    mutable std::atomic<std::uint64_t> generation_{0};

    // The latest change by path: at the entry itself, somewhere below it, and deep. The maps hold at most
    // journal_capacity paths; when they are full they are emptied and every earlier mark counts as changed.
    static constexpr std::size_t journal_capacity = 1U << 15;
    mutable std::mutex journal_mutex_;  // guards the fields below
    mutable std::uint64_t serial_ = 0;
    mutable std::uint64_t floor_ = 0;  // marks below this count as changed
    // Looked up by a view of the path, so that a directory already noted takes no copy of its path.
    struct PathHash {
        using is_transparent = void;
        std::size_t operator()(std::wstring_view path) const noexcept;
    };
    using Journal = std::unordered_map<std::wstring, std::uint64_t, PathHash, std::equal_to<>>;
    mutable Journal own_, inner_, deep_;
    // The entries that the last note took: its own, and the folders above it from the nearest on. Every chunk of a
    // file notes the same paths, and files mostly follow each other in one folder.
    mutable Journal::value_type* last_own_ = nullptr;
    mutable std::array<Journal::value_type*, 4> last_inner_{};
};

// The switches with which a directory receives its pending attributes.
struct DirectoryAttributeRules {
    bool preserve = false;  // preserve_permission: without it nothing is applied
    AttributeApplyOptions options;
    bool map_flag = false;
    const KyvuUnixOwnerMapList* owner_maps = nullptr;
    const KyvuUnixGroupMapList* group_maps = nullptr;
    const KyvuUnixModeModifierList* modifiers = nullptr;
};

class KyvdtrDirectory {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::transfer::responder::KyvdtrDirectory";

    // The base joined with the relative path, without a trailing "/".
    static std::unique_ptr<KyvdtrDirectory> create_inst(const std::wstring& base, const std::wstring& relative);

    const std::wstring& get_path() const noexcept { return path_; }
    // With `at`, the directory is reached by its name there.
    void write_fattr(const DirectoryAttributeRules& rules, const KyvdtrDestination::Place* at = nullptr) const;

    std::wstring relative_path;
    std::uint8_t attr_type = 0;
    ivra::Bytes attr_bytes;

  private:
    std::wstring path_;
};

// Pending directories by path; keeps the first entry of a path.
class KyvdtrDirectoryMap {
  public:
    void put(std::unique_ptr<KyvdtrDirectory> directory);
    std::unique_ptr<KyvdtrDirectory> take(const std::wstring& path);
    std::size_t size() const;

  private:
    mutable std::mutex mutex_;  // guards map_
    std::map<std::wstring, std::unique_ptr<KyvdtrDirectory>> map_;
};

// Gives directories made by this side their pending attributes, deepest first, once the way to a written entry
// was made. The request intake puts entries; the chunk writer's thread applies them.
class KyvdtrDirectoryModifier {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::transfer::responder::KyvdtrDirectoryModifier";

    // Enables the modifier; `modify_destination` also applies the root's own entry (it did not exist at set-up).
    // `disabled_storage` (the compatible mode): entries would never be taken, so none are stored.
    void enable(const KyvdtrDestination* destination, DirectoryAttributeRules rules, bool modify_destination,
                bool disabled_storage);
    bool is_enabled() const noexcept { return destination_ != nullptr && !disabled_storage_; }
    void put(std::unique_ptr<KyvdtrDirectory> directory);
    // `created`: a directory that this side has just made (with its missing parents).
    void on_mkdirs(const std::wstring& created);
    // The pending entry of one directory, taken out (the closing record of that directory applies it).
    std::unique_ptr<KyvdtrDirectory> take(const std::wstring& path);
    std::size_t pending() const { return map_.size(); }
    // At the end of the writing, deepest first. A directory whose mode shuts its owner out keeps rwx for its owner
    // while entries are written into it; the closing record of the directory applies its mode, and this gives every
    // directory without one the mode it received. Every directory made here gets its received times once more:
    // placing an entry in a directory moves its modification time, and entries were placed after it was made.
    void on_writing_finished();

  private:
    std::mutex mutex_;  // makes one walk and the puts exclusive; guards opened_ and dated_
    const KyvdtrDestination* destination_ = nullptr;
    DirectoryAttributeRules rules_;
    bool modify_destination_ = false;
    bool disabled_storage_ = false;
    KyvdtrDirectoryMap map_;
    std::map<std::wstring, std::uint32_t> opened_;  // directories kept open to their owner, with their mode
    std::map<std::wstring, std::unique_ptr<KyvdtrDirectory>> dated_;  // made here, with times still to land
};

}  // namespace kyv::driver::transfer::responder
