// What the receiving side reports about the transfer, each file and each synchronisation entry. The events are
// plain values built by the firing code and valid for the call only; a listener that needs them later copies them.
// The default listener writes one log line per event and keeps no state, so one instance serves every thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "driver/manager.h"

namespace kyv::driver::transfer::responder {

struct KyvdtrEvent : KyvdEvent {
    std::uint16_t reason = 0;
};

struct KyvdtrFileEvent : KyvdEvent {
    static constexpr std::uint8_t plain_entry = 1, entering = 2, leaving = 3;
    static constexpr std::uint8_t regular = 1, directory = 2, device = 4, special = 5;

    std::uint32_t source_index = 0;
    std::uint32_t seq = 0;
    std::uint8_t dir_mark = plain_entry;
    std::uint8_t is_symlink = 0;
    std::uint8_t node_kind = regular;
    std::wstring normalized_path;
    std::wstring relative_path;
    std::wstring path;
    std::uint32_t reason = 0;
    std::int64_t size = 0;
    std::int64_t written = 0;
    std::int64_t resume_offset = 0;
};

struct KyvdtrSyncFileEvent : KyvdEvent {
    std::uint32_t seq = 0;
    std::wstring relative_path;
    std::uint8_t deleted = 0;
    std::uint16_t reason = 0;
};

// Called on the thread of the module that fires the event, after the state change, with no manager lock held.
class KyvdtrEventListener {
  public:
    virtual ~KyvdtrEventListener() = default;
    virtual void on_begin(const KyvdtrEvent& e) = 0;
    virtual void on_listed(const KyvdtrEvent& e) = 0;
    virtual void on_completed(const KyvdtrEvent& e) = 0;
    virtual void on_failed(const KyvdtrEvent& e) = 0;
    virtual void file_on_waiting(const KyvdtrFileEvent& e) = 0;
    virtual void file_on_pre_confirming(const KyvdtrFileEvent& e) = 0;
    virtual void file_on_pre_confirmed(const KyvdtrFileEvent& e) = 0;
    virtual void file_on_confirming(const KyvdtrFileEvent& e) = 0;
    virtual void file_on_accepted(const KyvdtrFileEvent& e) = 0;
    virtual void file_on_transfer(const KyvdtrFileEvent& e) = 0;
    virtual void file_on_written(const KyvdtrFileEvent& e) = 0;
    virtual void file_on_fin_received(const KyvdtrFileEvent& e) = 0;
    virtual void file_on_write_finished(const KyvdtrFileEvent& e) = 0;
    virtual void file_on_completed(const KyvdtrFileEvent& e) = 0;
    virtual void file_on_rejected(const KyvdtrFileEvent& e) = 0;
    virtual void file_on_error(const KyvdtrFileEvent& e) = 0;
    virtual void sync_file_on_waiting(const KyvdtrSyncFileEvent& e) = 0;
    virtual void sync_file_on_confirming(const KyvdtrSyncFileEvent& e) = 0;
    virtual void sync_file_on_accepted(const KyvdtrSyncFileEvent& e) = 0;
    virtual void sync_file_on_syncing(const KyvdtrSyncFileEvent& e) = 0;
    virtual void sync_file_on_completed(const KyvdtrSyncFileEvent& e) = 0;
    virtual void sync_file_on_rejected(const KyvdtrSyncFileEvent& e) = 0;
    virtual void sync_file_on_error(const KyvdtrSyncFileEvent& e) = 0;
};

class KyvdtrEventListenerImpl : public KyvdtrEventListener {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::transfer::responder::KyvdtrEventListenerImpl";

    void on_begin(const KyvdtrEvent& e) override;
    void on_listed(const KyvdtrEvent& e) override;
    void on_completed(const KyvdtrEvent& e) override;
    void on_failed(const KyvdtrEvent& e) override;
    void file_on_waiting(const KyvdtrFileEvent& e) override;
    void file_on_pre_confirming(const KyvdtrFileEvent& e) override;
    void file_on_pre_confirmed(const KyvdtrFileEvent& e) override;
    void file_on_confirming(const KyvdtrFileEvent& e) override;
    void file_on_accepted(const KyvdtrFileEvent& e) override;
    void file_on_transfer(const KyvdtrFileEvent& e) override;
    void file_on_written(const KyvdtrFileEvent& e) override;
    void file_on_fin_received(const KyvdtrFileEvent& e) override;
    void file_on_write_finished(const KyvdtrFileEvent& e) override;
    void file_on_completed(const KyvdtrFileEvent& e) override;
    void file_on_rejected(const KyvdtrFileEvent& e) override;
    void file_on_error(const KyvdtrFileEvent& e) override;
    void sync_file_on_waiting(const KyvdtrSyncFileEvent& e) override;
    void sync_file_on_confirming(const KyvdtrSyncFileEvent& e) override;
    void sync_file_on_accepted(const KyvdtrSyncFileEvent& e) override;
    void sync_file_on_syncing(const KyvdtrSyncFileEvent& e) override;
    void sync_file_on_completed(const KyvdtrSyncFileEvent& e) override;
    void sync_file_on_rejected(const KyvdtrSyncFileEvent& e) override;
    void sync_file_on_error(const KyvdtrSyncFileEvent& e) override;
};

}  // namespace kyv::driver::transfer::responder
