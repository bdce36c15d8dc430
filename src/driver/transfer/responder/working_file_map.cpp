#include "driver/transfer/responder/working_file_map.h"

#include <algorithm>

#include "base/exception.h"
#include "runtime/log.h"

namespace kyv::driver::transfer::responder {

namespace {
constexpr std::wstring_view owner = KyvdtrWorkingFileMap::class_name;
}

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
    return info;
}

void KyvdtrWorkingFileMap::setup(std::uint32_t source_count, bool suppress_records) {
    std::lock_guard lock(mutex_);
    source_count_ = source_count;
    suppress_records_ = suppress_records;
}

void KyvdtrWorkingFileMap::set_capacity(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    capacity_ = bytes;
    ivra::log_debug(owner, L"set_capacity done (%llu)", static_cast<unsigned long long>(bytes));
    cond_.notify_all();
}

void KyvdtrWorkingFileMap::set_capacity_in_count(std::size_t count) {
    std::lock_guard lock(mutex_);
    capacity_in_count_ = count;
    ivra::log_debug(owner, L"set_capacity_in_count done (%zu).", count);
    cond_.notify_all();
}

std::uint64_t KyvdtrWorkingFileMap::charge(const KyvdtrFile& file) noexcept {
    return file.src_size > 0 ? static_cast<std::uint64_t>(file.src_size) : 0;
}

bool KyvdtrWorkingFileMap::full_unlocked() const noexcept {
    return amount_ >= capacity_ || files_.size() >= capacity_in_count_;
}

bool KyvdtrWorkingFileMap::put(std::uint32_t seq, KyvdtrFilePtr file, KyvdtrFilePtr* replaced) {
    if (!file) throw ivra::IvraNullPointerException(std::wstring(owner));
    std::lock_guard lock(mutex_);
    if (full_unlocked()) {
        ivra::log_debug(owner, L"put skipped [full] (cap %llu/%llu, cap_count %zu/%zu).",
                        static_cast<unsigned long long>(amount_), static_cast<unsigned long long>(capacity_),
                        files_.size(), capacity_in_count_);
        return false;
    }
    KyvdtrFilePtr previous;
    if (auto found = files_.find(seq); found != files_.end()) {
        previous = std::move(found->second);
        amount_ -= std::min(amount_, charge(*previous));
        files_.erase(found);
    }
    amount_ += charge(*file);
    files_.emplace(seq, std::move(file));
    if (replaced) *replaced = std::move(previous);
    cond_.notify_all();
    return true;
}

KyvdtrFilePtr KyvdtrWorkingFileMap::get(std::uint32_t seq) const {
    std::lock_guard lock(mutex_);
    auto found = files_.find(seq);
    return found == files_.end() ? nullptr : found->second;
}

KyvdtrFilePtr KyvdtrWorkingFileMap::remove(std::uint32_t seq) {
    std::lock_guard lock(mutex_);
    KyvdtrFilePtr file;
    if (auto found = files_.find(seq); found != files_.end()) {
        file = std::move(found->second);
        files_.erase(found);
        std::int64_t remaining = file->src_size;
        if (file->resumed) remaining -= file->resume_offset;
        remaining -= file->received;
        if (remaining > 0) amount_ -= std::min(amount_, static_cast<std::uint64_t>(remaining));
    }
    cond_.notify_all();
    return file;
}

void KyvdtrWorkingFileMap::remove_amount(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    if (amount_ < bytes) {
        ivra::log_debug(owner, L"remove_amount skipped [cur_amount_under_given] (current=%llu, removing=%llu).",
                        static_cast<unsigned long long>(amount_), static_cast<unsigned long long>(bytes));
        amount_ = 0;
    } else {
        amount_ -= bytes;
    }
    cond_.notify_all();
}

void KyvdtrWorkingFileMap::wait_not_full() {
    std::unique_lock lock(mutex_);
    cond_.wait_for(lock, std::chrono::milliseconds(16), [this] { return !full_unlocked(); });
}

std::uint64_t KyvdtrWorkingFileMap::amount() const {
    std::lock_guard lock(mutex_);
    return amount_;
}

std::size_t KyvdtrWorkingFileMap::size() const {
    std::lock_guard lock(mutex_);
    return files_.size();
}

std::uint16_t KyvdtrWorkingFileMap::end_check(std::uint16_t result, KyvdrTransferOutputListener& listener) {
    std::map<std::uint32_t, KyvdtrFilePtr> files;
    bool suppress = false;
    {
        std::lock_guard lock(mutex_);
        files = files_;
        suppress = suppress_records_;
    }
    std::uint16_t reason = result;
    std::uint64_t unfinished_without_data = 0;
    std::uint64_t omitted = 0;
    for (const auto& [seq, file] : files) {
        const FileState state = file->state();
        const std::uint16_t file_reason = file->reason();
        const OutputFileInfo info = output_info_of(*file);
        switch (state) {
            case FileState::waiting:
            case FileState::pre_confirming:
            case FileState::pre_confirmed:
            case FileState::confirming:
                break;
            case FileState::completed:
                if (!suppress) listener.on_file_completed(info, L"OK", file_reason);
                break;
            case FileState::rejected:
                if (!suppress) listener.on_file_rejected(info, (file_reason & 0x8000) ? L"NG" : L"OK", file_reason);
                break;
            case FileState::failed:
                if (!suppress) listener.on_file_error(info, L"NG", file_reason);
                break;
            default:
                if (file->started) {
                    if (!suppress) listener.on_file_unfinished(info, L"ST");
                } else if (unfinished_without_data++ < max_listed_unfinished) {
                    if (!suppress) listener.on_file_unfinished(info, L"SW");
                } else {
                    ++omitted;
                }
                break;
        }
        if (result != 0 || reason != 0) continue;
        if (state == FileState::completed || state == FileState::rejected) continue;
        ivra::log_info(owner, L"Unexpected termination was found (seq=%u, state=%u).", seq,
                       static_cast<unsigned>(state));
        reason = code(Reason::unfinished_files);
    }
    if (omitted > 0) listener.on_files_omitted(omitted);
    return reason;
}

}  // namespace kyv::driver::transfer::responder
