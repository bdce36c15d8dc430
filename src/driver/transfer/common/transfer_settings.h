// The settings of one transfer, defined once: the node carries them in KyvnInitiatorTransferProperties, the
// operation handler keeps and exchanges them, and the transfer driver reads them frozen in KyvdtProperties. Each
// group is a nested struct named for what it sets; a field that only travels keeps the name its producer gives it.
//
// Numbers default to 0, flags to false and texts to empty unless a field says otherwise; the overwrite mode starts
// at FORCE. Sizes are bytes, times seconds, rates bits per second.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "driver/node_properties.h"

namespace kyv {

enum class CopyMode : std::uint32_t { all_copy = 0, update = 1, diff = 2, diff_strict = 3, sync = 4 };
// The wire form exchanges 0 and 1; these are the values everywhere else.
enum class OverwriteMode : std::uint32_t { confirm = 0, force = 1, rename = 2, move = 3, sync = 4 };
enum class FailAction : std::uint32_t { halt = 0, skip = 1, halt_ex = 2 };

// "ALLCOPY" ... "SYNC"; a value outside the list gives an empty text.
std::wstring_view mode_word(CopyMode mode) noexcept;
std::wstring_view mode_word(OverwriteMode mode) noexcept;
std::wstring_view mode_word(FailAction mode) noexcept;
// The stored (wire) form of an overwrite mode and back: 0 and 1 change places, 2 to 4 stay.
constexpr std::uint32_t overwrite_mode_to_wire(OverwriteMode mode) noexcept {
    const auto value = static_cast<std::uint32_t>(mode);
    return value <= 1 ? value ^ 1 : value;
}
constexpr OverwriteMode overwrite_mode_from_wire(std::uint32_t value) noexcept {
    return static_cast<OverwriteMode>(value <= 1 ? value ^ 1 : value);
}

// Bits of the operation option word that the session and the operation exchange.
enum class OperationOption : std::uint32_t {
    preserve_permission = 0x00000001,
    recursive = 0x00000002,
    any_dirs = 0x00000004,
    regex = 0x00000008,
    verify_payload = 0x00000010,
    copy_symlink = 0x00000040,
    follow_symlink = 0x00000080,
    no_copy_empty_file = 0x00000100,
    no_copy_empty_dir = 0x00000200,
    no_copy_dot_file = 0x00000400,
    no_copy_dot_dir = 0x00000800,
    copy_hidden = 0x00001000,
    check_archive = 0x00002000,
    no_dead_symlink = 0x00004000,
    preserve_win32_ro = 0x00008000,
    proper_cp_and_sync = 0x00010000,
    notify_ack_seq = 0x00020000,
    notify_fstat_on_fin = 0x00040000,
    dereference_source = 0x00080000,
    ow_temp_file = 0x00100000,
    resuming = 0x01000000,
    skip_chunk_supplier = 0x02000000,
    ahead_listing = 0x04000000,
    no_content_tx = 0x10000000,
    session_option_20000000 = 0x20000000,
    no_sess_io = 0x40000000,
    no_app_io = 0x80000000,
};
constexpr std::uint32_t bit(OperationOption option) noexcept {
    return static_cast<std::uint32_t>(option);
}

// Which sources are taken and how the tree is walked; each is one bit of the option word.
struct SelectionOptions {
    bool recursive = false;
    bool any_dirs = false;         // descend into every directory, not only those matching the source's name pattern
    bool regex = false;            // a source's name part is a regular expression, else "*" and "?" make it a wildcard
    bool verify_payload = false;   // check each file's contents with a whole-file digest
    bool copy_symlinks = false;    // links are replaced by what they point to
    bool follow_symlinks = false;  // links to directories are followed
    bool dereference_source = false;
    bool no_copy_empty_file = false;
    bool no_copy_empty_dir = false;  // and an emptied destination directory that the transfer made is removed
    bool no_copy_dot_file = false;
    bool no_copy_dot_dir = false;
    bool no_dead_symlink = false;
    bool copy_hidden = false;
    bool check_archive = false;
    bool preserve_win32_ro = false;
    bool operator==(const SelectionOptions&) const = default;
};

// Which attributes are kept, under the master switch `preserve_permission`. In the option exchange, in this order:
// preserve_what m, og, t, w, how_opts[1], how_opts[0], m.x, og.o, og.g, t.m, t.a, t.c, preserve_extra[0],
// how_opts[2], how_opts[3], preserve_extra[1].
struct AttributePreservation {
    bool perms = false;
    bool what_og = false;
    bool what_t = false;
    bool what_w = false;
    bool how_opt_2 = false;
    bool times_any = false;  // some time is preserved
    bool executability = false;
    bool owner = false;
    bool group = false;
    bool times = false;
    bool atimes = false;
    bool crtimes = false;
    bool map_ids_by_name = false;
    bool omit_dir_times = false;
    bool omit_link_times = false;
    bool open_noatime = false;
    bool operator==(const AttributePreservation&) const = default;
};

// An owner or group to set on written files, by id or by name.
struct OwnerSetting {
    bool by_id = false;
    bool by_name = false;
    std::uint32_t id = 0;
    std::wstring name;
    bool operator==(const OwnerSetting&) const = default;
};

// Modes, owners and groups given for the written files.
struct ModeOwnerGroup {
    std::array<bool, 4> mode_switches{};
    std::array<std::uint32_t, 4> mode_values{};  // permission bits
    std::wstring mode_modifiers;                 // a chmod-style specification
    OwnerSetting owner;
    OwnerSetting group;
    std::wstring owner_map;  // owner map rules; empty the default list
    std::wstring group_map;
    std::wstring copy_as;  // the user (and group) the copy is done as
    bool operator==(const ModeOwnerGroup&) const = default;
};

// The compatible option set and its log.
struct CompatibleOutput {
    std::uint8_t verbosity = 0;  // how often "verbose" was given
    bool compat_flag = false;
    std::wstring out_format;  // per-file output format (sync_ex2_text); when set the final file status is notified
    std::wstring compat_log_path;
    bool operator==(const CompatibleOutput&) const = default;
};

// A comparison rule by the source's modification time against the destination's.
struct ByTime {
    bool newer = false;
    bool same = false;
    bool older = false;
    bool any() const noexcept { return newer || same || older; }
    bool operator==(const ByTime&) const = default;
};

// A comparison rule by the source's size against the destination's.
struct BySize {
    bool same = false;
    bool different = false;
    bool operator==(const BySize&) const = default;
};

// A comparison rule by time and size together.
struct ByTimeAndSize {
    bool newer_other_size = false;
    bool same_time_other_size = false;
    bool older_other_size = false;
    bool newer_same_size = false;
    bool same_time_same_size = false;
    bool older_same_size = false;
    bool operator==(const ByTimeAndSize&) const = default;
};

// Which files the extended synchronisation transfers, keeps and deletes. In the option exchange the include rules
// are sync_m and sync_s, the exclude rules ex_mt, ex_sz and ex_prd; the nine deletion switches are del[0..8], in
// declaration order.
struct SyncCriteria {
    ByTime include_time;
    BySize include_size;
    bool sync_and = false;    // the include criteria must all hold
    bool sync_ex_ms = false;  // exclude when modification time and size are identical
    ByTime exclude_time;
    BySize exclude_size;  // raised only by a received request
    ByTimeAndSize exclude_time_and_size;
    bool sync_checksum = false;
    std::int32_t mod_win = 0;   // modification-time window
    std::int64_t min_size = 0;  // -1 none
    std::int64_t max_size = 0;  // -1 none
    bool no_new = false;        // ignore files missing at the destination
    bool no_exist = false;      // ignore files present at the destination
    bool delete_extraneous = false;
    bool delete_during = false;
    bool delete_before = false;
    bool delete_delay = false;
    bool delete_after = false;
    bool delete_excluded = false;
    bool force = false;  // directories are deleted even when not empty
    bool del_6 = false;
    bool del_7 = false;
    bool del_8 = false;
    bool operator==(const SyncCriteria&) const = default;
};

// Which kinds of entries pass and how the list is built: flt[0..4] and strtg[0..7] of the option exchange.
struct EntryFilters {
    bool safe_links = false;
    bool devices = false;
    bool specials = false;
    bool flt_3 = false;
    std::uint8_t one_file_system = 0;  // 0 off, 1 keep the first directory that leaves it, 2 skip it
    bool strtg_0 = false;
    bool super = false;
    bool no_super = false;
    bool strtg_3 = false;
    bool dirs = false;  // directories without recursion
    bool relative = false;
    bool no_implied_dirs = false;
    std::int32_t max_delete = 0;  // -1 no limit
    bool operator==(const EntryFilters&) const = default;
};

// How destination files are written and replaced: rw[0..6], link[0..3] and bk of the option exchange.
struct WriteOptions {
    bool inplace = false;
    bool partial = false;
    bool whole_file = false;
    bool delay_updates = false;
    bool rw_4 = false;
    bool rw_5 = false;
    bool sparse = false;
    bool links = false;
    bool links_2 = false;
    bool copy_unsafe_links = false;
    bool keep_dirlinks = false;
    bool backup = false;
    std::wstring backup_dir;
    std::wstring backup_suffix;  // "~" when empty
    bool operator==(const WriteOptions&) const = default;
};

// Extended file I/O.
struct FileIoExtensions {
    bool direct = false;
    bool laio = false;
    bool local = false;
    bool remote = false;
    bool dynamic = false;
    std::uint32_t local_align = 0;
    std::uint32_t remote_align = 0;
    std::int64_t align_io_threshold = 0;
    std::uint32_t max_events = 0;
    std::int32_t pre_alloc = 0;
    std::int64_t pre_alloc_unit = 0;
    bool operator==(const FileIoExtensions&) const = default;
};

// Everything a transfer sets beyond its paths.
struct TransferSettings {
    CopyMode copy_mode = CopyMode::all_copy;
    OverwriteMode overwrite_mode = OverwriteMode::force;
    FailAction fail_action = FailAction::halt;
    bool preserve_permission = false;
    SelectionOptions selection;
    // Resuming from a previous output record file.
    bool resuming = false;
    std::wstring output_file;  // the output record file
    bool integrity_check_on_resume = false;
    bool no_sess_io = false;  // option bit 0x40000000
    bool notify_ack_seq = false;
    bool transfer_switch_1 = false;  // node_switch_a of the operation handler
    bool transfer_switch_2 = false;  // node_switch_b
    bool proper_cp_and_sync = false;
    bool no_cdir_by_sdir_name = false;  // no directory named after the source directory is made
    bool skip_kyv_file = false;         // the tool's own files are skipped
    std::wstring pattern_in_d;
    AttributePreservation preserve;
    ModeOwnerGroup mode_owner_group;
    std::uint32_t transfer_value = 0;
    std::int64_t bwlimit = -1;      // exchanged when not negative
    bool sync_ex = false;           // the extended synchronisation criteria are in force
    bool varsk_compatible = false;  // the compatible option set is in force
    bool sync_ex_opt = false;
    CompatibleOutput compatible;
    SyncCriteria sync;
    std::vector<std::wstring> filter_rules;  // include and exclude rule lines, in order
    EntryFilters entries;
    std::wstring files_from;
    std::wstring files_from_src_dir;
    WriteOptions write;
    bool sync_ex_dest_ensure_only = false;
    std::wstring transfer_text_1;  // node_text_a of the operation handler
    std::wstring transfer_text_2;  // node_text_b
    bool ahead_listing = false;    // the destination is listed ahead of the transfer
    FileIoExtensions fio;
    bool operator==(const TransferSettings&) const = default;

    // Numbers and flags back to their first values (overwrite FORCE, the rest 0); texts and lists stay.
    void reset_numbers();
};

// What a transfer client adds: both ends and the sources.
struct KyvnInitiatorTransferProperties : KyvnInitiatorProperties {
    std::wstring dst_host;  // set when this host sends to a remote destination
    std::uint16_t dst_port = 0;
    std::wstring src_host;  // set when a remote source sends to this host
    std::uint16_t src_port = 0;
    std::wstring dst_path;
    std::vector<std::wstring> src_paths;  // in command-line order
    TransferSettings transfer;

    // The source at the cursor, advancing it; an empty text at the end, where the cursor stays.
    std::wstring next_src_path();
    bool has_next_src_path() const noexcept { return src_cursor < src_paths.size(); }
    void rewind_src_paths() noexcept { src_cursor = 0; }

  private:
    std::size_t src_cursor = 0;
};

}  // namespace kyv
