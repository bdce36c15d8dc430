// The serving side of remove, driven by hand: the document roots decide what may be removed, and a refused entry
// says nothing of what lies outside them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "base/document_roots.h"
#include "base/string_converter.h"
#include "ops/framework/op_messages.h"
#include "ops/framework/server/server_pipeline.h"
#include "ops/remove/remove_operation.h"
#include "ops/remove/server/remove_server.h"
#include "proto/session/operation_handler.h"
#include "proto/session/session_properties.h"

namespace kyv::ops::remove {
namespace {

namespace fs = std::filesystem;

// A root that grants deleting below one folder, and nothing else.
class DeletingBelow final : public KyvdDocumentRoot {
  public:
    explicit DeletingBelow(std::wstring top) : top_(std::move(top)) {}
    std::unique_ptr<KyvdDocumentRoot> clone() const override { return std::make_unique<DeletingBelow>(top_); }
    bool contains(std::wstring_view path, std::uint16_t&) const override { return path.starts_with(top_); }
    bool grants(std::wstring_view file, int kind, std::wstring_view, bool) const override {
        return kind == 4 && file.starts_with(top_);
    }
    bool is_compatible_with(const KyvdDocumentRoot&) const override { return true; }
    void apply(std::int64_t) override {}

  private:
    std::wstring top_;
};

class RemoveServing : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kyv-rm.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        props.peer_proto_ver = proto::protocol_version_current;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    static void put(const fs::path& file) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "x";
    }

    // Serves `operand`, accepts every question and acknowledges every result; the items sent.
    std::vector<WireItem> serve(const fs::path& operand, std::uint32_t word, const RemoveServer& served) {
        proto::KyvpSessionOperationHandler op(1, props);
        lines.clear();
        server::KyvdServerPipeline pipeline(served, op, converter,
                                            {.operands = {operand.wstring()},
                                             .option_word = word,
                                             .current_dir = dir.wstring(),
                                             .peer_version = proto::protocol_version_current},
                                            [&](const std::wstring& line) { lines.push_back(line); });
        pipeline.start();
        std::vector<WireItem> sent;
        for (int i = 0; i < 2000 && !pipeline.is_send_finished(); ++i) {
            proto::Msg slots[9];
            pipeline.next_msgs(slots);
            if (!slots[2]) {
                pipeline.wait_for_msgs(4000);
                continue;
            }
            std::vector<WireAnswer> answers;
            for (const WireItem& w : read_file_request(*slots[2])) {
                sent.push_back(w);
                if (w.reason == 0) answers.push_back({w.file_number, 0});
            }
            if (!answers.empty()) pipeline.file_response_received(*make_file_response(answers));
        }
        EXPECT_TRUE(pipeline.is_send_finished());
        pipeline.finish();
        return sent;
    }

    fs::path dir;
    proto::KyvpSessionProperties props;
    KyvdStringConverter converter{L"UTF-8", 65001};
    std::vector<std::wstring> lines;
};

TEST_F(RemoveServing, TheRootsMustGrantDeletingEachEntryAndEachEmptiedDirectory) {
    put(dir / "in/a");
    put(dir / "out/b");
    put(dir / "in/link/b2");
    put(dir / "in/d/c");
    fs::remove_all(dir / "in/link");
    fs::create_directory_symlink(dir / "out", dir / "in/link");
    const std::wstring in = fs::weakly_canonical(dir / "in").wstring() + L"/";
    const std::wstring in_d = fs::weakly_canonical(dir / "in/d").wstring() + L"/";
    struct Case {
        fs::path operand;
        std::wstring top;
        std::uint32_t word;
        std::uint16_t reason;  // of the first item sent
        std::size_t lines;
    };
    const Case cases[] = {
        {dir / "out/b", in, 0, 0xAFFE, 0},
        {dir / "in/../out/b", in, 0, 0xAFFE, 0},  // outside once ".." is resolved
        {dir / "in/link/b", in, 0, 0xAFFE, 0},    // or the linked directory
        {dir / "in/a", in, 0, 0, 1},
        // The roots grant deleting what is below d, not d: its file goes, the emptied d stays.
        {dir / "in/d", in_d, recursive, 0, 1},
    };
    for (const Case& c : cases) {
        KyvdDocumentRoots roots;
        roots.add_root(DeletingBelow(c.top));
        const RemoveServer confined(&roots);
        const auto sent = serve(c.operand, c.word, confined);
        ASSERT_FALSE(sent.empty()) << c.operand;
        EXPECT_EQ(sent.front().reason, c.reason) << c.operand;
        // A refusal by the roots writes no line, and its question says nothing of what is there.
        EXPECT_EQ(lines.size(), c.lines) << c.operand;
        if (c.reason != 0) {
            EXPECT_EQ(sent.size(), 1u) << c.operand;
        }
    }
    EXPECT_TRUE(fs::exists(dir / "out/b"));
    EXPECT_FALSE(fs::exists(dir / "in/a"));
    EXPECT_FALSE(fs::exists(dir / "in/d/c"));
    EXPECT_TRUE(fs::is_directory(dir / "in/d"));
    // Without roots the same server removes the directory it empties.
    put(dir / "in/d/c");
    serve(dir / "in/d", recursive, RemoveServer());
    EXPECT_FALSE(fs::exists(dir / "in/d"));
}

}  // namespace
}  // namespace kyv::ops::remove
