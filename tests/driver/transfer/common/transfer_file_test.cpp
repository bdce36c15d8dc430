/*
 * Exercises the record that a transfer keeps for one file: where its size and attributes come
 * from, how its written position stops at a maximum, and how packed change indicators become
 * single codes. A small subclass supplies the two locking setters, so a record can be built
 * without the rest of a transfer. Some tests put records over a real file, a link, a folder or
 * nothing at all; the others use the constructor that takes a fixed size.
 */
#include "driver/transfer/common/transfer_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/exception.h"
#include "runtime/exception.h"

namespace kyv::driver::transfer {
namespace {

class Record : public KyvdtFile {
  public:
    using KyvdtFile::KyvdtFile;
    std::uint8_t set_state_and_status_locked(std::uint8_t s, std::uint16_t st, std::uint8_t* p) override {
        // The lock is held until the method returns, so it covers the whole change made by the
        // call below.
        std::lock_guard lock(file_mutex);
        return set_op_state_and_status(s, st, p);
    }
    std::uint8_t set_state_locked(std::uint8_t s, std::uint8_t* p) override {
        std::lock_guard lock(file_mutex);
        return set_op_state(s, p);
    }
};

struct Indicators : KyvdtFileAnalysisIndicators {
    std::vector<std::uint8_t> bytes;
    // The span points into this object's own vector, so it is valid while the object lives and the
    // vector is not changed.
    std::span<const std::uint8_t> change_indicators() const override { return bytes; }
};

class TransferFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir =
            std::filesystem::temp_directory_path() / ("kyv-tfile-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "data") << "0123456789";
        std::filesystem::create_symlink(dir / "data", dir / "link");
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    // The name may be one that does not exist. Just the name and no_follow vary between the tests;
    // the other arguments stay the same.
    std::unique_ptr<Record> over(const char* name, bool no_follow) {
        return std::make_unique<Record>(L"n", KyvFile::create((dir / name).wstring()), 7, 0, no_follow, false, false,
                                        false);
    }
    std::filesystem::path dir;
};

TEST_F(TransferFileTest, SizeComesFromTheFileKind) {
    // The data file has 10 bytes. A link counts as its target when it is followed and as 0 when it
    // is not; a missing file and a folder give 0 as well, without an exception.
    EXPECT_EQ(over("data", false)->size, 10u);
    EXPECT_EQ(over("link", false)->size, 10u);
    EXPECT_EQ(over("link", true)->size, 0u);
    EXPECT_EQ(over("missing", false)->size, 0u);
    EXPECT_EQ(over(".", false)->size, 0u);
    EXPECT_EQ(over("data", false)->get_length(), 10);
    EXPECT_THROW(Record(L"n", nullptr, 1, 0, false, false, false, false), ivra::IvraNullPointerException);
    Record fixed(L"n", 42, 1, 0, false, false);
    EXPECT_EQ(fixed.get_length(), 42);
    EXPECT_TRUE(fixed.size_fixed);
}

TEST_F(TransferFileTest, AttributesAreReadOrRefusedAsDriverErrors) {
    auto record = over("data", false);
    // The attributes have to be read first. Until read_fattrs has filled them, asking for the mode
    // throws.
    EXPECT_THROW(record->get_mode(), KyvdException);
    record->read_fattrs(record->attrs, 0);
    EXPECT_NE(record->get_mode() & 0100000, 0u);  // a regular file
    EXPECT_GT(record->get_mtime().seconds, 0);
}

TEST(TransferFile, WrittenPositionStopsAtTheMaximum) {
    Record record(L"n", 0, 1, 0, false, false);
    record.add_written_bytes(0);
    EXPECT_EQ(record.written, 0);
    EXPECT_THROW(record.add_written_bytes(-1), ivra::IvraIllegalArgumentException);
    // 16 below the maximum plus 32 would pass it by 16. The position stops at the maximum and the
    // flag is set; adding more afterwards leaves it there.
    record.written = KyvdtFile::max_written - 16;
    record.add_written_bytes(32);
    EXPECT_EQ(record.written, KyvdtFile::max_written);
    EXPECT_TRUE(record.written_max_warned);
    record.add_written_bytes(1);
    EXPECT_EQ(record.written, KyvdtFile::max_written);
}

TEST(TransferFile, UnpacksTheChangeCodes) {
    Record record(L"n", 0, 1, 0, false, false);
    EXPECT_THROW(record.get_fainfo_codes(), ivra::IvraIllegalStateException);
    auto info = std::make_unique<Indicators>();
    // The first byte is one code as a whole. Each later byte holds two, the upper four bits first,
    // so 0x12 gives 1 and 2. That fills the 12 places up to 11, the upper half of 0xBC; its lower
    // half is not used.
    info->bytes = {0x41, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
    record.counter_fainfo = std::move(info);
    const std::array<std::uint8_t, 12> expected{0x41, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    EXPECT_EQ(record.get_fainfo_codes(), expected);
}

}  // namespace
}  // namespace kyv::driver::transfer
