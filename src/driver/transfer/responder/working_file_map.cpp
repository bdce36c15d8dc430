#include "driver/transfer/responder/working_file_map.h"

#include <algorithm>

#include "base/exception.h"
#include "runtime/log.h"

namespace kyv::driver::transfer::responder {

OutputFileInfo output_info_of(const KyvdtrFile& f) {
    OutputFileInfo info;
    info.source_index = f.src_index;
    info.seq = f.file_seq;
    info.path = f.path();
    info.normalized_path = f.normalized_path();
    info.relative_path = f.relative_path;
    info.link_target = f.link_target;
    info.dir_enter = f.dir_enter;
    info.dir_exit = f.dir_exit;
    info.is_dir = f.is_dir;
    info.is_link = f.is_link;
    info.is_dev = f.is_dev;
    info.is_spec = f.is_spec;
    info.size = f.src_size;
    info.resume_offset = f.resume_offset;
    info.written = f.written;
    if (f.dest_attrs.loaded()) {
        info.mode = f.dest_attrs.get_mode();
        info.uid = f.dest_attrs.get_uid();
        info.gid = f.dest_attrs.get_gid();
        info.mtime = f.dest_attrs.get_mtime().seconds;
    }
    if (f.written_digest.present()) {
        info.digest.assign(f.written_digest.bytes.begin(),
                           f.written_digest.bytes.begin() + static_cast<std::ptrdiff_t>(f.written_digest.length));
    }
    info.item_changes = f.item_changes;
    info.failure = f.failure;
    return info;
}

std::uint16_t KyvdtrWorkingFileMap::end_check(std::uint16_t result, KyvdrTransferOutputListener& listener) {
    return KyvdtWorkingFileMap::end_check(
        result,
        [&listener](const KyvdtrFile& file, HeldFile held, std::uint16_t reason) {
            const OutputFileInfo info = output_info_of(file);
            switch (held) {
                case HeldFile::completed:
                    listener.on_file_completed(info, L"OK", reason);
                    break;
                case HeldFile::rejected:
                    listener.on_file_rejected(info, record_status_word(rejection_status(reason)), reason);
                    break;
                case HeldFile::failed:
                    listener.on_file_error(info, L"NG", reason);
                    break;
                case HeldFile::started:
                    listener.on_file_unfinished(info, L"ST");
                    break;
                case HeldFile::waiting:
                    listener.on_file_unfinished(info, L"SW");
                    break;
            }
        },
        [&listener](std::uint64_t count) { listener.on_files_omitted(count); });
}

}  // namespace kyv::driver::transfer::responder
