// What this side asked the peer for, so that every name the peer sends can be held against it before anything is
// made for it. The peer names each entry relative to the source it belongs to (by index); an entry is admitted when
// that source could have given it:
//  - a folder's contents ("dir/", "dir/.", "."): any name below the destination;
//  - a named entry ("dir/name"): "name" itself and what lies below it;
//  - a name pattern ("dir/a.*", or a regular expression): entries whose own names match it, and folders on the way
//    that match it too unless every folder is walked; a name that exists as written is taken literally as well;
//  - with relative paths, and for every entry of a files-from list: the whole path, the folders that lead to it,
//    and what lies below it.
// The destination itself is only ever named as a folder. An entry that says its path begins with its folder's own
// name cannot come from a folder's contents ("dir/") unless that name is the folder's.
// Without the folder's own name in the paths (the peer lacks the feature, or the user turned it off) a named folder
// and a named file cannot be told apart: then a source admits any name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/wildcard.h"
#include "driver/transfer/session/wire_path.h"

namespace kyv::driver::transfer::responder {

class KyvdtrRequestedNames {
  public:
    struct Rules {
        bool relative = false;  // paths keep the source's folders
        bool listed = false;    // the sources are the entries of a files-from list
        bool own_name = true;   // a folder's entries are named with the folder's own name first
        bool regex = false;     // a source's last element is a regular expression
        bool any_dirs = false;  // with a pattern, every folder is walked
    };

    KyvdtrRequestedNames(const std::vector<std::wstring>& sources, Rules rules);

    // Whether the source with `index` could have given the entry `name` (a folder when `is_dir`); `own_name_first`:
    // the peer says that the name begins with the source folder's own name.
    bool admits(std::uint32_t index, const session::KyvdPeerPath& name, bool is_dir, bool own_name_first = false) const;
    // Whether any source could have given it: an entry of the destination that a mirror may delete.
    bool admits_any(const session::KyvdPeerPath& name, bool is_dir) const;

  private:
    struct Source {
        std::vector<std::wstring> elements;  // folded: no "." or empty elements, ".." taken back
        bool contents = false;               // the folder's contents, without its own name
        bool slash = false;                  // named as "dir/": its own name is its last element
        bool open = false;                   // climbs above where it starts: what it names is not known here
        std::optional<CompiledPattern> pattern;
    };
    bool admits_by_name(const Source& source, const std::vector<std::wstring>& name, bool is_dir) const;
    bool admits_by_path(const Source& source, const std::vector<std::wstring>& name, bool is_dir) const;
    // The pattern rule for the elements of `name` from `first` on.
    bool matches_below(const Source& source, const std::vector<std::wstring>& name, std::size_t first,
                       bool is_dir) const;

    std::vector<Source> sources_;
    Rules rules_;
};

}  // namespace kyv::driver::transfer::responder
