// The entry rules: for a context's own directory and for each entry it takes, whether the entry is listed, sent
// as a file, a directory, a link, a device or special file, or skipped, and the word the skip is logged with.
// Checks run in a fixed order, so an entry that two rules skip is logged with the first.
#include <algorithm>
#include <cwctype>

#include "base/exception.h"
#include "base/protocol_version.h"
#include "driver/transfer/common/filter_rules.h"
#include "driver/transfer/initiator/file_finder.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace kyv::driver::transfer::initiator {

namespace {

constexpr std::wstring_view owner = KyvdtiFileFinder::class_name;

bool has_kyv_specific_file_name(const std::wstring& name) {
    ivra::log_debug(owner, L"has_kyv_specific_file_name %ls ...", name);
    std::wstring lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](wchar_t c) { return std::towlower(c); });
    const bool result =
        lower == L"_kyv.out" || lower == L"_kyv.in" || lower == L"_kyv.diag" || lower.starts_with(L"_kyv.statistics.");
    ivra::log_debug(owner, L"has_kyv_specific_file_name done (result=%d).", result ? 1 : 0);
    return result;
}

std::wstring read_link(const std::wstring& path) {
    try {
        return ivra::IvraFile(path).read_symlink();
    } catch (const ivra::IvraSecurityException&) {
        throw;
    } catch (const ivra::IvraRuntimeException& e) {
        throw KyvdException(std::wstring(owner), e, Reason::none);
    }
}

void skipped(const wchar_t* format, const std::wstring& path,
             std::source_location where = std::source_location::current()) {
    ivra::log_debug(owner, ivra::LogFormat(format, where), path);
}

}  // namespace

bool KyvdtiFileFinderContext::is_directory() {
    ivra::log_debug(owner, L"is_directory ...");
    const EntryStat& st = find_at_stat_;
    if (!st.is_dir()) {
        ivra::log_debug(owner, L"is_directory done (%d, not_symlink_to_dir).", 0);
        return false;
    }
    if (!st.is_link) {
        ivra::log_debug(owner, L"is_directory done (%d, not_symlink_to_dir).", 1);
        return true;
    }
    if (parent_ != nullptr || ends_with_separator(source_path_)) {
        ivra::log_debug(owner, L"is_directory done (1, no_root_or_ending_with_sep).");
        return true;
    }
    const TransferSettings& o = finder_.manager().properties().options;
    bool listed = false;
    if (o.sync_ex) {
        if (o.selection.follow_symlinks) {
            listed = true;
        } else {
            entry_ = {find_at_, L"", find_at_stat_, true};
            if (!is_safe_symlink() && o.write.copy_unsafe_links) {
                listed = true;
                if (!o.selection.recursive) directories_only_ = true;
            }
        }
    } else {
        if (!o.selection.recursive) {
            ivra::log_debug(owner, L"is_directory aborted (illegal_state_exception).");
            throw ivra::IvraIllegalStateException(std::wstring(owner), L"A link to a directory needs recursion.");
        }
        listed = o.selection.follow_symlinks || o.selection.dereference_source;
    }
    ivra::log_debug(owner, L"is_directory done (%d, follow_symlink_to_dir).", listed ? 1 : 0);
    return listed;
}

bool KyvdtiFileFinderContext::name_matches() const {
    return !pattern_ || pattern_->matches(entry_.name);
}

bool KyvdtiFileFinderContext::is_rejected_by_filter(const std::wstring& relative, bool as_dir) const {
    const auto& list = finder_.manager().properties().filter_list;
    if (list.empty()) return false;
    bool accepted = false;
    bool rejected = false;
    const std::wstring path = filter::KyvdTransferFileFilter::normalize_path_specifier(relative);
    if (!list.perform_filter(path, as_dir, static_cast<std::uint8_t>(filter::FilterOp::hide), accepted, rejected)) {
        return false;
    }
    return rejected;
}

bool KyvdtiFileFinderContext::is_on_root_device(const EntryStat& stat) const {
    if (!root_device_) throw ivra::IvraIllegalStateException(std::wstring(owner), L"No root device file.");
    return stat.exists && stat.self.device == *root_device_;
}

bool KyvdtiFileFinderContext::is_boundary_dir_kept(const EntryStat& stat) const {
    return finder_.manager().properties().options.entries.one_file_system == 1 && is_on_root_device(stat);
}

bool KyvdtiFileFinderContext::is_safe_symlink() const {
    if (!entry_.stat.is_link) throw ivra::IvraIllegalArgumentException(std::wstring(owner), L"Not a link.");
    const std::wstring target = read_link(entry_.path);
    if (target.starts_with(L"/")) return false;
    const std::wstring parent = ivra::IvraFile(entry_.path).get_parent_file().value_or(ivra::IvraFile(L".")).get_path();
    const std::wstring joined =
        ivra::IvraFile::create_child(ivra::IvraFile(parent).get_normalized_absolute_path(), target)
            .get_normalized_absolute_path();
    ivra::log_debug(owner, L"is_safe_symlink target_abs=%ls, copy_tree_root_abs=%ls", joined, copy_tree_root_);
    if (joined == copy_tree_root_) return true;
    return joined.size() > copy_tree_root_.size() && joined.starts_with(copy_tree_root_) &&
           (joined[copy_tree_root_.size()] == L'/' || copy_tree_root_ == L"/");
}

