/*
 * Checks how the file reader moves bytes from a real or a virtual file into the caller's buffer,
 * and what it keeps track of on the way: position, totals, rate credit and digest. Options given
 * at construction choose the limiter, hash, file lock or virtual content, and the constructor
 * already refuses a missing file, a lock it cannot get or a hash on a virtual file. The real files
 * live in a directory that the fixture creates and removes around each test.
 */
#include "driver/transfer/common/file_reader.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/exception.h"
#include "runtime/exception.h"
#include "runtime/security/hash_wrapper.h"

namespace kyv::driver::transfer {
namespace {

// Hands out the scripted grants in order, whatever amount was asked for, so a grant may be zero or
// exceed the request. Once the script is used up, each request is granted in full. The requests
// are recorded so that a test can tell when the limiter was not consulted.
struct ScriptedLimiter : KyvdtRateLimiter {
    std::deque<std::uint64_t> grants;
    std::vector<std::uint64_t> asked;
    std::int64_t get_limit() override { return 8000; }
    std::uint64_t acquire(std::uint64_t n) override {
        asked.push_back(n);
        if (grants.empty()) return n;
        std::uint64_t g = grants.front();
        grants.pop_front();
        return g;
    }
};

class FileReaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test name keep parallel runs out of each other's directories.
        dir =
            std::filesystem::temp_directory_path() / ("kyv-reader-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
        // The stream is a temporary and closes at the end of this statement, so all 600 bytes are
        // in the file before it is used.
        std::ofstream(dir / "data", std::ios::binary) << std::string(600, 'a');
        file = KyvFile::create((dir / "data").wstring());
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
    std::unique_ptr<KyvFile> file;
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(1000);
};

TEST_F(FileReaderTest, ReadsToTheEndWithoutALimit) {
    KyvdtFileReader reader(file.get(), {});
    EXPECT_EQ(reader._read(buffer), 600u);
    EXPECT_EQ(reader.credit(), 0u);
    // The outputs start with non-zero values to prove that a read at the end of the file
    // overwrites them.
    std::size_t count = 9;
    const std::uint8_t* async_buffer = buffer.data();
    std::size_t async_length = 5;
    EXPECT_TRUE(reader.read(buffer, count, &async_buffer, &async_length));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(async_buffer, nullptr);
    EXPECT_EQ(async_length, 0u);
    EXPECT_THROW(reader.read(buffer, count, nullptr, &async_length), ivra::IvraNullPointerException);
    reader.seek(590);
    EXPECT_EQ(reader.get_position(), 590u);
    EXPECT_EQ(reader._read(buffer), 10u);
    // 600 bytes, then none, then 10 after the seek: re-read bytes count again. The empty read is
    // counted among the three, the one that threw is not.
    EXPECT_EQ(reader.bytes_read(), 610u);
    EXPECT_EQ(reader.reads(), 3u);
    reader.close();
    EXPECT_THROW(KyvdtFileReader(KyvFile::create((dir / "missing").wstring()).get(), {}), KyvdException);
}

TEST_F(FileReaderTest, CarriesUnusedGrantsAsCredit) {
    std::ofstream(dir / "data", std::ios::binary | std::ios::trunc) << std::string(40, 'b');
    ScriptedLimiter limiter;
    limiter.grants = {0, 0, 100};  // two refusals before the grant
    KyvdtFileReader reader(file.get(), {.limiter = &limiter});
    EXPECT_EQ(reader._read(buffer), 40u);  // 100 allowed, the file had 40
    EXPECT_EQ(reader.credit(), 60u);
    // The 50 bytes asked for are covered by the credit of 60, so the limiter still has only three
    // requests, and a read that delivers nothing uses up no credit.
    EXPECT_EQ(reader._read(std::span(buffer).first(50)), 0u);  // served from the credit, end of file
    EXPECT_EQ(limiter.asked.size(), 3u);
    EXPECT_EQ(reader.credit(), 60u);
}

TEST_F(FileReaderTest, DigestsWhatItReads) {
    auto hash = security::KyvsHashManager::create_wrapper(L"SHA-256");
    KyvdtFileReader reader(file.get(), {.hash = hash.get()});
    // Reads four blocks of 128 bytes and one of 88 before the empty one, so the hash is fed in
    // pieces. digest has to follow the last read and come before get_digest.
    while (reader._read(std::span(buffer).first(128)) > 0) {
    }
    reader.digest();
    // Cloned after the digest was taken, so the comparison also depends on the hash being back in
    // its starting state.
    auto whole = hash->clone();
    std::string data(600, 'a');
    whole->update({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
    std::array<std::uint8_t, 32> expected{};
    whole->digest(expected);
    EXPECT_TRUE(std::ranges::equal(reader.get_digest(), expected));
}

TEST_F(FileReaderTest, VirtualFilesServeOneBlockAgainAndAgain) {
    const std::vector<std::uint8_t> block{9, 1, 2, 3, 4, 9};
    // Offset 1 and length 4 select the bytes 1 to 4; the nines around them must not show up. A
    // size of 10 then gives reads of 4, 4, 2 and 0.
    KyvdtFileReader reader(nullptr,
                           {.noio = true, .noio_size = 10, .noio_block = block, .noio_offset = 1, .noio_length = 4});
    std::vector<std::size_t> counts;
    for (int i = 0; i < 4; ++i) {
        // Cleared so that bytes left from the previous round cannot satisfy the checks.
        std::fill(buffer.begin(), buffer.end(), 0);
        counts.push_back(reader._read(std::span(buffer).first(8)));
        if (counts.back() > 0) {
            EXPECT_EQ(buffer[0], 1);
            EXPECT_EQ(buffer[counts.back() - 1], counts.back() == 4 ? 4 : 2);
        }
    }
    EXPECT_EQ(counts, (std::vector<std::size_t>{4, 4, 2, 0}));

    // Without a block the reader only counts: it reports 8 bytes and advances, but leaves the
    // buffer as it was.
    KyvdtFileReader empty(nullptr, {.noio = true, .noio_size = 10});
    std::fill(buffer.begin(), buffer.end(), 7);
    EXPECT_EQ(empty._read(std::span(buffer).first(8)), 8u);
    EXPECT_EQ(buffer[0], 7);
    EXPECT_EQ(empty.get_position(), 8u);
    auto hash = security::KyvsHashManager::create_wrapper(L"SHA-256");
    EXPECT_THROW(KyvdtFileReader(nullptr, {.hash = hash.get(), .noio = true, .noio_size = 10}),
                 ivra::IvraIllegalArgumentException);
}

TEST_F(FileReaderTest, GivesUpOnALockHeldElsewhere) {
    auto holder = ivra::IvraRandomAccessFile::open(file->get_file(), "rw");
    auto held = holder->try_lock(0, 0, false);
    ASSERT_TRUE(held);
    try {
        // Taking the lock is part of construction. The zero interval lets the three retries run
        // out without delay.
        KyvdtFileReader reader(file.get(), {.lock = true, .lock_retries = 3, .retry_interval_seconds = 0});
        FAIL() << "the lock was taken";
    } catch (const KyvdException& e) {
        EXPECT_TRUE(e.is_aborted());
    }
    held->release();
    KyvdtFileReader reader(file.get(), {.lock = true, .lock_retries = 3});
    EXPECT_EQ(reader._read(buffer), 600u);
    reader.close();
}

}  // namespace
}  // namespace kyv::driver::transfer
