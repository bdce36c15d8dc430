// Writes the content of one received file: straight into the destination, or with atomic-like saving into a
// temporary file that replaces the destination in one rename once the file is complete, so that a file that is
// replaced keeps its old content until the new one is whole.
//
// Temporary files are created exclusively and never through a link. In place, the destination is locked before it
// is truncated. A new file gets 0666 less the umask; a replaced one keeps its old mode (the attributes are applied
// afterwards when modes are preserved).
//
// Threads: one module thread at a time (the chunk writer's, then the thread that destroys the file record).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "driver/transfer/common/transfer_io_limiter.h"
#include "driver/transfer/session/wire_path.h"
#include "platform/file.h"
#include "platform/filesystem.h"
#include "runtime/security/hash_wrapper.h"

namespace kyv::driver::transfer::responder {

class KyvdtrDestination;

// The temporary-file ("als") settings of a run as its writers use them.
struct TempFileSettings {
    std::wstring prefix;
    std::wstring suffix;
    std::uint16_t prefix_length = 6;
    std::uint16_t suffix_length = 6;
    std::wstring temp_dir;
    std::wstring part_dir;
    bool keep_on_abort = false;
    bool keep_on_part_dir = false;
    bool reject_ow_req = false;
    bool ow_temp_file = false;
    bool sync_ex2 = false;
    std::wstring destination;  // the transfer's destination, for relative temporary directories
};

// Paths that one transfer itself has put into the destination: the temporary files its writers hold at this
// moment (added before the file is created, removed once it has been renamed away or deleted) and the backups it
// made. The destination walk of the sync modes does not take them for extraneous entries, whatever their names.
//
// Threads: any; one mutex guards the set.
class KyvdtrPathSet {
  public:
    void add(const std::wstring& path);
    void remove(const std::wstring& path);
    bool contains(const std::wstring& path) const;

  private:
    mutable std::mutex mutex_;
    std::set<std::wstring> paths_;
};

// One look at a destination entry: the entry itself and, for a link, what it leads to.
struct DestinationLook {
    bool exists = false;  // the entry itself, no link followed
    ivra::platform::FileStatus own;
    bool target_found = false;  // links followed; for anything but a link the entry itself
    ivra::platform::FileStatus target;

    // Looks at `path` now: one lstat, and a stat only for a link.
    static DestinationLook of(const std::wstring& path);
    // The same for the entry `name` of an open directory.
    static DestinationLook of(const ivra::platform::DirectoryHandle& directory, const std::string& name);
};

struct WriterSettings {
    bool flock = false;
    std::uint32_t lock_retries = 0;
    std::uint32_t retry_interval_seconds = 0;
    std::int64_t write_rate = -1;   // bits per second, -1 none
    std::function<bool()> aborted;  // whether the transfer was told to stop; a rate wait ends on it
    bool als = false;               // atomic-like saving: for a file, after the record applied the size threshold
    // Shared by the writers of a run: copying the settings for a file copies none of their texts.
    std::shared_ptr<const TempFileSettings> temp = std::make_shared<const TempFileSettings>();
    bool noio = false;
    bool append = false;  // resumed: the content up to the resume offset stays
    // The same as reached: a temporary or partial folder that lies in it, however the user named it, is reached
    // from its directory through no link. None: such folders are opened by their paths.
    const KyvdtrDestination* tree = nullptr;
    const util::KyvuHashWrapper* digest = nullptr;  // cloned; none: no whole-file digest
    KyvdtrPathSet* live_temp_files = nullptr;       // where the temporary file is announced; none: nowhere
    const DestinationLook* seen = nullptr;          // the destination as the caller just saw it; none: look now
    bool parent_is_directory = false;               // the caller has just found or made the file's directory
    // The file's directory as reached from the destination, and the file's name in it: the file, and a
    // temporary file beside it, are then made, renamed and removed by name from there. None: by path.
    std::shared_ptr<const ivra::platform::DirectoryHandle> directory;
    std::string name;
};

class KyvdtrFileWriter : public KyvdTransferIOManagedContext {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::transfer::responder::KyvdtrFileWriter";
    static constexpr std::size_t digest_capacity = 256;

    // Opens the file to write; failures raise KyvdException (0xA014 for a temporary file in the way, the aborted
    // form for a lock not taken, otherwise carrying the cause).
    KyvdtrFileWriter(std::wstring final_path, WriterSettings settings);
    KyvdtrFileWriter(const KyvdtrFileWriter&) = delete;
    KyvdtrFileWriter& operator=(const KyvdtrFileWriter&) = delete;
    // An unfinished file: the temporary file is kept (partial directory, or over the destination with
    // keep_on_abort) or removed.
    ~KyvdtrFileWriter();

