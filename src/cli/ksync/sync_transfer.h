// From ksync's configuration and command line into the transfer command's properties: the configuration first,
// then the options, so that the command line wins wherever both set a field.
#pragma once

#include "api/properties.h"
#include "cli/ksync/sync_configuration.h"
#include "cli/ksync/sync_options.h"

namespace kyv::ksync {

// Refusals: IvraIllegalStateException (an unknown encoding, digest, cipher or host-key word).
void load_transfer_configuration(const KyvCLISynchronizeConfigurationProperties& config,
                                 command::KyvTransferCommandProperties& properties);
// Refusals of the command line: IvraIllegalArgumentException; the properties are then partly filled.
void load_transfer_properties(const KyvCLISynchronizeCommandProperties& cli,
                              command::KyvTransferCommandProperties& properties);

}  // namespace kyv::ksync
