// The program that hears everything (example/listeners_example.cpp) makes its properties with create_inst, sets them
// through their operations and runs a local copy, a copy refused by a size limit, a push, a pull, a listing and the
// working directory against the test server; each record it wrote is checked against what its event, output or
// statistics operation carries: a file event fills its size, amount, start offset and reason only where its slot
// does, an output record never reaches a program for a directory marker, the session tells its connection, login,
// negotiation, operations and messages in their order, and the remote operations begin, hand over their text and
// complete.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "platform/temp_dir.h"
#include "server/login/server_process.h"

namespace kyv {
namespace {

namespace fs = std::filesystem;

struct Heard {
    std::string run, side, op;
    std::map<std::string, std::string> fields;
    const std::string& operator[](const std::string& name) const {
        static const std::string none = "(none)";
        const auto found = fields.find(name);
        return found == fields.end() ? none : found->second;
    }
};

// "RUN SIDE OP name=value name=[text] ..." per line.
std::vector<Heard> parse(const std::string& out) {
    std::vector<Heard> heard;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        Heard h;
        std::istringstream head(line);
        head >> h.run >> h.side >> h.op;
        std::string rest;
        std::getline(head, rest);
        for (std::size_t at = 0; at < rest.size();) {
            if (rest[at] == ' ') {
                ++at;
                continue;
            }
            const std::size_t eq = rest.find('=', at);
            if (eq == std::string::npos) break;
            const std::string name = rest.substr(at, eq - at);
            std::size_t end;
            if (rest[eq + 1] == '[') {
                end = rest.find("] ", eq + 1);
                if (end == std::string::npos) end = rest.size() - 1;
                h.fields[name] = rest.substr(eq + 2, end - eq - 2);
                at = end + 1;
            } else {
                end = rest.find(' ', eq);
                if (end == std::string::npos) end = rest.size();
                h.fields[name] = rest.substr(eq + 1, end - eq - 1);
                at = end;
            }
        }
        heard.push_back(std::move(h));
    }
    return heard;
}

class ListenersExample : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(dir / "from/sub");
        std::ofstream(dir / "from/a.txt") << "alpha";
        std::ofstream(dir / "from/sub/b.txt") << "beta";
        fs::create_directories(dir / "server/served");
        fs::create_directories(dir / "server/pushed");
        std::ofstream(dir / "server/served/c.txt") << "gamma!";
        fs::create_directories(dir / "copied");
        fs::create_directories(dir / "limited");
        fs::create_directories(dir / "pulled");
        fs::create_directories(dir / "home");
    }

    // Runs the example against a fresh server; what it heard, once it has ended with status 0.
    std::vector<Heard> run_example() {
        test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw"});
        EXPECT_NE(server.port, 0);
        port = server.port;
        const char* bin = std::getenv("KYV_BIN");
        const std::string program = std::string(bin ? bin : "bin") + "/kyv_listeners_example";
        const std::string command = "cd '" + dir.path() + "' && HOME='" + dir.path() + "/home" + "' USERPROFILE= '" +
                                    program + "' " + std::to_string(port) + " alice pw > out.txt 2> err.txt";
        const int status = std::system(command.c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp("err.txt");
        return parse(slurp("out.txt"));
    }
    std::string slurp(const std::string& name) const {
        std::ifstream in(dir / name);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static std::vector<Heard> of(const std::vector<Heard>& heard, const std::string& run, const std::string& side,
                                 const std::string& op = {}) {
        std::vector<Heard> out;
        for (const Heard& h : heard)
            if (h.run == run && h.side == side && (op.empty() || h.op == op)) out.push_back(h);
        return out;
    }
    static std::optional<Heard> named(const std::vector<Heard>& heard, const std::string& run, const std::string& side,
                                      const std::string& op, const std::string& file) {
        for (const Heard& h : of(heard, run, side, op))
            if (h["path"].ends_with(file)) return h;
        return std::nullopt;
    }

    kyv_test::TempDir dir;
    std::uint16_t port = 0;
};

// The slots that fill each figure of a file event; the others leave it 0.
struct Fills {
    std::set<std::string> size, start_offset, amount, reason;
};
const std::map<std::string, Fills> file_slots{
    {"ini",
     {.size = {"file_on_accepted", "file_on_transfer", "file_on_write_start_received"},
      .start_offset = {"file_on_accepted", "file_on_transfer"},
      .amount = {"file_on_read", "file_on_written_received"},
      .reason = {"file_on_rejected", "file_on_error"}}},
    {"rsp",
     {.size = {"file_on_accepted", "file_on_transfer"},
      .start_offset = {"file_on_accepted", "file_on_transfer"},
      .amount = {"file_on_written"},
      .reason = {"file_on_rejected", "file_on_error"}}},
};

TEST_F(ListenersExample, EveryRecordCarriesWhatItsSlotGives) {
    const std::vector<Heard> heard = run_example();
    ASSERT_FALSE(heard.empty());
    for (const char* run : {"copy", "push", "pull", "ls", "pwd"}) {
        const auto exit = of(heard, run, "run", "exit");
        ASSERT_EQ(exit.size(), 1u) << run;
        EXPECT_EQ(exit[0]["status"], "0") << run;
        EXPECT_EQ(exit[0]["reason"], "0") << run;
    }
    // What the runs wrote: the trees, sent and pulled by properties set through the operations (the push's a clone).
    for (const auto& [file, content] :
         std::vector<std::pair<std::string, std::string>>{{"copied/from/a.txt", "alpha"},
                                                          {"copied/from/sub/b.txt", "beta"},
                                                          {"server/pushed/from/a.txt", "alpha"},
                                                          {"server/pushed/from/sub/b.txt", "beta"},
                                                          {"pulled/served/c.txt", "gamma!"}}) {
        EXPECT_EQ(slurp(file), content) << file;
    }

    // Each file event fills only the figures of its slot.
    std::size_t file_events = 0;
    for (const Heard& h : heard) {
        if (!h.op.starts_with("file_on_")) continue;
        ++file_events;
        const Fills& fills = file_slots.at(h.side);
        for (const auto& [figure, slots] :
             std::map<std::string, std::set<std::string>>{{"size", fills.size},
                                                          {"start_offset", fills.start_offset},
                                                          {"amount", fills.amount},
                                                          {"reason", fills.reason}}) {
            if (!slots.contains(h.op)) {
                EXPECT_EQ(h[figure], "0") << h.run << " " << h.side << " " << h.op << " " << figure;
            }
        }
        EXPECT_TRUE(h["entry_kind"] == "1" || h["entry_kind"] == "2" || h["entry_kind"] == "3") << h.op;
    }
    EXPECT_GT(file_events, 0u);

    // ... and fills them where it does: "alpha" is 5 bytes, "gamma!" 6.
    for (const char* run : {"copy", "push"}) {
        SCOPED_TRACE(run);
        for (const auto& [op, figure] : std::vector<std::pair<std::string, std::string>>{
                 {"file_on_accepted", "size"}, {"file_on_transfer", "size"}, {"file_on_read", "amount"}}) {
            const auto sent = named(heard, run, "ini", op, "a.txt");
            ASSERT_TRUE(sent) << op;
            EXPECT_EQ((*sent)[figure], "5") << op;
            EXPECT_THAT((*sent)["source_path"], ::testing::EndsWith("from/a.txt")) << op;
            EXPECT_EQ((*sent)["file_type"], "1") << op;
        }
    }
    for (const char* run : {"copy", "pull"}) {
        SCOPED_TRACE(run);
        const std::string file = std::string(run) == "copy" ? "a.txt" : "c.txt";
        const std::string bytes = std::string(run) == "copy" ? "5" : "6";
        for (const auto& [op, figure] : std::vector<std::pair<std::string, std::string>>{
                 {"file_on_accepted", "size"}, {"file_on_written", "amount"}}) {
            const auto received = named(heard, run, "rsp", op, file);
            ASSERT_TRUE(received) << op;
            EXPECT_EQ((*received)[figure], bytes) << op;
        }
        const auto done = named(heard, run, "rsp", "file_on_completed", file);
        ASSERT_TRUE(done);
        EXPECT_THAT((*done)["destination_path"], ::testing::EndsWith(file));
    }
    // A size limit set through its operation refuses the file: the refusal's events carry the run's reason, and the
    // sending side's record says NG with it.
    const auto limit = of(heard, "limit", "run", "exit");
    ASSERT_EQ(limit.size(), 1u);
    EXPECT_NE(limit[0]["status"], "0");
    EXPECT_NE(limit[0]["reason"], "0");
    EXPECT_FALSE(fs::exists(dir / "limited/a.txt"));
    for (const char* side : {"ini", "rsp"}) {
        const auto refused = named(heard, "limit", side, "file_on_rejected", "a.txt");
        ASSERT_TRUE(refused) << side;
        EXPECT_EQ((*refused)["reason"], limit[0]["reason"]) << side;
    }
    const auto refused_record = named(heard, "limit", "ini", "on_file_rejected", "a.txt");
    ASSERT_TRUE(refused_record);
    EXPECT_EQ((*refused_record)["status"], "NG");
    EXPECT_EQ((*refused_record)["reason"], limit[0]["reason"]);
    EXPECT_TRUE(of(heard, "limit", "ini", "file_on_completed").empty());

    // A directory is entered and left: its markers reach the event listeners.
    EXPECT_FALSE(of(heard, "push", "ini", "file_on_completed").empty());
    bool marker = false;
    for (const Heard& h : of(heard, "push", "ini", "file_on_completed")) marker = marker || h["entry_kind"] != "1";
    EXPECT_TRUE(marker);
}

TEST_F(ListenersExample, OutputRecordsTakeTheirArgumentsAndNoDirectoryMarker) {
    const std::vector<Heard> heard = run_example();
    for (const char* run : {"copy", "push", "pull"}) {
        SCOPED_TRACE(run);
        // The header goes to the sending side's output listener, once, before any record.
        const auto sources = of(heard, run, "ini", "on_output1");
        ASSERT_EQ(sources.size(), 1u);
        EXPECT_EQ(sources[0]["sources"], "1");
        const auto source = of(heard, run, "ini", "on_output2");
        ASSERT_EQ(source.size(), 1u);
        EXPECT_EQ(source[0]["source_index"], "0");
        EXPECT_EQ(source[0]["path"], std::string(run) == "pull" ? "served" : "from");
        const auto destination = of(heard, run, "ini", "on_output3");
        ASSERT_EQ(destination.size(), 1u);
        EXPECT_EQ(destination[0]["path"], std::string(run) == "copy"   ? "copied"
                                          : std::string(run) == "push" ? "pushed"
                                                                       : "pulled");
        for (const char* side : {"ini", "rsp"}) {
            for (const Heard& h : of(heard, run, side)) {
                if (!h.op.starts_with("on_file_")) continue;
                EXPECT_EQ(h["dir_enter"], "0") << h.op;
                EXPECT_EQ(h["dir_exit"], "0") << h.op;
                EXPECT_EQ(h["status"], "OK") << h.op;
            }
        }
    }
    // The side that sends records its files with their sizes and attributes; the side that receives, where it runs.
    const auto pushed = named(heard, "push", "ini", "on_file_completed", "a.txt");
    ASSERT_TRUE(pushed);
    EXPECT_EQ((*pushed)["size"], "5");
    EXPECT_EQ((*pushed)["reason"], "0");
    EXPECT_EQ((*pushed)["mtime"], "1");
    EXPECT_EQ((*pushed)["directory"], "0");
    const auto pulled = named(heard, "pull", "rsp", "on_file_completed", "c.txt");
    ASSERT_TRUE(pulled);
    EXPECT_EQ((*pulled)["size"], "6");
    EXPECT_EQ((*pulled)["written"], "6");
    EXPECT_EQ((*pulled)["item_changes"], "12");
    // A local copy records each file once, from the side that writes the record.
    auto copied = named(heard, "copy", "ini", "on_file_completed", "b.txt");
    if (!copied) copied = named(heard, "copy", "rsp", "on_file_completed", "b.txt");
    ASSERT_TRUE(copied);
    EXPECT_EQ((*copied)["size"], "4");
}

TEST_F(ListenersExample, TheSessionAndTheRemoteOperationsTellTheirWay) {
    const std::vector<Heard> heard = run_example();
    // The operation code each run's operation events carry: a transfer 1, a listing 3, the working directory 7.
    const std::map<std::string, std::string> kinds{{"push", "1"}, {"pull", "1"}, {"ls", "3"}, {"pwd", "7"}};
    for (const auto& [run, kind] : kinds) {
        SCOPED_TRACE(run);
        const auto session = of(heard, run, "session");
        std::vector<std::string> connection, login, negotiation, operations;
        for (const Heard& h : session) {
            if (h.op.starts_with("auth_on_"))
                login.push_back(h.op);
            else if (h.op.starts_with("on_negotiat") || h.op.starts_with("on_session_event"))
                negotiation.push_back(h.op);
            else if (h.op.starts_with("on_operation_event"))
                operations.push_back(h.op);
            else if (!h.op.starts_with("on_data_message") && !h.op.starts_with("on_text_message"))
                connection.push_back(h.op);
        }
        // Over TCP: the name resolved, the socket made and set up, then the connect.
        EXPECT_THAT(connection, ::testing::ElementsAre("on_resolving", "on_resolved", "on_socket_creating",
                                                       "on_socket_set_up", "on_connecting", "on_connected"));
        for (const Heard& h : session) {
            if (h["port"] == "(none)") continue;
            EXPECT_EQ(h["host"], "127.0.0.1") << h.op;
            EXPECT_EQ(h["port"], std::to_string(port)) << h.op;
            EXPECT_EQ(h["error"], "0") << h.op;
            EXPECT_EQ(h["cipher_name"], "") << h.op;  // TLS only
        }
        // The login: begun without a user name, completed with it.
        EXPECT_THAT(login, ::testing::ElementsAre("auth_on_started", "auth_on_completed"));
        const auto started = of(heard, run, "session", "auth_on_started");
        EXPECT_EQ(started[0]["user_name"], "");
        const auto completed = of(heard, run, "session", "auth_on_completed");
        EXPECT_EQ(completed[0]["user_name"], "alice");
        EXPECT_EQ(completed[0]["host"], "127.0.0.1");
        EXPECT_EQ(completed[0]["reason"], "0");
        // The negotiation: started, then negotiated with the server key's kind and fingerprint.
        EXPECT_THAT(negotiation, ::testing::ElementsAre("on_negotiation_started", "on_negotiated"));
        const auto negotiated = of(heard, run, "session", "on_negotiated");
        EXPECT_THAT(negotiated[0]["text2"], ::testing::StartsWith("SHA256:"));
        EXPECT_EQ(negotiated[0]["state"], "0");
        // The operation: loaded for the negotiation, being registered, registered, unloaded; never the fifth.
        EXPECT_THAT(operations, ::testing::ElementsAre("on_operation_event1", "on_operation_event2",
                                                       "on_operation_event4", "on_operation_event6"));
        for (const Heard& h : session) {
            if (!h.op.starts_with("on_operation_event")) continue;
            EXPECT_EQ(h["kind"], kind) << h.op;
            EXPECT_EQ(h["code"], "0") << h.op;
            EXPECT_EQ(h["data_bytes"], "0") << h.op;
        }
    }
    // The server's key, new to this home, is put to the security handler of the one run that asks.
    const auto asked = of(heard, "push", "ask", "confirm_host_key");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]["unknown_host"], "1");
    EXPECT_EQ(asked[0]["changed_key"], "0");
    EXPECT_EQ(asked[0]["host"], "127.0.0.1");
    EXPECT_EQ("SHA256:" + asked[0]["fingerprint"], of(heard, "push", "session", "on_negotiated")[0]["text2"]);
    EXPECT_TRUE(of(heard, "pull", "ask").empty());

    // A message with file data reaches a data-message operation with its payload, one with text blocks a
    // text-message operation: the push hands out "alpha" and "beta", the pull handles "gamma!", the listing's text
    // is "c.txt" and the working directory's the server's folder.
    const auto bytes = [&](const std::string& run, const std::string& op, const std::string& figure) {
        unsigned long long sum = 0;
        for (const Heard& h : of(heard, run, "session", op)) sum += std::stoull(h[figure]);
        return sum;
    };
    EXPECT_EQ(bytes("push", "on_data_message1", "data_bytes"), 9u);
    EXPECT_EQ(bytes("pull", "on_data_message5", "data_bytes"), 6u);
    EXPECT_EQ(bytes("ls", "on_text_message5", "text_bytes"), 5u);
    EXPECT_EQ(bytes("pwd", "on_text_message5", "text_bytes"), fs::canonical(dir / "server").string().size());
    for (const Heard& h : heard) {
        if (h.op.starts_with("on_data_message")) {
            EXPECT_EQ(h["text_bytes"], "0") << h.run << " " << h.op;
        }
        if (h.op.starts_with("on_text_message")) {
            EXPECT_EQ(h["data_bytes"], "0") << h.run << " " << h.op;
        }
    }
    EXPECT_TRUE(of(heard, "push", "session", "on_text_message1").empty());

    // The transport's statistics and the run's: the recording's heading names the connection, each sample
    // counts what went, and the run's row says who moved how much.
    for (const auto& [run, payload, files] :
         std::vector<std::tuple<std::string, std::string, std::string>>{{"push", "9", "2"}, {"pull", "6", "1"}}) {
        SCOPED_TRACE(run);
        const auto heading = of(heard, run, "stat", "begin_recording");
        ASSERT_EQ(heading.size(), 1u);
        EXPECT_THAT(heading[0]["heading"], ::testing::HasSubstr(":" + std::to_string(port)));
        const auto samples = of(heard, run, "stat", "tcp_on_statistics");
        ASSERT_FALSE(samples.empty());
        EXPECT_EQ(samples.back()["description"], heading[0]["heading"]);
        EXPECT_NE(samples.back()["total_tx_bytes"], "0");
        EXPECT_NE(samples.back()["total_rx_bytes"], "0");
        const auto row = of(heard, run, "stat", "application_on_statistics");
        ASSERT_EQ(row.size(), 1u);
        EXPECT_EQ(row[0]["exit_reason"], "0");
        EXPECT_EQ(row[0]["remote_host"], "127.0.0.1");
        EXPECT_EQ(row[0]["user"], "alice");
        EXPECT_EQ(row[0]["payload_bytes"], payload);
        EXPECT_EQ(row[0]["files"], files);
        EXPECT_EQ(row[0]["protocol"], "TCP");
        EXPECT_NE(row[0]["start_year"], "0");
        EXPECT_TRUE(of(heard, run, "stat", "ws_on_statistics").empty());
        EXPECT_TRUE(of(heard, run, "stat", "zulk_on_statistics").empty());
    }
    EXPECT_TRUE(of(heard, "copy", "session").empty());  // a local copy connects to nothing

    // The listing: its operand in place of the FILE line, the run's begin, the banner's place, the texts, the end
    // with the exit code, the run's completion; nothing on the console.
    std::vector<std::string> ls;
    for (const Heard& h : of(heard, "ls", "op")) ls.push_back(h.op == "on_text" ? "text " + h["text"] : h.op);
    EXPECT_THAT(ls, ::testing::ElementsAre("on_target", "on_begin", "on_begin_output", "text c.txt", "on_end",
                                           "on_exit_code", "on_completed"));
    const auto target = of(heard, "ls", "op", "on_target");
    EXPECT_EQ(target[0]["path"], "served");
    EXPECT_EQ(target[0]["port"], std::to_string(port));
    EXPECT_EQ(of(heard, "ls", "op", "on_exit_code")[0]["code"], "0");
    EXPECT_EQ(of(heard, "ls", "op", "on_text")[0]["ends_line"], "1");

    // The working directory: one text, the server's folder.
    std::vector<std::string> pwd;
    for (const Heard& h : of(heard, "pwd", "op")) pwd.push_back(h.op);
    EXPECT_THAT(pwd, ::testing::ElementsAre("on_begin", "on_text", "on_completed"));
    EXPECT_EQ(of(heard, "pwd", "op", "on_text")[0]["text"], fs::canonical(dir / "server").string());
}

}  // namespace
}  // namespace kyv
