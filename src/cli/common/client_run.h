// What the transfer programs do around the library: start and stop it with the application log and the recording
// context, run one transfer attempt through a command, and the two listeners of every attempt (the last
// connection's host and port; the user name and pass phrase typed during an attempt, kept for the retries).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "api/events.h"
#include "api/properties.h"
#include "api/record_context.h"
#include "cli/common/command_options.h"
#include "cli/common/configuration.h"
#include "cli/common/program.h"
#include "cli/common/reports.h"

namespace kyv::program {

// The library's start from the program's configuration and options.
struct LibraryStart {
    const KyvCLIClientConfigurationProperties* config = nullptr;
    const KyvCLIClientCommandProperties* cli = nullptr;
    std::wstring resume_file;  // checked against the record file in use
    // The copy program bounds the send window of bonded connections by ChannelBondingFilterOutboundCapacity.
    bool bonding_capacity = false;
};

// Loads the configuration files that the options name into `config`, as `program`'s configuration. 0, or the
// status to exit with once the reason is printed: configuration for a refused file, setup for one not read.
std::uint8_t load_configuration_files(KyvCLIClientConfigurationProperties& config, std::wstring_view program,
                                      const KyvCLIClientCommandProperties& cli);
// --config-test, then --system-info and --run-host-benchmark: the report, then the end of the process. A request
// that is refused (an unknown benchmark category) is reported; the result is then the status to exit with, else 0.
std::uint8_t answer_report_options(const KyvCLIClientCommandProperties& cli,
                                   const KyvCLIClientConfigurationProperties& config, const ProgramIdentity& identity);

// Starts the library; on failure prints "runtime setup failed" with the reason and returns false. A resume file
// that is the record file this run would write is refused the same way, before anything is truncated.
bool start_library(const LibraryStart& start);
// "%ls: %ls" through the transfer log when one exists (standard error and its file), else on standard error.
void transfer_error(const std::wstring& text);
// Refuses a resume file that is the record file this run writes (any spelling of the same path).
void check_resume_file(const std::wstring& resume_file, const std::wstring& record_file);
// Deletes the recording context (once) and stops the library.
void stop_library();
// The record file that a run of these options writes: the --kyv-out file, the run's own file in multi-run mode,
// else "_kyv.out". Ask while the library runs.
std::wstring record_file_in_use(const KyvCLIClientCommandProperties& cli);

// Keeps the host and port of the last connection attempt, and why it failed; with `report_failures` it prints the
// lines of a failed connect (as ksync does).
class ConnectionListener : public evt::session::KyvConnectionEventListener {
  public:
    explicit ConnectionListener(bool report_failures) : report_failures_(report_failures) {}
    void on_resolution_failed(const evt::session::KyvConnectionEvent& event) override;
    void on_socket_creating(const evt::session::KyvConnectionEvent& event) override { keep(event); }
    void on_connecting(const evt::session::KyvConnectionEvent& event) override { keep(event); }
    void on_connect_failed(const evt::session::KyvConnectionEvent& event) override;
    std::wstring host() const;
    std::uint16_t port() const;
    // The end of the summary line of a failed connection (reason 0xB001 or 0xB002): ": Server busy", else what the
    // last attempt met (": Name or service not known", ": Connection timed out", a refused certificate ...), else
    // ": Connection refused".
    std::wstring ending(std::uint16_t reason) const;

  private:
    void keep(const evt::session::KyvConnectionEvent& event);
    mutable std::mutex mutex_;  // guards host_, port_ and failure_
    std::wstring host_;
    std::uint16_t port_ = 0;
    std::wstring failure_;
    bool report_failures_;
};

// Stores the user name and pass phrase that the user typed into the properties, so that a retry does not ask
// again. Only while retries are enabled.
class CredentialKeeper : public evt::session::KyvAuthenticationEventListener {
  public:
    CredentialKeeper(command::KyvTransferCommandProperties* properties, bool retries, std::wstring_view option)
        : properties_(properties), retries_(retries), option_(option) {}
    void on_completed(const evt::session::KyvAuthenticationEvent& event) override;

  private:
    std::mutex mutex_;
    command::KyvTransferCommandProperties* properties_;
    bool retries_;
    std::wstring_view option_;  // "auto-rerun" or "auto-resume", for the log
};

// One attempt: the provider and command of the properties' kind, registered, with both listeners, run to its end.
// The failure texts are printed here ("application setup failed ...", "application unexpectedly stopped").
Outcome run_attempt(const command::KyvTransferCommandProperties& properties, ConnectionListener& connection,
                    CredentialKeeper& credentials);

}  // namespace kyv::program
