#include "api/properties.h"

#include <algorithm>
#include <array>

#include "driver/transfer/common/filter_rules.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace kyv {
namespace _prop {
namespace {

void add_code(std::vector<std::uint32_t>& list, std::uint32_t code, std::uint32_t lowest, std::uint32_t highest) {
    if (code < lowest || code > highest) {
        throw ivra::IvraIllegalArgumentException(std::wstring(KyvSessionProperties::class_name),
                                                 L"The code " + std::to_wstring(code) + L" is out of range.");
    }
    if (std::find(list.begin(), list.end(), code) == list.end()) list.push_back(code);
}

}  // namespace

void KyvSessionProperties::add_transport_encoding(std::uint32_t code) {
    add_code(transport_encodings_, code, 1, 4);
}
void KyvSessionProperties::add_digest(std::uint32_t code) {
    add_code(digests_, code, 0, 12);
}
void KyvSessionProperties::add_cipher(std::uint32_t code) {
    add_code(ciphers_, code, 0, 21);
}
bool KyvSessionProperties::remove_digest(std::uint32_t code) {
    return std::erase(digests_, code) != 0;
}

}  // namespace _prop

namespace command {
namespace {

constexpr std::wstring_view facade_owner = L"kyv::command::KyvCommandProperties";
constexpr std::wstring_view transfer_owner = L"kyv::_prop::KyvTransferProperties";

constexpr std::array<std::wstring_view, 22> cipher_names = {
    L"PLAIN",           L"AES256/CBC",        L"AES128/CBC",        L"AES192/CBC",        L"AES256/CBC/VMAC",
    L"AES128/CBC/VMAC", L"AES192/CBC/VMAC",   L"AES256/CBC/VMAC64", L"AES128/CBC/VMAC64", L"AES192/CBC/VMAC64",
    L"AES256/CTR/HMAC", L"AES128/CTR/HMAC",   L"AES192/CTR/HMAC",   L"AES256/CTR/VMAC",   L"AES128/CTR/VMAC",
    L"AES192/CTR/VMAC", L"AES256/CTR/VMAC64", L"AES128/CTR/VMAC64", L"AES192/CTR/VMAC64", L"AES256/GCM",
    L"AES128/GCM",      L"AES192/GCM"};
constexpr std::array<std::wstring_view, 13> digest_names = {L"NONE",   L"SHA256", L"SHA160", L"SHA512", L"SHA384",
                                                            L"SHA224", L"MD5",    L"MM32",   L"MM128",  L"XXH3",
                                                            L"XXH128", L"XXH64",  L"XXH32"};

bool same_word(std::wstring_view a, std::wstring_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](wchar_t x, wchar_t y) { return std::towupper(x) == std::towupper(y); });
}

}  // namespace

std::uint32_t KyvTransferCommandProperties::parse_cipher(std::wstring_view name) {
    for (std::uint32_t code = 0; code < cipher_names.size(); ++code) {
        if (same_word(name, cipher_names[code])) return code;
    }
    // The CBC ciphers also go by their names with "/HMAC".
    for (std::uint32_t code = 1; code <= 3; ++code) {
        if (same_word(name, std::wstring(cipher_names[code]) + L"/HMAC")) return code;
    }
    throw ivra::IvraIllegalArgumentException(std::wstring(facade_owner));
}

std::uint32_t KyvTransferCommandProperties::parse_digest(std::wstring_view name) {
    for (std::uint32_t code = 0; code < digest_names.size(); ++code) {
        if (same_word(name, digest_names[code])) return code;
    }
    throw ivra::IvraIllegalArgumentException(std::wstring(facade_owner));
}

std::wstring_view KyvTransferCommandProperties::cipher_name(std::uint32_t code) {
    return code < cipher_names.size() ? cipher_names[code] : std::wstring_view{};
}

std::wstring_view KyvTransferCommandProperties::digest_name(std::uint32_t code) {
    return code < digest_names.size() ? digest_names[code] : std::wstring_view{};
}

