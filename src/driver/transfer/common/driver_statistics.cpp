/*
 * Collects the work counts of the transfer modules and turns a snapshot of them into text lines
 * for the terminal. A module record is stamped with the wall clock when it is made and then
 * gathers counters under its mutex; copy() hands out a consistent picture of it for an initiator
 * or responder snapshot. The snapshot's lines() formats these copies against one given time, and
 * print() reads the clock, calls lines() and passes the result to the terminal logger. The
 * snapshot's fields have no lock of their own, so they must be filled before lines() runs and left
 * alone meanwhile.
 */
#include "driver/transfer/common/driver_statistics.h"

#include <chrono>

#include "base/terminal_logger.h"
#include "runtime/log.h"

namespace kyv {

namespace {

// Uses the system clock because created_usec counts from 1970; both ends of an age must come from
// this same clock, or their difference means nothing.
std::optional<std::int64_t> now_usec() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// The common starting point of module records and of the copies inside both snapshots, so that
// elapsed() can treat them alike.
KyvdtRecordCopy stamped() {
    KyvdtRecordCopy copy;
    if (const auto now = now_usec()) {
        copy.created_usec = *now;
    } else {
        copy.clock_error = -1;
    }
    return copy;
}

// The record's age at `now`, 0 when either clock reading failed (logged under the record's owner).
long long elapsed(const KyvdtRecordCopy& r, std::optional<std::int64_t> now, std::wstring_view owner) {
    // Without a valid creation time there is no age. This test comes first, so such a record logs
    // nothing here even when `now` is missing too.
    if (r.clock_error != 0) return 0;
    if (!now) {
        ivra::log_info(owner, L"Getting a current date and time was failed (err=%d).", -1);
        return 0;
    }
    // With created_usec 5000000 and now 7500000 the age is 2500000. The subtraction is signed: a
    // system clock set back in between gives a negative age, which %lld can print.
    return *now - r.created_usec;
}

using U = unsigned long long;

}  // namespace

// Needs no lock, since no other thread can reach the record before its constructor ends.
KyvdtModuleRecord::KyvdtModuleRecord() : record_(stamped()) {}

// at() checks the index, so a counter of 12 (module_counter_slots) or more throws
// std::out_of_range instead of writing outside the array, and the guard still releases the mutex.
void KyvdtModuleRecord::add(std::size_t counter, std::uint64_t amount) {
    std::lock_guard lock(mutex_);
    record_.counters.at(counter) += amount;
}

void KyvdtModuleRecord::add_timed(std::size_t usec_counter, std::int64_t elapsed_usec, std::size_t amount_counter,
                                  std::uint64_t amount) {
    // One lock covers both additions, so copy() cannot catch the time of an operation without its
    // amount, which would skew a rate computed from the pair.
    std::lock_guard lock(mutex_);
    // A negative duration counts as 0: converted to unsigned, -5 would take 5 off the total, and a
    // total of 3 would wrap round to a huge number. The amount is added all the same.
    record_.counters.at(usec_counter) += static_cast<std::uint64_t>(elapsed_usec > 0 ? elapsed_usec : 0);
    record_.counters.at(amount_counter) += amount;
}

KyvdtRecordCopy KyvdtModuleRecord::copy() const {
    // The return value is built before the guard unlocks, so all its counters belong to one
    // moment, and the caller can format it without holding up the module's threads.
    std::lock_guard lock(mutex_);
    return record_;
}

// 1000000 bytes in 2000000 usec give 4000000 bps. The bytes become a double before the
// multiplications, because in 64-bit integers the product would overflow from about 2.3 x 10^12
// bytes on.
double rate_bps(std::uint64_t bytes, std::uint64_t usec) noexcept {
    if (usec == 0) return 0.0;
    return static_cast<double>(bytes) * 8 * 1000000 / static_cast<double>(usec);
}

namespace {

// Serves both sides; `owner` is used only for the message that elapsed() logs. The counters share
// one type, so arguments out of step with the placeholders would print wrong figures without any
// error.
std::wstring finder_line(const KyvdtRecordCopy& r, std::optional<std::int64_t> now, std::wstring_view owner) {
    // The using directive stays inside the function because names such as bytes and sleeps occur
    // in several counter namespaces and would be ambiguous if those were opened together.
    const auto& c = r.counters;
    using namespace finder_counter;
    // U() gives each counter the exact type %llu expects, as std::uint64_t is unsigned long on
    // some platforms.
    return ivra::format_printf(
        L"FileFinder %lld usec, %llu bytes/%llu files, sleep %llu usec/%llu times, perf %llu usec/%llu times\n",
        elapsed(r, now, owner), U(c[bytes]), U(c[files]), U(c[sleep_usec]), U(c[sleeps]), U(c[perf_usec]),
        U(c[perf_ops]));
}

// The requester and the file responder share one counter layout, so `name` is what tells their
// lines apart. Each phase gets a rate from its own totals: conf_bytes 500 and conf_usec 1000 print
// as 4000000 bps.
std::wstring confirm_line(std::wstring_view name, const KyvdtRecordCopy& r, std::optional<std::int64_t> now,
                          std::wstring_view owner) {
    const auto& c = r.counters;
    using namespace requester_counter;
    return ivra::format_printf(
        L"%ls %lld usec, %llu/%llu(err %llu), %llu/%llu(err %llu), sleep %llu usec/%llu times, pre-conf %llu "
        L"bytes/%llu usec(%f bps), conf %llu bytes/%llu usec(%f bps)\n",
        std::wstring(name), elapsed(r, now, owner), U(c[pre_conf_sent]), U(c[pre_conf_ok]), U(c[pre_conf_err]),
        U(c[conf_sent]), U(c[conf_ok]), U(c[conf_err]), U(c[sleep_usec]), U(c[sleeps]), U(c[pre_conf_bytes]),
        U(c[pre_conf_usec]), rate_bps(c[pre_conf_bytes], c[pre_conf_usec]), U(c[conf_bytes]), U(c[conf_usec]),
        rate_bps(c[conf_bytes], c[conf_usec]));
}

// The rate is total bytes over total time, not the mean of the single rates: 100 bytes in 100 usec
// and 100 bytes in 300 usec give 200 bytes in 400 usec, so 4000000 bps.
std::wstring digest_line(const KyvdtRecordCopy& r, std::optional<std::int64_t> now, std::wstring_view owner) {
    const auto& c = r.counters;
    using namespace digest_counter;
    return ivra::format_printf(
        L"FileDigestCalculatorStatistics %lld usec, %llu calculations, calculation %llu bytes/%llu usec(%f bps)\n",
        elapsed(r, now, owner), U(c[calculations]), U(c[bytes]), U(c[usec]), rate_bps(c[bytes], c[usec]));
}

void print_lines(const std::vector<std::wstring>& lines) {
    // Each line is taken by value so that its newline can be cut without touching the caller's
    // list. The empty() test must come first, since back() on an empty string is undefined.
    for (std::wstring line : lines) {
        if (!line.empty() && line.back() == L'\n') line.pop_back();
        KyvTerminalLogger::print_text(false, line);
    }
}

}  // namespace

// Each copy is stamped by a call of its own. Assigning a module's copy over a member replaces the
// stamp as well, so the printed age becomes the module's.
KyvdtInitiatorStatistics::KyvdtInitiatorStatistics()
    : finder(stamped()),
      requester(stamped()),
      digest_calculator(stamped()),
      sync_responder(stamped()),
      generator(stamped()),
      supplier(stamped()) {}

// All ages are measured against the same `now` and can be compared across lines. Without it the
// lines still come out, and each copy with a valid stamp logs one message.
std::vector<std::wstring> KyvdtInitiatorStatistics::lines(std::optional<std::int64_t> now) const {
    std::vector<std::wstring> out;
    out.push_back(ivra::format_printf(L"Initiator statistics : conv %llu usec/%llu times, inv %llu usec/%llu times\n",
                                      U(conv.usec), U(conv.count), U(inv.usec), U(inv.count)));
    // The figures are completed/rejected/failed; the directories and bytes held in the same array
    // are not printed.
    out.push_back(ivra::format_printf(L"Transfer initiator statistics : files %llu/%llu/%llu\n",
                                      U(files[initiator_files::completed]), U(files[initiator_files::rejected]),
                                      U(files[initiator_files::failed])));
    out.push_back(finder_line(finder, now, L"_kyv::driver::transfer::initiator::KyvdtiFileFinderStatistics"));
    out.push_back(confirm_line(L"FileRequester", requester, now,
                               L"_kyv::driver::transfer::initiator::KyvdtiFileRequesterStatistics"));
    out.push_back(
        digest_line(digest_calculator, now, L"_kyv::driver::transfer::initator::KyvdtiFileDigestCalculatorStatistics"));
    {
        // This block and those below keep each using directive to one line's counters; otherwise
        // the generator's bytes and chunks would clash with the supplier's.
        const auto& c = sync_responder.counters;
        using namespace sync_responder_counter;
        out.push_back(ivra::format_printf(
            L"FileSyncResponderStatistics %lld usec, %llu/%llu(err %llu), %llu/%llu(err %llu), sleep %llu usec/%llu "
            L"times\n",
            elapsed(sync_responder, now, L"_kyv::driver::transfer::initiator::KyvdtiFileSyncResponderStatistics"),
            U(c[c1]), U(c[c2]), U(c[c2_err]), U(c[c3]), U(c[c4]), U(c[c4_err]), U(c[sleep_usec]), U(c[sleeps])));
    }
    {
        const auto& c = generator.counters;
        using namespace generator_counter;
        // Allocation, reading and offering each have their own pair of bytes and time, so the
        // three rates show which stage is the slow one.
        out.push_back(ivra::format_printf(
            L"DataChunkGenerator %lld usec, %llu bytes/%llu chunks, malloc %llu bytes/%llu usec(%f bps), read-chunk "
            L"%llu bytes/%llu usec(%f bps), offer-chunk %llu bytes/%llu usec(%f bps)\n",
            elapsed(generator, now, L"_kyv::driver::transfer::initiator::KyvdtiDataChunkGeneratorStatistics"),
            U(c[bytes]), U(c[chunks]), U(c[malloc_bytes]), U(c[malloc_usec]), rate_bps(c[malloc_bytes], c[malloc_usec]),
            U(c[read_bytes]), U(c[read_usec]), rate_bps(c[read_bytes], c[read_usec]), U(c[offer_bytes]),
            U(c[offer_usec]), rate_bps(c[offer_bytes], c[offer_usec])));
    }
    {
        const auto& c = supplier.counters;
        using namespace supplier_counter;
        // The rate comes from the requested bytes and their time only; the number of requests does
        // not enter it.
        out.push_back(ivra::format_printf(
            L"DataChunkSupplier %lld usec, %llu bytes/%llu chunks, req-chunk %llu bytes/%llu usec/%llu times(%f bps)\n",
            elapsed(supplier, now, L"_kyv::driver::transfer::initiator::KyvdtiDataChunkSupplierStatistics"),
            U(c[bytes]), U(c[chunks]), U(c[req_bytes]), U(c[req_usec]), U(c[reqs]),
            rate_bps(c[req_bytes], c[req_usec])));
    }
    return out;
}

// All lines are formatted before the first one is printed, so the time spent printing does not
// enter the ages.
void KyvdtInitiatorStatistics::print() const {
    print_lines(lines(now_usec()));
}

KyvdtResponderStatistics::KyvdtResponderStatistics()
    : file_responder(stamped()),
      digest_calculator(stamped()),
      finder(stamped()),
      sync_deleter(stamped()),
      sync_requester(stamped()),
      receiver(stamped()),
      writer(stamped()) {}

// Works like the initiator's lines(), but the output order is set by the calls here and differs
// from the order of the members: sync_requester, for one, is printed before sync_deleter.
std::vector<std::wstring> KyvdtResponderStatistics::lines(std::optional<std::int64_t> now) const {
    std::vector<std::wstring> out;
    out.push_back(ivra::format_printf(L"Responder statistics : conv %llu usec/%llu times, inv %llu usec/%llu times\n",
                                      U(conv.usec), U(conv.count), U(inv.usec), U(inv.count)));
    {
        using namespace responder_files;
        // As on the initiator's side, directories and bytes are left out of the printed figures.
        out.push_back(ivra::format_printf(L"Transfer responder statistics : files %llu/%llu/%llu/%llu/%llu\n",
                                          U(files[fin_received]), U(files[write_finished]), U(files[completed]),
                                          U(files[rejected]), U(files[failed])));
    }
    out.push_back(confirm_line(L"FileResponder", file_responder, now,
                               L"_kyv::driver::transfer::initiator::KyvdtrFileResponderStatistics"));
    out.push_back(digest_line(digest_calculator, now,
                              L"_kyv::driver::transfer::responder::KyvdtrFileDigestCalcualtorStatistics"));
    out.push_back(finder_line(finder, now, L"_kyv::driver::transfer::responder::KyvdtrFileFinderStatistics"));
    {
        const auto& c = sync_requester.counters;
        using namespace sync_requester_counter;
        out.push_back(ivra::format_printf(
            L"FileSyncRequesterStatistics %lld usec, %llu, sleep %llu usec/%llu times\n",
            elapsed(sync_requester, now, L"_kyv::driver::transfer::responder::KyvdtrFileSyncRequesterStatistics"),
            U(c[requests]), U(c[sleep_usec]), U(c[sleeps])));
    }
    {
        const auto& c = sync_deleter.counters;
        using namespace sync_deleter_counter;
        out.push_back(ivra::format_printf(
            L"FileSyncDeleterStatistics %lld usec, %llu(err %llu), %llu/%llu(err %llu), sleep %llu usec/%llu times\n",
            elapsed(sync_deleter, now, L"_kyv::driver::transfer::responder::KyvdtrFileSyncDeleterStatistics"), U(c[c1]),
            U(c[c1_err]), U(c[c2]), U(c[c3]), U(c[c3_err]), U(c[sleep_usec]), U(c[sleeps])));
    }
    {
        const auto& c = receiver.counters;
        using namespace receiver_counter;
        out.push_back(ivra::format_printf(
            L"DataChunkReceiver %lld usec, %llu bytes/%llu chunks, notify-chunk %llu bytes/%llu usec(%f bps)\n",
            elapsed(receiver, now, L"_kyv::driver::transfer::initiator::KyvdtrDataChunkReceiverStatistics"),
            U(c[bytes]), U(c[chunks]), U(c[notify_bytes]), U(c[notify_usec]),
            rate_bps(c[notify_bytes], c[notify_usec])));
    }
    {
        const auto& c = writer.counters;
        using namespace writer_counter;
        // The file queries show a count and a time but no rate, because no bytes are counted for
        // them.
        out.push_back(ivra::format_printf(
            L"DataChunkWriter %lld usec, %llu bytes/%llu chunks, write-chunk %llu bytes/%llu usec(%f bps), query-file "
            L"%llu times/%llu usec\n",
            elapsed(writer, now, L"_kyv::driver::transfer::initiator::KyvdtrDataChunkWriterStatistics"), U(c[bytes]),
            U(c[chunks]), U(c[write_bytes]), U(c[write_usec]), rate_bps(c[write_bytes], c[write_usec]), U(c[queries]),
            U(c[query_usec])));
    }
    return out;
}

void KyvdtResponderStatistics::print() const {
    print_lines(lines(now_usec()));
}

}  // namespace kyv
