// The configuration of ksync: the common keys, Include, and the two keys of the automatic rerun.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "cli/common/configuration.h"

namespace kyv::ksync {

inline constexpr wchar_t configuration_owner[] = L"_kyv::_cli::ksync::KyvCLISynchronizeConfigurationProperty";

class KyvCLISynchronizeConfigurationProperties : public KyvCLIClientConfigurationProperties {
  public:
    void set_key(const std::wstring& key, std::span<const std::wstring> values) override;
    std::wstring print_text(int level) const override;
    // The common key names, then AutoRerunTrials and AutoRerunTrialInterval (Include is not listed).
    static std::vector<std::wstring> list_key_names();

    Setting<std::int32_t> auto_rerun_trials = by_default(-1);                          // negative: unlimited
    Setting<std::uint32_t> auto_rerun_trial_interval = by_default<std::uint32_t>(30);  // seconds
};

}  // namespace kyv::ksync
