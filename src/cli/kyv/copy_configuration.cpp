/*
 * Turns configuration keys and their words into typed settings, prints them back at a chosen level
 * of detail and copies them into the transfer command's properties. A key is offered to the common
 * handler first, then matched against kyv's own names without regard to ASCII case, and refused
 * when neither knows it. Settings of several words are joined with blanks and split again by the
 * parse method of their own struct. Disk rates stay in bytes per second while held here and become
 * bits only when printed or copied out. Copying reads the values as they stand, so it belongs
 * after the last key has been set.
 */
#include "cli/kyv/copy_configuration.h"

#include <algorithm>
#include <limits>
#include <thread>

#include "base/number_in_bytes_or_bits.h"
#include "cli/common/command_loaders.h"
#include "cli/common/config_transfer.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace kyv::kyvcopy {
namespace {

constexpr wchar_t property_owner[] = KYV_PROP_OWNER(L"KyvCLIAtomicLikeSavingProperty");

// The result refers into the caller's span and is good only as long as that is. No value at all is
// refused just like two, with the code the caller chose.
const std::wstring& one_value(std::span<const std::wstring> values, std::uint8_t code = config_error::value_count) {
    if (values.size() != 1) throw KyvCLIPropertyException(configuration_owner, code);
    return values[0];
}

// The blank is put in front of a word only once something has been written, so the text never
// starts with a separator of its own.
std::wstring joined(std::span<const std::wstring> values) {
    std::wstring out;
    for (const auto& v : values) out += (out.empty() ? L"" : L" ") + v;
    return out;
}

// A prefix or suffix word: "RAND" with an optional length, or the text itself.
void affix(const std::wstring& word, std::wstring& text, std::uint16_t& random_length) {
    // Any word starting with these four letters, in any case, takes this branch, so a literal
    // affix cannot begin with them. "RAND8" gives the text "RAND" and the length 8; a bare "RAND"
    // leaves the length as it was, 6 by default.
    if (word.size() >= 4 && ivra::text::iequals_ascii(word.substr(0, 4), L"RAND")) {
        // The user's spelling is kept, "rand" for example, so whoever compares this text later has
        // to ignore case as well.
        text = word.substr(0, 4);
        if (word.size() > 4) {
            const std::int64_t n = decimal_signed(word.substr(4));
            if (n < 0 || n > 16)
                throw ivra::IvraIllegalArgumentException(property_owner, L"A length of RAND is under zero or over 16.");
            random_length = static_cast<std::uint16_t>(n);
        }
        return;
    }
    // A literal affix may have up to 16 characters. The random length is left alone, as it counts
    // only for RAND.
    if (word.size() > 16) throw ivra::IvraIllegalArgumentException(property_owner);
    text = word;
}

std::wstring affix_shown(const std::wstring& text, std::uint16_t length) {
    return ivra::text::iequals_ascii(text, L"RAND") ? ivra::format_printf(L"RAND(%u)", static_cast<unsigned>(length))
                                                    : text;
}

// The largest rate below the limit is 2^60 - 1, and eight times that is 2^63 - 8, which still fits
// the signed type. At the limit or above, -1 stands for no limit. 1000 bytes become 8000 bits.
std::int64_t disk_rate_bits(std::int64_t bytes) {
    return bytes >= unlimited_disk_rate ? -1 : bytes * 8;
}

}  // namespace

void KyvCLIAtomicLikeSavingProperty::parse(std::wstring_view text) {
    const auto words = tokens(text, L" ");
    if (words.size() < 3) throw ivra::IvraIllegalArgumentException(property_owner);
    enabled = parse_boolean(words[0]);
    // The suffix comes before the prefix in the text, the reverse of the field order. After the
    // switch, the words ".part RAND8" give the suffix ".part", the prefix "RAND" and a random
    // prefix length of 8.
    affix(words[1], suffix, random_suffix_length);
    affix(words[2], prefix, random_prefix_length);
    // Both directories are optional; a missing word keeps the value held before.
    if (words.size() > 3) temporary_directory = words[3];
    if (words.size() > 4) partial_directory = words[4];
    // Set last, so a refused text does not mark the property as assigned, although fields before
    // the bad word may have changed already.
    assigned = true;
}

std::uint32_t KyvCLIMemoryTransferConcurrencyProperty::default_threads() {
    // hardware_concurrency may return 0 when the count is unknown, and half of 1 is 0 too; the
    // lower bound makes both 1. 8 processors give 4 threads, 64 give 32, cut to 16.
    return std::min(16u, std::max(1u, std::thread::hardware_concurrency() / 2));
}

