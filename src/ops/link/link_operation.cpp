#include "ops/link/link_operation.h"

#include "api/adapter.h"
#include "base/protocol_version.h"
#include "base/reason.h"
#include "ops/framework/run_record.h"
#include "ops/framework/usage_text.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace kyv::ops::link {

namespace {

constexpr std::wstring_view manager_owner = L"_kyv::driver::link::responder::KyvdrLinkManager";

bool link_exists(const OpItem& i) {
    return (i.option & flag_link_exists) != 0;
}
bool confirm_replace(const OpItem& i) {
    return (i.option2 & flag_confirm_replace) != 0;
}

// The last path element of a "/" separated path.
std::wstring last_element(const std::wstring& path) {
    std::wstring p = path;
    while (p.size() > 1 && p.back() == L'/') p.pop_back();
    const auto slash = p.rfind(L'/');
    return slash == std::wstring::npos ? p : p.substr(slash + 1);
}

// Each confirmation on its own: without -f and -i a link that would replace a file is refused; with -i (and
// not -f) the user is asked about it; anything else is accepted.
class LinkDecider final : public ItemDecider {
  public:
    LinkDecider(std::uint32_t word, std::wstring destination) : word_(word), destination_(std::move(destination)) {}

    std::uint16_t decide(const OpItem& item, const std::function<bool(const std::wstring&)>& ask) override {
        const bool is_force = (word_ & force) != 0;
        const bool is_interactive = (word_ & interactive) != 0;
        if (!is_force && !is_interactive && confirm_replace(item)) return code(Reason::file_exists);
        if (link_exists(item) && !is_force && is_interactive) {
            // Only a replacement is a question; a link path that exists and replaces nothing has no answer.
            if (!confirm_replace(item)) {
                ivra::log_info(manager_owner, L"The response of confirmation about linking a file (%ls was not found.",
                               printable(item.path).c_str());
                return code(Reason::declined_by_user);
            }
            return ask(question(item, destination_)) ? 0 : code(Reason::declined_by_user);
        }
        return 0;
    }

