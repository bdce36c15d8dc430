// The print-working-directory operation in the library: its command properties with the logical and physical
// flags, the command and its provider, and the listeners through which a program hears the server's directory.
//
//   auto properties = command::KyvPrintWorkingDirectoryCommandProperties::create();
//   properties->set_remote_host(host, port);   // and the session settings; logical false, physical true
//   auto command = command::KyvPrintWorkingDirectoryCommand::create(*properties);
//   command->spi().set_output_listener(&listener);
//   command->spi().run();                      // then get_exit_status(), get_reason()
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ops/framework/client_endpoint.h"
#include "ops/framework/operation_events.h"
#include "ops/framework/remote_spi.h"
#include "ops/pwd/pwd_operation.h"

// The events of the operation are the remote operations' (kyv::evt::pwd::KyvPrintWorkingDirectoryEvent, its status 0
// when the operation begins or completes and the reason when it fails).
namespace kyv::evt::pwd {

// A program's listener of the server's working directory, in place of its line on standard output (the empty line
// after it is still printed there). Called on the driver's receiver thread.
class KyvPrintWorkingDirectoryOutputListener {
  public:
    virtual ~KyvPrintWorkingDirectoryOutputListener() = default;
    virtual void on_text(const std::wstring& /*text*/) {}
};

}  // namespace kyv::evt::pwd

namespace kyv::_mod {

// Hands the driver's events to a program's KyvPrintWorkingDirectoryEventListener, each with a
// KyvPrintWorkingDirectoryEventAPI.
using KyvdrPrintWorkingDirectoryEventListenerAPI = ops::KyvdrrEventListenerAPI;

// A program's output listener in the printer's place: each text to it, then the empty line on standard output.
class KyvdrPrintWorkingDirectoryOutputListenerAPI final : public ops::TextPrinter {
  public:
    explicit KyvdrPrintWorkingDirectoryOutputListenerAPI(
        kyv::evt::pwd::KyvPrintWorkingDirectoryOutputListener& listener)
        : listener_(listener) {}
    void text(const std::wstring& text, bool /*ends_line*/) override { listener_.on_text(text); }
    void end(std::optional<std::uint16_t> exit_code) override;

  private:
    kyv::evt::pwd::KyvPrintWorkingDirectoryOutputListener& listener_;
};

}  // namespace kyv::_mod

namespace kyv::_spi {

// The records: the EXIT line. The statistics listeners are refused once the end point is built.
class KyvPrintWorkingDirectorySpiImpl final : public ops::KyvRemoteOperationSpiImpl {
  public:
    static constexpr std::wstring_view class_name = L"kyv::_spi::KyvPrintWorkingDirectorySpiImpl";

    KyvPrintWorkingDirectorySpiImpl(const command::KyvPrintWorkingDirectoryCommandProperties& properties,
                                    KyvRecordContext* context);

    // The run's operation part: the server, and the command properties' two flags as the option word.
    static ops::KyvnRemoteEndPoint::Request convert_properties(
        const command::KyvPrintWorkingDirectoryCommandProperties& properties);

    // A program's output listener, wrapped in the library's adapter; null gives back the printer. Refused once the
    // end point is built ("Transfer is already prepared."). The event listener's setter is the framework's
    // `set_event_listener` (a KyvPrintWorkingDirectoryEventListener).
    void set_output_listener(evt::pwd::KyvPrintWorkingDirectoryOutputListener* listener);
};

}  // namespace kyv::_spi

namespace kyv::command {

class KyvPrintWorkingDirectoryCommand final : public ops::KyvRemoteCommandOf<_spi::KyvPrintWorkingDirectorySpiImpl> {
  public:
    static constexpr std::wstring_view class_name = L"kyv::command::KyvPrintWorkingDirectoryCommand";

    // The properties are copied into the provider. The library not started: IvraIllegalStateException; bad
    // properties: IvraIllegalArgumentException.
    static std::unique_ptr<KyvPrintWorkingDirectoryCommand> create(
        const KyvPrintWorkingDirectoryCommandProperties& properties);

  private:
    friend class ops::KyvRemoteCommandOf<_spi::KyvPrintWorkingDirectorySpiImpl>;
    using KyvRemoteCommandOf::KyvRemoteCommandOf;
};

}  // namespace kyv::command

namespace kyv::ops::pwd {

// kpwd's command, from the properties its command line filled and its switches.
std::unique_ptr<command::KyvCommand> make_command(const command::KyvTransferCommandProperties& filled,
                                                  const KyvnRemoteEndPoint::Request& run);

}  // namespace kyv::ops::pwd
