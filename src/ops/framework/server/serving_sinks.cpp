#include "ops/framework/server/serving_sinks.h"

#include <sys/time.h>

#include <ctime>

#include "node/app_statistics.h"
#include "ops/framework/run_record.h"
#include "proto/session/client_session.h"
#include "proto/session/session_handler.h"
#include "proto/session/session_properties.h"
#include "runtime/text.h"
#include "transport/end_point.h"

namespace kyv::ops::server {

void ServingSinks::write_header(const std::wstring& line) const {
    if (header) header(line);
}

void ServingSinks::write_operand(const std::wstring& label, std::uint32_t index, const std::wstring& path,
                                 bool numbered) const {
    if (label.empty()) return;
    const std::wstring shown = printable(path);
    write_header(numbered ? ivra::format_printf(L"%ls%u %ls", label.c_str(), unsigned{index}, shown.c_str())
                          : label + L" " + shown);
}

void ServingSinks::write_log(const std::wstring& text) const {
    if (!server_log || text.empty()) return;
    timeval now{};
    if (::gettimeofday(&now, nullptr) != 0) return;
    const time_t seconds = now.tv_sec;
    tm local{};
    if (::localtime_r(&seconds, &local) == nullptr) return;
    server_log(ivra::format_printf(L"%04d/%02d/%02d %02d:%02d:%02d.%06llu %ls %ls %ls", local.tm_year + 1900,
                                   local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                                   static_cast<unsigned long long>(now.tv_usec), foreign.c_str(), user.c_str(),
                                   text.c_str()));
}

ServingSinks ServingSinks::wired(proto::KyvpSession& session, KyvtEndPoint& endpoint) const {
    ServingSinks out = *this;
    out.user = session.handler().properties().username;
    KyvnApplicationStatistics peer;
    app_statistics::describe_session(peer, nullptr, dynamic_cast<KyvtTxCtrlEndPoint*>(&endpoint),
                                     app_statistics::Side::serving);
    out.foreign = peer.foreign;
    return out;
}

}  // namespace kyv::ops::server