  private:
    std::uint32_t word_;
    std::wstring destination_;
};

std::optional<std::wstring> result_line(const OpItem& item, ItemEnd end, std::uint16_t reason, std::uint32_t) {
    const bool ng = item_failed(end, reason);
    return ivra::format_printf(L"%ls %04X FL %08X %ls", ng ? L"NG" : L"OK", unsigned{reason},
                               unsigned{item.file_number}, printable(item.path));
}

// A server that cannot keep a symbolic link's target relative is offered an older version only when the run
// does without that: no target is relative, or the targets are to be expanded.
WelcomeAdjustment after_welcome(std::uint32_t word, const std::vector<std::wstring>& operands,
                                std::uint8_t server_version) {
    constexpr Feature keep_target_relative = Feature::symlink_keep_target_relative;
    WelcomeAdjustment out{.features = {common_droppable_features.begin(), common_droppable_features.end()},
                          .option_word = word};
    out.features.insert(out.features.end(),
                        {Feature::destination_list, Feature::transfer_without_content, Feature::ahead_listing,
                         Feature::dereferenced_source, Feature::no_dead_symlinks});
    bool relative = false;
    for (const std::wstring& o : operands) relative = relative || o.empty() || o.front() != L'/';
    constexpr std::wstring_view owner = L"_kyv::driver::_session::KyvdSessionNegotiationIntercepter";
    ivra::log_debug(owner,
                    L"on_next_msg_after_welcome_override_proto_version symlink_target_expand_relative=%d "
                    L"relative_src=%d",
                    int{(word & expand_relative) != 0}, int{relative});
    if (relative && (word & expand_relative) == 0 && (word & accept_expand_relative) != 0 &&
        !is_feature_supported(keep_target_relative, server_version)) {
        out.option_word |= expand_relative;
        ivra::log_debug(owner, L"on_next_msg_after_welcome_override_proto_version symlink_target_expand_relative set");
    }
    if ((out.option_word & expand_relative) != 0 || !relative) {
        out.features.push_back(keep_target_relative);
        if (!is_feature_supported(keep_target_relative, server_version)) {
            ivra::log_debug(
                owner, L"on_next_msg_after_welcome_override_proto_version no_symlink_keep_target_relative_feature");
        }
    }
    return out;
}

ClientOperation make_operation() {
    ClientOperation op;
    op.program = L"kln";
    op.label = L"kln client (kln)";
    op.operation_name = L"link";
    op.responder_scope = L"_kyv::driver::link::responder::";
    op.driver_class = L"_kyv::driver::link::KyvdLinkResponder";
    op.monitor_class = L"KyvdrLinkFileMonitor";
    op.responder_class = L"KyvdrLinkFileResponder";
    op.supplier_class = L"KyvdrLinkSourceSupplier";
    op.event_listener_class = L"KyvdrLinkEventListenerImpl";
    op.failed_event_text = L"on_failed %04X ...";
    op.completed_event_text = L"file_on_completed %u, %ls, created=%d ...";
    op.request_queue_class = L"_kyv::driver::link::session::mq::KyvdLinkRequestMessageQueue";
    op.supplier_offer = L"offer_src";
    op.code = 11;
    op.exchange = Exchange::confirm_then_notify;
    op.follows_block_size = true;
    // The server's requester finishes last, as module 2.
    op.server_last_module = 2;
    op.short_options = L"fiNsLPIBVh";
    op.takes_no_diskio = false;
    op.default_word = physical;
    op.switches = {
        {L"force", L'f', force, L" force          : ", interactive},
        {L"interactive", L'i', interactive, L" interactive    : ", force},
        {L"no-dereference", L'N', no_dereference, L" no-dereference : "},
        {L"symbolic", L's', symbolic, L" symbolic       : "},
        {L"logical", L'L', logical, L" logical        : ", physical},
        {L"logical", L'I', logical, L" logical        : ", physical},
        {L"physical", L'P', physical, L" physical       : ", logical},
        {L"physical", L'B', physical, L" physical       : ", logical},
        {L"symlink-target-expand-relative", 0, expand_relative, L" symlink-target-expand-relative : ", 0, 3},
        {L"symlink-target-accept-expand-relative", 0, accept_expand_relative,
         L" symlink-target-accept-expand-relative : ", 0, 3},
    };
    op.local_bits = accept_expand_relative;
    op.keeps_empty_operands = true;
    op.missing_operand = L"missing target operand";
    op.bad_operand = L"invalid target path";
    op.destination_operand = true;
    op.destination_header = L"LINK_NAME/DIR";
    op.destination_print_title = L"-- [Link Name or Directory] ------------------------------------------------\n";
    op.request_form = RequestForm::destination_and_sources;
    op.request_body = 85;
    op.make_destination_decider = [](std::uint32_t word, const std::wstring& destination) {
        return std::make_unique<LinkDecider>(word, destination);
    };
    op.events_carry_reasons = false;
    op.log_driver_setup = [](std::uint32_t word, const std::map<std::wstring, std::wstring>&) {
        log_properties_setup(word);
    };
    op.result_line = result_line;
    op.confirmation_activity = L"performing link";
    op.item_deleted = [](const OpItem& item) {
        return std::pair<bool, bool>{(item.option & flag_created) != 0, false};
    };
    op.keep_reason = keep_reason;
    op.extra_exit_status = exit_status;
    op.after_welcome = after_welcome;
    op.usage_short =
        L"Usage: kln [OPTION]... [USER@]HOST[:PORT]:TARGET :LINK_NAME\n"
        L"   or: kln [OPTION]... [USER@]HOST[:PORT]:TARGET [:TARGET]... :DIRECTORY\n"
        L"   or: kln [OPTION]... --host=HOST [--port=PORT] [--user=USER] TARGET LINK_NAME\n"
        L"   or: kln [OPTION]... --host=HOST [--port=PORT] [--user=USER] TARGET... DIRECTORY\n"
        L"\n"
        L"  -f, --force                 remove existing destination files\n"
        L"  -i, --interactive           prompt whether to remove destinations\n"
        L"  -N, --no-dereference        treat LINK_NAME  as a normal file if it is a \n"
        L"                              symbolic link to a directory.\n"
        L"  -s, --symbolic              make symbolic links instead of hard links\n"
        L"  -L, --logical               dereference TARGETs that are symbolic link\n"
        L"  -P, --physical              make hard links directly to symbolic links\n"
        L"  -V, --version               output version information and exit\n"
        L"  -h, --help                  display this help and exit\n"
        L"\n";
    op.usage_short += connection_options_usage;
    op.usage_long = op.usage_short +
                    L"  --symlink-target-expand-relative\n"
                    L"                              expand relative paths on TARGET to absolute\n"
                    L"                              from the working directory on the server\n"
                    L"  --symlink-target-accept-expand-relative\n"
                    L"                              accept expanding relative paths on TARGET to\n"
                    L"                              absolute by old remote servers that do not\n"
                    L"                              support creating symlinks of relative targets\n"
                    L"\n" +
                    common_option_groups({.buffer_help_full_stop = false});
    op.usage_short += L"Please type '-hh' for more details of transport options and other options.\n";
    return op;
}

}  // namespace

