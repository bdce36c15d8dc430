#include "ops/list/list_command.h"

#include "ops/list/list_operation.h"

namespace kyv {

namespace _mod {

void KyvdrListRawOutputListenerAPI::end(std::optional<std::uint16_t> exit_code) {
    listener_.on_end();
    if (exit_code) {
        listener_.on_exit_code(*exit_code);
    } else {
        listener_.on_end_without_code();
    }
}

}  // namespace _mod

namespace _spi {

namespace {

// The run's operands and options, on the server that set_remote_host names.
ops::KyvnRemoteEndPoint::Request request_of(const command::KyvListRawCommandProperties& properties) {
    ops::KyvnRemoteEndPoint::Request request = ops::list::request_of(properties);
    request.host = properties.get_remote_host();
    request.port = properties.get_remote_port();
    return request;
}

}  // namespace

KyvListRawSpiImpl::KyvListRawSpiImpl(const command::KyvListRawCommandProperties& properties, KyvRecordContext* context)
    : KyvRemoteOperationSpiImpl(ops::list::operation(), class_name, properties, request_of(properties), context, {}) {}

void KyvListRawSpiImpl::set_responder_event_listener(evt::listraw::KyvListRawEventListener* listener) {
    set_event_listener(listener);
}

void KyvListRawSpiImpl::set_responder_output_listener(evt::listraw::KyvListRawOutputListener* listener) {
    const bool query = (option_word() & ops::list::query) != 0;
    set_text_output(listener ? std::make_unique<_mod::KyvdrListRawOutputListenerAPI>(*listener, query) : nullptr);
}

std::unique_ptr<KyvListRawSpiImpl> KyvSpiUtility::create_list_raw_spi(
    const command::KyvListRawCommandProperties& properties, KyvRecordContext* context) {
    return std::make_unique<KyvListRawSpiImpl>(properties, context);
}

}  // namespace _spi

namespace command {

std::unique_ptr<KyvListRawCommand> KyvListRawCommand::create(const KyvListRawCommandProperties& properties) {
    return registered<KyvListRawCommand>(
        _spi::KyvSpiUtility::create_list_raw_spi(properties, KyvLibrary::record_context()));
}

}  // namespace command

namespace ops::list {

std::unique_ptr<command::KyvCommand> make_command(const command::KyvTransferCommandProperties& filled,
                                                  const KyvnRemoteEndPoint::Request& run) {
    auto properties = command::KyvListRawCommandProperties::create();
    filled.copy_common_to(*properties);
    _prop::KyvListRawProperties& list = properties->operation_properties;
    list.paths = run.operands;
    list.query_flag = (run.option_word & query) != 0;
    if (const auto found = run.values.find(L"cmd-options"); found != run.values.end()) {
        list.options_text = found->second;
    }
    return command::KyvListRawCommand::create(*properties);
}

}  // namespace ops::list

}  // namespace kyv
