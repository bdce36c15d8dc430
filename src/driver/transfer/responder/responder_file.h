// The receiving side's record of one entry that the sending side announced: what the request said about the source,
// what the destination was before it is written, the writer, the digests, the resume position and the backups.
// The manager's maps own records through shared ownership: a module that still works on a record after it has
// handed it on keeps its own reference, so no record is freed under a thread.
//
// Threads: the state byte and its reason change only under the record's mutex. The other fields are written by one
// module at a time: the request intake and the file responder before the data, the chunk writer during it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/reason.h"
#include "driver/transfer/common/transfer_file.h"
#include "driver/transfer/responder/destination.h"
#include "driver/transfer/responder/file_writer.h"

namespace kyv::driver::transfer::responder {

// What a record needs of its manager while it prepares its writer and its backups.
class KyvdtrFileHost {
  public:
    virtual ~KyvdtrFileHost() = default;
    // Reason::none when a directory may be created at `directory`.
    virtual Reason check_create_access(const std::wstring& directory) = 0;
    // The same for a folder of backups: the user names it, and it may lie beside the destination or anywhere;
    // only the access rules of this side apply to it.
    virtual Reason check_backup_access(const std::wstring& directory) = 0;
    virtual KyvdtrDirectoryModifier& directory_modifier() = 0;
    virtual const KyvdtrDestination* destination() const = 0;
    // A backup made by this transfer at `path` (a file, or a directory of backups).
    virtual void note_backup(const std::wstring& /*path*/) {}
    // The name of the run's directory of backups by moving; asked only when a backup is made, as a time-stamped
    // name may wait for a fresh second.
    virtual const std::wstring& backup_dir_name() = 0;
};

// The directory that holds `entry` and its name there: reached from the destination's handle (see
// KyvdtrDestination::place_of), or by its path with no destination.
bool place_entry(const KyvdtrDestination* destination, const std::wstring& entry, KyvdtrDestination::Place& place,
                 int& error);
// The same, and `aside`: the name of `renamed` in the entry's own directory. False when `renamed` lies elsewhere
// or the entry cannot be reached.
bool place_beside(const KyvdtrDestination* destination, const std::wstring& entry, const std::wstring& renamed,
                  KyvdtrDestination::Place& place, std::string& aside);

// The directory that a chunk writer's last file went into, kept for the next file of the same directory while
// nothing else has changed the destination's directories.
struct KnownDirectory {
    std::wstring path;
    std::uint64_t generation = 0;
    KyvdtrDestination::Place place;
};

enum class FileState : std::uint8_t {
    waiting = 0,
    pre_confirming = 1,
    pre_confirmed = 2,
    confirming = 17,
    accepted = 18,
    transferring = 33,
    data_end_received = 125,
    writing_finished = 126,
    completed = 127,
    rejected = 254,
    failed = 255,
};

struct Digest {
    std::array<std::uint8_t, 256> bytes{};
    std::size_t length = 0;
    std::uint8_t algorithm = 0;
    bool present() const noexcept { return length > 0; }
    bool operator==(const Digest& other) const noexcept;
};

// How get_writer writes the file.
struct WriterRequest {
    WriterSettings settings;
    std::int64_t threshold = 0;  // atomic-like saving from this size on; negative: never
    bool read_dest_attrs = false;
};

class KyvdtrFile : public KyvdtFile {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::transfer::responder::KyvdtrFile";

    // `path` the destination path, `relative_path` as the sending side named it (validated).
    KyvdtrFile(std::wstring path, std::wstring relative_path, std::int64_t size, std::uint32_t seq,
               std::uint32_t source_index, bool dir_enter, bool dir_exit);
    ~KyvdtrFile() override;

    std::uint8_t set_state_and_status_locked(std::uint8_t state, std::uint16_t status,
                                             std::uint8_t* previous = nullptr) override;
    std::uint8_t set_state_locked(std::uint8_t state, std::uint8_t* previous = nullptr) override;
    // 33 leaves 125 and 126; 125 onto 126 and 126 onto 125 give 127; any other state is stored.
    FileState set_state_merged(FileState state, FileState* previous = nullptr);
    FileState state() const;
    std::uint16_t reason() const;

    const std::wstring& path() const noexcept { return path_; }
    // The path without a trailing "/".
    const std::wstring& normalized_path() const noexcept;
    bool is_real_dir() const noexcept { return is_dir && !is_link; }
    bool is_regular() const noexcept { return !dir_enter && !dir_exit && !is_dir && !is_link && !is_dev && !is_spec; }
    bool is_real_entry() const noexcept { return !dir_enter && !dir_exit; }

    // The destination as this record last saw it: looked at on first use, then kept until forget_destination().
    // Each pass over a record (the answer to a request, the writing) calls revisit_destination first, which keeps
    // the look while `destination` says that nothing this run did since may have changed it; without a
    // destination every pass looks afresh. A change that this record makes itself forgets the look.
    void revisit_destination(const KyvdtrDestination* destination);
    const DestinationLook& look_at_destination();
    void forget_destination() noexcept { look_.reset(); }
    // The destination's attributes (links followed) as the current look saw them; false when there is none.
    bool load_dest_attrs();
    // Looks now, past any kept look.
    bool dest_exists() const;
    bool is_modified();
    bool is_different();
    bool is_newer();
    bool is_same_mtime();
    bool is_older();
    bool is_same_size();
    // Both digests must be present (else KyvdException after "Internal error.").
    bool is_same_digest() const;
    void set_partial_path(const std::wstring& directory);

