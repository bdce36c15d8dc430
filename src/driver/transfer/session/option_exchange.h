// The transfer options as they travel in the OperationExtraOptions entries of a Request and a Response.
//
// One table lists every option that travels: where it lies (an option word W0..W15 or a flag-word field), its bit,
// which message carries it and the option it sets. Writing walks the table and sets the bits of the options that are
// on; reading walks it again and turns on every option whose bit is present. Values (numbers and texts) have a
// second table of the same shape. Owner maps, group maps, mode modifiers and filter rules may appear once per entry,
// so a second one closes the entry and starts a new one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/reason.h"
#include "base/string_converter.h"
#include "driver/transfer/common/transfer_settings.h"
#include "proto/struct/extra_options.h"

namespace kyv::driver::transfer::session {

// The copy-and-sync exchange information: what the given path (the first source, or the destination) is.
struct GivenPathInfo {
    static constexpr std::uint16_t flag_source = 0x8000;
    static constexpr std::uint16_t flag_exists = 0x4000;
    static constexpr std::uint16_t flag_directory = 0x2000;
    bool is_source = false;
    bool exists = false;
    bool is_directory = false;
    std::wstring path;
    bool operator==(const GivenPathInfo&) const = default;
};

// One filter rule: its kind byte (1..9), its second attribute and its text.
struct FilterRuleRecord {
    std::uint8_t kind = 0;
    std::uint32_t attribute = 0;
    std::wstring text;
    bool operator==(const FilterRuleRecord&) const = default;
};

// One owner or group map rule: flags (0x8000 owner map, 0x4000 group map), from pattern, to value.
struct OwnerMapRecord {
    static constexpr std::uint16_t flag_owner = 0x8000;
    static constexpr std::uint16_t flag_group = 0x4000;
    std::uint16_t flags = 0;
    std::wstring from;
    std::wstring to;
    bool operator==(const OwnerMapRecord&) const = default;
};

// Everything that the extra options carry. `transfer` holds the switches and values of the settings (sync_ex2 is
// `transfer.varsk_compatible`); `als` is the temporary-file set that travels, `als.enabled` its present bit.
struct OptionRecord {
    TransferSettings transfer;
    bool file_filter_handler = false;
    bool fix_current_amount_on_resume = false;
    bool flt_count_present = false;
    std::uint64_t buffer_size = 0;  // 0 = none
    std::optional<std::uint32_t> num_of_sources;
    std::optional<GivenPathInfo> given_path;
    TemporaryFiles als;
    std::vector<FilterRuleRecord> filter_rules;
    std::vector<proto::ModeModifierWire> mode_modifiers;
    std::vector<OwnerMapRecord> owner_maps;
    std::vector<OwnerMapRecord> group_maps;
    bool operator==(const OptionRecord&) const = default;
};

// The 16-bit Mode body: copy mode in bits 15-12, overwrite mode in its wire form in bits 9-4, fail action in 3-0.
std::uint16_t mode_body_word(CopyMode copy, OverwriteMode overwrite, FailAction fail) noexcept;

// The Request's entries. Options that are off, values outside their sending range (a negative size limit,
// bandwidth or max-delete, a window of 0) and the file-I/O values that their switch does not enable are left out;
// the `als` values travel only when `als.enabled`. Afterwards sync_ex2 and `flt_count_present` are raised when the
// entries carry their marks, as the receiver will see them.
std::vector<proto::OperationExtraOptionsBody> write_request_options(OptionRecord& options,
                                                                    const KyvdStringConverter& converter);

// Applies a received Request's entries on `options` (the receiver's values as its construction set them): a
// present bit turns its option on, a present value replaces it, filter rules, modifiers and maps are appended;
// the sender's `local` and `remote` (and their alignments) become the receiver's `remote` and `local`. An entry of
// another kind, an owner map without 0x8000 or a group map without 0x4000: KyvpException, reason 0. `has_own_als`:
// any temporary-file bit or value is refused the same way. Returns whether a buffer size was received.
bool read_request_options(std::span<const proto::OperationExtraOptionsBody> entries, OptionRecord& options,
                          const KyvdStringConverter& converter, bool has_own_als);

// The Response's entry: the buffer size, W0 0x2000, 0x1000, 0x0080, 0x0040, the sync_ex2 mark, the temporary-file
// set and the file-I/O word and values. Nothing when none of them is set.
std::vector<proto::OperationExtraOptionsBody> write_response_options(const OptionRecord& answer,
                                                                     const KyvdStringConverter& converter);

// What a Response answered, gathered over its entries: flags accumulate, the values of the last entry that holds
// them are kept.
struct ResponseAnswer {
    OptionRecord confirmed;       // the answered switches and values, in the receiver's terms
    bool sync_ex2_marked = true;  // every entry carried the sync_ex2 mark
    bool als_received = false;
    bool buffer_size_received = false;
};
ResponseAnswer read_response_options(std::span<const proto::OperationExtraOptionsBody> entries,
                                     const KyvdStringConverter& converter);

// Lowers every option of the client that the answer does not confirm, and adopts the answering side's
// temporary-file settings when the client has none of its own. `notice` receives each user-visible message.
// Raises KyvpException 0xBFF8 when sync_ex2 is on and an entry lacks its mark, or when `ahead_listing` needs an
// unconfirmed `fix_current_amount_on_resume`; 0x9009 when the client has its own temporary-file settings and the
// answer carries some too, or when the answered ones name a prefix or suffix with a separator, or an absolute or
// ".." directory.
void reduce_by_response(OptionRecord& own, const ResponseAnswer& answer, bool has_own_als,
                        const std::function<void(const std::wstring&)>& notice);

// 0x9009 when the client's fail action HALT_EX cannot go to a peer below 1.1, else 0.
Reason request_mode_abort(FailAction fail, std::uint8_t peer_version) noexcept;
// 0x9009 when a received copy mode is above 4, an overwrite mode (wire form) above 4 or a fail action above 1.
Reason received_mode_abort(std::uint32_t copy, std::uint32_t overwrite_wire, std::uint32_t fail) noexcept;

// Whether the Request carries the extra options at all (feature 10) and the copy-and-sync information (feature 11).
bool sends_extra_options(std::uint8_t version) noexcept;
bool sends_copy_and_sync_info(std::uint8_t version, bool proper_cp_and_sync) noexcept;

// Sources that a Response may add: only when the client asked for a list on the answering side (":" list), and
// only relative paths without a ".." component. A refused path: KyvpException 0x9009.
std::vector<std::wstring> accept_response_sources(bool asked_remote_list, std::vector<std::wstring> paths);

}  // namespace kyv::driver::transfer::session
