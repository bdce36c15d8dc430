// The serving side of the listing on real folders: output lines as text blocks (long ones in pieces, CR and LF
// line ends), the document roots' rejections ahead of any failure, the exit code by the client's version, refused
// option words.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "base/protocol_version.h"
#include "base/reason.h"
#include "ops/list/list_operation.h"
#include "ops/list/server/list_server.h"
#include "ops/serving_fixture.h"
#include "proto/msg/message.h"
#include "proto/struct/data_chunk.h"
#include "runtime/log_capture.h"
#include "runtime/text.h"

namespace kyv::ops::list {
namespace {

namespace fs = std::filesystem;

struct Pushed {
    std::string text;
    bool ends_line = false;
    bool operator==(const Pushed&) const = default;
    friend void PrintTo(const Pushed& p, std::ostream* os) {
        *os << '"' << p.text << '"' << (p.ends_line ? " LF" : "");
    }
};

class Sink final : public server::TextSink {
  public:
    explicit Sink(std::vector<std::wstring> operands) : operands_(std::move(operands)) {}
    bool push(const std::wstring& text, bool ends_line) override {
        pushed.push_back({ivra::text::to_system(text), ends_line});
        return true;
    }
    std::optional<std::wstring> next_operand() override {
        if (next_ == operands_.size()) return std::nullopt;
        return operands_[next_++];
    }
    void log(const std::wstring& text) override { logged.push_back(ivra::text::to_system(text)); }
    bool aborted() const override { return false; }
    std::vector<Pushed> pushed;
    std::vector<std::string> logged;

  private:
    std::vector<std::wstring> operands_;
    std::size_t next_ = 0;
};

// An operation that tells when it has produced all it will: what the server does after that is its own ending.
class Announcing final : public server::TextServerOperation {
  public:
    explicit Announcing(const server::TextServerOperation& inner) : inner_(inner) {}
    std::uint8_t code() const override { return inner_.code(); }
    std::wstring statistics_name() const override { return inner_.statistics_name(); }
    std::wstring producer_class() const override { return inner_.producer_class(); }
    std::vector<std::wstring> option_lines(const server::TextRequest& r) const override {
        return inner_.option_lines(r);
    }
    std::wstring target_label() const override { return inner_.target_label(); }
    server::TextOutcome produce(const server::TextRequest& r, server::TextSink& sink) const override {
        server::TextOutcome outcome = inner_.produce(r, sink);
        produced.set_value();
        return outcome;
    }
    mutable std::promise<void> produced;

