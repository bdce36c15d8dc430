// The record of one file in transfer, shared by the sending and the receiving side, and the record of one path in
// a synchronisation query. The initiator's and the responder's records derive from them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "driver/transfer/common/operation_file.h"
#include "runtime/file_attributes.h"

namespace kyv::driver::transfer {

// What a file record reads of the peer's file analysis information: its change-indicator block, whose first seven
// bytes pack twelve change codes (the first in the first byte, the next ten two to a byte, high half first, the
// twelfth in the high half of the seventh byte). The session's analysis record implements it.
class KyvdtFileAnalysisIndicators {
  public:
    virtual ~KyvdtFileAnalysisIndicators() = default;
    virtual std::span<const std::uint8_t> change_indicators() const = 0;
};

inline constexpr std::size_t fainfo_code_count = 12;

// Threads: a record moves between module threads (finder, requester, generator, writer, responder); the base's
// mutex guards the state byte and status, which change only through the two state operations. The other fields are
// written by one module at a time by the pipeline's design.
class KyvdtFile : public KyvdOperationFile {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::transfer::KyvdtFile";
    static constexpr std::int64_t max_written = 0x7FFFFFFFFFFFFFFF;

    // A record whose size is given and authoritative, with no file yet.
    KyvdtFile(std::wstring name, std::uint64_t size, std::uint32_t file_seq, std::uint32_t src_index, bool dir_enter,
              bool dir_exit);
    // A record over an existing file (null: IvraNullPointerException). Its size is the file's length, or 0 for
    // anything but a regular file (links followed) and for a link when `no_follow` is set.
    KyvdtFile(std::wstring name, std::unique_ptr<KyvFile> file, std::uint32_t file_seq, std::uint32_t src_index,
              bool no_follow, bool dir_enter, bool dir_exit, bool src_dir_named);
    // A record over a file whose kind and size the caller has already read; the disk is not looked at again.
    KyvdtFile(std::wstring name, ivra::IvraFile file, std::uint64_t size, std::uint32_t file_seq,
              std::uint32_t src_index, bool no_follow, bool dir_enter, bool dir_exit, bool src_dir_named);
    ~KyvdtFile() override;

    // `size` when it was given, else the file's current length.
    virtual std::int64_t get_length() const;
    // Set the state (and status) under the file's lock, by the subclass's transition rules; return the new state.
    virtual std::uint8_t set_state_and_status_locked(std::uint8_t state, std::uint16_t status,
                                                     std::uint8_t* previous = nullptr) = 0;
    virtual std::uint8_t set_state_locked(std::uint8_t state, std::uint8_t* previous = nullptr) = 0;

    std::uint32_t get_file_seq() const noexcept { return file_seq; }
    // Read from `attrs`; nothing loaded raises KyvdException (reason 0) with the runtime's exception as cause.
    std::uint32_t get_mode() const;
    std::uint32_t get_uid() const;
    std::uint32_t get_gid() const;
    ivra::FileTime get_atime() const;
    ivra::FileTime get_mtime() const;
    ivra::FileTime get_wn_ctime() const;

    // Adds to the written position, which stops at max_written (logged once); a negative amount:
    // IvraIllegalArgumentException.
    void add_written_bytes(std::int64_t n);
    // Reads the file's attributes into `record` (normally `attrs`), following links when `deref_symlink`.
    void read_fattrs(ivra::IvraFileAttributes& record, std::uint32_t flags) const;
    // The twelve change codes of the peer's analysis information; none: IvraIllegalStateException.
    std::array<std::uint8_t, fainfo_code_count> get_fainfo_codes() const;

    std::wstring name;
    std::uint32_t file_seq = 0;
    std::uint32_t src_index = 0;
    bool deref_symlink = false;
    bool size_fixed = false;
    std::uint64_t size = 0;
    ivra::IvraFileAttributes attrs;
    bool dir_enter = false;
    bool dir_exit = false;
    bool src_dir_named = false;
    bool counter_present = false;
    std::wstring counter_name;
    std::uint64_t counter_size = 0;
    std::int64_t counter_mtime = 0;
    std::unique_ptr<ivra::IvraFileAttributes> counter_attrs;
    std::unique_ptr<KyvdtFileAnalysisIndicators> counter_fainfo;  // guarded by file_mutex once the file is shared
    std::int64_t written = 0;
    bool written_max_warned = false;
};

// One path of a synchronisation query, known by the query's own sequence number.
class KyvdtSyncFile : public KyvdOperationFile {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::transfer::KyvdtSyncFile";

    explicit KyvdtSyncFile(std::uint32_t sync_seq, std::optional<ivra::IvraFile> file = std::nullopt)
        : KyvdOperationFile(std::move(file)), sync_seq(sync_seq) {}
    ~KyvdtSyncFile() override { sync_seq = 0; }

    virtual std::uint8_t set_state_and_status_locked(std::uint8_t state, std::uint16_t status,
                                                     std::uint8_t* previous = nullptr) = 0;
    virtual std::uint8_t set_state_locked(std::uint8_t state, std::uint8_t* previous = nullptr) = 0;

    std::uint32_t sync_seq = 0;
};

}  // namespace kyv::driver::transfer
