#include "cli/common/benchmark.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cli/common/reports.h"
#include "cli/common/setting.h"
#include "runtime/exception.h"
#include "runtime/text.h"

namespace kyv {
namespace {

namespace fs = std::filesystem;
using namespace KyvCLIUtility;

const BenchmarkTiming quick{std::chrono::milliseconds(20), std::chrono::milliseconds(0), 4096, 1 << 20};

// Runs in a fresh folder of its own, the working directory of the disk measurements.
class BenchmarkFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        old_ = fs::current_path();
        dir_ = fs::temp_directory_path() / ("kyv-bench-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        fs::current_path(dir_);
    }
    void TearDown() override {
        fs::current_path(old_);
        fs::remove_all(dir_);
    }
    fs::path old_, dir_;
};

TEST(Benchmark, Categories) {
    const auto all = parse_benchmark_categories(L"all");
    EXPECT_TRUE(all.secure && all.integrity && all.disk && all.memory);
    const auto two = parse_benchmark_categories(L"secure, Integrity,,");
    EXPECT_TRUE(two.secure && two.integrity && !two.disk && !two.memory);
    EXPECT_THROW(parse_benchmark_categories(L"all,fast"), ivra::IvraIllegalArgumentException);
    const auto none = parse_benchmark_categories(L" , ");
    EXPECT_FALSE(none.secure || none.integrity || none.disk || none.memory);
}

TEST(Benchmark, MeasurementsGiveARate) {
    EXPECT_GT(measure_aes256_gcm(65536, quick), 0u);
    EXPECT_GT(measure_aes256_ctr(65536, quick), 0u);
    EXPECT_GT(measure_aes256_cbc(65536, quick), 0u);
    EXPECT_GT(measure_aes256_ctr_parallel(65536, 4, quick), 0u);
    EXPECT_GT(measure_hmac(L"HmacSHA256", quick), 0u);
    EXPECT_GT(measure_vmac(quick), 0u);
    EXPECT_GT(measure_xxh3(quick), 0u);
    EXPECT_GT(measure_parity(3, quick), 0u);
    EXPECT_GT(measure_memcpy(quick), 0u);
}

TEST(Benchmark, AFailedMeasurementIsNotAvailable) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(measure_hmac(L"HmacSHA3", quick), 0u);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "AES256/CBC/HMAC[SHA256] :\n");
    std::wstring out;
    EXPECT_EQ(format_disk_throughput(out, 0, false, false, 0, 0, 0), L"");
    EXPECT_EQ(out, L"not available\n");
}

TEST(Benchmark, RateTexts) {
    std::wstring out;
    EXPECT_EQ(format_disk_throughput(out, 12345678, false, false, 0, 0, 0), L"12.35M");
    EXPECT_EQ(out, L"12.35Mbps\n");
    out.clear();
    format_disk_throughput(out, 2000, true, true, 1, 1048576, 4294967296);
    EXPECT_EQ(out, L" [pre_alloc 2.00Kbps, native, increment 1.00MB]");
    out.clear();
    append_pre_allocation_mode(out, 7, 0, 10);
    EXPECT_EQ(out, L", none, whole");
    const std::uint64_t sizes[] = {16384, 65536};
    EXPECT_EQ(load_benchmarks({}, sizes).size(), 6u);
}

TEST_F(BenchmarkFolder, DiskWriteAndReadTheScratchFile) {
    DiskBenchmark r;
    r.free_space_required = 0;
    r.file_size_limit = 64 << 20;  // enough to take longer than the millisecond that a rate needs
    r.block_size = 65536;
    EXPECT_GT(measure_fwrite(r, quick), 0u);
    EXPECT_TRUE(r.created_scratch_file);
    const std::uint64_t written = fs::file_size(scratch_file_name);
    EXPECT_TRUE(written > 0 && written <= r.file_size_limit && written % r.block_size == 0);
    std::ifstream in(scratch_file_name, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content.find_first_not_of('\0'), std::string::npos);  // no stray memory goes to the disk
    EXPECT_GT(measure_fread(r, quick), 0u);
    EXPECT_EQ(r.file_size_found, written);
}

