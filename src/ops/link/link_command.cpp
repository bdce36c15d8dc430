#include "ops/link/link_command.h"

#include "ops/framework/run_record.h"

namespace kyv {

namespace _spi {

namespace {

// The run's sources, link name and switches, on the server that set_remote_host names.
ops::KyvnRemoteEndPoint::Request request_of(const command::KyvLinkCommandProperties& properties) {
    ops::KyvnRemoteEndPoint::Request request = ops::link::request_of(properties);
    request.host = properties.get_remote_host();
    request.port = properties.get_remote_port();
    return request;
}

}  // namespace

KyvLinkSpiImpl::KyvLinkSpiImpl(const command::KyvLinkCommandProperties& properties, KyvRecordContext* context)
    : KyvRemoteOperationSpiImpl(ops::link::operation(), class_name, properties, request_of(properties), context,
                                L"Already session is connected. So giving application statistics listener is "
                                L"ignored.") {}

void KyvLinkSpiImpl::set_output_listener(ops::link::KyvLinkOutputListener* listener) {
    set_output_adapter(listener ? std::make_unique<_mod::KyvdrLinkOutputListenerAPI>(*listener) : nullptr);
}

void KyvLinkSpiImpl::set_confirmation_handler(ops::link::KyvLinkConfirmationHandler* handler) {
    if (handler == nullptr) {
        set_confirmation_event_handler(nullptr);
        return;
    }
    set_confirmation_event_handler(std::make_unique<ops::KyvdrInteractiveConfirmationBridge>(
        std::make_unique<_mod::KyvdrLinkConfirmationEventHandlerAPI>(*handler),
        [link_name = request().destination](const ops::KyvdrConfirmationEvent& event) {
            return std::make_unique<ops::link::KyvdrLinkConfirmationEvent>(event.item, link_name);
        }));
}

std::unique_ptr<KyvLinkSpiImpl> KyvSpiUtility::create_link_spi(const command::KyvLinkCommandProperties& properties,
                                                               KyvRecordContext* context) {
    return std::make_unique<KyvLinkSpiImpl>(properties, context);
}

std::uint8_t KyvSpiUtility::exit_status_of_link(std::uint16_t reason) noexcept {
    return ops::link::exit_status(reason).value_or(ops::exit_status_of(reason));
}

}  // namespace _spi

namespace _mod {

std::unique_ptr<command::KyvLinkCommand> KyvLibraryManager::create_link_command(
    const command::KyvLinkCommandProperties& properties) {
    return command::KyvLinkCommand::registered<command::KyvLinkCommand>(
        _spi::KyvSpiUtility::create_link_spi(properties, KyvLibrary::record_context()));
}

}  // namespace _mod

namespace ops::link {

std::unique_ptr<command::KyvCommand> make_command(const command::KyvTransferCommandProperties& filled,
                                                  const KyvnRemoteEndPoint::Request& run) {
    command::KyvLinkCommandProperties properties;
    filled.copy_common_to(properties);
    _prop::KyvLinkProperties& link = properties.operation_properties;
    link.sources = run.operands;
    link.link_name = run.destination;
    const auto on = [&](std::uint32_t bit) -> std::uint8_t { return (run.option_word & bit) != 0 ? 1 : 0; };
    link.force = on(force);
    link.interactive = on(interactive);
    link.no_dereference = on(no_dereference);
    link.symbolic = on(symbolic);
    link.logical = on(logical);
    link.physical = on(physical);
    link.symlink_target_expand_relative = on(expand_relative);
    link.symlink_target_accept_expand_relative = on(accept_expand_relative);
    return _mod::KyvLibraryManager::create_link_command(properties);
}

}  // namespace ops::link

}  // namespace kyv
