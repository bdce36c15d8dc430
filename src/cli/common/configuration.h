// The client configuration: the common keys with their defaults, the reading of configuration files and of
// --config-option texts, the recorded error, and the validation after each source. A program derives its own
// configuration from KyvCLIClientConfigurationProperties and handles its own keys in `set_key`.
//
// File format: one key and up to seven values a line, separated by blanks or tabs; "#" starts a comment outside
// quotes; '...' and "..." keep blanks inside a value. Lines are at most 256 bytes.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/common/list_setting.h"
#include "cli/common/log_setting.h"
#include "cli/common/setting.h"

namespace kyv {

inline constexpr std::uint64_t unlimited_size = std::numeric_limits<std::int64_t>::max();

// The common keys. A text key that no line has set is unset and empty; a list that no line has set is unset.
struct CommonConfigurationKeys {
    Setting<bool> require_server_certificate_security = assigned_default(true);
    Setting<bool> reject_fallback_server_certificate_security = assigned_default(true);
    Setting<bool> ignore_certificate_cn_invalid = assigned_default(false);
    Setting<bool> ignore_certificate_date_invalid = assigned_default(false);
    Setting<bool> ignore_unknown_ca = assigned_default(false);
    Setting<bool> ignore_revocation = assigned_default(false);
    Setting<std::wstring> ca_certificate_file;
    Setting<std::wstring> ca_certificate_path;  // accepted; certificates are taken from CACertificateFile only
    Setting<std::wstring> ca_revocation_file;
    Setting<std::wstring> ca_revocation_path;  // accepted; revocations are taken from CARevocationFile only
    Setting<bool> ocsp_revocation_enabled = assigned_default(true);
    Setting<std::wstring> strict_host_key_checking = by_default<std::wstring>(L"ask");
    Setting<bool> local_password_authentication = assigned_default(true);
    Setting<bool> pam_authentication = assigned_default(true);
    Setting<bool> pubkey_authentication = assigned_default(true);
    Setting<bool> win_logon_user_authentication = assigned_default(true);
    Setting<bool> pubkey_authentication_prior = assigned_default(true);
    Setting<std::int32_t> number_of_password_prompts = by_default(3);
    Setting<std::wstring> identity_search_dir;
    KyvCLIIdentityFilesProperty identity_file;
    KyvCLIWordListProperty acceptable_crypt_method{.vocabulary = &crypt_methods};
    KyvCLIWordListProperty acceptable_digest_method{.vocabulary = &digest_methods};
    Setting<bool> disable_data_integrity_checking = assigned_default(false);
    Setting<bool> accept_data_integrity_checking_on_rejection = assigned_default(true);
    KyvCLIWordListProperty transport_char_encoding{.vocabulary = &transport_char_encodings};
    Setting<std::wstring> host_encoding = by_default<std::wstring>(L"UTF-8");
    Setting<std::int32_t> compress_level = by_default(-1);
    Setting<bool> header_compress = assigned_default(true);
    Setting<bool> content_compress = assigned_default(true);
    Setting<std::uint64_t> max_concurrent_thread = by_default<std::uint64_t>(0);
    Setting<std::uint64_t> max_receive_file_size = by_default(unlimited_size);
    Setting<std::uint64_t> max_send_file_size = by_default(unlimited_size);
    Setting<std::uint64_t> max_request_file_entry_at_once = by_default<std::uint64_t>(50);
    Setting<std::uint64_t> max_buffer_size = by_default<std::uint64_t>(1073741824);
    Setting<std::uint64_t> max_receive_rate = by_default<std::uint64_t>(12500000000);  // bytes per second
    Setting<std::uint64_t> max_send_rate = by_default<std::uint64_t>(12500000000);
    Setting<std::uint64_t> max_connection_receive_rate = by_default<std::uint64_t>(12500000000);
    Setting<std::uint64_t> max_connection_send_rate = by_default<std::uint64_t>(12500000000);
    Setting<std::uint64_t> init_header_block_size = by_default<std::uint64_t>(51200);
    Setting<std::uint64_t> init_content_block_size = by_default<std::uint64_t>(1048576);
    Setting<std::uint64_t> max_header_block_size = by_default<std::uint64_t>(51200);
    Setting<std::uint64_t> max_content_block_size = by_default<std::uint64_t>(1048576);
    Setting<bool> file_lock = assigned_default(false);
    Setting<std::uint32_t> file_lock_trials = by_default<std::uint32_t>(0);
    Setting<std::uint32_t> file_lock_trial_interval = by_default<std::uint32_t>(3);
    Setting<std::uint32_t> transport_timeout = by_default<std::uint32_t>(180);
    KyvCLIApplicationLogProperty application_log = KyvCLIApplicationLogProperty::create(L"INFO", true);
    KyvCLIStatLogProperty application_stat_log = KyvCLIStatLogProperty::create(L"yes", L"yes", true);
    KyvCLIStatLogProperty transport_stat_log = KyvCLIStatLogProperty::create(L"no", L"no", true);
    Setting<bool> application_stat_log_security_ex = assigned_default(true);
    Setting<std::uint64_t> udp_transport_extension_buffer_size = by_default<std::uint64_t>(2147483648);
    Setting<std::uint64_t> udp_transport_target_throughput = by_default<std::uint64_t>(1250000000);
    Setting<std::wstring> tcp_transport_congestion_control = by_default<std::wstring>(L"");
    Setting<std::uint64_t> tcp_transport_socket_send_buffer = by_default<std::uint64_t>(0);
    Setting<std::uint32_t> secondary_channel_concurrent_start_interval = by_default<std::uint32_t>(16);
    Setting<bool> wss_ignore_certificate_cn_invalid = assigned_default(false);
    Setting<bool> wss_ignore_certificate_date_invalid = assigned_default(false);
    Setting<bool> wss_ignore_unknown_ca = assigned_default(false);
    Setting<bool> wss_ignore_revocation = assigned_default(false);
    Setting<std::wstring> wss_ca_certificate_file;
    Setting<std::wstring> wss_options;
    Setting<std::wstring> wss_cipher_suites;
    Setting<std::wstring> wss_cipher_list;
    Setting<std::wstring> disk_benchmark_pre_allocation = assigned_default<std::wstring>(L"none");
    Setting<std::int64_t> disk_benchmark_pre_allocation_size = assigned_default<std::int64_t>(0);
    Setting<std::uint64_t> disk_benchmark_direct_alignment_size = assigned_default<std::uint64_t>(0);
    Setting<bool> disk_benchmark_async_no_wait = assigned_default(false);
    Setting<std::int32_t> disk_benchmark_async_max_events = assigned_default(16);
    Setting<std::int32_t> disk_benchmark_async_max_get_events = assigned_default(1);
    Setting<std::uint32_t> disk_benchmark_async_request_pool_size = assigned_default<std::uint32_t>(32);
    Setting<std::int64_t> deep_disk_benchmark_file_size = assigned_default<std::int64_t>(17179869184);
    Setting<std::uint64_t> deep_disk_benchmark_free_space_required = assigned_default<std::uint64_t>(34359738368);
    KyvCLIDeepDiskBenchmarkBlockSizesProperty deep_disk_benchmark_block_sizes;
    Setting<std::uint32_t> protocol_version = by_default<std::uint32_t>(2);
    Setting<bool> assign_thread_udp_transport = assigned_default(false);
    Setting<bool> udp_transport_pace_control = assigned_default(true);
    Setting<bool> zulk_verbose_log = assigned_default(false);
    Setting<bool> disable_rate_control = assigned_default(false);
    Setting<bool> disable_internal_performance_profiling = assigned_default(false);
    Setting<std::uint64_t> channel_bonding_filter_outbound_capacity = by_default<std::uint64_t>(2147483648);
};

// The recorded configuration error; code 0 means none.
struct ConfigurationError {
    std::int32_t code = 0;
    std::wstring message;
    std::wstring location;  // the file's path, or "-" for --config-option and the validation
};

class KyvCLIClientConfigurationProperties {
  public:
    KyvCLIClientConfigurationProperties() = default;
    virtual ~KyvCLIClientConfigurationProperties() = default;

