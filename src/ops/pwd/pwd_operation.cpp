#include "ops/pwd/pwd_operation.h"

#include "ops/framework/usage_text.h"
#include "runtime/console.h"

namespace kyv::ops::pwd {

void print_end() {
    ivra::console_write(ivra::ConsoleStream::out, L"\n");
}

namespace {

// Every text on a line of its own.
class PwdPrinter final : public TextPrinter {
  public:
    void text(const std::wstring& text, bool) override { ivra::console_write(ivra::ConsoleStream::out, text + L"\n"); }
    void end(std::optional<std::uint16_t>) override { print_end(); }
};

ClientOperation make_operation() {
    ClientOperation op;
    op.program = L"kpwd";
    op.label = L"kpwd client (kpwd)";
    op.operation_name = L"pwd";
    op.responder_scope = L"_kyv::driver::pwd::responder::";
    op.driver_class = L"_kyv::driver::pwd::KyvdPrintWorkingDirectoryResponder";
    op.responder_class = L"KyvdrPrintWorkingDirectoryReceiver";
    op.event_listener_class = L"KyvdrPrintWorkingDirectoryEventListenerImpl";
    op.failed_event_text = L"on_failed %04X ...";
    op.code = 7;
    op.exchange = Exchange::text_stream;
    op.short_options = L"LPIVh";
    op.switches = {
        {.name = L"logical", .letter = L'L', .bit = logical, .print_label = L" logical        : ", .clears = physical},
        {.name = L"logical", .letter = L'I', .bit = logical, .print_label = L" logical        : ", .clears = physical},
        {.name = L"physical", .letter = L'P', .bit = physical, .print_label = L" physical       : ", .clears = logical},
    };
    op.default_word = physical;
    op.takes_no_diskio = false;
    op.takes_host_option = false;
    op.takes_kyv_out = false;
    op.operand_form = OperandForm::host;
    op.request_form = RequestForm::none;
    op.missing_operand = L"Neither host and port specified.";
    op.operand_failure = L"loading host and port failed";
    op.bad_operand = L"invalid host and port";
    op.server_input_module = 1;
    op.receiver_security_text =
        L"You have a security error during receiving a result about printing the working directory (%hs).";
    op.make_printer = [](std::uint32_t) { return std::make_unique<PwdPrinter>(); };
    op.usage_short =
        L"Usage: kpwd [OPTION]... [USER@]HOST[:PORT]\n"
        L"\n"
        L"  -L, --logical               take a working directory saved at the server \n"
        L"                              session, even if it contains symlinks\n"
        L"  -P, --physical              avoid symlinks\n"
        L"  -V, --version               output version information and exit\n"
        L"  -h, --help                  display this help and exit\n"
        L"\n"
        L"      --user=USER             a user name used to connect to the host\n"
        L"      --password=PASSWORD     a password for the user on the host or a pass\n"
        L"                              phrase of your private key\n"
        L"\n";
    op.usage_long = op.usage_short + common_option_groups({.record_file = false});
    op.usage_short += L"Please type '-hh' for more details of transport options and other options.\n\n";
    return op;
}

}  // namespace

const ClientOperation& operation() {
    static const ClientOperation op = make_operation();
    return op;
}

KyvnRemoteEndPoint::Request request_of(const command::KyvPrintWorkingDirectoryCommandProperties& properties) {
    return {.option_word = (properties.logical != 0 ? logical : 0) | (properties.physical != 0 ? physical : 0)};
}

}  // namespace kyv::ops::pwd
