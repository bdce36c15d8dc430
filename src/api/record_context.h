// The recording context: where a command's output records go. One default file per run ("_kyv.out"), a file the
// caller names, or in multi-run mode (several runs sharing one record directory) "<run id>.out" next to the run's
// lock file "kyv.mr.<date time ms pid>.lock". The record file is buffered and flushed every second, at the end of
// the run and on abort.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "api/library.h"
#include "api/properties.h"
#include "driver/node_properties.h"

namespace kyv::_spi {

class KyvRecordLog;

class KyvRecordContextImpl : public KyvRecordContext {
  public:
    static constexpr std::wstring_view class_name = L"kyv::_spi::KyvRecordContextImpl";

    struct Settings {
        bool multi_run = false;
        std::wstring record_path;    // multi-run: the record directory
        std::wstring output_switch;  // multi-run: "THRU", "FULL" or letters of "A", "T", "R", "L"
        std::wstring stat_log_path;  // single run: the statistics log path
        bool application_statistics = false;
        bool transport_statistics = false;
        std::int32_t transport_statistics_setting = 0;
        bool default_output_off = false;
        std::wstring output_file_name;
    };

    // In multi-run mode reserves a run ID (10 tries; then KyvException "Locking for recording on multi-running was
    // failed. ...") and takes the recording flags from the output switch.
    static std::unique_ptr<KyvRecordContextImpl> create_inst(const Settings& settings);
    // A context outside multi-run mode, for a command that was given none: the host properties' statistics logs
    // and output file.
    static std::unique_ptr<KyvRecordContextImpl> for_host(const _prop::KyvHostProperties& host);
    ~KyvRecordContextImpl() override;

    bool is_multi_run() const override { return multi_run_; }
    const std::wstring& get_multi_run_id() const override { return multi_run_id_; }
    const std::wstring& get_output_switch() const override { return output_switch_; }
    const std::wstring& get_record_path() const override { return record_path_; }
    bool records_application_statistics() const override { return application_statistics_; }
    bool records_transport_statistics() const override { return transport_statistics_; }
    std::int32_t get_transport_statistics_setting() const override { return transport_statistics_setting_; }
    bool is_default_output_off() const override { return default_output_off_; }
    const std::wstring& get_output_file_name() const override { return output_file_name_; }

    // The record file of the current run, or null: the records then go to the console.
    KyvRecordLog* record_log() const noexcept { return record_log_.get(); }
    // Where the run's record lines go: the record file, else the console.
    KyvdOutputLog& output_log() noexcept;
    // Opens the record file: a single run's is emptied, a multi-run record is appended to and kept for the
    // following runs of the process. "-", "!" or a file that cannot be opened: IvraIOException.
    KyvRecordLog& open_record_log(const std::wstring& path);
    void close_record_log() noexcept;
    // Lines written so far reach the file.
    void flush() noexcept;

  private:
    KyvRecordContextImpl() = default;

    bool multi_run_ = false;
    std::wstring multi_run_id_;
    std::wstring output_switch_;
    std::wstring record_path_;
    bool application_statistics_ = false;
    bool transport_statistics_ = false;
    std::int32_t transport_statistics_setting_ = 0;
    bool default_output_off_ = false;
    std::wstring output_file_name_;
    std::unique_ptr<KyvRecordLog> record_log_;
    std::unique_ptr<KyvdOutputLog> console_log_;
};

}  // namespace kyv::_spi
