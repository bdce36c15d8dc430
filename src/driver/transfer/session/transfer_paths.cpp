// The paths of a transfer on this host: relative ones resolved, a files-from list read, a directory judged by the
// transfer's rules, and the answering side's checks of the destination and the sources (0 passes).
#include "base/file.h"
#include "driver/transfer/session/files_from_file.h"
#include "driver/transfer/session/transfer_operation_handler.h"
#include "proto/session/session_properties.h"
#include "runtime/exception.h"
#include "runtime/log.h"

namespace kyv::driver::transfer::session {

namespace {

constexpr std::wstring_view owner = KyvdTransferSessionOperationHandler::class_name;

bool has_wildcard(const std::wstring& path) {
    const std::size_t slash = path.find_last_of(L'/');
    const std::wstring_view name =
        slash == std::wstring::npos ? std::wstring_view(path) : std::wstring_view(path).substr(slash + 1);
    return name.find_first_of(L"*?") != std::wstring_view::npos;
}

}  // namespace

// Appends the listed paths to source_list_ in file order, after whatever is already there, and
// stores them as read. Relative entries stay relative, so the checks resolve them when they use
// them. Nothing is caught here: if reading throws midway, the entries added so far remain.
void KyvdTransferSessionOperationHandler::load_files_from(const std::wstring& list_path) {
    const std::wstring path = list_path == L"-" || list_path == L"-" ? list_path : resolve_under_current_dir(list_path);
    auto list = KyvdTransferFilesFromFile::open(path);
    while (list->has_next_path()) {
        std::wstring entry = list->next_path();
        ivra::log_debug(owner,
                        answering_side_ ? L"req_msg_on_notified files_from path %ls"
                                        : L"on_next_req_msg path_from_files_from : %ls",
                        entry.c_str());
        // Has to come after the log call, which still reads entry; the move leaves its contents
        // unspecified.
        source_list_.push_back(std::move(entry));
    }
}

// With curdir "/srv", "a/b" becomes "/srv/a/b"; with curdir "/" it becomes "/a/b", without a
// doubled slash. When curdir is empty the relative path comes back unchanged, with no fallback to
// home_dir and no exception, unlike resolve_destination_path.
std::wstring KyvdTransferSessionOperationHandler::resolve_under_current_dir(const std::wstring& path) const {
    if (path.starts_with(L'/') || session_.curdir.empty()) return path;
    return session_.curdir.ends_with(L'/') ? session_.curdir + path : session_.curdir + L"/" + path;
}

bool KyvdTransferSessionOperationHandler::is_directory_by_rule(const std::wstring& path) const {
    auto file = KyvFile::create(path);
    if (!file->is_dir()) return false;
    // Under sync_ex without follow_symlinks, a link that is_dir() accepts is still judged not to
    // be a directory. In every other combination such a link counts as one.
    return !(file->is_symlink() && options_.transfer.sync_ex && !options_.transfer.selection.follow_symlinks);
}

// ---- checks --------------------------------------------------------------------------------------------------

std::wstring KyvdTransferSessionOperationHandler::resolve_destination_path() const {
    const std::wstring& path = destination_path_;
    if (path.starts_with(L'/')) return path;
    // The home directory stands in only when the session has no current directory: "out/x" with an
    // empty curdir and home "/home/u" gives "/home/u/out/x". With both empty the method throws,
    // and each check that calls it turns the exception into its own reason code.
    const std::wstring& base = !session_.curdir.empty() ? session_.curdir : session_.home_dir;
    if (base.empty())
        throw ivra::IvraFileNotFoundException(std::wstring(owner),
                                              L"A parent path for a relative path as destination is empty.");
    return base.ends_with(L'/') ? base + path : base + L"/" + path;
}

std::uint16_t KyvdTransferSessionOperationHandler::check_destination_parent() const {
    try {
        const std::wstring destination = resolve_destination_path();
        // A trailing slash says the destination itself must be a directory, so its parent is not
        // examined. The received text is tested because an empty destination also resolves to a
        // path with a slash at its end. Under sync_ex this passes without a look at the disk;
        // otherwise a missing directory gives not_a_directory too.
        if (!destination_path_.empty() && destination_path_.ends_with(L'/'))
            return options_.transfer.sync_ex || is_directory_by_rule(destination) ? 0 : code(Reason::not_a_directory);
        auto file = KyvFile::create(destination);
        auto parent = file->get_parent_file();
        if (!parent) {
            ivra::log_info(owner, L"A parent path is null in checking destination (%ls).", destination.c_str());
            return code(Reason::file_not_found);
        }
        if (parent->get_path().empty()) {
            ivra::log_info(owner, L"A parent path is empty in checking destination (%ls).", destination.c_str());
            return code(Reason::file_not_found);
        }
        if (!parent->exists()) return code(Reason::file_not_found);
        return parent->is_dir() ? 0 : code(Reason::not_a_directory);
    } catch (const ivra::IvraException& e) {
        // A relative destination with no base directory ends here, since resolving it is the first
        // step in the try block.
        ivra::log_info(owner, L"%ls", e.message().c_str());
        return code(Reason::file_not_found);
    }
}

// Refuses a lone directory source when no option allows for it. The initiator judges its own first
// source on disk; the other role relies on what given_ says about the source.
std::uint16_t KyvdTransferSessionOperationHandler::validate_single_src_dir_no_recursive() const {
    ivra::log_debug(owner, L"validate_single_src_dir_no_recursive check_A013_around_proper_cp_and_sync.");
    const TransferSettings& t = options_.transfer;
    const auto pass = [] {
        ivra::log_debug(owner, L"validate_single_src_dir_no_recursive ok [proper_cp_and_sync, A013].");
        return std::uint16_t{0};
    };
    try {
        if (num_of_sources_ > 1 || test_flag(OperationOption::recursive) || test_flag(OperationOption::regex) ||
            (given_.is_directory && t.entries.dirs))
            return pass();
        if (initiator_) {
            if (source_list_.empty()) {
                ivra::log_info(owner, L"No source is found.");
                return code(Reason::internal_inconsistency);
            }
            const std::wstring first = resolve_under_current_dir(source_list_.front());
            if (!has_wildcard(first) && is_directory_by_rule(first))
                return code(Reason::single_source_directory_not_recursive);
            return pass();
        }
        // The sending side of a files-from list kept on this side names no source before the list is read: the
        // listed paths are files and directories as they come, each one checked where it is met.
        if (!given_.is_source && given_.path.empty() && t.files_from.starts_with(L':')) return pass();
        if (!given_.is_source) {
            ivra::log_info(owner, L"GivenPathInfoAsSource is false.");
            return code(Reason::internal_inconsistency);
        }
        if (!has_wildcard(given_.path) && given_.is_directory)
            return code(Reason::single_source_directory_not_recursive);
        return pass();
    } catch (const ivra::IvraException&) {
        return code(Reason::worker_exception);
    }
}

// Guards an existing destination that is not a directory: a single plain source may replace it,
// but a directory, a regex or a pattern may not. The initiator learns the destination's state from
// given_, the other role from its own disk.
std::uint16_t KyvdTransferSessionOperationHandler::validate_single_src_dir_to_non_dir() const {
    ivra::log_debug(owner, L"validate_single_src_dir_to_non_dir check_A011_around_proper_cp_and_sync.");
    const auto pass = [] {
        ivra::log_debug(owner, L"validate_single_src_dir_to_non_dir ok [proper_cp_and_sync, A011].");
        return std::uint16_t{0};
    };
    try {
        if (initiator_) {
            if (given_.is_source) {
                ivra::log_info(owner, L"GivenPathInfoAsSource is true.");
                return code(Reason::internal_inconsistency);
            }
            if (!given_.exists || given_.is_directory) return pass();
        } else {
            auto destination = KyvFile::create(resolve_destination_path());
            if (!destination->exists(true) || destination->is_dir()) return pass();
        }
        ivra::log_debug(owner, L"validate_single_src_dir_to_non_dir dest_exists_as_file checking_sources ...");
        // Two or more sources pass here because validate_multi_src_not_to_dir judges that case.
        if (num_of_sources_ >= 2) return pass();
        if (test_flag(OperationOption::regex)) return code(Reason::cannot_overwrite_non_directory);
        ivra::log_debug(owner, L"validate_single_src_dir_to_non_dir single_src_and_no_regex checking_first_src ...");
        std::wstring source;
        if (initiator_) {
            if (source_list_.empty()) {
                ivra::log_info(owner, L"No source is found.");
                return code(Reason::internal_inconsistency);
            }
            source = resolve_under_current_dir(source_list_.front());
            // Uses plain is_dir(), not is_directory_by_rule, so the symlink exception for sync_ex
            // does not apply to this source.
            if (KyvFile::create(source)->is_dir()) return code(Reason::cannot_overwrite_non_directory);
        } else {
            if (!given_.is_source) {
                ivra::log_info(owner, L"GivenPathInfoAsSource is false.");
                return code(Reason::internal_inconsistency);
            }
            if (given_.is_directory) return code(Reason::cannot_overwrite_non_directory);
            source = given_.path;
        }
        if (has_wildcard(source)) return code(Reason::cannot_overwrite_non_directory);
        return pass();
    } catch (const ivra::IvraException&) {
        return code(Reason::worker_exception);
    }
}

std::uint16_t KyvdTransferSessionOperationHandler::validate_multi_src_not_to_dir() const {
    ivra::log_debug(owner, L"validate_multi_src_not_to_dir check_A012_around_proper_cp_and_sync.");
    const TransferSettings& t = options_.transfer;
    const auto pass = [] {
        ivra::log_debug(owner, L"validate_multi_src_not_to_dir ok [proper_cp_and_sync, A012].");
        return std::uint16_t{0};
    };
    try {
        // Any one of the three sync settings lifts the rule, as does a count of 0 or 1. Otherwise,
        // from two sources on, the destination must already be a directory.
        if (num_of_sources_ < 2 || t.copy_mode == CopyMode::sync || t.overwrite_mode == OverwriteMode::sync ||
            t.sync_ex)
            return pass();
        if (initiator_) {
            if (given_.is_source) {
                ivra::log_info(owner, L"GivenPathInfoAsSource is true.");
                return code(Reason::internal_inconsistency);
            }
            // A missing destination is refused just like a file: three sources to a path that does
            // not exist give multiple_sources_not_to_directory.
            return given_.exists && given_.is_directory ? pass() : code(Reason::multiple_sources_not_to_directory);
        }
        auto destination = KyvFile::create(resolve_destination_path());
        return destination->exists() && destination->is_dir() ? pass()
                                                              : code(Reason::multiple_sources_not_to_directory);
    } catch (const ivra::IvraException&) {
        // An unresolvable destination is reported as worker_exception here, whereas
        // check_destination_parent reports the same failure as file_not_found.
        return code(Reason::worker_exception);
    }
}

}  // namespace kyv::driver::transfer::session
