// The remove operation in the library: the command that a program makes from its KyvRemoveCommandProperties
// (kyv::_mod::KyvLibraryManager::create_remove_command), and its provider with the remove listeners' setters.
//
//   kyv::command::KyvRemoveCommandProperties properties;
//   properties.set_remote_host(host, port);              // and the session settings
//   properties.operation_properties.targets.push_back(path);
//   auto command = kyv::_mod::KyvLibraryManager::create_remove_command(properties);
//   command->spi().set_output_listener(&listener);       // a KyvRemoveOutputListener
//   command->spi().run();                                // then get_exit_status(), get_reason()
#pragma once

#include <memory>

#include "ops/framework/client_endpoint.h"
#include "ops/framework/operation_events.h"
#include "ops/framework/remote_spi.h"
#include "ops/remove/remove_operation.h"

namespace kyv::_mod {
// Hands the remove driver's events to a program's KyvRemoveEventListener.
using KyvdrrEventListenerAPI = ops::KyvdrrEventListenerAPI;
}  // namespace kyv::_mod

namespace kyv::_spi {

// The records: "TARGET %ls" for one target, "TARGET%u %ls" from two (numbered from 0), the result lines, then the
// EXIT line; a program's output listener takes the TARGET and result lines. The statistics listeners are refused once
// the node is built.
class KyvRemoveSpiImpl final : public ops::KyvRemoteOperationSpiImpl {
  public:
    static constexpr std::wstring_view class_name = L"kyv::_spi::KyvRemoveSpiImpl";

    KyvRemoveSpiImpl(const command::KyvRemoveCommandProperties& properties, KyvRecordContext* context);

    // The event listener's setter is the framework's `set_event_listener` (a KyvRemoveEventListener).
    // A program's output listener (null: the record's lines), before the node is built.
    void set_output_listener(ops::remove::KyvRemoveOutputListener* listener);
    // A program's answers in the console's place (null: the console).
    void set_confirmation_handler(ops::remove::KyvRemoveConfirmationHandler* handler);
    // The framework's forms of both, which take the driver's own records.
    using KyvRemoteOperationSpiImpl::set_confirmation_handler;
    using KyvRemoteOperationSpiImpl::set_output_listener;
};

}  // namespace kyv::_spi

namespace kyv::command {

// The base holds the provider as a KyvOperationSpi; `spi()` is the same object as a KyvRemoveSpiImpl.
class KyvRemoveCommand final : public ops::KyvRemoteCommandOf<_spi::KyvRemoveSpiImpl> {
  public:
    static constexpr std::wstring_view class_name = L"kyv::command::KyvRemoveCommand";

  private:
    friend class ops::KyvRemoteCommandOf<_spi::KyvRemoveSpiImpl>;
    friend class _mod::KyvLibraryManager;
    using KyvRemoteCommandOf::KyvRemoteCommandOf;
};

}  // namespace kyv::command

namespace kyv::ops::remove {

// krm's command, from the properties its command line filled and its targets and switches.
std::unique_ptr<command::KyvCommand> make_command(const command::KyvTransferCommandProperties& filled,
                                                  const KyvnRemoteEndPoint::Request& run);

}  // namespace kyv::ops::remove
