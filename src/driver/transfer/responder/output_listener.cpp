#include "driver/transfer/responder/output_listener.h"

#include "driver/transfer/common/compatible_log.h"
#include "driver/transfer/common/output_record.h"
#include "driver/transfer/responder/responder_properties.h"
#include "runtime/log.h"

namespace kyv::driver::transfer::responder {

namespace {
RecordStatus status_of(std::wstring_view word) {
    if (word == L"NG") return RecordStatus::ng;
    if (word == L"ST") return RecordStatus::st;
    if (word == L"SW") return RecordStatus::sw;
    return RecordStatus::ok;
}

using Compat = driver::transfer::log::KyvdTransferVarskCompatibleLogger;
constexpr std::uint64_t deletions = 0x4;
constexpr std::uint64_t skips = 0x2000;

std::wstring without_leading_dot(std::wstring path) {
    if (path.starts_with(L"./")) path.erase(0, 2);
    return path;
}

// The entry as the progress and itemized lines see it.
ProgressEntry progress_entry(const OutputFileInfo& f) {
    ProgressEntry e;
    e.path = f.path;
    e.relative = f.relative_path;
    e.link_target = f.link_target;
    e.marker = f.dir_enter || f.dir_exit;
    e.is_dir = f.is_dir;
    e.is_symlink = f.is_link;
    e.is_device = f.is_dev;
    e.is_special = f.is_spec;
    e.size = f.size;
    e.resume_offset = f.resume_offset;
    e.written = f.written;
    e.mode = f.mode;
    e.uid = f.uid;
    e.gid = f.gid;
    e.mtime = f.mtime;
    e.digest = f.digest;
    if ((f.item_changes[0] & 0x80) != 0) e.changes = f.item_changes;  // the codes were made for this entry
    return e;
}
}  // namespace

void KyvdrTransferOutputListenerImpl::setup(std::uint32_t sources, OutputSinks sinks, std::wstring user,
                                            bool copy_progress, std::wstring out_format, bool in_process) {
    sources_ = sources;
    sinks_ = sinks;
    // The in-process half of a local copy shows nothing on the console: the sending half shows the copy.
    progress_.setup(std::move(user), copy_progress, out_format, !in_process);
}

void KyvdrTransferOutputListenerImpl::on_listed() {
    progress_.on_listed();
}

void KyvdrTransferOutputListenerImpl::on_transfer_end(bool, std::uint16_t) {
    progress_.on_transfer_end();
}

void KyvdrTransferOutputListenerImpl::on_file_accepted(const OutputFileInfo& file) {
    progress_.on_file_accepted(progress_entry(file));
}

void KyvdrTransferOutputListenerImpl::on_file_transfer_start(const OutputFileInfo& file) {
    progress_.on_file_write_started(progress_entry(file));
}

void KyvdrTransferOutputListenerImpl::on_file_written(const OutputFileInfo& file, std::int64_t amount) {
    progress_.on_file_written(progress_entry(file), amount);
}

void KyvdrTransferOutputListenerImpl::on_file_write_finished(const OutputFileInfo& file) {
    progress_.on_file_write_finished(progress_entry(file));
}

std::wstring KyvdrTransferOutputListenerImpl::printable(std::wstring_view text) {
    std::wstring result(text);
    for (auto& c : result) {
        if (c < 0x20 || c == 0x7F) c = L'?';
    }
    return result;
}

void KyvdrTransferOutputListenerImpl::write_record(const std::wstring& line) {
    if (sinks_.records) sinks_.records->write_line(line);
    if (sinks_.outlog) sinks_.outlog->write_line(line);
}

void KyvdrTransferOutputListenerImpl::write_header(const std::wstring& line) {
    if (sinks_.headers) sinks_.headers->write_line(line);
}

void KyvdrTransferOutputListenerImpl::on_destination(const std::wstring& path) {
    if (!sinks_.headers) return;
    write_header(L"DST " + printable(path));
}

void KyvdrTransferOutputListenerImpl::on_options(const KyvdtrProperties& p) {
    if (!sinks_.headers) return;
    const auto& o = p.options;
    const auto& sel = o.selection;
    const auto& s = o.sync;
    auto line = [&](std::wstring_view name, bool on) {
        write_header(L"OPT " + std::wstring(name) + L" " + std::wstring(yes_no(on)));
    };
    write_header(L"OPT copy_mode " + std::wstring(p.get_copy_mode_word()));
    write_header(L"OPT overwrite_mode " + std::wstring(p.get_overwrite_mode_word()));
    write_header(L"OPT fail_action_mode " + std::wstring(p.get_fail_action_mode_word()));
    line(L"preserve_permission", o.preserve_permission);
    line(L"recursive", sel.recursive);
    line(L"any_dirs", sel.any_dirs);
    line(L"regex", sel.regex);
    line(L"verify_payload", sel.verify_payload);
    line(L"copy_symlink", sel.copy_symlinks);
    line(L"follow_symlink", sel.follow_symlinks);
    line(L"dereference_source", sel.dereference_source);
    line(L"no_copy_empty_file", sel.no_copy_empty_file);
    line(L"no_copy_empty_dir", sel.no_copy_empty_dir);
    line(L"no_copy_dot_file", sel.no_copy_dot_file);
    line(L"no_copy_dot_dir", sel.no_copy_dot_dir);
    line(L"no_dead_symlink", sel.no_dead_symlink);
    line(L"copy_hidden", sel.copy_hidden);
    line(L"check_archive", sel.check_archive);
    line(L"resuming", o.resuming);
    write_header(L"OPT no_app_io " +
                 no_app_io_value(p.no_app_io.enabled, p.no_app_io.num_files, p.no_app_io.file_size));
    line(L"sync-ex", o.sync_ex);
    line(L"sync-ex-include-modified-newer", s.sync_m[0]);
    line(L"sync-ex-include-modified-ident", s.sync_m[1]);
    line(L"sync-ex-include-modified-older", s.sync_m[2]);
    line(L"sync-ex-include-size-ident", s.sync_s[0]);
    line(L"sync-ex-include-size-different", s.sync_s[1]);
    line(L"sync-ex-and-includes", s.sync_and);
    line(L"sync-ex-exclude-modified-size-ident", s.sync_ex_ms);
    line(L"sync-ex-ignore-existing", s.no_exist);
    line(L"sync-ex-ignore-new", s.no_new);
    line(L"sync-ex-delete-extraneous-from-destination", s.delete_extraneous);
}

std::wstring KyvdrTransferOutputListenerImpl::file_record_line(const OutputFileInfo& file, std::wstring_view status,
                                                               std::uint16_t reason) const {
    const RecordKind kind = file.dir_enter  ? RecordKind::dir_enter
                            : file.dir_exit ? RecordKind::dir_exit
                                            : RecordKind::file;
    return KyvdtOutputWriter::record_line(status_of(status), reason, kind, file.seq,
                                          sources_ >= 2 ? std::optional(file.source_index) : std::nullopt,
                                          printable(file.path));
}

void KyvdrTransferOutputListenerImpl::on_file_completed(const OutputFileInfo& file, std::wstring_view status,
                                                        std::uint16_t reason) {
    write_record(file_record_line(file, status, reason));
    progress_.on_file_completed(progress_entry(file), reason);
}

void KyvdrTransferOutputListenerImpl::on_file_rejected(const OutputFileInfo& file, std::wstring_view status,
                                                       std::uint16_t reason) {
    write_record(file_record_line(file, status, reason));
    if (file.dir_enter || file.dir_exit || file.relative_path.empty() || !Compat::exists()) return;
    const std::wstring name = printable(without_leading_dot(file.relative_path));
    switch (reason) {
        case 0x2C01:
        case 0x2C08:
            Compat::log(skips, 0, L"%ls is newer", name);
            break;
        case 0x2C09:
            Compat::log(skips, 0, L"not creating new file \"%ls\"", name);
            break;
        case 0x2C0A:
            Compat::log(skips, 0, L"%ls exists", name);
            break;
        case 0x2C10:
            Compat::log(skips, 0, L"skipping non-regular file \"%ls\"", name);
            break;
        case 0xA010:
            if (!file.link_target.empty()) Compat::log(0, 0, L"could not make way for new symlink: %ls", name);
            Compat::log(0, 0, L"cannot delete non-empty directory: %ls", name);
            break;
        default:
            break;
    }
}

void KyvdrTransferOutputListenerImpl::on_file_error(const OutputFileInfo& file, std::wstring_view status,
                                                    std::uint16_t reason) {
    write_record(file_record_line(file, status, reason));
    if (file.dir_enter || file.dir_exit || file.relative_path.empty() || !Compat::exists()) return;
    const std::wstring name = printable(without_leading_dot(file.relative_path));
    if (reason == 0xA003) Compat::log(0, 0, L"ksync : \"%ls\" failed : Access denied", name);
    if (reason == 0xB802) Compat::log(0, 0, L"ksync : \"%ls\" failed : Operation not permitted", name);
}

void KyvdrTransferOutputListenerImpl::on_file_unfinished(const OutputFileInfo& file, std::wstring_view status) {
    write_record(file_record_line(file, status, 0));
}

void KyvdrTransferOutputListenerImpl::on_files_omitted(std::uint64_t count) {
    write_record(ivra::format_printf(L"SW ---- FT %llu FILES OMITTED", static_cast<unsigned long long>(count)));
}

void KyvdrTransferOutputListenerImpl::on_file_deletion(const OutputFileInfo& file, std::uint16_t code) {
    if (file.relative_path.empty() || !Compat::exists()) return;
    const std::wstring name = printable(without_leading_dot(file.relative_path));
    if (code == 0x2C0C) Compat::log(deletions, 0, L"deleting %ls", name);
    if (code == 0x2FFC) Compat::log(deletions, 0, L"deleting conflicted %ls", name);
    if (code == 0xA00C) Compat::log(deletions, 0, L"cannot delete file: %ls", name);
    if (code == 0xA018) Compat::log(deletions, 0, L"cannot delete non-empty directory: %ls", name);
}

void KyvdrTransferOutputListenerImpl::on_sync_file_completed(std::uint32_t seq, std::wstring_view status,
                                                             std::uint16_t reason, const std::wstring& path,
                                                             const std::wstring& relative, bool) {
    write_record(KyvdtOutputWriter::record_line(status_of(status), reason, RecordKind::sync_delete, seq, std::nullopt,
                                                printable(path)));
    if (relative.empty() || !Compat::exists()) return;
    const std::wstring name = printable(without_leading_dot(relative));
    if (reason == 0x2C0C) Compat::log(deletions, 0, L"deleting %ls", name);
    if (reason == 0xA018) Compat::log(deletions, 0, L"cannot delete non-empty directory: %ls", name);
    if (reason == 0xA00C) Compat::log(deletions, 0, L"cannot delete file: %ls", name);
}

void KyvdrTransferOutputListenerImpl::on_sync_file_rejected(std::uint32_t seq, std::wstring_view status,
                                                            std::uint16_t reason, const std::wstring& path,
                                                            const std::wstring&) {
    write_record(KyvdtOutputWriter::record_line(status_of(status), reason, RecordKind::sync_delete, seq, std::nullopt,
                                                printable(path)));
}

void KyvdrTransferOutputListenerImpl::on_sync_file_error(std::uint32_t seq, std::wstring_view status,
                                                         std::uint16_t reason, const std::wstring& path,
                                                         const std::wstring& relative) {
    on_sync_file_rejected(seq, status, reason, path, relative);
}

}  // namespace kyv::driver::transfer::responder
