#include <filesystem>

#include "api/record_context.h"
#include "api/record_log.h"
#include "api/spi.h"
#include "base/reason.h"
#include "driver/transfer/common/output_record.h"
#include "platform/signals.h"
#include "runtime/exception.h"
#include "runtime/file.h"
#include "runtime/log.h"
#include "runtime/output.h"
#include "runtime/text.h"

namespace kyv::_spi {
namespace {

constexpr std::wstring_view owner = KyvSpiUtility::class_name;

KyvRecordContextImpl* implementation(KyvRecordContext* context) {
    if (!context) throw ivra::IvraNullPointerException(std::wstring(owner), L"No recording context.");
    auto* impl = dynamic_cast<KyvRecordContextImpl*>(context);
    if (!impl) {
        throw ivra::IvraIllegalArgumentException(std::wstring(owner),
                                                 L"The recording context is not the library's own.");
    }
    return impl;
}

}  // namespace

std::wstring_view KyvSpiUtility::reason_text(std::uint16_t reason) noexcept {
    const ReasonRow* row = reason_row(reason);
    return row != nullptr ? row->library_text : std::wstring_view{};
}

void KyvSpiUtility::log_reason(std::uint16_t reason) {
    if (auto text = reason_text(reason); !text.empty()) ivra::log_info(owner, L"%ls", std::wstring(text));
}

void KyvSpiUtility::log_build_failure(std::wstring_view who, const ivra::IvraException& e) {
    if (ivra::application_log_level() > ivra::LogLevel::debug) {
        ivra::log_info(who, L"Building a point was failed. %ls", e.full_message());
    } else {
        ivra::log_debug(who, L"Building a point was failed. %hs", e.what());
    }
}

void KyvSpiUtility::log_reason_with_detail(std::uint16_t reason, const ivra::IvraException& detail) {
    const auto text = reason_text(reason);
    if (text.empty()) return;
    if (ivra::application_log_level() > ivra::LogLevel::debug) {
        ivra::log_info(owner, L"%ls %ls", std::wstring(text), detail.full_message());
    } else {
        ivra::log_debug(owner, L"%ls %hs", std::wstring(text), detail.what());
    }
}

std::uint8_t KyvSpiUtility::exit_status_of(std::uint16_t reason, bool sync) noexcept {
    return reason_exit_status(reason, sync);
}

std::uint16_t KyvSpiUtility::end_reason(std::uint16_t reason) noexcept {
    if (!ivra::platform::stop_requested()) return reason;
    if (exit_status_of(reason, false) == exit_status::aborted) return reason;
    return code(Reason::application_aborted);
}

void KyvSpiUtility::record_exit(KyvRecordContext* context, std::uint16_t reason, std::uint8_t status) {
    KyvRecordContextImpl* impl = implementation(context);
    const std::wstring line = ivra::format_printf(L"EXIT %u REASON %04X", unsigned{status}, unsigned{reason});
    impl->output_log().write_line(line);
    impl->flush();
}

std::wstring KyvSpiUtility::make_point_label(const std::wstring& host, std::uint16_t port, const std::wstring& path) {
    if (host.empty()) return path;
    std::wstring label = host + L":" + std::to_wstring(port);
    if (!path.empty()) label += L":" + path;
    return label;
}

std::wstring KyvSpiUtility::make_output_path(KyvRecordContext* context) {
    if (!context) throw ivra::IvraNullPointerException(std::wstring(owner), L"No recording context.");
    if (context->is_default_output_off()) return {};
    if (!context->is_multi_run()) return std::wstring(driver::transfer::default_output_file);
    std::wstring name = context->get_multi_run_id() + L".out";
    const std::wstring& directory = context->get_record_path();
    if (directory.empty()) return name;
    const ivra::IvraFile dir(directory);
    if (!dir.exists()) {
        std::error_code error;
        std::filesystem::create_directories(ivra::text::to_system(dir.get_absolute_path()), error);
        if (error) {
            throw ivra::IvraIOException(std::wstring(owner),
                                        L"Creating a parent directory for multi-running recording context was failed.");
        }
    }
    return ivra::IvraFile::create_child(directory, name).get_path();
}

void KyvSpiUtility::setup_record_context(KyvRecordContext* context, KyvnInitiatorTransferProperties& node) {
    KyvRecordContextImpl* impl = implementation(context);
    node.stat_use_prefix = impl->is_multi_run();
    node.stat_name_prefix = impl->get_multi_run_id();
    node.stat_output_path = impl->get_record_path();
    node.app_stat.enabled = impl->records_application_statistics();
    node.transport_stat.enabled = impl->records_transport_statistics();
    node.record_value = static_cast<std::uint32_t>(impl->get_transport_statistics_setting());
    node.record_flag = impl->is_default_output_off();

    const std::wstring path = make_output_path(impl);
    if (path.empty()) {
        if (impl->get_output_file_name().empty()) {
            impl->close_record_log();
        } else {
            impl->open_record_log(impl->get_output_file_name());
        }
    } else {
        impl->open_record_log(path);
    }
    node.outlog_handler = &impl->output_log();

    if (impl->is_multi_run()) {
        std::wstring letters;
        if (impl->records_application_statistics()) letters += L'A';
        if (impl->records_transport_statistics()) letters += L'T';
        if (!impl->is_default_output_off()) letters += L'R';
        ivra::log_info_always(KyvRecordContextImpl::class_name,
                              L"Recording on multi-running is configured (ID=%ls, dir=%ls, out=%ls).",
                              impl->get_multi_run_id(), impl->get_record_path(), letters);
    }
}

std::wstring KyvSpiUtility::cipher_name(std::uint32_t cipher) {
    auto name = command::KyvTransferCommandProperties::cipher_name(cipher);
    if (name.empty()) {
        throw ivra::IvraIllegalArgumentException(std::wstring(owner),
                                                 L"Unknown cipher code " + std::to_wstring(cipher) + L".");
    }
    return std::wstring(name);
}

}  // namespace kyv::_spi
