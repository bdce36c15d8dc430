// The sending side's results as text: the header lines of the output record file (SRC and OPT), one record per
// file, marker and sync query, the compatible itemized lines (verb "send") and messages, and the progress line.
// The text itself is the transfer's shared output; this listener gives it the sending side's slots.
//
// Threads: every module thread calls the listener (see KyvdtTransferOutput).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "driver/transfer/common/output_record.h"
#include "driver/transfer/common/transfer_output.h"
#include "driver/transfer/initiator/initiator_file.h"

namespace kyv::driver::transfer::initiator {

class KyvdtiProperties;

// One sync query's record.
struct KyvdtiSyncFileInfo {
    std::uint32_t seq = 0;
    std::wstring path;  // the local path bound to the query, empty when none
    std::wstring queried_path;
    bool src_found = false;
    std::uint32_t src_index = 0;
};

class KyvdiTransferOutputListener {
  public:
    virtual ~KyvdiTransferOutputListener() = default;
    virtual void on_source(std::uint32_t src_index, const std::wstring& path) = 0;
    virtual void on_options(const KyvdtiProperties& properties) = 0;
    virtual void on_listed() = 0;
    virtual void on_transfer_end(bool completed, std::uint16_t reason) = 0;
    virtual void on_file_deletion(const KyvdtiFileInfo& file, std::uint16_t code) = 0;
    virtual void on_file_accepted(const KyvdtiFileInfo& file) = 0;
    virtual void on_file_read_finished(const KyvdtiFileInfo& file) = 0;
    virtual void on_file_write_started(const KyvdtiFileInfo& file) = 0;
    // The receiving side wrote the file's first data, and more follows.
    virtual void on_file_begun(const KyvdtiFileInfo&) {}
    virtual void on_file_written(const KyvdtiFileInfo& file, std::int64_t amount) = 0;
    virtual void on_file_write_finished(const KyvdtiFileInfo& file) = 0;
    virtual void on_file_completed(RecordStatus status, std::uint16_t reason, const KyvdtiFileInfo& file) = 0;
    virtual void on_file_rejected(RecordStatus status, std::uint16_t reason, const KyvdtiFileInfo& file) = 0;
    virtual void on_file_error(RecordStatus status, std::uint16_t reason, const KyvdtiFileInfo& file) = 0;
    virtual void on_file_unfinished(RecordStatus status, const KyvdtiFileInfo& file) = 0;
    // The second form of the same record, which no module of the driver writes.
    virtual void on_file_unfinished2(RecordStatus status, const KyvdtiFileInfo& file) {
        on_file_unfinished(status, file);
    }
    virtual void on_files_omitted(std::uint64_t count) = 0;
    virtual void on_sync_file_completed(RecordStatus status, std::uint16_t reason, const KyvdtiSyncFileInfo& file) = 0;
    virtual void on_sync_file_rejected(RecordStatus status, std::uint16_t reason, const KyvdtiSyncFileInfo& file) = 0;
    virtual void on_sync_file_error(RecordStatus status, std::uint16_t reason, const KyvdtiSyncFileInfo& file) = 0;
};

class KyvdiTransferOutputListenerImpl : public KyvdiTransferOutputListener {
  public:
    static constexpr std::wstring_view class_name =
        L"_kyv::driver::transfer::initiator::KyvdiTransferOutputListenerImpl";

    using Sinks = OutputSinks;

    KyvdiTransferOutputListenerImpl();
    void setup(std::uint32_t sources, Sinks sinks, std::wstring user, bool copy_progress, std::wstring_view out_format);

    void on_source(std::uint32_t src_index, const std::wstring& path) override;
    void on_options(const KyvdtiProperties& properties) override;
    void on_listed() override;
    void on_transfer_end(bool completed, std::uint16_t reason) override;
    void on_file_deletion(const KyvdtiFileInfo& file, std::uint16_t code) override;
    void on_file_accepted(const KyvdtiFileInfo& file) override;
    void on_file_read_finished(const KyvdtiFileInfo& file) override;
    void on_file_write_started(const KyvdtiFileInfo& file) override;
    void on_file_begun(const KyvdtiFileInfo& file) override;
    void on_file_written(const KyvdtiFileInfo& file, std::int64_t amount) override;
    void on_file_write_finished(const KyvdtiFileInfo& file) override;
    void on_file_completed(RecordStatus status, std::uint16_t reason, const KyvdtiFileInfo& file) override;
    void on_file_rejected(RecordStatus status, std::uint16_t reason, const KyvdtiFileInfo& file) override;
    void on_file_error(RecordStatus status, std::uint16_t reason, const KyvdtiFileInfo& file) override;
    void on_file_unfinished(RecordStatus status, const KyvdtiFileInfo& file) override;
    void on_files_omitted(std::uint64_t count) override;
    void on_sync_file_completed(RecordStatus status, std::uint16_t reason, const KyvdtiSyncFileInfo& file) override;
    void on_sync_file_rejected(RecordStatus status, std::uint16_t reason, const KyvdtiSyncFileInfo& file) override;
    void on_sync_file_error(RecordStatus status, std::uint16_t reason, const KyvdtiSyncFileInfo& file) override;

  private:
    KyvdtTransferOutput output_;
    std::uint32_t sources_ = 0;
};

}  // namespace kyv::driver::transfer::initiator