void KyvTransferCommandProperties::reset_defaults() {
    settings = {};
    host = {};
    session = {};
    transfer = {};
    auto& s = settings;

    // The local host.
    s.app_stat_security_ex = true;
    s.node_value_1 = s.node_value_2 = s.node_value_3 = 1;
    s.secondary_channel_start_interval = 16;
    s.max_write_rate = s.max_read_rate = -1;

    // The session.
    s.transport = TransportKind::tcp;
    s.transport_timeout = 180;
    s.rates = {
        .send = 100'000'000'000, .recv = 100'000'000'000, .conn_send = 100'000'000'000, .conn_recv = 100'000'000'000};
    s.auth = {.require_server_cert_security = true,
              .reject_fallback_server_cert_security = true,
              .ocsp_revocation_enabled = true,
              .winlogon_user_auth = true,
              .pubkey_auth = true,
              .pam_auth = true,
              .local_password_auth = true,
              .pubkey_auth_prior = true};
    s.strict_host_key_checking = StrictHostKeyChecking::ask;
    s.credentials.password_prompts = 3;
    s.credentials.key_agent_auth = true;
    s.zulk = {.port = 65520, .send_buffer = 104'857'600, .receive_buffer = 209'715'200, .mss = -1};
    s.compression = {.enabled = false, .header = true, .content = true, .deflate_level = -1};
    s.accept_integrity_check_on_rejection = true;
    s.mcd = -1;
    // The server's name is checked unless a setting says otherwise, on both the session and WebSocket.
    s.certificate_checks.ignore_cert_cn_invalid = false;
    s.websocket.ignore_cert_cn_invalid = false;

    // The operation.
    s.session_value = 1'073'741'824;
    s.max_send_file_size = s.max_receive_file_size = -1;
    s.block_sizes = {
        .initial_header = 4096, .initial_content = 524'288, .max_header = 10'485'760, .max_content = 104'857'600};
    s.max_num_files = 50;
    s.file_locking = {.enabled = true, .retries = 0, .retry_interval = 3};
    s.als = {.prefix = L"NONE", .suffix = L".tmp", .prefix_num = 6, .suffix_num = 6, .threshold = 102'400};
    s.runtime_limit = -1;

    // The transfer.
    auto& t = s.transfer;
    t.copy_mode = CopyMode::all_copy;
    t.overwrite_mode = OverwriteMode::force;
    t.fail_action = FailAction::halt;
    t.transfer_switch_2 = true;
    t.proper_cp_and_sync = true;
    t.sync.include_time.newer = true;
    t.sync.sync_ex_ms = true;
    t.sync.min_size = t.sync.max_size = -1;
    t.bwlimit = -1;
    t.entries.max_delete = -1;
    t.fio = {.align_io_threshold = 1'073'741'824, .max_events = 32, .pre_alloc = 1, .pre_alloc_unit = 268'435'456};
}

void KyvTransferCommandProperties::add_filter_rule(const std::wstring& rule) {
    using driver::transfer::filter::FilterKind;
    using driver::transfer::filter::KyvdTransferFileFilter;
    const KyvdTransferFileFilter parsed(rule);
    auto& rules = settings.transfer.filter_rules;
    if (parsed.kind != FilterKind::exclude || !(parsed.modifiers & driver::transfer::filter::modifier::tool_files)) {
        rules.push_back(rule);
        return;
    }
    auto exclude = [&](std::wstring_view prefix) {
        for (std::wstring_view name : {L"out", L"in", L"diag", L"statistics.*"}) {
            rules.push_back(KyvdTransferFileFilter::parse_rule(std::wstring(prefix) + std::wstring(name), true));
        }
    };
    switch (transfer.tool_file_exclusion_count) {
        case 0:
            transfer.tool_file_exclusion_count = 1;
            exclude(L"_kyv.");
            break;
        case 1:
            transfer.tool_file_exclusion_count = 2;
            exclude(L".kyv.");
            break;
        case 2:
            ivra::log_info(transfer_owner,
                           L"Redundant excluding rules to ignore files such as .kyv.out will be ignored.");
            transfer.tool_file_exclusion_count = 3;
            break;
        default:
            break;
    }
}

}  // namespace command
}  // namespace kyv
