// The decisions of the file responder: whether an entry that the sending side announces is transferred,
// skipped, refused or resumed, whether a destination entry in its way is deleted first, and what is asked of the
// local user. Each pass over a request looks at the destination entry once, through the record, and carries that
// look to the next pass while this run has done nothing there since.
#include "driver/transfer/responder/file_responder.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>

#include "base/exception.h"
#include "driver/transfer/common/filter_rules.h"
#include "platform/filesystem.h"
#include "runtime/exception.h"
#include "runtime/file.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace kyv::driver::transfer::responder {

namespace {
constexpr std::wstring_view owner = KyvdtrFileResponder::class_name;
namespace pf = ivra::platform;
using ivra::text::to_utf8;

constexpr std::uint16_t c(Reason r) {
    return code(r);
}

struct Entry {
    bool exists = false;  // no links followed
    bool link = false;
    bool dir = false;       // links followed
    bool real_dir = false;  // a directory, not a link
    bool regular = false;   // links followed
    bool dev_or_spec = false;
    bool dangling = false;
};

Entry examine(const std::wstring& path) {
    Entry e;
    pf::FileStatus own;
    if (pf::link_status(to_utf8(path), own) != 0) return e;
    e.exists = true;
    e.link = S_ISLNK(own.mode);
    e.real_dir = S_ISDIR(own.mode);
    pf::FileStatus target;
    if (pf::file_status(to_utf8(path), target) != 0) {
        e.dangling = e.link;
        return e;
    }
    e.dir = S_ISDIR(target.mode);
    e.regular = S_ISREG(target.mode);
    e.dev_or_spec = !e.link && (S_ISCHR(own.mode) || S_ISBLK(own.mode) || S_ISFIFO(own.mode) || S_ISSOCK(own.mode));
    return e;
}

// The record's destination as the current pass sees it.
Entry examine(KyvdtrFile& file) {
    const DestinationLook& look = file.look_at_destination();
    Entry e;
    if (!look.exists) return e;
    e.exists = true;
    e.link = S_ISLNK(look.own.mode);
    e.real_dir = S_ISDIR(look.own.mode);
    if (!look.target_found) {
        e.dangling = e.link;
        return e;
    }
    e.dir = S_ISDIR(look.target.mode);
    e.regular = S_ISREG(look.target.mode);
    const auto own = look.own.mode;
    e.dev_or_spec = !e.link && (S_ISCHR(own) || S_ISBLK(own) || S_ISFIFO(own) || S_ISSOCK(own));
    return e;
}

bool is_empty_dir(const std::wstring& path) {
    ivra::IvraFile dir(path);
    dir.reset_dir_it();
    const bool empty = !dir.has_next_file();
    dir.finish_dir_it();
    return empty;
}

// A link whose target leaves the tree it lies in: absolute, or climbing above its own directory.
bool is_unsafe_link(const std::wstring& relative_path, const std::wstring& target) {
    if (target.empty() || target.front() == L'/') return true;
    long depth = 0;
    for (wchar_t ch : relative_path) depth += ch == L'/' ? 1 : 0;
    std::size_t start = 0;
    while (start <= target.size()) {
        const auto end = std::min(target.find(L'/', start), target.size());
        const std::wstring_view element = std::wstring_view(target).substr(start, end - start);
        if (element == L"..") {
            if (--depth < 0) return true;
        } else if (!element.empty() && element != L".") {
            ++depth;
        }
        start = end + 1;
    }
    return false;
}

std::optional<driver::transfer::interaction::CalendarTime> local_time(std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr) return std::nullopt;
    return driver::transfer::interaction::CalendarTime::from_tm(local);
}
}  // namespace

bool KyvdtrFileResponder::sync_mode() const {
    const auto& o = manager_->properties().options;
    return o.sync_ex || o.copy_mode == CopyMode::sync || o.overwrite_mode == OverwriteMode::sync;
}

bool KyvdtrFileResponder::integrity_check_applies() const {
    const auto& o = manager_->properties().options;
    return manager_->keeps_partial_files() || (o.resuming && o.integrity_check_on_resume);
}

bool KyvdtrFileResponder::is_resume_requested(const KyvdtrFile& file) const {
    return manager_->properties().options.resuming && file.resume_request;
}

