#include "ops/framework/server/serving_statistics.h"

#include <chrono>

#include "base/statistics_parameters.h"
#include "node/app_statistics.h"
#include "platform/host.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "transport/end_point.h"

namespace kyv::ops::server {

namespace {

constexpr std::wstring_view owner = L"_kyv::node::KyvnEndPoint";

std::int64_t wall_clock_usec() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

ServingStatistics::ServingStatistics(const KyvuStatisticsRecorderDefaultParameters* parameters)
    : parameters_(parameters), start_usec_(wall_clock_usec()) {}

void ServingStatistics::write(const std::wstring& application, proto::KyvpSession& session, KyvtEndPoint& endpoint,
                              std::uint16_t reason, std::uint64_t completed, std::uint64_t directories) const {
    if (parameters_ == nullptr || !parameters_->application.enabled) return;
    try {
        const std::int64_t now = wall_clock_usec();
        const auto start = app_statistics::local_time_of(*start_usec_);
        const auto end = app_statistics::local_time_of(now);
        KyvnApplicationStatistics row;
        if (start && end) {
            row.start_tm = *start;
            row.end_tm = *end;
            row.elapsed_usec = now - *start_usec_;
            row.application = application;
            row.exit_status = reason;
            row.pid = ivra::platform::process_id();
            auto* network = dynamic_cast<KyvtTxCtrlEndPoint*>(&endpoint);
            row.total_bytes = network != nullptr ? network->get_tx_bytes() : 0;
            row.directories = directories;
            row.files = completed - directories;
            // The session's host is this side's; the remote host is the client.
            app_statistics::describe_session(row, &session, network, app_statistics::Side::serving);
            row.saved = true;
        }
        app_statistics::record(*parameters_, nullptr, row);
    } catch (const ivra::IvraException& e) {
        ivra::log_caught(owner, e);
    }
}

}  // namespace kyv::ops::server
