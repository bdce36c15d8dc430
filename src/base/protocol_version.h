// The protocol version byte (major in bits 7-3, minor in bits 2-0), the ranges of versions this system accepts from
// a peer, and the feature table: which optional protocol feature each version offers.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

namespace kyv {

// The version this system speaks: 3.1.
inline constexpr std::uint8_t protocol_version = 0x19;

constexpr unsigned proto_ver_major(std::uint8_t version) noexcept {
    return (version >> 3) & 0x1F;
}
constexpr unsigned proto_ver_minor(std::uint8_t version) noexcept {
    return version & 7;
}
constexpr std::uint8_t make_proto_ver(unsigned major, unsigned minor) noexcept {
    return static_cast<std::uint8_t>((major << 3) | (minor & 7));
}

// ---- version ranges ----------------------------------------------------------------------------------------------

// Tests a peer's version byte against the supported ranges: 0.0-0.1, 1.0-1.6, 2.0-2.2, 3.0-3.1.
class KyvpProtocolVersionManager {
  public:
    virtual ~KyvpProtocolVersionManager() = default;
    // The accepted-version word: the accepted byte in both halves (b * 257).
    virtual std::uint16_t negotiate(std::uint8_t version) const = 0;
    // Returns when the version is accepted.
    virtual void validate(std::uint8_t version) const = 0;
};

// A version outside every range: KyvpIncompatibleProtocolVersionException naming the manager.
class KyvpProtocolVersionServerManager : public KyvpProtocolVersionManager {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::proto::version::KyvpProtocolVersionServerManager";
    static std::unique_ptr<KyvpProtocolVersionManager> create();
    std::uint16_t negotiate(std::uint8_t version) const override { return select_version(version); }
    void validate(std::uint8_t version) const override { select_version(version); }
    std::uint16_t select_version(std::uint8_t version) const;
};

class KyvpProtocolVersionClientManager : public KyvpProtocolVersionManager {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::proto::version::KyvpProtocolVersionClientManager";
    static std::unique_ptr<KyvpProtocolVersionManager> create();
    std::uint16_t negotiate(std::uint8_t version) const override;
    void validate(std::uint8_t version) const override { check_version(version); }
    void check_version(std::uint8_t version) const;
};

// ---- features ----------------------------------------------------------------------------------------------------

// Optional protocol features, by their numbers on the wire.
enum class Feature : std::int32_t {
    no_more_messages_signal = 1,  // the end-of-messages signal; the session adapters ask for it
    trailing_requests = 2,        // operands that overflow the Request go in trailing Requests
    operation_options = 3,        // the OperationOptions body
    server_user_directories = 4,
    rejection_notice = 5,
    file_stat_records = 6,
    reserved_7 = 7,  // offered from 1.4 on; nothing asks for it
    application_attributes = 8,
    environment_modifiers = 9,
    sync_ex_options = 10,
    proper_copy_and_sync = 11,
    written_and_ack_notices = 12,
    file_abort_notice = 13,
    chunk_generator_abort_reason = 14,
    operation_module_control = 15,
    bonding = 16,
    application_io = 17,
    destination_list = 18,  // several targets in one DestinationList
    modified_protocol_version = 19,
    transfer_without_content = 20,
    ahead_listing = 21,
    symlink_keep_target_relative = 22,
    file_responder = 23,
    dereferenced_source = 24,
    no_dead_symlinks = 25,
    agent_authentication = 26,
    agent_capability = 27,
    application_isolation = 28,
    authentication_retry = 29,
    user_name_protection = 30,
};

inline constexpr std::int32_t feature_count = 30;

using FeatureSet = std::set<std::int32_t>;

// A pure function of its two arguments; any id outside 1 to 30 is never supported.
bool is_feature_supported(std::int32_t feature, std::uint8_t version) noexcept;
inline bool is_feature_supported(Feature feature, std::uint8_t version) noexcept {
    return is_feature_supported(static_cast<std::int32_t>(feature), version);
}

// True when every id of `wanted` is in `offered`.
bool feature_set_includes(const FeatureSet& offered, const FeatureSet& wanted);

struct VersionFeatures {
    std::uint8_t version;
    FeatureSet features;
};

// The feature set of each released version, from 0.1 to 3.1 (the order in which versions are chosen; it is not
// ordered by features). Built once for the process, under its own lock; read-only afterwards.
void build_version_feature_sets();
const std::vector<VersionFeatures>& version_feature_sets();
// Every feature, 1 to 30.
const FeatureSet& all_features();
// The first version of the ladder that offers every wanted feature; nothing when none does.
std::optional<std::uint8_t> lowest_version_offering(const FeatureSet& wanted);

}  // namespace kyv