// The sender decides which links travel as links; the receiver holds to the same options, so that a sender
// cannot place links (or links that leave the tree) that this side's settings refuse.
std::uint16_t KyvdtrFileResponder::receiver_link_rules(const KyvdtrFile& file) const {
    if (!file.is_link || file.dir_enter || file.dir_exit) return 0;
    const auto& p = manager_->properties();
    if (!p.sync_ex()) return 0;
    if (!p.link(file.is_dir ? 1 : 0)) return c(Reason::skipped_by_application);
    if (p.options.entries.safe_links && is_unsafe_link(file.relative_path, file.link_target)) {
        return c(Reason::skipped_by_application);
    }
    return 0;
}

std::uint16_t KyvdtrFileResponder::validate_file(const KyvdtrFilePtr& filep, bool pre) {
    KyvdtrFile& file = *filep;
    // Each pass looks at the destination once, and not again when this run has done nothing there since the
    // last pass looked.
    file.revisit_destination(manager_->destination());
    const auto& p = manager_->properties();
    const auto& o = p.options;
    // The path first, before anything is looked at: below the destination, and never through a link of this run.
    if (const auto* destination = manager_->destination();
        destination != nullptr && destination->check_entry(file.path(), file.is_link, &file.failure) != Reason::none) {
        return c(Reason::access_denied);
    }
    if (pre && file.preset_status != 0) return file.preset_status;
    if (pre && (!p.filter_list.empty() || p.file_filter_handler)) {
        if (validate_file_app_skipping(filep) == c(Reason::skipped_by_application)) {
            return c(Reason::skipped_by_application);
        }
    }
    if (pre) {
        if (const auto rule = receiver_link_rules(file); rule != 0) return rule;
    }
    const Entry dest = examine(file);
    if (file.dir_enter) {
        if (pre && p.sync_ex2() && o.sync.no_new && !dest.exists) {
            ivra::log_debug(owner, L"validate_file new_ignored_on_dir_enter.");
            return c(Reason::skipped_new_ignored);
        }
        if (pre && p.sync_ex2() && o.sync.no_exist && dest.exists && !dest.dir) {
            ivra::log_debug(owner, L"validate_file existing_ignored_on_dir_enter.");
            return c(Reason::skipped_existing_ignored);
        }
        if (!manager_->proper_cp_and_sync() || !dest.exists) return 0;
        if (dest.real_dir) return 0;
        if (p.link(3) && dest.link && dest.dir) {
            ivra::log_debug(owner, L"validate_file keep_dirlinks %ls", file.path());
            return 0;
        }
        // A destination root that links to a directory is that directory, as the walk of the destination follows
        // it; it is never deleted to make way.
        if (const auto* destination = manager_->destination();
            dest.link && dest.dir && destination != nullptr && file.normalized_path() == destination->root()) {
            return 0;
        }
        if (!sync_mode()) return c(Reason::cannot_overwrite_non_directory);
        return delete_conflicted(file);
    }
    if (file.dir_exit) {
        if (pre && p.sync_ex2() && o.sync.no_exist && dest.exists && !dest.dir) {
            ivra::log_debug(owner, L"validate_file existing_ignored_on_dir_exit.");
            return c(Reason::skipped_existing_ignored);
        }
        if (!o.preserve_permission) return 0;
        return c(manager_->check_access(file.path(), 2));
    }
    if (o.resuming && manager_->record_finder() != nullptr && !file.is_real_dir()) {
        if (const auto r = validate_output_records(file); r != 0) return r;
    }
    if (p.maximum_file_size >= 0 && p.maximum_file_size < file.src_size) return c(Reason::file_too_large);
    if (const auto r = manager_->check_access(file.path(), 2); r != Reason::none) return c(r);
    if ((file.is_dev && !manager_->uses_devices()) || (file.is_spec && !manager_->uses_specials())) {
        return c(Reason::skipped_by_application);
    }
    bool delete_first = false;
    if (pre && dest.exists) {
        if (const auto r = validate_file_conflict(file, delete_first); r != 0) return r;
    }
    if (!o.sync_ex) {
        switch (o.copy_mode) {
            case CopyMode::update:
                if (!file.src_time_present) return c(Reason::source_time_missing);
                if (dest.exists && !file.is_modified()) return c(Reason::skipped_not_newer);
                break;
            case CopyMode::diff:
                if (!file.src_time_present) return c(Reason::source_time_missing);
                if (dest.regular && !file.is_different()) return c(Reason::skipped_identical);
                break;
            case CopyMode::diff_strict:
                if (pre) {
                    if ((dest.regular && !file.is_different() && !delete_first) || p.no_app_io.enabled) {
                        request_digest(filep);
                        return c(Reason::accepted_compare_digests);
                    }
                } else if (dest.regular && !file.is_different() && file.digest_requested && file.is_same_digest()) {
                    return c(Reason::skipped_identical);
                }
                break;
            default:
                break;
        }
        if (!is_resume_requested(file) && dest.exists && (dest.regular || dest.dir) && !file.is_real_dir() &&
            o.overwrite_mode == OverwriteMode::confirm) {
            if (!pre) {
                ivra::log_info(owner, L"Overwriting a file was confirmed : %ls.", file.path());
            } else if (!manager_->is_interaction_available()) {
                return c(Reason::overwrite_confirm_at_peer);
            } else {
                const SessionPause paused(*manager_->session_port());
                if (!request_confirm_ui(file)) return c(Reason::skipped_user_declined);
            }
        }
    } else {
        const auto r =
            pre ? validate_file_sync_ex_modified_and_size(filep, delete_first) : validate_file_sync_ex_checksum(file);
        if (r != 0) return r;
    }
    if (delete_first) {
        if (const auto r = delete_conflicted(file); r != 0) return r;
    }
    if (is_resume_requested(file) || manager_->keeps_partial_files()) return validate_resume(filep, pre);
    return 0;
}

