#include "ops/mkdir/mkdir_operation.h"

#include "base/reason.h"
#include "ops/framework/run_record.h"
#include "ops/framework/usage_text.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace kyv::ops::mkdir {

namespace {

constexpr std::uint16_t not_made = code(Reason::directory_not_made);
constexpr std::uint16_t exists = code(Reason::file_exists);

bool is_error(std::uint16_t reason) {
    return (reason & 0x8000) != 0;
}

// An acknowledged result: made, already there, or neither.
std::uint16_t result_reason(const OpItem& item) {
    if ((item.option & flag_created) != 0) return 0;
    if ((item.option & flag_existed) != 0) return exists;
    return not_made;
}

std::optional<std::wstring> result_line(const OpItem& item, ItemEnd end, std::uint16_t reason, std::uint32_t) {
    // Failed: acknowledged, yet not made; rejected: the server's own reason.
    const bool ng = item_failed(end, reason);
    return ivra::format_printf(L"%ls %04X DC %08X %ls", ng ? L"NG" : L"OK", unsigned{reason},
                               unsigned{item.file_number}, printable(item.path));
}

ClientOperation make_operation() {
    ClientOperation op;
    op.program = L"kmkdir";
    op.label = L"kmkdir client (kmkdir)";
    op.operation_name = L"mkdir";
    op.responder_scope = L"_kyv::driver::mkd::responder::";
    op.driver_class = L"_kyv::driver::mkd::KyvdMakeDirectoryResponder";
    op.request_queue_class = L"_kyv::driver::mkd::session::mq::KyvdMakeDirectoryRequestMessageQueue";
    op.monitor_class = L"KyvdrMakeDirectoryResponder";
    op.supplier_class = L"KyvdrMakeDirectoryTargetSupplier";
    op.event_listener_class = L"KyvdrMakeDirectoryEventListenerImpl";
    op.failed_event_text = L"on_failed %04X ...";
    op.completed_event_text = L"dir_on_completed %u, %ls ...";
    op.module_finished_text = L"on_module_finished initiator mod_num=%u";
    op.item_event_word = L"dir";
    op.code = 6;
    op.exchange = Exchange::notify_only;
    op.bundles_answers = false;
    op.monitor_module = 1;
    op.responder_module = 0;
    op.supplier_module = 2;
    op.server_last_module = 3;
    op.short_options = L"pVh";
    op.switches = {{L"parents", L'p', parents, L" parents        : "}};
    op.takes_no_diskio = false;
    op.missing_operand = L"missing directory operand";
    op.bad_operand = L"invalid directory path";
    op.operand_failure = L"loading directory path failed";
    op.operand_header = L"DIR";
    op.request_body = 82;
    op.result_kind = kind_directory_result;
    op.request_form = RequestForm::list;
    op.result_line = result_line;
    op.item_is_directory = [](const OpItem&) { return true; };
    op.notified_reason = result_reason;
    op.completes_with = [](std::uint16_t reason) { return reason == exists; };
    op.keep_reason = keep_reason;
    op.extra_exit_status = [](std::uint16_t reason) -> std::optional<std::uint8_t> {
        if (reason == not_made || reason == exists) return 1;
        return std::nullopt;
    };
    op.reason_log = [](std::uint16_t reason) -> std::optional<std::wstring> {
        if (reason == not_made) return L"A directory was not created.";
        if (reason == exists) return L"A directory already exists.";
        return std::nullopt;
    };
    op.usage_short =
        L"Usage: kmkdir [OPTION]... [USER@]HOST[:PORT]:DIRECTORY [:DIRECTORY]...\n"
        L"   or: kmkdir [OPTION]... --host=HOST [--port=PORT] [--user=USER] DIRECTORY...\n"
        L"\n"
        L"  -p, --parents               no error if existing, make parent directories \n"
        L"                              as needed\n"
        L"  -V, --version               output version information and exit\n"
        L"  -h, --help                  display this help and exit\n"
        L"\n"
        L"\n";
    op.usage_short += connection_options_usage;
    op.usage_long = op.usage_short + common_option_groups({.buffer_help_full_stop = false});
    op.usage_short += L"Please type '-hh' for more details of transport options and other options.\n\n";
    return op;
}

}  // namespace

std::uint16_t keep_reason(std::uint16_t kept, std::uint16_t next) noexcept {
    if (kept == 0) return next;
    if (next == not_made) return kept == exists ? not_made : kept;
    if (is_error(next) && next != exists && !is_error(kept) && kept != not_made) return next;
    return kept;
}

const ClientOperation& operation() {
    static const ClientOperation op = make_operation();
    return op;
}

}  // namespace kyv::ops::mkdir