    // The record's writer, made on first use (`created` then set): the parent directories are made, the
    // destination backed up, then the writer opened. `known_parent` (if given) holds the directory that the
    // caller's last writer found or made; the same one is not walked to again.
    KyvdtrFileWriter& get_writer(const WriterRequest& request, KyvdtrFileHost& host, bool* created = nullptr,
                                 KnownDirectory* known = nullptr);
    KyvdtrFileWriter* writer() noexcept { return writer_.get(); }
    // Drops the writer; an unfinished temporary file is kept or removed as the writer's settings say, or always
    // removed with `discard`.
    void release_writer(bool discard);

    void write_fattr(const AttributeApplyOptions& options, bool pass_previous_mode, const KyvuUnixOwnerMapList& owners,
                     const KyvuUnixGroupMapList& groups, bool map_flag, const KyvuUnixModeModifierList& modifiers);
    void write_win32_ro_from_fattrs();
    void make_item_changes(bool checksum, bool time_code, bool mode, bool owner, bool group, bool atime, bool crtime);

    // Backs up the existing destination before it is replaced: renamed, moved, or (resuming in place, where the
    // head of the file must stay) copied. A failed backup raises the aborted KyvdException; a backup folder below
    // the destination that is reached through a link raises Reason::access_denied.
    void make_backup(KyvdtrFileHost& host);
    bool make_backup_name(KyvdtrFileHost& host, bool copy);
    bool rename_to_bk(KyvdtrFileHost& host, const std::wstring& name, bool remove_on_exists, bool copy);
    // `why` (when given) receives the cause when the way to the backup folder is refused.
    bool move_to_backup_dir(KyvdtrFileHost& host, bool copy, std::wstring* why);
    // Moves `entry` (at `relative_path` below the destination) into the backup directory of the compatible mode.
    static bool move_to_backup_dir_on_varsk_compat(const std::wstring& entry, const std::wstring& relative_path,
                                                   bool removing, const KyvdtrDestination& destination,
                                                   KyvdtrFileHost& host, const std::wstring& backup_dir,
                                                   const std::wstring& suffix, bool copy = false,
                                                   std::wstring* why = nullptr);

    // Request fields.
    std::wstring relative_path;
    std::int64_t src_size = -1;
    bool is_dir = false, is_link = false, is_dev = false, is_spec = false;
    std::wstring link_target;
    bool link_unchanged = false;
    bool mode_given = false, device_given = false;
    std::uint16_t src_mode = 0;
    std::uint64_t device_number = 0;
    bool not_loaded = true;
    std::uint8_t recv_attr_type = 0;
    ivra::Bytes recv_attr_bytes;
    bool src_time_present = false;
    std::int64_t src_mtime = 0;  // seconds
    std::uint16_t preset_status = 0;
    std::wstring failure;  // why the entry failed or was refused, when more is known than its reason
    std::uint16_t carried_status = 0;
    bool resume_request = false;
    std::int64_t resume_offset = 0;
    bool resumed = false;
    bool digest_requested = false;
    Digest src_digest;
    Digest dst_digest;
    Digest written_digest;
    std::optional<std::wstring> partial_file;
    // Overwrite policy (set at registration).
    std::wstring backup_dir, backup_suffix, backup_dir_suffix;
    bool varsk_backup = false, backup_by_renaming = false, backup_by_moving = false, overwrite_forcibly = false;
    std::int32_t mod_win = 0;
    // Writing.
    bool started = false;  // data has been written
    bool atomic_like_saving = false;
    std::int64_t received = 0;       // counted by the chunk receiver
    std::uint16_t write_reason = 0;  // the writer's reason, kept for a completion that the data end triggers
    std::uint64_t next_offset = 0;   // where the next chunk must begin (the receiver's count)
    bool data_ended = false;         // the final chunk was received
    bool read_dest_attrs = false;
    ivra::IvraFileAttributes prev_attrs;
    ivra::IvraFileAttributes dest_attrs;
    ivra::IvraFileAttributes written_attrs;  // the entry as make_item_changes found it, links not followed
    std::array<std::uint8_t, fainfo_code_count> item_changes{};

  private:
    // Finds or makes the file's directory by its path; true when it is a directory.
    bool make_parent(KyvdtrFileHost& host, const std::wstring& parent);
    // Reaches (or makes) the file's directory from the destination's own; false when the record names no entry
    // that the destination reaches (the path is then used as it is).
    bool reach_parent(KyvdtrFileHost& host, const KyvdtrDestination& destination, const std::wstring& parent,
                      KnownDirectory* known);

    // Looks at the destination now, from the writer's directory when it has one.
    void look_destination_up();

    std::wstring path_;
    std::wstring trimmed_path_;  // path_ without its trailing "/", when it has one
    FileState state_ = FileState::waiting;
    std::uint16_t reason_ = 0;
    std::unique_ptr<KyvdtrFileWriter> writer_;
    std::optional<DestinationLook> look_;
    const KyvdtrDestination* journal_ = nullptr;  // where the run's own changes are noted; none: look every pass
    std::uint64_t look_mark_ = 0;                 // the journal's mark just before look_ was taken
    bool parents_made_ = false;                   // get_writer made directories on the way to the entry
    // The entry as write_fattr left it, for the item changes that follow; none: they look themselves.
    std::optional<ivra::platform::FileStatus> written_status_;
    // The entry as its writer placed it, for the attributes applied next; none: write_fattr looks it up.
    std::optional<ivra::platform::FileStatus> placed_status_;
    KyvdtrDestination::Place place_;  // where the writer reached the entry; no directory: by its path
};

using KyvdtrFilePtr = std::shared_ptr<KyvdtrFile>;

}  // namespace kyv::driver::transfer::responder
