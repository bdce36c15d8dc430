#include "zulk/ws_log.h"

#include <libwebsockets.h>

#include <mutex>
#include <string_view>

#include "base/terminal_logger.h"

namespace kyv::zulk {

void library_log(int level, const char* line) {
    // The empty proxy address that keeps the environment's proxy out draws a complaint at every context; it is
    // ours, not the connection's, and stays at TRACE.
    if (std::string_view(line).find("http_proxy needs to be") != std::string_view::npos) {
        if (ivra::log_enabled(ivra::LogLevel::trace)) websock_log_emit(16, line);
        return;
    }
    websock_log_emit(level, line);
}

void ws_log_line(const char* line) {
    websock_log_emit(LLL_USER, line);
}

namespace {
std::once_flag log_once;
}  // namespace

void quiet_library_log() {
    std::call_once(log_once, [] {
        // The library formats each line before it hands it over, and a listener's information lines come two for
        // every piece of every frame it receives: they are asked for only when the log keeps them, at TRACE.
        int levels = websock_log_levels;
        if (!ivra::log_enabled(ivra::LogLevel::trace)) levels &= ~LLL_INFO;
        lws_set_log_level(levels, library_log);
    });
}

}  // namespace kyv::zulk
