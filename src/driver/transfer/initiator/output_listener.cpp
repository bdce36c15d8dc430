#include "driver/transfer/initiator/output_listener.h"

#include "driver/transfer/common/compatible_log.h"
#include "driver/transfer/common/operation_file.h"
#include "driver/transfer/common/transfer_console.h"
#include "driver/transfer/initiator/initiator_properties.h"
#include "runtime/log.h"

namespace kyv::driver::transfer::initiator {

namespace {

using Compat = log::KyvdTransferVarskCompatibleLogger;
constexpr std::uint64_t skip_category = 0x2000;
constexpr std::uint64_t delete_category = log::info::deletions;

RecordKind kind_of(const KyvdtiFileInfo& file) {
    return file.dir_enter ? RecordKind::dir_enter : file.dir_exit ? RecordKind::dir_exit : RecordKind::file;
}

// The entry as the progress and itemized lines see it.
ProgressEntry progress_entry(const KyvdtiFileInfo& f) {
    ProgressEntry e;
    e.path = f.path;
    e.relative = f.transfer_path;
    e.link_target = f.link_target;
    e.marker = f.dir_enter || f.dir_exit;
    e.is_dir = f.kind.directory;
    e.is_symlink = f.kind.symlink;
    e.is_device = f.kind.device;
    e.is_special = f.kind.special;
    e.size = f.size;
    e.resume_offset = f.resume_offset;
    e.written = f.written;
    e.mode = f.mode;
    e.uid = f.uid;
    e.gid = f.gid;
    e.mtime = f.mtime;
    e.digest = f.digest;
    if (f.has_changes) e.changes = f.changes;
    return e;
}

}  // namespace

KyvdiTransferOutputListenerImpl::KyvdiTransferOutputListenerImpl() = default;

void KyvdiTransferOutputListenerImpl::setup(std::uint32_t sources, Sinks sinks, std::wstring user, bool copy_progress,
                                            std::wstring_view out_format) {
    sources_ = sources;
    sinks_ = sinks;
    progress_.setup(std::move(user), copy_progress, out_format);
}

std::wstring KyvdiTransferOutputListenerImpl::relative_name(const KyvdtiFileInfo& file) const {
    return KyvdOperationFile::normalize_relative_path(file.transfer_path);
}

void KyvdiTransferOutputListenerImpl::write_record(const std::wstring& line) {
    if (sinks_.record != nullptr) sinks_.record->write_line(line);
    if (sinks_.outlog != nullptr) sinks_.outlog->write_line(line);
}

std::wstring KyvdiTransferOutputListenerImpl::file_record_line(RecordStatus status, std::uint16_t reason,
                                                               const KyvdtiFileInfo& file) const {
    std::optional<std::uint32_t> index;
    if (sources_ >= 2) index = file.src_index;
    return KyvdtOutputWriter::record_line(status, reason, kind_of(file), file.seq, index, printable_name(file.path));
}

void KyvdiTransferOutputListenerImpl::on_source(std::uint32_t src_index, const std::wstring& path) {
    if (sinks_.header == nullptr) return;
    const std::wstring name = printable_name(path);
    sinks_.header->write_line(sources_ < 2 ? ivra::format_printf(L"SRC %ls", name)
                                           : ivra::format_printf(L"SRC%u %ls", src_index, name));
}

void KyvdiTransferOutputListenerImpl::on_options(const KyvdtiProperties& p) {
    if (sinks_.header == nullptr) return;
    const TransferSettings& o = p.options;
    const auto& s = o.selection;
    auto line = [this](std::wstring_view name, std::wstring_view value) {
        sinks_.header->write_line(L"OPT " + std::wstring(name) + L" " + std::wstring(value));
    };
    line(L"copy_mode", mode_word(o.copy_mode));
    line(L"overwrite_mode", mode_word(o.overwrite_mode));
    line(L"fail_action_mode", mode_word(o.fail_action));
    line(L"preserve_permission", yes_no(o.preserve_permission));
    line(L"recursive", yes_no(s.recursive));
    line(L"any_dirs", yes_no(s.any_dirs));
    line(L"regex", yes_no(s.regex));
    line(L"verify_payload", yes_no(s.verify_payload));
    line(L"copy_symlink", yes_no(s.copy_symlinks));
    line(L"follow_symlink", yes_no(s.follow_symlinks));
    line(L"dereference_source", yes_no(s.dereference_source));
    line(L"no_copy_empty_file", yes_no(s.no_copy_empty_file));
    line(L"no_copy_empty_dir", yes_no(s.no_copy_empty_dir));
    line(L"no_copy_dot_file", yes_no(s.no_copy_dot_file));
    line(L"no_copy_dot_dir", yes_no(s.no_copy_dot_dir));
    line(L"no_dead_symlink", yes_no(s.no_dead_symlink));
    line(L"copy_hidden", yes_no(s.copy_hidden));
    line(L"check_archive", yes_no(s.check_archive));
    line(L"resuming", yes_no(o.resuming));
    line(L"no_app_io", no_app_io_value(p.no_app_io.enabled, p.no_app_io.num_files, p.no_app_io.file_size));
    line(L"no_sess_io", yes_no(p.no_sess_io));
    line(L"sync-ex", yes_no(o.sync_ex));
    line(L"sync-ex-include-modified-newer", yes_no(o.sync.sync_m[0]));
    line(L"sync-ex-include-modified-ident", yes_no(o.sync.sync_m[1]));
    line(L"sync-ex-include-modified-older", yes_no(o.sync.sync_m[2]));
    line(L"sync-ex-include-size-ident", yes_no(o.sync.sync_s[0]));
    line(L"sync-ex-include-size-different", yes_no(o.sync.sync_s[1]));
    line(L"sync-ex-and-includes", yes_no(o.sync.sync_and));
    line(L"sync-ex-exclude-modified-size-ident", yes_no(o.sync.sync_ex_ms));
    line(L"sync-ex-ignore-existing", yes_no(o.sync.no_exist));
    line(L"sync-ex-ignore-new", yes_no(o.sync.no_new));
    line(L"sync-ex-delete-extraneous-from-destination", yes_no(o.sync.delete_extraneous));
}

void KyvdiTransferOutputListenerImpl::on_listed() {
    progress_.on_listed();
}

void KyvdiTransferOutputListenerImpl::on_transfer_end(bool, std::uint16_t) {
    progress_.on_transfer_end();
}

void KyvdiTransferOutputListenerImpl::on_file_deletion(const KyvdtiFileInfo& file, std::uint16_t deletion) {
    if (!Compat::exists() || file.transfer_path.empty()) return;
    const std::wstring name = printable_name(relative_name(file));
    switch (deletion) {
        case 0x2C0C:
            Compat::log(delete_category, 0, L"deleting %ls", name);
            break;
        case 0x2FFC:
            Compat::log(delete_category, 0, L"deleting conflicted %ls", name);
            break;
        case 0xA00C:
            Compat::log(delete_category, 0, L"cannot delete file: %ls", name);
            break;
        case 0xA018:
            Compat::log(delete_category, 0, L"cannot delete non-empty directory: %ls", name);
            break;
        default:
            break;
    }
}

void KyvdiTransferOutputListenerImpl::on_file_accepted(const KyvdtiFileInfo& file) {
    progress_.on_file_accepted(progress_entry(file));
}

void KyvdiTransferOutputListenerImpl::on_file_read_finished(const KyvdtiFileInfo&) {}

void KyvdiTransferOutputListenerImpl::on_file_write_started(const KyvdtiFileInfo& file) {
    progress_.on_file_write_started(progress_entry(file));
}

void KyvdiTransferOutputListenerImpl::on_file_written(const KyvdtiFileInfo& file, std::int64_t amount) {
    progress_.on_file_written(progress_entry(file), amount);
}

void KyvdiTransferOutputListenerImpl::on_file_write_finished(const KyvdtiFileInfo& file) {
    progress_.on_file_write_finished(progress_entry(file));
}

void KyvdiTransferOutputListenerImpl::on_file_completed(RecordStatus status, std::uint16_t reason,
                                                        const KyvdtiFileInfo& file) {
    write_record(file_record_line(status, reason, file));
    progress_.on_file_completed(progress_entry(file), reason);
}

void KyvdiTransferOutputListenerImpl::on_file_rejected(RecordStatus status, std::uint16_t reason,
                                                       const KyvdtiFileInfo& file) {
    write_record(file_record_line(status, reason, file));
    if (kind_of(file) != RecordKind::file || !Compat::exists() || file.transfer_path.empty()) return;
    const std::wstring name = printable_name(relative_name(file));
    switch (reason) {
        case 0x2C01:
        case 0x2C08:
            Compat::log(skip_category, 0, L"%ls is newer", name);
            break;
        case 0x2C09:
            Compat::log(skip_category, 0, L"not creating new file \"%ls\"", name);
            break;
        case 0x2C0A:
            Compat::log(skip_category, 0, L"%ls exists", name);
            break;
        case 0x2C10:
            Compat::log(skip_category, 0, L"skipping non-regular file \"%ls\"", name);
            break;
        case 0xA010:
            if (!file.link_target.empty()) Compat::log(0, 0, L"could not make way for new symlink: %ls", name);
            Compat::log(0, 0, L"cannot delete non-empty directory: %ls", name);
            break;
        default:
            break;
    }
}

void KyvdiTransferOutputListenerImpl::on_file_error(RecordStatus status, std::uint16_t reason,
                                                    const KyvdtiFileInfo& file) {
    write_record(file_record_line(status, reason, file));
    if (kind_of(file) != RecordKind::file || !Compat::exists() || file.transfer_path.empty()) return;
    const std::wstring name = printable_name(relative_name(file));
    if (reason == 0xA003) Compat::log(0, 0, L"ksync : \"%ls\" failed : Access denied", name);
    if (reason == 0xB802) Compat::log(0, 0, L"ksync : \"%ls\" failed : Operation not permitted", name);
}

void KyvdiTransferOutputListenerImpl::on_file_unfinished(RecordStatus status, const KyvdtiFileInfo& file) {
    write_record(file_record_line(status, 0, file));
}

void KyvdiTransferOutputListenerImpl::on_files_omitted(std::uint64_t count) {
    const std::wstring line = L"SW ---- FT " + std::to_wstring(count) + L" FILES OMITTED";
    write_record(line);
}

void KyvdiTransferOutputListenerImpl::on_sync_file_completed(RecordStatus status, std::uint16_t reason,
                                                             const KyvdtiSyncFileInfo& file) {
    write_record(KyvdtOutputWriter::record_line(status, reason, RecordKind::sync_delete, file.seq, std::nullopt,
                                                printable_name(file.path)));
    if (!Compat::exists() || file.queried_path.empty()) return;
    const std::wstring name = printable_name(KyvdOperationFile::normalize_relative_path(file.queried_path));
    if (reason == 0x2C0C) Compat::log(delete_category, 0, L"deleting %ls", name);
    if (reason == 0xA018) Compat::log(delete_category, 0, L"cannot delete non-empty directory: %ls", name);
    if (reason == 0xA00C) Compat::log(delete_category, 0, L"cannot delete file: %ls", name);
}

void KyvdiTransferOutputListenerImpl::on_sync_file_rejected(RecordStatus status, std::uint16_t reason,
                                                            const KyvdtiSyncFileInfo& file) {
    write_record(KyvdtOutputWriter::record_line(status, reason, RecordKind::sync_delete, file.seq, std::nullopt,
                                                printable_name(file.path)));
}

void KyvdiTransferOutputListenerImpl::on_sync_file_error(RecordStatus status, std::uint16_t reason,
                                                         const KyvdtiSyncFileInfo& file) {
    on_sync_file_rejected(status, reason, file);
}

}  // namespace kyv::driver::transfer::initiator
