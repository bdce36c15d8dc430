#include "api/interaction_adapters.h"

#include "runtime/exception.h"
#include "runtime/log.h"

namespace kyv::_mod {
namespace {

LocalTime local_time(const interaction::CalendarTime& t) {
    LocalTime out{};
    out.tm_sec = t.sec;
    out.tm_min = t.min;
    out.tm_hour = t.hour;
    out.tm_mday = t.mday;
    out.tm_mon = t.mon;
    out.tm_year = t.year;
    out.tm_wday = t.wday;
    out.tm_yday = t.yday;
    out.tm_isdst = t.isdst;
    return out;
}

std::uint64_t size_of(std::int64_t size) {
    return size < 0 ? 0 : static_cast<std::uint64_t>(size);
}

template <class Answer>
auto ask(std::wstring_view owner, Answer&& answer) -> decltype(answer()) {
    try {
        return answer();
    } catch (const std::exception& e) {
        ivra::log_info(owner,
                       L"Returning no response on request of confirmation on overwriting file because of an user "
                       L"thrown exception : %hs.",
                       e.what());
    }
    return nullptr;
}

}  // namespace

std::unique_ptr<interaction::KyvdtOverwriteConfirmationEventResponse>
KyvdtOverwriteConfirmationEventAPIHandler::respond(interaction::KyvdtOverwriteConfirmationEvent& event) {
    if (!user_ || !user_->handles_overwrite_confirmation()) {
        throw ivra::IvraIllegalStateException(std::wstring(owner_));
    }
    return ask(owner_, [&] {
        const LocalTime source_time = local_time(event.get_src_time());
        const LocalTime destination_time = local_time(event.get_dst_time());
        bool to_all = false;
        const bool yes = user_->confirm_overwrite(event.get_path(), event.get_src_path(), size_of(event.get_src_size()),
                                                  &source_time, event.get_dst_path(), size_of(event.get_dst_size()),
                                                  &destination_time, &to_all);
        return interaction::KyvdtOverwriteConfirmationEventResponse::create(yes, to_all);
    });
}

std::unique_ptr<interaction::KyvdTransferFileFilterEventResponse> KyvdTransferFileFilterEventHandlerAPI::respond(
    interaction::KyvdTransferFileFilterEvent& event) {
    if (!user_ || !user_->handles_file_filter()) throw ivra::IvraIllegalStateException(std::wstring(owner_));
    return ask(owner_, [&] {
        const LocalTime source_time = local_time(event.get_src_time());
        const LocalTime destination_time = local_time(event.get_dst_time());
        return interaction::KyvdTransferFileFilterEventResponse::create(
            user_->filter_file(event.get_src_kind(), event.get_src_index(), event.get_src_path(),
                               size_of(event.get_src_size()), &source_time, event.get_dst_kind(), event.get_dst_path(),
                               size_of(event.get_dst_size()), &destination_time));
    });
}

}  // namespace kyv::_mod
