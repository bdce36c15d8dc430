// The node settings of a transfer, made from its command properties when the provider is created: the settings are
// copied whole, then the library's codes become the node's words and names, the modes are checked, the compatible
// log is installed and the recording context opens the record file. When resuming, the header of the previous
// record must name the same sources and destination.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/library.h"
#include "api/properties.h"
#include "driver/transfer/common/output_record.h"

namespace kyv::_spi {

struct NodeSetup {
    KyvnInitiatorTransferProperties node;
    std::unique_ptr<driver::transfer::KyvdTransferOutputParser> resume_reader;  // when resuming
    bool compatible_log = false;                                                // the compatible logger is installed
};

// Bad properties: IvraIllegalArgumentException ("Neither file transfer nor local copy.", "Unknown copy mode.",
// ...), owner "kyv::_spi::KyvTransferSpiImpl".
void setup_node_properties(const command::KyvTransferCommandProperties& properties, KyvRecordContext* context,
                           NodeSetup& setup);
// The session settings of any command into the node: transport, transport character encodings, digest and crypt
// methods by name. An unknown code: IvraIllegalArgumentException ("Unknown transport protocol.", "Unknown transport
// character encoding.", "Unknown digest method.", "Unknown crypt method.") owned by `refusal_owner`.
void convert_session_settings(const command::KyvCommandProperties& properties, KyvnInitiatorTransferProperties& node,
                              std::wstring_view refusal_owner);
// The node settings of a remote operation: the settings copied whole, the session's converted, the record file
// opened. No recording context: IvraIllegalStateException owned by `refusal_owner`.
void setup_remote_node_properties(const command::KyvCommandProperties& properties, KyvRecordContext* context,
                                  NodeSetup& setup, std::wstring_view refusal_owner);
// The compatible log's categories: the -v count, stats, progress and the --info words.
std::wstring compatible_info_text(const command::KyvTransferCommandProperties& properties);

// Checks the previous record's header against the node's sources and destination; a mismatch is logged and raises
// IvraIllegalArgumentException.
void load_resume_info(NodeSetup& setup);
bool check_source_header(driver::transfer::KyvdTransferOutputParser& reader, std::uint32_t index,
                         const std::wstring& label);
bool check_destination_header(driver::transfer::KyvdTransferOutputParser& reader, const std::wstring& label);
// Headers after the destination: only repetitions of the checked sources and of the destination (its path).
bool check_no_more_headers(driver::transfer::KyvdTransferOutputParser& reader,
                           const std::vector<std::wstring>& source_labels, const std::wstring& destination_path);

}  // namespace kyv::_spi
