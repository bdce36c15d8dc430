// The one skeleton of the transfer programs. run() takes the same steps in the same order for each of them:
//
//   program path, terminal logger (no application log until the library sets one up) -> options -> --help,
//   --version, --show-config-options -> --quiet -> configuration files -> library -> operands -> --config-test,
//   --system-info, --run-host-benchmark -> the program's own checks -> the transfer command's properties ->
//   signal handlers -> the run with its automatic retries -> the library stopped -> the exit code
//
// A program supplies what differs through the hooks. Every refusal before the run ends the process through
// exit_before_run().
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api/properties.h"
#include "cli/common/client_run.h"
#include "cli/common/command_options.h"
#include "cli/common/configuration.h"
#include "cli/common/program.h"
#include "cli/common/reports.h"

namespace ivra {
class IvraException;
}

namespace kyv::program {

class TransferProgram {
  public:
    // `name` is the program path without an argument vector, the log owner and the name of the configuration.
    TransferProgram(std::wstring_view name, const ProgramIdentity& identity) : name_(name), identity_(identity) {}
    TransferProgram(const TransferProgram&) = delete;
    TransferProgram& operator=(const TransferProgram&) = delete;
    virtual ~TransferProgram() = default;

    // From the command line to the exit code.
    int run(int argc, wchar_t** argv);

  protected:
    // Ends the process with a status before a run exists; by default the status is the exit code.
    [[noreturn]] virtual void exit_before_run(std::uint8_t status);
    // The options and the configuration, each made on its first use.
    virtual KyvCLIClientCommandProperties& cli() = 0;
    virtual KyvCLIClientConfigurationProperties& config() = 0;
    // Reads the options into cli(); a refusal ends the process.
    virtual void read_options(int argc, wchar_t** argv) = 0;
    virtual std::wstring usage_text() = 0;
    virtual std::vector<std::wstring> key_names() = 0;
    virtual bool quiet() = 0;
    virtual LibraryStart library_start() = 0;
    // The operands from `first` on, and whatever else names the sources, into cli().
    virtual void read_operands(int argc, wchar_t** argv, int first) = 0;
    // The checks that follow the reports: the count of operands, options that exclude each other, the
    // configuration they need.
    virtual void check(int operands) = 0;
    // The transfer command's properties from the configuration and the options; refusals are exceptions.
    virtual void fill_properties(command::KyvTransferCommandProperties& properties) = 0;
    // The automatic retries; the option's name also goes to the credential log without its dashes.
    virtual RetryPolicy retry_policy() = 0;
    virtual ConnectionListener& connection() = 0;
    // Readies the next attempt once the library has stopped: sets `record` (the failed attempt's record file)
    // aside and starts the library again. False when it cannot.
    virtual bool restart(const std::wstring& record, command::KyvTransferCommandProperties& properties) = 0;
    // Called with the run's outcome while the library still runs.
    virtual void report(const Outcome&) {}
    // The exit code of the run's outcome, once the library has stopped.
    virtual int exit_code(const Outcome& outcome) = 0;

    // A refusal of the steps after the library start: printed, logged at INFO, then the exit.
    [[noreturn]] void fail(std::wstring_view text, std::uint8_t status);
    [[noreturn]] void fail_with(std::wstring_view text, const ivra::IvraException& cause, std::uint8_t status);
    // Every operand from `first` on through add_source, the last one through set_destination; a refusal ends
    // the process.
    void read_paths(int argc, wchar_t** argv, int first, const std::function<void(const wchar_t*)>& add_source,
                    const std::function<void(const wchar_t*)>& set_destination);
    std::wstring_view name() const noexcept { return name_; }

  private:
    int run_steps(int argc, wchar_t** argv);
    [[noreturn]] void leave(std::uint8_t status);

    const std::wstring_view name_;
    const ProgramIdentity& identity_;
};

}  // namespace kyv::program
