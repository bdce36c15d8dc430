#include "ops/chattr/chattr_operation.h"

#include "base/reason.h"
#include "base/string_converter.h"
#include "ops/chattr/change_request.h"
#include "ops/framework/run_record.h"
#include "ops/framework/usage_text.h"
#include "proto/msg/message.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace kyv::ops::chattr {

namespace {

constexpr std::uint16_t not_changed = code(Reason::attributes_not_changed);

bool is_error(std::uint16_t reason) {
    return (reason & 0x8000) != 0;
}

std::optional<std::wstring> result_line(const OpItem& item, ItemEnd end, std::uint16_t reason, std::uint32_t) {
    const bool ng = item_failed(end, reason);
    return ivra::format_printf(L"%ls %04X CA %08X %ls", ng ? L"NG" : L"OK", unsigned{reason},
                               unsigned{item.file_number}, printable(item.path));
}

// The change of a run from its leading operand.
ChangeRequest change_of(const std::map<std::wstring, std::wstring>& values) {
    ChangeRequest change;
    if (const auto o = values.find(owner_value); o != values.end()) change.owner = parse_owner_group(o->second);
    if (const auto m = values.find(mode_value); m != values.end() && !m->second.empty())
        change.modifiers = KyvuUnixModeModifiersParser::parse(m->second);
    return change;
}

// What kchown and kchmod share.
ClientOperation common() {
    ClientOperation op;
    op.operation_name = L"chattr";
    op.handler_class = L"_kyv::driver::chattr::session::KyvdChangeAttributeSessionOperationHandler";
    // The change-attribute client logs its dropped features under the remove operation's tag.
    op.override_tag = L"sess::intercepter::remove";
    op.responder_scope = L"_kyv::driver::chattr::responder::";
    op.driver_class = L"_kyv::driver::chattr::KyvdChangeAttributeResponder";
    op.request_queue_class = L"_kyv::driver::chattr::session::mq::KyvdChangeAttributeRequestMessageQueue";
    op.monitor_class = L"KyvdrChangeAttributeResponder";
    op.supplier_class = L"KyvdrChangeAttributeTargetSupplier";
    op.event_listener_class = L"KyvdrChangeAttributeEventListenerImpl";
    op.failed_event_text = L"on_failed %04X ...";
    op.completed_event_text = L"file_on_completed %u, %ls ...";
    op.code = 10;
    op.exchange = Exchange::notify_only;
    op.bundles_answers = false;
    op.prints_driver_statistics = false;
    op.monitor_module = 1;
    op.responder_module = 0;
    op.supplier_module = 2;
    op.server_last_module = 3;
    op.takes_no_diskio = false;
    op.host_aliases = false;
    op.marks_implicit = false;
    op.bad_operand = L"invalid path";
    op.missing_operand = L"missing file operand";
    op.host_header = L"HOST";
    op.setup_failure_status = 201;
    op.request_body = 86;
    op.result_kind = kind_result;
    op.request_form = RequestForm::list;
    op.request_bodies = [](proto::msg::KyvpRequestMessage& request, const std::map<std::wstring, std::wstring>& values,
                           const KyvdStringConverter& converter) { change_of(values).write(request, converter); };
    op.result_line = result_line;
    op.notified_reason = [](const OpItem& item) -> std::uint16_t {
        return (item.option & flag_changed) != 0 ? 0 : not_changed;
    };
    op.keep_reason = keep_reason;
    op.log_driver_setup = [](std::uint32_t word, const std::map<std::wstring, std::wstring>& values) {
        log_driver_setup(word, change_of(values));
    };
    return op;
}

// Both texts end with two empty lines.
const wchar_t* const more_usage = L"Please type '-hh' for more details of transport options and other options.\n\n\n";

std::wstring print_owner(const std::wstring* value) {
    if (value == nullptr) return L" owner          : -\n group          : -\n";
    const OwnerGroup og = parse_owner_group(*value);
    std::wstring out = og.uid_number
                           ? ivra::format_printf(L" owner          : %lu\n", static_cast<unsigned long>(*og.uid_number))
                           : ivra::format_printf(L" owner          : %ls\n", *og.uid_string);
    if (og.gid_number)
        out += ivra::format_printf(L" group          : %lu\n", static_cast<unsigned long>(*og.gid_number));
    else if (og.gid_string)
        out += ivra::format_printf(L" group          : %ls\n", *og.gid_string);
    else
        out += L" group          : -\n";
    return out;
}

ClientOperation make_kchown() {
    ClientOperation op = common();
    op.program = L"kchown";
    op.label = L"kchown client (kchown)";
    op.short_options = L"dRsSDVh";
    op.switches = {
        {L"no-dereference", L'd', no_dereference, L" no-dereference : "},
        {L"recursive", L'R', recursive, L" recursive      : "},
        {L"follow-cmd-link-dir", L's', follow_cmd_link_dir, L" follow-cmd-link-dir : ", follow_all | no_follow},
        {L"follow-all", L'S', follow_all, L" follow-all     : ", follow_cmd_link_dir | no_follow},
        {L"no-follow", L'D', no_follow, L" no-follow      : ", follow_cmd_link_dir | follow_all}};
    op.default_word = no_follow;
    op.leading_operand = LeadingOperand{.name = owner_value,
                                        .missing = L"missing UID operand",
                                        .invalid = L"invalid UID/GID description",
                                        .check = [](std::wstring_view text) { parse_owner_group(text); },
                                        .print = print_owner};
    op.usage_short = std::wstring(
                         L"Usage: kchown [OPTION]... OWNER[:[GROUP]] [USER@]HOST[:PORT]:FILE [:FILE]...\n"
                         L"   or: kchown [OPTION]... --host=HOST [--port=PORT] [--user=USER] OWNER[:[GROUP]] FILE...\n"
                         L"\n"
                         L"  -d, --no-dereference        affect symbolic links instead of any\n"
                         L"                              referenced file\n"
                         L"  -R, --recursive             change the user ID and/or the group ID of \n"
                         L"                              files and directories recursively.\n"
                         L"  -s, --follow-cmd-link-dir   if a command line argument is a symbolic link \n"
                         L"                              to a directory, traverse it.\n"
                         L"  -S, --follow-all            traverse every symbolic link to a directory\n"
                         L"                              encountered\n"
                         L"  -D, --no-follow             do not traverse any symbolic links\n"
                         L"  -V, --version               output version information and exit\n"
                         L"  -h, --help                  display this help and exit\n"
                         L"\n") +
                     connection_options_usage;
    op.usage_long = op.usage_short + common_option_groups({.buffer_help_full_stop = false}) + L"\n";
    op.usage_short += more_usage;
    return op;
}

ClientOperation make_kchmod() {
    ClientOperation op = common();
    op.program = L"kchmod";
    op.label = L"kchmod client (kchmod)";
    op.short_options = L"rwxXtsugoRVh";
    op.switches = {{L"recursive", L'R', recursive, L" recursive      : "}};
    op.default_word = ignore_link | no_follow;
    op.leading_operand = LeadingOperand{.name = mode_value,
                                        .missing = L"missing mode operand",
                                        .letters = L"rwxXtsugo",
                                        .print = [](const std::wstring* value) {
                                            return value != nullptr ? L" modes          : " + *value + L"\n"
                                                                    : std::wstring(L" modes          : -\n");
                                        }};
    // The mode is checked as the run is set up: a syntax error is a usage error, an empty clause a set-up failure.
    op.check_values = [](const std::map<std::wstring, std::wstring>& values) {
        if (const auto m = values.find(mode_value); m != values.end()) KyvuUnixModeModifiersParser::validate(m->second);
    };
    op.usage_short = std::wstring(
                         L"Usage: kchmod [OPTION]... MODE[,MODE...] [USER@]HOST[:PORT]:FILE [:FILE]...\n"
                         L"   or: kchmod [OPTION]... OCTAL-MODE [USER@]HOST[:PORT]:FILE [:FILE]...\n"
                         L"   or: kchmod [OPTION]... --host=HOST [--port=PORT] [--user=USER] MODE[,MODE...] FILE...\n"
                         L"   or: kchmod [OPTION]... --host=HOST [--port=PORT] [--user=USER] OCTAL-MODE FILE...\n"
                         L"\n"
                         L"Change the mode of each FILE to MODE or OCTAL-MODE.\n"
                         L"\n"
                         L"  -R, --recursive             change the modes of files and directories\n"
                         L"                              recursively\n"
                         L"  -V, --version               output version information and exit\n"
                         L"  -h, --help                  display this help and exit\n"
                         L"\n"
                         L"Each MODE is of the form '[ugoa]*([-+=]([rwxXst]*|[ugo]))+|[-+=][0-7]+'.\n"
                         L"\n"
                         L"      --host=HOST             a server host\n"
                         L"      --port=PORT             a port number of a service on the host\n") +
                     L"      --user=USER             a user name used to connect to the host\n"
                     L"      --password=PASSWORD     a password for the user on the host or a pass\n"
                     L"                              phrase of your private key\n"
                     L"\n";
    op.usage_long = op.usage_short + common_option_groups({.buffer_help_full_stop = false}) + L"\n";
    op.usage_short += more_usage;
    return op;
}

}  // namespace

