/*
 * Turns a stop-at text into a broken-down local time and refuses a result that is not later than
 * now. date_time takes the current time once and chooses the form: a T splits date from time,
 * otherwise the first separator decides. parse_date and complete_time fill the parts left out from
 * that current time and move a passed moment forward, while mktime, through to_time, does the
 * calendar arithmetic.
 */
#include "cli/common/date_time.h"

#include <cstdio>
#include <optional>
#include <string>

#include "runtime/exception.h"

namespace kyv::KyvCLIDateAndTimeProperty {
namespace {

constexpr wchar_t owner[] = L"_kyv::_cli::_common::prop::KyvCLIDateAndTimeProperty";

[[noreturn]] void invalid() {
    throw ivra::IvraIllegalArgumentException(owner);
}

void trace(const char* label, const std::tm& t) {
    std::printf("%s : %d-%d-%d %d:%d:%d\n", label, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                t.tm_sec);
}

std::tm local(std::time_t t) {
    std::tm out{};
    if (::localtime_r(&t, &out) == nullptr) throw ivra::IvraStdException(owner, errno);
    return out;
}

// Normalises a broken-down local time; the daylight-saving flag is always found from the date itself.
std::time_t to_time(std::tm& t) {
    // -1 makes mktime work out daylight saving itself; a flag copied from now could shift a date
    // in another season by an hour.
    t.tm_isdst = -1;
    return std::mktime(&t);
}

struct Group {
    std::optional<long> value;  // absent when the group is missing or empty
    std::size_t digits = 0;
};

// Midnight of the day that the date part names, moved to its next occurrence when it has passed.
std::tm parse_date(std::wstring_view text, const std::tm& now_tm, std::time_t now) {
    Group groups[3];
    std::size_t g = 0;
    for (wchar_t c : text) {
        if (c == L'-' || c == L'/') {
            if (g == 2) invalid();  // the third group ends only at the end of the text
            ++g;
            continue;
        }
        if (c < L'0' || c > L'9' || ++groups[g].digits > 8) invalid();
        groups[g].value = groups[g].value.value_or(0) * 10 + (c - L'0');
    }
    // Zero counts as left out, so "5-0" and "5-" both mean day 5, while a zero first group is
    // refused.
    const auto given = [&](int i) { return groups[i].value.has_value() && *groups[i].value != 0; };
    if (!given(0)) invalid();
    std::tm day{};
    day.tm_year = now_tm.tm_year;
    day.tm_mon = now_tm.tm_mon;
    int numbers = 1;
    if (!given(1)) {
        if (*groups[0].value >= 60) invalid();
        day.tm_mday = static_cast<int>(*groups[0].value);
    } else if (!given(2)) {
        numbers = 2;
        if (*groups[0].value > 12 || *groups[1].value >= 60) invalid();
        day.tm_mon = static_cast<int>(*groups[0].value) - 1;
        day.tm_mday = static_cast<int>(*groups[1].value);
    } else {
        numbers = 3;
        if (*groups[1].value > 12 || *groups[2].value >= 60) invalid();
        long year = *groups[0].value;
        // Two digits take the current century: in 2024, 2024 / 100 * 100 = 2000, so "25" becomes
        // 2025. The digit count decides, so "0025" stays year 25.
        if (groups[0].digits == 2) year += static_cast<long>((now_tm.tm_year + 1900) / 100) * 100;
        if (year > 100000) invalid();
        day.tm_year = static_cast<int>(year) - 1900;
        day.tm_mon = static_cast<int>(*groups[1].value) - 1;
        day.tm_mday = static_cast<int>(*groups[2].value);
    }
    // mktime rolls an impossible date over instead of failing: April 31 comes back as May 1, and
    // comparing the fields exposes that. The struct is passed by value, so the caller's day is
    // unchanged.
    const auto exists = [](std::tm t, std::time_t& at) {
        const std::tm wanted = t;
        at = to_time(t);
        return at != -1 && t.tm_year == wanted.tm_year && t.tm_mon == wanted.tm_mon && t.tm_mday == wanted.tm_mday;
    };
    trace("_tm_input", day);
    std::tm normalised = day;
    std::time_t at = to_time(normalised);
    trace("_tm_val", normalised);
    if (!exists(day, at)) invalid();
    // The next occurrence of that day of the month, or of that day of the year, that exists.
    for (int step = 0; numbers < 3 && at < now && step < 48; ++step) {
        // One number steps by month, two by year. On May 31 at noon, "31" tries June 31, which
        // does not exist, so at stays in the past and the next step finds July 31.
        if (numbers == 1 && ++day.tm_mon == 12) {
            day.tm_mon = 0;
            ++day.tm_year;
        } else if (numbers == 2) {
            ++day.tm_year;
        }
        std::time_t next = 0;
        if (exists(day, next)) at = next;
    }
    std::tm result = day;
    to_time(result);
    return result;
}

struct Clock {
    std::optional<int> hour;
    std::optional<int> minute;
};

// Either side of the colon may be empty: "14:" has only an hour, ":30" only a minute. A second
// colon lands in the minute part and is refused there.
Clock parse_time(std::wstring_view text) {
    const std::size_t colon = text.find(L':');
    if (colon == std::wstring_view::npos) invalid();
    const auto number = [](std::wstring_view digits, int max) -> std::optional<int> {
        if (digits.size() > 2) invalid();
        if (digits.empty()) return std::nullopt;
        int v = 0;
        for (wchar_t c : digits) {
            if (c < L'0' || c > L'9') invalid();
            v = v * 10 + (c - L'0');
        }
        if (v > max) invalid();
        return v;
    };
    return {number(text.substr(0, colon), 23), number(text.substr(colon + 1), 59)};
}

std::tm complete_time(const Clock& clock, const std::tm& now_tm, std::time_t now) {
    std::tm t = now_tm;
    t.tm_sec = 0;
    if (!clock.hour && !clock.minute) {
        // With neither part given, the result is the start of the next minute: 10:15:40 gives
        // 10:15:00 plus 60 seconds, 10:16:00.
        to_time(t);
        return local(std::mktime(&t) + 60);
    }
    if (clock.hour) {
        t.tm_hour = *clock.hour;
        t.tm_min = clock.minute.value_or(0);
        // Normalising a copy keeps the requested fields in t for tomorrow. At 10:20:30, "10:20"
        // means 10:20:00, which has passed, so it moves to the next day.
        std::tm today = t;
        if (to_time(today) >= now) return today;
        ++t.tm_mday;  // the same time tomorrow
        to_time(t);
        return t;
    }
    // A minute alone stays in this hour or goes to the next: at 10:20:30, ":15" gives 11:15.
    t.tm_min = *clock.minute;
    std::time_t at = to_time(t);
    return at >= now ? t : local(at + 3600);
}

}  // namespace

void date_time(std::wstring_view text, std::tm& result) {
    date_time(text, result, std::time(nullptr));
}

void date_time(std::wstring_view text, std::tm& result, std::time_t now) {
    const std::tm now_tm = local(now);
    const std::size_t t = text.find(L'T');
    int form = 0;
    if (t != std::wstring_view::npos) {
        form = 1;
        const std::wstring_view date = text.substr(0, t);
        const std::wstring_view time = text.substr(t + 1);
        if (date.size() > 16) invalid();
        if (date.empty()) {
            result = complete_time(parse_time(time), now_tm, now);
        } else {
            std::tm day = parse_date(date, now_tm, now);
            trace("_tm_val", day);
            const Clock clock = parse_time(time);
            if (!clock.hour || !clock.minute) invalid();
            day.tm_hour = *clock.hour;
            day.tm_min = *clock.minute;
            day.tm_sec = 0;
            // parse_date set the daylight-saving flag for midnight; it is found again here because
            // the clocks may change later that day.
            to_time(day);
            result = day;
        }
    } else {
        const std::size_t first = text.find_first_of(L"-/:");
        if (first != std::wstring_view::npos && text[first] == L':') {
            form = 2;
            result = complete_time(parse_time(text), now_tm, now);
        } else {
            form = 3;
            result = parse_date(text, now_tm, now);
        }
    }
    std::printf("date_time %d : %d-%d-%dT%d:%d.%d\n", form, result.tm_year + 1900, result.tm_mon + 1, result.tm_mday,
                result.tm_hour, result.tm_min, result.tm_sec);
    // This also refuses a full date in the past, which parse_date does not move, and a moment
    // equal to now. result has already been overwritten when this throws.
    std::tm copy = result;
    if (!(now < to_time(copy))) invalid();
}

}  // namespace kyv::KyvCLIDateAndTimeProperty