void KyvCLIMemoryTransferConcurrencyProperty::parse(std::wstring_view text) {
    const auto words = tokens(text, L" ");
    constexpr wchar_t owner[] = KYV_PROP_OWNER(L"KyvCLIMemoryTransferConcurrencyProperty");
    if (words.empty()) throw ivra::IvraIllegalArgumentException(owner);
    number_of_threads = parse_uinteger(words[0]);
    // Reset on each parse, so a line without a wait word means cond even when an earlier line had
    // chosen busy. The expiration below falls back to 1 in the same way.
    wait_type = 2;
    if (words.size() > 1) {
        if (ivra::text::iequals_ascii(words[1], L"busy"))
            wait_type = 1;
        else if (!ivra::text::iequals_ascii(words[1], L"cond"))
            throw ivra::IvraIllegalArgumentException(owner);
    }
    expiration_in_nsec = words.size() > 2 ? parse_uinteger(words[2]) : 1;
    assigned = true;
}

void KyvCLITransferConfigurationProperties::set_key(const std::wstring& key, std::span<const std::wstring> values) {
    if (set_common_key(key, values)) return;
    using ivra::text::iequals_ascii;
    if (iequals_ascii(key, L"Include")) {
        // Called only for its check of the count; the value itself is read by include. A wrong
        // count is reported here as an unknown key.
        one_value(values, config_error::unknown_key);
        return include(values);
    }
    if (iequals_ascii(key, L"UseProperCopyAndSync"))
        return use_proper_copy_and_sync.assign(parse_boolean(one_value(values)));
    if (iequals_ascii(key, L"AtomicLikeSaving")) return atomic_like_saving.parse(joined(values));
    if (iequals_ascii(key, L"AtomicLikeSavingThreshold")) {
        const std::uint64_t v = KyvuNumberInBytesOrBits::parse_bytes(one_value(values));
        // The parser returns an unsigned number while the setting is signed, so 2^63 and above
        // would turn negative in the cast.
        if (v >= (std::uint64_t{1} << 63)) throw KyvCLIPropertyException(configuration_owner, config_error::bad_value);
        return atomic_like_saving_threshold.assign(static_cast<std::int64_t>(v));
    }
    if (iequals_ascii(key, L"AutoResumeTrials")) {
        const std::int64_t v = decimal_signed(one_value(values));
        // Negative counts are let through on purpose of the setting: print_text shows them as
        // unlimited. Only numbers that the 32-bit cast would change are refused.
        if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
            throw ivra::IvraIllegalArgumentException(configuration_owner);
        return auto_resume_trials.assign(static_cast<std::int32_t>(v));
    }
    if (iequals_ascii(key, L"AutoResumeTrialInterval")) {
        // A negative interval is refused too: it would wrap into a wait of many years.
        const std::int64_t v = decimal_signed(one_value(values));
        if (v < 0 || v > std::numeric_limits<std::uint32_t>::max())
            throw KyvCLIPropertyException(configuration_owner, config_error::bad_value);
        return auto_resume_trial_interval.assign(static_cast<std::uint32_t>(v));
    }
    if (iequals_ascii(key, L"MemoryTransferConcurrency")) return memory_transfer_concurrency.parse(joined(values));
    if (iequals_ascii(key, L"MaxReadRate") || iequals_ascii(key, L"MaxWriteRate")) {
        const std::uint64_t v = KyvuNumberInBytesOrBits::parse_bytes(one_value(values), true);
        // Zero is refused rather than read as no limit; a very high rate says that instead.
        if (v == 0) throw KyvCLIPropertyException(configuration_owner, config_error::bad_value);
        // The minimum is taken while the number is still unsigned, so a huge value is cut to 2^60
        // before the cast could make it negative.
        const auto capped = static_cast<std::int64_t>(std::min<std::uint64_t>(v, unlimited_disk_rate));
        return (iequals_ascii(key, L"MaxReadRate") ? max_read_rate : max_write_rate).assign(capped);
    }
    throw KyvCLIPropertyException(configuration_owner, config_error::unknown_key);
}

