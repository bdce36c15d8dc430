// The host benchmark: the targets that the chosen categories and depth make, the run that measures each in turn
// and prints its progress, and the report of the results in bits per second ("not available" for a failed one).
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/common/benchmark_measurements.h"

namespace kyv {

class KyvCLIClientCommandProperties;
class KyvCLIClientConfigurationProperties;
struct ProgramIdentity;

struct BenchmarkCategories {
    bool secure = false;
    bool integrity = false;
    bool disk = false;
    bool memory = false;
};

struct DiskBenchmarkKeys {
    std::int32_t pre_allocation_kind = 0;
    std::uint64_t pre_allocation_size = 0;
    std::uint64_t direct_alignment_size = 0;
    bool async_no_wait = false;
    std::int32_t async_max_events = 16;
    std::int32_t async_max_get_events = 1;
    std::uint64_t async_request_pool_size = 32;
    std::int64_t deep_file_size = 17179869184;
    std::uint64_t deep_free_space_required = 34359738368;
};

namespace KyvCLIUtility {

// The categories text: words "all", "secure", "integrity", "disk", "memory" separated by ","; another word raises
// IvraIllegalArgumentException.
BenchmarkCategories parse_benchmark_categories(std::wstring_view text);
std::vector<DiskBenchmark> load_benchmarks(const DiskBenchmarkKeys& keys, std::span<const std::uint64_t> block_sizes);
std::wstring format_disk_throughput(std::wstring& out, std::uint64_t rate, bool no_newline, bool show_pre_allocation,
                                    std::int32_t kind, std::uint64_t size, std::uint64_t limit);
void append_pre_allocation_mode(std::wstring& out, std::int32_t kind, std::uint64_t size, std::uint64_t limit);

// Prints the target list and a line as each target finishes; returns the result sections of the report.
std::wstring run_benchmarks(int depth, std::uint64_t send_rate, std::uint64_t receive_rate,
                            const DiskBenchmarkKeys& keys, std::span<const std::uint64_t> block_sizes,
                            const BenchmarkCategories& categories, const BenchmarkTiming& timing = {});
void print_host_benchmark_report(int version_verbosity, int system_verbosity, int depth, std::uint64_t send_rate,
                                 std::uint64_t receive_rate, const DiskBenchmarkKeys& keys,
                                 std::span<const std::uint64_t> block_sizes, const BenchmarkCategories& categories,
                                 const ProgramIdentity& program, const BenchmarkTiming& timing = {});
// --system-info alone, or the benchmark at the --run-host-benchmark count.
void run_host_benchmark(const KyvCLIClientCommandProperties& options,
                        const KyvCLIClientConfigurationProperties& configuration, const ProgramIdentity& program,
                        const BenchmarkTiming& timing = {});

}  // namespace KyvCLIUtility
}  // namespace kyv
