#include "transport/throughput_optimizer.h"

#include "runtime/exception.h"
#include "runtime/log.h"

namespace kyv {

namespace {
constexpr const wchar_t* owner = L"_kyv::transport::KyvtThroughputBasedOptimizer";
}

void KyvtThroughputBasedOptimizer::setup_header_range(std::uint32_t min, std::uint32_t max) {
    next_h = min;
    header_on_ = true;
    header_min_ = min;
    header_max_ = max;
}

void KyvtThroughputBasedOptimizer::setup_content_range(std::uint32_t min, std::uint32_t max) {
    next_c = min;
    content_on_ = true;
    content_min_ = min;
    content_max_ = max;
}

void KyvtThroughputBasedOptimizer::notify_used_size(std::uint32_t size, std::uint32_t type) {
    notify_used_size(size, type, steady_now());
}

void KyvtThroughputBasedOptimizer::notify_used_size(std::uint32_t size, std::uint32_t type, SteadyTime now) {
    if (!header_on_ && !content_on_) throw ivra::IvraIllegalStateException(owner);
    if (measuring_) {
        ivra::log_info(
            owner, L"The given size was ignored since now optimization is on performing for unit size to transfer.");
        return;
    }
    std::uint32_t expected;
    if (type == static_cast<std::uint32_t>(SizeType::header)) {
        used_h_ = size;
        expected = next_h;
    } else if (type == static_cast<std::uint32_t>(SizeType::content)) {
        used_c_ = size;
        expected = next_c;
    } else {
        throw ivra::IvraIllegalArgumentException(owner);
    }
    measure_start_ = now;
    if (size != expected) {
        ivra::log_info(
            owner,
            L"A different size with providing a current size was notified as using one (cur=%u, notified=%u, "
            L"type=%u).",
            expected, size, type);
    }
    if (header_min_ != 0) {
        measuring_ = used_h_ != 0 && (content_max_ == 0 || used_c_ != 0);
    } else if (content_max_ != 0) {
        measuring_ = used_c_ != 0;
    } else {
        throw ivra::IvraIllegalStateException(owner);
    }
}

bool KyvtThroughputBasedOptimizer::is_initial() const {
    if (header_min_ == 0) {
        if (content_max_ == 0) throw ivra::IvraIllegalStateException(owner);
        return best_c_ == 0;
    }
    if (content_max_ == 0) return best_h_ == 0;
    return best_h_ == 0 && best_c_ == 0;
}

std::uint32_t KyvtThroughputBasedOptimizer::next_size(bool on, std::uint32_t min, std::uint32_t max, std::uint32_t x) {
    if (!on) return 0;
    if (x == 0) return (min + max) >> 1;
    const std::uint32_t m = (x + max) >> 1;
    return m > max || max - m < 1024 ? max : m;
}

bool KyvtThroughputBasedOptimizer::perform_usize_evt() {
    return perform_usize_evt(steady_now());
}

bool KyvtThroughputBasedOptimizer::perform_usize_evt(SteadyTime now) {
    if (!header_on_ || !content_on_ || !measuring_) return false;
    if (usec_between(measure_start_, now) <= 5'999'999 || !perf_valid) return false;
    const std::uint32_t h = used_h_;
    const std::uint32_t c = used_c_;
    used_h_ = used_c_ = 0;
    measuring_ = false;
    if (h == best_h_ && c == best_c_) return false;
    if (is_initial()) {
        best_perf_indicator_ = perf_indicator;
        best_h_ = h;
        best_c_ = c;
        next_h = header_on_ ? (header_min_ + header_max_) >> 1 : 0;
        next_c = content_on_ ? (content_min_ + content_max_) >> 1 : 0;
        ivra::log_debug(
            owner, L"perform_usize_evt intial_perf_indicator determined (PI[h=%u, c=%u, %f], NEXT[h=%u, c=%u]).",
            best_h_, best_c_, static_cast<double>(static_cast<float>(best_perf_indicator_)), next_h, next_c);
        return true;
    }
    if (header_min_ != 0 && content_max_ != 0 && (best_h_ == 0 || best_c_ == 0)) {
        throw ivra::IvraIllegalStateException(owner);
    }
    if (best_perf_indicator_ > perf_indicator) {
        next_h = best_h_;
        next_c = best_c_;
        ivra::log_info(owner, L"Stop optimization since the performance became worse (%f <= %f).",
                       static_cast<double>(static_cast<float>(perf_indicator)),
                       static_cast<double>(static_cast<float>(best_perf_indicator_)));
        return true;
    }
    best_perf_indicator_ = perf_indicator;
    best_h_ = h;
    best_c_ = c;
    next_h = next_size(header_on_, header_min_, header_max_, h);
    next_c = next_size(content_on_, content_min_, content_max_, c);
    ivra::log_debug(owner, L"perform_usize_evt perf_indicator updated (PI[h=%u, c=%u, %f], NEXT[h=%u, c=%u]).", best_h_,
                    best_c_, static_cast<double>(static_cast<float>(best_perf_indicator_)), next_h, next_c);
    return true;
}

}  // namespace kyv
