// kyv's command line into the transfer command's properties, after the configuration.
#pragma once

#include "api/properties.h"
#include "cli/kyv/copy_options.h"

namespace kyv::kyvcopy {

// Refusals: IvraIllegalArgumentException (input), IvraIllegalStateException (internal).
void copy_to_command_properties(const KyvCLITransferCommandProperties& cli,
                                command::KyvTransferCommandProperties& properties);
// The resume input of the next attempt, with the integrity check the options ask for.
void set_resume_file(const KyvCLITransferCommandProperties& cli, command::KyvTransferCommandProperties& properties,
                     const std::wstring& path);

}  // namespace kyv::kyvcopy
