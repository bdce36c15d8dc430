// Adapters from the transfer drivers' internal event and output listeners to a program's public ones. Both sides
// fill the same public records (api/events.h) through one set of fill functions; each adapter is the thin table of
// which internal slot reaches which public operation. Directory markers reach the event listener but no output
// operation; the "syncing" state of a sync file reaches nothing.
#pragma once

#include "api/adapter.h"
#include "api/events.h"
#include "driver/transfer/initiator/initiator_events.h"
#include "driver/transfer/initiator/output_listener.h"
#include "driver/transfer/responder/output_listener.h"
#include "driver/transfer/responder/responder_events.h"
#include "node/app_statistics.h"

namespace kyv::_mod {

namespace ini = driver::transfer::initiator;
namespace rsp = driver::transfer::responder;
using kyv::evt::transfer::KyvTransferEvent;

// The fields an event slot fills beyond those every file or sync-file event carries.
enum ExtraField : unsigned { none = 0, size = 1, offset = 2, amount = 4, reason = 8, deleted = 16 };

class KyvdtiEventListenerAPI final
    : public KyvListenerAdapter<kyv::evt::transfer::KyvTransferInitiatorEventListener, ini::KyvdtiEventListener> {
  public:
    static constexpr std::wstring_view class_name = L"kyv::_mod::KyvdtiEventListenerAPI";
    using KyvListenerAdapter::KyvListenerAdapter;
    using User = kyv::evt::transfer::KyvTransferInitiatorEventListener;

    void on_begin(const ini::KyvdtiEvent& e) override { transfer(e, &User::on_begin); }
    void on_listed(const ini::KyvdtiEvent& e) override { transfer(e, &User::on_listed); }
    void on_completed(const ini::KyvdtiEvent& e) override { transfer(e, &User::on_completed); }
    void on_failed(const ini::KyvdtiEvent& e) override { transfer(e, &User::on_failed); }
    void file_on_waiting(const ini::KyvdtiFileEvent& e) override { file(e, &User::file_on_waiting); }
    void file_on_pre_confirming(const ini::KyvdtiFileEvent& e) override { file(e, &User::file_on_pre_confirming); }
    void file_on_pre_confirmed(const ini::KyvdtiFileEvent& e) override { file(e, &User::file_on_pre_confirmed); }
    void file_on_confirming(const ini::KyvdtiFileEvent& e) override { file(e, &User::file_on_confirming); }
    void file_on_accepted(const ini::KyvdtiFileEvent& e) override { file(e, &User::file_on_accepted, size | offset); }
    void file_on_transfer(const ini::KyvdtiFileEvent& e) override { file(e, &User::file_on_transfer, size | offset); }
    void file_on_read(const ini::KyvdtiFileEvent& e) override { file(e, &User::file_on_read, amount); }
    void file_on_read_finished(const ini::KyvdtiFileEvent& e) override { file(e, &User::file_on_read_finished); }
    void file_on_supply_finished(const ini::KyvdtiFileEvent& e) override { file(e, &User::file_on_supply_finished); }
    void file_on_write_start_received(const ini::KyvdtiFileEvent& e) override {
        file(e, &User::file_on_write_start_received, size);
    }
    void file_on_written_received(const ini::KyvdtiFileEvent& e) override {
        file(e, &User::file_on_written_received, amount);
    }
    void file_on_write_fin_received(const ini::KyvdtiFileEvent& e) override {
        file(e, &User::file_on_write_fin_received);
    }
    void file_on_completed(const ini::KyvdtiFileEvent& e) override { file(e, &User::file_on_completed); }
    void file_on_rejected(const ini::KyvdtiFileEvent& e) override { file(e, &User::file_on_rejected, reason); }
    void file_on_error(const ini::KyvdtiFileEvent& e) override { file(e, &User::file_on_error, reason); }
    void sync_file_on_waiting(const ini::KyvdtiSyncFileEvent& e) override { sync(e, &User::sync_file_on_waiting); }
    void sync_file_on_confirming(const ini::KyvdtiSyncFileEvent& e) override {
        sync(e, &User::sync_file_on_confirming);
    }
    void sync_file_on_confirmed(const ini::KyvdtiSyncFileEvent& e) override { sync(e, &User::sync_file_on_confirmed); }
    void sync_file_on_syncing(const ini::KyvdtiSyncFileEvent&) override {}
    void sync_file_on_completed(const ini::KyvdtiSyncFileEvent& e) override { sync(e, &User::sync_file_on_completed); }
    void sync_file_on_rejcected(const ini::KyvdtiSyncFileEvent& e) override {
        sync(e, &User::sync_file_on_rejected, reason);
    }
    void sync_file_on_error(const ini::KyvdtiSyncFileEvent& e) override { sync(e, &User::sync_file_on_error, reason); }

  private:
    void transfer(const ini::KyvdtiEvent& e, void (User::*slot)(const KyvTransferEvent&)) const;
    void file(const ini::KyvdtiFileEvent& e, void (User::*slot)(const User::FileEvent&), unsigned extra = none) const;
    void sync(const ini::KyvdtiSyncFileEvent& e, void (User::*slot)(const User::SyncEvent&),
              unsigned extra = none) const;
};

class KyvdtrEventListenerAPI final
    : public KyvListenerAdapter<kyv::evt::transfer::KyvTransferResponderEventListener, rsp::KyvdtrEventListener> {
  public:
    static constexpr std::wstring_view class_name = L"kyv::_mod::KyvdtrEventListenerAPI";
    using KyvListenerAdapter::KyvListenerAdapter;
    using User = kyv::evt::transfer::KyvTransferResponderEventListener;

    void on_begin(const rsp::KyvdtrEvent& e) override { transfer(e, &User::on_begin); }
    void on_listed(const rsp::KyvdtrEvent& e) override { transfer(e, &User::on_listed); }
    void on_completed(const rsp::KyvdtrEvent& e) override { transfer(e, &User::on_completed); }
    void on_failed(const rsp::KyvdtrEvent& e) override { transfer(e, &User::on_failed); }
    void file_on_waiting(const rsp::KyvdtrFileEvent& e) override { file(e, &User::file_on_waiting); }
    void file_on_pre_confirming(const rsp::KyvdtrFileEvent& e) override { file(e, &User::file_on_pre_confirming); }
    void file_on_pre_confirmed(const rsp::KyvdtrFileEvent& e) override { file(e, &User::file_on_pre_confirmed); }
    void file_on_confirming(const rsp::KyvdtrFileEvent& e) override { file(e, &User::file_on_confirming); }
    void file_on_accepted(const rsp::KyvdtrFileEvent& e) override { file(e, &User::file_on_accepted, size | offset); }
    void file_on_transfer(const rsp::KyvdtrFileEvent& e) override { file(e, &User::file_on_transfer, size | offset); }
    void file_on_written(const rsp::KyvdtrFileEvent& e) override { file(e, &User::file_on_written, amount); }
    void file_on_fin_received(const rsp::KyvdtrFileEvent& e) override { file(e, &User::file_on_fin_received); }
    void file_on_write_finished(const rsp::KyvdtrFileEvent& e) override { file(e, &User::file_on_write_finished); }
    void file_on_completed(const rsp::KyvdtrFileEvent& e) override { file(e, &User::file_on_completed); }
    void file_on_rejected(const rsp::KyvdtrFileEvent& e) override { file(e, &User::file_on_rejected, reason); }
    void file_on_error(const rsp::KyvdtrFileEvent& e) override { file(e, &User::file_on_error, reason); }
    void sync_file_on_waiting(const rsp::KyvdtrSyncFileEvent& e) override { sync(e, &User::sync_file_on_waiting); }
    void sync_file_on_confirming(const rsp::KyvdtrSyncFileEvent& e) override {
        sync(e, &User::sync_file_on_confirming);
    }
    void sync_file_on_accepted(const rsp::KyvdtrSyncFileEvent& e) override { sync(e, &User::sync_file_on_accepted); }
    void sync_file_on_syncing(const rsp::KyvdtrSyncFileEvent&) override {}
    void sync_file_on_completed(const rsp::KyvdtrSyncFileEvent& e) override {
        sync(e, &User::sync_file_on_completed, deleted);
    }
    void sync_file_on_rejected(const rsp::KyvdtrSyncFileEvent& e) override {
        sync(e, &User::sync_file_on_rejected, reason);
    }
    void sync_file_on_error(const rsp::KyvdtrSyncFileEvent& e) override { sync(e, &User::sync_file_on_error, reason); }

  private:
    void transfer(const rsp::KyvdtrEvent& e, void (User::*slot)(const KyvTransferEvent&)) const;
    void file(const rsp::KyvdtrFileEvent& e, void (User::*slot)(const User::FileEvent&), unsigned extra = none) const;
    void sync(const rsp::KyvdtrSyncFileEvent& e, void (User::*slot)(const User::SyncEvent&),
              unsigned extra = none) const;
};

// Output records, their arguments passed on as the record's line takes them; the slots that only the record file
// and the console need do nothing here, and no record of a directory marker goes on.
class KyvdiTransferOutputListenerAPI final
    : public KyvListenerAdapter<kyv::evt::transfer::KyvTransferInitiatorOutputListener,
                                ini::KyvdiTransferOutputListener> {
  public:
    static constexpr std::wstring_view class_name = L"kyv::_mod::KyvdiTransferOutputListenerAPI";
    using KyvListenerAdapter::KyvListenerAdapter;
    using Status = driver::transfer::RecordStatus;

    void on_source(std::uint32_t, const std::wstring&) override {}
    void on_options(const ini::KyvdtiProperties&) override {}
    void on_listed() override {}
    void on_transfer_end(bool, std::uint16_t) override {}
    void on_file_deletion(const ini::KyvdtiFileInfo&, std::uint16_t) override {}
    void on_file_accepted(const ini::KyvdtiFileInfo&) override {}
    void on_file_read_finished(const ini::KyvdtiFileInfo&) override {}
    void on_file_write_started(const ini::KyvdtiFileInfo&) override {}
    void on_file_written(const ini::KyvdtiFileInfo&, std::int64_t) override {}
    void on_file_write_finished(const ini::KyvdtiFileInfo&) override {}
    void on_file_completed(Status status, std::uint16_t reason, const ini::KyvdtiFileInfo& file) override;
    void on_file_rejected(Status status, std::uint16_t reason, const ini::KyvdtiFileInfo& file) override;
    void on_file_error(Status status, std::uint16_t reason, const ini::KyvdtiFileInfo& file) override;
    void on_file_unfinished(Status status, const ini::KyvdtiFileInfo& file) override;
    void on_file_unfinished2(Status status, const ini::KyvdtiFileInfo& file) override;
    void on_files_omitted(std::uint64_t count) override;
    void on_sync_file_completed(Status status, std::uint16_t reason, const ini::KyvdtiSyncFileInfo& file) override;
    void on_sync_file_rejected(Status status, std::uint16_t reason, const ini::KyvdtiSyncFileInfo& file) override;
    void on_sync_file_error(Status status, std::uint16_t reason, const ini::KyvdtiSyncFileInfo& file) override;
};

class KyvdrTransferOutputListenerAPI final
    : public KyvListenerAdapter<kyv::evt::transfer::KyvTransferResponderOutputListener,
                                rsp::KyvdrTransferOutputListener> {
  public:
    static constexpr std::wstring_view class_name = L"kyv::_mod::KyvdrTransferOutputListenerAPI";
    using KyvListenerAdapter::KyvListenerAdapter;

    void on_destination(const std::wstring&) override {}
    void on_options(const rsp::KyvdtrProperties&) override {}
    void on_listed() override {}
    void on_transfer_end(bool, std::uint16_t) override {}
    void on_file_deletion(const rsp::OutputFileInfo&, std::uint16_t) override {}
    void on_file_accepted(const rsp::OutputFileInfo&) override {}
    void on_file_transfer_start(const rsp::OutputFileInfo&) override {}
    void on_file_written(const rsp::OutputFileInfo&, std::int64_t) override {}
    void on_file_write_finished(const rsp::OutputFileInfo&) override {}
    void on_file_completed(const rsp::OutputFileInfo& file, std::wstring_view status, std::uint16_t reason) override;
    void on_file_rejected(const rsp::OutputFileInfo& file, std::wstring_view status, std::uint16_t reason) override;
    void on_file_error(const rsp::OutputFileInfo& file, std::wstring_view status, std::uint16_t reason) override;
    void on_file_unfinished(const rsp::OutputFileInfo& file, std::wstring_view status) override;
    void on_file_unfinished2(const rsp::OutputFileInfo& file, std::wstring_view status) override;
    void on_file_deleted(std::uint32_t, std::uint32_t, const std::wstring&) override {}
    void on_files_omitted(std::uint64_t count) override;
    void on_sync_file_completed(std::uint32_t seq, std::wstring_view status, std::uint16_t reason,
                                const std::wstring& path, const std::wstring& relative, bool deleted) override;
    void on_sync_file_rejected(std::uint32_t seq, std::wstring_view status, std::uint16_t reason,
                               const std::wstring& path, const std::wstring& relative) override;
    void on_sync_file_error(std::uint32_t seq, std::wstring_view status, std::uint16_t reason, const std::wstring& path,
                            const std::wstring& relative) override;
};

// The application statistics row of a finished run, as a public record; a row without both times reaches nothing.
class KyvApplicationStatisticsAdapter final : public KyvListenerAdapter<kyv::stat::KyvApplicationStatisticsListener,
                                                                        kyv::KyvnApplicationStatisticsListenerAPI> {
  public:
    static constexpr std::wstring_view class_name = L"kyv::_mod::KyvnApplicationStatisticsListenerAPI";
    using KyvListenerAdapter::KyvListenerAdapter;
    void on_application_statistics(const KyvnApplicationStatistics& row) override;
};

}  // namespace kyv::_mod