std::uint16_t KyvdtrFileResponder::validate_file_conflict(KyvdtrFile& file, bool& delete_first) {
    const Entry dest = examine(file);
    const bool src_real_dir = file.is_real_dir();
    const bool sync = sync_mode();
    auto replace_check = [&]() -> std::uint16_t { return c(manager_->check_access(file.path(), 3)); };
    if (manager_->proper_cp_and_sync()) {
        if (dest.real_dir) {
            if (src_real_dir) return 0;
            if (!sync) return c(Reason::cannot_overwrite_directory);
        }
        // The destination is of another kind than the source: a directory, a link for a non-link, a device or
        // special file, or a regular file for anything but a regular file.
        const bool conflict =
            dest.real_dir || (dest.link && !file.is_link) || dest.dev_or_spec ||
            (dest.regular && !dest.link && (src_real_dir || file.is_link || file.is_dev || file.is_spec));
        if (conflict && sync) {
            delete_first = true;
            return 0;
        }
        if (!conflict) return replace_check();
    }
    if (dest.real_dir) {
        return src_real_dir ? 0 : c(Reason::cannot_overwrite_directory);
    }
    const bool feature23 = manager_->peer_has(Feature::file_responder);
    if (src_real_dir) {
        return dest.dangling && feature23 ? c(Reason::dangling_symlink) : c(Reason::cannot_overwrite_non_directory);
    }
    if (file.is_link) {
        if (!dest.link && !dest.dir) delete_first = true;
    } else {
        if (dest.link && dest.dir) return c(Reason::cannot_overwrite_directory);
        if (dest.dangling) return feature23 ? c(Reason::dangling_symlink) : c(Reason::cannot_overwrite_non_directory);
    }
    return replace_check();
}

std::uint16_t KyvdtrFileResponder::validate_file_app_skipping(const KyvdtrFilePtr& filep) {
    KyvdtrFile& file = *filep;
    const auto& p = manager_->properties();
    ivra::log_debug(owner, L"validate_file_app_skipping %ls, DIR[%d, %d]", file.relative_path, file.dir_exit,
                    file.dir_enter);
    if (file.dir_exit) {
        if (!skipped_dir_.empty() && file.relative_path == skipped_dir_) {
            ivra::log_debug(owner, L"validate_file_app_skipping skip done %ls", file.relative_path);
            if (p.del(4) && delete_skipped_at_exit_ && file.dest_exists()) {
                if (delete_excluded(file) != 0) {
                    ivra::log_info(owner, L"Deleting a directory by --delete-excluded was filed (%ls).", file.path());
                }
            }
            skipped_dir_.clear();
            delete_skipped_at_exit_ = false;
            return c(Reason::skipped_by_application);
        }
        return skipped_dir_.empty() ? 0 : c(Reason::skipped_by_application);
    }
    if (!skipped_dir_.empty()) return c(Reason::skipped_by_application);
    bool accepted = false;
    bool rejected = false;
    const std::wstring spec = filter::KyvdTransferFileFilter::normalize_path_specifier(file.relative_path);
    // An empty directory comes as a record of its own, not as an enter marker: the directory rules apply to it too.
    p.filter_list.perform_filter(spec, file.dir_enter || file.is_real_dir(), 4, accepted, rejected);
    if (rejected && p.del(4)) {
        ivra::log_debug(owner, L"validate_file_app_skipping delete_excluded SEQ=%u, DIR=%d/%d %ls", file.file_seq,
                        file.dir_enter, file.dir_exit, file.path());
        if (file.dir_enter) {
            delete_skipped_at_exit_ = true;
        } else {
            const Entry e = examine(file);
            if (e.exists && (e.link || !e.real_dir || is_empty_dir(file.path())) && delete_excluded(file) != 0) {
                ivra::log_info(owner, L"Deleting a file by --delete-excluded was filed (%ls).", file.path());
            }
        }
    }
    if (!rejected && p.file_filter_handler) {
        const SessionPause paused(*manager_->session_port());
        rejected = !request_confirm_ff(file);
    }
    if (!rejected) return 0;
    if (file.dir_enter) {
        skipped_dir_ = file.relative_path;
        ivra::log_debug(owner, L"validate_file_app_skipping skip %ls ...", file.relative_path);
    }
    return c(Reason::skipped_by_application);
}

