#include "cli/common/config_transfer.h"

#include <gtest/gtest.h>

namespace kyv {
namespace {

class Configuration : public KyvCLIClientConfigurationProperties {
  public:
    void set_key(const std::wstring& key, std::span<const std::wstring> values) override {
        set_common_key(key, values);
    }
};

// The TCP and secondary-channel tuning reaches the transfer programs' properties only: the common copy, which the
// remote operations make, leaves them at the library's defaults.
TEST(ConfigTransfer, TransportTuningIsCopiedOnlyWhereAsked) {
    Configuration config;
    config.keys.tcp_transport_congestion_control.assign(L"bbr");
    config.keys.tcp_transport_socket_send_buffer.assign(65536);
    config.keys.secondary_channel_concurrent_start_interval.assign(7);
    config.validate();

    const auto fresh = command::KyvTransferCommandProperties::create_inst();
    auto properties = command::KyvTransferCommandProperties::create_inst();
    copy_common_configuration(config, *properties, L"test");
    EXPECT_EQ(properties->settings.tcp_congestion_control, fresh->settings.tcp_congestion_control);
    EXPECT_EQ(properties->settings.tcp_send_buffer, fresh->settings.tcp_send_buffer);
    EXPECT_EQ(properties->settings.secondary_channel_start_interval, fresh->settings.secondary_channel_start_interval);
    EXPECT_EQ(properties->settings.zulk_target_throughput, 1'250'000'000u);  // the key as it stands

    copy_transport_tuning(config, *properties);
    EXPECT_EQ(properties->settings.tcp_congestion_control, L"bbr");
    EXPECT_EQ(properties->settings.tcp_send_buffer, 65536u);
    EXPECT_EQ(properties->settings.secondary_channel_start_interval, 7u);
}

}  // namespace
}  // namespace kyv
