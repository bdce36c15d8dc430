// The serving side of make-directory, driven by hand: each directory is made once and reported with its flags,
// and a refused result ends its record, so that the run can end.
#include <filesystem>

#include "ops/mkdir/mkdir_operation.h"
#include "ops/mkdir/server/mkdir_server.h"
#include "ops/serving_fixture.h"
#include "proto/struct/header.h"

namespace kyv::ops {
namespace {

namespace fs = std::filesystem;

using MakeDirectoryServing = ServingTest;

TEST_F(MakeDirectoryServing, ReportsEachDirectoryAndEndsARefusedResult) {
    fs::create_directories(dir / "old");
    proto::KyvpSessionOperationHandler op(1, props);
    server::KyvdServerPipeline pipeline(
        mkdir::server_operation(), op, converter,
        {.operands = {(dir / "old").wstring(), (dir / "new").wstring(), (dir / "p/q").wstring()},
         .peer_version = proto::protocol_version_current},
        reporter());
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
    EXPECT_TRUE(drain(pipeline));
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
    server::KyvdServerPipeline pipeline(
        confined, op, converter,
        {.operands = {(dir / "inside/new").wstring(), (dir / "outside/old").wstring(), (dir / "outside/new").wstring(),
                      (dir / "inside/../outside/new2").wstring()},
         .peer_version = proto::protocol_version_current},
        reporter());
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
    drain(pipeline);
    pipeline.finish();
    // A refusal of the roots writes no line of its own.
    EXPECT_EQ(lines.size(), 1u);
}

// A client that hears the operation's failure may close the connection before the serving side ends: the
// operation keeps its own reason, and a connection lost before any failure ends it as a session failure.
TEST_F(MakeDirectoryServing, AConnectionClosedAfterAFailureLeavesItsReason) {
    for (const std::uint16_t failed : {std::uint16_t{0xA003}, std::uint16_t{0}}) {
        SCOPED_TRACE(failed);
        proto::KyvpSessionOperationHandler op(1, props);
        server::KyvdServerPipeline pipeline(
            mkdir::server_operation(), op, converter,
            {.operands = {(dir / "p/q").wstring()}, .peer_version = proto::protocol_version_current}, {});
        pipeline.start();
        if (failed != 0) pipeline.abort(failed);
        pipeline.on_transport_failure();
        EXPECT_FALSE(pipeline.is_running());
        pipeline.finish();
        EXPECT_EQ(pipeline.result(), failed != 0 ? failed : 0xBFFC);
    }
}

}  // namespace
}  // namespace kyv::ops
