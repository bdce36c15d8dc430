#include "api/record_context.h"

#include <chrono>
#include <thread>

#include "api/record_log.h"
#include "base/exception.h"
#include "base/unique_file.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/output.h"

namespace kyv::_spi {
namespace {

bool same_word(std::wstring_view a, std::wstring_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](wchar_t x, wchar_t y) { return std::towupper(x) == std::towupper(y); });
}

std::wstring lock_multi_run_id(const std::wstring& record_path) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(16));
        std::wstring id =
            KyvuUniqueFileGenerator::generate(record_path, L"kyv.mr.", L"", L"multi-running recording context", true);
        if (!id.empty()) return id;
    }
    ivra::log_info_always(KyvRecordContextImpl::class_name, L"Internal error.");
    throw KyvException(std::wstring(KyvRecordContextImpl::class_name),
                       L"Locking for recording on multi-running was failed. You could not create a lock file after "
                       L"tries in 10 times (at=" +
                           record_path + L").");
}

// Record lines on the console, when the run has no record file.
class ConsoleRecordLog final : public KyvdOutputLog {
  public:
    void write_line(std::wstring_view line) override {
        ivra::output_println(nullptr, KyvRecordContextImpl::class_name, L"%ls", std::wstring(line));
    }
};

}  // namespace

KyvdOutputLog& KyvRecordContextImpl::output_log() noexcept {
    if (record_log_) return *record_log_;
    if (!console_log_) console_log_ = std::make_unique<ConsoleRecordLog>();
    return *console_log_;
}

std::unique_ptr<KyvRecordContextImpl> KyvRecordContextImpl::for_host(const _prop::KyvHostProperties& host) {
    return create_inst({.stat_log_path = host.get_statistics_log_path(),
                        .application_statistics = host.is_application_stat_log(),
                        .transport_statistics = host.is_transport_stat_log(),
                        .transport_statistics_setting = host.get_transport_statistics_setting(),
                        .default_output_off = host.is_default_output_off(),
                        .output_file_name = host.get_output_file_name()});
}

std::unique_ptr<KyvRecordContextImpl> KyvRecordContextImpl::create_inst(const Settings& settings) {
    std::unique_ptr<KyvRecordContextImpl> context(new KyvRecordContextImpl());
    context->multi_run_ = settings.multi_run;
    context->application_statistics_ = settings.application_statistics;
    context->transport_statistics_ = settings.transport_statistics;
    context->default_output_off_ = settings.default_output_off;
    if (settings.multi_run) {
        context->multi_run_id_ = lock_multi_run_id(settings.record_path);
        context->output_switch_ = settings.output_switch;
        const std::wstring& word = settings.output_switch;
        if (!word.empty() && !same_word(word, L"THRU")) {
            if (same_word(word, L"FULL")) {
                context->application_statistics_ = true;
                context->transport_statistics_ = true;
                context->default_output_off_ = false;
            } else {
                context->application_statistics_ = word.find(L'A') != std::wstring::npos;
                context->transport_statistics_ = word.find(L'T') != std::wstring::npos;
                context->default_output_off_ = word.find(L'R') == std::wstring::npos;
            }
        }
        context->record_path_ = settings.record_path;
    } else {
        context->record_path_ = settings.stat_log_path;
    }
    context->transport_statistics_setting_ = settings.transport_statistics_setting;
    context->output_file_name_ = settings.output_file_name;
    return context;
}

KyvRecordContextImpl::~KyvRecordContextImpl() = default;

KyvRecordLog& KyvRecordContextImpl::open_record_log(const std::wstring& path) {
    if (multi_run_ && record_log_ && record_log_->path() == path) return *record_log_;  // a following run
    if (path == L"-" || path == L"!") {
        throw ivra::IvraIOException(std::wstring(class_name),
                                    L"The output record file cannot be the console (path=" + path + L").");
    }
    record_log_.reset();
    record_log_ = KyvRecordLog::open(path, !multi_run_);
    if (!record_log_) {
        throw ivra::IvraIOException(std::wstring(class_name),
                                    L"The output record file cannot be opened (path=" + path + L").");
    }
    return *record_log_;
}

void KyvRecordContextImpl::close_record_log() noexcept {
    record_log_.reset();
}

void KyvRecordContextImpl::flush() noexcept {
    if (record_log_) record_log_->flush();
}

}  // namespace kyv::_spi
