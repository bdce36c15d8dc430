// The common configuration keys into a transfer command's properties, as every transfer program copies them:
// rates, encodings, digests and ciphers, sizes, file locking, login and certificate switches, statistics logs,
// the UDP and WebSocket transports and the TCP settings.
#pragma once

#include <string_view>

#include "api/properties.h"
#include "cli/common/configuration.h"

namespace kyv {

// An unknown encoding, digest, cipher or host-key word: IvraIllegalStateException owned by `owner`.
void copy_common_configuration(const KyvCLIClientConfigurationProperties& config,
                               command::KyvTransferCommandProperties& properties, std::wstring_view owner);

}  // namespace kyv
