// The events of a transfer, the same on both sides: one for the transfer, one for a step of a file, one for a step
// of a synchronisation entry. The firing code builds them on its stack; they are valid for the call only, and a
// listener that needs them later copies them. Each side's listener interface names its own steps; its default
// listener writes one log line per event through KyvdtEventLog.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "driver/manager.h"
#include "runtime/log.h"

namespace kyv::driver::transfer {

// A transfer-level event; the status is the failure reason for on_failed, else 0.
struct KyvdtEvent : KyvdEvent {};

struct KyvdtFileEvent {
    enum class EntryKind : std::uint8_t { file = 1, dir_enter = 2, dir_exit = 3 };
    enum class FileType : std::uint8_t { regular = 1, directory = 2, device = 4, special = 5 };

    // The entry's marks and kinds; of several kinds, the first of device, special and directory is the type.
    struct Kind {
        bool dir_enter = false;
        bool dir_exit = false;
        bool symlink = false;
        bool directory = false;
        bool device = false;
        bool special = false;
    };
    void set_kind(const Kind& kind) noexcept {
        entry_kind = kind.dir_enter ? EntryKind::dir_enter : kind.dir_exit ? EntryKind::dir_exit : EntryKind::file;
        symlink = kind.symlink;
        file_type = kind.device      ? FileType::device
                    : kind.special   ? FileType::special
                    : kind.directory ? FileType::directory
                                     : FileType::regular;
    }

    std::uint32_t src_index = 0;
    std::uint32_t seq = 0;
    EntryKind entry_kind = EntryKind::file;
    bool symlink = false;  // a symbolic link that travels as a link
    FileType file_type = FileType::regular;
    std::wstring normalized_path;  // without a trailing "/" or "/."
    std::wstring local_path;       // as this side's file object holds it: the source or the destination
    std::wstring transfer_path;    // relative to the transfer's root
    std::uint16_t reason = 0;      // the completion, rejection or failure reason
    std::int64_t size = 0;         // accepted, transfer, write start
    std::int64_t amount = 0;       // the bytes of this read or write
    std::int64_t resume_offset = 0;
};

struct KyvdtSyncFileEvent {
    std::uint32_t seq = 0;
    std::wstring relative_path;  // as the synchronisation exchanges it
    std::uint8_t deleted = 0;    // the entry was deleted (completed, receiving side)
    std::uint8_t left = 0;       // its deletion failed and the entry is still there (completed, receiving side)
    std::uint16_t reason = 0;
};

// The default listeners' lines, under the side's owner: the format names the event, then come its fields.
class KyvdtEventLog {
  public:
    explicit constexpr KyvdtEventLog(std::wstring_view owner) noexcept : owner_(owner) {}

    void transfer(ivra::LogFormat format) const { ivra::log_debug(owner_, format); }
    // "... %04X ...": the status.
    void transfer_status(ivra::LogFormat format, const KyvdtEvent& e) const {
        ivra::log_debug(owner_, format, e.status);
    }
    // "... %u, %ls ...": the sequence number and the normalised path.
    void file(ivra::LogFormat format, const KyvdtFileEvent& e) const {
        ivra::log_debug(owner_, format, e.seq, e.normalized_path);
    }
    // "... %u, %ls, %lld ...": and the amount; every read or write, so at the investigation level when `often`.
    void file_amount(ivra::LogFormat format, const KyvdtFileEvent& e, bool often) const {
        if (often) {
            ivra::log_investigation(owner_, format, e.seq, e.normalized_path, e.amount);
        } else {
            ivra::log_debug(owner_, format, e.seq, e.normalized_path, e.amount);
        }
    }
    // "... %u, %ls, reason=%04X ...".
    void file_reason(ivra::LogFormat format, const KyvdtFileEvent& e) const {
        ivra::log_debug(owner_, format, e.seq, e.normalized_path, e.reason);
    }
    // "... %u, %ls ...": the sequence number and the relative path.
    void sync(ivra::LogFormat format, const KyvdtSyncFileEvent& e) const {
        ivra::log_debug(owner_, format, e.seq, e.relative_path);
    }
    // "... %u, %ls, reason=%04X ...".
    void sync_reason(ivra::LogFormat format, const KyvdtSyncFileEvent& e) const {
        ivra::log_debug(owner_, format, e.seq, e.relative_path, e.reason);
    }
    // "... %u, %ls, deleted=%d ...".
    void sync_deleted(ivra::LogFormat format, const KyvdtSyncFileEvent& e) const {
        ivra::log_debug(owner_, format, e.seq, e.relative_path, e.deleted);
    }

  private:
    std::wstring_view owner_;
};

}  // namespace kyv::driver::transfer
