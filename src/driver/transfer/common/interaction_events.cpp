#include "driver/transfer/common/interaction_events.h"

#include "driver/transfer/common/transfer_console.h"
#include "runtime/console.h"
#include "runtime/exception.h"

namespace kyv::driver::transfer::interaction {

namespace {

void copy_time(CalendarTime& into, const CalendarTime* time, std::wstring_view owner) {
    if (time == nullptr) throw ivra::IvraNullPointerException(std::wstring(owner));
    into = *time;
}

void set_kind(std::uint8_t& kind, std::uint32_t& flags, bool regular, bool directory, bool symlink, bool exists) {
    const int kinds = (regular ? 1 : 0) + (directory ? 1 : 0) + (symlink ? 1 : 0);
    if (kinds > 1 || (exists && kinds == 0)) {
        throw ivra::IvraIllegalArgumentException(std::wstring(KyvdTransferFileFilterEvent::class_name),
                                                 L"The kind flags contradict each other.");
    }
    if (kinds == 0) return;
    kind = regular ? file_kind::regular : directory ? file_kind::directory : file_kind::symlink;
    flags = exists ? (flags | file_kind::exists) : (flags & ~file_kind::exists);
}

}  // namespace

void KyvdtOverwriteConfirmationEvent::set_src_time(const CalendarTime* time) {
    copy_time(src_time_, time, class_name);
}
void KyvdtOverwriteConfirmationEvent::set_dst_time(const CalendarTime* time) {
    copy_time(dst_time_, time, class_name);
}

void KyvdTransferFileFilterEvent::set_src_kind(bool regular, bool directory, bool symlink, bool exists) {
    set_kind(src_kind_, src_flags_, regular, directory, symlink, exists);
}
void KyvdTransferFileFilterEvent::set_dst_kind(bool regular, bool directory, bool symlink, bool exists) {
    set_kind(dst_kind_, dst_flags_, regular, directory, symlink, exists);
}
void KyvdTransferFileFilterEvent::set_src_time(const CalendarTime* time) {
    copy_time(src_time_, time, class_name);
}
void KyvdTransferFileFilterEvent::set_dst_time(const CalendarTime* time) {
    copy_time(dst_time_, time, class_name);
}

bool KyvdtOverwriteConfirmationEventDefaultHandler::is_yes(std::wstring_view answer) {
    return !answer.empty() && (answer.front() == L'y' || answer.front() == L'Y');
}

std::optional<std::wstring> KyvdtOverwriteConfirmationEventDefaultHandler::ask(const std::wstring& question) {
    if (ivra::console_write_prompt(question) != 0) return std::nullopt;
    return ivra::console_read_line();
}

std::unique_ptr<KyvdtOverwriteConfirmationEventResponse> KyvdtOverwriteConfirmationEventDefaultHandler::respond(
    KyvdtOverwriteConfirmationEvent& event) {
    const std::wstring question = L"Overwrite a file of " + printable_name(event.get_path()) + L" ? : [yes/no] ";
    TransferConsole& console = process_console();
    const bool held = console.hold_line();
    std::optional<std::wstring> answer;
    try {
        answer = ask(question);
    } catch (...) {
        console.release_line(held);
        throw;
    }
    console.release_line(held);
    std::wstring text = answer.value_or(L"");
    text = text.substr(0, text.find_first_of(L"\r\n"));
    if (text.size() > max_answer) text.resize(max_answer);
    return KyvdtOverwriteConfirmationEventResponse::create(is_yes(text), false);
}

}  // namespace kyv::driver::transfer::interaction
