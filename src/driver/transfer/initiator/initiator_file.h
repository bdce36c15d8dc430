// The records the sending side keeps for what it moves: one file (or directory marker) in transfer, one path the
// receiving side asked about in sync mode, a directory announced before the first file below it, the map of files
// in flight with the end check over whatever is left, and the file sequence numbers.
//
// A file record is shared (std::shared_ptr) by every module that holds it: the manager's maps, the requester's
// queues, the generator and the digest calculator. The manager's end notices remove it from the maps; the record
// itself lives until its last holder lets go, so a module that still looks at it never reads freed memory.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "driver/transfer/common/file_reader.h"
#include "driver/transfer/common/operation_file.h"
#include "driver/transfer/common/transfer_file.h"
#include "driver/transfer/common/working_file_map.h"
#include "runtime/file_attributes.h"

namespace kyv::driver::transfer::initiator {

class KyvdiTransferOutputListener;
struct KyvdtiFileInfo;

// Per-file states of the sending side.
namespace file_state {
inline constexpr std::uint8_t waiting = 0;
inline constexpr std::uint8_t pre_confirming = 1;
inline constexpr std::uint8_t pre_confirmed = 2;
inline constexpr std::uint8_t confirming = 17;
inline constexpr std::uint8_t accepted = 18;
inline constexpr std::uint8_t transferring = 33;
inline constexpr std::uint8_t read_finished = 124;
inline constexpr std::uint8_t supply_finished = 125;
inline constexpr std::uint8_t written = 126;
inline constexpr std::uint8_t completed = 127;
inline constexpr std::uint8_t rejected = 254;
inline constexpr std::uint8_t failed = 255;
}  // namespace file_state

// A directory whose attributes go out with a directory request ahead of the first file below it.
class KyvdtiDirectory : public KyvdFile {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::transfer::initiator::KyvdtiDirectory";

    // `file_path` names the directory on disk, `path` its relative path in the transfer.
    static std::unique_ptr<KyvdtiDirectory> create(std::wstring file_path, std::wstring path, bool follow_links);
    KyvdtiDirectory(std::wstring file_path, std::wstring path, bool follow_links);
    // The file object, path and flag; not the attributes.
    std::unique_ptr<KyvFile> clone() const override;
    // Runtime errors become KyvdException.
    void read_attributes();

    std::wstring path;
    std::unique_ptr<ivra::IvraFileAttributes> attributes;
    bool no_follow = false;
};

// What the finder read of an entry; a record keeps it so that nobody needs to look at the disk again.
struct EntryKind {
    bool directory = false;
    bool symlink = false;
    bool device = false;
    bool special = false;
};

class KyvdtiFile : public KyvdtFile {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::initiator::KyvdiFile";
    static constexpr std::size_t digest_capacity = 256;

    struct Spec {
        std::wstring file_path;      // the entry on disk (the local path)
        std::uint32_t seq = 0;       // sequence number
        std::wstring transfer_path;  // relative to the transfer, "./" first
        std::wstring link_target;    // a link sent as a link
        bool path_flag_1 = false;
        bool path_flag_2 = false;
        EntryKind kind;
        std::uint32_t src_index = 0;
        bool dir_enter = false;
        bool dir_exit = false;
        bool prefix_modified = false;
        std::uint64_t size = 0;  // bytes to send (0 for anything but a regular file)
    };
    static std::shared_ptr<KyvdtiFile> create(Spec spec);
    explicit KyvdtiFile(Spec spec);
    ~KyvdtiFile() override;

    // Both take the file's lock; the merge rules of the sending side apply to set_state.
    std::uint8_t set_state(std::uint8_t state, std::uint8_t* previous = nullptr);
    std::uint8_t set_state_and_reason(std::uint8_t state, std::uint16_t reason, std::uint8_t* previous = nullptr);
    std::uint8_t get_state();
    std::uint16_t get_reason();
    // For a caller that holds the lock.
    std::uint8_t set_state_and_status_locked(std::uint8_t state, std::uint16_t status,
                                             std::uint8_t* previous = nullptr) override;
    std::uint8_t set_state_locked(std::uint8_t state, std::uint8_t* previous = nullptr) override;

    // The existing reader, else a new one (positioned at the resume offset when asked); `created` tells which.
    // Runtime errors become KyvdException.
    KyvdtFileReader* open_reader(const FileReaderOptions& options, bool at_resume, bool& created);
    void close_reader();
    KyvdtFileReader* reader() const noexcept { return reader_.get(); }
    // A rejected or failed file cannot be read any more: KyvdException.
    void inc_reading();
    void dec_reading();
    std::int32_t reading_count();
    // Blocks in 16 ms steps while a reader is using the file's data.
    void wait_for_readers();

    // Bytes to send: the size less the resume offset.
    std::uint64_t bytes_to_send() const noexcept;
    // What the file still charges against the working map: the size, less the resume offset when it counts,
    // less what was supplied, never below 0.
    std::uint64_t in_flight_amount() const noexcept;
    // Adds n to the supplied amount without passing bytes_to_send; returns the part that counted.
    std::uint64_t account_supplied(std::uint64_t n) noexcept;

    bool is_regular() const noexcept {
        return !dir_enter && !dir_exit && !kind.directory && !kind.symlink && !kind.device && !kind.special;
    }
    bool is_marker() const noexcept { return dir_enter || dir_exit; }

