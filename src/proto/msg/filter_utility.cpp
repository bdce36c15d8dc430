/*
 * Turns the negotiated cipher suite and digest codes into transformation names, MAC names and key
 * lengths, and a compression code into a deflate level. The suite queries all go through one
 * lookup table, so an unknown suite is refused in the same way by each of them. The compression
 * code needs no table, as its level follows from the position of its one set bit. Nothing is kept
 * between calls.
 */
#include "proto/msg/filter_utility.h"

#include <bit>

#include "runtime/exception.h"

namespace kyv::proto::msg::filter {
namespace {

enum class Mode { cbc, ctr, gcm };
enum class Integrity { hmac, vmac, vmac64, tag };

struct Suite {
    Mode mode;
    Integrity integrity;
    std::size_t key_length;
};

Suite suite_of(std::uint8_t code) {
    // Gives the key length by the column that holds the code, or 0 when the row does not hold it.
    // Code 22 is second in its row, so it means CBC with HMAC and a 24-byte key.
    auto in = [&](std::uint8_t a, std::uint8_t b, std::uint8_t c) -> std::size_t {
        if (code == a) return 16;
        if (code == b) return 24;
        if (code == c) return 32;
        return 0;
    };
    struct Row {
        std::uint8_t a, b, c;
        Mode mode;
        Integrity integrity;
    };
    static constexpr Row rows[] = {
        {2, 4, 8, Mode::cbc, Integrity::hmac},      {21, 22, 23, Mode::cbc, Integrity::hmac},
        {25, 26, 27, Mode::cbc, Integrity::vmac},   {29, 30, 31, Mode::cbc, Integrity::vmac64},
        {37, 38, 39, Mode::ctr, Integrity::hmac},   {41, 42, 43, Mode::ctr, Integrity::vmac},
        {45, 46, 47, Mode::ctr, Integrity::vmac64}, {49, 50, 51, Mode::gcm, Integrity::tag},
    };
    for (const Row& row : rows) {
        if (const std::size_t length = in(row.a, row.b, row.c); length != 0) {
            return {row.mode, row.integrity, length};
        }
    }
    throw ivra::IvraIllegalArgumentException(
        std::wstring(KyvpMessageFilterUtility::owner),
        L"The given cipher suite is not supported (" + std::to_wstring(code) + L").");
}

}  // namespace

std::wstring KyvpMessageFilterUtility::get_transformation(std::uint8_t suite) {
    switch (suite_of(suite).mode) {
        case Mode::cbc:
            return L"AES/CBC/PKCS5Padding";
        case Mode::ctr:
            return L"AES/CTR/NoPadding";
        case Mode::gcm:
            break;
    }
    return L"AES/GCM/NoPadding";
}

std::wstring KyvpMessageFilterUtility::get_key_algorithm(std::uint8_t suite) {
    // Called only for its exception on an unknown code; the result is not needed.
    suite_of(suite);
    return L"AES";
}

std::size_t KyvpMessageFilterUtility::get_key_length(std::uint8_t suite) {
    return suite_of(suite).key_length;
}

std::wstring KyvpMessageFilterUtility::get_mac_algorithm(std::uint8_t suite, std::uint8_t digest) {
    // The VMAC suites return here, so the digest code matters to the HMAC suites alone.
    switch (suite_of(suite).integrity) {
        case Integrity::vmac:
            return L"VmacAES";
        case Integrity::vmac64:
            return L"VmacAES64";
        case Integrity::tag:
            throw ivra::IvraIllegalArgumentException(std::wstring(owner),
                                                     L"An authenticated cipher suite takes no MAC.");
        case Integrity::hmac:
            break;
    }
    switch (digest) {
        case 4:
            return L"HmacMD5";
        case 5:
            return L"HmacSHA1";
        case 6:
            return L"HmacSHA224";
        case 8:
            return L"HmacSHA384";
        case 9:
            return L"HmacSHA512";
        default:
            return L"HmacSHA256";
    }
}

int KyvpMessageFilterUtility::get_compression_level(std::uint16_t code) {
    // Zero has no set bit and is refused here; countr_zero would give 16 for it, and so a level of
    // 15.
    if (!std::has_single_bit(code) || code > 1024) {
        throw ivra::IvraIllegalArgumentException(
            std::wstring(owner), L"The given compression code is invalid (" + std::to_wstring(code) + L").");
    }
    // Code 64 is bit 6 and gives level 5.
    return std::countr_zero(code) - 1;
}

}  // namespace kyv::proto::msg::filter
