// Pulls from a server that misbehaves on purpose: whatever it names, nothing outside the destination changes, and
// nothing inside that the user did not ask for.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../../server/login/server_process.h"
#include "../transfer/program_runner.h"

namespace kyv::testing {
namespace {

class HostileServer : public ProgramTest {
  protected:
    static std::vector<std::string> login(std::vector<std::string> args) {
        std::vector<std::string> all{"--password", "pw", "--config-option", "StrictHostKeyChecking no"};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }
    static std::string at(std::uint16_t port, const std::string& path) {
        return "alice@127.0.0.1:" + std::to_string(port) + ":" + path;
    }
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

}  // namespace
}  // namespace kyv::testing
