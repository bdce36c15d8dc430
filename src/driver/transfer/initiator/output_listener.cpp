#include "driver/transfer/initiator/output_listener.h"

#include <sys/time.h>
#include <limits>

#include "base/terminal_logger.h"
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
constexpr std::int64_t draw_interval_us = 512000;

bool now(TimeOfDay& out) {
    timeval tv{};
    if (gettimeofday(&tv, nullptr) != 0) return false;
    out = {tv.tv_sec, static_cast<std::int32_t>(tv.tv_usec)};
    return true;
}

std::int64_t micros_between(TimeOfDay from, TimeOfDay to) {
    return (to.seconds - from.seconds) * 1000000 + (to.microseconds - from.microseconds);
}

std::int64_t saturating(std::int64_t a, std::int64_t b) {
    if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
    return a + b;
}

RecordKind kind_of(const KyvdtiFileInfo& file) {
    return file.dir_enter ? RecordKind::dir_enter : file.dir_exit ? RecordKind::dir_exit : RecordKind::file;
}

bool any_type(const KyvdtiFileInfo& f) {
    return f.kind.directory || f.kind.symlink || f.kind.device || f.kind.special;
}

bool regular(const KyvdtiFileInfo& f) {
    return !f.dir_enter && !f.dir_exit && !any_type(f);
}

}  // namespace

KyvdiTransferOutputListenerImpl::KyvdiTransferOutputListenerImpl() {
    now(start_time_);
}

void KyvdiTransferOutputListenerImpl::setup(std::uint32_t sources, Sinks sinks, std::wstring user, bool copy_progress,
                                            std::wstring_view out_format) {
    sources_ = sources;
    sinks_ = sinks;
    user_ = std::move(user);
    copy_progress_ = copy_progress;
    if (Compat::exists()) {
        if (!out_format.empty()) out_format_ = out_format;
        // The compatible logger's categories are what the sync command configured; the progress styles follow them.
        const std::uint64_t info = Compat::info_mask();
        constexpr std::uint64_t name = 0x100, name2 = 0x200, progress = 0x400, progress2 = 0x800;
        total_progress_ = (info & progress2) != 0;
        file_progress_ = (info & progress) != 0 && !total_progress_;
        total_without_names_ = total_progress_ && (info & (name | name2)) == 0;
        number_kind_ = Compat::human_readable() ? NumberKind::decimal_upper : NumberKind::grouped;
    }
    remember_last_ = (copy_progress_ || file_progress_) && KyvTerminalLogger::is_initialized();
}

bool KyvdiTransferOutputListenerImpl::console_ready() const {
    return KyvTerminalLogger::is_initialized() && !KyvTerminalLogger::is_quiet();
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
    std::lock_guard lock(progress_mutex_);
    if (total_progress_) listing_finished_ = true;
}

void KyvdiTransferOutputListenerImpl::on_transfer_end(bool, std::uint16_t) {
    std::lock_guard lock(progress_mutex_);
    TimeOfDay t;
    if (!now(t)) return;
    ProgressFlags flags;
    if (last_size_ >= 0 && console_ready()) {
        if (copy_progress_) {
            KyvdTransferUtility::print_progress(t, start_time_, printable_name(last_name_), last_size_, last_resume_,
                                                last_written_, false, true, flags);
        } else if (file_progress_) {
            KyvdTransferUtility::print_compat_progress(number_kind_, t, start_time_, last_size_, last_resume_,
                                                       last_written_, false, true, flags);
        }
        last_size_ = -1;
    }
    last_drawn_ = t;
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
    if (!total_progress_ || !regular(file)) return;
    std::lock_guard lock(progress_mutex_);
    total_size_ = saturating(total_size_, file.size);
    total_resumed_ = saturating(total_resumed_, file.resume_offset);
    if (accepted_ != std::numeric_limits<std::uint64_t>::max()) ++accepted_;
}

void KyvdiTransferOutputListenerImpl::on_file_read_finished(const KyvdtiFileInfo&) {}

