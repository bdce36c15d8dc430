// Texts of one session to and from protocol strings: counted byte strings (at most 65535 bytes) in the encoding
// that the session agreed on for transport, chosen by its code page.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/bytes.h"
#include "runtime/charset.h"

namespace kyv {

class KyvdStringConverter {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::KyvdStringConverter";
    static constexpr std::size_t max_protocol_string = 0xFFFF;

    // Code pages 65001 (UTF8), 1200 (UTF16, little-endian), 12000 (UTF32, little-endian) and 1 (US-ASCII);
    // another: IvraIllegalArgumentException "The given code page on transport is invalid.".
    KyvdStringConverter(std::wstring_view host_encoding, std::uint16_t transfer_code_page);
    virtual ~KyvdStringConverter() = default;

    KyvdStringConverter(const KyvdStringConverter&) = default;
    KyvdStringConverter& operator=(const KyvdStringConverter&) = delete;

    // The text's bytes in the transfer encoding; more than 65535 of them: KyvdException, nothing is cut.
    virtual ivra::Bytes encode_for_transfer(std::wstring_view text) const;
    virtual std::wstring decode_from_transfer(ivra::ByteView bytes) const;

    const std::wstring& host_encoding() const noexcept { return host_encoding_; }
    const std::wstring& transfer_encoding() const noexcept { return transfer_encoding_; }
    const std::wstring& host_locale_name() const noexcept { return host_locale_name_; }
    const std::wstring& transfer_locale_name() const noexcept { return transfer_locale_name_; }

  private:
    std::wstring host_encoding_;
    std::wstring transfer_encoding_;
    std::wstring host_locale_name_;
    std::wstring transfer_locale_name_;
    ivra::string::CodePage transfer_page_;
};

}  // namespace kyv
