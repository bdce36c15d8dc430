// The performance profile of the transfer drivers. Each worker module keeps one KyvdtModuleRecord: the wall-clock
// time it was made and its counters, changed under the record's mutex. A driver fills a snapshot of its side
// (KyvdtInitiatorStatistics, KyvdtResponderStatistics) with its conversion totals, its manager's file counters and
// a copy of each module's record; the snapshot prints one line per module. A module that does not exist leaves its
// copy as the snapshot made it: zero counters, stamped with the snapshot's own time.
//
// Each module's counters are named below in the order its line prints them.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "driver/driver_base.h"

namespace kyv {

inline constexpr std::size_t module_counter_slots = 12;

// A copy of one module's record.
struct KyvdtRecordCopy {
    std::int64_t created_usec = 0;  // wall clock, microseconds since 1970
    int clock_error = 0;            // the error of that clock reading, 0 when it succeeded
    std::array<std::uint64_t, module_counter_slots> counters{};
};

class KyvdtModuleRecord {
  public:
    // Reads the clock for the record's time.
    KyvdtModuleRecord();
    void add(std::size_t counter, std::uint64_t amount = 1);
    // Adds `elapsed_usec` to one counter and 1 or `amount` to another: a measured operation.
    void add_timed(std::size_t usec_counter, std::int64_t elapsed_usec, std::size_t amount_counter,
                   std::uint64_t amount);
    KyvdtRecordCopy copy() const;

  private:
    mutable std::mutex mutex_;  // guards record_
    KyvdtRecordCopy record_;
};

// The counters of each module's record, in print order.
namespace finder_counter {
enum : std::size_t { bytes, files, sleep_usec, sleeps, perf_usec, perf_ops };
}
namespace requester_counter {  // also the file responder's
enum : std::size_t {
    pre_conf_sent,
    pre_conf_ok,
    pre_conf_err,
    conf_sent,
    conf_ok,
    conf_err,
    sleep_usec,
    sleeps,
    pre_conf_bytes,
    pre_conf_usec,
    conf_bytes,
    conf_usec
};
}
namespace digest_counter {
enum : std::size_t { calculations, bytes, usec };
}
namespace sync_responder_counter {
enum : std::size_t { c1, c2, c2_err, c3, c4, c4_err, sleep_usec, sleeps };
}
namespace generator_counter {
enum : std::size_t { bytes, chunks, malloc_bytes, malloc_usec, read_bytes, read_usec, offer_bytes, offer_usec };
}
namespace supplier_counter {
enum : std::size_t { bytes, chunks, req_bytes, req_usec, reqs };
}
namespace sync_requester_counter {
enum : std::size_t { requests, sleep_usec, sleeps };
}
namespace sync_deleter_counter {
enum : std::size_t { c1, c1_err, c2, c3, c3_err, sleep_usec, sleeps };
}
namespace receiver_counter {
enum : std::size_t { bytes, chunks, notify_bytes, notify_usec };
}
namespace writer_counter {
enum : std::size_t { bytes, chunks, write_bytes, write_usec, queries, query_usec };
}

// The initiator manager's file counters, for entries that are no directory marks.
namespace initiator_files {
enum : std::size_t { completed, directories, rejected, failed, bytes, count };
}
namespace responder_files {
enum : std::size_t { fin_received, write_finished, completed, directories, rejected, failed, bytes, count };
}

// bytes x 8 x 1000000 / usec; 0 when no time was measured.
double rate_bps(std::uint64_t bytes, std::uint64_t usec) noexcept;

class KyvdtInitiatorStatistics {
  public:
    KyvdtInitiatorStatistics();
    virtual ~KyvdtInitiatorStatistics() = default;

    KyvdConversionStatistics::Totals conv;
    KyvdConversionStatistics::Totals inv;
    std::array<std::uint64_t, initiator_files::count> files{};
    KyvdtRecordCopy finder, requester, digest_calculator, sync_responder, generator, supplier;

    // The lines at the wall-clock time `now_usec` (none: the clock failed, elapsed times print 0).
    std::vector<std::wstring> lines(std::optional<std::int64_t> now_usec) const;
    virtual void print() const;
};

class KyvdtResponderStatistics {
  public:
    KyvdtResponderStatistics();
    virtual ~KyvdtResponderStatistics() = default;

    KyvdConversionStatistics::Totals conv;
    KyvdConversionStatistics::Totals inv;
    std::array<std::uint64_t, responder_files::count> files{};
    KyvdtRecordCopy file_responder, digest_calculator, finder, sync_deleter, sync_requester, receiver, writer;

    std::vector<std::wstring> lines(std::optional<std::int64_t> now_usec) const;
    virtual void print() const;
};

}  // namespace kyv