std::uint16_t KyvdtrFileResponder::validate_file_sync_ex_modified_and_size(const KyvdtrFilePtr& filep,
                                                                           bool delete_first) {
    KyvdtrFile& file = *filep;
    const auto& p = manager_->properties();
    const auto& s = p.options.sync;
    const Entry dest = examine(file);
    if (!dest.exists) {
        const std::uint16_t r = s.no_new ? c(Reason::skipped_new_ignored) : 0;
        ivra::log_debug(owner, L"validate_file_sync_ex_modified_and_size skipped [file_not_found] ignore_new=%d, %04X",
                        s.no_new, r);
        return r;
    }
    if (s.no_exist) {
        ivra::log_debug(owner,
                        L"validate_file_sync_ex_modified_and_size skipped [existing_ignored] ignore_existing=%d, %04X",
                        s.no_exist, c(Reason::skipped_existing_ignored));
        return c(Reason::skipped_existing_ignored);
    }
    if (p.sync_ex2() && (file.is_dir || file.is_link || file.is_dev || file.is_spec)) {
        ivra::log_debug(owner, L"validate_file_sync_ex_modified_and_size skipped [non_regular_file] %04X", 0);
        return 0;
    }
    file.load_dest_attrs();
    const bool time_rules = p.sync_ex2() || !dest.real_dir;
    const bool size_rules = dest.regular && !dest.link;
    ivra::log_debug(owner, L"validate_file_sync_ex_modified_and_size check_requirement (modified=%d, size=%d) %ls",
                    time_rules, size_rules, file.path());
    const std::uint16_t ex = validate_file_sync_ex_modified_and_size_ex(file, time_rules, size_rules, delete_first);
    if (ex != 0 && ex != c(Reason::accepted_compare_digests)) return ex;
    const bool newer = time_rules && file.is_newer();
    const bool ident = time_rules && file.is_same_mtime();
    const bool older = time_rules && file.is_older();
    bool time_hit = false;
    std::uint16_t time_reason = 0;
    if (time_rules) {
        time_hit = (s.include_time.newer && newer) || (s.include_time.same && ident) || (s.include_time.older && older);
        if (!time_hit) {
            if ((s.include_time.same && !ident) || (s.include_time.older && !older))
                time_reason = c(Reason::skipped_mtime_rule);
            if (s.include_time.newer && !newer) time_reason = c(Reason::skipped_not_newer);
        }
    } else {
        time_hit = s.include_time.any();
    }
    ivra::log_debug(owner, L"validate_file_sync_ex_modified_and_size modified_hit [%d, %04X]", time_hit, time_reason);
    bool size_hit = false;
    std::uint16_t size_reason = 0;
    if (size_rules) {
        const bool same = file.is_same_size();
        size_hit = (s.include_size.same && same && !s.sync_checksum) || (s.include_size.different && !same);
        if (!size_hit) {
            if (s.include_size.same && !same) size_reason = c(Reason::skipped_size_rule);
            if (s.include_size.different && same) size_reason = c(Reason::skipped_identical);
            if (s.include_size.same && same && s.sync_checksum && !delete_first) {
                size_reason = c(Reason::accepted_compare_digests);
            }
        }
    } else {
        size_hit = s.include_size.different;
        if (!size_hit) size_reason = s.include_size.same ? c(Reason::skipped_not_regular) : 0;
    }
    ivra::log_debug(owner, L"validate_file_sync_ex_modified_and_size size_hit [%d, %04X]", size_hit, size_reason);
    std::uint16_t answer = 0;
    const bool accepted = s.sync_and ? (time_hit && size_hit) : (time_hit || size_hit);
    if (accepted) {
        answer = ex == c(Reason::accepted_compare_digests) ? ex : 0;
        ivra::log_debug(owner,
                        s.sync_and ? L"validate_file_sync_ex_modified_and_size hit_as_and %04X"
                                   : L"validate_file_sync_ex_modified_and_size hit_as_or %04X",
                        answer);
    } else {
        if (time_reason != 0 && !time_hit) {
            answer = time_reason;
        } else if (size_reason != 0 && !size_hit) {
            answer = size_reason;
        } else {
            answer = c(Reason::worker_exception);
        }
        ivra::log_debug(owner, L"validate_file_sync_ex_modified_and_size unhit and=%d %04X", s.sync_and, answer);
    }
    if (answer == c(Reason::accepted_compare_digests)) request_digest(filep);
    return answer;
}

