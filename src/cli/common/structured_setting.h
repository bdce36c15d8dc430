// Small structured option values: the remote-operation-call target HOST[:PORT], the UDP transport's
// PORT:CONG:SNDBUF:RCVBUF:MSS and its separate tuning words, the multi-run PATH[:SWITCH], and the environment that
// the configuration test shows and the default port reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/common/setting.h"

namespace kyv {

struct KyvCLIRemoteOperationCallProperty {
    Setting<std::wstring> hostname;
    std::optional<Setting<std::uint16_t>> port;
    bool assigned = false;

    static KyvCLIRemoteOperationCallProperty create(std::wstring_view text);
    void parse(std::wstring_view text);
};

struct KyvCLIZulkProperty {
    Setting<std::wstring> cong_control;
    std::optional<Setting<std::uint16_t>> port;  // present only when made from the five-field text
    Setting<std::int64_t> sending_buffer_size = by_default<std::int64_t>(104857600);
    Setting<std::int64_t> receiving_buffer_size = by_default<std::int64_t>(209715200);
    Setting<std::int32_t> mss = by_default(-1);
    bool assigned = true;

    static KyvCLIZulkProperty create() { return {}; }
    static KyvCLIZulkProperty create_from_text(std::wstring_view text);
    void parse(std::wstring_view text);
    void set_cong_control(std::wstring_view text);
    void set_sending_buffer_size(std::wstring_view text);
    void set_receiving_buffer_size(std::wstring_view text);
    void set_mss(std::wstring_view text);

  private:
    void set_port(std::wstring_view text);
};

struct KyvCLIMultiRunProperty {
    Setting<std::wstring> record_path;
    Setting<std::wstring> output_switch;
    bool assigned = false;

    static KyvCLIMultiRunProperty create(std::wstring_view text);
    void parse(std::wstring_view text);
};

// An environment variable; an unset one reads as empty.
std::wstring environment_value(const char* name);

// "user:password@" in a proxy text becomes "user:********@", so that no report shows the password.
std::wstring mask_proxy_credentials(std::wstring_view proxy);

// The environment block of the configuration test; `level` 2 and more adds the protocol and port variables.
std::wstring environment_variables_text(int level);
void print_environment_variables(int level);

// True with the port when `variable`, or else KYV_PORT, holds the plain decimal text of 0 to 65535.
bool port_from_environment(const char* variable, std::uint16_t& port);

}  // namespace kyv
