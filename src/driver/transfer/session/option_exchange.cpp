/*
 * Converts between an OptionRecord and the extra-option entries that client and server exchange
 * for a transfer, and settles which options stay in force. Three tables, for switches, numbers and
 * texts, tie a place on the wire to a record member, and write_scalars and read_scalars walk them;
 * lists and the values that fit no table are handled in the request functions. The client calls
 * write_request_options, then read_response_options on the reply, then reduce_by_response on the
 * record that the first call may have updated. The server calls read_request_options and answers
 * through write_response_options. The remaining functions check modes, protocol versions and
 * source paths.
 */
#include "driver/transfer/session/option_exchange.h"

#include <array>

#include "base/exception.h"
#include "base/protocol_version.h"
#include "proto/struct/file_request_bodies.h"
#include "runtime/log.h"

namespace kyv::driver::transfer::session {
namespace {

using proto::TransferExtraOptions;
using proto::TransferField;

// Log lines and exceptions raised here carry this name as their origin.
constexpr std::wstring_view owner = L"_kyv::driver::transfer::session::KyvdTansferSessionOperationHandler";

// The values are bits, so `carried & direction` selects rows: a row marked both (3) matches
// request (1) and response (2), while a request row gives 1 & 2 = 0 and is skipped in a response.
enum Carried : std::uint8_t { request = 1, response = 2, both = 3 };

// A switch: an option word (`field` none) or a flag-word field, the bit, and the option it sets. `put` is where a
// reader stores the bit; it differs from `get` only for the file-I/O sides, which swap on the wire.
struct FlagSpec {
    // Read only when `field` is in_word; rows for a flag-word field leave it 0.
    std::uint8_t word;
    TransferField field;
    // 32 bits wide because fio_ext uses bits up to 0x80000000. Rows for an option word must stay
    // within 16 bits, since write_scalars narrows them to std::uint16_t.
    std::uint32_t bit;
    Carried carried;
    // Decides whether the bit is sent. It may test more than one member: the two als keep switches
    // are sent only while als.enabled holds.
    bool (*get)(const OptionRecord&);
    // Returns a reference so that read_scalars can raise the member. The reader assigns only true
    // through it, so an absent bit leaves the member as it was.
    bool& (*put)(OptionRecord&);
};

// Zero serves as the "no field" marker, so a row can't address a real field whose enumerator is 0.
constexpr TransferField in_word{0};

// The lambdas capture nothing and therefore convert to the plain function pointers in FlagSpec.
// `member` is pasted after `r.`, which lets a row name a nested path such as transfer.sync.no_new.
#define KYV_FLAG(word, field, bit, carried, member)                                \
    FlagSpec {                                                                     \
        word, field, bit, carried, [](const OptionRecord& r) { return r.member; }, \
            [](OptionRecord& r) -> bool& { return r.member; }                      \
    }
// What is local to the sender is remote to the receiver. The writer takes `member` but the reader
// stores into `stored`, so each side's record always speaks from its own point of view.
#define KYV_FLAG_SWAPPED(field, bit, member, stored)                         \
    FlagSpec {                                                               \
        0, field, bit, both, [](const OptionRecord& r) { return r.member; }, \
            [](OptionRecord& r) -> bool& { return r.stored; }                \
    }

// These short names only keep the rows of the table below on one line.
constexpr auto ex = TransferField::sync_ex2_1;
constexpr auto del = TransferField::del;
constexpr auto flt = TransferField::flt;
constexpr auto strtg = TransferField::strtg;
constexpr auto rw = TransferField::rw_als;
constexpr auto link = TransferField::link;
constexpr auto pd = TransferField::preserve_detail;
constexpr auto fio = TransferField::fio_ext;
constexpr auto ext = TransferField::extension;

// Many rows share one word or field, so writing them needs set_flags and set to add a bit to those
// already there. A new row must take a bit that is free in its word or field, counting bits
// handled outside the table: one_file_system uses 0x0800 and 0x0400 of flt. Row order has no
// effect, since each row is tested on its own.
const std::array flags{
    KYV_FLAG(0, in_word, 0x0001, request, transfer.sync_ex),
    KYV_FLAG(0, ext, 0x8000, both, transfer.varsk_compatible),
    KYV_FLAG(0, ext, 0x4000, request, flt_count_present),
    KYV_FLAG(0, in_word, 0x2000, both, file_filter_handler),
    KYV_FLAG(0, in_word, 0x1000, both, transfer.skip_kyv_file),
    KYV_FLAG(0, in_word, 0x0200, request, transfer.no_cdir_by_sdir_name),
    KYV_FLAG(0, in_word, 0x0080, both, transfer.integrity_check_on_resume),
    KYV_FLAG(0, in_word, 0x0040, both, fix_current_amount_on_resume),
    KYV_FLAG(1, in_word, 0x8000, request, transfer.sync.include_time.newer),
    KYV_FLAG(1, in_word, 0x4000, request, transfer.sync.include_time.same),
    KYV_FLAG(1, in_word, 0x2000, request, transfer.sync.include_time.older),
    KYV_FLAG(1, in_word, 0x0800, request, transfer.sync.include_size.same),
    KYV_FLAG(1, in_word, 0x0400, request, transfer.sync.include_size.different),
    KYV_FLAG(1, in_word, 0x0200, request, transfer.sync.sync_and),
    KYV_FLAG(1, in_word, 0x0100, request, transfer.sync.sync_ex_ms),
    KYV_FLAG(1, in_word, 0x0080, request, transfer.sync.sync_checksum),
    KYV_FLAG(0, ex, 0x8000, request, transfer.sync.exclude_time.newer),
    KYV_FLAG(0, ex, 0x4000, request, transfer.sync.exclude_time.same),
    KYV_FLAG(0, ex, 0x2000, request, transfer.sync.exclude_time.older),
    KYV_FLAG(0, ex, 0x0800, request, transfer.sync.exclude_size.different),
    KYV_FLAG(0, ex, 0x0400, request, transfer.sync.exclude_size.same),
    KYV_FLAG(0, ex, 0x0080, request, transfer.sync.exclude_time_and_size.newer_other_size),
    KYV_FLAG(0, ex, 0x0040, request, transfer.sync.exclude_time_and_size.same_time_other_size),
    KYV_FLAG(0, ex, 0x0020, request, transfer.sync.exclude_time_and_size.older_other_size),
    KYV_FLAG(0, ex, 0x0008, request, transfer.sync.exclude_time_and_size.newer_same_size),
    KYV_FLAG(0, ex, 0x0004, request, transfer.sync.exclude_time_and_size.same_time_same_size),
    KYV_FLAG(0, ex, 0x0002, request, transfer.sync.exclude_time_and_size.older_same_size),
    KYV_FLAG(3, in_word, 0x8000, request, transfer.sync.no_new),
    KYV_FLAG(3, in_word, 0x4000, request, transfer.sync.no_exist),
    KYV_FLAG(3, in_word, 0x2000, request, transfer.sync.delete_extraneous),
    KYV_FLAG(0, del, 0x8000, request, transfer.sync.delete_during),
    KYV_FLAG(0, del, 0x4000, request, transfer.sync.delete_before),
    KYV_FLAG(0, del, 0x2000, request, transfer.sync.delete_delay),
    KYV_FLAG(0, del, 0x1000, request, transfer.sync.delete_after),
    KYV_FLAG(0, del, 0x0080, request, transfer.sync.delete_excluded),
    KYV_FLAG(0, del, 0x0008, request, transfer.sync.force),
    KYV_FLAG(0, flt, 0x8000, request, transfer.entries.safe_links),
    KYV_FLAG(0, flt, 0x4000, request, transfer.entries.devices),
    KYV_FLAG(0, flt, 0x2000, request, transfer.entries.specials),
    KYV_FLAG(0, strtg, 0x4000, request, transfer.entries.super),
    KYV_FLAG(0, strtg, 0x2000, request, transfer.entries.no_super),
    KYV_FLAG(0, strtg, 0x1000, request, transfer.entries.dirs),
    KYV_FLAG(0, strtg, 0x0800, request, transfer.entries.relative),
    KYV_FLAG(0, strtg, 0x0400, request, transfer.entries.no_implied_dirs),
    KYV_FLAG(7, in_word, 0x8000, request, transfer.write.backup),
    KYV_FLAG(0, rw, 0x8000, request, transfer.write.inplace),
    KYV_FLAG(0, rw, 0x4000, request, transfer.write.partial),
    KYV_FLAG(0, rw, 0x2000, request, transfer.write.whole_file),
    KYV_FLAG(0, rw, 0x0800, both, als.enabled),
    FlagSpec{0, rw, 0x0400, both, [](const OptionRecord& r) { return r.als.enabled && r.als.keep_on_abort; },
             [](OptionRecord& r) -> bool& { return r.als.keep_on_abort; }},
    FlagSpec{0, rw, 0x1000, both, [](const OptionRecord& r) { return r.als.enabled && r.als.keep_on_part_dir; },
             [](OptionRecord& r) -> bool& { return r.als.keep_on_part_dir; }},
    KYV_FLAG(0, link, 0x8000, request, transfer.write.links),
    KYV_FLAG(0, link, 0x4000, request, transfer.write.links_2),
    KYV_FLAG(0, link, 0x0100, request, transfer.write.copy_unsafe_links),
    KYV_FLAG(0, link, 0x0080, request, transfer.write.keep_dirlinks),
    KYV_FLAG(0, fio, 0x80000000, both, transfer.fio.direct),
    KYV_FLAG(0, fio, 0x40000000, both, transfer.fio.laio),
    KYV_FLAG_SWAPPED(fio, 0x00080000, transfer.fio.local, transfer.fio.remote),
    KYV_FLAG_SWAPPED(fio, 0x00040000, transfer.fio.remote, transfer.fio.local),
    KYV_FLAG(0, fio, 0x00020000, both, transfer.fio.dynamic),
    KYV_FLAG(8, in_word, 0x8000, request, transfer.preserve.perms),
    KYV_FLAG(8, in_word, 0x4000, request, transfer.preserve.what_og),
    KYV_FLAG(8, in_word, 0x2000, request, transfer.preserve.what_t),
    KYV_FLAG(8, in_word, 0x1000, request, transfer.preserve.what_w),
    KYV_FLAG(8, in_word, 0x0800, request, transfer.preserve.how_opt_2),
    KYV_FLAG(8, in_word, 0x0400, request, transfer.preserve.times_any),
    KYV_FLAG(0, pd, 0x8000, request, transfer.preserve.executability),
    KYV_FLAG(0, pd, 0x0800, request, transfer.preserve.owner),
    KYV_FLAG(0, pd, 0x0400, request, transfer.preserve.group),
    KYV_FLAG(0, pd, 0x0200, request, transfer.preserve.map_ids_by_name),
    KYV_FLAG(0, pd, 0x0080, request, transfer.preserve.times),
    KYV_FLAG(0, pd, 0x0008, request, transfer.preserve.omit_dir_times),
    KYV_FLAG(0, pd, 0x0004, request, transfer.preserve.omit_link_times),
};

// A number: sent when `sent` holds; a reader stores it with `put` (which also raises the value's switch).
struct ValueSpec {
    TransferField field;
    Carried carried;
    // Separates "not given" from a real value, so the test depends on the member: some use a
    // negative number for unset, others zero, a switch or an empty optional.
    bool (*sent)(const OptionRecord&);
    std::uint64_t (*get)(const OptionRecord&);
    // Runs only when the entry has the field, so members of absent fields keep their earlier
    // value.
    void (*put)(OptionRecord&, std::uint64_t);
};

// Each number travels as std::uint64_t and is cast back to the member's type on reading. A
// negative value survives this: a pre_alloc of -1 widens to all one bits, and the cast to
// std::int32_t gives -1 again.
#define KYV_VALUE(field, carried, sent_when, member, type)                                               \
    ValueSpec {                                                                                          \
        TransferField::field, carried, []([[maybe_unused]] const OptionRecord& r) { return sent_when; }, \
            [](const OptionRecord& r) { return static_cast<std::uint64_t>(r.member); },                  \
            [](OptionRecord& r, std::uint64_t v) { r.member = static_cast<type>(v); }                    \
    }
// The switch, not the value, decides whether the number is sent, so an owner id or mode of 0 still
// travels. On reading, the comma expression stores the number and raises the switch together;
// without the switch the stored number would count as not given.
#define KYV_SWITCHED_VALUE(field, member, on, type)                                                \
    ValueSpec {                                                                                    \
        TransferField::field, request, [](const OptionRecord& r) { return r.on; },                 \
            [](const OptionRecord& r) { return static_cast<std::uint64_t>(r.member); },            \
            [](OptionRecord& r, std::uint64_t v) { r.member = static_cast<type>(v), r.on = true; } \
    }
// The numeric counterpart of the swapped flags: the sender's local alignment lands in the reader's
// remote alignment, and the other way round.
#define KYV_SWAPPED_VALUE(field, sent_when, member, stored)                                           \
    ValueSpec {                                                                                       \
        TransferField::field, both, []([[maybe_unused]] const OptionRecord& r) { return sent_when; }, \
            [](const OptionRecord& r) { return static_cast<std::uint64_t>(r.member); },               \
            [](OptionRecord& r, std::uint64_t v) { r.stored = static_cast<std::uint32_t>(v); }        \
    }

// The send conditions carry the meaning of unset. A min_size, max_size, bwlimit or max_delete of 0
// is sent and only a negative one is left out, while a mod_win or buffer_size of 0 is left out. A
// source count of 0 is sent when the optional holds it. Alignments need direct I/O, and the event
// and pre-allocation values need laio, so the numbers go out only beside the switch that gives
// them effect.
const std::array values{
    KYV_VALUE(buffer_size, both, r.buffer_size != 0, buffer_size, std::uint64_t),
    ValueSpec{TransferField::num_sources, request, [](const OptionRecord& r) { return r.num_of_sources.has_value(); },
              [](const OptionRecord& r) { return std::uint64_t{r.num_of_sources.value_or(0)}; },
              [](OptionRecord& r, std::uint64_t v) { r.num_of_sources = static_cast<std::uint32_t>(v); }},
    KYV_VALUE(mod_win, request, r.transfer.sync.mod_win > 0, transfer.sync.mod_win, std::int32_t),
    KYV_VALUE(min_size, request, r.transfer.sync.min_size >= 0, transfer.sync.min_size, std::int64_t),
    KYV_VALUE(max_size, request, r.transfer.sync.max_size >= 0, transfer.sync.max_size, std::int64_t),
    KYV_VALUE(bwlimit, request, r.transfer.bwlimit >= 0, transfer.bwlimit, std::int64_t),
    KYV_VALUE(max_delete, request, r.transfer.entries.max_delete >= 0, transfer.entries.max_delete, std::int32_t),
    KYV_SWITCHED_VALUE(mode1, transfer.mode_owner_group.mode_values[0], transfer.mode_owner_group.mode_switches[0],
                       std::uint32_t),
    KYV_SWITCHED_VALUE(mode2, transfer.mode_owner_group.mode_values[1], transfer.mode_owner_group.mode_switches[1],
                       std::uint32_t),
    KYV_SWITCHED_VALUE(mode3, transfer.mode_owner_group.mode_values[2], transfer.mode_owner_group.mode_switches[2],
                       std::uint32_t),
    KYV_SWITCHED_VALUE(mode4, transfer.mode_owner_group.mode_values[3], transfer.mode_owner_group.mode_switches[3],
                       std::uint32_t),
    KYV_SWITCHED_VALUE(owner_id, transfer.mode_owner_group.owner.id, transfer.mode_owner_group.owner.by_id,
                       std::uint32_t),
    KYV_SWITCHED_VALUE(group_id, transfer.mode_owner_group.group.id, transfer.mode_owner_group.group.by_id,
                       std::uint32_t),
    KYV_VALUE(als_threshold, both, r.als.enabled, als.threshold, std::int64_t),
    KYV_VALUE(als_prefix_number, both, r.als.enabled, als.prefix_num, std::uint16_t),
    KYV_VALUE(als_suffix_number, both, r.als.enabled, als.suffix_num, std::uint16_t),
    KYV_SWAPPED_VALUE(local_align, r.transfer.fio.direct&& r.transfer.fio.local_align != 0, transfer.fio.local_align,
                      transfer.fio.remote_align),
    KYV_SWAPPED_VALUE(remote_align, r.transfer.fio.direct&& r.transfer.fio.remote_align != 0, transfer.fio.remote_align,
                      transfer.fio.local_align),
    KYV_VALUE(align_io_threshold, both,
              r.transfer.fio.direct&& r.transfer.fio.dynamic&& r.transfer.fio.align_io_threshold > 0,
              transfer.fio.align_io_threshold, std::int64_t),
    KYV_VALUE(max_events, both, r.transfer.fio.laio&& r.transfer.fio.max_events > 0, transfer.fio.max_events,
              std::uint32_t),
    KYV_VALUE(pre_alloc, both, r.transfer.fio.laio, transfer.fio.pre_alloc, std::int32_t),
    KYV_VALUE(pre_alloc_unit, both, r.transfer.fio.laio, transfer.fio.pre_alloc_unit, std::int64_t),
};

// A text: sent when `sent` holds and it is non-empty (an owner or group name also when empty); a reader stores it
// and raises the switch that `put` sets.
struct TextSpec {
    TransferField field;
    Carried carried;
    bool (*sent)(const OptionRecord&);
    // The writable accessor may also raise a switch, so it must be called only when the text is
    // really present. Reading for any other purpose goes through `get`.
    std::wstring& (*text)(OptionRecord&);
    const std::wstring& (*get)(const OptionRecord&);
};

// `on_read` runs before the reference is returned; rows without a switch pass an empty argument,
// which leaves an empty statement. `maybe_unused` is needed for the rows whose condition is
// plainly true and doesn't look at `r`.
#define KYV_TEXT(field, carried, sent_when, member, on_read)                                             \
    TextSpec {                                                                                           \
        TransferField::field, carried, []([[maybe_unused]] const OptionRecord& r) { return sent_when; }, \
            [](OptionRecord& r) -> std::wstring& {                                                       \
                on_read;                                                                                 \
                return r.member;                                                                         \
            },                                                                                           \
            [](const OptionRecord& r) -> const std::wstring& { return r.member; }                        \
    }

// The als texts are sent only while als is enabled, so names left in a disabled record stay at
// home. The other unconditional rows rely on the non-empty test in write_scalars.
const std::array texts{
    KYV_TEXT(in_d_pattern, request, true, transfer.pattern_in_d, ),
    KYV_TEXT(backup_dir, request, true, transfer.write.backup_dir, ),
    KYV_TEXT(backup_suffix, request, true, transfer.write.backup_suffix, ),
    KYV_TEXT(owner_name, request, r.transfer.mode_owner_group.owner.by_name, transfer.mode_owner_group.owner.name,
             r.transfer.mode_owner_group.owner.by_name = true),
    KYV_TEXT(group_name, request, r.transfer.mode_owner_group.group.by_name, transfer.mode_owner_group.group.name,
             r.transfer.mode_owner_group.group.by_name = true),
    KYV_TEXT(files_from, request, true, transfer.files_from, ),
    KYV_TEXT(files_from_src_dir, request, true, transfer.files_from_src_dir, ),
    KYV_TEXT(als_prefix, both, r.als.enabled, als.prefix, ),
    KYV_TEXT(als_suffix, both, r.als.enabled, als.suffix, ),
    KYV_TEXT(als_temp_dir, both, r.als.enabled, als.temp_dir, ),
    KYV_TEXT(als_part_dir, both, r.als.enabled, als.part_dir, ),
};

#undef KYV_FLAG
#undef KYV_FLAG_SWAPPED
#undef KYV_VALUE
#undef KYV_SWITCHED_VALUE
#undef KYV_SWAPPED_VALUE
#undef KYV_TEXT

// For a flag-word field the presence test comes first, so the value is examined only when the
// entry carries that field.
bool has_flag(const TransferExtraOptions& entry, const FlagSpec& spec) {
    if (spec.field == in_word) return (entry.words[spec.word] & spec.bit) != 0;
    return entry.has(spec.field) && (entry.value(spec.field) & spec.bit) != 0;
}

// Writes the switches, values and texts of one direction into `entry`.
void write_scalars(TransferExtraOptions& entry, const OptionRecord& options, Carried direction,
                   const KyvdStringConverter& converter) {
    // A false switch writes nothing at all. The peer can't tell "switched off" from "not
    // mentioned", and read_scalars treats both alike by leaving the member untouched.
    for (const FlagSpec& spec : flags) {
        if ((spec.carried & direction) == 0 || !spec.get(options)) continue;
        if (spec.field == in_word) {
            // The narrowing loses nothing, because the in_word rows use bits no higher than
            // 0x8000.
            entry.set_flags(spec.word, static_cast<std::uint16_t>(spec.bit));
        } else {
            entry.set(spec.field, spec.bit);
        }
    }
    for (const ValueSpec& spec : values) {
        if ((spec.carried & direction) != 0 && spec.sent(options)) entry.set(spec.field, spec.get(options));
    }
    for (const TextSpec& spec : texts) {
        // An owner or group name keeps its presence bit even when empty, and travels as an empty text; the other
        // texts go only when given.
        const bool owner = spec.field == TransferField::owner_name;
        const bool name = owner || spec.field == TransferField::group_name;
        // With by_name set, an empty owner name passes this test and is sent, whereas an empty
        // backup_dir is skipped.
        if ((spec.carried & direction) == 0 || !spec.sent(options) || (spec.get(options).empty() && !name)) continue;
        entry.set_text(spec.field, converter.encode_for_transfer(spec.get(options)));
        if (name) {
            // Word 8 also holds the preserve switches that the flag loop has just written, so
            // these bits have to be added to that word, not replace it.
            entry.set_flags(8, owner ? TransferExtraOptions::word8_owner_name : TransferExtraOptions::word8_group_name);
        }
    }
}

// Reads the switches, values and texts of one direction from `entry` onto `options`.
void read_scalars(const TransferExtraOptions& entry, OptionRecord& options, Carried direction,
                  const KyvdStringConverter& converter) {
    // Switches are only raised here, never lowered. Over several entries they therefore add up,
    // while numbers and texts take the value of the last entry that has them. Start from a record
    // with its switches off to learn exactly what the peer sent.
    for (const FlagSpec& spec : flags) {
        if ((spec.carried & direction) != 0 && has_flag(entry, spec)) spec.put(options) = true;
    }
    for (const ValueSpec& spec : values) {
        if ((spec.carried & direction) != 0 && entry.has(spec.field)) spec.put(options, entry.value(spec.field));
    }
    for (const TextSpec& spec : texts) {
        // The right side is evaluated first, so the text is decoded before `text` raises its
        // switch; a failing decode leaves the switch as it was.
        if ((spec.carried & direction) != 0 && entry.has(spec.field))
            spec.text(options) = converter.decode_from_transfer(entry.text(spec.field));
    }
}

// Tells whether the peer sent any temporary-file setting. Both readers use it, because a side that
// brings its own settings must not receive others.
bool carries_als(const TransferExtraOptions& entry) {
    // 0x1C00 is 0x1000 + 0x0800 + 0x0400, the three als switches of this word. The same word
    // carries inplace, partial and whole_file in 0x8000, 0x4000 and 0x2000, which must not count
    // here.
    if (entry.has(TransferField::rw_als) && (entry.value(TransferField::rw_als) & 0x1C00) != 0) return true;
    // Relies on the als fields lying next to each other in the enumeration, from als_threshold to
    // als_part_dir. An unrelated field placed between them would count as an als setting, and an
    // als field placed outside them would be missed.
    for (std::uint8_t f = static_cast<std::uint8_t>(TransferField::als_threshold);
         f <= static_cast<std::uint8_t>(TransferField::als_part_dir); ++f) {
        if (entry.has(static_cast<TransferField>(f))) return true;
    }
    return false;
}

// Unwraps the variant and throws when the body holds another kind of option. The returned
// reference points into `body` and lives no longer than it does.
const TransferExtraOptions& transfer_options_of(const proto::OperationExtraOptionsBody& body) {
    const auto* options = std::get_if<TransferExtraOptions>(&body.options);
    if (options == nullptr) throw KyvpException(std::wstring(owner), Reason::none);
    return *options;
}

// Moves the entries out, so the caller's vector holds moved-from objects afterwards. The order of
// the entries is kept, which the lists rely on.
std::vector<proto::OperationExtraOptionsBody> as_bodies(std::vector<TransferExtraOptions>& entries) {
    std::vector<proto::OperationExtraOptionsBody> bodies;
    bodies.reserve(entries.size());
    for (auto& entry : entries) bodies.push_back({.options = std::move(entry)});
    return bodies;
}

bool holds_separator(std::wstring_view text) {
    return text.find_first_of(L"/\\") != std::wstring_view::npos;
}

// An absolute path (also a drive letter or a backslash root) or one with a ".." component.
bool escapes(std::wstring_view path) {
    // A single leading separator is enough, so "/a", "\a" and network paths with two backslashes
    // are all caught.
    if (!path.empty() && (path.front() == L'/' || path.front() == L'\\')) return true;
    // The colon alone decides, so "C:\a" and the drive-relative "C:a" both count as leaving the
    // directory.
    if (path.size() >= 2 && path[1] == L':') return true;
    std::size_t start = 0;
    while (start <= path.size()) {
        // Cuts one component at either kind of separator; min turns "not found" into the end of
        // the text. "a/../b" yields "a", then ".." and returns true, while "a..b" is a single
        // component and passes. An empty path yields one empty component and returns false.
        const std::size_t end = std::min(path.find_first_of(L"/\\", start), path.size());
        if (path.substr(start, end - start) == L"..") return true;
        start = end + 1;
    }
    return false;
}

// Does not return. Callers depend on that and go on as if the checked condition held. The message
// is logged before it is moved into the exception, since it would be gone afterwards.
void refuse(std::wstring message) {
    ivra::log_info(owner, L"%ls", message);
    throw KyvpException(std::wstring(owner), std::move(message), Reason::negotiation_failed);
}

}  // namespace

std::uint16_t mode_body_word(CopyMode copy, OverwriteMode overwrite, FailAction fail) noexcept {
    proto::ModeBody body;
    // The overwrite mode has its own numbering on the wire and must go through
    // overwrite_mode_to_wire; the copy mode and the failure action are sent with their enumerator
    // values.
    body.set_mode(static_cast<std::uint8_t>(copy), static_cast<std::uint8_t>(overwrite_mode_to_wire(overwrite)),
                  static_cast<std::uint8_t>(fail));
    return body.mode;
}

// Builds the request entries. Scalars, one_file_system and the given path go into the first entry,
// and list items spread over as many further entries as they need. `options` is not const because
// the marks read back at the end may raise two of its members.
std::vector<proto::OperationExtraOptionsBody> write_request_options(OptionRecord& options,
                                                                    const KyvdStringConverter& converter) {
    // Starting with one entry means that the result is never empty, even when no option is set.
    std::vector<TransferExtraOptions> entries(1);
    TransferExtraOptions& first = entries.front();  // valid until the lists below add entries
    write_scalars(first, options, request, converter);
    if (const std::uint8_t count = options.transfer.entries.one_file_system; count != 0) {
        // 0x0800 says the option is given and 0x0400 that it is given more than once: a count of 1
        // is sent as 0x0800, and 2 or more as 0x0C00. The reader turns these into 1 and 2, so a
        // count of 3 arrives as 2. The bits join the flt switches that write_scalars may already
        // have stored.
        first.set(TransferField::flt, count == 1 ? 0x0800 : 0x0C00);
    }
    if (options.given_path) {
        const GivenPathInfo& given = *options.given_path;
        const auto given_flags = static_cast<std::uint16_t>((given.is_source ? GivenPathInfo::flag_source : 0) |
                                                            (given.exists ? GivenPathInfo::flag_exists : 0) |
                                                            (given.is_directory ? GivenPathInfo::flag_directory : 0));
        first.set_given_path(given_flags, converter.encode_for_transfer(given.path));
    }
    // Each list item goes into the current entry, which is closed when it holds one of the same kind already.
    auto place = [&entries](TransferField field) -> TransferExtraOptions& {
        // Only the last entry is looked at, which keeps the items of each kind in order. With two
        // owner maps and one group map, the first owner map goes into entry 0, the second opens
        // entry 1, and the group map joins it there although entry 0 has room. Use the returned
        // reference at once, because the next call may move the entries.
        if (entries.back().has(field)) entries.emplace_back();
        return entries.back();
    };
    for (const OwnerMapRecord& map : options.owner_maps) {
        // The flags are sent as they stand, and the reader throws unless flag_owner is among them,
        // so it has to be set when the record is built. Group maps need flag_group in the same
        // way.
        place(TransferField::owner_map)
            .set_owner_map({map.flags, converter.encode_for_transfer(map.from), converter.encode_for_transfer(map.to)});
        ivra::log_debug(owner, L"on_next_req_msg_ex_opts usermap[%ls]", map.from);
    }
    for (const OwnerMapRecord& map : options.group_maps) {
        place(TransferField::group_map)
            .set_group_map({map.flags, converter.encode_for_transfer(map.from), converter.encode_for_transfer(map.to)});
        ivra::log_debug(owner, L"on_next_req_msg_ex_opts groupmap[%ls]", map.from);
    }
    for (const proto::ModeModifierWire& modifier : options.mode_modifiers) {
        place(TransferField::mode_modifier).set_mode_modifier(modifier);
    }
    for (const FilterRuleRecord& rule : options.filter_rules) {
        // Rules are placed and read back in list order, so the peer's list has the same sequence.
        place(TransferField::filter_rule)
            .set_filter_rule(rule.kind, rule.attribute, converter.encode_for_transfer(rule.text));
    }
    // Reads the marks that the first entry really ended up with and copies them into the record,
    // so that it agrees with what is sent. reduce_by_response later uses varsk_compatible to
    // decide whether the reply must carry the mark.
    const std::uint64_t mark = entries.front().value(TransferField::extension);  // `first` moved with the vector
    if ((mark & TransferExtraOptions::extension_sync_ex2) != 0) options.transfer.varsk_compatible = true;
    if ((mark & TransferExtraOptions::extension_flt5) != 0) options.flt_count_present = true;
    return as_bodies(entries);
}

// Adds the received entries onto `options`: lists grow, switches are raised and single values are
// replaced. It throws when an entry is of the wrong kind, brings als settings although this side
// has its own, or holds a map without its flag; entries read before that have already changed
// `options`. The result tells whether a buffer size came, which the stored number alone would not
// show if it was set beforehand.
bool read_request_options(std::span<const proto::OperationExtraOptionsBody> entries, OptionRecord& options,
                          const KyvdStringConverter& converter, bool has_own_als) {
    bool buffer_size_received = false;
    for (const auto& body : entries) {
        const TransferExtraOptions& entry = transfer_options_of(body);
        if (has_own_als && carries_als(entry)) throw KyvpException(std::wstring(owner), Reason::none);
        buffer_size_received = buffer_size_received || entry.has(TransferField::buffer_size);
        // `both` matches the request rows as well as the shared ones, so every row of the tables
        // is read here.
        read_scalars(entry, options, both, converter);
        if (entry.has(TransferField::flt)) {
            const auto word = entry.value(TransferField::flt);
            // 0x0400 has meaning only beside 0x0800: 0x0800 gives 1, 0x0C00 gives 2, and 0x0400
            // alone leaves the count unchanged.
            if ((word & 0x0800) != 0) options.transfer.entries.one_file_system = (word & 0x0400) != 0 ? 2 : 1;
        }
        if (entry.has(TransferField::given_path)) {
            const auto given_flags = entry.value(TransferField::given_path);
            // Replaces the whole record, so if several entries carry a given path the last one
            // wins with its own flags.
            options.given_path =
                GivenPathInfo{.is_source = (given_flags & GivenPathInfo::flag_source) != 0,
                              .exists = (given_flags & GivenPathInfo::flag_exists) != 0,
                              .is_directory = (given_flags & GivenPathInfo::flag_directory) != 0,
                              .path = converter.decode_from_transfer(entry.text(TransferField::given_path))};
        }
        // Each entry holds at most one item of a kind, matching how the writer places them, so one
        // push per entry rebuilds the list in order.
        if (entry.has(TransferField::filter_rule)) {
            options.filter_rules.push_back({entry.filter_rule_type(),
                                            static_cast<std::uint32_t>(entry.value(TransferField::filter_rule)),
                                            converter.decode_from_transfer(entry.text(TransferField::filter_rule))});
        }
        if (entry.has(TransferField::mode_modifier)) options.mode_modifiers.push_back(entry.mode_modifier());
        if (entry.has(TransferField::owner_map)) {
            const auto& map = entry.owner_map();
            // Guards against an entry whose owner-map field holds a map that isn't marked as one;
            // it is refused before anything is added to the list.
            if ((map.flags & OwnerMapRecord::flag_owner) == 0) throw KyvpException(std::wstring(owner), Reason::none);
            options.owner_maps.push_back(
                {map.flags, converter.decode_from_transfer(map.from), converter.decode_from_transfer(map.to)});
            ivra::log_debug(owner, L"req_msg_on_notified_load_ex_opts usermap[%ls]", options.owner_maps.back().from);
        }
        if (entry.has(TransferField::group_map)) {
            const auto& map = entry.group_map();
            if ((map.flags & OwnerMapRecord::flag_group) == 0) throw KyvpException(std::wstring(owner), Reason::none);
            options.group_maps.push_back(
                {map.flags, converter.decode_from_transfer(map.from), converter.decode_from_transfer(map.to)});
            ivra::log_debug(owner, L"req_msg_on_notified_load_ex_opts groupmap[%ls]", options.group_maps.back().from);
        }
    }
    return buffer_size_received;
}

// Writes the server's answer as a single entry, or as none when there is nothing to tell.
std::vector<proto::OperationExtraOptionsBody> write_response_options(const OptionRecord& answer,
                                                                     const KyvdStringConverter& converter) {
    const auto& fio_ext = answer.transfer.fio;
    // pre_alloc and pre_alloc_unit need no test of their own, because they are sent only with
    // laio, which is tested. varsk_compatible does not cause an entry by itself, but its bit goes
    // along when something else does. A new response row needs a matching test here, or an answer
    // holding only that value is dropped.
    const bool anything = answer.buffer_size != 0 || answer.file_filter_handler || answer.transfer.skip_kyv_file ||
                          answer.transfer.integrity_check_on_resume || answer.fix_current_amount_on_resume ||
                          fio_ext.direct || fio_ext.laio || fio_ext.local || fio_ext.remote || fio_ext.dynamic ||
                          fio_ext.local_align != 0 || fio_ext.remote_align != 0 || fio_ext.align_io_threshold > 0 ||
                          fio_ext.max_events > 0 || answer.als.enabled;
    if (!anything) return {};
    std::vector<TransferExtraOptions> entries(1);
    write_scalars(entries.front(), answer, response, converter);
    return as_bodies(entries);
}

ResponseAnswer read_response_options(std::span<const proto::OperationExtraOptionsBody> entries,
                                     const KyvdStringConverter& converter) {
    ResponseAnswer answer;
    for (const auto& body : entries) {
        const TransferExtraOptions& entry = transfer_options_of(body);
        // One entry without the mark is enough to clear it, so the mark has to be present in every
        // entry that came.
        if ((entry.value(TransferField::extension) & TransferExtraOptions::extension_sync_ex2) == 0)
            answer.sync_ex2_marked = false;
        answer.als_received = answer.als_received || carries_als(entry);
        answer.buffer_size_received = answer.buffer_size_received || entry.has(TransferField::buffer_size);
        if (entry.has(TransferField::fio_ext)) {
            // The values of the last entry that carries the file-I/O word count; absent ones are 0.
            auto& f = answer.confirmed.transfer.fio;
            // Clearing has to come before read_scalars, which then fills in what this entry
            // carries; the other way round would wipe the new values. Without it, a max_events
            // from an earlier entry would survive a later entry that no longer mentions it.
            // Entries without the fio_ext word leave the values alone.
            f.local_align = f.remote_align = 0;
            f.align_io_threshold = 0;
            f.max_events = 0;
            f.pre_alloc = 0;
            f.pre_alloc_unit = 0;
        }
        // With `response` only the rows marked both are read, so a request-only option such as
        // bwlimit has no effect when a server sends it.
        read_scalars(entry, answer.confirmed, response, converter);
    }
    return answer;
}

// Brings the client's record into line with the server's answer. Most switches survive only if
// both sides have them, but file_filter_handler can be turned on by the server, and the
// temporary-file settings are taken over unless this side has its own. `own` may already be partly
// changed when a later check throws, so don't go on using it after an exception.
void reduce_by_response(OptionRecord& own, const ResponseAnswer& answer, bool has_own_als,
                        const std::function<void(const std::wstring&)>& notice) {
    const OptionRecord& confirmed = answer.confirmed;
    // Comes before any assignment, so this failure leaves `own` untouched.
    if (own.transfer.varsk_compatible && !answer.sync_ex2_marked) {
        ivra::log_info_always(owner, L"Internal error.");
        throw KyvpException(std::wstring(owner), Reason::feature_incompatible);
    }
    auto tell = [&notice](const wchar_t* text) {
        ivra::log_info(owner, L"%ls", text);
        // `notice` may be empty, and calling an empty std::function would throw; the log line is
        // written either way.
        if (notice) notice(text);
    };
    if (answer.buffer_size_received) {
        // The client's own size wins and the server's is only logged as superfluous; a size of 0
        // means unset and takes the server's.
        if (own.buffer_size != 0) {
            ivra::log_info(owner, L"Buffer size on this session operation handler is already set.");
        } else {
            own.buffer_size = confirmed.buffer_size;
        }
    }
    // Joined with "or", unlike the switches below: either side can ask for the handler.
    own.file_filter_handler = own.file_filter_handler || confirmed.file_filter_handler;

    if (own.transfer.skip_kyv_file && !confirmed.transfer.skip_kyv_file) {
        tell(L"Skipping files such as .kyv.out will be disabled since the server dose not support this function.");
        own.transfer.skip_kyv_file = false;
    }
    own.transfer.integrity_check_on_resume =
        own.transfer.integrity_check_on_resume && confirmed.transfer.integrity_check_on_resume;
    // Has to run before the next assignment, which lowers the flag and would hide the mismatch.
    // With ahead_listing the loss is an error; otherwise the option is dropped quietly.
    if (own.transfer.ahead_listing && own.fix_current_amount_on_resume && !confirmed.fix_current_amount_on_resume)
        throw KyvpException(std::wstring(owner), Reason::feature_incompatible);
    own.fix_current_amount_on_resume = own.fix_current_amount_on_resume && confirmed.fix_current_amount_on_resume;
    ivra::log_debug(owner,
                    L"resp_msg_on_notified file_filter_handler %d skip_kyv_file %d integrity_check_on_resume %d "
                    L"fix_current_amount_on_resume %d",
                    own.file_filter_handler, own.transfer.skip_kyv_file, own.transfer.integrity_check_on_resume,
                    own.fix_current_amount_on_resume);

    if (has_own_als) {
        // The client has already decided on its own temporary files, so any als setting in the
        // reply contradicts the negotiation and ends it.
        if (answer.als_received) {
            ivra::log_info_always(owner, L"Internal error.");
            throw KyvpException(std::wstring(owner), Reason::negotiation_failed);
        }
        own.als.enabled = true;
    } else {
        // The server's settings name files on this host: keep them inside the destination's directory.
        const TemporaryFiles& offered = confirmed.als;
        // Prefix and suffix become parts of a file name, where a separator would move the file
        // into another directory. These checks and the next run before anything is copied, and
        // also when the server left als disabled, since the texts are copied in that case too.
        if (holds_separator(offered.prefix) || holds_separator(offered.suffix))
            refuse(L"The server gave a temporary file prefix or suffix that holds a path separator.");
        if (escapes(offered.temp_dir) || escapes(offered.part_dir))
            refuse(L"The server gave a temporary or partial directory outside the destination.");
        // Every setting is overwritten, including those the server did not send, which come from
        // the default record in the answer. Nothing of the client's earlier als values remains.
        own.als.enabled = offered.enabled;
        own.als.prefix = offered.prefix;
        own.als.suffix = offered.suffix;
        own.als.prefix_num = offered.prefix_num;
        own.als.suffix_num = offered.suffix_num;
        own.als.temp_dir = offered.temp_dir;
        own.als.part_dir = offered.part_dir;
        own.als.threshold = offered.threshold;
        own.als.keep_on_abort = offered.keep_on_abort;
        own.als.keep_on_part_dir = offered.keep_on_part_dir;
    }

    FileIoExtensions& f = own.transfer.fio;
    const FileIoExtensions& c = confirmed.transfer.fio;
    // The comparisons must come before the switches are reduced below; afterwards both sides would
    // agree and no message would appear.
    if (f.direct && !c.direct) tell(L"Direct I/O will be disabled since the server dose not support this function.");
    if (f.laio && !c.laio)
        tell(L"Linux asyncLinux I/O will be disabled since the server dose not support this function.");
    if (f.local && !c.local)
        tell(L"Local extension I/O will be disabled since the server dose not support this function.");
    if (f.remote && !c.remote)
        tell(L"Remote extension I/O will be disabled since the server dose not support this function.");
    if (f.dynamic && !c.dynamic)
        tell(L"Dynamic control of extension I/O will be disabled since the server dose not support this function.");
    f.direct = f.direct && c.direct;
    f.laio = f.laio && c.laio;
    f.local = f.local && c.local;
    f.remote = f.remote && c.remote;
    f.dynamic = f.dynamic && c.dynamic;
    // Both values are seen from this side, because reading swaps them. A local_align of 4096 is
    // stored by the server as its remote_align; when it answers with the same, the value is stored
    // here as local_align 4096 again, and no message follows.
    if (f.local_align != c.local_align)
        tell(L"Local alignment on extension I/O will be disabled or changed from the server response.");
    if (f.remote_align != c.remote_align)
        tell(L"Remote alignment on extension I/O will be disabled or changed from the server response.");
    // Uses the already reduced switches, so a feature that was just dropped gives one message and
    // not a second one about its values.
    if (f.direct && f.dynamic && f.align_io_threshold != c.align_io_threshold)
        tell(L"Alignment I/O threshold on extension I/O will be disabled or changed from the server response.");
    if (f.laio && f.max_events != c.max_events)
        tell(L"Asynchronous maximum events on extension I/O will be disabled or changed from the server response.");
    if (f.laio && f.pre_alloc != c.pre_alloc)
        tell(
            L"Pre-allocation of storage area on extension I/O will be disabled or changed from the server "
            L"response.");
    if (f.laio && f.pre_alloc_unit != c.pre_alloc_unit)
        tell(
            L"Unit size of pre-allocation of storage area on extension I/O will be disabled or changed from the "
            L"server response.");
    // The server's numbers replace the client's without condition, so a value missing from the
    // reply becomes whatever the confirmed record holds, 0 after an entry with the fio_ext word.
    // This has to follow the comparisons above.
    f.local_align = c.local_align;
    f.remote_align = c.remote_align;
    f.align_io_threshold = c.align_io_threshold;
    f.max_events = c.max_events;
    f.pre_alloc = c.pre_alloc;
    f.pre_alloc_unit = c.pre_alloc_unit;
    ivra::log_debug(owner,
                    L"resp_msg_on_notified fio_ext[direct %d, laio %d[max_events %ld], local %d, remote %d, dynamic "
                    L"%d, local_align %lu, remote_align %lu, align_io_threshold %lld, pre_alloc %d[unit %lld]]",
                    f.direct, f.laio, f.max_events, f.local, f.remote, f.dynamic, f.local_align, f.remote_align,
                    f.align_io_threshold, f.pre_alloc, f.pre_alloc_unit);
}

Reason request_mode_abort(FailAction fail, std::uint8_t peer_version) noexcept {
    // True for major version 0 and for exactly 1.0. Version 1.1 and 2.0 both give false, as the
    // minor number matters only when the major one is 1.
    const bool below_1_1 = proto_ver_major(peer_version) == 0 ||
                           (proto_ver_major(peer_version) == 1 && proto_ver_minor(peer_version) == 0);
    // Only HALT_EX depends on the version. The outcome is returned as a Reason rather than thrown,
    // since the function is noexcept.
    if (below_1_1 && fail == FailAction::halt_ex) {
        ivra::log_info(owner, L"The protocol version of the server dose not support the mode of HALT_EX.");
        return Reason::negotiation_failed;
    }
    return Reason::none;
}

Reason received_mode_abort(std::uint32_t copy, std::uint32_t overwrite_wire, std::uint32_t fail) noexcept {
    // Checks the numbers as received, with the overwrite mode still in its wire numbering. They
    // come in as 32-bit values, so 256 is refused here instead of being cut to a valid 0 by an
    // early cast to a byte. Being unsigned, they need no lower bound.
    if (copy <= 4 && overwrite_wire <= 4 && fail <= 1) return Reason::none;
    ivra::log_info(owner,
                   L"Unknown copy mode, overwrite mode or failure action mode was received (copy=%u, overwrite=%u, "
                   L"failure=%u).",
                   copy, overwrite_wire, fail);
    return Reason::negotiation_failed;
}

bool sends_extra_options(std::uint8_t version) noexcept {
    return is_feature_supported(Feature::sync_ex_options, version);
}

bool sends_copy_and_sync_info(std::uint8_t version, bool proper_cp_and_sync) noexcept {
    // Both are required: the caller must want the information and the peer's version must know the
    // feature.
    return proper_cp_and_sync && is_feature_supported(Feature::proper_copy_and_sync, version);
}

// Passes the server's source list through if it is acceptable, and throws otherwise. An empty list
// is fine whether or not one was asked for; a non-empty one needs asked_remote_list.
std::vector<std::wstring> accept_response_sources(bool asked_remote_list, std::vector<std::wstring> paths) {
    if (paths.empty()) return paths;
    if (!asked_remote_list) refuse(L"The server sent sources that were not asked for.");
    for (const auto& path : paths) {
        // One bad path refuses the whole list. "sub/a.txt" passes, while "/a" and "../a" do not.
        // The empty path needs its own test because `escapes` returns false for it.
        if (path.empty() || escapes(path)) refuse(L"The server sent a source outside the source directory.");
    }
    return paths;
}

}  // namespace kyv::driver::transfer::session
