// The print-working-directory operation as kpwd runs it: operation code 7, the switches -L (-I) and -P, one host
// operand, and the server's one text printed as a line, then an empty line.
#pragma once

#include <memory>

#include "ops/framework/remote_operation.h"
#include "ops/framework/remote_spi.h"

namespace kyv::ops::pwd {

// Option-word bits.
inline constexpr std::uint32_t physical = 0x1;
inline constexpr std::uint32_t logical = 0x2;

const ClientOperation& operation();

// The library's print-working-directory command. Its event listener hears the operation begin, complete, or fail
// with its reason (`get_status`).
using KyvPrintWorkingDirectoryCommand = KyvRemoteOperationCommand;
using KyvPrintWorkingDirectoryCommandProperties = KyvRemoteCommandProperties;
using KyvPrintWorkingDirectoryEvent = evt::pwd::KyvPrintWorkingDirectoryEvent;
using KyvPrintWorkingDirectoryEventListener = evt::pwd::KyvPrintWorkingDirectoryEventListener;
std::unique_ptr<KyvPrintWorkingDirectoryCommand> create_pwd_command(
    const KyvPrintWorkingDirectoryCommandProperties& properties);

// A program's listener of the server's working directory, in place of its line on standard output (the empty line
// after it is still printed there). Called on the driver's receiver thread.
class KyvPrintWorkingDirectoryOutputListener {
  public:
    virtual ~KyvPrintWorkingDirectoryOutputListener() = default;
    virtual void on_text(const std::wstring& /*text*/) {}
};

// Puts `listener` in the printer's place (null gives the printer back), before the command runs.
void set_output_listener(KyvPrintWorkingDirectoryCommand& command, KyvPrintWorkingDirectoryOutputListener* listener);

}  // namespace kyv::ops::pwd