void log_driver_setup(std::uint32_t word, const ChangeRequest& change) {
    constexpr std::wstring_view owner = L"_kyv::driver::chattr::KyvdChangeAttributeProperties";
    const auto on = [word](std::uint32_t bit) { return (word & bit) != 0 ? 1 : 0; };
    ivra::log_debug(owner, L"setup opts %d, %d, %d, %d, %d, %d", on(no_dereference), on(ignore_link), on(recursive),
                    on(follow_cmd_link_dir), on(follow_all), on(no_follow));
    // The driver's copy of the list is the list itself: both are empty or neither.
    const int empty = change.modifiers.empty() ? 1 : 0;
    ivra::log_debug(owner, L"setup mode_modifiers %d, %d", empty, empty);
    const OwnerGroup& og = change.owner;
    ivra::log_debug(owner, L"setup owner_props %d, %d, %d, %d, %u, %u, %ls, %ls", og.uid_number.has_value() ? 1 : 0,
                    og.gid_number.has_value() ? 1 : 0, og.uid_string.has_value() ? 1 : 0,
                    og.gid_string.has_value() ? 1 : 0, unsigned{og.uid_number.value_or(0)},
                    unsigned{og.gid_number.value_or(0)}, printable(og.uid_string.value_or(L"")).c_str(),
                    printable(og.gid_string.value_or(L"")).c_str());
}

std::uint16_t keep_reason(std::uint16_t kept, std::uint16_t next) noexcept {
    if (is_error(next) || kept == 0) return next;
    return kept;
}

const ClientOperation& kchown() {
    static const ClientOperation op = make_kchown();
    return op;
}

const ClientOperation& kchmod() {
    static const ClientOperation op = make_kchmod();
    return op;
}

}  // namespace kyv::ops::chattr
