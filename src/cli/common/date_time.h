// The stop-at option's moment: "y-m-d", "m-d" or "d" (also with "/"), "h:m", or a date, "T" and "h:m". Parts left
// out come from the current local time, and a moment that has passed moves on to its next occurrence; the result is
// a local time strictly in the future, with seconds 0.
#pragma once

#include <ctime>
#include <string_view>

namespace kyv::KyvCLIDateAndTimeProperty {

// Raises IvraIllegalArgumentException for a malformed or impossible text and for a moment not in the future.
void date_time(std::wstring_view text, std::tm& result);
// The same against a given current time.
void date_time(std::wstring_view text, std::tm& result, std::time_t now);

}  // namespace kyv::KyvCLIDateAndTimeProperty
