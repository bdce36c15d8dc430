// The link operation in the library: the command that a program makes from its KyvLinkCommandProperties
// (kyv::_mod::KyvLibraryManager::create_link_command), and its provider with the link listeners' setters.
//
//   kyv::command::KyvLinkCommandProperties properties;
//   properties.set_remote_host(host, port);              // and the session settings
//   properties.operation_properties.sources.push_back(target);
//   properties.operation_properties.link_name = name;
//   auto command = kyv::_mod::KyvLibraryManager::create_link_command(properties);
//   command->spi().run();                                // then get_exit_status(), get_reason()
#pragma once

#include <memory>

#include "ops/framework/client_endpoint.h"
#include "ops/framework/operation_events.h"
#include "ops/framework/remote_spi.h"
#include "ops/link/link_operation.h"

namespace kyv::_mod {
// Hands the link driver's events to a program's KyvLinkEventListener; every entry's reason is 0.
using KyvdrLinkEventListenerAPI = ops::KyvdrrEventListenerAPI;
}  // namespace kyv::_mod

namespace kyv::_spi {

// The records: "TARGET %ls" for one source, "TARGET%u %ls" from two (numbered from 0), one "LINK_NAME/DIR" line, the
// result lines, then the EXIT line; a program's output listener takes all but the EXIT line. The exit status is
// kln's (KyvSpiUtility::exit_status_of_link). The statistics listeners are refused once the node is built.
class KyvLinkSpiImpl final : public ops::KyvRemoteOperationSpiImpl {
  public:
    static constexpr std::wstring_view class_name = L"kyv::_spi::KyvLinkSpiImpl";

    KyvLinkSpiImpl(const command::KyvLinkCommandProperties& properties, KyvRecordContext* context);

    // The event listener's setter is the framework's `set_event_listener` (a KyvLinkEventListener, which hears
    // reason 0 with every entry).
    // A program's output listener (null: the record's lines), before the node is built.
    void set_output_listener(ops::link::KyvLinkOutputListener* listener);
    // A program's answer whether a link may replace a file, in the console's place (null: the console).
    void set_confirmation_handler(ops::link::KyvLinkConfirmationHandler* handler);
    // The framework's forms of both, which take the driver's own records.
    using KyvRemoteOperationSpiImpl::set_confirmation_handler;
    using KyvRemoteOperationSpiImpl::set_output_listener;
};

}  // namespace kyv::_spi

namespace kyv::command {

// The base holds the provider as a KyvOperationSpi; `spi()` is the same object as a KyvLinkSpiImpl.
class KyvLinkCommand final : public ops::KyvRemoteCommandOf<_spi::KyvLinkSpiImpl> {
  public:
    static constexpr std::wstring_view class_name = L"kyv::command::KyvLinkCommand";

  private:
    friend class ops::KyvRemoteCommandOf<_spi::KyvLinkSpiImpl>;
    friend class _mod::KyvLibraryManager;
    using KyvRemoteCommandOf::KyvRemoteCommandOf;
};

}  // namespace kyv::command

namespace kyv::ops::link {

// kln's command, from the properties its command line filled and its sources, link name and switches.
std::unique_ptr<command::KyvCommand> make_command(const command::KyvTransferCommandProperties& filled,
                                                  const KyvnRemoteEndPoint::Request& run);

}  // namespace kyv::ops::link
