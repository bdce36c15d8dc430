// Reads arbitrary bytes as a configuration file of a program whose only own key is Include, validates, and prints
// the key report; the first line is also applied as a --config-option text. Errors are recorded, never thrown.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cli/common/configuration.h"
#include "cli/common/setting.h"
#include "fuzz/input_file.h"
#include "runtime/exception.h"
#include "runtime/text.h"

namespace {

class FuzzConfiguration : public kyv::KyvCLIClientConfigurationProperties {
  public:
    void set_key(const std::wstring& key, std::span<const std::wstring> values) override {
        if (set_common_key(key, values)) return;
        if (ivra::text::iequals_ascii(key, L"Include")) return include(values);
        throw kyv::KyvCLIPropertyException(KYV_PROP_OWNER(L"KyvCLIClientConfigurationProperties"), 52);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::wstring path = kyv::fuzz::input_file(data, size, "conf");
    FuzzConfiguration file;
    file.load_config_file(path, false, true);
    file.validate();
    file.print_text(3);
    file.error_text();

    const std::string bytes(reinterpret_cast<const char*>(data), size);
    FuzzConfiguration option;
    option.apply_config_option(ivra::text::from_utf8(bytes.substr(0, bytes.find('\n'))));
    option.validate();
    return 0;
}
