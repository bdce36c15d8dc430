#include "ops/pwd/pwd_command.h"

#include "ops/pwd/pwd_operation.h"

namespace kyv {

namespace _mod {

void KyvdrPrintWorkingDirectoryOutputListenerAPI::end(std::optional<std::uint16_t>) {
    ops::pwd::print_end();
}

}  // namespace _mod

namespace _spi {

ops::KyvnRemoteEndPoint::Request KyvPrintWorkingDirectorySpiImpl::convert_properties(
    const command::KyvPrintWorkingDirectoryCommandProperties& properties) {
    ops::KyvnRemoteEndPoint::Request request = ops::pwd::request_of(properties);
    request.host = properties.get_remote_host();
    request.port = properties.get_remote_port();
    return request;
}

KyvPrintWorkingDirectorySpiImpl::KyvPrintWorkingDirectorySpiImpl(
    const command::KyvPrintWorkingDirectoryCommandProperties& properties, KyvRecordContext* context)
    : KyvRemoteOperationSpiImpl(ops::pwd::operation(), class_name, properties, convert_properties(properties), context,
                                L"Already session is connected. So giving application statistics listener is "
                                L"ignored.") {}

void KyvPrintWorkingDirectorySpiImpl::set_output_listener(evt::pwd::KyvPrintWorkingDirectoryOutputListener* listener) {
    set_text_output(listener ? std::make_unique<_mod::KyvdrPrintWorkingDirectoryOutputListenerAPI>(*listener)
                             : nullptr);
}

std::unique_ptr<KyvPrintWorkingDirectorySpiImpl> KyvSpiUtility::create_print_working_directory_spi(
    const command::KyvPrintWorkingDirectoryCommandProperties& properties, KyvRecordContext* context) {
    return std::make_unique<KyvPrintWorkingDirectorySpiImpl>(properties, context);
}

}  // namespace _spi

namespace command {

std::unique_ptr<KyvPrintWorkingDirectoryCommand> KyvPrintWorkingDirectoryCommand::create(
    const KyvPrintWorkingDirectoryCommandProperties& properties) {
    return registered<KyvPrintWorkingDirectoryCommand>(
        _spi::KyvSpiUtility::create_print_working_directory_spi(properties, KyvLibrary::record_context()));
}

}  // namespace command

namespace ops::pwd {

std::unique_ptr<command::KyvCommand> make_command(const command::KyvTransferCommandProperties& filled,
                                                  const KyvnRemoteEndPoint::Request& run) {
    auto properties = command::KyvPrintWorkingDirectoryCommandProperties::create();
    filled.copy_common_to(*properties);
    properties->logical = (run.option_word & logical) != 0 ? 1 : 0;
    properties->physical = (run.option_word & physical) != 0 ? 1 : 0;
    return command::KyvPrintWorkingDirectoryCommand::create(*properties);
}

}  // namespace ops::pwd

}  // namespace kyv