bool KyvdtiFileFinderContext::require_to_perform_as_symlink(bool as_dir) const {
    const TransferSettings& o = finder_.manager().properties().options;
    ivra::log_debug(owner, L"require_to_perform_as_symlink (%ls dir=%d) ...", entry_.path, as_dir ? 1 : 0);
    bool candidate = false;
    if (entry_.stat.is_link) {
        if (as_dir) {
            candidate = !o.selection.follow_symlinks;
        } else {
            candidate = !o.selection.copy_symlinks && (parent_ != nullptr || !entry_.is_source_itself || o.sync_ex ||
                                                       !o.selection.dereference_source);
        }
    }
    bool result = candidate;
    if (candidate && o.sync_ex && o.write.copy_unsafe_links && !is_safe_symlink()) result = false;
    ivra::log_debug(owner, L"require_to_perform_as_symlink done (%d).", result ? 1 : 0);
    return result;
}

std::uint8_t KyvdtiFileFinderContext::perform_file(const std::wstring& relative) {
    KyvdtiManager& m = finder_.manager();
    const KyvdtiProperties& p = m.properties();
    const TransferSettings& o = p.options;
    const EntryStat& st = entry_.stat;
    const std::wstring& path = entry_.path;
    if (skip_own_files_ && !entry_.is_source_itself && has_kyv_specific_file_name(entry_.name)) {
        skipped(L"perform_file skipped [kyv_specific_file_name] (%ls).", path);
        return 0;
    }
    if (parent_ == nullptr && dir_ && !o.selection.recursive && o.entries.dirs && !ends_with_separator(source_path_)) {
        skipped(L"perform_file skipped [top_dir_no_recursive_but_dirs_without_ending_path_sep] (%ls).", path);
        return 0;
    }
    if (o.varsk_compatible && o.entries.one_file_system != 0 && !is_on_root_device(st)) {
        skipped(L"perform_file skipped [out_of_file_system] (%ls).", path);
        return 0;
    }
    const bool as_link = st.is_link && require_to_perform_as_symlink(false);
    if (st.exists && !as_link) {
        // Devices and special files that this transfer does not send get a record in every mode: a FIFO is never
        // opened for reading.
        if (st.is_dev() && !o.entries.devices) {
            skipped(L"perform_file skipped [device_file] (%ls).", path);
            return offer_reason_record(code(Reason::non_regular_skipped), path, relative);
        }
        if (st.is_spec() && !o.entries.specials) {
            skipped(L"perform_file skipped [special_file] (%ls).", path);
            return offer_reason_record(code(Reason::non_regular_skipped), path, relative);
        }
    }
    if (o.selection.no_dead_symlink && st.broken()) {
        skipped(L"perform_file skipped [dead_symlink] (%ls).", path);
        return 0;
    }
    if (o.selection.no_copy_dot_file && entry_.name.starts_with(L".")) {
        skipped(L"perform_file skipped [fname_start_with_dot] (%ls).", path);
        return 0;
    }
    if (as_link) {
        if (o.sync_ex && !o.write.links) {
            skipped(L"perform_file skipped [no_make_filelinks] (%ls).", path);
            return 0;
        }
        if (o.sync_ex && o.entries.safe_links && !is_safe_symlink()) {
            skipped(L"perform_file skipped [unsafe_link] (%ls).", path);
            return 0;
        }
        if (!name_matches()) {
            skipped(L"perform_file skipped [regex_not_matched] (%ls).", path);
            return 0;
        }
        if (is_rejected_by_filter(relative, false)) {
            skipped(L"perform_file skipped [rejected_by_filter] (%ls).", path);
            return 0;
        }
        std::wstring target = read_link(path);
        ivra::log_debug(owner, L"perform_file symlink_target %ls", target);
        return offer_entry(relative, EntryKind{.symlink = true}, std::move(target));
    }
    const std::int64_t length =
        st.is_file() ? static_cast<std::int64_t>(st.is_link ? st.target.size : st.self.size) : 0;
    if (o.selection.no_copy_empty_file && st.is_file() && length == 0) {
        skipped(L"perform_file skipped [empty_file] (%ls).", path);
        return 0;
    }
    if (!name_matches()) {
        skipped(L"perform_file skipped [regex_not_matched] (%ls).", path);
        return 0;
    }
    if (is_rejected_by_filter(relative, false)) {
        skipped(L"perform_file skipped [rejected_by_filter] (%ls).", path);
        return 0;
    }
    if (m.get_proto_ver() <= 8) {
        if (p.max_file_size >= 0 && p.max_file_size < length) {
            ivra::log_debug(owner, L"perform_file skipped [over_max_fsize] (%ls, %lld).", path,
                            static_cast<long long>(length));
            return 0;
        }
        if (o.sync_ex && o.sync.min_size >= 0 && o.sync.min_size > length) {
            ivra::log_debug(owner, L"perform_file skipped [under_min_fsize] (%ls, %lld).", path,
                            static_cast<long long>(length));
            return 0;
        }
        if (!m.check_path_by_name(path, false)) {
            ivra::log_debug(owner, L"perform_file skipped [rejected_by_docroot] (%ls, reason=%u).", path, 1u);
            return 0;
        }
    }
    ivra::log_debug(owner, L"perform_file file found_at %ls (%ls, r=%ls)", path, find_at_, relative);
    return offer_entry(relative, EntryKind{.device = st.is_dev(), .special = st.is_spec()}, {});
}

