// A file that fails says why on the console, in the system's words where the system gave any: a full disk, a
// folder that may not be written, a size limit. The record keeps the reason as it is.
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program_runner.h"

namespace kyv::testing {
namespace {

class FailureLines : public ProgramTest {
  protected:
    void TearDown() override {
        if (mounted_) ::umount2((dir / "small").c_str(), MNT_DETACH);
        ProgramTest::TearDown();
    }
    // A file system of 1 MiB at dir/small; false where this process may not mount one.
    bool mount_small_disk() {
        fs::create_directories(dir / "small");
        mounted_ = ::mount("tmpfs", (dir / "small").c_str(), "tmpfs", 0, "size=1m") == 0;
        return mounted_;
    }
    std::string record() const { return content(dir / "_kyv.out"); }
    static bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

  private:
    bool mounted_ = false;
};

TEST_F(FailureLines, AFullDiskSaysSo) {
    if (!mount_small_disk()) GTEST_SKIP() << "no tmpfs can be mounted here (needs root with CAP_SYS_ADMIN)";
    put("big", std::string(3 << 20, 'x'));
    struct Case {
        std::string program;
        std::string line;
    };
    const Case cases[] = {{"kyv", "kyv: \"big\" failed : "}, {"ksync", "ksync : \"big\" failed : "}};
    int n = 0;
    for (const Case& c : cases) {
        const ProgramRun r = run(c.program, {"big", "small/big" + std::to_string(n++)});
        EXPECT_NE(r.status, 0) << c.program;
        EXPECT_TRUE(has(r.err, c.line)) << r.err;
        EXPECT_TRUE(has(r.err, "No space left on device). (NG FFFE)")) << r.err;
        EXPECT_TRUE(has(record(), "NG FFFE FT ")) << record();
    }
}

TEST_F(FailureLines, AFolderThatMayNotBeWrittenSaysSo) {
    drop_root = true;  // root writes anywhere
    put("f", "data");
    fs::create_directories(dir / "ro");
    const ProgramRun kyv_run = [&] {
        ::chmod((dir / "ro").c_str(), 0555);
        return run("kyv", {"f", "ro/f"});
    }();
    EXPECT_EQ(kyv_run.status, 90);
    EXPECT_TRUE(has(kyv_run.err, "kyv: \"f\" failed : Opening a file to write was failed (")) << kyv_run.err;
    EXPECT_TRUE(has(kyv_run.err, "/ro/f, error=13, Permission denied). (NG FFFE)")) << kyv_run.err;
    EXPECT_TRUE(has(record(), "NG FFFE FT ")) << record();

    const ProgramRun sync_run = run("ksync", {"f", "ro/f"});
    EXPECT_EQ(sync_run.status, 23);
    EXPECT_TRUE(has(sync_run.err, "ksync : \"f\" failed : Creating a temporary file was failed (")) << sync_run.err;
    EXPECT_TRUE(has(sync_run.err, "error=13, Permission denied). (NG FFFE)")) << sync_run.err;
}

// Both size limits keep their reason in the record; the line says which limit a file missed.
TEST_F(FailureLines, ASizeLimitSaysWhichLimit) {
    put("s/small", "hi");
    put("s/large", std::string(100, 'x'));
    struct Case {
        std::string option;
        std::string line;
    };
    const Case cases[] = {{"--min-size=10", "ksync : \"small\" failed : File too small (NG AFFF)\n"},
                          {"--max-size=10", "ksync : \"large\" failed : File too large (NG AFFF)\n"}};
    int n = 0;
    for (const Case& c : cases) {
        const ProgramRun r = run("ksync", {"-r", c.option, "s/", "d" + std::to_string(n++)});
        EXPECT_EQ(r.err, c.line) << c.option;
        EXPECT_TRUE(has(record(), "NG AFFF FT ")) << record();
    }
}

}  // namespace
}  // namespace kyv::testing
