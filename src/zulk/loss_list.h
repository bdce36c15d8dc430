// The receiver's gap list: every hole between the readable sequence and the write head, as ranges in the receive
// buffer's fixed array (unordered; sorted only for a report), with the sum of their lengths. Young gaps, the
// newest 16, are reported at once by a control loss packet once they are 5 ms old and still open.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "zulk/packet.h"
#include "zulk/ring.h"

namespace kyv::zulk {

struct YoungGap {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t time = 0;
};

// How a packet [S, E) below the write head meets the listed gaps.
enum class Fill { none, front, whole, back, split };
struct FillPlan {
    Fill fill = Fill::none;
    int index = -1;
};

struct LossList {
    Range* ranges = nullptr;  // the receive buffer's range array
    int count = 0;
    std::uint64_t missing = 0;
    std::array<YoungGap, 16> young{};
    int young_count = 0;
    std::uint64_t young_pass = 0;

    bool full() const { return count >= static_cast<int>(range_capacity); }
    std::span<Range> gaps() { return {ranges, static_cast<std::size_t>(count)}; }
    void add(std::uint64_t start, std::uint64_t end);
    // The first gap that [s, e) touches in a way that changes it.
    FillPlan plan(std::uint64_t s, std::uint64_t e) const;
    void apply(FillPlan plan, std::uint64_t s, std::uint64_t e);
    std::uint64_t smallest_start() const;
    void sort();
};

}  // namespace kyv::zulk
