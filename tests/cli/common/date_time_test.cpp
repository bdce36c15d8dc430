#include "cli/common/date_time.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "runtime/exception.h"
#include "runtime/text.h"

namespace kyv {
namespace {

std::time_t local_time(int y, int mo, int d, int h, int mi, int s) {
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    t.tm_isdst = -1;
    return std::mktime(&t);
}

std::string shown(const std::tm& t) {
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

// Each text against the current local time 2025-03-10 14:20:30; "" marks a refusal.
void check(const char* zone) {
    ::setenv("TZ", zone, 1);
    ::tzset();
    const std::time_t now = local_time(2025, 3, 10, 14, 20, 30);
    const struct {
        std::wstring text;
        std::string expected;
    } cases[] = {
        {L"2025-12-31T23:59", "2025-12-31 23:59:00"},
        {L"25/12/31", "2025-12-31 00:00:00"},
        {L"12/31", "2025-12-31 00:00:00"},
        {L"3/9", "2026-03-09 00:00:00"},
        {L"15", "2025-03-15 00:00:00"},
        {L"10", "2025-04-10 00:00:00"},
        {L"10T15:00", "2025-04-10 15:00:00"},
        {L"31", "2025-03-31 00:00:00"},
        {L"2025-03-10T15:00", "2025-03-10 15:00:00"},
        {L"2025-07-01", "2025-07-01 00:00:00"},  // across a change of daylight-saving time
        {L"2025-07-01T12:30", "2025-07-01 12:30:00"},
        {L"14:30", "2025-03-10 14:30:00"},
        {L"14:00", "2025-03-11 14:00:00"},
        {L"14:", "2025-03-11 14:00:00"},
        {L":45", "2025-03-10 14:45:00"},
        {L":10", "2025-03-10 15:10:00"},
        {L":", "2025-03-10 14:21:00"},
        {L"T14:30", "2025-03-10 14:30:00"},
        {L"2025-03-10", ""},
        {L"2025/2/30", ""},
        {L"0", ""},
        {L"13/1", ""},
        {L"2025-12-31t23:59", ""},
        {L"1/2/3/4", ""},
        {L"24:00", ""},
        {L"7:60", ""},
        {L"123:00", ""},
        {L"1430", ""},
        {L"12/31T10:", ""},
        {L"2024-12-31", ""},
        {L"x", ""},
    };
    for (const auto& c : cases) {
        std::tm result{};
        if (c.expected.empty()) {
            EXPECT_THROW(KyvCLIDateAndTimeProperty::date_time(c.text, result, now), ivra::IvraIllegalArgumentException)
                << zone << " " << ivra::text::to_utf8(c.text);
            continue;
        }
        try {
            KyvCLIDateAndTimeProperty::date_time(c.text, result, now);
            EXPECT_EQ(shown(result), c.expected) << zone << " " << ivra::text::to_utf8(c.text);
        } catch (const ivra::IvraException& e) {
            ADD_FAILURE() << zone << " " << ivra::text::to_utf8(c.text) << ": " << e.what();
        }
    }
}

TEST(DateTime, CompletesTextsInUtc) {
    check("UTC");
}

TEST(DateTime, CompletesTextsAcrossDaylightSaving) {
    check("Europe/Berlin");
}

TEST(DateTime, ADayMissingInTheNextMonthMovesToOneThatHasIt) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    std::tm result{};
    KyvCLIDateAndTimeProperty::date_time(L"31", result, local_time(2025, 3, 31, 10, 0, 0));
    EXPECT_EQ(shown(result), "2025-05-31 00:00:00");
    KyvCLIDateAndTimeProperty::date_time(L"2/29", result, local_time(2024, 3, 5, 10, 0, 0));
    EXPECT_EQ(shown(result), "2028-02-29 00:00:00");
    // A day that the current month lacks is refused.
    EXPECT_THROW(KyvCLIDateAndTimeProperty::date_time(L"31", result, local_time(2025, 4, 5, 10, 0, 0)),
                 ivra::IvraIllegalArgumentException);
}

}  // namespace
}  // namespace kyv
