/*
 * Describes the client side of the rename as one ClientOperation value, which carries the names,
 * switches, usage text and callbacks that the framework works with. When the server asks for a
 * confirmation, the decider weighs the option word against the item's flags and answers with a
 * reason code, 0 meaning go ahead; question() supplies the text when the user has to be asked.
 * Results become one line for each item, keep_reason() folds the reasons of a run into one, and
 * extra_exit_status turns some of those into exit statuses.
 */
#include "ops/rename/rename_operation.h"

#include "base/reason.h"
#include "ops/framework/run_record.h"
#include "ops/framework/usage_text.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace kyv::ops::rename {

namespace {

constexpr std::wstring_view responder_owner = L"_kyv::driver::rename::responder::KyvdrRenameFileResponder";
constexpr std::uint16_t declined = code(Reason::declined_by_user);
constexpr std::uint16_t exists = code(Reason::file_exists);

bool is_error(std::uint16_t reason) {
    return (reason & 0x8000) != 0;
}

// Answers each confirmation from the options; asks the user only before an overwrite under -i.
class RenameDecider final : public ItemDecider {
  public:
    RenameDecider(std::uint32_t word, std::wstring destination) : word_(word), destination_(std::move(destination)) {}

    std::uint16_t decide(const OpItem& item, const std::function<bool(const std::wstring&)>& ask) override {
        // The server sets this bit and flag_overwrite from one and the same test of the target, in
        // make_item().
        const bool target_exists = (item.option2 & flag2_target_exists) != 0;
        // This has to precede the next test, which answers 0 for anything under -N. The server
        // takes this reason on a confirmation as a skip of that file alone, so the other files
        // still move.
        if ((word_ & no_overwrite) != 0 && target_exists) return exists;
        // What is left after this is an item that would replace something, under -i, with neither
        // -f nor -N set.
        if ((item.option & flag_overwrite) == 0 || (word_ & (force | no_overwrite)) != 0 || (word_ & interactive) == 0)
            return 0;
        // Reached only when the two flags of the request disagree: an overwrite is announced, yet
        // no target is said to exist.
        if (!target_exists) {
            // Nothing to name in a question: no answer, which counts as no.
            ivra::log_info(responder_owner, L"The response of confirmation about renaming a file (%ls was not found.",
                           printable(item.path).c_str());
            return declined;
        }
        // A no skips the file without failing the run by itself, since extra_exit_status maps this
        // reason to 0.
        return ask(question(item, destination_)) ? 0 : declined;
    }

