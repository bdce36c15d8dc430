// The record of a pull names the options of the receiving side and its destination, as a push names those of the
// sending side, and a later run resumes from it; a copy program's record stays one.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "../../server/login/server_process.h"
#include "../transfer/program_runner.h"

namespace kyv::testing {
namespace {

class PullRecord : public ProgramTest {};

TEST_F(PullRecord, APullRecordsItsOptionsAndItsDestination) {
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw"});
    ASSERT_NE(server.port, 0);
    put("server/t/a", "a");
    const std::string source = "127.0.0.1:" + std::to_string(server.port) + ":t";
    const std::vector<std::string> args{"--password",      "pw", "--config-option", "StrictHostKeyChecking no", "-R",
                                        "alice@" + source, "d"};
    ProgramRun r = run("kyv", args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream in(content(dir / "_kyv.out"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // The receiving side's 31 option lines, in its order, after the source and the destination, which are not
    // named again: a resumed run checks that no further SRC or DST line follows them.
    const std::vector<std::string> options{"copy_mode ALLCOPY",
                                           "overwrite_mode FORCE",
                                           "fail_action_mode HALT",
                                           "preserve_permission no",
                                           "recursive yes",
                                           "any_dirs no",
                                           "regex no",
                                           "verify_payload no",
                                           "copy_symlink no",
                                           "follow_symlink no",
                                           "dereference_source no",
                                           "no_copy_empty_file no",
                                           "no_copy_empty_dir no",
                                           "no_copy_dot_file no",
                                           "no_copy_dot_dir no",
                                           "no_dead_symlink no",
                                           "copy_hidden no",
                                           "check_archive no",
                                           "resuming no",
                                           "no_app_io no num_files 0 file_size 0",
                                           "sync-ex no",
                                           "sync-ex-include-modified-newer yes",
                                           "sync-ex-include-modified-ident no",
                                           "sync-ex-include-modified-older no",
                                           "sync-ex-include-size-ident no",
                                           "sync-ex-include-size-different no",
                                           "sync-ex-and-includes no",
                                           "sync-ex-exclude-modified-size-ident yes",
                                           "sync-ex-ignore-existing no",
                                           "sync-ex-ignore-new no",
                                           "sync-ex-delete-extraneous-from-destination no"};
    ASSERT_GE(lines.size(), options.size() + 4);
    EXPECT_EQ(lines[0], "SRC " + source);
    EXPECT_EQ(lines[1], "DST d");
    for (std::size_t i = 0; i < options.size(); ++i) EXPECT_EQ(lines[2 + i], "OPT " + options[i]);
    for (std::size_t i = 2; i < lines.size(); ++i) {
        EXPECT_FALSE(lines[i].starts_with("SRC") || lines[i].starts_with("DST")) << lines[i];
    }
    EXPECT_EQ(lines.back(), "EXIT 0 REASON 0000");

    // A run resumed from it finds the file done.
    fs::rename(dir / "_kyv.out", dir / "first.out");
    std::vector<std::string> again = args;
    again.insert(again.begin(), {"-r", "first.out"});
    r = run("kyv", again);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(content(dir / "_kyv.out").find("OPT resuming yes"), std::string::npos);
    EXPECT_EQ(content(dir / "d/a"), "a");
}

// kyv saving through temporary files stays kyv to the server: no directory-exit records, which only ksync's
// compatible mode writes.
TEST_F(PullRecord, KyvWithTemporaryFilesStaysACopyProgram) {
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw"});
    ASSERT_NE(server.port, 0);
    put("s/sub/a", "a");
    const ProgramRun r = run(
        "kyv", {"--password", "pw", "--config-option", "StrictHostKeyChecking no", "--config-option",
                "AtomicLikeSaving yes RAND NONE", "-R", "s", "alice@127.0.0.1:" + std::to_string(server.port) + ":d"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(content(dir / "server/d/sub/a"), "a");
    const std::string record = content(dir / "_kyv.out");
    EXPECT_NE(record.find(" DE "), std::string::npos) << record;
    EXPECT_EQ(record.find(" DX "), std::string::npos) << record;
}

}  // namespace
}  // namespace kyv::testing