const ClientOperation& operation() {
    static const ClientOperation op = make_operation();
    return op;
}

KyvnRemoteEndPoint::Request request_of(const command::KyvLinkCommandProperties& properties) {
    const _prop::KyvLinkProperties& p = properties.operation_properties;
    const auto bit = [](std::uint8_t on, std::uint32_t value) { return on != 0 ? value : 0; };
    return {.operands = p.sources,
            .option_word = bit(p.force, force) | bit(p.interactive, interactive) |
                           bit(p.no_dereference, no_dereference) | bit(p.symbolic, symbolic) | bit(p.logical, logical) |
                           bit(p.physical, physical) | bit(p.symlink_target_expand_relative, expand_relative) |
                           bit(p.symlink_target_accept_expand_relative, accept_expand_relative),
            .destination = p.link_name};
}

KyvdrLinkConfirmationEvent::KyvdrLinkConfirmationEvent(const OpItem& item, std::wstring link)
    : spec_path(item.path),
      link_name(std::move(link)),
      into_dir((item.option & flag_into_dir) != 0),
      replaces_(link::confirm_replace(item)) {
    set_text(question(item, link_name));
}

std::wstring question(const OpItem& item, const std::wstring& destination) {
    std::wstring link = destination;
    if ((item.option & flag_into_dir) != 0) {
        if (link.empty() || link.back() != L'/') link += L'/';
        link += last_element(item.path);
    }
    return L"Replace file as link : " + printable(link) + L" ? [yes/no] ";
}

void log_properties_setup(std::uint32_t option_word) {
    ivra::log_debug(L"_kyv::driver::link::KyvdLinkProperties", L"setup symlink_target_expand_relative=%d",
                    int{(option_word & expand_relative) != 0});
}

std::uint16_t keep_reason(std::uint16_t kept, std::uint16_t next) noexcept {
    const std::uint16_t exists = code(Reason::file_exists);
    if (kept == 0) return next;
    if ((next & 0x8000) != 0 && ((kept & 0x8000) == 0 || (kept == exists && next != exists))) return next;
    return kept;
}

std::optional<std::uint8_t> exit_status(std::uint16_t reason) noexcept {
    if (reason == code(Reason::declined_by_user)) return 0;
    if (reason == code(Reason::file_exists) || reason == code(Reason::is_a_directory) ||
        reason == code(Reason::not_a_directory) || reason == code(Reason::same_file))
        return 1;
    return std::nullopt;
}

}  // namespace kyv::ops::link

namespace kyv::_mod {

using ops::ItemEnd;
using ops::OpItem;

namespace {
std::wstring status(ItemEnd end, std::uint16_t reason) {
    return ops::item_failed(end, reason) ? L"NG" : L"OK";
}
}  // namespace

// Each operation passes on as it comes.
void KyvdrLinkOutputListenerAPI::on_target(std::uint32_t index, const std::wstring& host, std::uint16_t port,
                                           const std::wstring& path) {
    user_.on_target(index, host, port, path);
}
void KyvdrLinkOutputListenerAPI::on_destination(const std::wstring& host, std::uint16_t port,
                                                const std::wstring& path) {
    user_.on_link_name(host, port, path);
}
void KyvdrLinkOutputListenerAPI::write_completed(const OpItem& item, std::uint16_t reason) {
    user_.write_completed(item.target_index, item.file_number, status(ItemEnd::completed, reason), reason, item.path);
}
void KyvdrLinkOutputListenerAPI::write_rejected(const OpItem& item, std::uint16_t reason) {
    user_.write_rejected(item.target_index, item.file_number, status(ItemEnd::rejected, reason), reason, item.path);
}
void KyvdrLinkOutputListenerAPI::write_failed(const OpItem& item, std::uint16_t reason) {
    user_.write_failed(item.target_index, item.file_number, status(ItemEnd::failed, reason), reason, item.path);
}

std::unique_ptr<ops::link::KyvdrLinkConfirmationEventResponse> KyvdrLinkConfirmationEventHandlerAPI::respond(
    ops::link::KyvdrLinkConfirmationEvent& event) {
    if (!event.confirm_replace()) return nullptr;
    return ask(L"_kyv::driver::link::interaction::KyvdrLinkConfirmationEventHandler",
               L"Returning no response on request of confirmation on performing link because of an user thrown "
               L"exception : %hs.",
               [&] {
                   return ops::link::KyvdrLinkConfirmationEventResponse::create(
                       user_.confirm(event.spec_path, event.link_name, event.into_dir));
               });
}

}  // namespace kyv::_mod
