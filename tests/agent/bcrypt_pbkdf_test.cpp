#include "agent/bcrypt_pbkdf.h"

#include <gtest/gtest.h>

#include "agent/key_file_kdf.h"
#include "runtime/exception.h"
#include "runtime/security/fixture.h"

namespace {

using kyv::test::bytes_of;
using kyv::test::hex;

TEST(BcryptPbkdf, BlowfishStartsFromTheDigitsOfPi) {
    EXPECT_EQ(kyv::agent::blowfish_initial_word(0), 0x243F6A88u);     // P[0]
    EXPECT_EQ(kyv::agent::blowfish_initial_word(17), 0x8979FB1Bu);    // P[17]
    EXPECT_EQ(kyv::agent::blowfish_initial_word(18), 0xD1310BA6u);    // S-box 1, first word
    EXPECT_EQ(kyv::agent::blowfish_initial_word(1041), 0x3AC372E6u);  // S-box 4, last word
}

TEST(BcryptPbkdf, PublishedVector) {
    // "password", "salt", 4 rounds, 32 bytes: the reference value that other implementations test against.
    EXPECT_EQ(hex(kyv::agent::bcrypt_pbkdf(bytes_of("password"), bytes_of("salt"), 4, 32)),
              "5bbf0cc293587f1c3635555c27796598d47e579071bf427e9d8fbe842aba34d9");
}

TEST(BcryptPbkdf, SpreadsEveryBlockOverTheKeyAndRefusesBadParameters) {
    auto k48 = kyv::agent::bcrypt_pbkdf(bytes_of("pass"), bytes_of("salt"), 2, 48);
    auto k32 = kyv::agent::bcrypt_pbkdf(bytes_of("pass"), bytes_of("salt"), 2, 32);
    ASSERT_EQ(k48.size(), 48u);
    // With two output blocks the bytes interleave: the first key's bytes are not a prefix of the longer one.
    EXPECT_NE(hex(ivra::ByteView(k48).first(32)), hex(k32));
    EXPECT_NE(hex(k32), hex(kyv::agent::bcrypt_pbkdf(bytes_of("pasS"), bytes_of("salt"), 2, 32)));
    EXPECT_THROW(kyv::agent::bcrypt_pbkdf(bytes_of("p"), bytes_of("s"), 0, 32), ivra::IvraIllegalArgumentException);
    EXPECT_THROW(kyv::agent::bcrypt_pbkdf(bytes_of("p"), {}, 1, 32), ivra::IvraIllegalArgumentException);
}

TEST(KeyFileKdf, Argon2ReferenceValueAndLimits) {
    kyv::agent::Argon2Parameters p{kyv::agent::Argon2Flavour::argon2i, 65536, 2, 4, {}};
    std::string salt = "somesalt";
    p.salt.assign(salt.begin(), salt.end());
    EXPECT_EQ(hex(kyv::agent::argon2_derive(p, bytes_of("password"), 24)),
              "45d7ac72e76f242b20b77b9bf9bf9d5915894e669a24e6c6");
    auto absurd = p;
    absurd.memory_kib = 4000000000u;
    EXPECT_THROW(kyv::agent::argon2_derive(absurd, bytes_of("password"), 80), ivra::IvraIllegalArgumentException);
    absurd = p;
    absurd.passes = 1u << 30;
    EXPECT_THROW(kyv::agent::argon2_derive(absurd, bytes_of("password"), 80), ivra::IvraIllegalArgumentException);
}

TEST(KeyFileKdf, PuttyFormatTwoKeys) {
    // SHA-1(00000000 "x") || SHA-1(00000001 "x"), cut to 32 bytes; SHA-1("putty-private-key-file-mac-key" "x").
    auto key = kyv::agent::putty_v2_cipher_key(bytes_of("x"));
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(kyv::agent::putty_v2_mac_key({}).size(), 20u);
    EXPECT_NE(hex(kyv::agent::putty_v2_mac_key(bytes_of("x"))), hex(kyv::agent::putty_v2_mac_key({})));
}

}  // namespace