    std::uint64_t position() const noexcept { return position_; }
    void seek(std::uint64_t offset) noexcept { position_ = offset; }
    void _write(std::span<const std::uint8_t> data);
    void finish_digest();
    std::span<const std::uint8_t> get_digest() const { return {digest_.data(), digest_length_}; }
    // Releases the lock and closes the file. A close that reports an error (the data may not be on disk) raises.
    void _close();
    // Completion (rename true, on abort false): the temporary file replaces its target. Abort or discard (rename
    // false): it is removed. True when something was renamed or removed.
    bool remove_temp_file(bool rename, bool on_abort);
    void clean_temp_file() noexcept;
    void clean_temp_dir() noexcept;

    void set_completed() noexcept { completed_ = true; }
    bool is_completed() const noexcept { return completed_; }
    bool uses_temp_file() const noexcept { return temp_path_.has_value(); }
    const std::optional<std::wstring>& temp_path() const noexcept { return temp_path_; }
    const std::wstring& final_path() const noexcept { return final_path_; }
    // The file at its final name as the writer saw it on closing it, once the rename of a completed temporary file
    // put it there: only its change time is older than the entry's. None otherwise.
    const std::optional<ivra::platform::FileStatus>& placed_status() const noexcept { return placed_status_; }

    // Random text of `length` characters from [a-zA-Z0-9], no two adjacent ones equal. Length 0:
    // IvraIllegalArgumentException.
    static std::wstring random_string(std::size_t length);
    // Copies a file's content and mode into a new file created exclusively; false (and nothing left) on failure.
    static bool copy_file_exclusive(const std::wstring& from, const std::wstring& to);
    // The same for entries named in directories (no link followed at either name).
    static bool copy_file_exclusive(const ivra::platform::DirectoryHandle& from_directory, const std::string& from,
                                    const ivra::platform::DirectoryHandle& to_directory, const std::string& to);

  private:
    void open_in_place();
    void open_temp();
    std::wstring resolve_temp_dir() const;
    std::optional<std::wstring> resolve_part_dir() const;
    // A name for the temporary file in `directory`. With `drawn` given, a random name is not looked for first
    // (`drawn` then tells that it is random and is to be drawn again when its exclusive creation finds it taken);
    // without it, a random name is drawn until one is free.
    std::wstring temp_name(const std::wstring& directory, std::wstring_view name, bool* drawn = nullptr) const;
    // Moves `from` over `to` in one rename; across file systems through a copy beside `to`. False on failure.
    bool replace_file(const std::wstring& from, const std::wstring& to);
    // Removes the temporary file, from the directory that holds it when it is held; 0 or the errno value.
    int remove_temp() const;
    // A partial directory below the file's directory (while that is held) or elsewhere in the destination: it is
    // reached from there, through no link, and made with `make`; nullptr (with `error`) when it cannot be.
    bool part_dir_by_handle() const;
    std::optional<std::string> part_below() const;
    std::optional<session::KyvdPeerPath> part_in_tree() const;
    std::shared_ptr<const ivra::platform::DirectoryHandle> part_directory(bool make, int& error) const;
    // Removes the partial directory once it is empty.
    void remove_part_directory() const;
    // Removes the empty directory `below` ("a/b") of the file's directory, reached through no link; 0 or the
    // errno value.
    int remove_below_file_directory(const std::string& below) const;
    // The folder of temporary files, held (see open_temp); nullptr (with `error`) when it cannot be opened.
    std::shared_ptr<const ivra::platform::DirectoryHandle> hold_temp_dir(int& error) const;
    void lock_file();
    // Announces the temporary file as live, or withdraws it.
    void mark_live(const std::wstring& path);
    void unmark_live() noexcept;
    // Whether the destination is no longer the one that was there when the writer was made.
    bool destination_changed() const;

    std::wstring final_path_;
    // The mode of the destination when the writer was made, if it was a regular file (links followed).
    std::optional<std::uint32_t> final_regular_mode_;
    // The destination as it was when the writer was made (links followed), to tell whether another writer has
    // placed it since.
    std::optional<ivra::platform::FileStatus> final_when_begun_;
    std::optional<ivra::platform::FileStatus> closed_status_;  // the temporary file as it was closed
    std::optional<ivra::platform::FileStatus> placed_status_;
    WriterSettings settings_;
    ivra::platform::Fd fd_;
    std::uint64_t position_ = 0;
    std::unique_ptr<util::KyvuHashWrapper> hash_;
    std::array<std::uint8_t, digest_capacity> digest_{};
    std::size_t digest_length_ = 0;
    std::optional<std::wstring> temp_path_;
    // The directory that holds the temporary file and its name there; none: it is reached by its path.
    std::shared_ptr<const ivra::platform::DirectoryHandle> temp_directory_;
    std::string temp_name_;
    std::optional<std::wstring> live_path_;  // announced in settings_.live_temp_files
    std::optional<std::wstring> temp_dir_;
    std::optional<std::wstring> part_dir_;
    bool temp_dir_relative_to_file_ = false;
    bool completed_ = false;
};

}  // namespace kyv::driver::transfer::responder
