#include "ops/framework/operation_events.h"

#include <exception>

#include "api/adapter.h"
#include "ops/framework/remote_program.h"
#include "ops/framework/run_record.h"
#include "runtime/exception.h"
#include "runtime/log.h"

namespace kyv::ops {

void KyvdrrEventListenerImpl::on_begin(const KyvdrrEvent&) {
    ivra::log_debug(owner_, L"on_begin ...");
}
void KyvdrrEventListenerImpl::on_completed(const KyvdrrEvent&) {
    ivra::log_debug(owner_, L"on_completed ...");
}
void KyvdrrEventListenerImpl::on_failed(const KyvdrrEvent& e) {
    ivra::log_debug(owner_, failed_text_, unsigned{e.status});
}
void KyvdrrEventListenerImpl::item_line(const wchar_t* event, const KyvdrrFileEvent& e, bool with_reason) const {
    if (!ivra::log_enabled(ivra::LogLevel::debug)) return;
    const std::wstring format = word_ + event + (with_reason ? L" %u, %ls, reason=%04X ..." : L" %u, %ls ...");
    ivra::log_debug(owner_, ivra::LogFormat(format), e.file_number, printable(e.path).c_str(), unsigned{e.reason});
}
void KyvdrrEventListenerImpl::file_on_waiting(const KyvdrrFileEvent& e) {
    item_line(L"_on_waiting", e, false);
}
void KyvdrrEventListenerImpl::file_on_confirming(const KyvdrrFileEvent& e) {
    item_line(L"_on_confirming", e, false);
}
void KyvdrrEventListenerImpl::file_on_accepted(const KyvdrrFileEvent& e) {
    item_line(L"_on_accepted", e, false);
}
void KyvdrrEventListenerImpl::file_on_notifying(const KyvdrrFileEvent& e) {
    item_line(L"_on_notifying", e, false);
}
void KyvdrrEventListenerImpl::file_on_completed(const KyvdrrFileEvent& e) {
    ivra::log_debug(owner_, completed_text_, e.file_number, printable(e.path).c_str(), int{e.deleted});
}
void KyvdrrEventListenerImpl::file_on_rejected(const KyvdrrFileEvent& e) {
    item_line(L"_on_rejected", e, true);
}
void KyvdrrEventListenerImpl::file_on_error(const KyvdrrFileEvent& e) {
    item_line(L"_on_error", e, true);
}

void KyvdrrEventListenerAPI::on_begin(const KyvdrrEvent& e) {
    if (program_ != nullptr) program_->on_begin(_mod::evt::KyvRemoteEventAPI(e.status));
}
void KyvdrrEventListenerAPI::on_completed(const KyvdrrEvent& e) {
    if (program_ != nullptr) program_->on_completed(_mod::evt::KyvRemoteEventAPI(e.status));
}
void KyvdrrEventListenerAPI::on_failed(const KyvdrrEvent& e) {
    if (program_ != nullptr) program_->on_failed(_mod::evt::KyvRemoteEventAPI(e.status));
}
void KyvdrrEventListenerAPI::file_on_waiting(const KyvdrrFileEvent& e) {
    forward(&evt::remote::KyvRemoteEventListener::file_on_waiting, e, false);
}
void KyvdrrEventListenerAPI::file_on_confirming(const KyvdrrFileEvent& e) {
    forward(&evt::remote::KyvRemoteEventListener::file_on_confirming, e, false);
}
void KyvdrrEventListenerAPI::file_on_accepted(const KyvdrrFileEvent& e) {
    forward(&evt::remote::KyvRemoteEventListener::file_on_accepted, e, false);
}
void KyvdrrEventListenerAPI::file_on_notifying(const KyvdrrFileEvent& e) {
    forward(&evt::remote::KyvRemoteEventListener::file_on_notifying, e, false);
}
void KyvdrrEventListenerAPI::file_on_completed(const KyvdrrFileEvent& e) {
    forward(&evt::remote::KyvRemoteEventListener::file_on_completed, e, false);
}
void KyvdrrEventListenerAPI::file_on_rejected(const KyvdrrFileEvent& e) {
    forward(&evt::remote::KyvRemoteEventListener::file_on_rejected, e, true);
}
void KyvdrrEventListenerAPI::file_on_error(const KyvdrrFileEvent& e) {
    forward(&evt::remote::KyvRemoteEventListener::file_on_error, e, true);
}
void KyvdrrEventListenerAPI::forward(
    void (evt::remote::KyvRemoteEventListener::*event)(const evt::remote::KyvRemoteFileEvent&),
    const KyvdrrFileEvent& e, bool with_reason) const {
    if (program_ == nullptr) return;
    _mod::evt::KyvRemoteFileEventAPI record;
    auto& f = record.fields();
    f.target_index = e.target_index;
    f.file_number = e.file_number;
    f.path = e.path;
    f.deleted = e.deleted;
    f.parent_deleted = e.parent_deleted;
    f.reason = with_reason && carries_reasons_ ? e.reason : 0;
    (program_->*event)(record);
}

void KyvdrOutputListenerImpl::write_completed(const OpItem& item, std::uint16_t reason) {
    write(item, ItemEnd::completed, reason);
}
void KyvdrOutputListenerImpl::write_rejected(const OpItem& item, std::uint16_t reason) {
    write(item, ItemEnd::rejected, reason);
}
void KyvdrOutputListenerImpl::write_failed(const OpItem& item, std::uint16_t reason) {
    write(item, ItemEnd::failed, reason);
}
void KyvdrOutputListenerImpl::write(const OpItem& item, ItemEnd end, std::uint16_t reason) {
    if (!operation_.result_line) return;
    const auto line = operation_.result_line(item, end, reason, operands_);
    if (!line) return;
    if (context_ != nullptr)
        write_record(context_, *line);
    else
        write_record(*line);
}

std::optional<bool> KyvdrConfirmationEventDefaultHandler::answer(const KyvdrConfirmationEvent& event) {
    return ask_on_console(event.question);
}

std::optional<bool> KyvdrConfirmationEventAPIHandler::answer(const KyvdrConfirmationEvent& event) {
    if (handler_ == nullptr) return std::nullopt;
    return _mod::ask(
        L"_kyv::driver::interaction::KyvdrConfirmationEventHandler",
        L"Returning no response on request of confirmation on %ls because of an user thrown exception : %hs.",
        [&]() -> std::optional<bool> { return handler_->confirm(event); }, activity_.c_str());
}

std::optional<bool> KyvdrInteractiveConfirmationBridge::answer(const KyvdrConfirmationEvent& event) {
    const std::unique_ptr<ivra::IvraInteractiveEvent> question = make_(event);
    const std::unique_ptr<ivra::IvraInteractiveEventResponse> response = handler_->handle(*question);
    const auto* confirmation = dynamic_cast<const ivra::IvraConfirmationEventResponse*>(response.get());
    if (confirmation == nullptr) return std::nullopt;
    return confirmation->is_yes();
}

}  // namespace kyv::ops
