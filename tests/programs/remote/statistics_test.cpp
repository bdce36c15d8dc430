// What the programs count and record about a run against kyv-test-server: the transport statistics files of
// TransportStatLog and of a multi-run folder, the message counters that --investigation prints, and the bytes and
// connections of the application statistics row, for a single and a bonded session.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "../../server/login/server_process.h"
#include "../transfer/program_runner.h"

namespace kyv::testing {
namespace {

// One "Session statistics (...) : req a/b/c resp ..." line: the counts of each kind.
using Counts = std::map<std::string, std::vector<std::uint64_t>>;

class RunStatistics : public ProgramTest {
  protected:
    static std::vector<std::string> lines_of(const std::string& text) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // The counters of the block whose line begins with `head`, such as "Session statistics (sender) : ".
    static Counts counters(const std::string& out, const std::string& head) {
        Counts counts;
        for (const std::string& line : lines_of(out)) {
            if (line.rfind(head, 0) != 0) continue;
            std::istringstream in(line.substr(head.size()));
            for (std::string kind, values; in >> kind >> values;) {
                std::istringstream v(values);
                for (std::string n; std::getline(v, n, '/');) counts[kind].push_back(std::stoull(n));
            }
        }
        return counts;
    }
    // The bytes of "Transport statistics : tx/rx %llu bytes/%llu bytes".
    static std::pair<std::uint64_t, std::uint64_t> transport_bytes(const std::string& out) {
        const std::string head = "Transport statistics : tx/rx ";
        const auto at = out.find(head);
        if (at == std::string::npos) return {0, 0};
        std::istringstream in(out.substr(at + head.size()));
        std::uint64_t tx = 0, rx = 0;
        std::string bytes_slash;
        in >> tx >> bytes_slash;  // "bytes/RX"
        rx = std::stoull(bytes_slash.substr(bytes_slash.find('/') + 1));
        return {tx, rx};
    }
    // The fields of the last row of the application statistics file.
    std::vector<std::string> application_row() const {
        const auto lines = lines_of(content(dir / "_kyv.statistics.application"));
        std::vector<std::string> fields;
        if (lines.size() < 2) return fields;
        std::istringstream in(lines.back());
        for (std::string f; std::getline(in, f, ',');) fields.push_back(f.substr(f.find_first_not_of(' ')));
        return fields;
    }
    // A transport statistics file: "--", the connection's description, the header and its rows.
    static void expect_transport_file(const std::string& text) {
        const auto lines = lines_of(text);
        ASSERT_GE(lines.size(), 5u) << text;
        EXPECT_EQ(lines[0], "--");
        EXPECT_EQ(lines[1].rfind("PID ", 0), 0u) << lines[1];
        EXPECT_EQ(lines[2].rfind("Date_Time, Tx (bytes), Rx (bytes), AcqTx (bytes)", 0), 0u) << lines[2];
        for (std::size_t i = 3; i < lines.size(); ++i) EXPECT_EQ(lines[i].size() > 26 && lines[i][4] == '/', true);
    }
};

constexpr std::uint64_t big_size = 300'000;

TEST_F(RunStatistics, APushAndAPullRecordTheirTransportAndCountTheirMessages) {
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw"});
    ASSERT_NE(server.port, 0);
    put("src/a.txt", "hello\n");
    put("src/big.bin", std::string(big_size, 'b'));
    const std::vector<std::string> options{"--config-option", "TransportStatLog yes", "--investigation", "-a"};

    auto args = options;
    args.insert(args.end(), {"src/", at(server.port, "pushed")});
    ProgramRun r = run("ksync", login(args));
    ASSERT_EQ(r.status, 0) << r.err;
    expect_transport_file(content(dir / "_kyv.statistics.transport.tcp"));
    Counts sent = counters(r.out, "Session statistics (sender) : ");
    Counts sent_bytes = counters(r.out, "Session statistics (sender, multiple aware) : ");
    Counts received = counters(r.out, "Session statistics (receiver) : ");
    ASSERT_EQ(sent.size(), 7u) << r.out;
    ASSERT_EQ(received.size(), 7u) << r.out;
    // Each kind: (unused), handed out, sent, failed; received, delivered, (unused).
    EXPECT_GE(sent["freq"][2], 2u);
    EXPECT_EQ(sent["freq"][1], sent["freq"][2]);
    EXPECT_GE(sent["dchunk"][2], 2u);
    EXPECT_GE(sent_bytes["dchunk"][2], big_size + 6);  // every chunk with its headers
    // A message counts the same length when it is handed out as when it is sent, its JumboFrame header included.
    EXPECT_EQ(sent_bytes["dchunk"][1], sent_bytes["dchunk"][2]);
    EXPECT_EQ(sent_bytes["freq"][1], sent_bytes["freq"][2]);
    EXPECT_GE(received["fresp"][0], 2u);
    EXPECT_EQ(received["fresp"][1], received["fresp"][0]);
    for (const char* none : {"tblock", "sig"}) EXPECT_EQ(sent[none], (std::vector<std::uint64_t>{0, 0, 0, 0}));
    for (const char* none : {"freq", "dchunk", "tblock"})
        EXPECT_EQ(received[none], (std::vector<std::uint64_t>{0, 0, 0}));
    const auto [tx, rx] = transport_bytes(r.out);
    EXPECT_GT(tx, big_size);
    EXPECT_GT(rx, 0u);
    // The sending modules' lines count what they did: the bytes found, the entries requested (four for this tree,
    // each pre-confirmed and confirmed), the bytes read and supplied.
    struct ModuleLine {
        const char* head;
        const char* counts;
    } modules[] = {{"FileFinder ", " usec, 300006 bytes/"},
                   {"FileRequester ", " usec, 4/4(err 0), 4/4(err 0), "},
                   {"DataChunkGenerator ", " usec, 300006 bytes/"},
                   {"DataChunkSupplier ", " usec, 300006 bytes/"}};
    for (const auto& m : modules) {
        const auto at = r.out.find(std::string("\n") + m.head);
        ASSERT_NE(at, std::string::npos) << m.head;
        const std::string line = r.out.substr(at + 1, r.out.find('\n', at + 1) - at - 1);
        EXPECT_NE(line.find(m.counts), std::string::npos) << line;
    }
    auto row = application_row();
    ASSERT_EQ(row.size(), 18u);
    EXPECT_EQ(row[6], std::to_string(tx));  // Total (bytes): what was sent
    EXPECT_EQ(row[14], "TCP");

    fs::remove(dir / "_kyv.statistics.transport.tcp");
    args = options;
    args.insert(args.end(), {at(server.port, "pushed/"), "pulled"});
    r = run("ksync", login(args));
    ASSERT_EQ(r.status, 0) << r.err;
    expect_transport_file(content(dir / "_kyv.statistics.transport.tcp"));
    sent = counters(r.out, "Session statistics (sender) : ");
    received = counters(r.out, "Session statistics (receiver) : ");
    Counts received_bytes = counters(r.out, "Session statistics (receiver, multiple aware) : ");
    EXPECT_GE(received["freq"][1], 2u);
    EXPECT_GE(received["dchunk"][1], 2u);
    EXPECT_GE(received_bytes["dchunk"][1], big_size + 6);
    EXPECT_GE(sent["fresp"][2], 2u);
    EXPECT_EQ(sent["dchunk"], (std::vector<std::uint64_t>{0, 0, 0, 0}));
    row = application_row();
    ASSERT_EQ(row.size(), 18u);
    EXPECT_EQ(row[6], std::to_string(transport_bytes(r.out).second));  // Total (bytes): what was received
}

TEST_F(RunStatistics, ABondedPushCountsEveryConnection) {
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw", "--channels", "3"});
    ASSERT_NE(server.port, 0);
    put("src/big.bin", std::string(4'000'000, 'c'));
    const ProgramRun r = run("ksync", login({"--config-option", "TransportStatLog yes", "--investigation", "--mcd=3",
                                             "-a", "src/", at(server.port, "pushed")}));
    ASSERT_EQ(r.status, 0) << r.err;
    // One file per connection: the primary's, then the secondaries' by their channel numbers; each row holds what
    // moved since the row before.
    std::uint64_t secondaries = 0;
    for (const char* name :
         {"_kyv.statistics.transport.tcp", "_kyv.statistics.transport.tcp1", "_kyv.statistics.transport.tcp2"}) {
        const std::string text = content(dir / name);
        expect_transport_file(text);
        const auto lines = lines_of(text);
        for (std::size_t i = 3; name != std::string("_kyv.statistics.transport.tcp") && i < lines.size(); ++i) {
            const auto tx_at = lines[i].find(", ") + 2;
            secondaries += std::stoull(lines[i].substr(tx_at, lines[i].find(',', tx_at) - tx_at));
        }
    }
    EXPECT_GT(secondaries, 0u);
    const auto row = application_row();
    ASSERT_EQ(row.size(), 18u);
    EXPECT_EQ(row[14], "TCP(3)");
    // The row is taken when the operation ends, before the session's closing messages, which the printed total of
    // the whole session counts as well: the file's bytes are in it, and nothing more than went out.
    const auto [tx, rx] = transport_bytes(r.out);
    const std::uint64_t total = std::stoull(row[6]);
    EXPECT_GT(total, 4'000'000u);
    EXPECT_LE(total, tx);
}

TEST_F(RunStatistics, AFullMultiRunLeavesItsTransportFileInTheFolder) {
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw"});
    ASSERT_NE(server.port, 0);
    put("src/a.txt", "hello\n");
    const ProgramRun r = run("ksync", login({"--multi-run=runs:FULL", "-a", "src/", at(server.port, "pushed")}));
    ASSERT_EQ(r.status, 0) << r.err;
    std::string transport;
    for (const auto& e : fs::directory_iterator(dir / "runs")) {
        const std::string name = e.path().filename().string();
        if (name.size() > 25 && name.ends_with(".statistics.transport.tcp")) transport = content(e.path());
    }
    expect_transport_file(transport);
}

// A zulk session names its congestion mode and, once sampled, its segment size.
TEST_F(RunStatistics, AZulkRowNamesItsModeAndSegmentSize) {
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw", "--transport", "zulk"});
    ASSERT_NE(server.port, 0);
    put("src/a.txt", "hello\n");
    const ProgramRun r = run("ksync", login({"--zulk", "-a", "src/", at(server.port, "pushed")}));
    ASSERT_EQ(r.status, 0) << r.err;
    const auto row = application_row();
    ASSERT_EQ(row.size(), 18u);
    EXPECT_EQ(row[14].rfind("Zulk [F / MSS", 0), 0u) << row[14];
    EXPECT_EQ(row[14].back(), ']') << row[14];

    // A mode the server does not grant is announced, and the row names the mode in use, not the one asked for.
    const ProgramRun asked =
        run("ksync", login({"--zulk", "--zulk-cong", "A", "-a", "src/", at(server.port, "again")}));
    ASSERT_EQ(asked.status, 0) << asked.err;
    EXPECT_NE(asked.out.find("Your requested congestion mode of Zulk will not be used (requested=AGGRESSIVE, "
                             "actual=FAIR)."),
              std::string::npos)
        << asked.out;
    EXPECT_EQ(application_row().at(14).rfind("Zulk [F", 0), 0u);
}

// A zulk push's rows give the peer's largest reported throughput, not the configured ceiling of 10 Gbit/s, and the
// count of the library's long waits, which only grows.
TEST_F(RunStatistics, AZulkRowCarriesTheMeasuredThroughputAndTheLongWaits) {
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw", "--transport", "zulk"});
    ASSERT_NE(server.port, 0);
    put("src/big.bin", std::string(std::size_t{8} << 20, 'z'));
    const ProgramRun r = run(
        "ksync", login({"--zulk", "--config-option", "TransportStatLog yes", "-a", "src/", at(server.port, "pushed")}));
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = lines_of(content(dir / "_kyv.statistics.transport.zulk"));
    ASSERT_GE(lines.size(), 4u);
    ASSERT_NE(lines[2].find(", MSS (bytes), MaxTp (bps), LongCtxWait, "), std::string::npos) << lines[2];
    std::uint64_t last_max = 0, last_waits = 0;
    for (std::size_t i = 3; i < lines.size(); ++i) {
        std::vector<std::string> fields;
        std::istringstream in(lines[i]);
        for (std::string f; std::getline(in, f, ',');) fields.push_back(f.substr(f.find_first_not_of(' ')));
        ASSERT_EQ(fields.size(), 16u) << lines[i];
        last_max = std::stoull(fields[10]);
        EXPECT_NE(last_max, 10'000'000'000ull) << lines[i];
        const std::uint64_t waits = std::stoull(fields[11]);
        EXPECT_GE(waits, last_waits) << lines[i];
        last_waits = waits;
    }
    EXPECT_GT(last_max, 0u);
}

// With --investigation the diagnostic log traces the framing of every message both ways: the protocol header, the
// message header's words and slots, and each extension header (JumboFrame of a large chunk, BodyEncoding of a secure
// message, MessageSequence of a bonded session), and the Request's Mode body with its mode word.
TEST_F(RunStatistics, InvestigationTracesTheFramingOfAPushAndAPull) {
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw", "--channels", "2"});
    ASSERT_NE(server.port, 0);
    put("src/big.bin", std::string(std::size_t{3} << 20, 'i'));
    ProgramRun r = run("ksync", login({"--investigation", "--mcd=2", "-a", "src/", at(server.port, "pushed")}));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string push = content(dir / "_kyv.diag");
    fs::remove(dir / "_kyv.diag");
    r = run("ksync", login({"--investigation", "-a", at(server.port, "pushed/"), "pulled"}));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string pull = content(dir / "_kyv.diag");
    const std::string h = "_kyv::proto::msg::_struct::header::";
    struct Trace {
        const std::string* log;
        std::string pattern;
    } traces[] = {
        {&push, h + "KyvpStructProtocolHeader:L[0-9]+:\\[13\\]\\[19\\]\\[80\\]"},
        {&push, h + "KyvpStructProtocolHeader:L[0-9]+:\\[19\\]\\[80\\]$"},
        {&push, h + "KyvpStructMessageHeader:L[0-9]+:[0-9]+(\\[[0-9a-f]{8}\\]){2}(\\[(0x[0-9a-f]+|\\(nil\\))\\]){6}$"},
        {&push,
         h + "KyvpStructJumboFrameExtensionHeader:L[0-9]+:JMB_FRM:send:\\[[0-9a-f]{2}\\]\\[01\\]\\[[0-9a-f]{4}\\]"},
        {&pull,
         h + "KyvpStructJumboFrameExtensionHeader:L[0-9]+:JMB_FRM:recv:\\[[0-9a-f]{2}\\]\\[01\\]\\[[0-9a-f]{4}\\]"},
        {&push, h + "KyvpStructBodyEncodingExtensionHeader:L[0-9]+:\\[[0-9a-f]{2}\\]\\[02\\]\\[40\\]\\[51\\]"},
        {&push,
         h + "KyvpStructMessageSequenceExtensionHeader:L[0-9]+:\\[[0-9a-f]{2}\\]\\[03\\](\\[[0-9a-f]{8}\\]){2}$"},
        {&push, h + "KyvpStructMessageSequenceExtensionHeader:L[0-9]+:MSG_SEQ_EXT:recv:\\[[0-9a-f]{2}\\]\\[03\\]"},
        {&push,
         "_kyv::proto::msg::_struct::body::KyvpStructModeExtensionBody:L[0-9]+:\\[17\\]\\[0001\\]\\[[0-9a-f]{4}\\]$"},
    };
    for (const Trace& t : traces) {
        const std::regex line(t.pattern, std::regex::multiline);
        EXPECT_TRUE(std::regex_search(*t.log, line)) << t.pattern;
    }
}

// A directory that existed counts as completed: the row counts both directories, the record and the exit status
// still say that one existed.
TEST_F(RunStatistics, KmkdirCountsAnExistingDirectoryAsCompleted) {
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw"});
    ASSERT_NE(server.port, 0);
    fs::create_directories(dir / "server/old");
    const ProgramRun r = run("kmkdir", login({at(server.port, "old"), ":new"}));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(fs::is_directory(dir / "server/new"));
    EXPECT_NE(content(dir / "_kyv.out").find("OK A002 DC 00000001 old"), std::string::npos)
        << content(dir / "_kyv.out");
    const auto row = application_row();
    ASSERT_EQ(row.size(), 18u);
    EXPECT_EQ(row[5].rfind("kmkdir", 0), 0u);
    EXPECT_EQ(row[8], "0");  // Files
    EXPECT_EQ(row[9], "2");  // Directories
}

// The drivers count the texts they convert: a push's sending side its paths, each remote operation's client the
// paths and texts of its answers. "<side> statistics : conv U usec/N times, inv U usec/N times".
TEST_F(RunStatistics, EachDriverCountsItsConversions) {
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw"});
    ASSERT_NE(server.port, 0);
    put("src/a.txt", "hello\n");
    put("server/d/a.txt", "hello\n");
    put("server/d/b.txt", "hello\n");
    put("server/d/c.txt", "hello\n");
    const std::string host = "alice@127.0.0.1:" + std::to_string(server.port);
    struct Case {
        const char* program;
        std::vector<std::string> args;
        const char* side;
    };
    const Case cases[] = {
        {"ksync", {"-r", "src/", at(server.port, "pushed")}, "Initiator"},
        {"kyv-ls", {at(server.port, "d")}, "Responder"},
        {"kpwd", {host}, "Responder"},
        {"kmkdir", {at(server.port, "made")}, "Responder"},
        {"kmv", {at(server.port, "d/b.txt"), ":d/moved.txt"}, "Responder"},
        {"kln", {at(server.port, "d/a.txt"), ":d/linked.txt"}, "Responder"},
        {"krm", {at(server.port, "d/c.txt")}, "Responder"},
    };
    const std::regex line(R"((\w+) statistics : conv (\d+) usec/(\d+) times, inv (\d+) usec/(\d+) times)");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        std::vector<std::string> args{"--investigation"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProgramRun r = run(c.program, login(args));
        ASSERT_EQ(r.status, 0) << r.err;
        std::uint64_t conversions = 0;
        for (const std::string& text : lines_of(r.out)) {
            std::smatch m;
            if (std::regex_search(text, m, line) && m[1] == c.side)
                conversions += std::stoull(m[3]) + std::stoull(m[5]);
        }
        EXPECT_GT(conversions, 0u) << r.out;
    }
}

// A listing counts the text blocks it received; a change of attributes prints no driver lines of its own.
TEST_F(RunStatistics, RemoteOperationsPrintTheirSessionCounters) {
    test::ServerProcess server(dir / "server", {"--user", "alice", "--password", "pw"});
    ASSERT_NE(server.port, 0);
    put("server/d/a.txt", "hello\n");
    ProgramRun r = run("kyv-ls", login({"--investigation", at(server.port, "d")}));
    ASSERT_EQ(r.status, 0) << r.err;
    const Counts received = counters(r.out, "Session statistics (receiver) : ");
    ASSERT_EQ(received.count("tblock"), 1u) << r.out;
    EXPECT_GE(received.at("tblock")[1], 1u);
    EXPECT_NE(r.out.find("Initiator statistics : conv "), std::string::npos);

    r = run("kchmod", login({"--investigation", "644", at(server.port, "d/a.txt")}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_GE(counters(r.out, "Session statistics (receiver) : ")["fresp"][1] +
                  counters(r.out, "Session statistics (receiver) : ")["req"][1],
              1u)
        << r.out;
    EXPECT_NE(r.out.find("Session statistics (sender, multiple aware) : "), std::string::npos);
    EXPECT_EQ(r.out.find("Initiator statistics"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Responder statistics"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace kyv::testing
