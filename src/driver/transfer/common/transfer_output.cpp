#include "driver/transfer/common/transfer_output.h"

#include "base/item_failure.h"
#include "base/reason.h"
#include "driver/transfer/common/compatible_log.h"
#include "driver/transfer/common/transfer_console.h"
#include "driver/transfer/common/transfer_properties.h"

namespace kyv::driver::transfer {

namespace {
using Compat = log::KyvdTransferVarskCompatibleLogger;
constexpr std::uint64_t skip_category = 0x2000;
constexpr std::uint64_t delete_category = log::info::deletions;

}  // namespace

KyvdtTransferOutput::KyvdtTransferOutput(const Description& description)
    : description_(description), progress_(description.verb) {}

void KyvdtTransferOutput::setup(std::uint32_t sources, OutputSinks sinks, std::wstring user, bool copy_progress,
                                std::wstring_view out_format, bool console) {
    sources_ = sources;
    console_ = console;
    sinks_ = sinks;
    progress_.setup(std::move(user), copy_progress, out_format, console);
}

void KyvdtTransferOutput::write_record(const std::wstring& line, const OutputEntry* entry) {
    if (sinks_.record != nullptr) sinks_.record->write_line(line);
    if (sinks_.outlog == nullptr) return;
    if (entry == nullptr) return sinks_.outlog->write_line(line);
    sinks_.outlog->end_line(entry->seq, line);
    // A resumed run learns from the first file record that this run has written into its destination: until one
    // is in the file, the next run cannot tell where this one put its files.
    if (entry->kind() == RecordKind::file && !file_recorded_.exchange(true)) sinks_.outlog->flush();
}

void KyvdtTransferOutput::header_line(std::wstring_view keyword, std::wstring_view name) {
    // The record file names its sources and its destination once, before the run (the library writes them): a
    // resumed run finds no further SRC or DST line after them. A header sink of its own still gets them.
    if (sinks_.header == nullptr || sinks_.header == sinks_.outlog) return;
    sinks_.header->write_line(std::wstring(keyword) + L" " + printable_name(name));
}

void KyvdtTransferOutput::options(const KyvdtProperties& p, std::optional<bool> no_sess_io) {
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
    if (no_sess_io) line(L"no_sess_io", yes_no(*no_sess_io));
    line(L"sync-ex", yes_no(o.sync_ex));
    line(L"sync-ex-include-modified-newer", yes_no(o.sync.include_time.newer));
    line(L"sync-ex-include-modified-ident", yes_no(o.sync.include_time.same));
    line(L"sync-ex-include-modified-older", yes_no(o.sync.include_time.older));
    line(L"sync-ex-include-size-ident", yes_no(o.sync.include_size.same));
    line(L"sync-ex-include-size-different", yes_no(o.sync.include_size.different));
    line(L"sync-ex-and-includes", yes_no(o.sync.sync_and));
    line(L"sync-ex-exclude-modified-size-ident", yes_no(o.sync.sync_ex_ms));
    line(L"sync-ex-ignore-existing", yes_no(o.sync.no_exist));
    line(L"sync-ex-ignore-new", yes_no(o.sync.no_new));
    line(L"sync-ex-delete-extraneous-from-destination", yes_no(o.sync.delete_extraneous));
}

std::wstring KyvdtTransferOutput::file_record_line(RecordStatus status, std::uint16_t reason,
                                                   const OutputEntry& file) const {
    std::optional<std::uint32_t> index;
    if (sources_ >= 2) index = file.src_index;
    return KyvdtOutputWriter::record_line(status, reason, file.kind(), file.seq, index, printable_name(file.path));
}

std::optional<std::wstring> KyvdtTransferOutput::message_name(const OutputEntry& file) const {
    if (file.kind() != RecordKind::file || !Compat::exists() || file.relative.empty()) return std::nullopt;
    return printable_name(description_.relative(file.relative));
}

void KyvdtTransferOutput::listed() {
    progress_.on_listed();
}

void KyvdtTransferOutput::transfer_end() {
    progress_.on_transfer_end();
}

void KyvdtTransferOutput::file_deletion(const OutputEntry& file, std::uint16_t code) {
    if (!Compat::exists() || file.relative.empty()) return;
    const std::wstring name = printable_name(description_.relative(file.relative));
    switch (code) {
        case 0x2C0C:
            Compat::log(delete_category, 0, L"deleting %ls", name);
            break;
        case 0x2FFC:
            Compat::log(delete_category, 0, L"deleting conflicted %ls", name);
            break;
        case kyv::code(Reason::entry_not_deleted):
            Compat::log(delete_category, 0, L"cannot delete file: %ls", name);
            break;
        case kyv::code(Reason::directory_not_empty):
            Compat::log(delete_category, 0, L"cannot delete non-empty directory: %ls", name);
            break;
        default:
            break;
    }
}

void KyvdtTransferOutput::file_accepted(const OutputEntry& file) {
    progress_.on_file_accepted(file);
}

void KyvdtTransferOutput::file_write_started(const OutputEntry& file) {
    progress_.on_file_write_started(file);
}

void KyvdtTransferOutput::file_begun(const OutputEntry& file) {
    if (sinks_.outlog == nullptr || file.kind() != RecordKind::file) return;
    if (sinks_.outlog->begin_line(file.seq, file_record_line(RecordStatus::st, 0, file))) file_recorded_ = true;
}

void KyvdtTransferOutput::file_written(const OutputEntry& file, std::int64_t amount) {
    progress_.on_file_written(file, amount);
}

void KyvdtTransferOutput::file_write_finished(const OutputEntry& file) {
    progress_.on_file_write_finished(file);
}

void KyvdtTransferOutput::file_completed(RecordStatus status, std::uint16_t reason, const OutputEntry& file) {
    write_record(file_record_line(status, reason, file), &file);
    progress_.on_file_completed(file, reason);
}

void KyvdtTransferOutput::failure_line(std::uint16_t reason, const OutputEntry& file) const {
    if (!console_ || (reason & 0x8000) == 0 || file.dir_exit) return;
    const std::wstring name = printable_name(file.relative.empty() ? file.path : description_.relative(file.relative));
    const std::wstring why =
        file.failure.empty() ? std::wstring(item_failure_text(reason)) : printable_name(file.failure);
    log::error_line(ivra::format_printf(L"\"%ls\" failed : %ls (NG %04X)", name, why, reason));
}

void KyvdtTransferOutput::file_rejected(RecordStatus status, std::uint16_t reason, const OutputEntry& file) {
    write_record(file_record_line(status, reason, file), &file);
    const auto name = message_name(file);
    if (!name) return failure_line(reason, file);
    switch (reason) {
        case 0x2C01:
        case 0x2C08:
            Compat::log(skip_category, 0, L"%ls is newer", *name);
            break;
        case 0x2C09:
            Compat::log(skip_category, 0, L"not creating new file \"%ls\"", *name);
            break;
        case 0x2C0A:
            Compat::log(skip_category, 0, L"%ls exists", *name);
            break;
        case 0x2C10:
            Compat::log(skip_category, 0, L"skipping non-regular file \"%ls\"", *name);
            break;
        case code(Reason::cannot_overwrite_directory):
            if (!file.link_target.empty()) Compat::log(0, 0, L"could not make way for new symlink: %ls", *name);
            Compat::log(0, 0, L"cannot delete non-empty directory: %ls", *name);
            break;
        default:
            failure_line(reason, file);
            break;
    }
}

void KyvdtTransferOutput::file_error(RecordStatus status, std::uint16_t reason, const OutputEntry& file) {
    write_record(file_record_line(status, reason, file), &file);
    const auto name = message_name(file);
    if (!name || (reason != code(Reason::access_denied) && reason != code(Reason::not_permitted)))
        return failure_line(reason, file);
    if (reason == code(Reason::access_denied)) Compat::log(0, 0, L"ksync : \"%ls\" failed : Access denied", *name);
    if (reason == code(Reason::not_permitted))
        Compat::log(0, 0, L"ksync : \"%ls\" failed : Operation not permitted", *name);
}

void KyvdtTransferOutput::file_unfinished(RecordStatus status, const OutputEntry& file) {
    write_record(file_record_line(status, 0, file), &file);
}

void KyvdtTransferOutput::files_omitted(std::uint64_t count) {
    write_record(L"SW ---- FT " + std::to_wstring(count) + L" FILES OMITTED");
}

void KyvdtTransferOutput::sync_file_completed(RecordStatus status, std::uint16_t reason, std::uint32_t seq,
                                              std::wstring_view path, std::wstring_view relative) {
    sync_file_record(status, reason, seq, path);
    if (!Compat::exists() || relative.empty()) return;
    const std::wstring name = printable_name(description_.relative(relative));
    if (reason == 0x2C0C) Compat::log(delete_category, 0, L"deleting %ls", name);
    if (reason == code(Reason::directory_not_empty))
        Compat::log(delete_category, 0, L"cannot delete non-empty directory: %ls", name);
    if (reason == code(Reason::entry_not_deleted)) Compat::log(delete_category, 0, L"cannot delete file: %ls", name);
}

void KyvdtTransferOutput::sync_file_record(RecordStatus status, std::uint16_t reason, std::uint32_t seq,
                                           std::wstring_view path) {
    write_record(KyvdtOutputWriter::record_line(status, reason, RecordKind::sync_delete, seq, std::nullopt,
                                                printable_name(path)));
}

}  // namespace kyv::driver::transfer
