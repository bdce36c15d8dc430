#include "cli/ksync/sync_configuration.h"

#include <limits>

#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace kyv::ksync {
namespace {

const std::wstring& one_value(std::span<const std::wstring> values, std::uint8_t code) {
    if (values.size() != 1) throw KyvCLIPropertyException(configuration_owner, code);
    return values[0];
}

}  // namespace

void KyvCLISynchronizeConfigurationProperties::set_key(const std::wstring& key, std::span<const std::wstring> values) {
    if (set_common_key(key, values)) return;
    using ivra::text::iequals_ascii;
    if (iequals_ascii(key, L"Include")) {
        one_value(values, config_error::unknown_key);
        return include(values);
    }
    if (iequals_ascii(key, L"AutoRerunTrials")) {
        const std::int64_t v = decimal_signed(one_value(values, config_error::value_count));
        if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
            throw ivra::IvraIllegalArgumentException(configuration_owner);
        return auto_rerun_trials.assign(static_cast<std::int32_t>(v));
    }
    if (iequals_ascii(key, L"AutoRerunTrialInterval")) {
        const std::int64_t v = decimal_signed(one_value(values, config_error::value_count));
        if (v < 0 || v > std::numeric_limits<std::uint32_t>::max())
            throw KyvCLIPropertyException(configuration_owner, config_error::bad_value);
        return auto_rerun_trial_interval.assign(static_cast<std::uint32_t>(v));
    }
    throw KyvCLIPropertyException(configuration_owner, config_error::unknown_key);
}

std::wstring KyvCLISynchronizeConfigurationProperties::print_text(int level) const {
    std::wstring out;
    if (level >= 2) {
        if (auto_rerun_trials.value >= 0)
            out += ivra::format_printf(L" %-32ls : %ld (interval %lu secs)\n", L"AutoRerunTrials",
                                       static_cast<long>(auto_rerun_trials.value),
                                       static_cast<unsigned long>(auto_rerun_trial_interval.value));
        else
            out += ivra::format_printf(L" %-32ls : unlimited (interval %lu secs)\n", L"AutoRerunTrials",
                                       static_cast<unsigned long>(auto_rerun_trial_interval.value));
    }
    return out + print_common_keys(level);
}

std::vector<std::wstring> KyvCLISynchronizeConfigurationProperties::list_key_names() {
    auto names = KyvCLIClientConfigurationProperties::list_key_names();
    names.emplace_back(L"AutoRerunTrials");
    names.emplace_back(L"AutoRerunTrialInterval");
    return names;
}

}  // namespace kyv::ksync
