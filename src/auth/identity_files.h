// The key files offered for public-key login, in order: the local user's "<user>.key" in the key search folder
// (any letter case), then the identity files of the settings that exist, after expansion. Unusable candidates
// (relative paths, missing files, empty names, a selector that does not match) are skipped, never fatal.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kyv::auth {

struct IdentityFileSearch {
    std::wstring key_directory;  // empty: none
    std::wstring extension = L".key";
    std::vector<std::wstring> identity_files;  // "IdentityFile", unexpanded
    std::wstring selector;                     // "--ident-select": only the identity file that expands to it
    std::wstring local_user;
    std::wstring remote_user;
    std::wstring home;
};

// "~" at the start becomes the home folder; then, in one pass from left to right, "%d" the home folder, "%i" the
// user id (4294967295: none here), "%r" the remote user, "%u" the local user and "%%" a "%". Replaced text is never
// scanned again. None when a name is empty or the result is not absolute.
std::optional<std::wstring> expand_identity_path(std::wstring_view path, const IdentityFileSearch& search);

// The candidates, in order.
std::vector<std::wstring> find_identity_files(const IdentityFileSearch& search);

}  // namespace kyv::auth
