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
class KyvPrintWorkingDirectoryCommandProperties final
    : public ops::KyvOperationCommandProperties<KyvPrintWorkingDirectoryCommandProperties,
                                                _prop::KyvPrintWorkingDirectoryProperties,
                                                _prop::KyvPrintWorkingDirectoryCommandFields> {
  public:
    static constexpr std::wstring_view class_name = L"kyv::command::KyvPrintWorkingDirectoryCommandProperties";
    KyvPrintWorkingDirectoryCommandProperties() = default;
    KyvPrintWorkingDirectoryCommandProperties(const KyvPrintWorkingDirectoryCommandProperties&) = default;
    ~KyvPrintWorkingDirectoryCommandProperties() override = default;
};
}  // namespace kyv::command

namespace kyv::ops::pwd {

// Option-word bits.
inline constexpr std::uint32_t physical = 0x1;
inline constexpr std::uint32_t logical = 0x2;

const ClientOperation& operation();

// The run's option word that the command properties' two bytes give.
KyvnRemoteEndPoint::Request request_of(const command::KyvPrintWorkingDirectoryCommandProperties& properties);

// Once the server's input ended, the driver prints one empty line on standard output, whoever took the texts.
void print_end();

}  // namespace kyv::ops::pwd
