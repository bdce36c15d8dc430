// Path and attribute rules that the drivers share: whether a path lies in a directory tree, resolving a relative
// path under a base directory, whether a directory is empty, how received file attributes are applied (selectively,
// with owner and group maps and chmod-style mode modifiers), and how a received read-only state is carried onto a
// file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/bytes.h"

namespace ivra::platform {
class DirectoryHandle;
struct FileStatus;
}  // namespace ivra::platform

namespace kyv {

class KyvFile;
class KyvuUnixModeModifier;
class KyvuUnixModeModifierList;
class KyvuUnixOwnerMapList;
class KyvuUnixGroupMapList;

// Which received attributes to apply.
struct AttributeApplyOptions {
    bool all = false;  // the whole record as it came
    bool mode = false;
    bool og = false;   // owner and group
    bool ts = false;   // every time
    bool wa = false;   // Windows attribute bits
    bool exe = false;  // keep executability
    bool exe_mode_given = false;
    std::uint16_t exe_mode = 0;
    bool o = false;
    bool g = false;
    bool mt = false;
    bool at = false;
    bool ct = false;
};

struct KyvdUtility {
    static constexpr std::wstring_view class_name = L"_kyv::driver::KyvdUtility";

    // True when `path` is `root` or lies below it; compared exactly. A root that ends in a separator holds only
    // itself.
    static bool include_path_under_dir_tree(std::wstring_view path, std::wstring_view root);
    // An absolute path as it is; a relative one as a child of `base` (empty: the aborted KyvdException).
    static std::unique_ptr<KyvFile> resolve_under_base_dir(const std::wstring& path, const std::wstring& base);
    // False for a path that does not exist; true when the directory holds no entry.
    static bool is_empty_directory(KyvFile& file);

    // The entry `name` of an open directory, through which attributes are applied by name. `status`, if given,
    // is the entry as the caller has just seen it; it is not looked at again.
    struct EntryIn {
        const ivra::platform::DirectoryHandle& directory;
        const std::string& name;
        ivra::platform::FileStatus* status = nullptr;
    };
    // Applies a received attribute record to the file: owner and group maps, then the mode modifiers, then the
    // selected fields. Sets `applied_mode` when the mode was among them. With `at`, the file is reached by its
    // name in that directory (its path then only names it in errors). True when the status that `at` carries
    // describes the entry as this left it (see IvraFileAttributes::save_at).
    static bool mod_fattr(const KyvFile& file, std::uint8_t type, ivra::ByteView bytes,
                          const AttributeApplyOptions& options, const KyvuUnixOwnerMapList& owner_maps,
                          const KyvuUnixGroupMapList& group_maps, bool map_flag,
                          const KyvuUnixModeModifierList& modifiers, bool is_directory, bool& applied_mode,
                          const EntryIn* at = nullptr);
    // Sets the read-only attribute of the file when the received record says it is read-only; with `at`, the
    // file is reached by its name in that directory, as mod_fattr reaches it.
    static void mod_win32_readonly(const KyvFile& file, std::uint8_t type, ivra::ByteView bytes,
                                   const EntryIn* at = nullptr);

    static std::uint32_t apply_mod_modifiers(std::uint32_t mode, const KyvuUnixModeModifierList& modifiers,
                                             bool is_directory, std::uint32_t umask);
    static std::uint32_t apply_mod_modifier(std::uint32_t mode, const KyvuUnixModeModifier& modifier, bool is_directory,
                                            std::uint32_t umask);
};

}  // namespace kyv
