// Commands: the public handle of one operation. A command owns its provider; the library's registry holds the live
// commands so that the last finalize can abort and delete what is left. A transfer command comes in three kinds,
// chosen by which side is remote; all work goes to the provider.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "api/spi.h"

namespace kyv::command {

class KyvCommand {
  public:
    static constexpr std::wstring_view class_name = L"kyv::command::KyvCommand";

    virtual ~KyvCommand();
    KyvCommand(const KyvCommand&) = delete;
    KyvCommand& operator=(const KyvCommand&) = delete;

    // Stops the running command's drivers and waits for them; before the node exists it does nothing. May come
    // from another thread while the provider runs. No provider: IvraIllegalStateException.
    void abort(std::uint16_t reason);
    _spi::KyvOperationSpi& provider() const;

  protected:
    explicit KyvCommand(std::unique_ptr<_spi::KyvOperationSpi> provider) : provider_(std::move(provider)) {}

  private:
    std::unique_ptr<_spi::KyvOperationSpi> provider_;
};

class KyvTransferCommand : public KyvCommand {
  public:
    static constexpr std::wstring_view class_name = L"kyv::command::KyvTransferCommand";

    // The kind for the properties' hosts: a remote source a responder, a remote destination an initiator, neither
    // a local loopback. Both: IvraIllegalArgumentException "The given parameters are not for any supported file
    // transfer.". The command takes the provider over.
    static std::unique_ptr<KyvTransferCommand> create_inst(const KyvTransferCommandProperties& properties,
                                                           std::unique_ptr<_spi::KyvTransferSpi> provider);
    _spi::KyvTransferSpi& transfer() const { return *transfer_; }

  protected:
    explicit KyvTransferCommand(std::unique_ptr<_spi::KyvTransferSpi> provider)
        : KyvCommand(std::move(provider)), transfer_(static_cast<_spi::KyvTransferSpi*>(&this->provider())) {}

  private:
    _spi::KyvTransferSpi* transfer_;
};

// This host sends to a remote destination.
class KyvTransferCommandInitiator final : public KyvTransferCommand {
  public:
    static std::unique_ptr<KyvTransferCommandInitiator> create_inst(std::unique_ptr<_spi::KyvTransferSpi> provider);

  private:
    using KyvTransferCommand::KyvTransferCommand;
};

// This host receives from a remote source.
class KyvTransferCommandResponder final : public KyvTransferCommand {
  public:
    static std::unique_ptr<KyvTransferCommandResponder> create_inst(std::unique_ptr<_spi::KyvTransferSpi> provider);

  private:
    using KyvTransferCommand::KyvTransferCommand;
};

// Both ends in this process: a local copy.
class KyvTransferCommandLocalLoopback final : public KyvTransferCommand {
  public:
    static std::unique_ptr<KyvTransferCommandLocalLoopback> create_inst(std::unique_ptr<_spi::KyvTransferSpi> provider);

  private:
    using KyvTransferCommand::KyvTransferCommand;
};

}  // namespace kyv::command
