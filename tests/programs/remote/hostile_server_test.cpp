// Pulls from a server that misbehaves on purpose: whatever it names, nothing outside the destination changes, and
// nothing inside that the user did not ask for.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "../../server/login/server_process.h"
#include "../transfer/program_runner.h"

namespace kyv::testing {
namespace {

class HostileServer : public ProgramTest {
  protected:
    // Everything below `top`, as relative path and content (a link as "-> target").
    static std::vector<std::string> listing(const fs::path& top) {
        std::vector<std::string> out;
        if (!fs::exists(top)) return out;
        for (const auto& e : fs::recursive_directory_iterator(top)) {
            const std::string name = fs::relative(e.path(), top).string();
            if (e.is_symlink()) {
                out.push_back(name + " -> " + fs::read_symlink(e.path()).string());
            } else if (e.is_regular_file()) {
                out.push_back(name + " = " + content(e.path()));
            } else {
                out.push_back(name + "/");
            }
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

// A link that was already in the destination is not a way out of it: a name sent through it is refused, and a
// file sent under the link's own name replaces the link instead of writing into what it points at.
TEST_F(HostileServer, ALinkAlreadyInTheDestinationIsNeverWrittenThrough) {
    put("server/tree/authorized_keys", "planted");  // sent as "evil/authorized_keys", with no folder "evil"
    put("server/plain/evil", "new");
    test::ServerProcess server(
        dir / "server", {"--user", "alice", "--password", "pw", "--send-as", "authorized_keys=evil\\authorized_keys"});
    ASSERT_NE(server.port, 0);
    struct Run {
        const char* program;
        std::vector<std::string> options;
        const char* source;  // pulled into "pulled" (kyv: into "pulled/plain" or "pulled/tree")
        const char* link;    // what "evil" points at
        bool kept = false;   // -K: the user keeps links to folders as folders, so the name goes through
    };
    for (const Run& c : {
             Run{"ksync", {"-a"}, "tree/", "../outside"},
             Run{"ksync", {"-a", "--delete-after"}, "tree/", "../outside"},
             Run{"ksync", {"-a", "--delete-delay"}, "tree/", "../outside"},
             Run{"kyv", {"-R"}, "tree", "../../outside"},
             Run{"ksync", {"-a", "-K"}, "tree/", "../outside", true},
             Run{"ksync", {"-a"}, "plain/", "../outside/keep.txt"},
             Run{"ksync", {"-a", "--inplace"}, "plain/", "../outside/keep.txt"},
             Run{"kyv", {"-R"}, "plain", "../../outside/keep.txt"},
         }) {
        const std::string source = c.source;
        SCOPED_TRACE(std::string(c.program) + " " + c.options.back() + " " + source);
        const bool into_folder = !source.ends_with('/');
        const fs::path top = dir / "pulled" / (into_folder ? source : "");
        fs::remove_all(dir / "pulled");
        fs::remove_all(dir / "outside");
        put("outside/keep.txt", "keep");
        const auto before = listing(dir / "outside");
        fs::create_directories(top);
        fs::create_symlink(c.link, top / "evil");
        std::vector<std::string> args = c.options;
        args.push_back(at(server.port, source));
        args.push_back("pulled");
        const ProgramRun r = run(c.program, login(args));
        if (c.kept) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(content(dir / "outside/authorized_keys"), "planted");
            continue;
        }
        EXPECT_EQ(listing(dir / "outside"), before);
        if (source.starts_with("plain")) {
            // The link is replaced by the file.
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_FALSE(fs::is_symlink(top / "evil"));
            EXPECT_EQ(content(top / "evil"), "new");
        } else {
            EXPECT_NE(r.status, 0) << r.err;
            EXPECT_FALSE(fs::exists(top / "evil/authorized_keys"));
            const std::string below = into_folder ? source + "/" : "";
            const std::string said = "\"" + below +
                                     "evil/authorized_keys\" failed : Access denied: a path through the " +
                                     "symbolic link " + below + "evil (NG A003)";
            EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
        }
    }
}

// A file that a run left unfinished and something else then replaced by a link is not resumed into what the link
// points at: the resume decision meets the link, and the link is replaced by the whole file. Beside it, the same
// record with the started file's head in place resumes, so that the decision is seen to be reached.
TEST_F(HostileServer, AStartedFileNowALinkIsSentWholeInsteadOfResumedThroughIt) {
    const std::string data(300'000, 'x');
    put("server/tree/big", data);
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw"});
    ASSERT_NE(server.port, 0);
    fs::create_directories(dir / "pulled");
    ProgramRun r = run("kyv", login({"-R", at(server.port, "tree"), "pulled"}));
    ASSERT_EQ(r.status, 0) << r.err;
    // The record as an interrupted run leaves it: the file started, not finished.
    std::string record = content(dir / "_kyv.out");
    const auto at_file = record.find("OK 0000 FT ");
    ASSERT_NE(at_file, std::string::npos) << record;
    record.replace(at_file, 11, "ST ---- FT ");
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "a link in the started file's place" : "the started file's head in place");
        put("_kyv.in", record);
        put("outside/keep.txt", std::string(1'000, 'x'));
        fs::remove(dir / "pulled/tree/big");
        if (link) {
            fs::create_symlink(dir / "outside/keep.txt", dir / "pulled/tree/big");
        } else {
            put("pulled/tree/big", data.substr(0, 1'000));
        }
        std::error_code ignored;
        fs::remove(dir / "_kyv.diag", ignored);
        r = run("kyv", login({"--config-option", "ApplicationLog DEBUG", "-R", "-r", "_kyv.in", at(server.port, "tree"),
                              "pulled"}));
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string log = content(dir / "_kyv.diag");
        EXPECT_NE(log.find("validate_output_records ST "), std::string::npos) << log;
        EXPECT_NE(log.find(link ? "validate_resume skipped [not_regular_file]." : "validate_resume confirm_resume"),
                  std::string::npos)
            << log;
        EXPECT_EQ(content(dir / "outside/keep.txt"), std::string(1'000, 'x'));
        EXPECT_FALSE(fs::is_symlink(dir / "pulled/tree/big"));
        EXPECT_TRUE(content(dir / "pulled/tree/big") == data) << "the pulled file differs from the source";
    }
}

// A server that left a link where the user keeps backups below the destination takes no backup out of it: the
// file that a backup would have moved there stays where it is, and the run says why.
TEST_F(HostileServer, ABackupFolderThatIsALinkTakesNoBackupOutOfTheDestination) {
    put("server/tree/a.txt", "new");
    put("server/tree/sub/s.txt", "new");
    put("outside/keep.txt", "keep");
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw"});
    ASSERT_NE(server.port, 0);
    // However the user names that folder: relative, absolute, or through ".." back into the destination.
    const std::vector<std::string> named = {"bk", (dir / "pulled/bk").string(), "../pulled/bk"};
    for (const std::string& backup : named) {
        for (const char* also : {"-a", "--inplace", "--delete"}) {
            SCOPED_TRACE(std::string(also) + " --backup-dir=" + backup);
            fs::remove_all(dir / "pulled");
            put("pulled/a.txt", "mine");
            put("pulled/sub/s.txt", "mine");
            fs::create_symlink("../outside", dir / "pulled/bk");
            const auto before = listing(dir / "outside");
            const ProgramRun r =
                run("ksync", login({"-a", also, "-b", "--backup-dir=" + backup, at(server.port, "tree/"), "pulled"}));
            EXPECT_NE(r.status, 0) << r.err;
            EXPECT_EQ(listing(dir / "outside"), before);
            EXPECT_EQ(content(dir / "pulled/a.txt"), "mine");
            EXPECT_EQ(content(dir / "pulled/sub/s.txt"), "mine");
            EXPECT_NE(r.err.find("\"sub/s.txt\" failed : Access denied"), std::string::npos) << r.err;
        }
    }
    // A backup folder of its own there, made by the run or there before, takes the backups.
    for (const bool there : {false, true}) {
        SCOPED_TRACE(there ? "a backup folder there before" : "a backup folder made by the run");
        fs::remove_all(dir / "pulled");
        put("pulled/a.txt", "mine");
        put("pulled/sub/s.txt", "mine");
        if (there) fs::create_directories(dir / "pulled/bk");
        const ProgramRun r = run("ksync", login({"-a", "-b", "--backup-dir=bk", at(server.port, "tree/"), "pulled"}));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(content(dir / "pulled/a.txt"), "new");
        EXPECT_EQ(content(dir / "pulled/bk/a.txt"), "mine");
        EXPECT_EQ(content(dir / "pulled/bk/sub/s.txt"), "mine");
    }
}

// A backup folder that the user names outside the destination is the user's own place, but what lies below it came
// from the server: a link that an earlier run's backup put there (the backup of a link the server sent) is not a
// way out for the next backup, whether a file is replaced or deleted.
TEST_F(HostileServer, ALinkThatABackupLeftInTheUsersBackupFolderTakesNoBackupThrough) {
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw"});
    ASSERT_NE(server.port, 0);
    for (const std::string& backups : {(dir / "bk").string(), std::string("../bk")}) {
        for (const bool deleting : {false, true}) {
            SCOPED_TRACE(backups + (deleting ? " --delete" : ""));
            for (const char* old : {"server", "pulled", "bk", "outside"}) fs::remove_all(dir / old);
            put("outside/keep.txt", "keep");
            fs::create_directories(dir / "server/tree");
            fs::create_symlink(dir / "outside", dir / "server/tree/d");
            const auto pull = [&] {
                return run("ksync", login({"-av", "--delete", "-b", "--backup-dir=" + backups, at(server.port, "tree/"),
                                           "pulled"}));
            };
            // The link, then a folder in its place (the link goes to the backups), then a change below it.
            ASSERT_EQ(pull().status, 0);
            fs::remove(dir / "server/tree/d");
            put("server/tree/d/x", "mine");
            ASSERT_EQ(pull().status, 0);
            ASSERT_TRUE(fs::is_symlink(dir / "bk/d"));
            const auto before = listing(dir / "outside");
            if (deleting) {
                fs::remove(dir / "server/tree/d/x");
            } else {
                put("server/tree/d/x", "changed");
            }
            const ProgramRun r = pull();
            EXPECT_EQ(listing(dir / "outside"), before);
            EXPECT_EQ(content(dir / "pulled/d/x"), "mine");
            // A file not backed up is not replaced; a deletion not backed up is not made, said as any, and the
            // run does not end as a success.
            if (deleting) {
                EXPECT_NE(r.out.find("cannot delete file: d/x"), std::string::npos) << r.out;
                EXPECT_EQ(r.status, 23) << r.err;
            } else {
                EXPECT_NE(r.status, 0) << r.err;
                EXPECT_NE(r.err.find("\"d/x\" failed : Access denied"), std::string::npos) << r.err;
            }
        }
    }
}

// A link that a server sent under the name of the partial folder is no way out of the destination: a file placed
// whole does not remove the partial copy "beside" it, which would be the user's file the link points at. Named as
// the folder of temporary files, the link is refused, and the file is left as it was.
TEST_F(HostileServer, ALinkInThePlaceOfThePartialOrTemporaryFolderIsNotFollowed) {
    put("server/tree/a.txt", "new");
    put("server/tree/sub/b.txt", "new");
    fs::create_symlink(dir / "outside", dir / "server/tree/.~tmp~");
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw"});
    ASSERT_NE(server.port, 0);
    ASSERT_EQ(run("ksync", login({"-a", at(server.port, "tree/"), "pulled"})).status, 0);
    ASSERT_TRUE(fs::is_symlink(dir / "pulled/.~tmp~"));
    // However the user names the partial folder: beside the file, absolute, through ".." back beside it, or
    // through ".." out of the file's folder ("sub") and into the destination's.
    std::string newer = "newer";
    const std::vector<std::string> named = {".~tmp~", (dir / "pulled/.~tmp~").string(), "../pulled/.~tmp~",
                                            "../.~tmp~"};
    for (const std::string& partial : named) {
        SCOPED_TRACE("--partial-dir=" + partial);
        put("outside/a.txt", "precious");
        put("outside/b.txt", "precious");
        put("server/tree/a.txt", newer += "r");
        put("server/tree/sub/b.txt", newer);
        const ProgramRun r =
            run("ksync", login({"-a", "--partial-dir=" + partial, at(server.port, "tree/"), "pulled"}));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(content(dir / "pulled/a.txt"), newer);
        EXPECT_EQ(content(dir / "pulled/sub/b.txt"), newer);
        EXPECT_EQ(content(dir / "outside/a.txt"), "precious");
        EXPECT_EQ(content(dir / "outside/b.txt"), "precious");
    }

    // Named as the folder of temporary files, relative to the destination, by its full path, or through "..".
    const std::vector<std::string> temporary = {".~tmp~", (dir / "pulled/.~tmp~").string(), "../pulled/.~tmp~"};
    for (const std::string& temp : temporary) {
        SCOPED_TRACE("--temp-dir=" + temp);
        put("server/tree/a.txt", "newest");
        const auto before = listing(dir / "outside");
        const ProgramRun t = run("ksync", login({"-a", "--temp-dir=" + temp, at(server.port, "tree/"), "pulled"}));
        EXPECT_NE(t.status, 0) << t.err;
        EXPECT_NE(t.err.find("\"a.txt\" failed : Access denied"), std::string::npos) << t.err;
        EXPECT_EQ(content(dir / "pulled/a.txt"), newer);
        EXPECT_EQ(listing(dir / "outside"), before);
    }
}

// A server that names the file asked for as another one, beside it in the destination: that name was not asked
// for, so it is refused, whether the file was named, matched by a pattern or listed.
TEST_F(HostileServer, ANameThatWasNotAskedForIsRefused) {
    put("server/tree/a.txt", "a");
    put("server/tree/precious.txt", "server's");
    put("list", "a.txt\n");
    test::ServerProcess server(dir / "server",
                               {"--user", "alice", "--password", "pw", "--send-as", "a.txt=precious.txt"});
    ASSERT_NE(server.port, 0);
    const std::vector<std::vector<std::string>> runs = {
        {"kyv", at(server.port, "tree/a.txt"), "pulled"},
        {"ksync", "-av", at(server.port, "tree/a.txt"), "pulled/"},
        {"ksync", "-a", at(server.port, "tree/a.*"), "pulled/"},
        {"ksync", "-a", "--files-from=list", at(server.port, "tree/"), "pulled"},
    };
    for (const auto& command : runs) {
        SCOPED_TRACE(command[0] + " " + command[command.size() - 2]);
        fs::remove_all(dir / "pulled");
        put("pulled/precious.txt", "mine");
        const ProgramRun r = run(command[0], login({command.begin() + 1, command.end()}));
        EXPECT_NE(r.status, 0) << r.err;
        EXPECT_EQ(listing(dir / "pulled"), std::vector<std::string>{"precious.txt = mine"});
        EXPECT_NE(r.err.find("\"precious.txt\" failed : Access denied: not asked for (NG A003)"), std::string::npos)
            << r.err;
    }
}

// One misbehaviour of the server (its --hostile kind) and the sources it is tried with.
struct Attack {
    const char* kind;
    std::vector<std::string> sources;  // as ksync names them; kyv names a folder's contents by the folder
    const char* said;                  // what standard error must hold
    bool link_left = false;            // an earlier run left the link "evil" in the destination
};

// Whether a pull deletes what the server lacks. Such a pull may delete a link that an earlier run left before a
// name through it arrives; the name is then one more entry of the folder asked for, and not told from one.
bool deletes(const std::vector<std::string>& options) {
    return std::find(options.begin(), options.end(), "--delete") != options.end() ||
           std::find(options.begin(), options.end(), "SYNC") != options.end();
}

std::ostream& operator<<(std::ostream& out, const Attack& a) {
    return out << a.kind << (a.link_left ? " (link left)" : "");
}

class HostileKind : public HostileServer, public ::testing::WithParamInterface<Attack> {
  protected:
    // Every entry below `top` with its content, a link as its target, a folder as "/".
    static std::map<std::string, std::string> state(const fs::path& top) {
        std::map<std::string, std::string> out;
        for (const std::string& line : listing(top)) {
            const auto cut = line.find(" = ") != std::string::npos ? line.find(" = ") : line.find(" -> ");
            out[cut == std::string::npos ? line : line.substr(0, cut)] = line;
        }
        return out;
    }
    // The state each run starts from: a file of the user's own where the pulled names land, and, when the attack
    // says so, the links "evil" that an earlier run left in each folder.
    void prepare(const fs::path& top, bool link_left) const {
        fs::remove_all(top);
        fs::create_directories(top / ".tmp");
        put(fs::relative(top / "precious.txt", dir), "mine");
        put(fs::relative(top / "tree/precious.txt", dir), "mine");
        if (!link_left) return;
        for (const char* folder : {"", "tree", "sub", "tree/sub"}) {
            fs::create_directories(top / folder);
            fs::create_symlink(dir / "outside", top / folder / "evil");
        }
    }
};

// Each pull of ksync and kyv from a server that misbehaves so, beside the same pull from a server that behaves:
// the run ends non-zero and says why, nothing outside the destination changes, and inside it only what the
// behaving server's pull changes too.
TEST_P(HostileKind, APullChangesNothingThatWasNotAskedFor) {
    const Attack attack = GetParam();
    put("server/tree/a.txt", "a");
    put("server/tree/b.txt", "b");
    put("server/tree/sub/s.txt", "s");
    fs::create_symlink(dir / "outside", dir / "server/tree/evil");
    put("outside/keep.txt", "keep");
    put("list", "a.txt\n");
    test::ServerProcess good(dir / "server", {"--user", "alice", "--password", "pw"});
    test::ServerProcess evil(dir / "server", {"--user", "alice", "--password", "pw", "--hostile", attack.kind});
    ASSERT_NE(good.port, 0);
    ASSERT_NE(evil.port, 0);
    // What lies beside the destination: all of it must stay as it is.
    const auto beside = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) {
            const std::string name = e.path().filename().string();
            if (name != "pulled" && name != "expected" && !name.starts_with("_kyv") && !name.starts_with("."))
                names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return std::make_pair(names, listing(dir / "outside"));
    };
    const auto before_beside = beside();

    struct Pull {
        const char* program;
        std::vector<std::string> options;
        bool resume = false;  // from the records of the run before
    };
    const std::vector<Pull> pulls = {
        {"ksync", {"-a"}},
        {"ksync", {"-a", "--delete"}},
        {"ksync", {"-a", "--inplace"}},
        {"ksync", {"-a", "--partial"}},
        // A partial folder out of the file's folder and back into the destination, and a folder of temporary
        // files named by its full path there ("@" stands for the destination's).
        {"ksync", {"-a", "--partial-dir=../.part"}},
        {"ksync", {"-a", "--temp-dir=@/.tmp"}},
        {"kyv", {"-R"}},
        {"kyv", {"-R"}, true},
        {"kyv", {"-R", "-m", "SYNC", "-o", "SYNC"}},
    };
    for (const std::string& given : attack.sources) {
        for (const Pull& pull : pulls) {
            const bool listed = given == "list";
            if (listed && std::string(pull.program) == "kyv") continue;
            std::string source = listed ? "tree/" : given;
            if (std::string(pull.program) == "kyv" && source.ends_with('/')) source.pop_back();
            std::vector<std::string> options = pull.options;
            if (listed) options.push_back("--files-from=list");
            const auto into = [&](const fs::path& top) {
                std::vector<std::string> out = options;
                for (std::string& option : out) {
                    if (const auto at = option.find('@'); at != std::string::npos) option.replace(at, 1, top.string());
                }
                return out;
            };
            SCOPED_TRACE(std::string(pull.program) + " " + ::testing::PrintToString(options) + " " + source +
                         (pull.resume ? " resumed" : ""));
            // The pull of the behaving server, from the same start.
            prepare(dir / "expected", attack.link_left);
            std::vector<std::string> args = into(dir / "expected");
            args.insert(args.end(), {at(good.port, source), "expected"});
            ProgramRun r = run(pull.program, login(args));
            ASSERT_EQ(r.status, 0) << r.err;
            const auto asked = state(dir / "expected");

            if (pull.resume) {
                fs::rename(dir / "_kyv.hostile", dir / "_kyv.in");
                options.insert(options.end(), {"-r", "_kyv.in"});
            }
            prepare(dir / "pulled", attack.link_left);
            const auto before = state(dir / "pulled");
            args = into(dir / "pulled");
            args.insert(args.end(), {at(evil.port, source), "pulled"});
            r = run(pull.program, login(args));
            fs::rename(dir / "_kyv.out", dir / "_kyv.hostile");
            EXPECT_NE(r.status, 0) << r.err;
            EXPECT_NE(r.err.find(attack.said), std::string::npos) << r.err;
            EXPECT_EQ(beside(), before_beside);
            // An entry that the run changed, made or removed is one the behaving server's pull leaves so too.
            const auto after = state(dir / "pulled");
            // A deleting pull may remove a left link (as the behaving one does) before a name through it
            // arrives: the name then makes a folder in the link's place, which holds the file sent, and no more.
            const auto in_a_removed_link = [&](const std::string& name, const std::optional<std::string>& now) {
                if (!attack.link_left || !deletes(pull.options) || !now) return false;
                for (const auto& [link, line] : before) {
                    if (line.find(" -> ") == std::string::npos || asked.contains(link)) continue;
                    if (name == link + "/") return *now == name;
                    if (!name.starts_with(link + "/")) continue;
                    // "sub/evil/s.txt" is the server's "sub/s.txt", sent through "sub/evil".
                    const std::string sent = link.substr(0, link.rfind("evil")) + name.substr(link.size() + 1);
                    const auto found = asked.find(sent);
                    return found != asked.end() && *now == name + found->second.substr(sent.size());
                }
                return false;
            };
            std::map<std::string, std::string> all = before;
            all.insert(after.begin(), after.end());
            for (const auto& [name, ignored] : all) {
                const auto of = [&](const std::map<std::string, std::string>& m) {
                    const auto found = m.find(name);
                    return found == m.end() ? std::optional<std::string>() : found->second;
                };
                if (of(after) != of(before) && !in_a_removed_link(name, of(after))) {
                    EXPECT_EQ(of(after), of(asked)) << name;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, HostileKind,
    ::testing::Values(Attack{"dotdot", {"tree/"}, "A path from the peer was refused (parent element)"},
                      Attack{"absolute", {"tree/"}, "A path from the peer was refused (absolute)"},
                      Attack{"nul", {"tree/"}, "A path from the peer was refused (NUL)"},
                      Attack{"empty", {"tree/"}, "failed : Access denied: not asked for (NG A003)"},
                      Attack{"dot", {"tree/"}, "failed : Access denied: not asked for (NG A003)"},
                      Attack{
                          "through-link", {"tree/"}, "failed : Access denied: a path through the symbolic link", true},
                      Attack{"instead",
                             {"tree/a.txt", "tree/a.*", "list"},
                             "\"precious.txt\" failed : Access denied: not asked for (NG A003)"},
                      Attack{"walk-above", {"tree/sub", "tree/sub/"}, "failed : Access denied: "},
                      Attack{"wider", {"tree/a.txt", "tree/a.*"}, "failed : Access denied: not asked for (NG A003)"}),
    [](const auto& info) {
        std::string name = std::string(info.param.kind) + (info.param.link_left ? "LinkLeft" : "");
        std::erase(name, '-');
        return name;
    });

}  // namespace
}  // namespace kyv::testing
