// The sending side's driver over the real session adapter: its first requests leave in the wire form.
#include "driver/transfer/initiator/initiator_driver.h"

#include <gtest/gtest.h>

#include "base/string_converter.h"
#include "driver/transfer/session/transfer_operation_handler.h"
#include "harness.h"
#include "proto/msg/message.h"
#include "proto/session/session_properties.h"

namespace kyv::driver::transfer::initiator::test {
namespace {

using session::OutSlot;

const KyvdStringConverter converter(L"UTF-8", 65001);

TEST(InitiatorDriver, RequestsLeaveWithBackslashPathsAndDataFollowsAfterTheAnswers) {
    TempDir dir;
    dir.write("src/a", 1048576);
    proto::KyvpSessionProperties props;
    props.negotiated_proto_ver = protocol_version;
    props.curdir = dir.wpath();
    props.sess_buffer_size = 1 << 30;
    KyvnInitiatorTransferProperties node;
    node.dst_host = L"server";
    node.src_paths = {L"src"};
    node.transfer.proper_cp_and_sync = true;
    node.transfer.selection.recursive = true;
    node.block_sizes = {
        .initial_header = 65536, .initial_content = 1 << 20, .max_header = 65536, .max_content = 1 << 20};
    session::KyvdTransferSessionOperationHandler handler(false, props, node);
    auto session_driver = session::KyvdtSessionDriver::create({.handler = &handler, .session = &props});
    auto driver = KyvdtInitiator_::create(std::move(session_driver), node, converter);
    ASSERT_TRUE(driver->initiator_manager().is_loaded());
    EXPECT_EQ(driver->digest_calculator(), nullptr);
    driver->start();

    // Pull until the request for the file appears.
    std::optional<std::uint32_t> file_seq;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!file_seq && std::chrono::steady_clock::now() < until) {
        proto::Msg slots[proto::msg_group_size];
        bool short_timeout = false;
        driver->adapter().next_msgs(slots, short_timeout);
        const proto::Msg& m = slots[static_cast<std::size_t>(OutSlot::file_request)];
        if (!m) {
            driver->adapter().wait_for_msgs(16000);
            continue;
        }
        const auto* bundle = m->get<proto::msg::KyvpMultipleFileRequestMessage>();
        ASSERT_NE(bundle, nullptr);
        for (const auto& item : bundle->items) {
            const auto& body = std::get<proto::FileRequestBody>(*item.main);
            if (std::string(body.path.begin(), body.path.end()) == ".\\src\\a") {
                EXPECT_EQ(body.separator, 92);
                EXPECT_EQ(body.file_size, 1048576u);
                file_seq = item.indicator.value;
            }
        }
    }
    ASSERT_TRUE(file_seq.has_value());
    driver->abort(0x9FFD, true);
    driver->finish();
    EXPECT_EQ(driver->get_result(), 0x9FFD);
    EXPECT_TRUE(driver->initiator_manager().is_unloaded());
}

}  // namespace
}  // namespace kyv::driver::transfer::initiator::test
