// The serving side of make-directory, driven by hand: each directory is made once and reported with its flags,
// and a refused result ends its record, so that the run can end.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/document_roots.h"
#include "base/string_converter.h"
#include "ops/framework/op_messages.h"
#include "ops/framework/server/server_pipeline.h"
#include "ops/mkdir/mkdir_operation.h"
#include "ops/mkdir/server/mkdir_server.h"
#include "proto/session/operation_handler.h"
#include "proto/session/session_properties.h"
#include "proto/struct/header.h"

namespace kyv::ops {
namespace {

namespace fs = std::filesystem;

// A root that grants writing only below one folder.
class Below final : public KyvdDocumentRoot {
  public:
    explicit Below(std::wstring top) : top_(std::move(top)) {}
    std::unique_ptr<KyvdDocumentRoot> clone() const override { return std::make_unique<Below>(top_); }
    bool contains(std::wstring_view path, std::uint16_t&) const override { return path.starts_with(top_); }
    bool grants(std::wstring_view file, int, std::wstring_view, bool) const override { return file.starts_with(top_); }
    bool is_compatible_with(const KyvdDocumentRoot&) const override { return true; }
    void apply(std::int64_t) override {}

  private:
    std::wstring top_;
};

class MakeDirectoryServing : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kyv-mkd.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        props.peer_proto_ver = proto::protocol_version_current;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    // The results the pipeline sends, until `count` arrived.
    std::vector<WireItem> results(server::KyvdServerPipeline& pipeline, std::size_t count) {
        std::vector<WireItem> all;
        for (int i = 0; i < 1000 && all.size() < count; ++i) {
            proto::Msg slots[9];
            pipeline.next_msgs(slots);
            if (slots[2]) {
                for (auto& w : read_file_request(*slots[2])) all.push_back(w);
            } else {
                pipeline.wait_for_msgs(4000);
            }
        }
        return all;
    }

    fs::path dir;
    proto::KyvpSessionProperties props;
    KyvdStringConverter converter{L"UTF-8", 65001};
};

TEST_F(MakeDirectoryServing, ReportsEachDirectoryAndEndsARefusedResult) {
    fs::create_directories(dir / "old");
    proto::KyvpSessionOperationHandler op(1, props);
    std::vector<std::wstring> lines;
    std::mutex lines_mutex;  // the pipeline reports from its threads
    server::KyvdServerPipeline pipeline(
        mkdir::server_operation(), op, converter,
        {.operands = {(dir / "old").wstring(), (dir / "new").wstring(), (dir / "p/q").wstring()},
         .peer_version = proto::protocol_version_current},
        [&](const std::wstring& line) {
            std::lock_guard lock(lines_mutex);
            lines.push_back(line);
        });
    pipeline.start();
    const auto sent = results(pipeline, 3);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].option, mkdir::flag_existed);
    EXPECT_EQ(sent[1].option, mkdir::flag_created);
    EXPECT_EQ(sent[2].option, 0);  // its parent is missing
    EXPECT_EQ(sent[1].request_type, mkdir::kind_directory_result);
    EXPECT_TRUE(fs::is_directory(dir / "new"));
    EXPECT_FALSE(fs::exists(dir / "p"));

    // Accepted, "ask again" and "declined": each ends its record, and the pipeline has nothing left to send.
    pipeline.file_response_received(
        *make_file_response({{sent[0].file_number, 0}, {sent[1].file_number, 0x9FFF}, {sent[2].file_number, 0x2C03}}));
    bool drained = false;
    for (int i = 0; i < 1000 && !drained; ++i) {
        proto::Msg slots[9];
        pipeline.next_msgs(slots);
        drained = pipeline.is_send_finished();
        if (!drained) pipeline.wait_for_msgs(4000);
    }
    EXPECT_TRUE(drained);
    pipeline.finish();
    EXPECT_EQ(lines.size(), 3u);
    EXPECT_EQ(pipeline.result(), 0);
}

TEST_F(MakeDirectoryServing, ParentsAreMadeUnderTheParentsOption) {
    proto::KyvpSessionOperationHandler op(1, props);
    server::KyvdServerPipeline pipeline(mkdir::server_operation(), op, converter,
                                        {.operands = {(dir / "p/q").wstring()},
                                         .option_word = mkdir::parents,
                                         .peer_version = proto::protocol_version_current},
                                        {});
    pipeline.start();
    const auto sent = results(pipeline, 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].option, mkdir::flag_created | mkdir::flag_parent_created);
    EXPECT_TRUE(fs::is_directory(dir / "p/q"));
    pipeline.finish();
}

TEST_F(MakeDirectoryServing, TheRootsRefuseAParentBeforeAnythingIsSaidOfTheDirectory) {
    fs::create_directories(dir / "inside");
    fs::create_directories(dir / "outside/old");
    KyvdDocumentRoots roots;
    roots.add_root(Below((dir / "inside").wstring()));
    const mkdir::MakeDirectoryServer confined(&roots);
    proto::KyvpSessionOperationHandler op(1, props);
    std::vector<std::wstring> lines;
    std::mutex lines_mutex;  // the pipeline reports from its threads
    server::KyvdServerPipeline pipeline(
        confined, op, converter,
        {.operands = {(dir / "inside/new").wstring(), (dir / "outside/old").wstring(), (dir / "outside/new").wstring(),
                      (dir / "inside/../outside/new2").wstring()},
         .peer_version = proto::protocol_version_current},
        [&](const std::wstring& line) {
            std::lock_guard lock(lines_mutex);
            lines.push_back(line);
        });
    pipeline.start();
    const auto sent = results(pipeline, 4);
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].option, mkdir::flag_created);
    EXPECT_EQ(sent[0].reason, 0);
    // An existing directory outside the roots is not reported as existing, and nothing is made outside.
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(sent[i].reason, 0xAFFE) << i;
        EXPECT_EQ(sent[i].option, 0) << i;
    }
    EXPECT_TRUE(fs::is_directory(dir / "inside/new"));
    EXPECT_FALSE(fs::exists(dir / "outside/new"));
    EXPECT_FALSE(fs::exists(dir / "outside/new2"));
    pipeline.file_response_received(*make_file_response({{sent[0].file_number, 0}}));
    for (int i = 0; i < 1000 && !pipeline.is_send_finished(); ++i) {
        proto::Msg slots[9];
        pipeline.next_msgs(slots);
        if (!pipeline.is_send_finished()) pipeline.wait_for_msgs(4000);
    }
    pipeline.finish();
    // A refusal of the roots writes no line of its own.
    EXPECT_EQ(lines.size(), 1u);
}

}  // namespace
}  // namespace kyv::ops
