// The entries that operation chunks make, on the writer's thread: directories (at a directory's enter or closing
// record, or for a directory entry of its own), symbolic links, devices and special files, each reached from the
// destination's own directory through no link, and the empty directory that a closing record removes when empty
// directories are not copied. Each entry gets its final answer here.
#include "driver/transfer/responder/data_chunk_writer.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>

#include "base/exception.h"
#include "driver/transfer/responder/temp_placement.h"
#include "platform/filesystem.h"
#include "runtime/exception.h"
#include "runtime/file.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace kyv::driver::transfer::responder {

namespace {
constexpr std::wstring_view owner = KyvdtrDataChunkWriter::class_name;
namespace pf = ivra::platform;
using ivra::text::to_utf8;
using placement::is_real_directory;
using placement::parent_of;

constexpr std::uint16_t c(Reason r) {
    return code(r);
}
}  // namespace

std::uint8_t KyvdtrDataChunkWriter::perform_op(const KyvdtrFilePtr& file) {
    // An entry made, replaced or removed here may be the directory that the last file was written into.
    known_directory_ = {};
    const auto& p = manager_->properties();
    const auto& o = p.options;
    if (p.sync_ex2() && file->dest_exists()) {
        file->prev_attrs = ivra::IvraFileAttributes();
        try {
            ivra::IvraFile(file->path()).read_attrs(file->prev_attrs, true, 0);
        } catch (const ivra::IvraRuntimeException&) {
        }
    }
    auto plain_success = [&] {
        manager_->notify_write_finished(file, 0);
        respond_final(file->file_seq, 0, -1, nullptr);
        return std::uint8_t{0};
    };
    if (p.no_app_io.enabled) return plain_success();
    // Checked again here, on the thread that makes every entry: a link made since the request was answered.
    if (const auto* destination = manager_->destination();
        destination != nullptr &&
        destination->check_entry(file->path(), file->is_link, &file->failure) != Reason::none) {
        manager_->notify_file_error(file, c(Reason::access_denied), false);
        respond_final(file->file_seq, c(Reason::access_denied), -1, nullptr);
        return 0;
    }
    if (file->dir_enter) {
        if (!p.sync_ex2()) return plain_success();
        ivra::log_debug(owner, L"perform_op_dir_enter create_dir_for_varsk_compat %ls", file->path());
        perform_op_as_create_dir(file, file->path());
        return 0;
    }
    if (file->is_dev && manager_->uses_devices()) {
        perform_op_as_create_node(file, true);
        return 0;
    }
    if (file->is_spec && manager_->uses_specials()) {
        perform_op_as_create_node(file, false);
        return 0;
    }
    if (file->is_link && !file->link_target.empty()) {
        perform_op_as_create_symlink(file);
        return 0;
    }
    std::optional<std::wstring> directory;
    if (file->is_dir && !file->is_link && !(file->dir_exit && p.sync_ex2())) {
        ivra::log_debug(owner, L"perform_op create_dir_as_perform_it %ls", file->path());
        directory = file->path();
    }
    if (file->dir_exit && p.file_filter_handler) {
        if (ivra::IvraFile(file->path()).exists()) {
            ivra::log_debug(owner, L"perform_op dir_already_exists [on_dir_exit] %ls", file->path());
        } else {
            ivra::log_debug(owner, L"perform_op create_dir_by_dir_exit %ls", file->path());
        }
        directory = file->path();
    }
    if (directory && !file->dir_exit) {
        perform_op_as_create_dir(file, *directory);
        return 0;
    }
    if (file->dir_exit) {
        // The closing record of a directory: its own attributes (given at the enter record or now) are applied.
        // The closing record carries the directory's attributes itself; a pending entry is no longer needed.
        manager_->directory_modifier().take(file->path());
        if (directory && !is_real_directory(*directory) && !keeps_as_directory(*directory)) {
            perform_op_as_create_dir(file, *directory);
            return 0;
        }
        if (p.sync_ex2() && o.selection.no_copy_empty_dir) delete_empty_dir_on_dir_exit(*file);
        return plain_success();
    }
    return plain_success();
}

