// Which attributes of a received entry reach the destination, which operations need privilege, whether partial
// files are kept, and how an entry that the synchronisation removes is saved first.
//
// P is preserve_permission (the master switch), N "no preserve_what switch on", O the omission rule: a real
// directory with how_opts[1] or how_opts[2], or a link with how_opts[3].
#include <sys/stat.h>

#include <cerrno>

#include "base/exception.h"
#include "driver/transfer/responder/responder_manager.h"
#include "platform/filesystem.h"
#include "runtime/exception.h"
#include "runtime/file.h"
#include "runtime/file_errors.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace kyv::driver::transfer::responder {

namespace {
constexpr std::wstring_view owner = KyvdtrManager::class_name;

// A missing map reads as an empty list. The fallback is static, so the returned reference stays
// valid after the call; groups_of works the same way.
const KyvuUnixOwnerMapList& owners_of(const KyvdtrProperties& p) {
    static const KyvuUnixOwnerMapList none;
    return p.owner_map ? *p.owner_map : none;
}
const KyvuUnixGroupMapList& groups_of(const KyvdtrProperties& p) {
    static const KyvuUnixGroupMapList none;
    return p.group_map ? *p.group_map : none;
}
}  // namespace

// One switch is enough to end the "everything" default. With only times on, this is false, so
// applies_all and applies_mode give false while applies_mtime can still give true.
bool KyvdtrManager::none_selected() const {
    const auto& p = properties_.options.preserve;
    return !(p.perms || p.what_og || p.what_t || p.what_w || p.executability || p.owner || p.group || p.times ||
             p.crtimes || p.atimes);
}

namespace {
struct Rules {
    bool P, N, O;
};
}  // namespace

// Declares P, N, O and pw as locals of the calling method, so each rule below reads as one
// expression. The casts to void keep methods that use neither O nor pw free of unused-variable
// warnings. The macro reads properties_, so it works only inside members, and it is undefined
// after the last rule.
#define KYV_RULES(real_dir, link)                                                                                \
    const bool P = properties_.options.preserve_permission;                                                      \
    const bool N = none_selected();                                                                              \
    const bool O = ((real_dir) && (properties_.how(1) || properties_.how(2))) || ((link) && properties_.how(3)); \
    const auto& pw = properties_.options.preserve;                                                               \
    (void)O;                                                                                                     \
    (void)pw

// The omission rule turns the blanket case off, and the single rules below then take over. For a
// real directory with P, N and how(1), this is false, applies_mode and applies_owner_group are
// true, and applies_mtime is false: the entry gets its mode and owner but not its modification
// time.
bool KyvdtrManager::applies_all(bool real_dir, bool link) const {
    KYV_RULES(real_dir, link);
    return P && N && !O;
}
// With no switch on, this is true only where applies_all is not, so a caller that needs the mode
// has to look at both. With some switch on, perms alone decides and O no longer matters.
bool KyvdtrManager::applies_mode(bool real_dir, bool link) const {
    KYV_RULES(real_dir, link);
    return P && (N ? O : pw.perms);
}
bool KyvdtrManager::applies_owner_group(bool real_dir, bool link) const {
    KYV_RULES(real_dir, link);
    return P && (N ? O : pw.what_og);
}
bool KyvdtrManager::applies_win_attrs(bool real_dir, bool link) const {
    KYV_RULES(real_dir, link);
    return P && (N ? O : pw.what_w);
}
// The privilege question is put only in the compatible mode and only when the owner switch is on.
// Elsewhere the switch alone is enough.
bool KyvdtrManager::uses_owner(bool real_dir, bool link) const {
    KYV_RULES(real_dir, link);
    if (!P) return false;
    if (N) return O;
    return pw.owner && (!properties_.sync_ex2() || should_perform_privileged_op(L"--owner", false));
}
// Differs from uses_owner in passing is_group as true, so in the compatible mode an unprivileged
// user may still set groups unless no_super forbids it.
bool KyvdtrManager::uses_group(bool real_dir, bool link) const {
    KYV_RULES(real_dir, link);
    if (!P) return false;
    if (N) return O;
    return pw.group && (!properties_.sync_ex2() || should_perform_privileged_op(L"--group", true));
}
// False when no switch is on, since applies_all covers that case. Here O still counts beside an
// explicit switch: times on and how(2) leave a real directory's modification time alone.
bool KyvdtrManager::applies_mtime(bool real_dir, bool link) const {
    KYV_RULES(real_dir, link);
    return P && !N && pw.times && !O;
}
// Treats how(1) and how(2) differently. Without switches, a real directory gets its creation time
// under how(2) alone, but not once how(1) is set too. With crtimes on, only how(1) holds it back,
// and links are not restricted.
bool KyvdtrManager::applies_crtime(bool real_dir, bool link) const {
    KYV_RULES(real_dir, link);
    if (!P) return false;
    if (N) return (real_dir && !properties_.how(1) && properties_.how(2)) || (link && properties_.how(3));
    return pw.crtimes && !(real_dir && properties_.how(1));
}
#undef KYV_RULES

