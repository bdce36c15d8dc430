#include "cli/common/structured_setting.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/number_in_bytes_or_bits.h"
#include "platform/environment.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace kyv {
namespace {

constexpr wchar_t roc_owner[] = KYV_PROP_OWNER(L"KyvCLIRemoteOperationCallProperty");
constexpr wchar_t zulk_owner[] = KYV_PROP_OWNER(L"KyvCLIZulkProperty");
constexpr wchar_t multi_run_owner[] = KYV_PROP_OWNER(L"KyvCLIMultiRunProperty");

bool is(std::wstring_view word, std::wstring_view expected) {
    return ivra::text::iequals_ascii(word, expected);
}

// A port text read as a 32-bit decimal; a number outside 0..65535 is refused rather than wrapped.
std::uint16_t port_number(std::wstring_view text, const wchar_t* owner) {
    const std::int32_t value = decimal_int32(text);
    if (value < 0 || value > 65535)
        throw ivra::IvraIllegalArgumentException(owner, L"The port number is over the range.");
    return static_cast<std::uint16_t>(value);
}

std::int64_t buffer_size(std::wstring_view text) {
    const std::uint64_t size = KyvuNumberInBytesOrBits::parse_bytes(text);
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(size >= max ? max : size);
}

}  // namespace

KyvCLIRemoteOperationCallProperty KyvCLIRemoteOperationCallProperty::create(std::wstring_view text) {
    KyvCLIRemoteOperationCallProperty p;
    p.parse(text);
    return p;
}

void KyvCLIRemoteOperationCallProperty::parse(std::wstring_view text) {
    const auto fields = tokens(text, L":");
    if (fields.empty()) throw ivra::IvraIllegalArgumentException(roc_owner);
    const std::uint16_t new_port = fields.size() > 1 ? port_number(fields[1], roc_owner) : 0;
    hostname.assign(fields[0]);
    if (fields.size() > 1) port = assigned_default(new_port);
    assigned = true;
}

KyvCLIZulkProperty KyvCLIZulkProperty::create_from_text(std::wstring_view text) {
    KyvCLIZulkProperty p;
    p.parse(text);
    return p;
}

void KyvCLIZulkProperty::parse(std::wstring_view text) {
    const auto fields = tokens(text, L":");
    if (fields.size() < 5) throw ivra::IvraIllegalArgumentException(zulk_owner);
    set_port(fields[0]);
    set_cong_control(fields[1]);
    set_sending_buffer_size(fields[2]);
    set_receiving_buffer_size(fields[3]);
    set_mss(fields[4]);
}

void KyvCLIZulkProperty::set_port(std::wstring_view text) {
    const bool by_word = is(text, L"D") || is(text, L"DEFAULT");
    port = assigned_default(by_word ? std::uint16_t{65520} : port_number(text, zulk_owner));
    assigned = true;
}

void KyvCLIZulkProperty::set_cong_control(std::wstring_view text) {
    static constexpr struct {
        std::wstring_view letter;
        std::wstring_view word;
    } letters[] = {{L"D", L""},     {L"DEFAULT", L""},          {L"M", L"MODEST"},
                   {L"F", L"FAIR"}, {L"S", L"FAIR_FAST_START"}, {L"A", L"AGGRESSIVE"}};
    for (const auto& l : letters) {
        if (!is(text, l.letter)) continue;
        cong_control.assign(std::wstring(l.word));
        assigned = true;
        return;
    }
    for (const wchar_t* word : {L"MODEST", L"FAIR", L"FAIR_FAST_START", L"AGGRESSIVE"}) {
        if (!is(text, word)) continue;
        cong_control.assign(std::wstring(text));
        assigned = true;
        return;
    }
    throw ivra::IvraIllegalArgumentException(zulk_owner);
}

void KyvCLIZulkProperty::set_sending_buffer_size(std::wstring_view text) {
    sending_buffer_size.assign(is(text, L"D") || is(text, L"DEFAULT") ? 104857600 : buffer_size(text));
    assigned = true;
}

void KyvCLIZulkProperty::set_receiving_buffer_size(std::wstring_view text) {
    receiving_buffer_size.assign(is(text, L"D") || is(text, L"DEFAULT") ? 209715200 : buffer_size(text));
    assigned = true;
}

void KyvCLIZulkProperty::set_mss(std::wstring_view text) {
    if (is(text, L"D") || is(text, L"DEFAULT") || is(text, L"N") || is(text, L"NONE")) {
        mss.assign(-1);
    } else {
        const std::uint64_t size = KyvuNumberInBytesOrBits::parse_bytes(text);
        constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
        mss.assign(static_cast<std::int32_t>(size >= max ? max : size));
    }
    assigned = true;
}

