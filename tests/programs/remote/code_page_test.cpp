// A session in each transport code page the client may ask for: UTF-16 is offered by the test server and carries
// the user name and every path; UTF-32 and US-ASCII are not, and the session falls back to UTF-8. Names outside
// ASCII travel both ways and in a remote operation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../server/login/server_process.h"
#include "../transfer/program_runner.h"

namespace kyv::testing {
namespace {

struct Encoding {
    const char* word;  // TransportCharEncoding
    int code_page;     // the one the session runs in
};

class CodePage : public ProgramTest, public ::testing::WithParamInterface<Encoding> {};

TEST_P(CodePage, PushPullAndARemoteOperationKeepTheNames) {
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw"});
    ASSERT_NE(server.port, 0);
    const auto client = [&](const std::string& program, std::vector<std::string> args) {
        args.insert(args.begin(), {"--password", "pw", "--config-option", "StrictHostKeyChecking no", "--config-option",
                                   std::string("TransportCharEncoding ") + GetParam().word});
        return run(program, args);
    };
    const auto at = [&](const std::string& path) {
        return "alice@127.0.0.1:" + std::to_string(server.port) + ":" + path;
    };
    const std::string folder =
        "Gr\xc3\xbc\xc3\x9f"
        "e";                                                  // Grüße
    const std::string name = "\xe6\x97\xa5\xe6\x9c\xac.txt";  // 日本.txt
    const std::string wide = "\xf0\x9f\x98\x80";              // U+1F600, two UTF-16 units
    put("src/" + folder + "/" + name, "jp");
    put("src/" + wide, "smile");

    ProgramRun r = client("ksync", {"-r", "src/", at("pushed/")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(content(dir / "server/pushed" / folder / name), "jp");
    EXPECT_EQ(content(dir / "server/pushed" / wide), "smile");

    fs::create_directories(dir / "pulled");
    r = client("kyv", {"-R", at("pushed/" + folder), "pulled"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(content(dir / "pulled" / folder / name), "jp");

    r = client("krm", {at("pushed/" + wide)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(dir / "server/pushed" / wide));

    EXPECT_EQ(server.lines_with("code_page=" + std::to_string(GetParam().code_page)).size(), 3u);
    EXPECT_EQ(server.lines_with("login ok user=alice").size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Encodings, CodePage,
                         ::testing::Values(Encoding{"UTF16", 1200}, Encoding{"UTF8", 65001}, Encoding{"UTF32", 65001},
                                           Encoding{"US-ASCII", 65001}),
                         [](const auto& info) {
                             std::string name = info.param.word;
                             std::erase(name, '-');
                             return name;
                         });

}  // namespace
}  // namespace kyv::testing
