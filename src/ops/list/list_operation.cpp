#include "ops/list/list_operation.h"

#include "base/string_converter.h"
#include "ops/framework/usage_text.h"
#include "proto/msg/message.h"
#include "proto/struct/data_chunk.h"
#include "runtime/console.h"
#include "runtime/text.h"

namespace kyv::ops::list {

namespace {

// The banner before the first text; each text as it comes (a line end where its block ends a line, and always for
// a query); the listing command's exit code at the end. The server's text is printed raw.
class ListPrinter final : public TextPrinter {
  public:
    explicit ListPrinter(bool query) : query_(query) {}

    void begin() override { ivra::console_write(ivra::ConsoleStream::out, L"kyv-ls starts :\n"); }
    void text(const std::wstring& text, bool ends_line) override {
        ivra::console_write(ivra::ConsoleStream::out, ends_line || query_ ? text + L"\n" : text);
    }
    void end(std::optional<std::uint16_t> exit_code) override {
        if (!exit_code) return;
        ivra::console_write(ivra::ConsoleStream::out,
                            ivra::format_printf(L"\nExitCode : %u\n", static_cast<unsigned>(*exit_code)));
    }

  private:
    const bool query_;
};

ClientOperation make_operation() {
    ClientOperation op;
    op.program = L"kyv-ls";
    op.label = L"kyv-ls client (kyv-ls)";
    op.operation_name = L"listraw";
    op.operand_word.clear();
    op.handler_class = L"_kyv::driver::listraw::session::KyvdListRawSessionOperationHandler";
    op.logs_request_steps = true;
    op.second_driver_owner = L"_kyv::driver::listraw::session::KyvdListRawResponderSessionAdapter";
    op.second_driver_text = L"Transaction handler for listing function with raw data is already set.";
    op.responder_scope = L"_kyv::driver::listraw::responder::";
    op.driver_class = L"_kyv::driver::listraw::KyvdListRawResponder";
    op.responder_class = L"KyvdrListRawCommandReceiver";
    op.event_listener_class = L"KyvdrListRawEventListenerImpl";
    op.failed_event_text = L"on_failed %04X ...";
    op.supplier_class = L"KyvdrListRawPathSupplier";
    op.code = 3;
    op.exchange = Exchange::text_stream;
    op.short_options = L"qVho:";
    op.switches = {{.name = L"query-cmdname", .letter = L'q', .bit = query, .print_label = L" query-cmdname  : "},
                   {.name = L"querycmdname", .bit = query}};
    op.values = {
        {.name = L"cmd-options", .alias = L"cmdoptions", .letter = L'o', .print_label = L" cmd-options    : "}};
    op.takes_no_diskio = false;
    op.operands_optional = true;
    op.strict_port = true;
    op.missing_operand = L"missing operands of files and host";
    op.operand_failure = L"loading path failed";
    op.bad_operand = L"invalid path";
    op.operand_header = L"FILE";
    op.request_form = RequestForm::list;
    // The options text travels in a TextBlock body, when there is one.
    op.request_bodies = [](proto::msg::KyvpRequestMessage& request, const std::map<std::wstring, std::wstring>& values,
                           const KyvdStringConverter& converter) {
        const auto found = values.find(L"cmd-options");
        if (found == values.end() || found->second.empty()) return;
        proto::TextBlockBody body;
        body.block.text = converter.encode_for_transfer(found->second);
        request.bodies.emplace_back(std::move(body));
    };
    op.server_input_module = 1;
    op.receiver_security_text =
        L"You have a security error during receiving a result of listing files or directories (%hs).";
    op.make_printer = [](std::uint32_t word) { return std::make_unique<ListPrinter>((word & query) != 0); };
    op.usage_short =
        L"Usage: kyv-ls [OPTION]... [USER@]HOST[:PORT][:FILE] [:FILE]...\n"
        L"   or: kyv-ls [OPTION]... --host=HOST [--port=PORT] [--user=USER] [FILE]...\n"
        L"List information about the FILEs.\n"
        L"Use -o (--options) option to pass options for a command at remote server to \n"
        L"list files.\n"
        L"If you have white spaces on that option enclose it by quotes.\n"
        L"Result sent from the server is platform dependent.\n"
        L"Use -q (--querycmdname) option to know what type of program is used to list \n"
        L"files at remote server.\n"
        L"\n"
        L"  -q, --query-cmdname         query a name of command used to list files at \n"
        L"                              remote server ('ls' or 'dir')\n"
        L"  -o, --cmd-options=OPTIONS   options passed to a command at remote server \n"
        L"                              to list files\n"
        L"  -V, --version               output version information and exit\n"
        L"  -h, --help                  display this help and exit\n"
        L"\n";
    op.usage_short += connection_options_usage;
    op.usage_long = op.usage_short + common_option_groups();
    op.usage_short += L"Please type '-hh' for more details of transport options and other options.\n";
    return op;
}

}  // namespace

const ClientOperation& operation() {
    static const ClientOperation op = make_operation();
    return op;
}

KyvnRemoteEndPoint::Request request_of(const command::KyvListRawCommandProperties& properties) {
    const _prop::KyvListRawProperties& p = properties.operation_properties;
    KyvnRemoteEndPoint::Request request{.operands = p.paths, .option_word = p.query_flag ? query : 0};
    if (!p.options_text.empty()) request.values[L"cmd-options"] = p.options_text;
    return request;
}

}  // namespace kyv::ops::list
