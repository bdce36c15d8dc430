// The text that one side of a transfer writes about its run, the same on both sides: the header lines, one record
// per file, directory marker, unfinished file and synchronisation entry, the compatible messages of skips,
// failures and deletions, and the progress and itemized lines. Each side's output listener is this text behind the
// slots of its own interface; a small description gives what the sides write differently (the itemized verb and
// how a path below the root is named in the messages). Names are shown with their control characters replaced.
//
// Threads: every module thread calls in. Record lines are single writes of their sink, which serialises them; the
// progress lines keep their own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "driver/node_properties.h"
#include "driver/transfer/common/output_record.h"
#include "driver/transfer/common/transfer_progress.h"

namespace kyv {
class KyvdtProperties;
}

namespace kyv::driver::transfer {

// Where the default listeners write; each sink may be absent.
struct OutputSinks {
    KyvdOutputLog* outlog = nullptr;  // the output record file
    KyvdOutputLog* header = nullptr;  // SRC, DST and OPT lines; the record file gets only the OPT lines
    KyvdOutputLog* record = nullptr;  // a copy of every record, written first
};

// One entry as its record line, its messages and its progress lines see it.
struct OutputEntry : ProgressEntry {
    std::uint32_t src_index = 0;
    std::uint32_t seq = 0;
    bool dir_enter = false;
    bool dir_exit = false;
    std::wstring_view failure;  // why it failed, when more is known than its reason

    RecordKind kind() const noexcept {
        return dir_enter ? RecordKind::dir_enter : dir_exit ? RecordKind::dir_exit : RecordKind::file;
    }
};

class KyvdtTransferOutput {
  public:
    struct Description {
        std::wstring_view verb;                            // of the itemized lines
        std::wstring (*relative)(std::wstring_view path);  // a path below the root as the messages name it
    };

    explicit KyvdtTransferOutput(const Description& description);
    // `console` false shows no progress or itemized line.
    void setup(std::uint32_t sources, OutputSinks sinks, std::wstring user, bool copy_progress,
               std::wstring_view out_format, bool console = true);

    // Whether progress or itemized lines may be shown: without, the progress notices change nothing.
    bool shows_progress() const noexcept { return console_; }

    // Written only to a header sink; the name is made printable.
    void header_line(std::wstring_view keyword, std::wstring_view name);
    // The OPT lines; the sending side adds its no_sess_io line.
    void options(const KyvdtProperties& properties, std::optional<bool> no_sess_io);

    void listed();
    void transfer_end();
    void file_deletion(const OutputEntry& file, std::uint16_t code);
    void file_accepted(const OutputEntry& file);
    void file_write_started(const OutputEntry& file);
    // A file whose data began to land and goes on: its record says so at once ("ST"), until its last record takes
    // the place of that line.
    void file_begun(const OutputEntry& file);
    void file_written(const OutputEntry& file, std::int64_t amount);
    void file_write_finished(const OutputEntry& file);
    void file_completed(RecordStatus status, std::uint16_t reason, const OutputEntry& file);
    void file_rejected(RecordStatus status, std::uint16_t reason, const OutputEntry& file);
    void file_error(RecordStatus status, std::uint16_t reason, const OutputEntry& file);
    void file_unfinished(RecordStatus status, const OutputEntry& file);
    void files_omitted(std::uint64_t count);
    // The FS record, then the deletion messages named by `relative`.
    void sync_file_completed(RecordStatus status, std::uint16_t reason, std::uint32_t seq, std::wstring_view path,
                             std::wstring_view relative);
    // The FS record only.
    void sync_file_record(RecordStatus status, std::uint16_t reason, std::uint32_t seq, std::wstring_view path);

    // The record line of a file; its path made printable.
    std::wstring file_record_line(RecordStatus status, std::uint16_t reason, const OutputEntry& file) const;

  private:
    // `entry` names the entry whose last record the line is; the first file record reaches the file at once.
    void write_record(const std::wstring& line, const OutputEntry* entry = nullptr);
    // A failed entry on standard error: its name, why it failed and the reason its record holds.
    void failure_line(std::uint16_t reason, const OutputEntry& file) const;
    // The messages of an FT record, named by its relative path; false when it has none.
    std::optional<std::wstring> message_name(const OutputEntry& file) const;

    Description description_;
    std::uint32_t sources_ = 0;
    bool console_ = true;
    OutputSinks sinks_;
    KyvdtTransferProgress progress_;
    std::atomic<bool> file_recorded_ = false;
};

}  // namespace kyv::driver::transfer
