/*
 * Checks what a client gives up when it meets a server of a lower protocol version, and when the
 * negotiation hook lets the handler build a Request. The first tests ask the intercepter directly
 * which features to drop for a version byte, with the node's mcd and varsk_compatible settings as
 * the other inputs. The last one sends a message through the hook and watches has_next_msg to see
 * whether the handler was used.
 */
#include "driver/transfer/session/transfer_negotiation.h"

#include <gtest/gtest.h>

#include "base/string_converter.h"
#include "driver/transfer/session/transfer_operation_handler.h"
#include "proto/session/peer_session.h"
#include "proto/session/session_properties.h"

namespace kyv::driver::transfer::session {
namespace {

using proto::PeerSession;
using proto::msg::KyvpMessage;

// Handler and intercepter are built from node, so its fields are filled first. The declaration
// order follows the dependence: the intercepter is destroyed before the handler, and both before
// node and props.
struct Fixture {
    proto::KyvpSessionProperties props;
    KyvnInitiatorTransferProperties node;
    std::unique_ptr<KyvdTransferSessionOperationHandler> handler;
    std::unique_ptr<KyvdtSessionNegotiationIntercepter> intercepter;
    explicit Fixture(std::int32_t mcd = 0, bool varsk = false) {
        node.dst_host = L"server";
        node.dst_path = L"/dst";
        node.src_paths = {L"/src"};
        node.mcd = mcd;
        node.transfer.varsk_compatible = varsk;
        handler = std::make_unique<KyvdTransferSessionOperationHandler>(false, props, node);
        intercepter = std::make_unique<KyvdtSessionNegotiationIntercepter>(*handler, node, false);
    }
};

TEST(TransferNegotiation, OlderServersLoseTheFeaturesTheyLack) {
    struct Case {
        std::uint8_t version;
        FeatureSet dropped;
    };
    // The lower the version, the longer the list: 2.2 loses only 28 to 30, 2.1 also 22 to 25, and
    // 1.4 also 16 to 21.
    const FeatureSet recent = {28, 29, 30};
    for (const Case& c : {
             Case{0x0C, {16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 28, 29, 30}},  // 1.4
             Case{0x11, {22, 23, 24, 25, 28, 29, 30}},                          // 2.1
             Case{0x12, recent},                                                // 2.2
             Case{0x19, {}},                                                    // 3.1
         }) {
        Fixture f;
        // Starts as true, so the check below proves that the call writes false when mcd is 0.
        bool single = true;
        EXPECT_EQ(f.intercepter->features_to_drop(c.version, single, {}), c.dropped) << int{c.version};
        EXPECT_FALSE(single);
    }
}

TEST(TransferNegotiation, ConnectionCountDecidesAboutBonding) {
    Fixture one(1);
    bool single = false;
    EXPECT_FALSE(one.intercepter->features_to_drop(0x19, single, {}).contains(16));
    EXPECT_TRUE(single);  // --mcd=1 asks for one connection even when bonding is there

    // With mcd 0, feature 16 is dropped for version 1.4. With two connections asked for, it stays
    // out of the dropped set and the user gets a notice instead.
    Fixture many(2);
    std::wstring notice;
    const FeatureSet dropped =
        many.intercepter->features_to_drop(0x0C, single, [&](const std::wstring& text) { notice = text; });
    EXPECT_FALSE(dropped.contains(16));
    EXPECT_EQ(notice,
              L"The server doesn't support a bonding of connections. Please use --mcd=1 or remove the option "
              L"to continue.");

    // The step lies between 0x10 and 0x11, and without varsk_compatible even 0x10 is not kept.
    EXPECT_TRUE(Fixture(0, true).intercepter->keeps_version(0x10));
    EXPECT_FALSE(Fixture(0, true).intercepter->keeps_version(0x11));
    EXPECT_FALSE(Fixture(0, false).intercepter->keeps_version(0x10));
}

TEST(TransferNegotiation, HooksReachTheHandlerOnlyWithTheOperationParameters) {
    Fixture f;
    f.props.peer_proto_ver = f.props.negotiated_proto_ver = 0x19;
    PeerSession peer(*f.handler, 0x19);
    const KyvdStringConverter converter(L"UTF-8", 65001);
    f.handler->set_string_converter(&converter);
    KyvpMessage request = KyvpMessage::create(proto::msg::KyvpRequestMessage{});
    f.intercepter->on_next_msg(f.props, 4, request, false);
    EXPECT_TRUE(f.handler->has_next_msg(2));  // nothing was built
    // The same message goes in again, now with the operation parameters: this call uses up the
    // handler's waiting Request and fills in the bodies.
    f.intercepter->on_next_msg(f.props, 4, request, true);
    EXPECT_FALSE(f.handler->has_next_msg(2));
    EXPECT_TRUE(request.get<proto::msg::KyvpRequestMessage>()->bodies.size() > 0);
}

}  // namespace
}  // namespace kyv::driver::transfer::session