    // Applies one key line the program's way: offers it to set_common_key first; an unknown key throws code 52.
    virtual void set_key(const std::wstring& key, std::span<const std::wstring> values) = 0;
    // Fills the method lists and checks the block sizes; a program's override calls this one.
    virtual void validate();
    // The key listing of --config-test at `level`.
    virtual std::wstring print_text(int level) const { return print_common_keys(level); }

    // Reads one configuration source; errors are recorded, never thrown (but see Include).
    void load_config_file(const std::wstring& path, bool include_conf_from_cwd, bool must_exist);
    void apply_config_option(const std::wstring& text);
    void parse_config(const std::wstring& path, bool must_exist, bool include_mode);
    void parse_key_line(std::string bytes, bool include_mode);
    // False when the key is not a common key.
    bool set_common_key(const std::wstring& key, std::span<const std::wstring> values);
    // The Include key of a program: one path, read with include mode on (relative paths next to the loaded file).
    void include(std::span<const std::wstring> values);

    std::wstring print_common_keys(int level) const;
    static std::vector<std::wstring> list_key_names();

    const ConfigurationError& error() const noexcept { return error_; }
    // "LOCATION: [CODE] MESSAGE\n", as the programs print a recorded error.
    std::wstring error_text() const;
    bool accepts_digest_method(std::wstring_view name) const { return keys.acceptable_digest_method.contains(name); }

    CommonConfigurationKeys keys;
    std::wstring config_path;
    bool include_conf_from_cwd = false;

  protected:
    // Replaces the recorded error; with `only_if_none`, records only while none is recorded.
    void record_error(std::int32_t code, std::wstring message, std::wstring location, bool only_if_none = false);

  private:
    std::wstring resolve_include(const std::wstring& path) const;
    ConfigurationError error_;
};

// The configuration files of a program: SYSTEM/PROGRAM.conf, where SYSTEM is KYV_SYSTEM_DIR or /etc/kyv, and
// HOME/_kyv/PROGRAM.conf, where HOME is USERPROFILE or HOME.
std::wstring system_directory();
std::wstring home_directory();
std::wstring system_config_path(std::wstring_view program);
std::wstring user_config_path(std::wstring_view program);

// Loads the system file, the user's file, the --config-file file and each --config-option text, then validates.
void load_configuration(KyvCLIClientConfigurationProperties& config, std::wstring_view program,
                        const std::wstring* config_file, std::span<const std::wstring> config_options,
                        bool include_conf_from_cwd);

}  // namespace kyv
