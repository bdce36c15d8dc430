#include "api/properties.h"

#include <gtest/gtest.h>

#include <ctime>
#include <tuple>

#include "runtime/exception.h"

namespace kyv {
namespace {

using command::KyvTransferCommandProperties;

// The library's defaults of the host, session, operation and transfer properties (a flag as 1 or 0; the public
// copy, overwrite and fail modes 1, 12 and 21 are ALLCOPY, FORCE and HALT; the comparison switches in their order).
TEST(Properties, StartWithTheLibraryDefaults) {
    const KyvTransferCommandProperties p;
    const auto& s = p.settings;
    const auto& t = s.transfer;
    struct Case {
        const char* what;
        std::int64_t value;
        std::int64_t expected;
    };
    const Case cases[] = {
        // host
        {"ApplicationStatLogSecurityEx", s.app_stat_security_ex, 1},
        {"node value 1", s.node_value_1, 1},
        {"node value 2", s.node_value_2, 1},
        {"node value 3", s.node_value_3, 1},
        {"SecondaryChannelConcurrentStartInterval", s.secondary_channel_start_interval, 16},
        {"max write rate", s.max_write_rate, -1},
        {"max read rate", s.max_read_rate, -1},
        // session
        {"TransportTimeout", s.transport_timeout, 180},
        {"MaxSendRate", s.rates.send, 100'000'000'000},
        {"MaxReceiveRate", s.rates.recv, 100'000'000'000},
        {"MaxConnectionSendRate", s.rates.conn_send, 100'000'000'000},
        {"MaxConnectionReceiveRate", s.rates.conn_recv, 100'000'000'000},
        {"DisableRateControl", s.rates.disabled, 0},
        {"RequireServerCertificateSecurity", s.auth.require_server_cert_security, 1},
        {"RejectFallbackServerCertificateSecurity", s.auth.reject_fallback_server_cert_security, 1},
        {"OCSPRevocationEnabled", s.auth.ocsp_revocation_enabled, 1},
        {"StrictHostKeyChecking", static_cast<std::int64_t>(s.strict_host_key_checking), 2},
        {"WinLogonUserAuthentication", s.auth.winlogon_user_auth, 1},
        {"PubkeyAuthentication", s.auth.pubkey_auth, 1},
        {"PAMAuthentication", s.auth.pam_auth, 1},
        {"LocalPasswordAuthentication", s.auth.local_password_auth, 1},
        {"PubkeyAuthenticationPrior", s.auth.pubkey_auth_prior, 1},
        {"NumberOfPasswordPrompts", s.credentials.password_prompts, 3},
        {"transport", static_cast<std::int64_t>(p.session.transport), 1},
        {"udp port", s.zulk.port, 65520},
        {"udp sending buffer", static_cast<std::int64_t>(s.zulk.send_buffer), 104'857'600},
        {"udp receiving buffer", static_cast<std::int64_t>(s.zulk.receive_buffer), 209'715'200},
        {"udp mss", s.zulk.mss, -1},
        {"compress", s.compression.enabled, 0},
        {"HeaderCompress", s.compression.header, 1},
        {"ContentCompress", s.compression.content, 1},
        {"CompressLevel", s.compression.deflate_level, -1},
        {"use agent", s.credentials.key_agent_auth, 1},
        {"ident bound agent", s.credentials.ident_bound_agent, 0},
        // The server's name is checked unless a setting turns the check off.
        {"IgnoreCertificateCNInvalid", s.certificate_checks.ignore_cert_cn_invalid, 0},
        {"WSSIgnoreCertificateCNInvalid", s.websocket.ignore_cert_cn_invalid, 0},
        {"IgnoreCertificateDateInvalid", s.certificate_checks.ignore_cert_date_invalid, 0},
        {"IgnoreUnknownCA", s.certificate_checks.ignore_unknown_ca, 0},
        {"WSSIgnoreUnknownCA", s.websocket.ignore_unknown_ca, 0},
        {"plain websocket", s.websocket.plain, 0},
        {"DisableDataIntegrityChecking", s.disable_integrity_check, 0},
        {"AcceptDataIntegrityCheckingOnRejection", s.accept_integrity_check_on_rejection, 1},
        {"connections", s.mcd, -1},
        // operation
        {"MaxBufferSize", s.session_value, 1'073'741'824},
        {"MaxSendFileSize", s.max_send_file_size, -1},
        {"MaxReceiveFileSize", s.max_receive_file_size, -1},
        {"InitHeaderBlockSize", static_cast<std::int64_t>(s.block_sizes.initial_header), 4096},
        {"InitContentBlockSize", static_cast<std::int64_t>(s.block_sizes.initial_content), 524'288},
        {"MaxHeaderBlockSize", static_cast<std::int64_t>(s.block_sizes.max_header), 10'485'760},
        {"MaxContentBlockSize", static_cast<std::int64_t>(s.block_sizes.max_content), 104'857'600},
        {"MaxRequestFileEntryAtOnce", s.max_num_files, 50},
        {"FileLock", s.file_locking.enabled, 1},
        {"FileLockRetries", s.file_locking.retries, 0},
        {"FileLockRetryInterval", s.file_locking.retry_interval, 3},
        {"use temporary file", s.als.enabled, 0},
        {"prefix random length", s.als.prefix_num, 6},
        {"suffix random length", s.als.suffix_num, 6},
        {"temporary size threshold", s.als.threshold, 102'400},
        {"no disk io", s.no_app_io.enabled, 0},
        {"stop after", s.runtime_limit, -1},
        // transfer
        {"copy mode", static_cast<std::int64_t>(t.copy_mode), static_cast<std::int64_t>(CopyMode::all_copy)},
        {"overwrite mode", static_cast<std::int64_t>(t.overwrite_mode),
         static_cast<std::int64_t>(OverwriteMode::force)},
        {"fail action", static_cast<std::int64_t>(t.fail_action), static_cast<std::int64_t>(FailAction::halt)},
        {"comparison 1: newer", t.sync.include_time.newer, 1},
        {"comparison 2: same time", t.sync.include_time.same, 0},
        {"comparison 3: older", t.sync.include_time.older, 0},
        {"comparison 4: same size", t.sync.include_size.same, 0},
        {"comparison 5: other size", t.sync.include_size.different, 0},
        {"comparison 6: all of them", t.sync.sync_and, 0},
        {"comparison 7: same time and size excluded", t.sync.sync_ex_ms, 1},
        {"min size", t.sync.min_size, -1},
        {"max size", t.sync.max_size, -1},
        {"bwlimit", t.bwlimit, -1},
        {"max delete", t.entries.max_delete, -1},
        {"fio align io threshold", t.fio.align_io_threshold, 1'073'741'824},
        {"fio max events", t.fio.max_events, 32},
        {"fio pre alloc", t.fio.pre_alloc, 1},
        {"fio pre alloc unit", t.fio.pre_alloc_unit, 268'435'456},
    };
    for (const Case& c : cases) EXPECT_EQ(c.value, c.expected) << c.what;
    EXPECT_EQ(s.als.prefix, L"NONE");
    EXPECT_EQ(s.als.suffix, L".tmp");
    EXPECT_FALSE(s.run_until.has_value());
    EXPECT_TRUE(s.transfer.filter_rules.empty());
    EXPECT_TRUE(s.credentials.identity_files.empty());
    EXPECT_EQ(p.session.transport_encodings(), std::vector<std::uint32_t>{1});
    EXPECT_EQ(p.session.digests(), (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(p.session.ciphers(), (std::vector<std::uint32_t>{1, 2}));
}

TEST(Properties, CodeListsHoldEachCodeOnceInRange) {
    _prop::KyvSessionProperties s;
    s.add_digest(2);
    s.add_digest(5);
    EXPECT_EQ(s.digests(), (std::vector<std::uint32_t>{1, 2, 5}));
    EXPECT_THROW(s.add_digest(13), ivra::IvraIllegalArgumentException);
    EXPECT_THROW(s.add_transport_encoding(0), ivra::IvraIllegalArgumentException);
    EXPECT_THROW(s.add_cipher(22), ivra::IvraIllegalArgumentException);
    EXPECT_FALSE(s.remove_digest(9));
    EXPECT_TRUE(s.remove_digest(2));
    EXPECT_EQ(s.digests(), (std::vector<std::uint32_t>{1, 5}));
    s.clear_ciphers();
    s.add_cipher(19);
    EXPECT_EQ(s.ciphers(), std::vector<std::uint32_t>{19});
}

TEST(Properties, CipherAndDigestNames) {
    struct Case {
        const wchar_t* name;
        std::uint32_t code;
    };
    for (auto [name, code] : {Case{L"aes128/cbc/hmac", 2}, Case{L"AES128/CBC", 2}, Case{L"AES256/GCM", 19},
                              Case{L"PLAIN", 0}, Case{L"aes192/ctr/vmac64", 18}}) {
        EXPECT_EQ(KyvTransferCommandProperties::parse_cipher(name), code) << name;
    }
    EXPECT_THROW(KyvTransferCommandProperties::parse_cipher(L"AES256/CFB"), ivra::IvraIllegalArgumentException);
    EXPECT_THROW(KyvTransferCommandProperties::parse_cipher(L"AES256/GCM/HMAC"), ivra::IvraIllegalArgumentException);
    EXPECT_EQ(KyvTransferCommandProperties::parse_digest(L"xxh3"), 9u);
    EXPECT_EQ(KyvTransferCommandProperties::parse_digest(L"SHA160"), 2u);
    EXPECT_THROW(KyvTransferCommandProperties::parse_digest(L"SHA1"), ivra::IvraIllegalArgumentException);
}

TEST(Properties, ToolFileExclusionsAddTheirRulesTwiceThenNoMore) {
    KyvTransferCommandProperties p;
    const std::wstring tool = L"-,H";  // exclude the tool's own files
    p.transfer.add_filter_rule(tool);
    p.transfer.add_filter_rule(L"- *.bak");
    p.transfer.add_filter_rule(tool);
    p.transfer.add_filter_rule(tool);
    p.transfer.add_filter_rule(tool);
    const auto& rules = p.settings.transfer.filter_rules;
    ASSERT_EQ(rules.size(), 9u);
    EXPECT_NE(rules[0].find(L"_kyv.out"), std::wstring::npos);
    EXPECT_NE(rules[3].find(L"_kyv.statistics.*"), std::wstring::npos);
    EXPECT_EQ(rules[4], L"- *.bak");
    EXPECT_NE(rules[5].find(L".kyv.out"), std::wstring::npos);
    EXPECT_EQ(p.transfer.tool_file_exclusion_count, 3u);
    EXPECT_ANY_THROW(p.transfer.add_filter_rule(L"not a rule at all ("));
    EXPECT_EQ(rules.size(), 9u);
}

TEST(Properties, ACopyIsIndependentAndReplacesListsAndStopTime) {
    KyvTransferCommandProperties a;
    a.settings.env_modifiers.push_back({.command = 1, .name = L"A", .value = L"1"});
    a.settings.run_until = CalendarTime{.hour = 3};
    a.transfer.stats = true;
    KyvTransferCommandProperties b;
    b.settings.env_modifiers.push_back({.command = 2, .name = L"OLD"});
    b = a;
    EXPECT_EQ(b.settings.env_modifiers.size(), 1u);  // replaced, not appended
    a.settings.run_until.reset();
    b = a;
    EXPECT_FALSE(b.settings.run_until.has_value());  // no stale stop time
    const auto copy = a.clone();
    auto* c = dynamic_cast<KyvTransferCommandProperties*>(copy.get());
    ASSERT_NE(c, nullptr);
    c->settings.env_modifiers[0].value = L"changed";
    EXPECT_EQ(a.settings.env_modifiers[0].value, L"1");
    EXPECT_TRUE(c->transfer.stats);
    EXPECT_FALSE(c->transfer.progress);
}

// Each named operation of the command properties reaches its setting, whichever part holds it.
TEST(Properties, NamedOperationsReachTheirSettings) {
    const auto owned = KyvTransferCommandProperties::create_inst();
    command::KyvCommandProperties& p = *owned;
    const auto& s = owned->settings;
    p.set_remote_host(L"server", 7000);
    p.set_transport_timeout(30);
    p.set_strict_host_key_checking(1);
    p.set_pubkey_authentication_first(false);
    p.set_statistics_log_path(L"stat.log");
    p.set_transport_stat_log(true);
    p.set_transport_statistics_setting(7);
    p.set_output_file(true, L"o.out");
    p.set_max_connection_receive_rate(8000);
    p.set_max_buffer_size(-1);
    p.set_max_content_block_size(1 << 20);
    p.set_file_lock_retries(4);
    p.set_temporary_file_settings(true, true, L".", L"RAND", 3, 4, L"tmp", L"part", 5, true, false);
    p.set_operation_flag(true);
    p.set_stop_after(120);
    owned->host.set_node_values(2, 3, 4);
    EXPECT_EQ(s.host, L"server");
    EXPECT_EQ(p.get_remote_port(), 7000);
    EXPECT_EQ(s.transport_timeout, 30u);
    EXPECT_EQ(s.strict_host_key_checking, StrictHostKeyChecking::yes);
    EXPECT_FALSE(s.auth.pubkey_auth_prior);
    EXPECT_EQ(s.stat_output_path, L"stat.log");
    EXPECT_TRUE(s.transport_stat.enabled);
    EXPECT_EQ(s.record_value, 7u);
    EXPECT_TRUE(p.is_default_output_off());
    EXPECT_EQ(p.get_output_file_name(), L"o.out");
    EXPECT_EQ(s.rates.conn_recv, 8000);
    EXPECT_EQ(s.rates.send, 100'000'000'000);
    EXPECT_EQ(s.session_value, -1);
    EXPECT_EQ(s.block_sizes.max_content, 1u << 20);
    EXPECT_EQ(s.file_locking.retries, 4u);
    EXPECT_EQ(s.als, (TemporaryFiles{.enabled = true,
                                     .to_exchange = true,
                                     .prefix = L".",
                                     .suffix = L"RAND",
                                     .prefix_num = 3,
                                     .suffix_num = 4,
                                     .temp_dir = L"tmp",
                                     .part_dir = L"part",
                                     .threshold = 5,
                                     .keep_on_abort = true}));
    EXPECT_TRUE(p.is_keep_partial());
    EXPECT_FALSE(p.is_delay_updates());
    EXPECT_TRUE(s.ow_temp_file);
    EXPECT_EQ(s.runtime_limit, 120);
    EXPECT_EQ(s.node_value_3, 4u);
}

TEST(Properties, RefusalsLeaveTheSettingAlone) {
    KyvTransferCommandProperties p;
    EXPECT_EQ(p.get_cipher_count(), 2u);
    EXPECT_EQ(p.get_cipher(1), 2u);
    EXPECT_THROW(p.get_cipher(2), ivra::IvraIllegalArgumentException);
    EXPECT_THROW(p.get_digest(2), ivra::IvraIllegalArgumentException);
    EXPECT_THROW(p.get_transport_encoding(1), ivra::IvraIllegalArgumentException);
    for (std::uint32_t value : {0u, 1u, 2u}) {
        p.set_strict_host_key_checking(value);
        EXPECT_EQ(p.get_strict_host_key_checking(), value);
    }
    EXPECT_THROW(p.set_strict_host_key_checking(3), ivra::IvraIllegalArgumentException);
    EXPECT_EQ(p.get_strict_host_key_checking(), 2u);

    // Command properties without an operation part refuse the operation part's entries.
    struct Bare : command::KyvCommandProperties {
        std::unique_ptr<command::KyvCommandProperties> clone() const override { return std::make_unique<Bare>(); }
    };
    Bare bare;
    bare.set_transport_timeout(5);
    EXPECT_THROW(bare.set_stop_after(1), ivra::IvraIllegalStateException);
    EXPECT_THROW((void)bare.get_max_buffer_size(), ivra::IvraIllegalStateException);
}

TEST(Properties, StopTimeAndRollingRoundTrip) {
    KyvTransferCommandProperties p;
    std::tm when{};
    EXPECT_FALSE(p.get_stop_at(&when));
    const std::tm stop{.tm_sec = 1,
                       .tm_min = 2,
                       .tm_hour = 3,
                       .tm_mday = 4,
                       .tm_mon = 5,
                       .tm_year = 126,
                       .tm_wday = 6,
                       .tm_yday = 7,
                       .tm_isdst = 1};
    p.set_stop_at(&stop);
    EXPECT_FALSE(p.get_stop_at(nullptr));
    ASSERT_TRUE(p.get_stop_at(&when));
    EXPECT_EQ(std::tie(when.tm_sec, when.tm_min, when.tm_hour, when.tm_mday, when.tm_mon, when.tm_year, when.tm_wday,
                       when.tm_yday, when.tm_isdst),
              std::tie(stop.tm_sec, stop.tm_min, stop.tm_hour, stop.tm_mday, stop.tm_mon, stop.tm_year, stop.tm_wday,
                       stop.tm_yday, stop.tm_isdst));
    p.set_stop_at(nullptr);
    EXPECT_FALSE(p.get_stop_at(&when));

    p.set_application_stat_log_rolling(KyvLogRollingConfiguration::create_in_date_pattern(L"yyyy-MM-dd"));
    p.set_transport_stat_log_rolling(KyvLogRollingConfiguration::create_in_file_size(4096, 3));
    EXPECT_TRUE(p.settings.app_stat.roll_by_date);
    EXPECT_FALSE(p.settings.app_stat.roll_by_size);
    EXPECT_EQ(p.get_application_stat_log_rolling(), KyvLogRollingConfiguration::create_in_date_pattern(L"yyyy-MM-dd"));
    EXPECT_EQ(p.get_transport_stat_log_rolling(), KyvLogRollingConfiguration::create_in_file_size(4096, 3));
}

// Parts made alone or cloned own their settings; a part's assignment copies its own settings and nothing else.
TEST(Properties, PartsCopyTheirOwnSettings) {
    KyvTransferCommandProperties p;
    p.set_remote_host(L"server", 7000);
    p.add_cipher(19);
    const auto session = p.session.clone();
    session->set_remote_host(L"other", 1);
    session->clear_ciphers();
    EXPECT_EQ(p.get_remote_host(), L"server");
    EXPECT_EQ(p.get_cipher_count(), 3u);

    _prop::KyvTransferProperties alone;
    EXPECT_EQ(alone.get_max_request_file_entries(), 50u);
    EXPECT_FALSE(alone.get_stop_at(nullptr));
    alone.source_paths.push_back(L"from");
    alone.destination_path = L"to";
    alone.recursive = true;
    alone.set_stop_after(60);
    p.transfer = alone;
    EXPECT_EQ(p.settings.src_paths, std::vector<std::wstring>{L"from"});
    EXPECT_EQ(p.settings.dst_path, L"to");
    EXPECT_TRUE(p.settings.transfer.selection.recursive);
    EXPECT_EQ(p.get_stop_after(), 60);
    EXPECT_EQ(p.get_remote_host(), L"server");  // the session's, not the transfer's
    const auto copy = p.transfer.clone();
    copy->set_stop_after(1);
    EXPECT_EQ(p.get_stop_after(), 60);

    _prop::KyvHostProperties host;
    host.set_host_label(L"label");
    host.set_tcp_socket_send_buffer(65536);
    p.host = host;
    EXPECT_EQ(p.get_host_label(), L"label");
    EXPECT_EQ(p.settings.tcp_send_buffer, 65536u);
    EXPECT_EQ(p.settings.dst_path, L"to");

    _prop::KyvEnvironmentVariableModifierProperty modifier;
    modifier.first_flag = 1;
    modifier.name = L"A";
    modifier.value = L"1";
    const auto twin = modifier.clone_modifier();
    EXPECT_EQ(std::tie(twin->first_flag, twin->second_flag, twin->name, twin->value),
              std::tie(modifier.first_flag, modifier.second_flag, modifier.name, modifier.value));
}

}  // namespace
}  // namespace kyv
