// The print-working-directory operation as kpwd runs it: operation code 7, the switches -L (-I) and -P, one host
// operand, and the server's one text printed as a line, then an empty line.
#pragma once

#include <memory>

#include "ops/framework/remote_operation.h"
#include "ops/framework/remote_spi.h"

namespace kyv::_prop {

// The print-working-directory operation's part of a command's properties. The run takes its two bytes from the
// command properties' own.
class KyvPrintWorkingDirectoryProperties final : public KyvOperationProperties {
  public:
    static constexpr std::wstring_view class_name = L"kyv::_prop::KyvPrintWorkingDirectoryProperties";

    KyvPrintWorkingDirectoryProperties() = default;
    // Works on `store` with the defaults; a command's copy starts afresh too.
    KyvPrintWorkingDirectoryProperties(KyvnInitiatorTransferProperties& store,
                                       const KyvPrintWorkingDirectoryProperties* from)
        : KyvOperationProperties(store, from == nullptr) {}
    KyvPrintWorkingDirectoryProperties(const KyvPrintWorkingDirectoryProperties& other) = default;
    KyvPrintWorkingDirectoryProperties& operator=(const KyvPrintWorkingDirectoryProperties&) = delete;
    ~KyvPrintWorkingDirectoryProperties() override = default;

    std::unique_ptr<KyvOperationProperties> clone() const override {
        return std::make_unique<KyvPrintWorkingDirectoryProperties>(*this);
    }

    std::uint8_t logical = 0;
    std::uint8_t physical = 1;
};

// The command's own bytes: the working directory as the server's session holds it (logical), or with its links
// resolved (physical).
struct KyvPrintWorkingDirectoryCommandFields {
    std::uint8_t logical = 0;
    std::uint8_t physical = 1;
};

}  // namespace kyv::_prop

namespace kyv::command {
using KyvPrintWorkingDirectoryCommandProperties =
    ops::KyvOperationCommandProperties<_prop::KyvPrintWorkingDirectoryProperties,
                                       _prop::KyvPrintWorkingDirectoryCommandFields>;
}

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
// The same from the properties a program fills: the server that set_remote_host names and the command's two bytes.
std::unique_ptr<KyvPrintWorkingDirectoryCommand> create_pwd_command(
    const command::KyvPrintWorkingDirectoryCommandProperties& properties);
// The request those properties make.
KyvnRemoteEndPoint::Request request_of(const command::KyvPrintWorkingDirectoryCommandProperties& properties);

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
