// Logging, time and randomness of the zulk library. Every log line reads "MODULE[LLINE] message" and goes to the
// application log at TRACE; lines marked verbose are written only when the verbose flag is on as well.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>

#include "runtime/log.h"

namespace kyv::zulk {

// Microseconds of the steady clock.
std::uint64_t now_us() noexcept;

// Fills the bytes from the system's random source.
void random_bytes(std::span<std::uint8_t> out) noexcept;
template <class T>
T random_value() noexcept {
    T value{};
    random_bytes({reinterpret_cast<std::uint8_t*>(&value), sizeof value});
    return value;
}

bool zulk_verbose() noexcept;
void zulk_set_verbose(bool on) noexcept;

inline constexpr wchar_t zulk_api_module[] = L"zulk_api";
inline constexpr wchar_t session_thread_module[] = L"session_thread";
inline constexpr wchar_t send_packet_module[] = L"send_packet";
inline constexpr wchar_t env_module[] = L"zulk_env_func";
inline constexpr wchar_t data_buf_module[] = L"data_buf";
inline constexpr wchar_t zulk_socket_module[] = L"zulk_socket";
inline constexpr wchar_t rate_control_module[] = L"auto_rate_control";

// zulk_print_message: one log line of `module`.
template <class... Args>
void zulk_print_message(std::wstring_view module, ivra::LogFormat format, const Args&... args) {
    if (!ivra::log_enabled(ivra::LogLevel::trace)) return;
    const auto line = format.where.line();
    std::wstring text = ivra::format_printf(L"%ls[L%d] ", module, static_cast<int>(line));
    text += ivra::format_printf(format.text(), args...);
    ivra::log_write(ivra::LogLevel::trace, module, line, text);
}

template <class... Args>
void zulk_verbose_message(std::wstring_view module, ivra::LogFormat format, const Args&... args) {
    if (zulk_verbose()) zulk_print_message(module, format, args...);
}

}  // namespace kyv::zulk
