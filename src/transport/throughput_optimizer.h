// Tunes the header unit size h and the content unit size c of a session by throughput: each pair of sizes is
// measured for at least 6 seconds; while the throughput does not fall, the best pair is kept and each size moves
// halfway to its maximum (snapping to it once less than 1024 bytes remain); when a step makes it fall, the
// optimizer goes back to the best pair and stays there. It computes only; its owner measures and applies, and
// holds `mutex` around every call.
#pragma once

#include <cstdint>
#include <mutex>

#include "transport/clock.h"

namespace kyv {

class KyvtThroughputBasedOptimizer {
  public:
    enum class SizeType : std::uint32_t { header = 1, content = 2 };

    void setup_header_range(std::uint32_t min, std::uint32_t max);
    void setup_content_range(std::uint32_t min, std::uint32_t max);
    // The session now uses `size` of the given type (any other type value is refused).
    void notify_used_size(std::uint32_t size, std::uint32_t type);
    void notify_used_size(std::uint32_t size, std::uint32_t type, SteadyTime now);
    // Evaluates a finished measurement; true when next_h / next_c were computed and should be applied.
    bool perform_usize_evt();
    bool perform_usize_evt(SteadyTime now);

    std::mutex mutex;
    double perf_indicator = 0;
    bool perf_valid = false;
    std::uint32_t next_h = 0;
    std::uint32_t next_c = 0;

  private:
    bool is_initial() const;
    static std::uint32_t next_size(bool on, std::uint32_t min, std::uint32_t max, std::uint32_t x);

    double best_perf_indicator_ = 0;
    std::uint32_t best_h_ = 0;
    std::uint32_t best_c_ = 0;
    bool header_on_ = false;
    bool content_on_ = false;
    std::uint32_t header_min_ = 0;
    std::uint32_t header_max_ = 0;
    std::uint32_t content_min_ = 0;
    std::uint32_t content_max_ = 0;
    bool measuring_ = false;
    SteadyTime measure_start_{};
    std::uint32_t used_h_ = 0;
    std::uint32_t used_c_ = 0;
};

}  // namespace kyv
