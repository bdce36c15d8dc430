/*
 * Decides which peer protocol versions are accepted and which optional features a version offers.
 * Both managers pass the version byte through one range check, which throws on refusal, so an
 * accepted word is formed only for a version that passed. Feature support is stated twice, as
 * conditions in a switch and as cumulative sets in a ladder built on first use under a mutex. The
 * two must agree, so a change to a feature's versions belongs in both.
 */
#include "base/protocol_version.h"

#include <array>
#include <mutex>
#include <string>

#include "base/exception.h"

namespace kyv {

namespace {

// Each entry: low byte major << 3 | lowest minor, high byte major << 3 | highest minor. The server's half and the
// client's half are the same.
constexpr std::array<std::uint16_t, 4> supported_ranges{0x0100, 0x0E08, 0x1210, 0x1918};

// Whether one of the ranges accepts the version; an entry whose two bytes name different majors is refused.
void check_ranges(std::uint8_t version, std::wstring_view owner) {
    // For 0x0E this gives major 1, minor 6; entry 0x0E08 spans 0x08 (1.0) to 0x0E (1.6), so it is
    // accepted. 0x17 (2.7) lies above 2.2, matches no entry and reaches the final throw.
    unsigned major = version >> 3u;
    unsigned minor = version & 7u;
    for (std::uint16_t entry : supported_ranges) {
        unsigned low = entry & 0xFFu;
        unsigned high = entry >> 8u;
        if (major != (low >> 3u)) continue;
        if (major != (high >> 3u)) throw ivra::IvraIllegalArgumentException(std::wstring(owner));
        if ((low & 7u) <= minor && minor <= (high & 7u)) return;
    }
    throw KyvpIncompatibleProtocolVersionException(std::wstring(owner));
}

// Multiplying by 257 repeats the byte: 0x19 becomes 0x1919. Even 0xFF gives 0xFFFF, so the cast
// loses nothing.
constexpr std::uint16_t accepted_word(std::uint8_t version) {
    return static_cast<std::uint16_t>(version * 257u);
}

}  // namespace

std::unique_ptr<KyvpProtocolVersionManager> KyvpProtocolVersionServerManager::create() {
    return std::make_unique<KyvpProtocolVersionServerManager>();
}

std::uint16_t KyvpProtocolVersionServerManager::select_version(std::uint8_t version) const {
    check_ranges(version, class_name);
    return accepted_word(version);
}

std::unique_ptr<KyvpProtocolVersionManager> KyvpProtocolVersionClientManager::create() {
    return std::make_unique<KyvpProtocolVersionClientManager>();
}

std::uint16_t KyvpProtocolVersionClientManager::negotiate(std::uint8_t version) const {
    check_version(version);
    return accepted_word(version);
}

void KyvpProtocolVersionClientManager::check_version(std::uint8_t version) const {
    check_ranges(version, class_name);
}

bool is_feature_supported(std::int32_t feature, std::uint8_t version) noexcept {
    unsigned M = version >> 3u;
    unsigned m = version & 7u;
    switch (feature) {
        case 1:
        case 2:
        case 3:
        case 4:
            return M >= 2 || (M == 1 && m >= 2);
        case 5:
            return M >= 2 || (M == 1 && m >= 3);
        case 6:
        case 7:
        case 8:
        case 9:
        case 10:
        case 11:
        case 12:
        case 14:
            return M >= 2 || (M == 1 && m >= 4);
        case 13:
        // Not monotonic: 0.1 offers these two, 1.0 to 1.3 do not, and 1.4 offers them again.
        case 15:
            return M >= 2 || (M == 1 && m >= 4) || (M == 0 && m >= 1);
        case 16:
        case 17:
            return M >= 2;
        case 18:
        case 19:
        case 20:
        case 21:
            // Minors count within their major here: 1.5 has these features, yet the higher 2.0
            // lacks them.
            return M >= 3 || (M == 2 && m >= 1) || (M == 1 && m >= 5);
        case 22:
        case 23:
        case 24:
        case 25:
            return M >= 3 || (M == 2 && m >= 2) || (M == 1 && m >= 6);
        case 26:
        case 27:
            return M >= 3;
        // A zero minor lacks them even above major 3.
        case 28:
        case 29:
        case 30:
            return M >= 3 && m >= 1;
        default:
            return false;
    }
}

// An empty `wanted` is included in any set, even an empty one.
bool feature_set_includes(const FeatureSet& offered, const FeatureSet& wanted) {
    for (std::int32_t id : wanted) {
        if (!offered.contains(id)) return false;
    }
    return true;
}

namespace {

std::mutex ladder_mutex;
bool ladder_built = false;
std::vector<VersionFeatures> ladder;
FeatureSet every_feature;

// Works on its own copy of `base`, so the earlier step stays unchanged; both ends of the id range
// are inserted.
FeatureSet plus(FeatureSet base, std::int32_t first, std::int32_t last) {
    for (std::int32_t id = first; id <= last; ++id) base.insert(id);
    return base;
}

}  // namespace

void build_version_feature_sets() {
    std::lock_guard lock(ladder_mutex);
    if (ladder_built) return;
    every_feature = plus({}, 1, feature_count);
    FeatureSet v0_1{13, 15};
    FeatureSet v1_2 = plus({}, 1, 4);
    FeatureSet v1_3 = plus(v1_2, 5, 5);
    FeatureSet v1_4 = plus(v1_3, 6, 15);
    FeatureSet v1_5 = plus(v1_4, 18, 21);
    FeatureSet v1_6 = plus(v1_5, 22, 25);
    // Starts again from 1.4, not 1.6, because 2.0 lacks 18 to 25; 2.1 and 2.2 add them back.
    FeatureSet v2_0 = plus(v1_4, 16, 17);
    FeatureSet v2_1 = plus(v2_0, 18, 21);
    FeatureSet v2_2 = plus(v2_1, 22, 25);
    FeatureSet v3_0 = plus(v2_2, 26, 27);
    FeatureSet v3_1 = plus(v3_0, 28, 30);
    ladder = {
        {make_proto_ver(0, 1), v0_1}, {make_proto_ver(1, 2), v1_2}, {make_proto_ver(1, 3), v1_3},
        {make_proto_ver(1, 4), v1_4}, {make_proto_ver(1, 5), v1_5}, {make_proto_ver(1, 6), v1_6},
        {make_proto_ver(2, 0), v2_0}, {make_proto_ver(2, 1), v2_1}, {make_proto_ver(2, 2), v2_2},
        {make_proto_ver(3, 0), v3_0}, {make_proto_ver(3, 1), v3_1},
    };
    // Set last, so an exception during the build leaves the flag false and the next call builds
    // again.
    ladder_built = true;
}

const std::vector<VersionFeatures>& version_feature_sets() {
    build_version_feature_sets();
    // The reference is used after the lock is released, which holds only because nothing changes
    // the ladder once it is built.
    return ladder;
}

const FeatureSet& all_features() {
    build_version_feature_sets();
    return every_feature;
}

std::optional<std::uint8_t> lowest_version_offering(const FeatureSet& wanted) {
    // The first match in ladder order wins: {18} gives 1.5, {16, 18} gives 2.1, and an empty set
    // gives 0.1. An id outside 1 to 30 matches no step.
    for (const VersionFeatures& step : version_feature_sets()) {
        if (feature_set_includes(step.features, wanted)) return step.version;
    }
    return std::nullopt;
}

}  // namespace kyv
