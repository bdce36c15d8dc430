// Key and certificate files are read line by line, whatever ends their lines.
#include "auth/key_file.h"

#include <gtest/gtest.h>

#include <fstream>

#include "runtime/text.h"
#include "test_keys.h"

namespace kyv::security {
namespace {

TEST(KeyFile, LinesEndAtACarriageReturnALineFeedOrBoth) {
    const auto dir = kyv::test::fresh_directory("key-file");
    // Each round writes the file anew, since opening an ofstream truncates it, so the three
    // endings meet the same text.
    for (const char* end : {"\n", "\r\n", "\r"}) {
        SCOPED_TRACE(testing::PrintToString(std::string(end)));
        const auto path = dir / "keys.pub";
        // The stream is a temporary closed at the semicolon, which puts the bytes on disk before
        // the reader opens them.
        std::ofstream(path, std::ios::binary) << "a note before the key" << end << "ssh-ed25519 AAAAC3Nza me" << end;
        KyvsTextItemReader reader(ivra::text::from_system(path.string()));
        ASSERT_TRUE(reader.has_next());
        const auto item = reader.take_next();
        ASSERT_TRUE(item.has_value());
        EXPECT_EQ(item->text, "ssh-ed25519 AAAAC3Nza me\n");
    }
}

}  // namespace
}  // namespace kyv::security
