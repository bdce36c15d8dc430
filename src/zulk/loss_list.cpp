#include "zulk/loss_list.h"

#include <algorithm>

namespace kyv::zulk {

void LossList::add(std::uint64_t start, std::uint64_t end) {
    ranges[count++] = {start, end};
    missing += end - start;
}

FillPlan LossList::plan(std::uint64_t s, std::uint64_t e) const {
    for (int i = 0; i < count; ++i) {
        const auto [m, o] = ranges[i];
        if (e < m || o < s) continue;
        if (s == m) return {e < o ? Fill::front : Fill::whole, i};
        if (e == o && m < s) return {Fill::back, i};
        if (m < s && e < o) return {Fill::split, i};
        // a duplicate that covers an edge of this gap only partly: look further
    }
    return {};
}

void LossList::apply(FillPlan p, std::uint64_t s, std::uint64_t e) {
    if (p.index < 0) return;
    Range& g = ranges[p.index];
    switch (p.fill) {
        case Fill::front:
            g.start = e;
            missing -= e - s;
            break;
        case Fill::whole:
            missing -= g.end - g.start;
            g = ranges[--count];
            break;
        case Fill::back:
            g.end = s;
            missing -= e - s;
            break;
        case Fill::split: {
            const Range tail{e, g.end};
            g.end = s;
            ranges[count++] = tail;
            missing -= e - s;
            break;
        }
        case Fill::none:
            break;
    }
}

std::uint64_t LossList::smallest_start() const {
    std::uint64_t least = UINT64_MAX;
    for (int i = 0; i < count; ++i) least = std::min(least, ranges[i].start);
    return least;
}

void LossList::sort() {
    std::sort(ranges, ranges + count, [](const Range& a, const Range& b) { return a.start < b.start; });
}

}  // namespace kyv::zulk