// The mode and the switch are tested first, so the privilege question and its log line come up
// only for a run that asked for devices.
bool KyvdtrManager::uses_devices() const {
    return properties_.sync_ex2() && properties_.options.entries.devices &&
           should_perform_privileged_op(L"--devices", false);
}

bool KyvdtrManager::uses_specials() const {
    return properties_.sync_ex2() && properties_.options.entries.specials &&
           should_perform_privileged_op(L"--specials", false);
}

// The order of the tests is the precedence: super wins even when no_super is set as well, and the
// user's own privilege counts only when neither is. Groups pass that last step without privilege.
bool KyvdtrManager::should_perform_privileged_op(std::wstring_view name, bool is_group) const {
    const auto& e = properties_.options.entries;
    if (e.super) {
        ivra::log_debug(owner, L"should_perform_privileged_op %ls KEEP by --super.", name);
        return true;
    }
    if (e.no_super) {
        ivra::log_debug(owner, L"should_perform_privileged_op %ls OFF by --no-super.", name);
        return false;
    }
    ivra::log_debug(owner, L"should_perform_privileged_op %ls ON=%d by user's privilege.", name,
                    properties_.user_privileged);
    return is_group || properties_.user_privileged;
}

// rw(2) vetoes everything else. keep_on_abort needs a named part_dir, while keep_on_part_dir is
// enough alone, because temp_file_settings supplies a directory name when none is given.
bool KyvdtrManager::keeps_partial_files() const {
    const auto& a = properties_.als;
    return properties_.sync_ex2() && !properties_.rw(2) &&
           (properties_.rw(0) || (a.keep_on_abort && !a.part_dir.empty()) || a.keep_on_part_dir);
}

// The threshold counts only when dynamic is set, and an amount equal to it still goes direct. With
// a threshold of 4096, 4095 bytes are buffered and 4096 are not.
bool KyvdtrManager::uses_direct_io_for(std::int64_t amount) const {
    const auto& f = properties_.options.fio;
    return f.direct && f.local && !(f.dynamic && amount < f.align_io_threshold);
}