std::uint16_t KyvdtrFileResponder::validate_file_sync_ex_modified_and_size_ex(KyvdtrFile& file, bool time_rules,
                                                                              bool size_rules, bool delete_first) {
    const auto& s = manager_->properties().options.sync;
    const bool newer = time_rules && file.is_newer();
    const bool ident = time_rules && file.is_same_mtime();
    const bool older = time_rules && file.is_older();
    auto excluded = [](const wchar_t* line, Reason reason) {
        ivra::log_debug(owner, ivra::LogFormat(line), c(reason));
        return c(reason);
    };
    if (time_rules) {
        if (s.exclude_time.newer && newer) {
            return excluded(L"validate_file_sync_ex_modified_and_size_ex modified_excluded [newer, %04X]",
                            Reason::skipped_mtime_rule);
        }
        if (s.exclude_time.same && ident) {
            return excluded(L"validate_file_sync_ex_modified_and_size_ex modified_excluded [ident, %04X]",
                            Reason::skipped_not_newer);
        }
        if (s.exclude_time.older && older) {
            return excluded(L"validate_file_sync_ex_modified_and_size_ex modified_excluded [older, %04X]",
                            Reason::skipped_not_newer);
        }
    }
    const bool same = size_rules && file.is_same_size();
    if (size_rules) {
        if (s.exclude_size.different && !same) {
            return excluded(L"validate_file_sync_ex_modified_and_size_ex size_excluded [diff, %04X]",
                            Reason::skipped_size_rule);
        }
        if (s.exclude_size.same && same) {
            return excluded(L"validate_file_sync_ex_modified_and_size_ex size_excluded [ident, %04X]",
                            Reason::skipped_size_rule);
        }
    }
    if (!time_rules || !size_rules) return 0;
    const Reason pair = Reason::skipped_mtime_size_pair;
    if (s.exclude_time_and_size.newer_same_size && newer && same) {
        return excluded(
            L"validate_file_sync_ex_modified_and_size_ex modified_size_excluded [mod_newer & size_ident, %04X]", pair);
    }
    if (s.exclude_time_and_size.newer_other_size && newer && !same) {
        return excluded(
            L"validate_file_sync_ex_modified_and_size_ex modified_size_excluded [mod_newer & size_diff, %04X]", pair);
    }
    if ((s.sync_ex_ms || s.exclude_time_and_size.same_time_same_size) && ident && same) {
        const std::uint16_t r =
            s.sync_checksum && !delete_first ? c(Reason::accepted_compare_digests) : c(Reason::skipped_same_mtime_size);
        ivra::log_debug(owner,
                        L"validate_file_sync_ex_modified_and_size_ex modified_size_excluded [mod_ident & size_ident, "
                        L"%04X, checksum=%d(del_conf=%d)]",
                        r, s.sync_checksum, delete_first);
        return r;
    }
    if (s.exclude_time_and_size.same_time_other_size && ident && !same) {
        return excluded(
            L"validate_file_sync_ex_modified_and_size_ex modified_size_excluded [mod_ident & size_diff, %04X]", pair);
    }
    if (s.exclude_time_and_size.older_same_size && older && same) {
        return excluded(
            L"validate_file_sync_ex_modified_and_size_ex modified_size_excluded [mod_older & size_ident, %04X]", pair);
    }
    if (s.exclude_time_and_size.older_other_size && older && !same) {
        return excluded(
            L"validate_file_sync_ex_modified_and_size_ex modified_size_excluded [mod_older & size_diff, %04X]", pair);
    }
    return 0;
}

