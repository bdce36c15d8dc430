// What either side of a transfer shows on the console while files move: the progress line in its three styles
// (the copy program's native line, the compatible per-file line and the compatible whole-transfer line) and the
// compatible itemized line of each finished entry. The sending side itemizes with the verb "send", the receiving
// side with "recv".
//
// Threads: every module thread reports here; the progress totals and times are guarded by one mutex.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "driver/transfer/common/progress_line.h"

namespace kyv::driver::transfer {

// One entry as the progress and itemized lines see it.
struct ProgressEntry {
    std::wstring_view path;         // the local path, which the native line shows
    std::wstring_view relative;     // the path below the transfer's root; empty: no itemized line
    std::wstring_view link_target;  // symbolic links
    bool marker = false;            // a directory-enter or directory-exit record
    bool is_dir = false, is_symlink = false, is_device = false, is_special = false;
    std::int64_t size = 0;
    std::int64_t resume_offset = 0;
    std::int64_t written = 0;  // the written position
    std::uint32_t mode = 0, uid = 0, gid = 0;
    std::int64_t mtime = 0;
    std::span<const std::uint8_t> digest;   // empty: none
    std::span<const std::uint8_t> changes;  // the twelve change codes; empty: not known

    bool any_type() const noexcept { return is_dir || is_symlink || is_device || is_special; }
    bool regular() const noexcept { return !marker && !any_type(); }
};

class KyvdtTransferProgress {
  public:
    static constexpr std::wstring_view default_out_format = L"%n%L";

    explicit KyvdtTransferProgress(std::wstring_view verb);
    // `copy_progress`: the copy program's native line, else the styles that the compatible logger's categories
    // choose. `console` false shows nothing: the in-process half of a local copy, whose sending half shows the copy.
    void setup(std::wstring user, bool copy_progress, std::wstring_view out_format, bool console = true);
    const std::wstring& out_format() const noexcept { return out_format_; }

    void on_listed();
    void on_transfer_end();
    void on_file_accepted(const ProgressEntry& file);
    void on_file_write_started(const ProgressEntry& file);
    void on_file_written(const ProgressEntry& file, std::int64_t amount);
    void on_file_write_finished(const ProgressEntry& file);
    // The itemized line of an entry that completed with `reason`.
    void on_file_completed(const ProgressEntry& file, std::uint16_t reason);

  private:
    void itemize(const ProgressEntry& file, std::wstring_view format, std::int64_t bytes);
    // One file's progress line in the copy style or, for the sync command, the per-file style.
    void draw_file_line(TimeOfDay t, TimeOfDay start, std::wstring_view path, std::int64_t size, std::int64_t resume,
                        std::int64_t written, bool first, bool final, ProgressFlags& flags);
    // The whole-transfer line from the totals; the caller holds `mutex_`.
    void draw_total_line(TimeOfDay t, bool first, bool final, ProgressFlags& flags);
    bool console_ready() const;

    std::wstring verb_;
    std::wstring user_;
    bool copy_progress_ = true;
    bool console_ = true;
    bool file_progress_ = false;
    bool total_progress_ = false;
    bool total_without_names_ = false;
    bool remember_last_ = false;
    NumberKind number_kind_ = NumberKind::grouped;
    std::wstring out_format_{default_out_format};

    std::mutex mutex_;          // guards the progress state below
    TimeOfDay transfer_start_;  // the whole-transfer line's rate and elapsed time count from here
    TimeOfDay start_time_;      // the file whose line is open
    TimeOfDay last_drawn_;
    bool total_drawn_ = false;  // the whole-transfer line without names was drawn once: later draws replace it
    std::wstring last_name_;
    std::int64_t last_size_ = -1;
    std::int64_t last_resume_ = 0;
    std::int64_t last_written_ = 0;
    std::int64_t total_size_ = 0;
    std::int64_t total_resumed_ = 0;
    std::uint64_t accepted_ = 0;
    bool listing_finished_ = false;
    std::int64_t total_written_ = 0;
    std::uint64_t total_transferred_ = 0;
    std::uint64_t finished_ = 0;
};

}  // namespace kyv::driver::transfer