// Turns the rules above into one AttributeApplyOptions and hands it to the file. A directory may
// come here more than once: its entering record changes nothing, and its closing record does the
// final work. A KyvdException from the writing is logged and goes no further, so one entry's
// failure does not stop the caller.
void KyvdtrManager::modify_fattrs(KyvdtrFile& file) {
    // Devices and special files get theirs too: made with the umask and the writer's owner and the time of making,
    // they would otherwise arrive unlike their sources.
    if (properties_.no_app_io.enabled) return;
    // Entering and closing records count as directories whatever is_real_dir says, so the
    // directory rules hold for them too.
    const bool real_dir = file.is_real_dir() || file.dir_enter || file.dir_exit;
    const bool link = file.is_link;
    const auto& o = properties_.options;
    const auto& pw = o.preserve;
    const bool P = o.preserve_permission;
    const bool N = none_selected();
    // Outside the compatible mode a directory is touched only by its closing record.
    if (!properties_.sync_ex2() && real_dir && !file.dir_exit) return;
    const bool h1 = properties_.how(1);
    // Only how(1) holds this back for a directory. how(2) stops the modification time through O,
    // but leaves this switch and the access time on.
    const bool times_switch = P && !N && pw.what_t && !(real_dir && h1);
    const bool atime_switch = P && pw.atimes && !(real_dir && h1);
    const bool all = applies_all(real_dir, link);
    const bool mtime = applies_mtime(real_dir, link);
    const bool crtime = applies_crtime(real_dir, link);
    // In each "a<=b" pair the left number is the decision and the right one the bare switch, so
    // 0<=1 shows that a directory or link rule held the attribute back.
    ivra::log_debug(owner,
                    L"modify_fattrs file[d=%d, s=%d], opts[%d, %d, %d, %d] (%d<=%d, %d<=%d, %d<=%d, %d<=%d, %d<=%d), "
                    L"%ls, DIR[%d, %d]",
                    real_dir, link, properties_.how(0), h1, properties_.how(2), properties_.how(3), all, P && N,
                    times_switch, P && !N && pw.what_t, mtime, P && !N && pw.times, atime_switch, P && pw.atimes,
                    crtime, P && !N && pw.crtimes, file.path(), file.dir_enter, file.dir_exit);
    if (file.dir_enter) return;
    try {
        if (file.dir_exit) {
            // The closing record gives a directory its mode and owner as well as its times: entries were written
            // into it meanwhile, so its mode could not be final before (and its times would have moved).
            if (!P) return;
            AttributeApplyOptions s;
            // This branch leaves s.all unset and folds the blanket case into the single flags.
            // When all is true, O is false and N is true, so applies_mode gives false; without "||
            // all" the mode would be lost. The same goes for the next three.
            s.mode = applies_mode(real_dir, link) || all;
            s.og = applies_owner_group(real_dir, link) || all;
            s.g = uses_group(real_dir, link) || all;
            s.o = uses_owner(real_dir, link) || all;
            s.exe = P && pw.executability;
            // how(0) gates only the times. Without it the closing record still writes mode and
            // owner.
            if (properties_.how(0)) {
                ivra::log_debug(owner, L"modify_fattrs preserve_timestamp [on_dir_exit] %ls", file.path());
                s.ts = all || times_switch;
                s.mt = mtime;
                s.at = atime_switch;
                s.ct = crtime;
            }
            file.write_fattr(s, false, owners_of(properties_), groups_of(properties_), pw.map_ids_by_name,
                             properties_.mode_modifiers);
            return;
        }
        // Comes before the test of P, so the read-only flag is written even when
        // preserve_permission is off. Its own try block lets the other attributes follow when this
        // step fails.
        if (o.selection.preserve_win32_ro) {
            ivra::log_debug(owner, L"modify_fattrs write_ro_win32 ...");
            try {
                file.write_win32_ro_from_fattrs();
            } catch (const KyvdException& e) {
                ivra::log_info(owner, L"Writing Win32 Read-Only of a file was failed (%u, %ls, %hs).", file.file_seq,
                               file.path(), e.what());
            }
        }
        if (!P) return;
        AttributeApplyOptions s;
        s.all = all;
        s.mode = applies_mode(real_dir, link);
        s.og = applies_owner_group(real_dir, link);
        s.ts = times_switch;
        s.wa = applies_win_attrs(real_dir, link);
        s.exe = P && pw.executability;
        s.g = uses_group(real_dir, link);
        s.o = uses_owner(real_dir, link);
        s.mt = mtime;
        s.at = atime_switch;
        s.ct = crtime;
        file.write_fattr(s, real_dir, owners_of(properties_), groups_of(properties_), pw.map_ids_by_name,
                         properties_.mode_modifiers);
    } catch (const KyvdException& e) {
        if (file.dir_exit) {
            ivra::log_info(owner, L"Writing timstamp of a directory was failed (%u, %ls, %hs).", file.file_seq,
                           file.path(), e.what());
        } else {
            ivra::log_info(owner, L"Writing attributes of a file was failed (%u, %ls, %hs).", file.file_seq,
                           file.path(), e.what());
        }
    }
}

// Returns whether the entry is out of the way. Without a backup directory it is renamed in place;
// otherwise it is moved into that directory. The tree change is noted first, so it is recorded
// even if a later step fails or throws.
bool KyvdtrManager::backup_before_delete(const std::wstring& entry, const std::wstring& relative_path, bool removing) {
    if (destination_) destination_->note_tree_changed();
    if (!properties_.sync_ex2()) {
        throw ivra::IvraUnsupportedOperationException(std::wstring(owner),
                                                      L"Backups before deletion need the "
                                                      L"compatible mode.");
    }
    if (properties_.options.write.backup_dir.empty()) return backup_reanaming_varsk_compat(entry, relative_path);
    // The move below dereferences destination_, so a missing one has to stop here.
    if (!destination_) throw ivra::IvraIllegalStateException(std::wstring(owner), L"No destination is loaded.");
    return KyvdtrFile::move_to_backup_dir_on_varsk_compat(entry, relative_path, removing, *destination_, *this,
                                                          backup_dir_name(), explicit_backup_suffix_);
}

