// Block sizes that follow the link: a push and a pull over TCP start at the initial sizes, the sending side's
// session measures its throughput and moves the content block size halfway towards MaxContentBlockSize once its
// first six seconds are measured, and the chunks on the wire follow without ever passing the maximum. A disk read
// rate keeps each run near nine seconds and the queues short, so that a new size reaches the wire at once; the
// optimizer measures for six seconds by design, hence the length of these runs.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../../server/login/server_process.h"
#include "../transfer/program_runner.h"

namespace kyv::testing {
namespace {

class BlockSizes : public ProgramTest {
  protected:
    static constexpr std::size_t file_size = 18'000'000;  // nine seconds at 2 MB/s

    void put_file(const fs::path& relative) const {
        std::string data(file_size, '\0');
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
        put(relative, data);
    }
    // The content sizes of the chunks of the server's nth transfer, in the order they first came, with counts.
    static std::vector<std::pair<std::uint64_t, std::uint64_t>> chunk_sizes(test::ServerProcess& server,
                                                                            std::size_t nth) {
        std::vector<std::string> lines;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while ((lines = server.lines_with("transfer chunk sizes")).size() <= nth &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
        if (lines.size() <= nth) return out;
        std::istringstream in(lines[nth].substr(lines[nth].find("sizes") + 5));
        for (std::string word; in >> word;) {
            const auto x = word.find('x');
            out.emplace_back(std::stoull(word.substr(0, x)), std::stoull(word.substr(x + 1)));
        }
        return out;
    }
    // The first chunks have the initial size, the midpoint of the range follows, and none is over the maximum.
    static void expect_sizes_follow(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& sizes) {
        ASSERT_FALSE(sizes.empty());
        EXPECT_EQ(sizes.front().first, 65536u);
        bool midpoint = false;
        for (const auto& [size, count] : sizes) {
            EXPECT_LE(size, 262144u);
            midpoint = midpoint || size == 163840;
        }
        EXPECT_TRUE(midpoint);
    }
    std::string diag() const { return content(dir / "_kyv.diag"); }
    static bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
};

TEST_F(BlockSizes, APushMovesTheContentBlockSizeTowardsItsMaximum) {
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw"});
    ASSERT_NE(server.port, 0);
    put_file("big.bin");
    const ProgramRun r =
        run("kyv", login({"--config-option", "ApplicationLog DEBUG", "--config-option", "InitContentBlockSize 65536",
                          "--config-option", "MaxContentBlockSize 262144", "--config-option", "MaxReadRate 2000000",
                          "big.bin", at(server.port, "pushed.bin")}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(content(dir / "server/pushed.bin") == content(dir / "big.bin"));
    const std::string log = diag();
    EXPECT_TRUE(has(log, "perform_usize_setup_evt done (min=51200, max=51200, type=1, notified_to_optimizer)."));
    EXPECT_TRUE(has(log, "perform_usize_setup_evt done (min=65536, max=262144, type=2, notified_to_optimizer)."));
    EXPECT_TRUE(has(log, "perform_usize_evt done (size=65536, type=2, notified_to_optimizer)."));
    EXPECT_TRUE(has(log, "notify_usize_content_evt done (size=163840)."));
    EXPECT_TRUE(has(log, "perform_usize_evt done (size=163840, type=2, notified_to_optimizer)."));
    expect_sizes_follow(chunk_sizes(server, 0));
}

// In a pull the server sends: its own block sizes move. The client's header block size (the byte limit of its
// answers) has a range of its own, which its session tunes from what it sends.
TEST_F(BlockSizes, APullFollowsTheServersSizesAndTunesTheClientsAnswers) {
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw", "--block-sizes",
                                                "51200,65536,51200,262144", "--max-read-rate", "16000000"});
    ASSERT_NE(server.port, 0);
    put_file("server/big.bin");
    const ProgramRun r =
        run("kyv", login({"--config-option", "ApplicationLog DEBUG", "--config-option", "InitHeaderBlockSize 25600",
                          "--config-option", "MaxHeaderBlockSize 51200", at(server.port, "big.bin"), "pulled.bin"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(content(dir / "pulled.bin") == content(dir / "server/big.bin"));
    const std::string log = diag();
    EXPECT_TRUE(has(log, "perform_usize_setup_evt done (min=25600, max=51200, type=1, notified_to_optimizer)."));
    EXPECT_TRUE(has(log, "perform_usize_setup_evt done (min=0, max=0, type=2, notified_to_optimizer)."));
    EXPECT_TRUE(has(log, "perform_usize_evt done (size=25600, type=1, notified_to_optimizer)."));
    EXPECT_TRUE(has(log, "notify_usize_header_evt done (size=38400)."));
    expect_sizes_follow(chunk_sizes(server, 0));
}

}  // namespace
}  // namespace kyv::testing
