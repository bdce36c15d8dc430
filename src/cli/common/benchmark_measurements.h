// The host benchmark's measurements: each runs one cipher, MAC, hash, parity, file write or read, or memory copy
// for a fixed time (or up to a volume cap) and gives its throughput in bytes per second; a failed one gives 0.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace kyv {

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

}  // namespace KyvCLIUtility
}  // namespace kyv
