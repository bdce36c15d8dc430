// The configuration of kyv: the common keys, Include, and its own keys of automatic resumption, atomic-like
// saving, proper copy and synchronisation, disk rates and in-memory transfer.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "api/properties.h"
#include "cli/common/configuration.h"

namespace kyv::kyvcopy {

// Passed as the owner to the exceptions raised for a bad key or value.
inline constexpr wchar_t configuration_owner[] = L"_kyv::_cli::kyv::KyvCLITransferConfigurationProperties";
// Any rate from 2^60 up counts as no limit; anything lower can be multiplied by 8 without leaving
// the signed 64-bit range.
inline constexpr std::int64_t unlimited_disk_rate = std::int64_t{1} << 60;

// ENABLED SUFFIX PREFIX [TEMPORARY_DIRECTORY [PARTIAL_DIRECTORY]].
struct KyvCLIAtomicLikeSavingProperty {
    bool enabled = false;
    // "NONE" means that no prefix is added. With the defaults, a.txt gets the temporary name
    // a.txt.tmp.
    std::wstring prefix = L"NONE";
    std::wstring suffix = L".tmp";
    // Both lengths matter only for an affix of RAND; 6 is what a bare RAND gets unless a length
    // was set before.
    std::uint16_t random_prefix_length = 6;
    std::uint16_t random_suffix_length = 6;
    std::wstring temporary_directory;
    std::wstring partial_directory;
    bool assigned = false;

    void parse(std::wstring_view text);
};

// NUMBER_OF_THREADS [WAIT_TYPE [EXPIRATION_IN_NSEC]].
struct KyvCLIMemoryTransferConcurrencyProperty {
    // Worked out from the processor count whenever an object is created.
    std::uint32_t number_of_threads = default_threads();
    std::int32_t wait_type = 2;  // 1 busy, 2 cond
    std::uint32_t expiration_in_nsec = 1;
    bool assigned = false;

    static std::uint32_t default_threads();
    void parse(std::wstring_view text);
};

// Each of the settings below starts with a default, so they can be copied out even if no key was
// ever set.
class KyvCLITransferConfigurationProperties : public KyvCLIClientConfigurationProperties {
  public:
    void set_key(const std::wstring& key, std::span<const std::wstring> values) override;
    std::wstring print_text(int level) const override;
    static std::vector<std::wstring> list_key_names();
    void copy_to_command_properties(command::KyvTransferCommandProperties& properties) const;

    Setting<bool> ignore_errors_of_modification_on_file_attributes = by_default(true);
    Setting<bool> use_proper_copy_and_sync = by_default(true);
    KyvCLIAtomicLikeSavingProperty atomic_like_saving;
    Setting<std::int64_t> atomic_like_saving_threshold = by_default<std::int64_t>(0);
    // A negative number means unlimited trials.
    Setting<std::int32_t> auto_resume_trials = by_default(-1);
    // In seconds.
    Setting<std::uint32_t> auto_resume_trial_interval = by_default<std::uint32_t>(30);
    KyvCLIMemoryTransferConcurrencyProperty memory_transfer_concurrency;
    // Converted to bits per second when copied to the command, where no limit becomes -1.
    Setting<std::int64_t> max_write_rate = by_default(unlimited_disk_rate);  // bytes per second
    Setting<std::int64_t> max_read_rate = by_default(unlimited_disk_rate);
};

}  // namespace kyv::kyvcopy