std::uint8_t KyvdtiFileFinderContext::perform_child_dir(const std::wstring& relative) {
    KyvdtiManager& m = finder_.manager();
    const TransferSettings& o = m.properties().options;
    const EntryStat& st = entry_.stat;
    const std::wstring& path = entry_.path;
    if (skip_own_files_ && !entry_.is_source_itself && has_kyv_specific_file_name(entry_.name)) {
        skipped(L"perform_file skipped [kyv_specific_file_name] (%ls).", path);
        return 0;
    }
    if (ivra::text::to_utf8(relative).size() > KyvdtiFileFinder::max_path_bytes) {
        ivra::log_debug(owner, L"perform_child_dir skipped [over_max_path_len] (%ls, %ls).", path, relative);
        // The directory and everything below it stay behind: its record says so.
        finder_.fail_directory(*this, code(Reason::listing_failed), path, relative);
        return 63;
    }
    if (!o.selection.recursive && !entry_.is_source_itself) {
        if (parent_ != nullptr) {
            skipped(L"perform_child_dir skipped [no_recursive_in_child] (%ls).", path);
            return 0;
        }
        if (!(ends_with_separator(source_path_) && o.entries.dirs)) {
            skipped(L"perform_child_dir skipped [no_recursive_on_src] (%ls).", path);
            return 0;
        }
    }
    if (o.varsk_compatible && o.entries.one_file_system != 0 && !is_on_root_device(st) &&
        !is_boundary_dir_kept(find_at_stat_)) {
        skipped(L"perform_child_dir skipped [out_of_file_system] (%ls).", path);
        return 0;
    }
    if (o.selection.no_dead_symlink && st.broken()) {
        skipped(L"perform_child_dir skipped [dead_symlink] (%ls).", path);
        return 0;
    }
    if (o.selection.no_copy_dot_dir && entry_.name.starts_with(L".")) {
        skipped(L"perform_child_dir skipped [fname_start_with_dot] (%ls).", path);
        return 0;
    }
    if (st.is_link && require_to_perform_as_symlink(true)) {
        if (o.sync_ex && !o.write.links_2) {
            skipped(L"perform_child_dir skipped [no_make_dirlinks] (%ls).", path);
            return 0;
        }
        if (o.sync_ex && o.entries.safe_links && !is_safe_symlink()) {
            skipped(L"perform_child_dir skipped [unsafe_link] (%ls).", path);
            return 0;
        }
        if (!o.selection.any_dirs && !name_matches()) {
            skipped(L"perform_child_dir skipped [regex_not_matched] (%ls).", path);
            return 0;
        }
        if (is_rejected_by_filter(relative, true)) {
            skipped(L"perform_child_dir skipped [rejected_by_filter] (%ls).", path);
            return 0;
        }
        std::wstring target = read_link(path);
        return offer_entry(relative, EntryKind{.directory = true, .symlink = true}, std::move(target));
    }
    if (!o.selection.any_dirs && !name_matches()) {
        skipped(L"perform_child_dir skipped [regex_not_matched] (%ls).", path);
        return 0;
    }
    if (is_rejected_by_filter(relative, true)) {
        skipped(L"perform_child_dir skipped [rejected_by_filter] (%ls).", path);
        return 0;
    }
    ivra::log_debug(owner, L"perform_child_dir dir found_at %ls (%ls)", path, relative);
    return 1;
}

std::uint8_t KyvdtiFileFinderContext::perform_empty_dir(const std::wstring& relative) {
    const TransferSettings& o = finder_.manager().properties().options;
    const std::wstring& path = entry_.path;
    if (o.varsk_compatible && o.entries.one_file_system != 0 && !is_on_root_device(entry_.stat)) {
        const EntryStat& boundary = parent_ != nullptr ? parent_->find_at_stat_ : find_at_stat_;
        if (!is_boundary_dir_kept(boundary)) {
            skipped(L"perform_empty_dir skipped [out_of_file_system] (%ls).", path);
            return 0;
        }
    }
    if (o.selection.no_copy_empty_dir) {
        skipped(L"perform_empty_dir skipped [no_copy_empty_dir] (%ls).", path);
        return 0;
    }
    ivra::log_debug(owner, L"perform_empty_dir empty_dir found_at %ls (%ls, r=%ls)", path, find_at_, relative);
    return offer_entry(relative, EntryKind{.directory = true}, {});
}

}  // namespace kyv::driver::transfer::initiator
