#include "ops/remove/remove_operation.h"

#include <deque>

#include "api/adapter.h"
#include "base/exception.h"
#include "ops/framework/run_record.h"
#include "ops/framework/usage_text.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace kyv::ops::remove {

bool is_dir(const OpItem& i) {
    return (i.option & flag_dir) != 0;
}
bool dir_enter(const OpItem& i) {
    return (i.option2 & flag_dir_enter) != 0;
}
bool dir_exit(const OpItem& i) {
    return (i.option2 & flag_dir_exit) != 0;
}

namespace {

constexpr std::wstring_view owner = L"_kyv::driver::remove::responder::KyvdrrFileResponder";

bool iequal(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::towlower(a[i]) != std::towlower(b[i])) return false;
    return true;
}

// Answers each confirmation: the options, the directories entered and declined, and the user where asked.
class RemoveDecider final : public ItemDecider {
  public:
    explicit RemoveDecider(std::uint32_t word) : word_(word) {}

    std::uint16_t decide(const OpItem& item, const std::function<bool(const std::wstring&)>& ask) override {
        const bool tracking = (word_ & prompt_every) != 0 || (item.option & flag_confirm_required) != 0;
        std::optional<Context> popped;
        const Context* context = nullptr;
        if (tracking && dir_enter(item)) {
            stack_.push_back({item.path, !stack_.empty() && stack_.back().rejected});
            context = &stack_.back();
        } else if (tracking && dir_exit(item)) {
            if (stack_.empty()) throw ivra::IvraIllegalStateException(std::wstring(owner), L"No directory context.");
            popped = stack_.back();
            stack_.pop_back();
            if (!iequal(popped->path, item.path)) {
                throw KyvdException(
                    std::wstring(owner),
                    L"Unexpected exiting directory context (ctx = " + popped->path + L", path = " + item.path + L").",
                    Reason::none);
            }
            context = &*popped;
        } else {
            context = current(item);
        }
        const bool yes = should_remove(item, context, ask);
        if (tracking && dir_enter(item) && !yes) stack_.back().rejected = true;
        return yes ? 0 : code(Reason::declined_by_user);
    }

  private:
    struct Context {
        std::wstring path;
        bool rejected = false;
    };

    const Context* current(const OpItem& item) const {
        if (stack_.empty()) return nullptr;
        const Context& top = stack_.back();
        if (item.path.size() < top.path.size() || !iequal(item.path.substr(0, top.path.size()), top.path)) {
            throw KyvdException(
                std::wstring(owner),
                L"Unexpected path in directory context (ctx = " + top.path + L", path = " + item.path + L").",
                Reason::none);
        }
        return &top;
    }

    bool should_remove(const OpItem& item, const Context* context,
                       const std::function<bool(const std::wstring&)>& ask) {
        const bool every = (word_ & prompt_every) != 0;
        const bool once = (word_ & prompt_once) != 0;
        const bool rejected = context != nullptr && context->rejected;
        if ((word_ & force) != 0) return true;
        if (!every && !once && (item.option & flag_confirm_required) == 0 && !rejected) return true;
        if ((every || !once) && rejected) return false;
        if (once && !every && accepted_prompts_ > 0) return true;
        const bool yes = ask(question(item));
        if (yes) ++accepted_prompts_;
        return yes;
    }

    std::uint32_t word_;
    std::deque<Context> stack_;
    std::uint32_t accepted_prompts_ = 0;
};

std::optional<std::wstring> result_line(const OpItem& item, ItemEnd end, std::uint16_t reason, std::uint32_t operands) {
    const wchar_t* kind = dir_enter(item) ? L"DE" : dir_exit(item) ? L"DX" : L"FR";
    const bool ng = item_failed(end, reason);
    const std::wstring path = printable(item.path);
    if (operands >= 2) {
        return ivra::format_printf(L"%ls %04X %ls %08X TARGET%u %ls", ng ? L"NG" : L"OK", unsigned{reason}, kind,
                                   unsigned{item.file_number}, unsigned{item.target_index}, path);
    }
    return ivra::format_printf(L"%ls %04X %ls %08X %ls", ng ? L"NG" : L"OK", unsigned{reason}, kind,
                               unsigned{item.file_number}, path);
}

