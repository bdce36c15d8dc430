// The common configuration keys into a transfer command's properties, as every transfer program copies them:
// rates, encodings, digests and ciphers, sizes, file locking, login and certificate switches, statistics logs,
// the UDP and WebSocket transports; and, for the transfer programs only, the TCP and secondary-channel tuning.
#pragma once

#include <string_view>

#include "api/properties.h"
#include "cli/common/configuration.h"

namespace kyv {

// An unknown encoding, digest, cipher or host-key word: IvraIllegalStateException owned by `owner`.
void copy_common_configuration(const KyvCLIClientConfigurationProperties& config,
                               command::KyvTransferCommandProperties& properties, std::wstring_view owner);
// TcpTransportCongestionControl, TcpTransportSocketSendBuffer and SecondaryChannelConcurrentStartInterval, which
// the transfer programs pass on and the remote operations leave at the library's defaults.
void copy_transport_tuning(const KyvCLIClientConfigurationProperties& config,
                           command::KyvTransferCommandProperties& properties);

}  // namespace kyv
