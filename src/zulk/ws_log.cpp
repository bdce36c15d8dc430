#include "zulk/ws_log.h"

#include <libwebsockets.h>

#include <mutex>
#include <string_view>

#include "runtime/text.h"

namespace kyv::zulk {

void library_log(int level, const char* line) {
    // The empty proxy address that keeps the environment's proxy out draws a complaint at every context.
    const bool expected = std::string_view(line).find("http_proxy needs to be") != std::string_view::npos;
    const auto log_level = level == LLL_ERR && !expected ? ivra::LogLevel::info : ivra::LogLevel::trace;
    if (!ivra::log_enabled(log_level)) return;
    std::string_view text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    ivra::log_write(log_level, L"lws", 0, L"[lws] " + ivra::text::from_utf8(text));
}

void ws_log_line(const char* line) {
    library_log(LLL_USER, line);
}

namespace {
std::once_flag log_once;
}  // namespace

void quiet_library_log() {
    std::call_once(log_once, [] { lws_set_log_level(LLL_ERR | LLL_WARN | LLL_NOTICE | LLL_USER, library_log); });
}

}  // namespace kyv::zulk
