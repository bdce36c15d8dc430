/*
 * Turns a received attribute record into changes on a file, and answers a few questions about
 * paths and directories. mod_fattr edits the decoded record in place (maps, then mode modifiers),
 * then either saves it whole or copies the selected fields into a fresh record and saves that. The
 * mode arithmetic runs through apply_mod_modifiers, where each modifier works on the mode the one
 * before it left. mod_win32_readonly is a separate route that can add the read-only bit but not
 * clear it. Both writers go through an open directory entry when one is passed, else by path.
 */
#include "driver/utility.h"

#include "base/exception.h"
#include "base/file.h"
#include "base/mode_modifier.h"
#include "base/owner_group_map.h"
#include "runtime/exception.h"
#include "runtime/file_attributes.h"
#include "runtime/file_errors.h"
#include "runtime/log.h"

namespace kyv {

namespace {
constexpr std::wstring_view owner = KyvdUtility::class_name;
// The process-wide umasks (common, file, directory) are never set in these programs.
constexpr std::uint32_t common_umask = 0;
constexpr std::uint32_t file_umask = 0;
constexpr std::uint32_t directory_umask = 0;
}  // namespace

// A plain prefix test is not enough, so the character after the prefix decides. With root "/a/b",
// the path "/a/b/c" leaves "/c" and is included, while "/a/bc" leaves "c" and is not. The text is
// compared as given, without resolving "." or ".." elements.
bool KyvdUtility::include_path_under_dir_tree(std::wstring_view path, std::wstring_view root) {
    ivra::log_debug(owner, L"include_path_under_dir_tree root=%ls path_checked=%ls ...", root, path);
    if (!path.starts_with(root)) {
        ivra::log_debug(owner, L"include_path_under_dir_tree not_included [not_match_at_head].");
        return false;
    }
    // Equal sizes must be handled before the code below, because front() on an empty remainder is
    // undefined.
    if (path.size() == root.size()) {
        ivra::log_debug(owner, L"include_path_under_dir_tree included [ident_path].");
        return true;
    }
    const auto rest = path.substr(root.size());
    ivra::log_debug(owner, L"include_path_under_dir_tree unmatched_part %ls", rest);
    if (rest.front() == L'\\' || rest.front() == L'/') {
        ivra::log_debug(owner, L"include_path_under_dir_tree included [child_path].");
        return true;
    }
    ivra::log_debug(owner, L"include_path_under_dir_tree not_included [not_start_with_path_sep].");
    return false;
}

// The base matters only for a relative path: an absolute one is returned before the empty-base
// check, so it succeeds without a base. The caller owns the returned object.
std::unique_ptr<KyvFile> KyvdUtility::resolve_under_base_dir(const std::wstring& path, const std::wstring& base) {
    auto file = KyvFile::create_from_chars(path);
    if (!file->is_relative()) {
        return file;
    }
    if (base.empty()) {
        throw KyvdException::aborted(std::wstring(owner));
    }
    return KyvFile::create_child(base, path);
}

bool KyvdUtility::is_empty_directory(KyvFile& file) {
    if (!file.exists()) {
        return false;
    }
    // The iterator belongs to the file object, so it is reset before the scan and finished after
    // it, also when the scan stops early.
    file.reset_dir_it();
    bool empty = true;
    while (auto entry = file.next_file()) {
        const auto name = entry->get_name();
        // "." and ".." do not count as content; the first other name settles the answer, so a
        // large directory is not read to its end.
        if (name != L"." && name != L"..") {
            empty = false;
            break;
        }
    }
    file.finish_dir_it();
    return empty;
}

bool KyvdUtility::mod_fattr(const KyvFile& file, std::uint8_t type, ivra::ByteView bytes,
                            const AttributeApplyOptions& opt, const KyvuUnixOwnerMapList& owner_maps,
                            const KyvuUnixGroupMapList& group_maps, bool map_flag,
                            const KyvuUnixModeModifierList& modifiers, bool is_directory, bool& applied_mode,
                            const EntryIn* at) {
    ivra::IvraFileAttributes received(type, bytes);
    if (ivra::log_enabled(ivra::LogLevel::debug)) ivra::log_debug(owner, L"mod_fattr orig %ls", received.to_string());
    ivra::log_debug(owner,
                    L"mod_fattr opts all=%d, mode=%d, og=%d, ts=%d, wa=%d, exe=%d(%d/%o), o=%d, g=%d, mt=%d, at=%d, "
                    L"ct=%d, umap=%d, gmap=%d, mods=%d",
                    opt.all, opt.mode, opt.og, opt.ts, opt.wa, opt.exe, opt.exe_mode_given, opt.exe_mode, opt.o, opt.g,
                    opt.mt, opt.at, opt.ct, owner_maps.size() != 0, group_maps.size() != 0, !modifiers.empty());

    // The maps change the record in place and must run before either branch below reads it. They
    // depend on the owner and group options even when opt.all is set, so "all" alone applies the
    // ids unmapped.
    if ((opt.o || opt.og) && owner_maps.size() != 0) {
        owner_maps.apply(received, !map_flag);
    }
    if ((opt.g || opt.og) && group_maps.size() != 0) {
        group_maps.apply(received, !map_flag);
    }
    // Modifiers also need opt.mode, with or without opt.all. They compute a new mode from the
    // received one, so a record without a mode is an error here and not a silent skip.
    if (opt.mode && !modifiers.empty()) {
        auto fields = received.fields();
        if (!fields.mode) {
            throw ivra::IvraIllegalStateException(std::wstring(owner), L"The received attributes carry no mode.");
        }
        // With these constants the result is 0, so a modifier that names no class acts on all of
        // 07777.
        const auto umask = common_umask | (is_directory ? directory_umask : file_umask);
        // Only the mode changes: the owner, group, times and Windows bits of the record stay for the steps below.
        fields.mode = static_cast<std::uint16_t>(apply_mod_modifiers(*fields.mode, modifiers, is_directory, umask));
        received.set_posix(std::move(fields));
    }
    if (ivra::log_enabled(ivra::LogLevel::debug))
        ivra::log_debug(owner, L"mod_fattr ugm_applied %ls", received.to_string());

    if (opt.all) {
        ivra::log_debug(owner, L"mod_fattr modify");
        applied_mode = true;
        // The record as decoded is the record to apply: it goes back to bytes only for a file that takes them.
        if (at != nullptr && received.loaded())
            return received.save_at(at->directory, at->name, file.get_path(), at->status);
        // With `at` set, this point is reached only for a record that is not loaded; it is rebuilt
        // from its bytes and type before it is saved.
        const auto record = received.to_bytes();
        if (at != nullptr) {
            return ivra::IvraFileAttributes(received.get_type(), record)
                .save_at(at->directory, at->name, file.get_path(), at->status);
        }
        file.write_attrs(received.get_type(), record);
        // False because no status came in through `at`, so there is none that could describe the
        // result.
        return false;
    }

    applied_mode = opt.mode;
    // The selective route reads single fields, which needs a loaded record; the whole-record route
    // above does not.
    if (!received.loaded()) {
        throw ivra::IvraIllegalStateException(std::wstring(owner),
                                              L"A buffer where the information should be saved is null.");
    }
    const auto& in = received.fields();
    const auto has = [&](std::uint32_t bit) { return (in.presence() & bit) != 0; };
    // Options only add bits, so overlapping ones such as ts and mt do no harm. Nearly every bit is
    // also tested against the record, so that a field the peer did not send is not selected.
    std::uint32_t selected = 0;
    if (opt.mode && has(ivra::attr::mode)) selected |= ivra::attr::mode;
    // Selected without a presence test, because its value may come from either of two fields, as
    // chosen further down.
    if (opt.exe) selected |= ivra::attr::exec_keep;
    if (opt.og) selected |= in.presence() & (ivra::attr::uid | ivra::attr::gid);
    if (opt.o && has(ivra::attr::uid)) selected |= ivra::attr::uid;
    if (opt.g && has(ivra::attr::gid)) selected |= ivra::attr::gid;
    if (opt.ts) selected |= in.presence() & (ivra::attr::mtime | ivra::attr::atime | ivra::attr::wn_ctime);
    if (opt.mt && has(ivra::attr::mtime)) selected |= ivra::attr::mtime;
    if (opt.at && has(ivra::attr::atime)) selected |= ivra::attr::atime;
    if (opt.ct && has(ivra::attr::wn_ctime)) selected |= ivra::attr::wn_ctime;
    if (opt.wa && has(ivra::attr::wn_attr)) selected |= ivra::attr::wn_attr;
    // A name follows its id: it is taken only when the id was selected, so a record with an owner
    // name but no uid changes no owner.
    if ((selected & ivra::attr::uid) && has(ivra::attr::owner_name)) selected |= ivra::attr::owner_name;
    if ((selected & ivra::attr::gid) && has(ivra::attr::group_name)) selected |= ivra::attr::group_name;

    ivra::AttributeFields out;
    // Fields that are not selected stay unset in `out`, which keeps them out of the record that is
    // saved.
    const auto take = [&](std::uint32_t bit, auto& target, const auto& source) {
        if (selected & bit) target = source;
    };
    take(ivra::attr::mode, out.mode, in.mode);
    take(ivra::attr::uid, out.uid, in.uid);
    take(ivra::attr::gid, out.gid, in.gid);
    take(ivra::attr::mtime, out.mtime, in.mtime);
    take(ivra::attr::atime, out.atime, in.atime);
    take(ivra::attr::wn_ctime, out.wn_ctime, in.wn_ctime);
    take(ivra::attr::wn_attr, out.wn_attr, in.wn_attr);
    take(ivra::attr::owner_name, out.owner_name, in.owner_name);
    take(ivra::attr::group_name, out.group_name, in.group_name);
    // Keeping executability needs the source's mode: the one that the record names for it, else its own.
    if (selected & ivra::attr::exec_keep) {
        out.exec_keep_mode = in.exec_keep_mode ? in.exec_keep_mode : in.mode;
    }
    // Must come after the assignment above, since a given mode replaces the one taken from the
    // record.
    if (opt.exe && opt.exe_mode_given) {
        // Given for a directory only, which keeps its whole mode.
        out.exec_keep_mode = opt.exe_mode;
    }
    const ivra::IvraFileAttributes created(std::move(out));
    if (ivra::log_enabled(ivra::LogLevel::debug))
        ivra::log_debug(owner, L"mod_fattr created&modify %ls", created.to_string());
    if (at != nullptr)
        return created.save_at_normalized(at->directory, at->name, file.get_file().get_path(), at->status);
    created.save(file.get_normalized_path());
    return false;
}

// Does nothing unless the record says read-only, so a writable record leaves an existing read-only
// bit alone.
void KyvdUtility::mod_win32_readonly(const KyvFile& file, std::uint8_t type, ivra::ByteView bytes, const EntryIn* at) {
    const ivra::IvraFileAttributes received(type, bytes);
    const auto& in = received.fields();
    // The Windows attribute decides when it is present, and the mode is then ignored. Otherwise
    // the owner bits decide: 0444 is read-only, 0644 is not because the owner may write, and 0000
    // is not because the owner may not read.
    const bool read_only = in.wn_attr ? (*in.wn_attr & ivra::attr::wn_read_only) != 0
                                      : in.mode && (*in.mode & 0400) != 0 && (*in.mode & 0200) == 0;
    if (!read_only) {
        return;
    }
    const auto path = file.get_normalized_path();
    ivra::IvraFileAttributes current;
    if (at != nullptr) {
        ivra::platform::FileStatus status;
        // A nonzero result is an error code. Going on would combine the new bit with attributes
        // that were never loaded.
        if (const int error = at->directory.status(at->name, status, false); error != 0) {
            throw ivra::IvraIOException(std::wstring(owner), ivra::file_errors::detail(path, error));
        }
        current.load_status(status, 0);
    } else {
        current.load_stat(path, 0, true);
    }
    // The current bits are read first and the new one is added, so the file's other Windows
    // attributes survive. The update carries this one field and no mode, owner or times.
    const std::uint32_t bits = current.get_wn_attr() | ivra::attr::wn_read_only;
    const ivra::IvraFileAttributes update(ivra::AttributeFields{.wn_attr = bits});
    if (at != nullptr) {
        update.save_at(at->directory, at->name, path);
    } else {
        update.save(path);
    }
    ivra::log_debug(owner, L"mod_win32_readonly applied %08X.", bits);
}

// Order matters, since each modifier sees the result of the previous one. An empty list returns
// the mode unchanged.
std::uint32_t KyvdUtility::apply_mod_modifiers(std::uint32_t mode, const KyvuUnixModeModifierList& modifiers,
                                               bool is_directory, std::uint32_t umask) {
    for (const auto& modifier : modifiers) {
        mode = apply_mod_modifier(mode, modifier, is_directory, umask);
    }
    return mode;
}

// Builds a mask (which classes may change) and a set of bits (which permissions to use), then runs
// the operations in order. For example, mode 0644 with who 0700, perms 0111 and op_add gives 0644
// | 0100 = 0744.
std::uint32_t KyvdUtility::apply_mod_modifier(std::uint32_t mode, const KyvuUnixModeModifier& modifier,
                                              bool is_directory, std::uint32_t umask) {
    using M = KyvuUnixModeModifier;
    if (((modifier.type_flags & M::files_only) && is_directory) ||
        ((modifier.type_flags & M::directories_only) && !is_directory)) {
        return mode;
    }
    // The umask counts only when no class is named; an explicit who overrides it.
    const std::uint32_t mask = modifier.who != 0 ? modifier.who : (~umask & 07777);
    // Execute is offered only if some class already has it: 0744 yields 0111, 0644 yields nothing.
    std::uint32_t bits = (modifier.type_flags & M::conditional_execute) && (mode & 0111) ? 0111 : 0;
    // Spreads one class's permissions over all three, and the mask later picks the targets. With
    // mode 0750, copy_group yields 0555; assigned under mask 0007, that gives 0755.
    const auto copy_class = [&](std::uint32_t r, std::uint32_t w, std::uint32_t x) {
        if (mode & r) bits |= 0444;
        if (mode & w) bits |= 0222;
        if (mode & x) bits |= 0111;
    };
    if (modifier.type_flags & M::copy_user) copy_class(0400, 0200, 0100);
    if (modifier.type_flags & M::copy_group) copy_class(0040, 0020, 0010);
    if (modifier.type_flags & M::copy_others) copy_class(0004, 0002, 0001);
    bits |= modifier.perms;
    ivra::log_debug(owner, L"apply_mod_modifier mask=%04o, modifier=%04o, %d%d%d%d, umasks[%04o, fixed=%04o]", mask,
                    bits, (modifier.type_flags & M::conditional_execute) != 0,
                    (modifier.type_flags & M::copy_user) != 0, (modifier.type_flags & M::copy_group) != 0,
                    (modifier.type_flags & M::copy_others) != 0, umask, 0);
    // The bits were computed from the mode on entry and are not recomputed between operations,
    // while the mode itself carries over from one to the next. A zero ends the list early.
    for (const auto op : modifier.ops) {
        if (op == 0) {
            break;
        }
        switch (op) {
            case M::op_assign:
                ivra::log_debug(owner, L"apply_mod_modifier subst, mode=%04o", mode);
                // Replaces the masked classes and keeps the rest: mode 0755, mask 0070 and bits
                // 0444 give 0040 | 0705 = 0745.
                mode = (mask & bits) | (mode & ~mask);
                break;
            case M::op_add:
                ivra::log_debug(owner, L"apply_mod_modifier plus, mode=%04o", mode);
                mode |= mask & bits;
                break;
            case M::op_remove:
                ivra::log_debug(owner, L"apply_mod_modifier minus, mode=%04o", mode);
                mode &= ~(mask & bits);
                break;
            default:
                throw ivra::IvraIllegalArgumentException(std::wstring(owner), L"Unknown mode modifier operation.");
        }
        ivra::log_debug(owner, L"apply_mod_modifier applied, mode=%04o", mode);
    }
    // Keeps the result within 16 bits, the width mod_fattr stores it in.
    return mode & 0xFFFF;
}

}  // namespace kyv
