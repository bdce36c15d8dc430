// The log of the WebSocket variant: the library's lines and ours go to the application log, prefixed "[lws] ".
// Ours are formatted here, not through the library's log, which writes one buffer shared by every thread.
#pragma once

#include <cstdio>

#include "runtime/log.h"

namespace kyv::zulk {

// A line of the library at its level: errors at INFO, the rest at TRACE.
void library_log(int level, const char* line);
// One of our lines, at TRACE.
void ws_log_line(const char* line);
// Hands the library's errors, warnings, notices and user lines to library_log; the first call only.
void quiet_library_log();

template <class... Args>
void ws_log(const char* format, Args... args) {
    if (!ivra::log_enabled(ivra::LogLevel::trace)) return;
    if constexpr (sizeof...(Args) == 0) {
        ws_log_line(format);
    } else {
        char line[256];
        std::snprintf(line, sizeof line, format, args...);
        ws_log_line(line);
    }
}

}  // namespace kyv::zulk