  private:
    std::uint32_t word_;
    // An own copy, so the decider does not depend on the lifetime of the string it was made from.
    std::wstring destination_;
};

// With number 3, reason 0 and path a.txt, an item that did not fail gives "OK 0000 FM 00000003
// a.txt".
std::optional<std::wstring> result_line(const OpItem& item, ItemEnd end, std::uint16_t reason, std::uint32_t) {
    const bool ng = item_failed(end, reason);
    return ivra::format_printf(L"%ls %04X FM %08X %ls", ng ? L"NG" : L"OK", unsigned{reason},
                               unsigned{item.file_number}, printable(item.path));
}

// The sources travel in a Source body, which every version reads, however many there are: the run can do without
// any feature that the server's version lacks, so the server is offered its own version.
WelcomeAdjustment after_welcome(std::uint32_t word, const std::vector<std::wstring>&, std::uint8_t) {
    // The option word passes through unchanged; only the list of features that may be dropped is
    // specific to the rename.
    WelcomeAdjustment out{.features = {common_droppable_features.begin(), common_droppable_features.end()},
                          .option_word = word};
    out.features.insert(out.features.end(), {Feature::destination_list, Feature::transfer_without_content,
                                             Feature::ahead_listing, Feature::symlink_keep_target_relative,
                                             Feature::dereferenced_source, Feature::no_dead_symlinks});
    return out;
}

ClientOperation make_operation() {
    ClientOperation op;
    op.program = L"kmv";
    op.label = L"kmv client (kmv)";
    op.operation_name = L"rename";
    op.responder_scope = L"_kyv::driver::rename::responder::";
    op.driver_class = L"_kyv::driver::rename::KyvdRenameResponder";
    op.request_queue_class = L"_kyv::driver::rename::session::mq::KyvdRenameRequestMessageQueue";
    op.supplier_offer = L"offer_src";
    op.monitor_class = L"KyvdrRenameFileMonitor";
    op.responder_class = L"KyvdrRenameFileResponder";
    op.supplier_class = L"KyvdrRenameSourceSupplier";
    op.event_listener_class = L"KyvdrRenameEventListenerImpl";
    op.failed_event_text = L"on_failed %04X ...";
    op.completed_event_text = L"file_on_completed %u, %ls, renamed=%d ...";
    op.module_finished_text = L"on_module_finished initiator mod_num=%u";
    // The first value follows the bit that the server sets after rename(2) has succeeded, when the
    // source is gone from its old place.
    op.item_deleted = [](const OpItem& item) {
        return std::pair<bool, bool>{(item.option & flag_renamed) != 0, false};
    };
    // RenameServer::code() returns the same number, and its request_body() the same 84 as below;
    // each pair has to change together.
    op.code = 5;
    op.exchange = Exchange::confirm_then_notify;
    // These numbers are the client's own; the server counts its modules separately, with its
    // requester as 2.
    op.monitor_module = 1;
    op.responder_module = 2;
    op.supplier_module = 3;
    // The server's file requester: its end ends the confirmations and the results.
    op.server_last_module = 2;
    op.echoes_block_size = true;
    op.short_options = L"fiNVh";
    // The last column holds the rival bits that a switch displaces: -f followed by -N ends as
    // 0x04, not 0x05. A new rival has to be added to the masks of the others too.
    op.switches = {
        {L"force", L'f', force, L" force          : ", interactive | no_overwrite},
        {L"interactive", L'i', interactive, L" interactive    : ", force | no_overwrite},
        {L"no-overwrite", L'N', no_overwrite, L" no-overwrite   : ", force | interactive},
    };
    op.takes_no_diskio = false;
    op.missing_operand = L"missing source operand";
    op.bad_operand = L"invalid source path";
    op.operand_failure = L"loading source path failed";
    op.operand_header = L"SRC";
    op.operand_print_title = L"-- [Sources] ---------------------------------------------------------------\n";
    op.no_operand_found = L"No source specified is found.";
    op.operand_not_remote = L"The source path is not remote.";
    op.destination_operand = true;
    // An empty source is kept: the Request refuses it rather than the run moving the others alone.
    op.keeps_empty_operands = true;
    op.destination_header = L"DST";
    op.destination_print_title = L"-- [Destination] -----------------------------------------------------------\n";
    op.request_form = RequestForm::destination_and_sources;
    op.request_names_operation = true;
    op.request_body = 84;
    op.after_welcome = after_welcome;
    op.make_destination_decider = [](std::uint32_t word, const std::wstring& destination) {
        return std::make_unique<RenameDecider>(word, destination);
    };
    op.result_line = result_line;
    op.keep_reason = keep_reason;
    // A declined file counts as success and the four refusals listed give 1; for other reasons
    // nullopt leaves the status to the caller.
    op.extra_exit_status = [](std::uint16_t reason) -> std::optional<std::uint8_t> {
        if (reason == declined) return 0;
        if (reason == exists || reason == code(Reason::is_a_directory) || reason == code(Reason::not_a_directory) ||
            reason == code(Reason::same_file))
            return 1;
        return std::nullopt;
    };
    op.usage_short =
        L"Usage: kmv [OPTION]... [USER@]HOST[:PORT]:SOURCE :DEST\n"
        L"   or: kmv [OPTION]... [USER@]HOST[:PORT]:SOURCE [:SOURCE]... :DIRECTORY\n"
        L"   or: kmv [OPTION]... --host=HOST [--port=PORT] [--user=USER] SOURCE DEST\n"
        L"   or: kmv [OPTION]... --host=HOST [--port=PORT] [--user=USER] SOURCE... DIRECTORY\n"
        L"\n"
        L"  -f, --force                 do not prompt before overwriting\n"
        L"  -i, --interactive           prompt before overwrite\n"
        L"  -N, --no-overwrite          do not overwrite an existing file\n"
        L"\n"
        L"If you specify more than one of -i, -f, -n, only the final one takes effect.\n"
        L"\n"
        L"  -V, --version               output version information and exit\n"
        L"  -h, --help                  display this help and exit\n"
        L"\n"
        L"\n";
    // The order matters: the long text is copied before the '-hh' hint is appended, so the hint
    // shows in the short help only.
    op.usage_short += connection_options_usage;
    op.usage_long = op.usage_short + common_option_groups();
    op.usage_short += L"Please type '-hh' for more details of transport options and other options.\n\n";
    return op;
}

}  // namespace

// Order matters only among reasons of equal weight, where the earlier stays. "Already exists"
// followed by 0xA001 keeps 0xA001; a later 0xA00A, "already exists" or 0 then changes nothing.
std::uint16_t keep_reason(std::uint16_t kept, std::uint16_t next) noexcept {
    if (kept == 0) return next;
    if (is_error(next) && (!is_error(kept) || (kept == exists && next != exists))) return next;
    return kept;
}

std::wstring question(const OpItem& item, const std::wstring& destination) {
    std::wstring target = destination;
    // The flag comes from the server, which has looked at the destination; without it the
    // destination itself is the target.
    if ((item.option & flag_into_directory) != 0) {
        // The source's last element: a source written "sub/" goes in as "sub".
        std::wstring_view path = item.path;
        while (path.size() > 1 && path.back() == L'/') path.remove_suffix(1);
        // For "dir/sub/" the loop leaves "dir/sub" and the name is "sub", so the destination "out"
        // becomes "out/sub". A path without a slash is taken whole, and "/" alone gives an empty
        // name.
        const auto slash = path.find_last_of(L'/');
        const std::wstring name(slash == std::wstring_view::npos ? path : path.substr(slash + 1));
        // An empty destination gets no slash, which would turn a relative name into one under the
        // root.
        if (!target.empty() && target.back() != L'/') target += L'/';
        target += name;
    }
    return L"Overwrite file : " + printable(target) + L" ? [yes/no] ";
}

const ClientOperation& operation() {
    // Built on the first call and kept until the program ends, so callers may hold the reference;
    // the language makes the initialisation happen once even with several threads.
    static const ClientOperation op = make_operation();
    return op;
}

}  // namespace kyv::ops::rename
