// What each option of ksync and kyv changes in what is copied: one fixture tree, one row per option, the
// destination's entries (a trailing "/" marks a folder, "@" a symbolic link) and the destination's a.txt compared.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "program_runner.h"

namespace kyv::testing {
namespace {

class OptionTable : public ProgramTest {
  protected:
    // s: a.txt, b.log, .hid, sub/c.txt, an empty folder and a link to a.txt. d: an older a.txt and an extra file.
    void make_trees() const {
        std::error_code ignored;
        fs::remove_all(dir / "s", ignored);
        fs::remove_all(dir / "d", ignored);
        put("s/a.txt", "one\n");
        put("s/b.log", "two\n");
        put("s/.hid", ".h\n");
        put("s/sub/c.txt", "three\n");
        fs::create_directories(dir / "s/empty");
        fs::create_symlink("a.txt", dir / "s/link");
        put("d/a.txt", "old\n");
        fs::last_write_time(dir / "d/a.txt", fs::last_write_time(dir / "s/a.txt") - std::chrono::hours(24 * 365));
        put("d/extra", "extra\n");
    }
    std::string entries_of(const fs::path& top) const {
        std::vector<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(top)) {
            std::string name = e.path().lexically_relative(top).string();
            if (e.is_symlink())
                name += "@";
            else if (e.is_directory())
                name += "/";
            names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        std::string out;
        for (const auto& n : names) out += (out.empty() ? "" : " ") + n;
        return out;
    }

