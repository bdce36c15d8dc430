// The one entry of every remote-operation program: options, reports, configuration, library start, operands and
// their host, the command properties, the run on the end point, the record lines and the final summary line. An
// operation's program passes its description and gets the exit code.
//
//   181 usage and bad operands, 182 configuration, 189 other failures before the run, 201 library start;
//   after a run its status: 0, 71, 72, 73, 79, 90, 91, 99, and what the operation adds.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "api/command.h"
#include "cli/common/command_options.h"
#include "cli/common/configuration.h"
#include "cli/common/path_operand.h"
#include "ops/framework/client_endpoint.h"
#include "ops/framework/remote_operation.h"

namespace kyv::ops {

class KyvCLIRemoteCommandProperties : public KyvCLIClientCommandProperties {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::_cli::KyvCLIRemoteCommandProperties";

    explicit KyvCLIRemoteCommandProperties(const ClientOperation& operation);

    // The operation's switches ("force", "-i" ...), host and port, no-disk-I/O, then the common options. A missing
    // argument: IvraNullPointerException; a bad value or an unknown name: IvraIllegalArgumentException.
    void set_option(std::wstring_view name, const wchar_t* value);
    bool flag(std::wstring_view name) const;
    std::uint32_t option_word() const;
    std::wstring print_options(std::wstring_view diagnostic_log, std::wstring_view stat_log_option) const override;

    std::map<std::wstring, bool, std::less<>> switches;
    std::optional<std::wstring> host;
    std::optional<std::uint16_t> port;
    std::optional<std::pair<std::uint32_t, std::uint64_t>> no_diskio;  // number of files, file size
    std::unique_ptr<KyvUnicastPathList> targets = KyvUnicastPathList::create();
    std::unique_ptr<TargetFilePath> destination;  // the last operand, for an operation that has a destination
    std::map<std::wstring, std::wstring> values;  // the operation's options with a value

  private:
    const ClientOperation& operation_;
    std::uint32_t word_ = 0;
    std::uint32_t given_bits_ = 0;  // the bits of the switches given, and of the rivals they clear
};

class KyvCLIRemoteConfigurationProperties : public KyvCLIClientConfigurationProperties {
  public:
    // The common keys and Include; any other key: code 52.
    void set_key(const std::wstring& key, std::span<const std::wstring> values) override;
};

// Makes an operation's command from the command properties that the program filled and the run's operands and
// options; its refusal of the properties is an IvraIllegalArgumentException.
using RemoteCommandMaker = std::function<std::unique_ptr<command::KyvCommand>(
    const command::KyvTransferCommandProperties& filled, const KyvnRemoteEndPoint::Request& run)>;

// `make` makes the operation's own command; none: the framework's command over `operation`.
int remote_main(const ClientOperation& operation, int argc, wchar_t** argv, const RemoteCommandMaker& make = {});

// The question on the console (the terminal, else standard output) and a whole line of answer from standard
// input: yes when it begins with "y" or "Y". End of input and a stop signal are no.
bool ask_on_console(const std::wstring& question);

}  // namespace kyv::ops
