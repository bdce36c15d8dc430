/*
 * Checks which protocol version bytes are accepted and which features each version offers. A
 * version byte keeps the major number in its upper five bits and the minor in the lower three, so
 * 25 (0x19) is 3.1. The client and server managers validate and negotiate such bytes. Feature
 * support can be asked directly or read from a prebuilt ladder of versions, and the two must
 * agree.
 */
#include "base/protocol_version.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/exception.h"

namespace kyv {
namespace {

TEST(ProtocolVersion, RangesAcceptAndRefuse) {
    auto client = KyvpProtocolVersionClientManager::create();
    auto server = KyvpProtocolVersionServerManager::create();
    // A successful negotiation returns the byte in both halves of a 16-bit value: 0x19 * 257 =
    // 0x1919.
    for (std::uint8_t v : {0x00, 0x01, 0x08, 0x0E, 0x10, 0x12, 0x18, 0x19}) {
        EXPECT_NO_THROW(client->validate(v)) << int{v};
        EXPECT_EQ(client->negotiate(v), v * 257) << int{v};
        EXPECT_EQ(server->negotiate(v), v * 257) << int{v};
    }
    EXPECT_EQ(client->negotiate(protocol_version), 0x1919);
    // 0x02, 0x0F, 0x13 and 0x1A each lie one above an accepted byte, so they test the upper ends
    // of the ranges.
    for (std::uint8_t v : {0x02, 0x0F, 0x13, 0x1A, 0x20, 0xFF}) {
        EXPECT_THROW(client->validate(v), KyvpIncompatibleProtocolVersionException) << int{v};
        EXPECT_THROW(server->negotiate(v), KyvpIncompatibleProtocolVersionException) << int{v};
    }
    // No failure is recorded when nothing is thrown, since the loop above already requires 0x1A to
    // throw.
    try {
        client->validate(0x1A);
    } catch (const KyvpIncompatibleProtocolVersionException& e) {
        EXPECT_EQ(e.owner(), KyvpProtocolVersionClientManager::class_name);
        EXPECT_EQ(e.get_code(), Reason::none);
    }
}

TEST(ProtocolVersion, MajorAndMinor) {
    EXPECT_EQ(proto_ver_major(25), 3u);
    EXPECT_EQ(proto_ver_minor(25), 1u);
    EXPECT_EQ(proto_ver_major(0xFF), 31u);
    EXPECT_EQ(proto_ver_minor(0xFF), 7u);
}

// Support has gaps, so one minimum version per feature would not do: destination_list is present
// at 13 (1.5), absent at 16 (2.0) and back at 17 (2.1).
TEST(Features, SupportByVersion) {
    struct Case {
        Feature feature;
        std::uint8_t version;
        bool supported;
    } cases[] = {
        {Feature::operation_module_control, 1, true},
        {Feature::operation_module_control, 11, false},
        {Feature::operation_module_control, 12, true},
        {Feature::destination_list, 13, true},
        {Feature::destination_list, 16, false},
        {Feature::destination_list, 17, true},
        {Feature::application_isolation, 24, false},
        {Feature::application_isolation, 25, true},
        {Feature::application_isolation, 32, false},
        {Feature::authentication_retry, 25, true},
        {Feature::bonding, 14, false},
        {Feature::bonding, 16, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_feature_supported(c.feature, c.version), c.supported)
            << static_cast<int>(c.feature) << " at " << int{c.version};
    }
    // Ids 0 and 31 lie just outside the valid 1 to 30. The counter is an int because a
    // std::uint8_t would wrap after 255 and the loop would not end.
    for (int v = 0; v < 256; ++v) {
        EXPECT_FALSE(is_feature_supported(0, static_cast<std::uint8_t>(v)));
        EXPECT_FALSE(is_feature_supported(31, static_cast<std::uint8_t>(v)));
    }
}

TEST(Features, LadderAgreesWithTheTestAndChoosesVersions) {
    // Two threads build at once, which must still give one complete ladder; the join comes before
    // the ladder is read.
    std::thread other([] { build_version_feature_sets(); });
    build_version_feature_sets();
    other.join();
    const auto& ladder = version_feature_sets();
    ASSERT_EQ(ladder.size(), 11u);
    for (const VersionFeatures& step : ladder) {
        for (std::int32_t id = 0; id <= 31; ++id) {
            EXPECT_EQ(step.features.contains(id), is_feature_supported(id, step.version))
                << id << " at " << int{step.version};
        }
    }
    EXPECT_EQ(all_features().size(), 30u);
    EXPECT_EQ(lowest_version_offering({1, 2, 16}), make_proto_ver(2, 0));
    EXPECT_EQ(lowest_version_offering({13}), make_proto_ver(0, 1));
    // No features at all are met by the lowest step, 0.1, and an unknown id by no version.
    EXPECT_EQ(lowest_version_offering({}), make_proto_ver(0, 1));
    EXPECT_EQ(lowest_version_offering({18, 25}), make_proto_ver(1, 6));
    EXPECT_EQ(lowest_version_offering({28}), protocol_version);
    EXPECT_EQ(lowest_version_offering({31}), std::nullopt);
    EXPECT_TRUE(feature_set_includes({1, 2}, {}));
    EXPECT_FALSE(feature_set_includes({1, 2}, {3}));
}

}  // namespace
}  // namespace kyv