ClientOperation make_operation() {
    ClientOperation op;
    op.program = L"krm";
    op.label = L"krm client (krm)";
    op.operation_name = L"remove";
    op.logs_each_target = true;
    op.responder_scope = L"_kyv::driver::remove::responder::";
    op.driver_class = L"_kyv::driver::remove::KyvdrResponder";
    op.monitor_class = L"KyvdrrFileMonitor";
    op.responder_class = L"KyvdrrFileResponder";
    op.supplier_class = L"KyvdrRemoveTargetSupplier";
    op.code = 2;
    op.exchange = Exchange::confirm_then_notify;
    op.short_options = L"fRdVhiIn:";
    op.switches = {{L"force", L'f', force, L" force          : "},
                   {L"recursive", L'R', recursive, L" recursive      : "},
                   {L"dir", L'd', del_empty_dir, L" dir            : "},
                   {nullptr, L'i', prompt_every, L" -i (prompt every) : "},
                   {nullptr, L'I', prompt_once, L" -I (prompt once) : "}};
    // One operand travels in a Destination body, so only several need the server's lists.
    op.lists_need_feature = true;
    op.request_body = 77;
    op.make_decider = [](std::uint32_t word) { return std::make_unique<RemoveDecider>(word); };
    op.result_line = result_line;
    op.item_is_directory = is_dir;
    op.item_deleted = [](const OpItem& item) {
        return std::pair<bool, bool>{(item.option & flag_deleted) != 0, (item.option & flag_parent_deleted) != 0};
    };
    // A file the server says it did not delete, though it reported no reason, is not a success.
    op.notified_reason = [](const OpItem& item) -> std::uint16_t {
        if (dir_enter(item) || dir_exit(item) || (item.option & flag_deleted) != 0) return 0;
        return code(Reason::entry_not_deleted);
    };
    op.failure_notice = [](std::uint16_t reason) -> std::optional<std::wstring> {
        if (reason == code(Reason::file_not_found)) return L"File is not found at the counter site.";
        if (reason == code(Reason::is_a_directory))
            return L"File is directory at the counter site, but no options to remove directories is specified.";
        return std::nullopt;
    };
    op.usage_short =
        L"Usage: krm [OPTION]... [USER@]HOST:[PORT:]FILE [:FILE]...\n"
        L"   or: krm [OPTION]... --host=HOST [--port=PORT] [--user=USER] FILE...\n"
        L"\n"
        L"The krm attempts to remove the files specified on the command line. By\n"
        L"default, it does not remove directories.\n"
        L"If the permissions of the file do not permit writing, and the standard \n"
        L"input device is a terminal, the user is prompted (on the standard error \n"
        L"output) for confirmation.\n"
        L"\n"
        L"  -f, --force                 remove the files without prompting for \n"
        L"                              confirmation, regardless of the file's \n"
        L"                              permissions\n"
        L"  -R, --recursive             remove files each directory recursively\n"
        L"  -d, --dir                   remove empty directories\n"
        L"  -i                          prompt before every removal\n"
        L"  -I                          prompt once before removal\n"
        L"  -n, --no-diskio=BENCH_SPEC  test transport I/O operation for remove \n"
        L"                              without local I/O operation at sender and \n"
        L"                              receiver\n"
        L"                                BENCH_SPEC := NUM_FILES:FILE_SIZE\n"
        L"                                '0:0' is a special value for performing \n"
        L"                                this test along actual directory structure\n"
        L"  -V, --version               output version information and exit\n"
        L"  -h, --help                  display this help and exit\n"
        L"\n"
        L"\n";
    op.usage_short += connection_options_usage;
    const std::wstring more = L"Please type '-hh' for more details of transport options and other options.\n";
    op.usage_long = op.usage_short + common_option_groups();
    op.usage_short += more;
    return op;
}

}  // namespace