  private:
    const server::TextServerOperation& inner_;
};

class ListServerTest : public ServingTest {
  protected:
    void SetUp() override {
        ServingTest::SetUp();
        folder = dir;
    }
    struct Run {
        server::TextOutcome outcome;
        std::vector<Pushed> pushed;
        std::vector<std::string> logged;  // the server log's texts
    };
    Run list(std::vector<std::wstring> operands, const std::wstring& options = L"",
             const ListServer& server = server_operation(), std::uint8_t version = protocol_version,
             std::uint32_t word = 0) const {
        proto::BodyChain bodies;
        if (!options.empty()) {
            proto::TextBlockBody body;
            body.block.text = converter.encode_for_transfer(options);
            bodies.emplace_back(std::move(body));
        }
        const server::TextRequest request{.option_word = word,
                                          .current_dir = folder.wstring(),
                                          .bodies = &bodies,
                                          .converter = &converter,
                                          .session_version = version};
        Sink sink(std::move(operands));
        Run run{.outcome = server.produce(request, sink)};
        run.pushed = std::move(sink.pushed);
        run.logged = std::move(sink.logged);
        return run;
    }
    fs::path folder;  // the session's folder
};

TEST_F(ListServerTest, ALongLineGoesInPiecesAndOnlyItsLastEndsTheLine) {
    // One line of 60 names of 200 bytes, separated by ", " (-m without a width limit).
    const std::string name(200, 'n');
    std::string line;
    for (int i = 10; i < 70; ++i) {
        put(dir / "D" / (name + std::to_string(i)));
        line += (line.empty() ? "" : ", ") + name + std::to_string(i);
    }
    const Run r = list({L"D"}, L"-m -w0");
    ASSERT_GT(r.pushed.size(), 1u);
    std::string joined;
    for (std::size_t i = 0; i < r.pushed.size(); ++i) {
        EXPECT_LE(r.pushed[i].text.size(), ListServer::max_block_bytes);
        EXPECT_EQ(r.pushed[i].ends_line, i + 1 == r.pushed.size()) << i;
        joined += r.pushed[i].text;
    }
    EXPECT_EQ(joined, line);
    EXPECT_EQ(r.outcome.exit_code, 0);
}

TEST_F(ListServerTest, CrAndLfEndLinesAndCrLfIsOneLineEnd) {
    put(dir / "D/a\rb");
    put(dir / "D/c\r");
    put(dir / "D/d");
    const Run r = list({L"D"});
    EXPECT_EQ(r.pushed, (std::vector<Pushed>{{"a", true}, {"b", true}, {"c", true}, {"d", true}}));
}

TEST_F(ListServerTest, PathsOutsideTheDocumentRootsAreRejectedWithALine) {
    put(dir / "inside/a");
    put(dir / "outside/b");
    KyvdDocumentRoots roots;
    roots.add_root(Below((dir / "inside").wstring()));
    const ListServer confined(&roots);
    const auto rejection = [&](const fs::path& p) {
        return Pushed{
            "ls: cannot access '" + p.string() + "' : Rejected by access control on document root configuration.",
            true};
    };
    // A path that only passes by its text ("inside/..") is judged where it leads.
    Run r = list({L"inside", L"outside", L"inside/../outside"}, L"", confined);
    EXPECT_EQ(r.pushed,
              (std::vector<Pushed>{rejection(dir / "outside"), rejection(dir / "inside/../outside"), {"a", true}}));
    EXPECT_EQ(r.outcome.exit_code, 0);
    // Only what is listed goes to the server log.
    EXPECT_EQ(r.logged, std::vector<std::string>{"ListFilesRawFormat[LR] inside"});
    // Nothing permitted: no command runs, and the exit code is 2.
    r = list({L"outside"}, L"", confined);
    EXPECT_EQ(r.pushed, std::vector<Pushed>{rejection(dir / "outside")});
    EXPECT_EQ(r.outcome.exit_code, 2);
    EXPECT_EQ(r.outcome.reason, 0);
    // No path lists the session's folder, which the roots judge too.
    EXPECT_TRUE(r.logged.empty());
    r = list({}, L"", confined);
    EXPECT_EQ(r.pushed, std::vector<Pushed>{rejection(dir)});
    EXPECT_TRUE(r.logged.empty());
    r = list({});
    EXPECT_EQ(r.pushed, (std::vector<Pushed>{{"inside", true}, {"outside", true}}));
    EXPECT_EQ(r.logged, std::vector<std::string>{"ListFilesRawFormat[LR] " + dir.string()});
    // A query judges its paths too, and logs the permitted ones, but sends no rejection line; without a path it
    // logs nothing.
    r = list({L"outside", L"inside"}, L"", confined, protocol_version, query);
    EXPECT_EQ(r.pushed, (std::vector<Pushed>{{"ls", false}}));
    EXPECT_EQ(r.logged, std::vector<std::string>{"ListFilesRawFormat[LR] inside"});
    r = list({}, L"", confined, protocol_version, query);
    EXPECT_TRUE(r.logged.empty());
    // Listing asks the roots for reading, and only for reading.
    KyvdDocumentRoots readable;
    readable.add_root(Below((dir / "inside").wstring(), 1u << 1));
    r = list({L"inside"}, L"", ListServer(&readable));
    EXPECT_EQ(r.pushed, (std::vector<Pushed>{{"a", true}}));
}

TEST_F(ListServerTest, RejectionsComeBeforeARefusedOptionsTextOrAMissingFolder) {
    put(dir / "inside/a");
    put(dir / "outside/b");
    KyvdDocumentRoots roots;
    roots.add_root(Below((dir / "inside").wstring()));
    const ListServer confined(&roots);
    const std::wstring inside = (dir / "inside").wstring();
    const std::wstring outside = (dir / "outside").wstring();
    const Pushed rejection{"ls: cannot access '" + (dir / "outside").string() +
                               "' : Rejected by access control on document root configuration.",
                           true};
    struct Case {
        const char* what;
        std::vector<std::wstring> operands;
        const wchar_t* options;
        bool folder_missing;
        Reason reason;
        std::optional<std::uint16_t> exit_code;
        std::vector<Pushed> pushed;
    };
    const std::vector<Case> cases{
        {"refused options", {inside, outside}, L"/etc", false, Reason::worker_exception, std::nullopt, {rejection}},
        // Nothing is left to list, so neither the options nor the folder matter.
        {"refused options, nothing permitted", {outside}, L"/etc", false, Reason::none, 2, {rejection}},
        {"missing folder", {inside, outside}, L"", true, Reason::file_not_found, std::nullopt, {rejection}},
        {"missing folder, nothing permitted", {outside}, L"-l", true, Reason::none, 2, {rejection}},
        {"missing folder and no path", {}, L"", true, Reason::worker_exception, std::nullopt, {}},
    };
    for (const Case& c : cases) {
        folder = c.folder_missing ? dir / "gone" : dir;
        const Run r = list(c.operands, c.options, confined);
        EXPECT_EQ(r.pushed, c.pushed) << c.what;
        EXPECT_EQ(r.outcome.reason, code(c.reason)) << c.what;
        EXPECT_EQ(r.outcome.exit_code, c.exit_code) << c.what;
    }
}

TEST_F(ListServerTest, AFailedListingEndsOnlyOnceItsRejectionsHaveLeft) {
    put(dir / "inside/a");
    KyvdDocumentRoots roots;
    roots.add_root(Below((dir / "inside").wstring()));
    const ListServer confined(&roots);
    proto::BodyChain bodies;
    proto::TextBlockBody options;
    options.block.text = converter.encode_for_transfer(L"/etc");
    bodies.emplace_back(std::move(options));
    proto::KyvpSessionProperties props;
    props.peer_proto_ver = proto::protocol_version_current;
    // An abort that overtook the rejection would race with the take below, so the run is made a few times.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const Announcing listing(confined);
        proto::KyvpSessionOperationHandler op(1, props);
        server::KyvdTextServer serving(listing, op, converter,
                                       {.current_dir = dir.wstring(),
                                        .bodies = &bodies,
                                        .converter = &converter,
                                        .session_version = protocol_version},
                                       {(dir / "inside").wstring(), (dir / "outside").wstring()}, true,
                                       proto::protocol_version_current, {});
        serving.start();
        ASSERT_EQ(listing.produced.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
        // Like the session, take messages only while the operation is not aborted: an abort that overtook the
        // rejection would leave it untaken.
        std::vector<std::string> texts;
        for (int i = 0; i < 125 && !op.is_aborted(); ++i) {
            proto::Msg slots[9];
            serving.next_msgs(slots);
            if (slots[7]) {
                const auto* blocks = slots[7]->get<proto::msg::KyvpMultipleTextBlockMessage>();
                ASSERT_NE(blocks, nullptr);
                for (const auto& item : blocks->items)
                    texts.push_back(ivra::text::to_system(converter.decode_from_transfer(item.text.block.text)));
            }
            serving.wait_for_msgs(16'000);
        }
        EXPECT_EQ(texts, std::vector<std::string>{"ls: cannot access '" + (dir / "outside").string() +
                                                  "' : Rejected by access control on document root configuration."});
        EXPECT_TRUE(op.is_aborted());
        EXPECT_EQ(op.get_abort_code(), code(Reason::worker_exception));
        serving.finish();
        EXPECT_EQ(serving.result(), code(Reason::worker_exception));
    }
}

TEST_F(ListServerTest, ClientsBeforeVersion1_1GetNoExitCode) {
    put(dir / "a");
    struct Case {
        std::uint8_t version;
        std::optional<std::uint16_t> exit_code;
    };
    for (const Case& c : {Case{make_proto_ver(0, 1), std::nullopt}, Case{make_proto_ver(1, 0), std::nullopt},
                          Case{make_proto_ver(1, 1), 2}, Case{protocol_version, 2}}) {
        const Run r = list({L"missing"}, L"", server_operation(), c.version);
        EXPECT_EQ(r.outcome.exit_code, c.exit_code) << unsigned{c.version};
    }
}

TEST_F(ListServerTest, TheQueryRunsNothingAndOptionWordsMustBeOptions) {
    const Run q = list({L"missing"}, L"/etc", server_operation(), protocol_version, query);
    EXPECT_EQ(q.pushed, (std::vector<Pushed>{{"ls", false}}));
    EXPECT_EQ(q.outcome.exit_code, std::nullopt);
    struct Refused {
        const wchar_t* options;
        const wchar_t* logged;  // as the program's log shows it: a line end cannot start a line of its own
    };
    for (const Refused& c :
         {Refused{L"/etc", L"/etc"}, Refused{L"-l /etc", L"-l /etc"}, Refused{L"-- /etc", L"-- /etc"},
          Refused{L"-l --", L"-l --"}, Refused{L"-l\nFILE forged", L"-l?FILE forged"}}) {
        const kyv_test::LogCapture log(ivra::LogLevel::info);
        const Run r = list({L"."}, c.options);
        const std::string shown = ivra::text::to_system(c.logged);
        EXPECT_EQ(r.outcome.reason, code(Reason::worker_exception)) << shown;
        EXPECT_TRUE(r.pushed.empty());
        // The path was permitted before the options were refused.
        EXPECT_EQ(r.logged, std::vector<std::string>{"ListFilesRawFormat[LR] ."});
        EXPECT_EQ(log.lines(),
                  std::vector<std::wstring>{std::wstring(L"Refused options for listing files: ") + c.logged})
            << shown;
    }
    // A path that looks like an option is still a path.
    put(dir / "-l");
    const Run r = list({L"-l"}, L"-d");
    EXPECT_EQ(r.pushed, (std::vector<Pushed>{{"-l", true}}));
}

}  // namespace
}  // namespace kyv::ops::list
