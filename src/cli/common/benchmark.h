// The host benchmark: throughput of the ciphers and MACs of secure communication, of the integrity hash and parity,
// of writing and reading a file in the working directory and of copying memory, each measured for a fixed time (or
// up to a volume cap) in bits per second. A failed measurement gives 0, printed as "not available".
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kyv {

class KyvCLIClientCommandProperties;
class KyvCLIClientConfigurationProperties;
struct ProgramIdentity;

// How long each measurement runs, and the sizes that a short test can lower.
struct BenchmarkTiming {
    std::chrono::microseconds duration = std::chrono::seconds(10);
    std::chrono::milliseconds settle = std::chrono::seconds(1);  // the pause before a disk or memory measurement
    std::uint64_t read_minimum = 134217728;                      // the file that the read measurement needs
    std::uint64_t memcpy_size = 33554432;
};

struct DiskBenchmark {
    std::uint64_t file_size_limit = 4294967296;
    std::uint64_t free_space_required = 17179869184;
    std::int32_t io_kind = 1;
    std::int32_t direct_io = 0;
    std::uint64_t block_size = 1048576;
    std::int32_t pre_allocation_kind = 0;
    std::uint64_t pre_allocation_size = 0;
    std::uint64_t free_space_found = 0;
    std::uint64_t file_size_found = 0;
    std::uint64_t write_rate = 0;
    std::uint64_t pre_allocation_rate = 0;
    std::uint64_t read_rate = 0;
    std::uint64_t direct_alignment_size = 0;
    bool async_no_wait = false;
    std::int32_t async_max_events = 0;
    std::int32_t async_max_get_events = 0;
    std::uint64_t async_request_pool_size = 0;
    float average_write_call_time = 0;  // microseconds
    float average_read_call_time = 0;
    bool created_scratch_file = false;  // the write measurement made ".kyv.perf.dat" (and so may delete it)
};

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

inline constexpr char scratch_file_name[] = ".kyv.perf.dat";

namespace KyvCLIUtility {

std::uint64_t measure_cipher(std::wstring_view transformation, int iv_length, std::uint64_t size, bool parallel,
                             const BenchmarkTiming& timing);
std::uint64_t measure_aes256_gcm(std::uint64_t size, const BenchmarkTiming& timing);
std::uint64_t measure_aes256_ctr(std::uint64_t size, const BenchmarkTiming& timing);
std::uint64_t measure_aes256_cbc(std::uint64_t size, const BenchmarkTiming& timing);
std::uint64_t measure_aes256_ctr_parallel(std::uint64_t size, int threads, const BenchmarkTiming& timing);
std::uint64_t measure_aes256_cbc_parallel(std::uint64_t size, int threads, const BenchmarkTiming& timing);
std::uint64_t measure_hmac(std::wstring_view name, const BenchmarkTiming& timing);
std::uint64_t measure_vmac(const BenchmarkTiming& timing);
std::uint64_t measure_xxh3(const BenchmarkTiming& timing);
std::uint64_t measure_parity(int inputs, const BenchmarkTiming& timing);
std::uint64_t measure_fwrite(DiskBenchmark& record, const BenchmarkTiming& timing);
std::uint64_t measure_fread(DiskBenchmark& record, const BenchmarkTiming& timing);
std::uint64_t measure_memcpy(const BenchmarkTiming& timing);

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
