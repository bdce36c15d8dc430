// The log of the WebSocket variant: the library's lines and ours go to the application log through the library's
// log emitter, as "[lws] " LETTER ":" TEXT. Ours are user lines, formatted here rather than by the library's log,
// which writes one buffer shared by every thread.
#pragma once

#include <cstdio>

#include "runtime/log.h"

namespace kyv::zulk {

// A line of the library at its level (websock_log_emit).
void library_log(int level, const char* line);
// One of our lines, a user line ("U", DEBUG).
void ws_log_line(const char* line);
// Hands the library's errors, warnings, notices and user lines to library_log, and its information lines when the
// log keeps TRACE; the first call only.
void quiet_library_log();

template <class... Args>
void ws_log(const char* format, Args... args) {
    if (!ivra::log_enabled(ivra::LogLevel::debug)) return;
    if constexpr (sizeof...(Args) == 0) {
        ws_log_line(format);
    } else {
        char line[256];
        std::snprintf(line, sizeof line, format, args...);
        ws_log_line(line);
    }
}

}  // namespace kyv::zulk