Reason KyvdtrDataChunkWriter::reach_entry(const KyvdtrFile& file, KyvdtrDestination::Place& place) {
    const auto* destination = manager_->destination();
    int error = 0;
    if (destination == nullptr) {
        // A writer without a destination to confine it (no transfer set it up): the entry by its path.
        return KyvdtrDestination::place_by_path(file.path(), place, error) ? Reason::none : Reason::file_not_found;
    }
    if (file.normalized_path() == destination->root()) {
        // The destination itself, as the user named it: its parent is the user's, made by that name when missing.
        Reason reached = destination->reach(session::KyvdPeerPath(), false, place, nullptr, error);
        if (reached != Reason::none && error == ENOENT) {
            // The entry fails by its own reason, which the user is shown, and the transfer goes on as the fail
            // action says.
            const std::wstring parent = parent_of(destination->root());
            if (const Reason access = manager_->check_create_access(parent); access != Reason::none) return access;
            if (!ivra::IvraFile(parent).mkdirs()) return Reason::directory_not_created;
            reached = destination->reach(session::KyvdPeerPath(), false, place, nullptr, error);
        }
        return reached == Reason::none ? Reason::none : Reason::file_not_found;
    }
    session::KyvdPeerPath below;
    try {
        below = session::KyvdPeerPath::from_peer(file.relative_path);
    } catch (const KyvdException&) {
        return Reason::access_denied;
    }
    if (below.is_root() || destination->join(below) != file.normalized_path()) {
        // An entry that its peer path does not name: its own path below the root is checked as a peer path is.
        const Reason placed = destination->place_of(file.normalized_path(), place, error);
        return placed == Reason::none || placed == Reason::access_denied ? placed : Reason::file_not_found;
    }
    Reason reached = destination->reach(below, false, place, nullptr, error);
    if (reached == Reason::file_not_found && error == ENOENT) {
        const std::wstring parent = parent_of(file.path());
        if (manager_->check_create_access(parent) != Reason::none) throw KyvdException::aborted(std::wstring(owner));
        std::wstring made;
        reached = destination->reach(below, true, place, &made, error);
        if (reached == Reason::directory_not_created) throw KyvdException::aborted(std::wstring(owner));
        if (reached == Reason::none && !made.empty()) {
            destination->note_changed(made, false);
            manager_->directory_modifier().on_mkdirs(parent);
        }
    }
    return reached;
}

bool KyvdtrDataChunkWriter::keeps_as_directory(const std::wstring& path) const {
    const auto* destination = manager_->destination();
    return destination != nullptr && destination->keeps_as_directory(path);
}

bool KyvdtrDataChunkWriter::make_directory_at(const KyvdtrFile& file) {
    KyvdtrDestination::Place place;
    if (reach_entry(file, place) != Reason::none) return false;
    const int error = place.directory->make_directory(place.name, 0777);
    // The destination itself may be the user's link to a directory; anything below it must be a directory.
    const auto* destination = manager_->destination();
    const bool follow = destination != nullptr && file.normalized_path() == destination->root();
    pf::FileStatus status;
    return error == 0 ||
           (error == EEXIST && place.directory->status(place.name, status, follow) == 0 && S_ISDIR(status.mode));
}

void KyvdtrDataChunkWriter::perform_op_as_create_dir(const KyvdtrFilePtr& file, const std::wstring& directory) {
    const auto& p = manager_->properties();
    // A link that the user keeps as a directory is the directory.
    const bool existed = is_real_directory(directory) || keeps_as_directory(directory);
    std::uint16_t result = 0;
    bool failed = false;
    if (!existed) {
        const Reason access = manager_->check_create_access(directory);
        if (access != Reason::none) {
            ivra::log_info(owner,
                           L"Creating a directory by a command to do it was failed due to the server access control "
                           L"list (%ls).",
                           directory);
            result = c(access);
            failed = true;
        } else if (!make_directory_at(*file)) {
            ivra::log_info(owner, L"Creating a directory by a command to do it was failed (%ls).", directory);
            result = c(Reason::directory_not_created);
            failed = true;
        }
    }
    if (failed) {
        manager_->notify_file_error(file, result, false);
        respond_final(file->file_seq, result, -1, nullptr);
        return;
    }
    result = existed ? c(Reason::already_exists) : 0;
    ivra::log_debug(owner,
                    existed ? L"perform_op_as_create_dir skipped [already_exists] (%ls)."
                            : L"perform_op_as_create_dir created (%ls).",
                    directory);
    if (!p.sync_ex2()) result = 0;
    if (p.sync_ex2() && p.options.selection.no_copy_empty_dir && file->dir_enter) {
        dir_results_.push_back({file->relative_path, result});
        ivra::log_debug(owner, L"perform_op_as_create_dir dir_enter_reulst pushed %ls", file->path());
    }
    if (!existed) manager_->directory_modifier().on_mkdirs(directory);
    write_finished_and_respond(file, result);
}

void KyvdtrDataChunkWriter::delete_empty_dir_on_dir_exit(const KyvdtrFile& file) {
    // Only the result of this directory's own enter record: an enter that was refused left none.
    if (dir_results_.empty() || dir_results_.back().relative_path != file.relative_path) return;
    const auto result = dir_results_.back();
    dir_results_.pop_back();
    ivra::log_debug(owner, L"delete_empty_dir_on_dir_exit dir_enter_result pop_out %ls", file.path());
    if (result.code != 0) return;
    KyvdtrDestination::Place at;
    int error = 0;
    if (!place_entry(manager_->destination(), file.path(), at, error)) return;
    const pf::DirectoryHandle held = at.directory->open_directory(at.name, false, error);
    if (!held.valid()) return;
    pf::Directory entries(held, error);
    if (error != 0 || entries.next(error) || error != 0) return;
    at.directory->remove_directory(at.name);
}

