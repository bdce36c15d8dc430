// The loaders that copy the client command line and configuration into a transfer command's properties, in the
// order the programs call them: rates and identity files from the configuration, then transport and user from the
// command line (which take precedence).
#pragma once

#include "api/properties.h"
#include "cli/common/command_options.h"
#include "cli/common/configuration.h"

namespace kyv {

// The four rate keys (bytes per second) lower the session's bit rates; a key of 2^63 bits or more means no limit.
// The UDP protocol's target throughput is set to eight times its key.
void load_rates_from_config(command::KyvTransferCommandProperties& properties,
                            const KyvCLIClientConfigurationProperties& config);
// Eight times UdpTransportTargetThroughput, in bits per second; 2^63 - 1 when that does not fit.
std::uint64_t udp_target_throughput_bits(const KyvCLIClientConfigurationProperties& config);
// Appends each configured IdentityFile not yet listed (exact text).
void load_identity_files_from_cli(command::KyvTransferCommandProperties& properties,
                                  const KyvCLIClientConfigurationProperties& config);
// The user option, else USER, else LOGNAME.
void load_user_from_cli(command::KyvTransferCommandProperties& properties, const KyvCLIClientCommandProperties& cli);
// The user (load_user_from_cli), the password option else KYV_PASSWORD, the agent switches and the identity
// selector.
void load_credentials_from_cli(command::KyvTransferCommandProperties& properties,
                               const KyvCLIClientCommandProperties& cli);
// The UDP protocol when its option is given, else WebSocket (--wss, --ws), else KYV_PROTO when --tcp is absent
// ("zulk", "wss", "ws"), else TCP.
void load_transport_from_cli(command::KyvTransferCommandProperties& properties,
                             const KyvCLIClientCommandProperties& cli);

}  // namespace kyv
