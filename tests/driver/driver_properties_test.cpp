#include "driver/driver_properties.h"

#include <gtest/gtest.h>

#include "driver/fakes.h"
#include "runtime/exception.h"
#include "runtime/log_capture.h"

namespace kyv {
namespace {

constexpr std::uint64_t MiB = 1024 * 1024;

std::size_t warnings(const kyv_test::LogCapture& log) {
    std::size_t n = 0;
    for (const auto& line : log.lines()) n += line.starts_with(L"Rounding the ") ? 1 : 0;
    return n;
}

TEST(DriverProperties, BlockSizesAreClampedToTheBufferAndToTheirMaximum) {
    struct Case {
        std::uint64_t buffer, initial_content, max_content, expect_initial, expect_max;
        std::size_t warnings;
    };
    const Case cases[] = {{1 * MiB, 4 * MiB, 2 * MiB, 1 * MiB, 1 * MiB, 2},
                          {8 * MiB, 4 * MiB, 2 * MiB, 2 * MiB, 2 * MiB, 1},
                          {8 * MiB, 1 * MiB, 2 * MiB, 1 * MiB, 2 * MiB, 0},
                          {8 * MiB, 0, 0, 0, 0, 0}};
    for (const auto& c : cases) {
        kyv_test::LogCapture log;
        kyv_test::FakeSessionDriver session;
        session.buffer_size = c.buffer;
        KyvnProperties node;
        node.block_sizes = {.initial_header = 4096,
                            .initial_content = c.initial_content,
                            .max_header = 8192,
                            .max_content = c.max_content};
        KyvdProperties props;
        props.setup(&session, node);
        EXPECT_EQ(props.block_sizes.initial_content, c.expect_initial);
        EXPECT_EQ(props.block_sizes.max_content, c.expect_max);
        EXPECT_EQ(props.block_sizes.initial_header, 4096u);
        EXPECT_EQ(warnings(log), c.warnings) << c.buffer << " " << c.initial_content;
    }
}

TEST(DriverProperties, SetupTakesTheNodeAndSessionValues) {
    kyv_test::FakeSessionDriver session;
    KyvnProperties node;
    node.max_num_files = 50;
    node.file_locking = {.enabled = true, .retries = 2, .retry_interval = 3};
    node.als = {.enabled = true, .prefix = L"p", .suffix_num = 3, .reject_ow_req = true};
    KyvdProperties props;
    EXPECT_THROW(props.setup(nullptr, node), ivra::IvraNullPointerException);
    props.setup(&session, node);
    EXPECT_EQ(props.max_num_files, 50u);
    EXPECT_TRUE(props.avail_interaction);
    EXPECT_EQ(props.file_locking, node.file_locking);
    EXPECT_TRUE(props.session_flag_a);
    EXPECT_EQ(props.als.prefix_num, 6u);
    EXPECT_EQ(props.als.suffix_num, 3u);
    EXPECT_TRUE(props.als.reject_ow_req);

    props.update_als({.enabled = false, .prefix_num = 0, .suffix_num = 0});
    EXPECT_EQ(props.als.prefix_num, 6u);
    EXPECT_TRUE(props.als.reject_ow_req);  // kept from the set-up
}

}  // namespace
}  // namespace kyv
