#include "cli/common/config_transfer.h"

#include <limits>
#include <utility>

#include "auth/security_settings.h"
#include "cli/common/command_loaders.h"
#include "cli/common/reports.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace kyv {
namespace {

std::int64_t file_size_limit(std::uint64_t value) {
    return value >= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? -1
               : static_cast<std::int64_t>(value);
}

KyvLogRollingConfiguration rolling(const KyvCLIStatLogProperty& key) {
    if (key.rolling_in_file_size.value) {
        return KyvLogRollingConfiguration::create_in_file_size(
            static_cast<std::uint64_t>(key.rolling_file_size.value),
            static_cast<std::uint32_t>(key.rolling_file_size_number_of_backups.value));
    }
    if (key.rolling_in_date_pattern.value)
        return KyvLogRollingConfiguration::create_in_date_pattern(key.rolling_date_pattern.value);
    return {};
}

}  // namespace

void copy_common_configuration(const KyvCLIClientConfigurationProperties& config,
                               command::KyvTransferCommandProperties& properties, std::wstring_view owner) {
    auto& node = properties.settings;
    const auto& k = config.keys;
    properties.load_rates_from_config(config);

    properties.session.clear_transport_encodings();
    for (const auto& word : k.transport_char_encoding.values) {
        std::uint32_t code = 0;
        for (const auto& [name, value] : {std::pair{L"UTF8", 1u}, {L"UTF16", 2u}, {L"UTF32", 3u}, {L"US-ASCII", 4u}})
            if (ivra::text::iequals_ascii(word, name)) code = value;
        if (code == 0) {
            ivra::log_info_always(owner, L"Internal error.");
            throw ivra::IvraIllegalStateException(std::wstring(owner));
        }
        properties.session.add_transport_encoding(code);
    }
    const auto coded = [owner](const std::wstring& word, auto parse) {
        try {
            return parse(word);
        } catch (const ivra::IvraException& refused) {
            throw ivra::IvraIllegalStateException(std::wstring(owner), L"", refused);
        }
    };
    properties.session.clear_digests();
    for (const auto& word : k.acceptable_digest_method.values)
        properties.session.add_digest(coded(word, &command::KyvTransferCommandProperties::parse_digest));
    properties.session.clear_ciphers();
    for (const auto& word : k.acceptable_crypt_method.values)
        properties.session.add_cipher(coded(word, &command::KyvTransferCommandProperties::parse_cipher));

    properties.set_max_buffer_size(k.max_buffer_size.value == 0 ? -1
                                                                : static_cast<std::int64_t>(k.max_buffer_size.value));
    properties.set_max_send_file_size(file_size_limit(k.max_send_file_size.value));
    properties.set_max_receive_file_size(file_size_limit(k.max_receive_file_size.value));
    properties.set_init_header_block_size(k.init_header_block_size.value);
    properties.set_init_content_block_size(k.init_content_block_size.value);
    properties.set_max_header_block_size(k.max_header_block_size.value);
    properties.set_max_content_block_size(k.max_content_block_size.value);
    properties.set_max_request_file_entries(static_cast<std::uint32_t>(k.max_request_file_entry_at_once.value));
    properties.set_transport_timeout(k.transport_timeout.value);
    properties.set_file_lock(k.file_lock.value);
    properties.set_file_lock_retries(k.file_lock_trials.value);
    properties.set_file_lock_retry_interval(k.file_lock_trial_interval.value);
    node.credentials.identity_search_dir = k.identity_search_dir.assigned
                                               ? k.identity_search_dir.value
                                               : KyvCLIUtility::prefixed_path(system_directory() + L"/keys");
    properties.load_identity_files_from_cli(config);
    // The trust stores are read here, once for the process and every rerun; a damaged certificate or CRL in
    // either file ends the set-up.
    const std::wstring ca_file = k.ca_certificate_file.assigned
                                     ? k.ca_certificate_file.value
                                     : KyvCLIUtility::prefixed_path(system_directory() + L"/cacert.pem");
    const std::wstring crl_file = k.ca_revocation_file.assigned
                                      ? k.ca_revocation_file.value
                                      : KyvCLIUtility::prefixed_path(system_directory() + L"/crl.pem");
    node.trust_stores = auth::TrustStores::load(ca_file, crl_file);
    properties.set_ocsp_revocation(k.ocsp_revocation_enabled.value);
    properties.set_require_server_certificate_security(k.require_server_certificate_security.value);
    properties.set_reject_fallback_server_certificate_security(k.reject_fallback_server_certificate_security.value);
    node.certificate_checks = {k.ignore_certificate_cn_invalid.value, k.ignore_certificate_date_invalid.value,
                               k.ignore_unknown_ca.value, k.ignore_revocation.value};
    const std::wstring host_key = tokens(k.strict_host_key_checking.value, L" \t").empty()
                                      ? std::wstring()
                                      : tokens(k.strict_host_key_checking.value, L" \t")[0];
    if (ivra::text::iequals_ascii(host_key, L"yes"))
        properties.set_strict_host_key_checking(static_cast<std::uint32_t>(StrictHostKeyChecking::yes));
    else if (ivra::text::iequals_ascii(host_key, L"no"))
        properties.set_strict_host_key_checking(static_cast<std::uint32_t>(StrictHostKeyChecking::no));
    else if (ivra::text::iequals_ascii(host_key, L"ask"))
        properties.set_strict_host_key_checking(static_cast<std::uint32_t>(StrictHostKeyChecking::ask));
    else
        throw ivra::IvraIllegalStateException(std::wstring(owner));
    node.disable_integrity_check = k.disable_data_integrity_checking.value;
    node.accept_integrity_check_on_rejection = k.accept_data_integrity_checking_on_rejection.value;
    properties.set_local_password_authentication(k.local_password_authentication.value);
    properties.set_pam_authentication(k.pam_authentication.value);
    properties.set_winlogon_user_authentication(k.win_logon_user_authentication.value);
    properties.set_pubkey_authentication(k.pubkey_authentication.value);
    properties.set_pubkey_authentication_first(k.pubkey_authentication_prior.value);
    node.credentials.password_prompts = static_cast<std::uint32_t>(k.number_of_password_prompts.value);
    node.compression.deflate_level = k.compress_level.value;
    node.compression.header = k.header_compress.value;
    node.compression.content = k.content_compress.value;
    properties.set_application_stat_log(k.application_stat_log.enabled.value);
    properties.set_application_stat_log_rolling(rolling(k.application_stat_log));
    properties.set_application_stat_log_security_ex(k.application_stat_log_security_ex.value);
    properties.set_transport_stat_log(k.transport_stat_log.enabled.value);
    properties.set_transport_stat_log_rolling(rolling(k.transport_stat_log));
    node.zulk.extension_buffer = k.udp_transport_extension_buffer_size.value;
    node.zulk.pace_control = k.udp_transport_pace_control.value;
    node.zulk_target_throughput = k.udp_transport_target_throughput.value;  // unchanged, not eight times
    auto& ws = node.websocket;
    ws.ignore_cert_cn_invalid = k.wss_ignore_certificate_cn_invalid.value;
    ws.ignore_cert_date_invalid = k.wss_ignore_certificate_date_invalid.value;
    ws.ignore_unknown_ca = k.wss_ignore_unknown_ca.value;
    ws.ignore_revocation = k.wss_ignore_revocation.value;
    if (k.wss_ca_certificate_file.assigned) ws.ca_cert_file = k.wss_ca_certificate_file.value;
    if (k.wss_options.assigned) ws.options = k.wss_options.value;
    if (k.wss_cipher_suites.assigned) ws.cipher_suites = k.wss_cipher_suites.value;
    if (k.wss_cipher_list.assigned) ws.cipher_list = k.wss_cipher_list.value;
    node.rates.disabled = k.disable_rate_control.value;
    node.disable_perf_profiling = k.disable_internal_performance_profiling.value;
}

void copy_transport_tuning(const KyvCLIClientConfigurationProperties& config,
                           command::KyvTransferCommandProperties& properties) {
    const auto& k = config.keys;
    properties.host.set_tcp_congestion_control(k.tcp_transport_congestion_control.value);
    properties.host.set_tcp_socket_send_buffer(k.tcp_transport_socket_send_buffer.value);
    properties.host.set_secondary_channel_start_interval(k.secondary_channel_concurrent_start_interval.value);
}

}  // namespace kyv
