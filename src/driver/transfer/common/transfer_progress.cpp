#include "driver/transfer/common/transfer_progress.h"

#include <sys/time.h>

#include <algorithm>
#include <limits>

#include "base/terminal_logger.h"
#include "driver/transfer/common/compatible_log.h"
#include "driver/transfer/common/transfer_console.h"

namespace kyv::driver::transfer {

namespace {

using Compat = log::KyvdTransferVarskCompatibleLogger;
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

}  // namespace

KyvdtTransferProgress::KyvdtTransferProgress(std::wstring_view verb) : verb_(verb) {
    now(start_time_);
    transfer_start_ = start_time_;
}

void KyvdtTransferProgress::setup(std::wstring user, bool copy_progress, std::wstring_view out_format, bool console) {
    user_ = std::move(user);
    copy_progress_ = copy_progress && console;
    console_ = console;
    if (console && Compat::exists()) {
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

bool KyvdtTransferProgress::console_ready() const {
    return KyvTerminalLogger::is_initialized() && !KyvTerminalLogger::is_quiet();
}

void KyvdtTransferProgress::on_listed() {
    std::lock_guard lock(mutex_);
    if (total_progress_) listing_finished_ = true;
}

void KyvdtTransferProgress::on_transfer_end() {
    std::lock_guard lock(mutex_);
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
    } else if (total_progress_ && console_ready()) {
        draw_total_line(t, false, true, flags);
    }
    last_drawn_ = t;
}

void KyvdtTransferProgress::on_file_accepted(const ProgressEntry& file) {
    if (!total_progress_ || !file.regular()) return;
    std::lock_guard lock(mutex_);
    total_size_ = saturating(total_size_, file.size);
    total_resumed_ = saturating(total_resumed_, file.resume_offset);
    if (accepted_ != std::numeric_limits<std::uint64_t>::max()) ++accepted_;
}

void KyvdtTransferProgress::itemize(const ProgressEntry& file, std::wstring_view format, std::int64_t bytes) {
    std::wstring_view relative = file.relative;
    if (relative.starts_with(L"./")) relative.remove_prefix(2);
    if (!console_ || !Compat::exists() || relative.empty()) return;
    const std::wstring name = printable_name(relative);
    log::OutFormatEntry entry;
    entry.operation = verb_;
    entry.user_text = user_;
    entry.name = name;
    if (file.is_symlink) entry.link_target = printable_name(file.link_target);
    entry.length = file.size;
    entry.transferred = bytes;
    entry.is_dir = file.is_dir;
    entry.is_symlink = file.is_symlink;
    entry.is_device = file.is_device;
    entry.is_special = file.is_special;
    entry.mode = file.mode;
    entry.uid = file.uid;
    entry.gid = file.gid;
    entry.mtime = file.mtime;
    entry.checksum = file.digest;
    entry.changes = file.changes;
    Compat::print_out_format(format, entry);
}

void KyvdtTransferProgress::draw_file_line(TimeOfDay t, TimeOfDay start, std::wstring_view path, std::int64_t size,
                                           std::int64_t resume, std::int64_t written, bool first, bool final,
                                           ProgressFlags& flags) {
    if (copy_progress_) {
        KyvdTransferUtility::print_progress(t, start, printable_name(path), size, resume, written, first, final, flags);
    } else {
        KyvdTransferUtility::print_compat_progress(number_kind_, t, start, size, resume, written, first, final, flags);
    }
}

void KyvdtTransferProgress::draw_total_line(TimeOfDay t, bool first, bool final, ProgressFlags& flags) {
    constexpr std::uint64_t widest = std::numeric_limits<std::int64_t>::max();
    const TotalProgress totals{
        .total_bytes = total_size_,
        .not_transferred = total_resumed_,
        .files = static_cast<std::int64_t>(std::min(accepted_, widest)),
        .total_known = listing_finished_,
        .reached = total_written_,
        .transferred = static_cast<std::int64_t>(std::min(total_transferred_, widest)),
        .files_done = static_cast<std::int64_t>(std::min(finished_, widest)),
    };
    KyvdTransferUtility::print_compat_total_progress(number_kind_, t, transfer_start_, totals, first, final, flags);
}

void KyvdtTransferProgress::on_file_write_started(const ProgressEntry& file) {
    const bool early = Compat::is_plain_out_format(out_format_);
    // The per-file and the overall style (unless it shows no names) open each file with a line; without a
    // progress style only an out-format that needs nothing from the end of the file is printed at its start.
    if (!copy_progress_ && (file_progress_ || (total_progress_ && !total_without_names_) || early)) {
        itemize(file, early ? std::wstring_view(out_format_) : default_out_format, 0);
    }
    if (!(copy_progress_ || file_progress_ || total_progress_) || !console_ready()) return;
    std::lock_guard lock(mutex_);
    TimeOfDay t;
    if (!now(t)) return;
    if (total_progress_) {
        // With names each file opens a fresh line below its name; without, one line is redrawn throughout.
        ProgressFlags flags;
        draw_total_line(t, !(total_without_names_ && total_drawn_), false, flags);
        if (total_without_names_) total_drawn_ = true;
        if (flags.printed) last_drawn_ = t;
    }
    if (!(copy_progress_ || file_progress_)) return;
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

void KyvdtTransferProgress::on_file_written(const ProgressEntry& file, std::int64_t amount) {
    std::lock_guard lock(mutex_);
    if (total_progress_) {
        total_written_ = saturating(total_written_, amount);
        const std::int64_t beyond = file.written - file.resume_offset;
        if (beyond > 0) total_transferred_ += static_cast<std::uint64_t>(std::min(amount, beyond));
    }
    if (!(copy_progress_ || file_progress_ || total_progress_) || !console_ready()) return;
    TimeOfDay t;
    if (!now(t) || micros_between(last_drawn_, t) < draw_interval_us) return;
    if (total_progress_) {
        ProgressFlags flags;
        draw_total_line(t, false, false, flags);
        if (flags.printed) last_drawn_ = t;
    }
    if (!(copy_progress_ || file_progress_)) return;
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

void KyvdtTransferProgress::on_file_write_finished(const ProgressEntry& file) {
    std::lock_guard lock(mutex_);
    if (total_progress_ && finished_ != std::numeric_limits<std::uint64_t>::max()) ++finished_;
    last_size_ = -1;
    last_resume_ = 0;
    last_written_ = 0;
    if (!(copy_progress_ || file_progress_ || total_progress_) || !console_ready()) return;
    TimeOfDay t;
    if (!now(t)) return;
    if (total_progress_) {
        ProgressFlags flags;
        draw_total_line(t, false, !total_without_names_, flags);
        if (flags.printed) last_drawn_ = t;
    }
    if (!(copy_progress_ || file_progress_)) return;
    ProgressFlags flags;
    draw_file_line(t, start_time_, file.path, file.size, file.resume_offset, file.written, false, true, flags);
    if (flags.printed) last_drawn_ = t;
}

void KyvdtTransferProgress::on_file_completed(const ProgressEntry& file, std::uint16_t reason) {
    if (file.marker || reason != 0 || file.relative.empty()) return;
    if (file.any_type() || !Compat::is_plain_out_format(out_format_)) {
        const std::int64_t bytes =
            (file_progress_ || total_progress_) ? file.written - file.resume_offset : file.size - file.resume_offset;
        itemize(file, out_format_, bytes);
    }
}

}  // namespace kyv::driver::transfer
