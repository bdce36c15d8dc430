// The events of the sending side: one per step of the transfer and of each file, fired on the current event
// listener from whichever module thread reports the step, with no manager lock held. An event object lives on the
// reporting thread's stack for the call only. The default listener writes one debug line per event.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "driver/manager.h"
#include "driver/transfer/initiator/initiator_file.h"

namespace kyv::driver::transfer::initiator {

// A transfer-level event; the status is the failure reason for on_failed, else 0.
struct KyvdtiEvent : KyvdEvent {};

class KyvdtiFileEvent {
  public:
    enum class EntryKind : std::uint8_t { file = 1, dir_enter = 2, dir_exit = 3 };
    enum class FileType : std::uint8_t { regular = 1, directory = 2, device = 4, special = 5 };

    virtual ~KyvdtiFileEvent() = default;
    void set_values(const KyvdtiFileInfo& info, std::uint16_t reason, std::int64_t size, std::int64_t amount,
                    std::int64_t resume_offset);

    std::uint32_t src_index = 0;
    std::uint32_t seq = 0;
    EntryKind entry_kind = EntryKind::file;
    bool symlink = false;
    FileType file_type = FileType::regular;
    std::wstring path;        // the normalised path without a trailing "/" or "/."
    std::wstring given_path;  // as the file object holds it
    std::wstring transfer_path;
    std::uint16_t reason = 0;
    std::int64_t size = 0;
    std::int64_t amount = 0;
    std::int64_t resume_offset = 0;
};

struct KyvdtiSyncFileEvent {
    std::uint32_t seq = 0;
    std::wstring queried_path;
    std::uint16_t reason = 0;
};

// Installed listeners must be thread-safe and must not keep an event after the call.
class KyvdtiEventListener {
  public:
    virtual ~KyvdtiEventListener() = default;
    virtual void on_begin(const KyvdtiEvent& event) = 0;
    virtual void on_listed(const KyvdtiEvent& event) = 0;
    virtual void on_completed(const KyvdtiEvent& event) = 0;
    virtual void on_failed(const KyvdtiEvent& event) = 0;
    virtual void file_on_waiting(const KyvdtiFileEvent& event) = 0;
    virtual void file_on_pre_confirming(const KyvdtiFileEvent& event) = 0;
    virtual void file_on_pre_confirmed(const KyvdtiFileEvent& event) = 0;
    virtual void file_on_confirming(const KyvdtiFileEvent& event) = 0;
    virtual void file_on_accepted(const KyvdtiFileEvent& event) = 0;
    virtual void file_on_transfer(const KyvdtiFileEvent& event) = 0;
    virtual void file_on_read(const KyvdtiFileEvent& event) = 0;
    virtual void file_on_read_finished(const KyvdtiFileEvent& event) = 0;
    virtual void file_on_supply_finished(const KyvdtiFileEvent& event) = 0;
    virtual void file_on_write_start_received(const KyvdtiFileEvent& event) = 0;
    virtual void file_on_written_received(const KyvdtiFileEvent& event) = 0;
    virtual void file_on_write_fin_received(const KyvdtiFileEvent& event) = 0;
    virtual void file_on_completed(const KyvdtiFileEvent& event) = 0;
    virtual void file_on_rejected(const KyvdtiFileEvent& event) = 0;
    virtual void file_on_error(const KyvdtiFileEvent& event) = 0;
    virtual void sync_file_on_waiting(const KyvdtiSyncFileEvent& event) = 0;
    virtual void sync_file_on_confirming(const KyvdtiSyncFileEvent& event) = 0;
    virtual void sync_file_on_confirmed(const KyvdtiSyncFileEvent& event) = 0;
    virtual void sync_file_on_syncing(const KyvdtiSyncFileEvent& event) = 0;
    virtual void sync_file_on_completed(const KyvdtiSyncFileEvent& event) = 0;
    virtual void sync_file_on_rejcected(const KyvdtiSyncFileEvent& event) = 0;
    virtual void sync_file_on_error(const KyvdtiSyncFileEvent& event) = 0;
};

class KyvdtiEventListenerImpl : public KyvdtiEventListener {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::transfer::initiator::KyvdtiEventListenerImpl";

    void on_begin(const KyvdtiEvent& event) override;
    void on_listed(const KyvdtiEvent& event) override;
    void on_completed(const KyvdtiEvent& event) override;
    void on_failed(const KyvdtiEvent& event) override;
    void file_on_waiting(const KyvdtiFileEvent& event) override;
    void file_on_pre_confirming(const KyvdtiFileEvent& event) override;
    void file_on_pre_confirmed(const KyvdtiFileEvent& event) override;
    void file_on_confirming(const KyvdtiFileEvent& event) override;
    void file_on_accepted(const KyvdtiFileEvent& event) override;
    void file_on_transfer(const KyvdtiFileEvent& event) override;
    void file_on_read(const KyvdtiFileEvent& event) override;
    void file_on_read_finished(const KyvdtiFileEvent& event) override;
    void file_on_supply_finished(const KyvdtiFileEvent& event) override;
    void file_on_write_start_received(const KyvdtiFileEvent& event) override;
    void file_on_written_received(const KyvdtiFileEvent& event) override;
    void file_on_write_fin_received(const KyvdtiFileEvent& event) override;
    void file_on_completed(const KyvdtiFileEvent& event) override;
    void file_on_rejected(const KyvdtiFileEvent& event) override;
    void file_on_error(const KyvdtiFileEvent& event) override;
    void sync_file_on_waiting(const KyvdtiSyncFileEvent& event) override;
    void sync_file_on_confirming(const KyvdtiSyncFileEvent& event) override;
    void sync_file_on_confirmed(const KyvdtiSyncFileEvent& event) override;
    void sync_file_on_syncing(const KyvdtiSyncFileEvent& event) override;
    void sync_file_on_completed(const KyvdtiSyncFileEvent& event) override;
    void sync_file_on_rejcected(const KyvdtiSyncFileEvent& event) override;
    void sync_file_on_error(const KyvdtiSyncFileEvent& event) override;
};

}  // namespace kyv::driver::transfer::initiator