    struct Row {
        const char* program;
        std::vector<std::string> arguments;
        std::string entries;  // of d after the run
        std::string a_txt;    // d/a.txt (or `compared`) after the run ("" when it should be absent)
        std::string compared = "a.txt";
        int status = 0;
    };
    void check(const Row& row) {
        make_trees();
        put("list", "sub/c.txt\na.txt\n");
        const ProgramRun r = run(row.program, row.arguments);
        std::string shown = row.program;
        for (const auto& a : row.arguments) shown += " " + a;
        EXPECT_EQ(r.status, row.status) << shown << "\n" << r.err;
        EXPECT_EQ(entries_of(dir / "d"), row.entries) << shown;
        EXPECT_EQ(content(dir / "d" / row.compared), row.a_txt) << shown;
    }
};

TEST_F(OptionTable, KsyncOptionsChangeWhatIsCopied) {
    const std::string all = ".hid a.txt b.log empty/ extra sub/ sub/c.txt";
    const Row rows[] = {
        {"ksync", {"-r", "s/", "d"}, all, "one\n"},
        {"ksync", {"-a", "s/", "d"}, ".hid a.txt b.log empty/ extra link@ sub/ sub/c.txt", "one\n"},
        {"ksync", {"-rL", "s/", "d"}, ".hid a.txt b.log empty/ extra link sub/ sub/c.txt", "one\n"},
        {"ksync", {"-r", "--exclude=*.log", "s/", "d"}, ".hid a.txt empty/ extra sub/ sub/c.txt", "one\n"},
        {"ksync", {"-r", "--include=*.txt", "--exclude=*", "s/", "d"}, "a.txt extra", "one\n"},
        {"ksync", {"-r", "--filter=- .hid", "s/", "d"}, "a.txt b.log empty/ extra sub/ sub/c.txt", "one\n"},
        {"ksync", {"-r", "--existing", "s/", "d"}, "a.txt extra", "one\n"},
        {"ksync", {"-r", "--ignore-existing", "s/", "d"}, all, "old\n"},
        {"ksync", {"-rn", "s/", "d"}, "a.txt extra", "old\n"},
        {"ksync", {"-r", "--delete", "s/", "d"}, ".hid a.txt b.log empty/ sub/ sub/c.txt", "one\n"},
        {"ksync", {"-d", "s/", "d"}, ".hid a.txt b.log empty/ extra sub/", "one\n"},
        {"ksync", {"-rm", "s/", "d"}, ".hid a.txt b.log extra sub/ sub/c.txt", "one\n"},
        {"ksync", {"-r", "--max-size=4", "s/", "d"}, ".hid a.txt b.log empty/ extra sub/", "one\n"},
        {"ksync", {"-r", "--min-size=5", "s/", "d"}, "a.txt empty/ extra sub/ sub/c.txt", "old\n"},
        {"ksync",
         {"-r", "-b", "--suffix=.bak", "s/", "d"},
         ".hid a.txt a.txt.bak b.log empty/ extra sub/ sub/c.txt",
         "one\n"},
        {"ksync",
         {"-r", "-b", "--backup-dir=kept", "s/", "d"},
         ".hid a.txt b.log empty/ extra kept/ kept/a.txt sub/ sub/c.txt",
         "one\n"},
        {"ksync", {"-r", "--size-only", "s/", "d"}, all, "old\n"},  // "old\n" and "one\n" are of one size
        {"ksync", {"-r", "--delete", "--exclude=extra", "s/", "d"}, all, "one\n"},
        {"ksync",
         {"-r", "--delete", "--exclude=extra", "--delete-excluded", "s/", "d"},
         ".hid a.txt b.log empty/ sub/ sub/c.txt",
         "one\n"},
        {"ksync", {"-r", "--delete", "--max-delete=0", "s/", "d"}, all, "one\n"},
        // With --relative the path as given is kept below the destination; "/./" cuts it.
        {"ksync", {"-rR", "s/sub", "d"}, "a.txt extra s/ s/sub/ s/sub/c.txt", "old\n"},
        {"ksync", {"-rR", "s/./sub", "d"}, "a.txt extra sub/ sub/c.txt", "old\n"},
        {"ksync", {"-rR", "s/./a.txt", "d"}, "a.txt extra", "one\n"},
        {"ksync", {"-a", "--files-from=list", "s", "d"}, "a.txt extra sub/ sub/c.txt", "one\n"},
    };
    for (const Row& row : rows) check(row);
}

TEST_F(OptionTable, KyvOptionsChangeWhatIsCopied) {
    // kyv copies a folder as itself, "s/" too.
    const std::string all = "a.txt extra s/ s/.hid s/a.txt s/b.log s/empty/ s/link@ s/sub/ s/sub/c.txt";
    const Row rows[] = {
        {"kyv", {"-q", "-R", "s/", "d"}, all, "one\n", "s/a.txt"},
        {"kyv",
         {"-q", "-R", "-s", "s/", "d"},
         "a.txt extra s/ s/.hid s/a.txt s/b.log s/empty/ s/link s/sub/ s/sub/c.txt",
         "one\n",
         "s/link"},
        {"kyv",
         {"-q", "-R", "-E", "s/", "d"},
         "a.txt extra s/ s/.hid s/a.txt s/b.log s/link@ s/sub/ s/sub/c.txt",
         "one\n",
         "s/a.txt"},
        {"kyv",
         {"-q", "-R", "-d", "s/", "d"},
         "a.txt extra s/ s/a.txt s/b.log s/empty/ s/link@ s/sub/ s/sub/c.txt",
         "one\n",
         "s/a.txt"},
        {"kyv", {"-q", "-R", "-m", "UPDATE", "s", "d"}, all, "one\n", "s/a.txt"},
        {"kyv", {"-q", "-R", "-N", "s", "d"}, "a.txt extra", "old\n"},
        {"kyv", {"-q", "s/*.txt", "d"}, "a.txt extra", "one\n"},
        {"kyv", {"-q", "-m", "UPDATE", "s/a.txt", "d"}, "a.txt extra", "one\n"},
        {"kyv", {"-q", "-o", "SYNC", "-m", "DIFF_STRICT", "s/a.txt", "d"}, "a.txt extra", "one\n"},
    };
    for (const Row& row : rows) check(row);
}

// What ksync prints for one new file of three bytes, by option (off a terminal: no progress lines). -v and --stats
// end with the summary, whose byte counts and rate vary: its telling lines are checked.
TEST_F(OptionTable, KsyncOptionsChangeWhatIsPrinted) {
    struct Printed {
        std::vector<std::string> options;
        std::string out;                   // all of it, or the part before the summary
        std::vector<std::string> summary;  // lines of the summary, in this order
    };
    const std::vector<std::string> short_summary{"\nsent ", " bytes/sec\ntotal size is 3 speedup is "};
    const std::vector<std::string> long_summary{
        "\nNumber of created files: 1 (reg: 1, dir: 0)\nNumber of regular files transferred: 1\n"
        "Total transferred file size: 3\nTotal bytes sent: ",
        "\nsent ", " bytes/sec\ntotal size is 3 speedup is "};
    const Printed rows[] = {
        {{"-r"}, "", {}},
        {{"-rv"}, "a\n", short_summary},
        {{"-rvi"}, "<f+++++++++ a\n", short_summary},
        {{"-ri", "--out-format=[%n] %l"}, "[a] 3\n", {}},
        {{"-rqv"}, "", {}},
        {{"-r", "--info=name"}, "a\n", {}},
        {{"-r", "--stats"}, "", long_summary},
        {{"-r", "--info=stats1"}, "", short_summary},
    };
    int n = 0;
    for (const Printed& row : rows) {
        put("p/a", "ab\n");
        std::vector<std::string> args = row.options;
        const std::string target = "printed" + std::to_string(++n);
        args.insert(args.end(), {"p/", target});
        const ProgramRun r = run("ksync", args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(content(dir / target / "a"), "ab\n");
        if (row.summary.empty()) {
            EXPECT_EQ(r.out, row.out) << row.options.back();
            continue;
        }
        EXPECT_EQ(r.out.substr(0, row.out.size()), row.out) << r.out;
        std::size_t at = row.out.size();
        for (const std::string& line : row.summary) {
            at = r.out.find(line, at);
            ASSERT_NE(at, std::string::npos) << row.options.back() << ": " << line << " in\n" << r.out;
        }
    }
}

}  // namespace
}  // namespace kyv::testing