// The saving line appears at every level, resumption from level 2, the remaining own keys from
// level 3; the common keys follow with the same level passed on.
std::wstring KyvCLITransferConfigurationProperties::print_text(int level) const {
    const auto& a = atomic_like_saving;
    std::wstring out = ivra::format_printf(L" %-32ls : %ls %ls %ls [threshold=%llu]\n", L"AtomicLikeSaving",
                                           a.enabled ? L"yes" : L"no", affix_shown(a.suffix, a.random_suffix_length),
                                           affix_shown(a.prefix, a.random_prefix_length),
                                           static_cast<unsigned long long>(atomic_like_saving_threshold.value));
    if (level > 1) {
        if (auto_resume_trials.value < 0)
            out += ivra::format_printf(L" %-32ls : unlimited (interval %lu secs)\n", L"AutoResumeTrials",
                                       static_cast<unsigned long>(auto_resume_trial_interval.value));
        else
            out += ivra::format_printf(L" %-32ls : %ld (interval %lu secs)\n", L"AutoResumeTrials",
                                       static_cast<long>(auto_resume_trials.value),
                                       static_cast<unsigned long>(auto_resume_trial_interval.value));
    }
    if (level > 2) {
        const auto& m = memory_transfer_concurrency;
        out += ivra::format_printf(L" %-32ls : %ls\n", L"UseProperCopyAndSync",
                                   use_proper_copy_and_sync.value ? L"yes" : L"no");
        out += ivra::format_printf(L" %-32ls : %u (wait_type %ls, exp_nsec %lu)\n", L"MemoryTransferConcurrency",
                                   static_cast<unsigned>(m.number_of_threads), m.wait_type == 1 ? L"busy" : L"cond",
                                   static_cast<unsigned long>(m.expiration_in_nsec));
        for (const auto& [name, rate] :
             {std::pair{L"MaxReadRate", max_read_rate.value}, {L"MaxWriteRate", max_write_rate.value}}) {
            // Printed in bits like the copied properties: 125000 bytes per second show as 1000000.
            // The product cannot overflow, since this branch is reached only below 2^60.
            if (rate >= unlimited_disk_rate)
                out += ivra::format_printf(L" %-32ls : unlimited\n", name);
            else
                out += ivra::format_printf(L" %-32ls : %llu\n", name, static_cast<unsigned long long>(rate * 8));
        }
    }
    return out + print_common_keys(level);
}

// Static, so it hides the base function instead of overriding it; the kyv names appear only when
// it is called through this class.
std::vector<std::wstring> KyvCLITransferConfigurationProperties::list_key_names() {
    auto names = KyvCLIClientConfigurationProperties::list_key_names();
    for (const wchar_t* own :
         {L"AtomicLikeSaving", L"AtomicLikeSavingThreshold", L"AutoResumeTrials", L"AutoResumeTrialInterval"})
        names.emplace_back(own);
    return names;
}

void KyvCLITransferConfigurationProperties::copy_to_command_properties(
    command::KyvTransferCommandProperties& properties) const {
    auto& node = properties.settings;
    // The common copy has to run before the assignment of the UDP throughput below, or it would
    // put the unconverted value back.
    copy_common_configuration(*this, properties, configuration_owner);
    copy_transport_tuning(*this, properties);
    // kyv keeps the UDP target throughput in bits per second, as the rate limits put it; the common copy, which
    // the other programs end with, hands the key on unchanged.
    node.zulk_target_throughput = udp_target_throughput_bits(*this);
    node.max_write_rate = disk_rate_bits(max_write_rate.value);
    node.max_read_rate = disk_rate_bits(max_read_rate.value);
    const auto& a = atomic_like_saving;
    // The whole group is replaced, so nothing set in it earlier survives. Designated initialisers
    // must follow the declaration order of the target, which is why the prefix precedes the suffix
    // here.
    node.als = {.enabled = a.enabled,
                .to_exchange = a.enabled,
                .prefix = a.prefix,
                .suffix = a.suffix,
                .prefix_num = a.random_prefix_length,
                .suffix_num = a.random_suffix_length,
                .temp_dir = a.temporary_directory,
                .part_dir = a.partial_directory,
                .threshold = atomic_like_saving_threshold.value,
                .keep_on_abort = false,
                .keep_on_part_dir = false,
                .reject_ow_req = false};
    node.transfer.transfer_switch_2 = ignore_errors_of_modification_on_file_attributes.value;
    node.transfer.proper_cp_and_sync = use_proper_copy_and_sync.value;
    // The three numbered fields carry the thread count, the wait type and the expiration, in the
    // order of the configuration words.
    node.node_value_1 = memory_transfer_concurrency.number_of_threads;
    node.node_value_2 = static_cast<std::uint32_t>(memory_transfer_concurrency.wait_type);
    node.node_value_3 = memory_transfer_concurrency.expiration_in_nsec;
}

}  // namespace kyv::kyvcopy
