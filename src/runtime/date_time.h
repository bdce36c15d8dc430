// The time of day with microseconds, its local calendar form, and the text forms that logs and reports use.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace ivra {

class IvraDateTime {
  public:
    // The current time; nullopt when the system cannot tell it (the caller then leaves its line out).
    static std::optional<IvraDateTime> now();
    static IvraDateTime at(std::int64_t seconds, std::int32_t microseconds = 0) { return {seconds, microseconds}; }

    std::int64_t seconds() const noexcept { return seconds_; }
    std::int32_t microseconds() const noexcept { return microseconds_; }
    // The local calendar time; nullopt when the conversion fails.
    std::optional<std::tm> local() const;

    // "yyyy/MM/dd" SEPARATOR "HH:mm:ss", two digits a field.
    static std::wstring format(const std::tm& time, wchar_t separator = L' ');

  private:
    IvraDateTime(std::int64_t seconds, std::int32_t microseconds) : seconds_(seconds), microseconds_(microseconds) {}
    std::int64_t seconds_;
    std::int32_t microseconds_;
};

}  // namespace ivra
