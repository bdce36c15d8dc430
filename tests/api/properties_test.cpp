#include "api/properties.h"

#include <gtest/gtest.h>

#include "runtime/exception.h"

namespace kyv {
namespace {

using command::KyvTransferCommandProperties;

TEST(Properties, StartWithTheLibraryDefaults) {
    const KyvTransferCommandProperties p;
    const auto& s = p.settings;
    EXPECT_EQ(s.rates.send, 100'000'000'000);
    EXPECT_EQ(s.transport_timeout, 180u);
    EXPECT_EQ(s.strict_host_key_checking, StrictHostKeyChecking::ask);
    EXPECT_EQ(s.zulk.port, 65520u);
    EXPECT_EQ(s.zulk.mss, -1);
    // The server's name is checked by default, on the session and on WebSocket.
    EXPECT_FALSE(s.certificate_checks.ignore_cert_cn_invalid);
    EXPECT_FALSE(s.websocket.ignore_cert_cn_invalid);
    EXPECT_EQ(s.node_value_1, 1u);
    EXPECT_EQ(s.secondary_channel_start_interval, 16u);
    EXPECT_EQ(s.max_write_rate, -1);
    EXPECT_EQ(s.block_sizes.initial_content, 524'288u);
    EXPECT_EQ(s.als.suffix, L".tmp");
    EXPECT_EQ(s.runtime_limit, -1);
    EXPECT_FALSE(s.run_until.has_value());
    EXPECT_EQ(s.transfer.copy_mode, CopyMode::all_copy);
    EXPECT_EQ(s.transfer.overwrite_mode, OverwriteMode::force);
    EXPECT_EQ(s.transfer.sync.min_size, -1);
    EXPECT_EQ(s.transfer.bwlimit, -1);
    EXPECT_EQ(s.transfer.entries.max_delete, -1);
    EXPECT_TRUE(s.transfer.sync.include_time.newer);
    EXPECT_TRUE(s.transfer.sync.sync_ex_ms);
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
    p.add_filter_rule(tool);
    p.add_filter_rule(L"- *.bak");
    p.add_filter_rule(tool);
    p.add_filter_rule(tool);
    p.add_filter_rule(tool);
    const auto& rules = p.settings.transfer.filter_rules;
    ASSERT_EQ(rules.size(), 9u);
    EXPECT_NE(rules[0].find(L"_kyv.out"), std::wstring::npos);
    EXPECT_NE(rules[3].find(L"_kyv.statistics.*"), std::wstring::npos);
    EXPECT_EQ(rules[4], L"- *.bak");
    EXPECT_NE(rules[5].find(L".kyv.out"), std::wstring::npos);
    EXPECT_EQ(p.transfer.tool_file_exclusion_count, 3u);
    EXPECT_ANY_THROW(p.add_filter_rule(L"not a rule at all ("));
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
    auto c = a.clone();
    c->settings.env_modifiers[0].value = L"changed";
    EXPECT_EQ(a.settings.env_modifiers[0].value, L"1");
    EXPECT_TRUE(c->transfer.stats);
    EXPECT_FALSE(c->transfer.progress);
}

}  // namespace
}  // namespace kyv
