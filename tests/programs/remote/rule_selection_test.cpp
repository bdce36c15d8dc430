// ksync's filter rules select the same entries whichever side applies them: a local copy, a push (the server
// receives the rules) and a pull (the server sends with them) of one tree with one set of rules end alike.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "../../server/login/server_process.h"
#include "../transfer/program_runner.h"

namespace kyv::testing {
namespace {

// Writes one small tree on both the client's and the server's side, runs ksync on it once for each
// rule set and direction, and compares the names that land with an expected set. make_tree fills
// both sources and listing reads a destination back, so file contents play no part in the verdict.
// The test walks a table of cases, and each run gets a numbered destination of its own, so no
// result depends on an earlier run.
class RuleSelection : public ProgramTest {
  protected:
    void make_tree(const fs::path& top) const {
        for (const char* name : {"a.txt", "b.tmp", "c.tmp", "sub/c.h", "sub/d.c", "sub/e.h", "logs/x.log"})
            put(top / name, name);
    }
    // Every entry below `top`, folders with a trailing "/".
    static std::set<std::string> listing(const fs::path& top) {
        std::set<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(top))
            names.insert(fs::relative(e.path(), top).string() + (e.is_directory() ? "/" : ""));
        return names;
    }
};

TEST_F(RuleSelection, EveryKindOfRuleSelectsAlikeLocallyPushedAndPulled) {
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw"});
    ASSERT_NE(server.port, 0);
    make_tree(dir / "src");
    make_tree(dir / "server/tree");
    fs::create_directories(dir / "out");
    fs::create_directories(dir / "server/out");
    // Relative rule files lie in the client's folder, never in the server's, so for a pull the
    // client has to pass their rules on.
    put(dir / "excludes", "*.tmp\nlogs/\n");
    // The carriage return must not become part of the pattern: as "*.h" plus "\r" it would match
    // nothing, and the include-from case would lose sub/c.h and sub/e.h too.
    put(dir / "includes", "*.h\r\n");

    const std::set<std::string> all{"a.txt", "b.tmp",   "c.tmp",   "logs/",  "logs/x.log",
                                    "sub/",  "sub/c.h", "sub/d.c", "sub/e.h"};
    // Names go one by one, so a folder and what lies in it must both be listed, as with "logs/"
    // and "logs/x.log".
    const auto all_but = [&](std::initializer_list<const char*> gone, std::initializer_list<const char*> more = {}) {
        std::set<std::string> names = all;
        for (const char* g : gone) names.erase(g);
        names.insert(more.begin(), more.end());
        return names;
    };
    struct Case {
        const char* what;
        std::vector<std::string> rules;
        // The whole destination afterwards, including seeded files that survive.
        std::set<std::string> selected;
        bool seeded = false;  // the destination holds old.txt and keep.me beforehand
    };
    const Case cases[] = {
        {"exclude", {"--exclude=*.tmp"}, all_but({"b.tmp", "c.tmp"})},
        {"include before exclude", {"--include=c.h", "--exclude=*.h"}, all_but({"sub/e.h"})},
        {"clear", {"--exclude=*.tmp", "--filter=clear"}, all},
        {"clear in short", {"--exclude=*.tmp", "--filter=!", "--exclude=*.h"}, all_but({"sub/c.h", "sub/e.h"})},
        {"clear as an exclude", {"--exclude=*.tmp", "--exclude=!"}, all},
        {"negated include", {"--filter=+! *.c", "--exclude=*"}, all_but({"sub/d.c"})},
        {"negated exclude", {"--include=*/", "--filter=-! *.c"}, {"logs/", "sub/", "sub/d.c"}},
        {"exclude-from", {"--exclude-from=excludes"}, all_but({"b.tmp", "c.tmp", "logs/", "logs/x.log"})},
        {"include-from", {"--include-from=includes", "--exclude=sub/*"}, all_but({"sub/d.c"})},
        {"hide and show", {"--filter=S c.tmp", "--filter=H *.tmp"}, all_but({"b.tmp"})},
        {"merge", {"--filter=. excludes"}, all},
        {"protect", {"--delete", "--filter=P keep.me"}, all_but({}, {"keep.me"}), true},
        {"risk", {"--delete", "--filter=R old.txt", "--exclude=*.txt"}, all_but({"a.txt"}), true},
        {"no risk", {"--delete", "--exclude=*.txt"}, all_but({"a.txt"}, {"old.txt"}), true},
    };
    int n = 0;
    for (const Case& c : cases) {
        ++n;
        struct Road {
            const char* name;
            std::string source;
            std::string destination;  // as the command names it
            fs::path written;         // where it lands
        };
        const std::string local = "out/" + std::to_string(n) + "-local";
        const std::string pushed = "out/" + std::to_string(n) + "-push";
        const std::string pulled = "out/" + std::to_string(n) + "-pull";
        const Road roads[] = {
            {"local", "src/", local, dir / local},
            {"push", "src/", at(server.port, pushed), dir / "server" / pushed},
            {"pull", at(server.port, "tree/"), pulled, dir / pulled},
        };
        for (const Road& road : roads) {
            // Seeding has to come before the run, and for each road, since no two share a
            // destination.
            if (c.seeded) {
                put(road.written / "old.txt", "old");
                put(road.written / "keep.me", "kept");
            }
            std::vector<std::string> args{"-r"};
            args.insert(args.end(), c.rules.begin(), c.rules.end());
            args.insert(args.end(), {road.source, road.destination});
            const ProgramRun r = run("ksync", login(args));
            // Expectations rather than assertions let the remaining roads and cases run after a
            // mismatch.
            EXPECT_EQ(r.status, 0) << c.what << ", " << road.name << ": " << r.err;
            EXPECT_EQ(listing(road.written), c.selected) << c.what << ", " << road.name;
        }
    }
}

}  // namespace
}  // namespace kyv::testing