const ClientOperation& operation() {
    static const ClientOperation op = make_operation();
    return op;
}

KyvnRemoteEndPoint::Request request_of(const command::KyvRemoveCommandProperties& properties) {
    const _prop::KyvRemoveProperties& p = properties.operation_properties;
    const auto bit = [](std::uint8_t on, std::uint32_t value) { return on != 0 ? value : 0; };
    return {.operands = p.targets,
            .option_word = bit(p.force, force) | bit(p.recursive, recursive) | bit(p.dir, del_empty_dir) |
                           bit(p.interactive, prompt_every) | bit(p.interactive_once, prompt_once)};
}

KyvdrRemoveConfirmationEvent::KyvdrRemoveConfirmationEvent(const OpItem& item)
    : path(item.path),
      is_dir(remove::is_dir(item)),
      dir_enter(remove::dir_enter(item)),
      dir_exit(remove::dir_exit(item)),
      write_protected((item.option2 & flag_write_protected) != 0) {
    set_text(question(item));
}

std::wstring question(const OpItem& item) {
    const bool wp = (item.option2 & flag_write_protected) != 0;
    std::wstring q;
    if (dir_enter(item)) {
        q = wp ? L"Enter into write-protected direcotry to remove : " : L"Enter into direcotry to remove : ";
    } else if (dir_exit(item)) {
        q = L"Remove directory : ";
    } else {
        q = std::wstring(wp ? L"Remove write-protected " : L"Remove ") + (is_dir(item) ? L"directory : " : L"file : ");
    }
    return q + printable(item.path) + L" ? [yes/no] ";
}

}  // namespace kyv::ops::remove

namespace kyv::_mod {

using ops::ItemEnd;
using ops::OpItem;

// An entry marking a directory's entry goes to the DE operations (also when it marks the exit too), one marking the
// exit to the DX ones, any other to the FR ones.
void KyvdrRemoveOutputListenerAPI::on_target(std::uint32_t index, const std::wstring& host, std::uint16_t port,
                                             const std::wstring& path) {
    user_.on_target(index, host, port, path);
}
void KyvdrRemoveOutputListenerAPI::write_completed(const OpItem& item, std::uint16_t reason) {
    write(item, ItemEnd::completed, reason, &User::on_file_completed, &User::on_dir_enter_completed,
          &User::on_dir_exit_completed);
}
void KyvdrRemoveOutputListenerAPI::write_rejected(const OpItem& item, std::uint16_t reason) {
    write(item, ItemEnd::rejected, reason, &User::on_file_rejected, &User::on_dir_enter_rejected,
          &User::on_dir_exit_rejected);
}
void KyvdrRemoveOutputListenerAPI::write_failed(const OpItem& item, std::uint16_t reason) {
    write(item, ItemEnd::failed, reason, &User::on_file_failed, &User::on_dir_enter_failed, &User::on_dir_exit_failed);
}
void KyvdrRemoveOutputListenerAPI::write(const OpItem& item, ItemEnd end, std::uint16_t reason, Operation file,
                                         Operation enter, Operation exit) {
    const Operation operation = ops::remove::dir_enter(item) ? enter : ops::remove::dir_exit(item) ? exit : file;
    (user_.*operation)(item.target_index, item.file_number, ops::item_failed(end, reason) ? L"NG" : L"OK", reason,
                       item.path);
}

std::unique_ptr<ops::remove::KyvdrRemoveConfirmationEventResponse> KyvdrrRemoveConfirmationEventAPIHandler::respond(
    ops::remove::KyvdrRemoveConfirmationEvent& event) {
    return ask(L"_kyv::driver::remove::interaction::KyvdrRemoveConfirmationEventHandler",
               L"Returning no response on request of confirmation on removing because of an user thrown exception : "
               L"%hs.",
               [&] {
                   return ops::remove::KyvdrRemoveConfirmationEventResponse::create(
                       user_.confirm(event.path, event.is_dir, event.dir_enter, event.dir_exit, event.write_protected));
               });
}

}  // namespace kyv::_mod