TEST_F(BenchmarkFolder, DiskNeverWritesOverAnExistingFile) {
    std::ofstream("precious") << "keep me";
    fs::create_symlink("precious", scratch_file_name);
    DiskBenchmark r;
    r.free_space_required = 0;
    r.file_size_limit = 65536;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(measure_fwrite(r, quick), 0u);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "fwrite : in direct I/O cannot open a file to make benchmark\n");
    EXPECT_FALSE(r.created_scratch_file);
    std::ifstream in("precious");
    std::string kept;
    std::getline(in, kept);
    EXPECT_EQ(kept, "keep me");
}

TEST_F(BenchmarkFolder, DiskNeedsFreeSpaceAndAFileToRead) {
    DiskBenchmark r;
    r.free_space_required = ~0ull;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(measure_fwrite(r, quick), 0u);
    EXPECT_EQ(measure_fread(r, quick), 0u);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("fwrite : insufficient free space (needed=18446744073709551615, free="), std::string::npos);
    EXPECT_NE(err.find("fread : insufficient file size (needed=4096, actual=0)"), std::string::npos);
    EXPECT_FALSE(fs::exists(scratch_file_name));
}

TEST_F(BenchmarkFolder, PreAllocationIsNotOffered) {
    DiskBenchmark r;
    r.free_space_required = 0;
    r.pre_allocation_kind = 1;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(measure_fwrite(r, quick), 0u);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "fwrite :\n");
}

TEST_F(BenchmarkFolder, MemoryCategoryReport) {
    ::testing::internal::CaptureStdout();
    const std::wstring report =
        run_benchmarks(1, 1ull << 60, 12500000000, {}, {}, parse_benchmark_categories(L"memory"), quick);
    const std::string progress = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(progress,
              "Benchmarking the following targets ...\nmemcpy\n\nRunning ... (this will take several minutes until "
              "finished)\nmemcpy done.\n\nFinished.\n");
    const auto lines = split_every(report, L'\n');
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], section_header(L"Performance Configuration"));
    EXPECT_EQ(lines[1], L"SendRate      : unlimited");
    EXPECT_EQ(lines[2], L"RecvRate      : 100.00Gbps");
    EXPECT_EQ(lines[3], section_header(L"Base Performance"));
    EXPECT_TRUE(lines[4].starts_with(L"memcpy                  : ") && lines[4].ends_with(L"bps"));
}

TEST_F(BenchmarkFolder, DiskCategoryRemovesTheScratchFile) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const std::wstring report = run_benchmarks(1, 1, 1, {}, {}, parse_benchmark_categories(L"disk"), quick);
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    EXPECT_NE(report.find(L"fwrite                : "), std::wstring::npos);
    EXPECT_NE(report.find(L"fread                 : "), std::wstring::npos);
    EXPECT_FALSE(fs::exists(scratch_file_name));
}

TEST(Benchmark, ExtendedRunAnnouncesEveryTarget) {
    BenchmarkTiming none = quick;
    none.duration = std::chrono::microseconds(0);
    ::testing::internal::CaptureStdout();
    const std::wstring report = run_benchmarks(2, 1, 1, {}, {}, parse_benchmark_categories(L"secure,integrity"), none);
    const std::string progress = ::testing::internal::GetCapturedStdout();
    std::size_t done = 0;
    for (std::size_t at = 0; (at = progress.find(" done.\n", at)) != std::string::npos; ++at) ++done;
    EXPECT_EQ(done, 13u + 45u + 4u);
    EXPECT_NE(progress.find("AES256/CTR [8 parallels, 2MB] done.\n"), std::string::npos);
    EXPECT_NE(report.find(L"AES256/CBC [16MB, 16 parallels]: "), std::wstring::npos);
    EXPECT_NE(report.find(section_header(L"Secure Communication Performance (Extended)")), std::wstring::npos);
}

}  // namespace
}  // namespace kyv