void KyvdtrDataChunkWriter::perform_op_as_create_symlink(const KyvdtrFilePtr& file) {
    const auto& p = manager_->properties();
    const std::wstring& path = file->path();
    // Reached from the destination's directory by its place when it has one, else (the destination itself) by
    // its path.
    KyvdtrDestination::Place place;
    const Reason reached = reach_entry(*file, place);
    if (reached == Reason::access_denied) {
        file->failure = L"Access denied: a path through a symbolic link";
        manager_->notify_file_error(file, c(Reason::access_denied), false);
        respond_final(file->file_seq, c(Reason::access_denied), -1, nullptr);
        return;
    }
    const auto failed = [&] {
        ivra::log_info(owner, L"Creating a symbolic link by a command to do it was failed (%ls => %ls).", path,
                       file->link_target);
        manager_->notify_file_error(file, c(Reason::symlink_not_created), false);
        respond_final(file->file_seq, c(Reason::symlink_not_created), -1, nullptr);
    };
    if (reached != Reason::none) return failed();
    const auto look = [&](pf::FileStatus& out) { return place.directory->status(place.name, out, false) == 0; };
    pf::FileStatus status;
    const bool exists = look(status);
    const bool is_link = exists && S_ISLNK(status.mode);
    if (is_link) {
        std::string target;
        const int read = place.directory->read_symlink(place.name, target);
        if (read == 0 && ivra::text::from_utf8(target) == file->link_target) {
            file->link_unchanged = true;
            ivra::log_debug(owner, L"perform_op_as_create_symlink skipped [already_exists] (%ls => %ls).", path,
                            file->link_target);
            const std::uint16_t result = p.sync_ex2() ? c(Reason::already_exists) : 0;
            manager_->notify_write_finished(file, result);
            respond_final(file->file_seq, result, -1, nullptr);
            return;
        }
    }
    if (p.sync_ex2() && p.bk() && is_link) file->make_backup(*manager_);
    if (exists && look(status)) {
        const bool removed = (S_ISDIR(status.mode) ? place.directory->remove_directory(place.name)
                                                   : place.directory->remove_file(place.name)) == 0;
        if (!removed) {
            ivra::log_info(owner, L"Removing a symbolic link which is not ident to the source one was failed (%ls).",
                           path);
        }
    }
    if (place.directory->make_symlink(to_utf8(file->link_target), place.name) != 0) return failed();
    // Never followed again in this run: entries named below it are refused.
    if (auto* destination = const_cast<KyvdtrDestination*>(manager_->destination())) destination->note_link_made(path);
    ivra::log_debug(owner, L"perform_op_as_create_symlink created (%ls => %ls).", path, file->link_target);
    write_finished_and_respond(file, 0);
}

void KyvdtrDataChunkWriter::perform_op_as_create_node(const KyvdtrFilePtr& file, bool device) {
    if (!file->mode_given || (device && !file->device_given)) {
        throw ivra::IvraIllegalArgumentException(std::wstring(owner), L"The entry has no valid mode or device number.");
    }
    ivra::log_debug(owner, device ? L"perform_op_as_create_dev ... %ls" : L"perform_op_as_create_special ... %ls",
                    file->path());
    const std::uint32_t type =
        device ? (file->src_mode & S_IFMT) : (file->src_mode & S_IFMT ? file->src_mode & S_IFMT : S_IFIFO);
    KyvdtrDestination::Place place;
    const Reason reached = reach_entry(*file, place);
    const mode_t mode = type | (file->src_mode & 07777);
    const std::uint64_t number = device ? file->device_number : 0;
    const int error = reached == Reason::none ? place.directory->make_node(place.name, mode, number) : EACCES;
    if (error != 0) {
        ivra::log_info(
            owner, device ? L"Creating a device file was failed (%ls)." : L"Creating a special file was failed (%ls).",
            file->path());
        const std::uint16_t result = device ? c(Reason::device_not_created) : c(Reason::special_not_created);
        manager_->notify_file_error(file, result, false);
        respond_final(file->file_seq, result, -1, nullptr);
        return;
    }
    ivra::log_debug(
        owner, device ? L"perform_op_as_create_dev created (%ls)." : L"perform_op_as_create_special created (%ls).",
        file->path());
    write_finished_and_respond(file, 0);
}

}  // namespace kyv::driver::transfer::responder