void KyvdiTransferOutputListenerImpl::itemize(const KyvdtiFileInfo& file, std::wstring_view format,
                                              std::int64_t bytes) {
    if (!Compat::exists() || file.transfer_path.empty()) return;
    const std::wstring name = printable_name(relative_name(file));
    const std::wstring target = printable_name(file.link_target);
    log::OutFormatEntry entry;
    entry.operation = L"send";
    entry.user_text = user_;
    entry.name = name;
    if (file.kind.symlink) entry.link_target = target;
    entry.length = file.size;
    entry.transferred = bytes;
    entry.is_dir = file.kind.directory;
    entry.is_symlink = file.kind.symlink;
    entry.is_device = file.kind.device;
    entry.is_special = file.kind.special;
    entry.mode = file.mode;
    entry.uid = file.uid;
    entry.gid = file.gid;
    entry.mtime = file.mtime;
    entry.checksum = file.digest;
    if (file.has_changes) entry.changes = file.changes;
    Compat::print_out_format(format, entry);
}

void KyvdiTransferOutputListenerImpl::draw_file_line(TimeOfDay t, TimeOfDay start, const std::wstring& path,
                                                     std::int64_t size, std::int64_t resume, std::int64_t written,
                                                     bool first, bool final, ProgressFlags& flags) {
    if (copy_progress_) {
        KyvdTransferUtility::print_progress(t, start, printable_name(path), size, resume, written, first, final, flags);
    } else {
        KyvdTransferUtility::print_compat_progress(number_kind_, t, start, size, resume, written, first, final, flags);
    }
}

void KyvdiTransferOutputListenerImpl::on_file_write_started(const KyvdtiFileInfo& file) {
    const bool early = Compat::is_plain_out_format(out_format_);
    // The per-file and the overall style (unless it shows no names) open each file with a line; without a
    // progress style only an out-format that needs nothing from the end of the file is printed at its start.
    if (!copy_progress_ && (file_progress_ || (total_progress_ && !total_without_names_) || early)) {
        itemize(file, early ? std::wstring_view(out_format_) : default_out_format, 0);
    }
    if (!(copy_progress_ || file_progress_) || !console_ready()) return;
    std::lock_guard lock(progress_mutex_);
    TimeOfDay t;
    if (!now(t)) return;
    if (remember_last_) {
        last_name_ = file.path;
        last_size_ = file.size;
        last_resume_ = file.resume_offset;
        last_written_ = 0;
    }
    ProgressFlags flags;
    draw_file_line(t, t, file.path, file.size, file.resume_offset, 0, true, false, flags);
    start_time_ = t;
    if (flags.printed) last_drawn_ = t;
}

void KyvdiTransferOutputListenerImpl::on_file_written(const KyvdtiFileInfo& file, std::int64_t amount) {
    std::lock_guard lock(progress_mutex_);
    if (total_progress_) {
        total_written_ = saturating(total_written_, amount);
        const std::int64_t beyond = file.written - file.resume_offset;
        if (beyond > 0) total_transferred_ += static_cast<std::uint64_t>(std::min(amount, beyond));
    }
    if (!(copy_progress_ || file_progress_) || !console_ready()) return;
    TimeOfDay t;
    if (!now(t) || micros_between(last_drawn_, t) < draw_interval_us) return;
    if (remember_last_) {
        last_name_ = file.path;
        last_size_ = file.size;
        last_resume_ = file.resume_offset;
        last_written_ = file.written;
    }
    ProgressFlags flags;
    draw_file_line(t, start_time_, file.path, file.size, file.resume_offset, file.written, false, false, flags);
    if (flags.printed) last_drawn_ = t;
}

void KyvdiTransferOutputListenerImpl::on_file_write_finished(const KyvdtiFileInfo& file) {
    std::lock_guard lock(progress_mutex_);
    if (total_progress_ && finished_ != std::numeric_limits<std::uint64_t>::max()) ++finished_;
    last_size_ = -1;
    last_resume_ = 0;
    last_written_ = 0;
    if (!(copy_progress_ || file_progress_) || !console_ready()) return;
    TimeOfDay t;
    if (!now(t)) return;
    ProgressFlags flags;
    draw_file_line(t, start_time_, file.path, file.size, file.resume_offset, file.written, false, true, flags);
    if (flags.printed) last_drawn_ = t;
}

void KyvdiTransferOutputListenerImpl::on_file_completed(RecordStatus status, std::uint16_t reason,
                                                        const KyvdtiFileInfo& file) {
    write_record(file_record_line(status, reason, file));
    if (kind_of(file) != RecordKind::file || reason != 0 || file.transfer_path.empty()) return;
    if (any_type(file) || !Compat::is_plain_out_format(out_format_)) {
        const std::int64_t bytes =
            (file_progress_ || total_progress_) ? file.written - file.resume_offset : file.size - file.resume_offset;
        itemize(file, out_format_, bytes);
    }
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