std::uint16_t KyvdtrFileResponder::validate_file_sync_ex_checksum(KyvdtrFile& file) {
    if (!manager_->properties().options.sync.sync_checksum) {
        ivra::log_debug(owner, L"validate_file_sync_ex_checksum skipped [no_checksum].");
        return 0;
    }
    if (!file.digest_requested) {
        ivra::log_debug(owner, L"validate_file_sync_ex_checksum skipped [validation_not_requested].");
        return 0;
    }
    if (file.look_at_destination().target_found && file.is_same_digest()) {
        ivra::log_debug(owner, L"validate_file_sync_ex_checksum ident.");
        return c(Reason::skipped_identical);
    }
    return 0;
}

std::uint16_t KyvdtrFileResponder::validate_output_records(KyvdtrFile& file) {
    auto record = manager_->record_finder()->take_record(file.path(), file.src_index);
    if (!record) return 0;
    std::wstring status = record->status;
    for (auto& ch : status) ch = static_cast<wchar_t>(std::towupper(ch));
    if (status == L"OK") return c(Reason::transfer_not_needed);
    if (status == L"NG" || status == L"SW") {
        ivra::log_debug(owner, L"validate_output_records NG/SW %ls", file.path());
        return 0;
    }
    if (status == L"ST") {
        const auto& a = manager_->properties().als;
        if (!a.enabled || a.keep_on_abort || a.keep_on_part_dir) {
            file.resume_request = true;
        } else {
            ivra::log_info(owner, L"No resuming a file will be performed due to using AtomicLikeSaving.");
        }
        ivra::log_debug(owner, L"validate_output_records ST %ls, resume_request=%d", file.path(), file.resume_request);
        return 0;
    }
    ivra::log_debug(owner, L"validate_output_records ---- %ls", file.path());
    return 0;
}

std::uint16_t KyvdtrFileResponder::validate_resume(const KyvdtrFilePtr& filep, bool pre) {
    KyvdtrFile& file = *filep;
    ivra::log_debug(owner, L"validate_resume ...");
    if (file.is_real_dir() || file.is_link || file.is_dev || file.is_spec) {
        ivra::log_debug(owner, L"validate_resume skipped [no_resume_file_type].");
        return 0;
    }
    const auto& a = manager_->properties().als;
    if (a.enabled && !a.keep_on_abort && !a.keep_on_part_dir) {
        ivra::log_debug(owner, L"validate_resume skipped [als_on].");
        return 0;
    }
    const std::wstring& current = file.partial_file ? *file.partial_file : file.path();
    const ivra::IvraFile entry(current);
    if (!entry.exists()) {
        ivra::log_debug(owner, file.partial_file ? L"validate_resume skipped [file_not_found_on_partial_dir]."
                                                 : L"validate_resume skipped [file_not_found].");
        return 0;
    }
    // Only a regular file can hold the head of the source: a link in its place is replaced, never resumed into.
    if (pf::FileStatus status; pf::link_status(to_utf8(current), status) != 0 || !S_ISREG(status.mode)) {
        ivra::log_debug(owner, L"validate_resume skipped [not_regular_file].");
        return 0;
    }
    const std::int64_t length = entry.length();
    if (length < 1) {
        ivra::log_debug(owner, file.partial_file ? L"validate_resume skipped [file_empty_on_partial_dir]."
                                                 : L"validate_resume skipped [file_empty].");
        return 0;
    }
    // A destination longer than the source cannot be a head of it: the file is sent whole.
    if (length > file.src_size) {
        ivra::log_debug(owner, L"validate_resume skipped [file_len_over].");
        return 0;
    }
    file.resume_offset = length;
    file.resumed = manager_->properties().fix_current_amount_on_resume;
    const bool check = integrity_check_applies();
    if (pre) {
        if (!check) {
            ivra::log_debug(owner, L"validate_resume confirm_resume %llu", static_cast<unsigned long long>(length));
            return c(Reason::resume_confirmed);
        }
        request_digest(filep);
        ivra::log_debug(owner, L"validate_resume confirm_resume_and_difference %llu",
                        static_cast<unsigned long long>(length));
        return c(Reason::resume_with_check);
    }
    if (!check) {
        ivra::log_debug(owner, L"validate_resume resume %llu", static_cast<unsigned long long>(length));
        return c(Reason::resume_data_follows);
    }
    ivra::log_debug(owner, L"validate_resume -> validate_file_ident_up_to_resume_pos");
    return validate_file_ident_up_to_resume_pos(file);
}

