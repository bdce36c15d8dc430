#include "driver/transfer/responder/output_listener.h"

#include "driver/transfer/responder/responder_properties.h"

namespace kyv::driver::transfer::responder {

namespace {
RecordStatus status_of(std::wstring_view word) {
    if (word == L"NG") return RecordStatus::ng;
    if (word == L"ST") return RecordStatus::st;
    if (word == L"SW") return RecordStatus::sw;
    return RecordStatus::ok;
}

std::wstring without_leading_dot(std::wstring_view path) {
    if (path.starts_with(L"./")) path.remove_prefix(2);
    return std::wstring(path);
}

const KyvdtTransferOutput::Description receiving_side{
    .verb = L"recv",
    .relative = without_leading_dot,
};

OutputEntry entry_of(const OutputFileInfo& f) {
    OutputEntry e;
    e.src_index = f.source_index;
    e.seq = f.seq;
    e.dir_enter = f.dir_enter;
    e.dir_exit = f.dir_exit;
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
    e.failure = f.failure;
    if ((f.item_changes[0] & 0x80) != 0) e.changes = f.item_changes;  // the codes were made for this entry
    return e;
}
}  // namespace

KyvdrTransferOutputListenerImpl::KyvdrTransferOutputListenerImpl() : output_(receiving_side) {}

void KyvdrTransferOutputListenerImpl::setup(std::uint32_t sources, OutputSinks sinks, std::wstring user,
                                            bool copy_progress, std::wstring_view out_format, bool in_process) {
    // The in-process half of a local copy shows nothing on the console: the sending half shows the copy.
    output_.setup(sources, sinks, std::move(user), copy_progress, out_format, !in_process);
}

void KyvdrTransferOutputListenerImpl::on_destination(const std::wstring& path) {
    output_.header_line(L"DST", path);
}

void KyvdrTransferOutputListenerImpl::on_options(const KyvdtrProperties& p) {
    output_.options(p, std::nullopt);
}

void KyvdrTransferOutputListenerImpl::on_listed() {
    output_.listed();
}

void KyvdrTransferOutputListenerImpl::on_transfer_end(bool, std::uint16_t) {
    output_.transfer_end();
}

void KyvdrTransferOutputListenerImpl::on_file_deletion(const OutputFileInfo& file, std::uint16_t code) {
    output_.file_deletion(entry_of(file), code);
}

void KyvdrTransferOutputListenerImpl::on_file_accepted(const OutputFileInfo& file) {
    output_.file_accepted(entry_of(file));
}

void KyvdrTransferOutputListenerImpl::on_file_transfer_start(const OutputFileInfo& file) {
    output_.file_write_started(entry_of(file));
}

void KyvdrTransferOutputListenerImpl::on_file_begun(const OutputFileInfo& file) {
    output_.file_begun(entry_of(file));
}

void KyvdrTransferOutputListenerImpl::on_file_written(const OutputFileInfo& file, std::int64_t amount) {
    output_.file_written(entry_of(file), amount);
}

void KyvdrTransferOutputListenerImpl::on_file_write_finished(const OutputFileInfo& file) {
    output_.file_write_finished(entry_of(file));
}

void KyvdrTransferOutputListenerImpl::on_file_completed(const OutputFileInfo& file, std::wstring_view status,
                                                        std::uint16_t reason) {
    output_.file_completed(status_of(status), reason, entry_of(file));
}

void KyvdrTransferOutputListenerImpl::on_file_rejected(const OutputFileInfo& file, std::wstring_view status,
                                                       std::uint16_t reason) {
    output_.file_rejected(status_of(status), reason, entry_of(file));
}

void KyvdrTransferOutputListenerImpl::on_file_error(const OutputFileInfo& file, std::wstring_view status,
                                                    std::uint16_t reason) {
    output_.file_error(status_of(status), reason, entry_of(file));
}

void KyvdrTransferOutputListenerImpl::on_file_unfinished(const OutputFileInfo& file, std::wstring_view status) {
    output_.file_unfinished(status_of(status), entry_of(file));
}

void KyvdrTransferOutputListenerImpl::on_files_omitted(std::uint64_t count) {
    output_.files_omitted(count);
}

void KyvdrTransferOutputListenerImpl::on_sync_file_completed(std::uint32_t seq, std::wstring_view status,
                                                             std::uint16_t reason, const std::wstring& path,
                                                             const std::wstring& relative, bool) {
    output_.sync_file_completed(status_of(status), reason, seq, path, relative);
}

void KyvdrTransferOutputListenerImpl::on_sync_file_rejected(std::uint32_t seq, std::wstring_view status,
                                                            std::uint16_t reason, const std::wstring& path,
                                                            const std::wstring&) {
    output_.sync_file_record(status_of(status), reason, seq, path);
}

void KyvdrTransferOutputListenerImpl::on_sync_file_error(std::uint32_t seq, std::wstring_view status,
                                                         std::uint16_t reason, const std::wstring& path,
                                                         const std::wstring&) {
    output_.sync_file_record(status_of(status), reason, seq, path);
}

}  // namespace kyv::driver::transfer::responder
