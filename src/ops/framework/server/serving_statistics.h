// The application statistics row of one operation that this side served: the same row as a client run's, named
// for the serving role ("remove", "mkd", "chattr" ...), with the client as the remote host, the bytes this side
// sent, and the entries it completed, directories apart. It goes to the statistics log that the parameters name
// (when their application log is on), else nowhere; nothing here fails the operation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kyv {
class KyvtEndPoint;
class KyvuStatisticsRecorderDefaultParameters;
}  // namespace kyv
namespace kyv::proto {
class KyvpSession;
}

namespace kyv::ops::server {

class ServingStatistics {
  public:
    // Notes the start of the operation.
    explicit ServingStatistics(const KyvuStatisticsRecorderDefaultParameters* parameters);

    // Writes the row once the operation ended with `reason`.
    void write(const std::wstring& application, proto::KyvpSession& session, KyvtEndPoint& endpoint,
               std::uint16_t reason, std::uint64_t completed, std::uint64_t directories) const;

  private:
    const KyvuStatisticsRecorderDefaultParameters* parameters_;
    std::optional<std::int64_t> start_usec_;
};

}  // namespace kyv::ops::server