std::uint16_t KyvdtrFileResponder::validate_file_ident_up_to_resume_pos(KyvdtrFile& file) {
    ivra::log_debug(owner, L"validate_file_ident_up_to_resume_pos ...");
    auto reset = [&] {
        file.resume_offset = 0;
        file.resumed = false;
    };
    if (!integrity_check_applies()) {
        reset();
        ivra::log_debug(owner, L"validate_file_ident_up_to_resume_pos skipped [no_need_to_check_ident].");
        return 0;
    }
    if (!file.digest_requested) {
        reset();
        ivra::log_debug(owner, L"validate_file_ident_up_to_resume_pos skipped [digest_validation_not_requested].");
        return 0;
    }
    const std::wstring& current = file.partial_file ? *file.partial_file : file.path();
    if (!ivra::IvraFile(current).exists()) {
        reset();
        ivra::log_debug(owner, L"validate_file_ident_up_to_resume_pos skipped [file_not_found].");
        return 0;
    }
    std::uint16_t answer = 0;
    if (file.src_digest.present() && file.dst_digest.present() && file.is_same_digest()) {
        ivra::log_debug(owner, L"validate_file_ident_up_to_resume_pos ident (go_resume).");
        answer = c(Reason::resume_data_follows);
    } else {
        reset();
        ivra::log_debug(owner, L"validate_file_ident_up_to_resume_pos different.");
    }
    ivra::log_debug(owner, L"validate_file_ident_up_to_resume_pos done (result_code=%04X).", answer);
    return answer;
}

std::uint16_t KyvdtrFileResponder::delete_conflicted(KyvdtrFile& file) {
    ivra::log_debug(owner, L"delete_conflicted (dir=%d, path=%ls) ...", examine(file).dir, file.path());
    const std::uint16_t r = delete_file(file, false);
    file.forget_destination();
    if (r == 0 || r == c(Reason::entry_not_deleted) || r == c(Reason::directory_not_empty)) {
        const std::uint16_t value = r == 0 ? c(Reason::conflicting_entry_deleted) : r;
        manager_->notify_deleted(file, value);
        file.carried_status = value;
    }
    return r;
}

std::uint16_t KyvdtrFileResponder::delete_excluded(KyvdtrFile& file) {
    ivra::log_debug(owner, L"delete_excluded (dir=%d, path=%ls) ...", examine(file).dir, file.path());
    const std::uint16_t r = delete_file(file, true);
    file.forget_destination();
    if (r == 0 || r == c(Reason::entry_not_deleted) || r == c(Reason::directory_not_empty)) {
        const std::uint16_t value = r == 0 ? c(Reason::excluded_entry_deleted) : r;
        manager_->notify_deleted(file, value);
        file.carried_status = value;
    }
    return r;
}

std::uint16_t KyvdtrFileResponder::delete_file(KyvdtrFile& file, bool excluded) {
    // A directory that a writer keeps may be among what goes.
    if (const auto* destination = manager_->destination()) destination->note_tree_changed();
    if (const auto r = manager_->check_access(file.path(), 4); r != Reason::none) return c(r);
    if (const auto* destination = manager_->destination();
        destination != nullptr && (file.normalized_path() == destination->root() ||
                                   destination->check_entry(file.path(), true) != Reason::none)) {
        // The destination itself is never deleted to make way for an entry.
        return c(Reason::access_denied);
    }
    const auto& p = manager_->properties();
    const Entry e = examine(file);
    if (e.real_dir) {
        const bool recursion = !(p.sync_ex2() && !p.options.sync.delete_extraneous) || p.del(5);
        bool not_empty = false;
        if (delete_recursively(file.path(), file, file.relative_path, excluded, recursion, not_empty)) return 0;
        return not_empty ? c(Reason::directory_not_empty) : c(Reason::entry_not_deleted);
    }
    bool deleted = false;
    if (p.no_app_io.enabled) {
        deleted = true;
    } else {
        try {
            if (p.sync_ex2() && p.bk()) {
                deleted = manager_->backup_before_delete(file.path(), file.relative_path, excluded);
            } else {
                KyvdtrDestination::Place at;
                int error = 0;
                deleted = place_entry(manager_->destination(), file.path(), at, error) &&
                          at.directory->remove_file(at.name) == 0;
            }
        } catch (const ivra::IvraException& e) {
            ivra::log_debug(owner, L"%hs", e.what());
        }
    }
    manager_->output_listener().on_file_deleted(file.src_index, file.file_seq, file.normalized_path());
    ivra::log_debug(owner, L"delete_file done (deleted=%d, path=%ls).", deleted, file.path());
    return deleted ? 0 : c(Reason::entry_not_deleted);
}

