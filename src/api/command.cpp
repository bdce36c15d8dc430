/*
 * Creates transfer commands and passes their work to the provider each one owns. The general
 * factory looks only at which host names are set, then hands the provider to the factory of the
 * matching kind. Creation does not enter a command in the library's registry, but destruction
 * always removes it.
 */
#include "api/command.h"

#include "runtime/exception.h"

namespace kyv::command {

KyvCommand::~KyvCommand() {
    // Runs before provider_ is destroyed, so the registry drops the command while its provider
    // still exists.
    _mod::KyvLibraryManager::unregister_command(this);
}

void KyvCommand::abort(std::uint16_t reason) {
    if (!provider_) throw ivra::IvraIllegalStateException(std::wstring(class_name), L"The command has no provider.");
    provider_->abort(reason, _spi::KyvAbortOptionsSpi{});
}

_spi::KyvOperationSpi& KyvCommand::provider() const {
    // The transfer command's constructor fetches its provider through here, so creating one with a
    // null provider already throws.
    if (!provider_) throw ivra::IvraIllegalStateException(std::wstring(class_name), L"The command has no provider.");
    return *provider_;
}

std::unique_ptr<KyvTransferCommand> KyvTransferCommand::create_inst(const KyvTransferCommandProperties& properties,
                                                                    std::unique_ptr<_spi::KyvTransferSpi> provider) {
    const bool remote_source = !properties.settings.src_host.empty();
    const bool remote_destination = !properties.settings.dst_host.empty();
    if (remote_source && remote_destination) {
        throw ivra::IvraIllegalArgumentException(std::wstring(class_name),
                                                 L"The given parameters are not for any supported file transfer.");
    }
    // The kind names this host's role: with only src_host set it receives, so it is the responder.
    if (remote_source) return KyvTransferCommandResponder::create_inst(std::move(provider));
    if (remote_destination) return KyvTransferCommandInitiator::create_inst(std::move(provider));
    return KyvTransferCommandLocalLoopback::create_inst(std::move(provider));
}

std::unique_ptr<KyvTransferCommandInitiator> KyvTransferCommandInitiator::create_inst(
    std::unique_ptr<_spi::KyvTransferSpi> provider) {
    // The inherited constructor is protected, so std::make_unique could not call it.
    return std::unique_ptr<KyvTransferCommandInitiator>(new KyvTransferCommandInitiator(std::move(provider)));
}

std::unique_ptr<KyvTransferCommandResponder> KyvTransferCommandResponder::create_inst(
    std::unique_ptr<_spi::KyvTransferSpi> provider) {
    return std::unique_ptr<KyvTransferCommandResponder>(new KyvTransferCommandResponder(std::move(provider)));
}

std::unique_ptr<KyvTransferCommandLocalLoopback> KyvTransferCommandLocalLoopback::create_inst(
    std::unique_ptr<_spi::KyvTransferSpi> provider) {
    return std::unique_ptr<KyvTransferCommandLocalLoopback>(new KyvTransferCommandLocalLoopback(std::move(provider)));
}

}  // namespace kyv::command
