// The properties of a command. The settings themselves are the node's settings structs (driver/node_properties.h,
// driver/transfer/common/transfer_settings.h), filled here and copied into the node when the command is made;
// the classes below hold only what the library turns into node settings on the way: code lists that become method
// names, the transport code that becomes a transport word, the compatible-log inputs and the output file choice.
//
// Everything is a plain value: a copy is independent of its source. KyvTransferCommandProperties starts with the
// library's defaults, which differ from the zero values of the bare settings structs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "driver/node_properties.h"
#include "driver/transfer/common/transfer_settings.h"

namespace kyv {
namespace _prop {

using KyvEnvironmentVariableModifierProperty = KyvnEnvironmentVariableModifier;

// Where the output records of the local host go.
struct KyvHostProperties {
    bool default_output_off = false;  // the records do not go to the default output file "_kyv.out"
    std::wstring output_file_name;    // a file named by the caller (--kyv-out), truncated at the start

    void set_output_file(bool off, std::wstring name) {
        default_output_off = off;
        output_file_name = std::move(name);
    }
    bool operator==(const KyvHostProperties&) const = default;
};

enum class Transport : std::uint32_t { tcp = 1, zulk = 2, websocket = 3 };

// The session's choices that the library turns into words. Each list holds a code once, in order of preference:
// transport encodings 1 "UTF8", 2 "UTF16", 3 "UTF32", 4 "US-ASCII"; digests 0..12 and ciphers 0..21 as
// KyvCommandProperties::parse_digest and parse_cipher number them.
class KyvSessionProperties {
  public:
    static constexpr std::wstring_view class_name = L"kyv::_prop::KyvSessionProperties";

    Transport transport = Transport::tcp;

    // A code out of range: IvraIllegalArgumentException, the list unchanged. A code already held changes nothing.
    void add_transport_encoding(std::uint32_t code);
    void add_digest(std::uint32_t code);
    void add_cipher(std::uint32_t code);
    // True when the code was held.
    bool remove_digest(std::uint32_t code);
    void clear_transport_encodings() noexcept { transport_encodings_.clear(); }
    void clear_digests() noexcept { digests_.clear(); }
    void clear_ciphers() noexcept { ciphers_.clear(); }
    const std::vector<std::uint32_t>& transport_encodings() const noexcept { return transport_encodings_; }
    const std::vector<std::uint32_t>& digests() const noexcept { return digests_; }
    const std::vector<std::uint32_t>& ciphers() const noexcept { return ciphers_; }

    bool operator==(const KyvSessionProperties&) const = default;

  private:
    std::vector<std::uint32_t> transport_encodings_{1};
    std::vector<std::uint32_t> digests_{1, 2};
    std::vector<std::uint32_t> ciphers_{1, 2};
};

// The inputs of the compatible log; the verbosity, the output format and the log file are in
// TransferSettings::compatible.
struct KyvTransferProperties {
    bool quiet = false;
    std::wstring info;   // comma-separated info words
    std::wstring debug;  // comma-separated debug words
    bool human_readable = false;
    bool stats = false;
    bool progress = false;
    std::uint16_t tool_file_exclusion_count = 0;  // how often the tool's own files were excluded
    bool operator==(const KyvTransferProperties&) const = default;
};

}  // namespace _prop

namespace command {

// The properties of one transfer command.
class KyvTransferCommandProperties {
  public:
    static constexpr std::wstring_view class_name = L"kyv::command::KyvTransferCommandProperties";

    // The library's defaults (see reset_defaults).
    KyvTransferCommandProperties() { reset_defaults(); }
    static std::unique_ptr<KyvTransferCommandProperties> create_inst() {
        return std::make_unique<KyvTransferCommandProperties>();
    }
    std::unique_ptr<KyvTransferCommandProperties> clone() const {
        return std::make_unique<KyvTransferCommandProperties>(*this);
    }

    // Every setting back to the library's defaults: rates 100 Gbit/s, transport timeout 180 s, the server checks
    // and login methods on, host keys asked for, three password prompts, the UDP protocol's port 65520 and
    // buffers of 100 and 200 MiB, header and content compression at the default level, the agent asked, the
    // certificate name checked, block sizes 4 KiB / 512 KiB up to 10 / 100 MiB, 50 files a request, file locking,
    // a ".tmp" suffix, no stop time, copy ALLCOPY, overwrite FORCE, fail HALT.
    void reset_defaults();

    // Appends a filter rule in command-line order. An exclusion of the tool's own files adds the rules for
    // "_kyv.out", "_kyv.in", "_kyv.diag", "_kyv.statistics.*" the first time, those for ".kyv.out" ... the second,
    // and only logs the third time. A rule the parser refuses: its exception, nothing added.
    void add_filter_rule(const std::wstring& rule);

    KyvnInitiatorTransferProperties settings;  // what the node reads
    _prop::KyvHostProperties host;
    _prop::KyvSessionProperties session;
    _prop::KyvTransferProperties transfer;

    // Cipher and digest codes by name, without regard to case ("AES128/CBC/HMAC" and "AES128/CBC" are 2).
    // Unknown: IvraIllegalArgumentException, owner "kyv::command::KyvCommandProperties".
    static std::uint32_t parse_cipher(std::wstring_view name);
    static std::uint32_t parse_digest(std::wstring_view name);
    static std::wstring_view cipher_name(std::uint32_t code);  // empty for an unknown code
    static std::wstring_view digest_name(std::uint32_t code);
};

using KyvCommandProperties = KyvTransferCommandProperties;

}  // namespace command
}  // namespace kyv