bool KyvdtrFileResponder::delete_recursively(const std::wstring& path, const KyvdtrFile& file,
                                             const std::wstring& relative, bool excluded, bool recursion,
                                             bool& not_empty) {
    const auto& p = manager_->properties();
    const Entry e = examine(path);
    ivra::log_debug(owner, L"delete_recursively (dir=%d, path=%ls) ...", e.real_dir, path);
    auto delete_one = [&](bool dir) {
        bool deleted = false;
        if (p.no_app_io.enabled) return true;
        try {
            if (p.sync_ex2() && p.bk()) {
                deleted = manager_->backup_before_delete(path, relative, excluded);
            } else {
                KyvdtrDestination::Place at;
                int error = 0;
                if (place_entry(manager_->destination(), path, at, error)) {
                    error = dir ? at.directory->remove_directory(at.name) : at.directory->remove_file(at.name);
                }
                // Gone already (the sync deleter may have taken an extraneous child first): nothing is left.
                deleted = error == 0 || error == ENOENT;
            }
        } catch (const ivra::IvraException& ex) {
            ivra::log_debug(owner, L"%hs", ex.what());
        }
        return deleted;
    };
    if (e.real_dir) {
        ivra::IvraFile dir(path);
        dir.reset_dir_it();
        while (dir.has_next_file()) {
            auto child = dir.next_file();
            if (!child) break;
            if (!recursion) {
                not_empty = true;
                dir.finish_dir_it();
                return false;
            }
            if (!delete_recursively(child->get_path(), file, relative + L"/" + child->get_name(), excluded, recursion,
                                    not_empty)) {
                ivra::log_debug(owner, L"delete_recursively skipped [error] %ls", child->get_path());
                dir.finish_dir_it();
                return false;
            }
        }
        dir.finish_dir_it();
    }
    const bool deleted = delete_one(e.real_dir);
    manager_->output_listener().on_file_deleted(file.src_index, file.file_seq, path);
    ivra::log_debug(owner, L"delete_recursively done (deleted=%d, path=%ls).", deleted, path);
    return deleted;
}

bool KyvdtrFileResponder::request_confirm_ui(KyvdtrFile& file) {
    const auto src_time = local_time(file.src_mtime);
    file.load_dest_attrs();
    const auto dst_time = local_time(file.dest_attrs.loaded() ? file.dest_attrs.get_mtime().seconds : 0);
    if (!src_time || !dst_time) throw ivra::IvraStdException(std::wstring(owner), L"The local time is not known.");
    const std::int64_t dst_size =
        file.dest_attrs.loaded() ? static_cast<std::int64_t>(file.dest_attrs.get_size()) : std::int64_t{0};
    return manager_->req_confirm_ui(0, file.normalized_path(), file.relative_path, file.src_size, &*src_time,
                                    file.path(), dst_size, &*dst_time);
}

bool KyvdtrFileResponder::request_confirm_ff(KyvdtrFile& file) {
    const Entry dest = examine(file);
    KyvdtManager::EntryKind src;
    src.exists = true;
    src.symlink = file.is_link;
    src.directory = !file.is_link && (file.is_dir || file.dir_enter);
    src.regular = !src.symlink && !src.directory;
    KyvdtManager::EntryKind dst;
    dst.exists = dest.exists;
    if (dest.exists) {
        dst.symlink = dest.link;
        dst.regular = dest.regular;
        dst.directory = dest.dir;
    }
    file.load_dest_attrs();
    const auto src_time = local_time(file.src_mtime);
    const auto dst_time = local_time(file.dest_attrs.loaded() ? file.dest_attrs.get_mtime().seconds : 0);
    const std::int64_t dst_size =
        file.dest_attrs.loaded() ? static_cast<std::int64_t>(file.dest_attrs.get_size()) : std::int64_t{0};
    return manager_->req_confirm_ff(0, src, file.src_index, file.relative_path, file.src_size,
                                    src_time ? &*src_time : nullptr, dst, file.path(), dst_size,
                                    dst_time ? &*dst_time : nullptr) != 0;
}

}  // namespace kyv::driver::transfer::responder
