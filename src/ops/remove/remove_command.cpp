#include "ops/remove/remove_command.h"

namespace kyv {

namespace _spi {

namespace {

// The run's targets and switches, on the server that set_remote_host names.
ops::KyvnRemoteEndPoint::Request request_of(const command::KyvRemoveCommandProperties& properties) {
    ops::KyvnRemoteEndPoint::Request request = ops::remove::request_of(properties);
    request.host = properties.get_remote_host();
    request.port = properties.get_remote_port();
    return request;
}

}  // namespace

KyvRemoveSpiImpl::KyvRemoveSpiImpl(const command::KyvRemoveCommandProperties& properties, KyvRecordContext* context)
    : KyvRemoteOperationSpiImpl(ops::remove::operation(), class_name, properties, request_of(properties), context,
                                L"Already session is connected. So giving application statistics listener is "
                                L"ignored.") {}

void KyvRemoveSpiImpl::set_output_listener(ops::remove::KyvRemoveOutputListener* listener) {
    set_output_adapter(listener ? std::make_unique<_mod::KyvdrRemoveOutputListenerAPI>(*listener) : nullptr);
}

void KyvRemoveSpiImpl::set_confirmation_handler(ops::remove::KyvRemoveConfirmationHandler* handler) {
    if (handler == nullptr) {
        set_confirmation_event_handler(nullptr);
        return;
    }
    set_confirmation_event_handler(std::make_unique<ops::KyvdrInteractiveConfirmationBridge>(
        std::make_unique<_mod::KyvdrrRemoveConfirmationEventAPIHandler>(*handler),
        [](const ops::KyvdrConfirmationEvent& event) {
            return std::make_unique<ops::remove::KyvdrRemoveConfirmationEvent>(event.item);
        }));
}

std::unique_ptr<KyvRemoveSpiImpl> KyvSpiUtility::create_remove_spi(
    const command::KyvRemoveCommandProperties& properties, KyvRecordContext* context) {
    return std::make_unique<KyvRemoveSpiImpl>(properties, context);
}

}  // namespace _spi

namespace _mod {

std::unique_ptr<command::KyvRemoveCommand> KyvLibraryManager::create_remove_command(
    const command::KyvRemoveCommandProperties& properties) {
    return command::KyvRemoveCommand::registered<command::KyvRemoveCommand>(
        _spi::KyvSpiUtility::create_remove_spi(properties, KyvLibrary::record_context()));
}

}  // namespace _mod

namespace ops::remove {

std::unique_ptr<command::KyvCommand> make_command(const command::KyvTransferCommandProperties& filled,
                                                  const KyvnRemoteEndPoint::Request& run) {
    command::KyvRemoveCommandProperties properties;
    filled.copy_common_to(properties);
    _prop::KyvRemoveProperties& remove = properties.operation_properties;
    remove.targets = run.operands;
    const auto on = [&](std::uint32_t bit) -> std::uint8_t { return (run.option_word & bit) != 0 ? 1 : 0; };
    remove.force = on(force);
    remove.recursive = on(recursive);
    remove.dir = on(del_empty_dir);
    remove.interactive = on(prompt_every);
    remove.interactive_once = on(prompt_once);
    return _mod::KyvLibraryManager::create_remove_command(properties);
}

}  // namespace ops::remove

}  // namespace kyv
