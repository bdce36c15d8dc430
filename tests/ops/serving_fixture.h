// The serving side of a remote operation driven by hand on real files: a fresh folder ("dir"), a document root
// confined to one folder, and a pipeline run that plays the client's part.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/document_roots.h"
#include "base/string_converter.h"
#include "ops/framework/op_messages.h"
#include "ops/framework/server/server_pipeline.h"
#include "proto/session/operation_handler.h"
#include "proto/session/session_properties.h"

namespace kyv::ops {

// A root that grants the access kinds of `kinds` (bit 1 << kind) below one folder; roots go together when their
// groups are equal.
class Below final : public KyvdDocumentRoot {
  public:
    explicit Below(std::wstring top, unsigned kinds = ~0u, int group = 0)
        : top_(std::move(top)), kinds_(kinds), group_(group) {}
    std::unique_ptr<KyvdDocumentRoot> clone() const override { return std::make_unique<Below>(top_, kinds_, group_); }
    bool contains(std::wstring_view path, std::uint16_t&) const override { return path.starts_with(top_); }
    bool grants(std::wstring_view file, int kind, std::wstring_view, bool) const override {
        return file.starts_with(top_) && (kinds_ & (1u << kind)) != 0;
    }
    bool is_compatible_with(const KyvdDocumentRoot& other) const override {
        return dynamic_cast<const Below&>(other).group_ == group_;
    }
    void apply(std::int64_t) override {}

  private:
    std::wstring top_;
    unsigned kinds_;
    int group_;
};

class ServingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "kyv-serving.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = std::filesystem::canonical(pattern);
        props.peer_proto_ver = proto::protocol_version_current;
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    static void put(const std::filesystem::path& file, const std::string& text = "x") {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }
    static std::string read(const std::filesystem::path& file) {
        std::ifstream in(file);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    // Collects the pipeline's result lines into `lines`; the pipeline reports from its threads.
    std::function<void(const std::wstring&)> reporter() {
        return [this](const std::wstring& line) {
            std::lock_guard lock(lines_mutex);
            lines.push_back(line);
        };
    }

    // Serves `setup`, answers every confirmation with `answer` (once `hold` confirmations came) and acknowledges
    // every result; a confirmation or a result with a reason is not answered. The items sent, in order; the
    // pipeline's result in `result`.
    std::vector<WireItem> serve(const server::ServerOperation& served, server::KyvdServerPipeline::Setup setup,
                                std::uint16_t answer = 0, std::size_t hold = 0) {
        proto::KyvpSessionOperationHandler op(1, props);
        lines.clear();
        setup.peer_version = proto::protocol_version_current;
        server::KyvdServerPipeline pipeline(served, op, converter, std::move(setup), reporter());
        pipeline.start();
        std::vector<WireItem> sent;
        std::vector<WireAnswer> answers;
        std::size_t confirmations = 0;
        for (int i = 0; i < 2000 && !pipeline.is_send_finished(); ++i) {
            proto::Msg slots[9];
            pipeline.next_msgs(slots);
            if (!slots[2]) {
                pipeline.wait_for_msgs(4000);
                continue;
            }
            for (const WireItem& w : read_file_request(*slots[2])) {
                sent.push_back(w);
                if (w.request_type == 1) ++confirmations;
                if (w.reason == 0) answers.push_back({w.file_number, w.request_type == 1 ? answer : std::uint16_t{0}});
            }
            if (!answers.empty() && confirmations >= hold) {
                pipeline.file_response_received(*make_file_response(answers));
                answers.clear();
            }
        }
        EXPECT_TRUE(pipeline.is_send_finished());
        pipeline.finish();
        result = pipeline.result();
        return sent;
    }

    // The items the pipeline sends, until `count` arrived; nothing is answered.
    static std::vector<WireItem> results(server::KyvdServerPipeline& pipeline, std::size_t count) {
        std::vector<WireItem> all;
        for (int i = 0; i < 1000 && all.size() < count; ++i) {
            proto::Msg slots[9];
            pipeline.next_msgs(slots);
            if (slots[2]) {
                for (auto& w : read_file_request(*slots[2])) all.push_back(w);
            } else {
                pipeline.wait_for_msgs(4000);
            }
        }
        return all;
    }
    // Takes what the pipeline sends until it has nothing left; false when it still had after a while.
    static bool drain(server::KyvdServerPipeline& pipeline) {
        for (int i = 0; i < 1000; ++i) {
            proto::Msg slots[9];
            pipeline.next_msgs(slots);
            if (pipeline.is_send_finished()) return true;
            pipeline.wait_for_msgs(4000);
        }
        return false;
    }

    std::filesystem::path dir;
    proto::KyvpSessionProperties props;
    KyvdStringConverter converter{L"UTF-8", 65001};
    std::vector<std::wstring> lines;
    std::mutex lines_mutex;  // guards `lines`
    std::uint16_t result = 0;
};

}  // namespace kyv::ops
