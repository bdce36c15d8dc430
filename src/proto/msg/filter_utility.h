// The negotiated codes of message protection: cipher suite to transformation, key length and MAC; compression
// code to deflate level.
//
//   suites  2  4  8 | 21 22 23   AES/CBC/PKCS5Padding, 16/24/32-byte keys, HMAC by digest code
//          25 26 27              AES/CBC, "VmacAES"        29 30 31   AES/CBC, "VmacAES64"
//          37 38 39              AES/CTR, HMAC             41 42 43   AES/CTR, "VmacAES"    45 46 47  "VmacAES64"
//          49 50 51              AES/GCM/NoPadding, its tag and no MAC
//   digest  4 HmacMD5, 5 HmacSHA1, 6 HmacSHA224, 7 HmacSHA256, 8 HmacSHA384, 9 HmacSHA512, other HmacSHA256
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kyv::proto::msg::filter {

class KyvpMessageFilterUtility {
  public:
    static constexpr std::wstring_view owner = L"_kyv::proto::msg::filter::KyvpMessageFilterUtility";

    // Each raises IvraIllegalArgumentException for a code not in the table.
    static std::wstring get_transformation(std::uint8_t suite);
    static std::wstring get_key_algorithm(std::uint8_t suite);
    static std::size_t get_key_length(std::uint8_t suite);
    // Also raises it for the GCM suites, which take no MAC.
    static std::wstring get_mac_algorithm(std::uint8_t suite, std::uint8_t digest);
    // A code with exactly one of bits 0 to 10 set: 1 the zlib default (-1), 2 level 0, 4 level 1 ... 1024 level 9.
    static int get_compression_level(std::uint16_t code);
};

}  // namespace kyv::proto::msg::filter
