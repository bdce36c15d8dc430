#include "cli/common/config_keys.h"

#include <array>

#include "runtime/text.h"

namespace kyv {
namespace {

using R = KeyRule;
using S = KeyShow;

// clang-format off
const ConfigKey keys_table[] = {
    {L"PubkeyAuthentication", {}, {}, R::yes_word, &K::pubkey_authentication, 1, S::yes_no},
    {L"WinLogonUserAuthentication", {}, {}, R::yes_word, &K::win_logon_user_authentication, 1, S::yes_no},
    {L"PAMAuthentication", {}, {}, R::yes_word, &K::pam_authentication, 1, S::yes_no},
    {L"LocalPasswordAuthentication", {}, {}, R::yes_word, &K::local_password_authentication, 1, S::yes_no},
    {L"NumberOfPasswordPrompts", {}, {}, R::int32, &K::number_of_password_prompts, 1, S::int32},
    {L"RequireServerCertificateSecurity", {}, {}, R::yes_word, &K::require_server_certificate_security, 2, S::yes_no},
    {L"RejectFallbackServerCertificateSecurity", {}, {}, R::yes_word, &K::reject_fallback_server_certificate_security, 2, S::yes_no},
    {L"IgnoreCertificateCNInvalid", {}, {}, R::yes_word, &K::ignore_certificate_cn_invalid, 2, S::yes_no},
    {L"IgnoreCertificateDateInvalid", {}, {}, R::yes_word, &K::ignore_certificate_date_invalid, 2, S::yes_no},
    {L"IgnoreUnknownCA", {}, {}, R::yes_word, &K::ignore_unknown_ca, 2, S::yes_no},
    {L"IgnoreRevocation", {}, {}, R::yes_word, &K::ignore_revocation, 2, S::yes_no},
    {L"WSSIgnoreCertificateCNInvalid", {}, {}, R::yes_word, &K::wss_ignore_certificate_cn_invalid, 2, S::yes_no},
    {L"WSSIgnoreCertificateDateInvalid", {}, {}, R::yes_word, &K::wss_ignore_certificate_date_invalid, 2, S::yes_no},
    {L"WSSIgnoreUnknownCA", {}, {}, R::yes_word, &K::wss_ignore_unknown_ca, 2, S::yes_no},
    {L"WSSIgnoreRevocation", {}, {}, R::yes_word, &K::wss_ignore_revocation, 2, S::yes_no},
    {L"WSSOptions", {}, {}, R::text, &K::wss_options, 2, S::text_or_dash},
    {L"WSSCipherSuites", {}, {}, R::text, &K::wss_cipher_suites, 2, S::text_or_dash},
    {L"WSSCipherList", {}, {}, R::text, &K::wss_cipher_list, 2, S::text_or_dash},
    {L"CompressLevel", {}, {}, R::level, &K::compress_level, 1, S::int32},
    {L"HeaderCompress", {}, {}, R::yes_word, &K::header_compress, 2, S::yes_no},
    {L"ContentCompress", {}, {}, R::yes_word, &K::content_compress, 2, S::yes_no},
    {L"OCSPRevocationEnabled", {}, {}, R::yes_word, &K::ocsp_revocation_enabled, 2, S::yes_no},
    {L"StrictHostKeyChecking", {}, {}, R::host_key, &K::strict_host_key_checking, 1, S::text},
    {L"ApplicationStatLog", {}, {}, R::log_line, &K::application_stat_log, 2, S::rotation},
    {L"TransportStatLog", {}, {}, R::log_line, &K::transport_stat_log, 2, S::rotation},
    {L"IdentityFile", L"PrivateKeyFile", {}, R::identity_file, &K::identity_file, 1, S::identity_files},
    {L"IdentitySearchDir", L"PrivateKeySearchDir", {}, R::text, &K::identity_search_dir, 2, S::text_or_default, {}, L"keys"},
    {L"CACertificateFile", {}, {}, R::text, &K::ca_certificate_file, 2, S::text_or_default, {}, L"cacert.pem"},
    {L"CACertificatePath", {}, {}, R::text, &K::ca_certificate_path, 2, S::text_or_dash},
    {L"CARevocationFile", {}, {}, R::text, &K::ca_revocation_file, 2, S::text_or_default, {}, L"crl.pem"},
    {L"CARevocationPath", {}, {}, R::text, &K::ca_revocation_path, 2, S::text_or_dash},
    {L"WSSCACertificateFile", {}, {}, R::text, &K::wss_ca_certificate_file, 2, S::text_or_dash},
    {L"ProtocolVersion", {}, {}, R::version, &K::protocol_version, 2, S::uint32},
    {L"MaxConcurrentThread", {}, {}, R::count, &K::max_concurrent_thread, 3, S::count_zu},
    {L"UDPTransportExtensionBufferSize", {}, {}, R::size, &K::udp_transport_extension_buffer_size, 3, S::uint64},
    {L"AssignThreadUDPTransport", {}, {}, R::yes_word, &K::assign_thread_udp_transport, 3, S::yes_when_true},
    {L"UDPTransportPaceControl", {}, {}, R::yes_word, &K::udp_transport_pace_control, 3, S::no_when_false},
    {L"TCPTransportSocketSendBuffer", {}, {}, R::size_or_0, &K::tcp_transport_socket_send_buffer, 3, S::uint64},
    {L"MaxRequestFileEntryAtOnce", {}, {}, R::count, &K::max_request_file_entry_at_once, 3, S::count_lu},
    {L"MaxReceiveFileSize", {}, {}, R::size, &K::max_receive_file_size, 2, S::unlimited_or_uint64},
    {L"MaxSendFileSize", {}, {}, R::size, &K::max_send_file_size, 2, S::unlimited_or_uint64},
    {L"MaxBufferSize", {}, {}, R::size, &K::max_buffer_size, 2, S::uint64},
    {L"MaxReceiveRate", {}, {}, R::size, &K::max_receive_rate, 1, S::rate_bits},
    {L"MaxSendRate", {}, {}, R::size, &K::max_send_rate, 1, S::rate_bits},
    {L"MaxConnectionReceiveRate", {}, {}, R::size, &K::max_connection_receive_rate, 1, S::rate_bits},
    {L"MaxConnectionSendRate", {}, {}, R::size, &K::max_connection_send_rate, 1, S::rate_bits},
    {L"InitHeaderBlockSize", {}, {}, R::size, &K::init_header_block_size, 3, S::uint64},
    {L"InitContentBlockSize", {}, {}, R::size, &K::init_content_block_size, 3, S::uint64},
    {L"MaxHeaderBlockSize", {}, {}, R::size, &K::max_header_block_size, 3, S::uint64},
    {L"MaxContentBlockSize", {}, {}, R::size, &K::max_content_block_size, 3, S::uint64},
    {L"TransportTimeout", {}, {}, R::uint32, &K::transport_timeout, 1, S::uint32},
    {L"FileLock", {}, {}, R::yes_word, &K::file_lock, 2, S::yes_no},
    {L"FileLockTrials", L"FileLockRetries", {}, R::uint32, &K::file_lock_trials, 2, S::uint32},
    {L"FileLockTrialInterval", L"FileLockRetryInterval", {}, R::uint32, &K::file_lock_trial_interval, 2, S::uint32},
    {L"AcceptableCryptMethod", {}, {}, R::method_list, &K::acceptable_crypt_method, 1, S::crypt_list},
    {L"AcceptableDigestMethod", {}, {}, R::method_list, &K::acceptable_digest_method, 1, S::word_list},
    {L"DisableDataIntegrityChecking", {}, {}, R::yes_word, &K::disable_data_integrity_checking, 3, S::yes_no},
    {L"AcceptDataIntegrityCheckingOnRejection", {}, {}, R::yes_word, &K::accept_data_integrity_checking_on_rejection, 3, S::yes_no},
    {L"TransportCharEncoding", {}, {}, R::method_list, &K::transport_char_encoding, 2, S::word_list},
    {L"HostEncoding", {}, {}, R::encoding, &K::host_encoding, 2, S::text},
    {L"ApplicationLog", L"ApplicationLogLevel", L"DiagnosticLog", R::log_line, &K::application_log, 2, S::diagnostic_log, L"DiagnosticLog"},
    {L"ZulkVerboseLog", {}, {}, R::yes_word, &K::zulk_verbose_log, 3, S::yes_when_true},
    {L"DisableInternalPerformanceProfiling", {}, {}, R::yes_word, &K::disable_internal_performance_profiling, 3, S::yes_when_true},
    {L"PubkeyAuthenticationPrior", {}, {}, R::yes_word, &K::pubkey_authentication_prior, 3, S::yes_no},
    {L"ApplicationStatLogSecurityEx", {}, {}, R::yes_word, &K::application_stat_log_security_ex, 3, S::yes_no},
    // Not reported.
    {L"SecondaryChannelConcurrentStartInterval", {}, {}, R::uint32, &K::secondary_channel_concurrent_start_interval},
    {L"ChannelBondingFilterOutboundCapacity", {}, {}, R::size, &K::channel_bonding_filter_outbound_capacity},
    {L"UdpTransportTargetThroughput", {}, {}, R::fixed, &K::udp_transport_target_throughput},
    {L"TcpTransportCongestionControl", {}, {}, R::fixed, &K::tcp_transport_congestion_control},
    {L"DiskBenchmarkPreAllocation", {}, {}, R::fixed, &K::disk_benchmark_pre_allocation},
    {L"DiskBenchmarkPreAllocationSize", {}, {}, R::fixed, &K::disk_benchmark_pre_allocation_size},
    {L"DiskBenchmarkDirectAlignmentSize", {}, {}, R::fixed, &K::disk_benchmark_direct_alignment_size},
    {L"DiskBenchmarkAsyncNoWait", {}, {}, R::fixed, &K::disk_benchmark_async_no_wait},
    {L"DiskBenchmarkAsyncMaxEvents", {}, {}, R::fixed, &K::disk_benchmark_async_max_events},
    {L"DiskBenchmarkAsyncMaxGetEvents", {}, {}, R::fixed, &K::disk_benchmark_async_max_get_events},
    {L"DiskBenchmarkAsyncRequestPoolSize", {}, {}, R::fixed, &K::disk_benchmark_async_request_pool_size},
    {L"DeepDiskBenchmarkFileSize", {}, {}, R::fixed, &K::deep_disk_benchmark_file_size},
    {L"DeepDiskBenchmarkFreeSpaceRequired", {}, {}, R::fixed, &K::deep_disk_benchmark_free_space_required},
    {L"DeepDiskBenchmarkBlockSizes", {}, {}, R::fixed, &K::deep_disk_benchmark_block_sizes},
    {L"DisableRateControl", {}, {}, R::fixed, &K::disable_rate_control},
};
// clang-format on

}  // namespace

std::span<const ConfigKey> common_config_keys() {
    return keys_table;
}

const ConfigKey* find_common_key(std::wstring_view name) {
    for (const auto& key : keys_table) {
        if (key.rule == KeyRule::fixed) continue;
        for (std::wstring_view candidate : {key.name, key.alias, key.alias2})
            if (!candidate.empty() && ivra::text::iequals_ascii(candidate, name)) return &key;
    }
    return nullptr;
}

}  // namespace kyv
