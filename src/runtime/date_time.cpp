#include "runtime/date_time.h"

#include "platform/host.h"
#include "runtime/log.h"

namespace ivra {

std::optional<IvraDateTime> IvraDateTime::now() {
    auto wall = platform::wall_now();
    if (!wall) return std::nullopt;
    return IvraDateTime(wall->seconds, wall->microseconds);
}

std::optional<std::tm> IvraDateTime::local() const {
    return platform::local_time(seconds_);
}

std::wstring IvraDateTime::format(const std::tm& time, wchar_t separator) {
    return format_printf(L"%04d/%02d/%02d%lc%02d:%02d:%02d", time.tm_year + 1900, time.tm_mon + 1, time.tm_mday,
                         static_cast<wint_t>(separator), time.tm_hour, time.tm_min, time.tm_sec);
}

}  // namespace ivra
