// What the client programs load into a command's properties beside KyvCommandProperties' own loaders (defined
// here, with the command line's types they read).
#pragma once

#include "api/properties.h"
#include "cli/common/command_options.h"
#include "cli/common/configuration.h"

namespace kyv {

// Eight times UdpTransportTargetThroughput, in bits per second; 2^63 - 1 when that does not fit.
std::uint64_t udp_target_throughput_bits(const KyvCLIClientConfigurationProperties& config);
// The user (KyvCommandProperties::load_user_from_cli), the password option else KYV_PASSWORD, the agent switches and
// the identity selector.
void load_credentials_from_cli(command::KyvTransferCommandProperties& properties,
                               const KyvCLIClientCommandProperties& cli);

}  // namespace kyv
