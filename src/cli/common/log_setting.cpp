#include "cli/common/log_setting.h"

#include <limits>
#include <vector>

#include "base/number_in_bytes_or_bits.h"
#include "runtime/text.h"

namespace kyv {
namespace {

constexpr wchar_t application_log_owner[] = KYV_PROP_OWNER(L"KyvCLIApplicationLogProperty");

bool is(std::wstring_view word, std::wstring_view expected) {
    return ivra::text::iequals_ascii(word, expected);
}

// Words between single blanks; the empty text has none.
std::vector<std::wstring> words_of(std::wstring_view text) {
    if (text.empty()) return {};
    return split_every(text, L' ');
}

}  // namespace

void KyvCLIRollingSupportedLogProperty::parse_rotation(std::wstring_view text, std::wstring_view owner) {
    const auto words = words_of(text);
    const auto refuse = [&] { return KyvCLIPropertyException(std::wstring(owner), config_error::bad_value); };
    if (words.empty()) throw refuse();
    if (is(words[0], L"FileSize")) {
        rolling_in_file_size.assign(parse_boolean(L"yes"));
        rolling_in_date_pattern.assign(parse_boolean(L"no"));
        if (words.size() < 3) throw refuse();
        const std::uint64_t size = KyvuNumberInBytesOrBits::parse_bytes(words[1]);
        if (size == 0) throw refuse();
        constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        rolling_file_size.assign(static_cast<std::int64_t>(size >= max ? max : size));
        rolling_file_size_number_of_backups.assign(parse_integer(words[2]));
        rolling_date_pattern.assign(L"");
    } else if (is(words[0], L"DatePattern")) {
        rolling_in_file_size.assign(false);
        rolling_in_date_pattern.assign(true);
        if (words.size() < 2) throw refuse();
        rolling_file_size.assign(0);
        rolling_file_size_number_of_backups.assign(0);
        rolling_date_pattern.assign(words[1]);
    } else {
        throw refuse();
    }
}

KyvCLIStatLogProperty KyvCLIStatLogProperty::create(std::wstring_view default_switch, std::wstring_view text,
                                                    bool is_default) {
    KyvCLIStatLogProperty p;
    p.default_switch = default_switch;
    p.parse(text);
    p.assigned = !is_default;
    return p;
}

void KyvCLIStatLogProperty::parse(std::wstring_view text) {
    const std::size_t blank = text.find(L' ');
    const std::wstring_view first = text.empty() ? default_switch : text.substr(0, blank);
    enabled.assign(parse_boolean(first));
    if (blank != std::wstring_view::npos) parse_rotation(trim_blanks(text.substr(blank + 1)));
    assigned = true;
}

KyvCLIApplicationLogProperty KyvCLIApplicationLogProperty::create(std::wstring_view text, bool is_default) {
    KyvCLIApplicationLogProperty p;
    p.path.assigned = !is_default;
    p.parse(text);
    p.assigned = !is_default;
    return p;
}

void KyvCLIApplicationLogProperty::parse(std::wstring_view text) {
    static constexpr struct {
        std::wstring_view word;
        std::int32_t level;
    } levels[] = {{L"EMERG", 8}, {L"ALERT", 7}, {L"CRIT", 6}, {L"ERR", 5}, {L"WARNING", 4}, {L"DEBUG", 2}};
    auto words = words_of(text);
    if (words.empty()) words.emplace_back();
    std::int32_t level = 3;
    std::wstring level_word = L"INFO";
    for (const auto& entry : levels) {
        if (!is(words[0], entry.word)) continue;
        level = entry.level;
        level_word = words[0];
    }
    value.assign(level);
    value_as_string.assign(level_word);

    std::size_t next = 1;
    std::wstring rotation;
    if (next < words.size() && (is(words[next], L"yes") || is(words[next], L"no")))
        enabled.assign(parse_boolean(words[next++]));
    if (next < words.size() && is(words[next], L"FileSize")) {
        if (next + 2 >= words.size()) throw KyvCLIPropertyException(application_log_owner, config_error::bad_value);
        rotation = words[next] + L" " + words[next + 1] + L" " + words[next + 2];
        next += 3;
    } else if (next < words.size() && is(words[next], L"DatePattern")) {
        if (next + 1 >= words.size()) throw KyvCLIPropertyException(application_log_owner, config_error::bad_value);
        rotation = words[next] + L" " + words[next + 1];
        next += 2;
    }
    if (next < words.size()) path.assign(words[next]);
    if (!rotation.empty()) parse_rotation(trim_blanks(rotation));
    assigned = true;
}

}  // namespace kyv
