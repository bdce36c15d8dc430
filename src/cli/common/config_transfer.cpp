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

StatisticsLog statistics_log(const KyvCLIStatLogProperty& key) {
    StatisticsLog log;
    log.enabled = key.enabled.value;
    if (key.rolling_in_file_size.value) {
        log.roll_by_size = true;
        log.roll_size = static_cast<std::uint64_t>(key.rolling_file_size.value);
        log.roll_backups = static_cast<std::uint32_t>(key.rolling_file_size_number_of_backups.value);
    } else if (key.rolling_in_date_pattern.value) {
        log.roll_by_date = true;
        log.roll_date_pattern = key.rolling_date_pattern.value;
    }
    return log;
}

}  // namespace

void copy_common_configuration(const KyvCLIClientConfigurationProperties& config,
                               command::KyvTransferCommandProperties& properties, std::wstring_view owner) {
    auto& node = properties.settings;
    const auto& k = config.keys;
    load_rates_from_config(properties, config);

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

    node.session_value = k.max_buffer_size.value == 0 ? -1 : static_cast<std::int64_t>(k.max_buffer_size.value);
    node.max_send_file_size = file_size_limit(k.max_send_file_size.value);
    node.max_receive_file_size = file_size_limit(k.max_receive_file_size.value);
    node.block_sizes = {k.init_header_block_size.value, k.init_content_block_size.value, k.max_header_block_size.value,
                        k.max_content_block_size.value};
    node.max_num_files = static_cast<std::uint32_t>(k.max_request_file_entry_at_once.value);
    node.transport_timeout = k.transport_timeout.value;
    node.file_locking = {k.file_lock.value, k.file_lock_trials.value, k.file_lock_trial_interval.value};
    node.credentials.identity_search_dir = k.identity_search_dir.assigned
                                               ? k.identity_search_dir.value
                                               : KyvCLIUtility::prefixed_path(system_directory() + L"/keys");
    load_identity_files_from_cli(properties, config);
    // The trust stores are read here, once for the process and every rerun; a damaged certificate or CRL in
    // either file ends the set-up.
    const std::wstring ca_file = k.ca_certificate_file.assigned
                                     ? k.ca_certificate_file.value
                                     : KyvCLIUtility::prefixed_path(system_directory() + L"/cacert.pem");
    const std::wstring crl_file = k.ca_revocation_file.assigned
                                      ? k.ca_revocation_file.value
                                      : KyvCLIUtility::prefixed_path(system_directory() + L"/crl.pem");
    node.trust_stores = auth::TrustStores::load(ca_file, crl_file);
    node.auth.ocsp_revocation_enabled = k.ocsp_revocation_enabled.value;
    node.auth.require_server_cert_security = k.require_server_certificate_security.value;
    node.auth.reject_fallback_server_cert_security = k.reject_fallback_server_certificate_security.value;
    node.certificate_checks = {k.ignore_certificate_cn_invalid.value, k.ignore_certificate_date_invalid.value,
                               k.ignore_unknown_ca.value, k.ignore_revocation.value};
    const std::wstring host_key = tokens(k.strict_host_key_checking.value, L" \t").empty()
                                      ? std::wstring()
                                      : tokens(k.strict_host_key_checking.value, L" \t")[0];
    if (ivra::text::iequals_ascii(host_key, L"yes"))
        node.strict_host_key_checking = StrictHostKeyChecking::yes;
    else if (ivra::text::iequals_ascii(host_key, L"no"))
        node.strict_host_key_checking = StrictHostKeyChecking::no;
    else if (ivra::text::iequals_ascii(host_key, L"ask"))
        node.strict_host_key_checking = StrictHostKeyChecking::ask;
    else
        throw ivra::IvraIllegalStateException(std::wstring(owner));
    node.disable_integrity_check = k.disable_data_integrity_checking.value;
    node.accept_integrity_check_on_rejection = k.accept_data_integrity_checking_on_rejection.value;
    node.auth.local_password_auth = k.local_password_authentication.value;
    node.auth.pam_auth = k.pam_authentication.value;
    node.auth.winlogon_user_auth = k.win_logon_user_authentication.value;
    node.auth.pubkey_auth = k.pubkey_authentication.value;
    node.auth.pubkey_auth_prior = k.pubkey_authentication_prior.value;
    node.credentials.password_prompts = static_cast<std::uint32_t>(k.number_of_password_prompts.value);
    node.compression.deflate_level = k.compress_level.value;
    node.compression.header = k.header_compress.value;
    node.compression.content = k.content_compress.value;
    node.app_stat = statistics_log(k.application_stat_log);
    node.app_stat_security_ex = k.application_stat_log_security_ex.value;
    node.transport_stat = statistics_log(k.transport_stat_log);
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
    auto& node = properties.settings;
    const auto& k = config.keys;
    node.tcp_congestion_control = k.tcp_transport_congestion_control.value;
    node.tcp_send_buffer = k.tcp_transport_socket_send_buffer.value;
    node.secondary_channel_start_interval = k.secondary_channel_concurrent_start_interval.value;
}

}  // namespace kyv