KyvCLIMultiRunProperty KyvCLIMultiRunProperty::create(std::wstring_view text) {
    KyvCLIMultiRunProperty p;
    p.parse(text);
    return p;
}

void KyvCLIMultiRunProperty::parse(std::wstring_view text) {
    assigned = true;
    if (text.empty()) {
        record_path.assign(L"");
        output_switch.assign(L"THRU");
        return;
    }
    const auto fields = split_every(text, L':');
    std::wstring path = fields[0];
    std::wstring choice = fields.size() > 1 ? fields[1] : L"";
    const bool drive = fields[0].size() == 1 && ((fields[0][0] >= L'A' && fields[0][0] <= L'Z') ||
                                                 (fields[0][0] >= L'a' && fields[0][0] <= L'z'));
    if (drive && fields.size() > 1 && !fields[1].empty() && (fields[1][0] == L'/' || fields[1][0] == L'\\')) {
        path = fields[0] + L":" + fields[1];
        choice = fields.size() > 2 ? fields[2] : L"";
    }
    record_path.assign(path);
    if (choice.empty()) {
        output_switch.assign(L"THRU");
    } else if (is(choice, L"FULL") || is(choice, L"THRU") || choice.find_first_not_of(L"ARTL") == std::wstring::npos) {
        output_switch.assign(choice);
    } else {
        throw ivra::IvraIllegalArgumentException(multi_run_owner);
    }
}

std::wstring environment_value(const char* name) {
    const auto value = ivra::platform::environment(name);
    return value ? ivra::text::from_system(*value) : std::wstring();
}

std::wstring mask_proxy_credentials(std::wstring_view proxy) {
    const std::size_t scheme = proxy.find(L"://");
    const std::size_t start = scheme == std::wstring_view::npos ? 0 : scheme + 3;
    const std::size_t at = proxy.find(L'@', start);
    if (at == std::wstring_view::npos || proxy.substr(start, at - start).find(L'/') != std::wstring_view::npos)
        return std::wstring(proxy);
    const std::size_t colon = proxy.find(L':', start);
    if (colon == std::wstring_view::npos || colon > at) return std::wstring(proxy);
    return std::wstring(proxy.substr(0, colon + 1)) + L"********" + std::wstring(proxy.substr(at));
}

std::wstring environment_variables_text(int level) {
    std::wstring out = L"-- [Environment Variables] -------------------------------------------------\n";
    out += ivra::format_printf(L"USER          : %ls\n", environment_value("USER"));
    out += ivra::format_printf(L"LOGNAME       : %ls\n", environment_value("LOGNAME"));
    out += ivra::format_printf(L"KYV_PASSWORD  : %ls\n", environment_value("KYV_PASSWORD").empty() ? L"" : L"********");
    out += ivra::format_printf(L"KYV_WS_PROXY  : %ls\n", mask_proxy_credentials(environment_value("KYV_WS_PROXY")));
    if (level >= 2) {
        out += ivra::format_printf(L"KYV_PROTO     : %ls\n", environment_value("KYV_PROTO"));
        out += ivra::format_printf(L"KYV_PORT      : %ls\n", environment_value("KYV_PORT"));
        out += ivra::format_printf(L"KYV_TCP_PORT  : %ls\n", environment_value("KYV_TCP_PORT"));
        out += ivra::format_printf(L"KYV_ZULK_PORT : %ls\n", environment_value("KYV_ZULK_PORT"));
        out += ivra::format_printf(L"KYV_WSS_PORT  : %ls\n", environment_value("KYV_WSS_PORT"));
        out += ivra::format_printf(L"KYV_WS_PORT   : %ls\n", environment_value("KYV_WS_PORT"));
    }
    return out;
}

void print_environment_variables(int level) {
    std::fputs(ivra::text::to_utf8(environment_variables_text(level)).c_str(), stdout);
}

bool port_from_environment(const char* variable, std::uint16_t& port) {
    for (const char* name : {variable, "KYV_PORT"}) {
        const std::wstring text = environment_value(name);
        if (text.empty()) continue;
        const auto value = static_cast<std::uint16_t>(static_cast<std::uint32_t>(decimal_int32(text)) % 65536);
        if (std::to_wstring(value) != text) continue;
        port = value;
        return true;
    }
    return false;
}

}  // namespace kyv