// A real directory is removed without a backup; anything else is renamed to its own name plus the
// suffix, so "a/b" with the suffix "~" becomes "a/b~". False means that the step failed, and the
// reason is logged.
bool KyvdtrManager::backup_reanaming_varsk_compat(const std::wstring& entry, const std::wstring& relative_path) {
    namespace pf = ivra::platform;
    // The entry and its backup name beside it are reached from the destination's directory, through no link.
    const std::wstring name = entry + backup_suffix_;
    KyvdtrDestination::Place at;
    std::string aside;
    const bool placed = place_beside(destination_.get(), entry, name, at, aside);
    pf::FileStatus status;
    // at.directory is used only once placed is true, and every later use keeps that order.
    const bool real_dir = placed && at.directory->status(at.name, status, false) == 0 && S_ISDIR(status.mode);
    ivra::log_debug(owner,
                    L"backup_reanaming_varsk_compat rename_file_or_dir_for_bakcup [to be removed] (dir=%d, %ls, %ls).",
                    real_dir, entry, relative_path);
    if (real_dir) {
        const int error = at.directory->remove_directory(at.name);
        // A directory that has already vanished counts as deleted, since the goal is reached.
        const bool deleted = error == 0 || error == ENOENT;
        if (!deleted) ivra::file_errors::log_failure(error, owner, ivra::file_errors::deleting, entry);
        ivra::log_debug(owner, L"backup_reanaming_varsk_compat done (dir, deleted=%d).", deleted);
        return deleted;
    }
    // An older backup of the same name makes room first. If it cannot be removed, the entry stays
    // under its own name and the caller gets false.
    if (placed && at.directory->status(aside, status, false) == 0 && at.directory->remove_file(aside) != 0) {
        ivra::log_info(owner, L"Removing the previous file to make backup by renaming was failed (from=%ls, to=%ls).",
                       entry, name);
        ivra::log_debug(owner, L"backup_reanaming_varsk_compat skipped [could_not_be_deleted].");
        return false;
    }
    // An entry that could not be placed skips both blocks above and ends here as a failed rename.
    if (!placed || at.directory->rename(at.name, aside) != 0) {
        ivra::log_info(owner, L"Renaming a file to be removed was failed (from=%ls, to=%ls).", entry, name);
        ivra::log_debug(owner, L"backup_reanaming_varsk_compat skipped [could_not_be_moved].");
        return false;
    }
    ivra::log_debug(owner, L"backup_reanaming_varsk_compat done.");
    return true;
}

TempFileSettings KyvdtrManager::temp_file_settings() const {
    const auto& a = properties_.als;
    TempFileSettings t;
    t.prefix = a.prefix;
    t.suffix = a.suffix;
    // Zero stands for "not set" and gives 6, here and for the suffix length.
    t.prefix_length = a.prefix_num == 0 ? 6 : a.prefix_num;
    t.suffix_length = a.suffix_num == 0 ? 6 : a.suffix_num;
    t.temp_dir = a.temp_dir;
    // The default name applies only when keep_on_part_dir is on and no directory is named.
    // Otherwise part_dir is passed on as it is, even when empty.
    t.part_dir = a.part_dir.empty() && a.keep_on_part_dir ? L".~tmp~" : a.part_dir;
    t.keep_on_abort = a.keep_on_abort;
    t.keep_on_part_dir = a.keep_on_part_dir;
    t.reject_ow_req = a.reject_ow_req;
    t.ow_temp_file = properties_.ow_temp_file;
    t.sync_ex2 = properties_.sync_ex2();
    t.destination = destination_ ? destination_->get_path() : std::wstring();
    return t;
}

// With sync_ex on, delete_extraneous alone decides, and the copy and overwrite modes are not
// consulted.
bool KyvdtrManager::walks_destination() const noexcept {
    const auto& o = properties_.options;
    return o.sync_ex ? o.sync.delete_extraneous
                     : o.copy_mode == CopyMode::sync || o.overwrite_mode == OverwriteMode::sync;
}

WriterRequest KyvdtrManager::writer_request() const {
    WriterRequest r;
    r.settings.flock = properties_.file_locking.enabled;
    r.settings.lock_retries = properties_.file_locking.retries;
    r.settings.retry_interval_seconds = properties_.file_locking.retry_interval;
    r.settings.write_rate = properties_.max_write_rate;
    // Captures the manager itself, so the manager must outlive the request and every copy of these
    // settings. The same holds for the pointer to live_temp_files_ below.
    r.settings.aborted = [this] { return is_aborted(); };
    r.settings.als = properties_.als.enabled;
    // A snapshot taken now: later changes to the properties do not reach a request already made.
    r.settings.temp = std::make_shared<const TempFileSettings>(temp_file_settings());
    // flag2 keeps the writer's I/O on although no_app_io is enabled. modify_fattrs looks at
    // enabled alone, so attributes are skipped in both cases.
    r.settings.noio = properties_.no_app_io.enabled && !properties_.no_app_io.flag2;
    // Only the walk of the destination asks which temporary files are this run's.
    if (walks_destination()) r.settings.live_temp_files = &live_temp_files_;
    r.threshold = properties_.als.threshold;
    r.read_dest_attrs = properties_.notify_fstat_on_fin || properties_.sync_ex2();
    return r;
}

}  // namespace kyv::driver::transfer::responder