    bool path_flag_1 = false;
    bool path_flag_2 = false;
    EntryKind kind;
    bool prefix_modified = false;
    std::wstring link_target;
    // The file's normalised path without a trailing "/", as its events and records name it; taken once.
    const std::wstring described_path;
    // A regular file is a source of this process from its finding on, while it lives: a local copy onto the very
    // file is refused however soon its reading ends.
    KyvdtOpenSources::Mark source_mark;
    std::array<std::uint8_t, digest_capacity> digest_bytes;  // only the first digest_length count
    std::uint16_t digest_length = 0;
    std::uint8_t digest_kind = 0;
    bool digest_needed = false;
    bool resume_request = false;
    std::uint64_t resume_offset = 0;
    bool resume_offset_counts = false;
    std::int64_t peer_written = 0;  // the written amount that the receiving side reported last
    bool write_started = false;     // the receiving side's first written report came
    std::wstring failure;           // why the file failed, when more is known than its reason; set before it is told
    std::vector<std::unique_ptr<KyvdtiDirectory>> directories;

  private:
    std::unique_ptr<KyvdtFileReader> reader_;
    std::atomic<std::uint64_t> supplied_{0};
    std::int32_t reading_ = 0;  // guarded by file_mutex
};

using KyvdtiFilePtr = std::shared_ptr<KyvdtiFile>;

// One path that the receiving side asked about, and the source that holds it.
class KyvdtiSyncFile : public KyvdtSyncFile {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::transfer::initiator::KyvdtiSyncFile";

    static std::unique_ptr<KyvdtiSyncFile> create(std::uint32_t seq, std::wstring queried_path);
    KyvdtiSyncFile(std::uint32_t seq, std::wstring queried_path);

    std::uint8_t set_state_and_status_locked(std::uint8_t state, std::uint16_t status,
                                             std::uint8_t* previous = nullptr) override;
    std::uint8_t set_state_locked(std::uint8_t state, std::uint8_t* previous = nullptr) override;

    bool has_src() const noexcept { return has_src_; }
    // Before a source matched: IvraIllegalStateException.
    std::uint32_t get_src_index() const;
    void mark_src_found() noexcept { src_found = true; }
    void set_request_status(std::uint16_t status) noexcept { request_status = status; }
    std::uint16_t get_request_status() const noexcept { return request_status; }
    // Binds the local path that `source` gives the queried path, as a directory or as a file.
    bool set_src(const KyvFile& source, std::uint32_t source_index, bool as_directory);
    bool can_set_src_as_dir(const KyvFile& source, std::wstring& relative) const;
    bool can_set_src_as_file(const KyvFile& source) const;

    std::uint16_t request_status = 0;
    std::wstring queried_path;
    std::wstring local_path;
    bool src_found = false;
    std::uint32_t src_index = 0;

  private:
    bool has_src_ = false;
};

// What the working file map reads of the sending side's records: a file charges the bytes it still has to send.
struct KyvdtiWorkingFileTraits {
    using File = KyvdtiFile;
    static constexpr std::wstring_view end_check_owner = L"_kyv::driver::transfer::initiator::KyvdtiWorkingFileMap";
    static std::uint64_t charge(const KyvdtiFile& file) noexcept { return file.in_flight_amount(); }
    static std::uint64_t left(const KyvdtiFile& file) noexcept { return file.in_flight_amount(); }
    static std::uint8_t state(KyvdtiFile& file) { return file.get_state(); }
    static std::uint16_t reason(KyvdtiFile& file) { return file.get_reason(); }
    // Begun once its reader opened: data may have reached the receiving side before any report of it came back.
    // A file placed by its source folder's name is begun only once the receiving side reported writing it: a
    // resumed run takes its record as a sign that this run wrote where that name led, and so resumes there.
    static bool started(const KyvdtiFile& file, std::uint8_t state) noexcept {
        if (file.peer_written > 0 || file.write_started) return true;
        return state >= file_state::transferring && !file.prefix_modified;
    }
};

// Files in flight by sequence number. A new map has no room until it is given a capacity.
class KyvdtiWorkingFileMap : public KyvdtWorkingFileMap<KyvdtiWorkingFileTraits> {
  public:
    KyvdtiWorkingFileMap() : KyvdtWorkingFileMap(0) {}

    // Writes the records of the files still held and returns the transfer's reason (`given` when not 0).
    // No listener: IvraNullPointerException.
    std::uint16_t check_unfinished(std::uint16_t given, KyvdiTransferOutputListener* listener);
};

// Sequence numbers 1..2147483647, then 1 again.
class KyvdtiFileSequenceGenerator : public util::KyvuSequenceGenerator {
  public:
    static constexpr std::uint32_t limit = 2147483647;
    KyvdtiFileSequenceGenerator() { reset(limit, 0); }
};

// Everything a record line or an event tells about a file.
struct KyvdtiFileInfo {
    std::uint32_t src_index = 0;
    std::uint32_t seq = 0;
    std::wstring path;             // the local path
    std::wstring normalized_path;  // without a trailing "/" or "/."
    std::wstring transfer_path;
    std::wstring link_target;  // only for a link sent as a link
    bool dir_enter = false;
    bool dir_exit = false;
    EntryKind kind;
    std::int64_t size = 0;
    std::int64_t resume_offset = 0;
    std::int64_t written = 0;
    bool attrs_loaded = false;
    std::uint32_t mode = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::int64_t mtime = 0;
    std::span<const std::uint8_t> digest;
    std::wstring digest_name;
    bool has_changes = false;  // the receiving side reported its change codes
    std::array<std::uint8_t, fainfo_code_count> changes{};
    std::wstring failure;  // why it failed, when more is known than its reason
};
KyvdtiFileInfo describe(const KyvdtiFile& file, std::wstring_view digest_name = {});

// The path without one trailing "/" or "/.".
std::wstring trim_path_tail(std::wstring_view path);

}  // namespace kyv::driver::transfer::initiator
