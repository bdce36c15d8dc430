/*
 * Exercises random access files on real files in a temporary directory. One test follows a single
 * file through writing, cutting, appending and reading, with the content checked after closing and
 * a read error injected at the end. The other opens one file twice and lets the two handles
 * compete for byte ranges, covering shared, waiting and retried locks and what closing does to a
 * lock.
 */
#include "runtime/random_access_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/fault.h"
#include "platform/temp_dir.h"
#include "runtime/exception.h"
#include "runtime/file.h"
#include "runtime/text.h"

namespace ivra {
namespace {

using kyv_test::TempDir;

std::string content(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

TEST(RandomAccessFile, ModesPositionsAndLength) {
    TempDir dir;
    IvraFile file(text::from_system(dir / "data"));
    EXPECT_THROW(IvraRandomAccessFile::open(file, "r"), IvraFileNotFoundException);
    // For the same missing file, open() throws while open_path() answers with null.
    EXPECT_EQ(IvraRandomAccessFile::open_path(file.get_path(), "r"), nullptr);

    auto out = IvraRandomAccessFile::open(file, "w");
    out->write(as_bytes("hello world"));
    EXPECT_EQ(out->get_position(), 11u);
    // Writing at 6 gives "hello WORLD", and cutting that to 8 bytes leaves "hello WO".
    out->seek(6);
    out->write(as_bytes("WORLD"));
    out->set_length(8);
    EXPECT_EQ(out->length(), 8u);
    out->close();
    EXPECT_EQ(content(dir / "data"), "hello WO");
    EXPECT_FALSE(out->is_open());
    try {
        out->write(as_bytes("x"));
        ADD_FAILURE();
    } catch (const IvraIOException& e) {
        EXPECT_EQ(e.message(), L"File already closed.");
    }

    auto append = IvraRandomAccessFile::open(file, "a");
    append->write(as_bytes("!"));
    // Destroying the object closes the file, so its content can be compared.
    append.reset();
    EXPECT_EQ(content(dir / "data"), "hello WO!");

    auto in = IvraRandomAccessFile::open_path(file.get_path(), "r", 1);
    ASSERT_NE(in, nullptr);
    Bytes buffer(6);
    EXPECT_EQ(in->read(buffer), 6u);
    EXPECT_EQ(as_chars(buffer), "hello ");
    // "hello WO!" is 9 bytes long, so position 9 is exactly the end.
    in->seek(9);
    EXPECT_EQ(in->read(buffer), 0u) << "0 at the end";
    EXPECT_THROW(in->allocate(100), IvraUnsupportedOperationException);

    platform::ScopedFault fault(platform::Call::read, EIO);
    try {
        in->read(buffer);
        ADD_FAILURE();
    } catch (const IvraIOException& e) {
        EXPECT_EQ(e.message(), L"Reading data from a file was failed by an error.");
        EXPECT_EQ(e.error_number(), EIO);
    }
}

TEST(RandomAccessFile, LocksExcludeOtherOpensUntilReleased) {
    TempDir dir;
    IvraFile file(text::from_system(dir / "lock"));
    // Two opens within one process must exclude each other, so a lock belongs to its open file and
    // not to the process.
    auto a = IvraRandomAccessFile::open(file, "rw");
    auto b = IvraRandomAccessFile::open(file, "rw");
    auto held = a->try_lock(0, 10);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(b->try_lock(0, 0, true), nullptr) << "the whole file overlaps the held range";
    // The returned lock is a temporary and is released at the end of this statement, so it does
    // not disturb the steps below.
    EXPECT_NE(b->try_lock(100, 10), nullptr) << "a range apart is free";
    held->release();
    EXPECT_FALSE(held->is_valid());
    auto shared1 = a->try_lock(0, 10, true);
    auto shared2 = b->try_lock(0, 10, true);
    EXPECT_TRUE(shared1 && shared2);
    shared2.reset();  // the destructor releases

    // A waiting lock is taken once the holder lets go.
    std::thread releaser([&] { shared1->release(); });
    // Returns whichever way the threads interleave: either the shared lock is already gone or the
    // wait picks up its release.
    auto waited = b->lock(0, 10);
    releaser.join();
    EXPECT_TRUE(waited->is_valid());

    // The wait is a try every 250 ms: a range refused twice is held at the third try.
    waited.reset();
    {
        platform::ScopedFault busy(platform::Call::lock, EAGAIN, 2);
        const auto since = std::chrono::steady_clock::now();
        waited = b->lock(0, 10);
        // Two refusals mean two pauses, so at least 500 ms must pass; there is no upper bound, so
        // a slow machine does not fail the test.
        EXPECT_GE(std::chrono::steady_clock::now() - since, 2 * IvraRandomAccessFile::lock_retry_interval);
    }
    ASSERT_NE(waited, nullptr);

    b->close();
    EXPECT_THROW(waited->release(), IvraIllegalStateException) << "closing let the lock go";
    // The same range is free for the other handle, which shows that the close really dropped the
    // lock.
    EXPECT_NE(a->try_lock(0, 10), nullptr);
}

}  // namespace
}  // namespace ivra
