#include "runtime/security/cipher.h"

#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/gcm.h>
#include <gtest/gtest.h>

#include "runtime/security/exception.h"
#include "runtime/security/fixture.h"
#include "runtime/security/key.h"
#include "runtime/security/mac.h"
#include "runtime/security/zlib_stream.h"
#include "runtime/text.h"

namespace {

using ivra::CipherMode;
using kyv::test::bytes_of;
using kyv::test::hex;
using kyv::test::unhex;

// Runs the whole input through a filter in pieces of the given sizes (cycling), then do_final.
ivra::Bytes run_pieces(ivra::IvraStreamTransformationFilter& f, ivra::ByteView in, std::vector<std::size_t> sizes) {
    ivra::Bytes out(in.size() + 64);
    std::size_t written = 0, at = 0;
    for (std::size_t i = 0; at < in.size(); ++i) {
        std::size_t n = std::min(sizes[i % sizes.size()], in.size() - at);
        written += f.update(in.subspan(at, n), ivra::MutableByteView(out).subspan(written));
        at += n;
    }
    written += f.do_final(ivra::MutableByteView(out).subspan(written));
    out.resize(written);
    return out;
}

const auto nist_key = unhex("2b7e151628aed2a6abf7158809cf4f3c");
const auto nist_plain = unhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");

TEST(Cipher, AesPublishedVectorsInUnevenPieces) {
    ivra::IvraSecretKey key(nist_key);
    struct Case {
        const wchar_t* name;
        const char* iv;
        const char* expected_prefix;
        std::size_t length;
    };
    const Case cases[] = {
        {L"AES/CBC/PKCS5Padding", "000102030405060708090a0b0c0d0e0f",
         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2", 48},
        // The counter runs over the whole 128 bits: ...feff becomes ...ff00.
        {L"AES/CTR/NoPadding", "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
         "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff", 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(ivra::text::to_utf8(c.name));
        auto enc = ivra::IvraCipher::get_instance(c.name);
        for (auto sizes : {std::vector<std::size_t>{32}, {1}, {3, 17, 5}}) {
            enc->init(CipherMode::encrypt, key, unhex(c.iv));
            ivra::Bytes sealed = run_pieces(enc->filter(), nist_plain, sizes);
            ASSERT_EQ(sealed.size(), c.length);
            EXPECT_EQ(hex(sealed).substr(0, 64), c.expected_prefix);
            auto dec = ivra::IvraCipher::get_instance(c.name);
            dec->init(CipherMode::decrypt, key, unhex(c.iv));
            EXPECT_EQ(hex(run_pieces(dec->filter(), sealed, sizes)), hex(nist_plain));
        }
    }
}

TEST(Cipher, KeyScheduleIsKeptAndTheIvChanges) {
    ivra::IvraSecretKey key(unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"));
    auto once = ivra::IvraCipher::get_instance(L"AES/CTR/NoPadding");
    auto reused = ivra::IvraCipher::get_instance(L"AES/CTR/NoPadding");
    ivra::Bytes iv1(16, 1), iv2(16, 2);
    reused->init(CipherMode::encrypt, key, iv1);
    run_pieces(reused->filter(), nist_plain, {7});
    reused->init(CipherMode::encrypt, key, iv2);
    once->init(CipherMode::encrypt, key, iv2);
    EXPECT_EQ(hex(run_pieces(reused->filter(), nist_plain, {5})), hex(run_pieces(once->filter(), nist_plain, {32})));
}

TEST(Cipher, GcmAppendsAndChecksTheTag) {
    ivra::IvraSecretKey key(nist_key);
    ivra::Bytes iv(16, 7), aad = unhex("00112233445566778899aabbccddeeff");
    auto enc = ivra::IvraCipher::get_instance(L"AES/GCM/NoPadding");
    EXPECT_TRUE(enc->filter().is_authenticated());
    enc->init_with_parameters(CipherMode::encrypt, key, iv, aad);
    ivra::Bytes sealed = run_pieces(enc->filter(), nist_plain, {32});
    ASSERT_EQ(sealed.size(), nist_plain.size() + 16);
    enc->init_with_parameters(CipherMode::encrypt, key, iv, aad);
    EXPECT_EQ(hex(run_pieces(enc->filter(), nist_plain, {1, 4})), hex(sealed));

    auto dec = ivra::IvraCipher::get_instance(L"AES/GCM/NoPadding");
    dec->init_with_parameters(CipherMode::decrypt, key, iv, aad);
    EXPECT_EQ(hex(run_pieces(dec->filter(), sealed, {5, 11})), hex(nist_plain));

    ivra::Bytes tampered = sealed;
    tampered.back() ^= 1;
    dec->init_with_parameters(CipherMode::decrypt, key, iv, aad);
    EXPECT_THROW(run_pieces(dec->filter(), tampered, {48}), ivra::IvraAEADBadTagException);
    ivra::Bytes other_aad = aad;
    other_aad[0] ^= 1;
    dec->init_with_parameters(CipherMode::decrypt, key, iv, other_aad);
    EXPECT_THROW(run_pieces(dec->filter(), sealed, {48}), ivra::IvraAEADBadTagException);
}

TEST(Cipher, Failures) {
    ivra::IvraSecretKey key(nist_key);
    auto cbc = ivra::IvraCipher::get_instance(L"AES/CBC/PKCS5Padding");
    ivra::Bytes out(64), iv(16, 0);
    EXPECT_EQ(cbc->get_block_size(), 16u);
    try {
        cbc->update(nist_plain, out);
        FAIL() << "no exception";
    } catch (const ivra::IvraIllegalStateException& e) {
        EXPECT_EQ(e.message(), L"Cipher filter is not initialized.");
    }
    EXPECT_THROW(ivra::IvraCipher::get_instance(L"DES/CBC/PKCS5Padding"), ivra::IvraNoSuchAlgorithmException);
    EXPECT_THROW(cbc->init(CipherMode::encrypt, key, ivra::Bytes(8)), ivra::IvraShortBufferException);
    EXPECT_THROW(cbc->init_with_parameters(CipherMode::encrypt, key, iv, iv), ivra::IvraUnsupportedOperationException);
    cbc->init(CipherMode::encrypt, key, iv);
    ivra::Bytes small(15);
    EXPECT_THROW(cbc->update(nist_plain, small), ivra::IvraShortBufferException);
    // Nothing was consumed by the refused call.
    ivra::Bytes sealed = run_pieces(cbc->filter(), nist_plain, {32});
    EXPECT_EQ(sealed.size(), 48u);

    auto dec = ivra::IvraCipher::get_instance(L"AES/CBC/PKCS5Padding");
    dec->init(CipherMode::decrypt, ivra::IvraSecretKey(unhex("000102030405060708090a0b0c0d0e0f")), iv);
    EXPECT_THROW(run_pieces(dec->filter(), sealed, {48}), ivra::IvraBadPaddingException);
    dec->init(CipherMode::decrypt, key, iv);
    EXPECT_THROW(run_pieces(dec->filter(), ivra::ByteView(sealed).first(40), {40}),
                 ivra::IvraIllegalBlockSizeException);
}

// No published GCM vector has a 16-byte IV, so a second, independent implementation gives the expected bytes.
TEST(Cipher, GcmWithSixteenByteIvMatchesAnIndependentImplementation) {
    for (std::size_t key_length : {16u, 24u, 32u}) {
        SCOPED_TRACE(key_length);
        ivra::Bytes key_bytes(key_length), iv(16), aad(13), plain(45);
        for (std::size_t i = 0; i < key_bytes.size(); ++i) key_bytes[i] = static_cast<std::uint8_t>(i * 11 + 1);
        for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<std::uint8_t>(0xF0 - i * 3);
        for (std::size_t i = 0; i < aad.size(); ++i) aad[i] = static_cast<std::uint8_t>(i + 0x40);
        for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 29 + 7);

        CryptoPP::GCM<CryptoPP::AES>::Encryption reference;
        reference.SetKeyWithIV(key_bytes.data(), key_bytes.size(), iv.data(), iv.size());
        std::string expected;
        CryptoPP::AuthenticatedEncryptionFilter seal(reference, new CryptoPP::StringSink(expected), false, 16);
        seal.ChannelPut(CryptoPP::AAD_CHANNEL, aad.data(), aad.size());
        seal.ChannelMessageEnd(CryptoPP::AAD_CHANNEL);
        seal.ChannelPut(CryptoPP::DEFAULT_CHANNEL, plain.data(), plain.size());
        seal.ChannelMessageEnd(CryptoPP::DEFAULT_CHANNEL);
        ASSERT_EQ(expected.size(), plain.size() + 16);

        ivra::IvraSecretKey key(key_bytes);
        auto enc = ivra::IvraCipher::get_instance(L"AES/GCM/NoPadding");
        enc->init_with_parameters(CipherMode::encrypt, key, iv, aad);
        EXPECT_EQ(hex(run_pieces(enc->filter(), plain, {7, 1, 16})), hex(bytes_of(expected)));
        auto dec = ivra::IvraCipher::get_instance(L"AES/GCM/NoPadding");
        dec->init_with_parameters(CipherMode::decrypt, key, iv, aad);
        EXPECT_EQ(hex(run_pieces(dec->filter(), bytes_of(expected), {3, 20})), hex(plain));
    }
}

// A refused final output can be retried, and a failed message leaves nothing behind for the next one.
TEST(Cipher, CbcDecryptionRecoversFromAShortFinalBufferAndABadLength) {
    ivra::IvraSecretKey key(nist_key);
    ivra::Bytes iv(16, 9), plain = nist_plain;
    plain.resize(40, 0x33);
    auto enc = ivra::IvraCipher::get_instance(L"AES/CBC/PKCS5Padding");
    enc->init(CipherMode::encrypt, key, iv);
    ivra::Bytes sealed = run_pieces(enc->filter(), plain, {40});
    ASSERT_EQ(sealed.size(), 48u);

    auto dec = ivra::IvraCipher::get_instance(L"AES/CBC/PKCS5Padding");
    dec->init(CipherMode::decrypt, key, iv);
    ivra::Bytes out(48);
    std::size_t written = dec->update(sealed, out);
    EXPECT_EQ(written, 32u);
    ivra::Bytes four(4);
    EXPECT_THROW(dec->do_final(four), ivra::IvraShortBufferException);
    written += dec->do_final(ivra::MutableByteView(out).subspan(written));
    out.resize(written);
    EXPECT_EQ(hex(out), hex(plain));

    EXPECT_THROW(run_pieces(dec->filter(), ivra::ByteView(sealed).first(40), {40}),
                 ivra::IvraIllegalBlockSizeException);
    EXPECT_EQ(hex(run_pieces(dec->filter(), sealed, {5})), hex(plain));
}

TEST(Mac, PublishedVectorsAndReset) {
    struct Case {
        const wchar_t* name;
        std::string key;
        ivra::Bytes nonce;
        const char* message;
        const char* expected;
    };
    ivra::Bytes vmac_nonce(8, 0);
    for (char c : std::string("bcdefghi")) vmac_nonce.push_back(static_cast<std::uint8_t>(c));
    const Case cases[] = {
        {L"HmacSHA256",
         "Jefe",
         {},
         "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {L"HmacMD5", "Jefe", {}, "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
        {L"HmacSHA1", "Jefe", {}, "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {L"VmacAES", "abcdefghijklmnop", vmac_nonce, "abc", "4ee815a06a1d71edd36fc75d51188a42"},
        {L"VmacAES64", "abcdefghijklmnop", vmac_nonce, "abc", "2d376cf5b1813ce5"},
        {L"VmacAES", "abcdefghijklmnop", vmac_nonce, "", "472766c70f74ed23481d6d7de4e80dac"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(ivra::text::to_utf8(c.name) + " \"" + c.message + "\"");
        auto mac = ivra::IvraMac::get_instance(c.name);
        ivra::IvraSecretKey key(bytes_of(c.key), L"MAC");
        mac->init(key, c.nonce);
        ivra::Bytes out(mac->get_mac_length());
        std::string_view m(c.message);
        for (std::size_t at = 0, step = 1; at + 1 < m.size(); at += step, ++step) {
            mac->update(bytes_of(m.substr(at, std::min(step, m.size() - 1 - at))));
        }
        mac->do_final(m.empty() ? ivra::ByteView{} : bytes_of(m.substr(m.size() - 1)), out);
        EXPECT_EQ(hex(out), c.expected);
        // After do_final, and after a reset that drops fed bytes, the same key gives the same MAC again.
        mac->update(bytes_of("noise"));
        mac->reset();
        mac->init(key, c.nonce);
        mac->do_final(bytes_of(c.message), out);
        EXPECT_EQ(hex(out), c.expected);
    }
    EXPECT_THROW(ivra::IvraMac::get_instance(L"HmacSHA3"), ivra::IvraIllegalArgumentException);
    auto mac = ivra::IvraMac::get_instance(L"HmacSHA1");
    EXPECT_THROW(mac->update(bytes_of("x")), ivra::IvraIllegalStateException);
    ivra::Bytes short_out(19);
    mac->init(ivra::IvraSecretKey(bytes_of("k")));
    EXPECT_THROW(mac->do_final({}, short_out), ivra::IvraShortBufferException);
    EXPECT_EQ(ivra::IvraMac::get_instance(L"VmacAES64")->get_mac_length(), 8u);
}

TEST(Zlib, StreamsThroughSmallBuffersAndRefusesCorruptData) {
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i % 17) + "\n";
    auto deflater = ivra::IvraDeflater::create(6, 1000);
    EXPECT_THROW(ivra::IvraDeflater::create(10), ivra::IvraIllegalArgumentException);
    EXPECT_THROW(deflater->set_input(ivra::Bytes(1001)), ivra::IvraIllegalArgumentException);
    ivra::Bytes packed, chunk(37);
    for (std::size_t at = 0; at < text.size(); at += 1000) {
        deflater->set_input(bytes_of(std::string_view(text).substr(at, 1000)));
        while (!deflater->needs_input())
            packed.insert(packed.end(), chunk.begin(), chunk.begin() + deflater->deflate(chunk));
    }
    deflater->finish();
    EXPECT_THROW(deflater->set_input(bytes_of("x")), ivra::IvraIllegalStateException);
    while (!deflater->finished()) packed.insert(packed.end(), chunk.begin(), chunk.begin() + deflater->deflate(chunk));
    EXPECT_EQ(packed[0], 0x78);  // a zlib header
    EXPECT_LT(packed.size(), text.size() / 4);

    auto inflate_all = [](ivra::ByteView in) {
        auto inflater = ivra::IvraInflater::create();
        std::string out;
        ivra::Bytes buffer(100);
        for (std::size_t at = 0; at < in.size() && !inflater->finished(); at += 256) {
            inflater->set_input(in.subspan(at, std::min<std::size_t>(256, in.size() - at)));
            while (!inflater->needs_input() && !inflater->finished()) {
                std::size_t n = inflater->inflate(buffer);
                out.append(reinterpret_cast<const char*>(buffer.data()), n);
            }
        }
        EXPECT_TRUE(inflater->finished());
        return out;
    };
    EXPECT_EQ(inflate_all(packed), text);
    // The zlib stream of "hello" at the default level, from the reference implementation.
    EXPECT_EQ(inflate_all(unhex("789ccb48cdc9c90700062c0215")), "hello");
    auto small = ivra::IvraDeflater::create(-1);
    small->set_input(bytes_of("hello"));
    small->finish();
    ivra::Bytes hello(64);
    hello.resize(small->deflate(hello));
    EXPECT_TRUE(small->finished());
    EXPECT_EQ(hex(hello), "789ccb48cdc9c90700062c0215");
    ivra::Bytes corrupt = packed;
    corrupt[10] ^= 0xFF;
    corrupt[11] ^= 0xFF;
    EXPECT_THROW(inflate_all(corrupt), ivra::IvraDataFormatException);
}

}  // namespace

#include <fcntl.h>
#include <unistd.h>

#include "runtime/security/console_secret.h"

namespace {

TEST(Platform, HardwareFlagsAndConsoleWithoutTerminal) {
    auto flags = ivra::IvraStreamTransformationHardwareAvailability::create();
#if defined(__x86_64__)
    EXPECT_TRUE(flags.x86);
    EXPECT_FALSE(flags.arm || flags.arm_aes || flags.arm_sha2 || flags.arm_sha3 || flags.arm_sha512);
#endif
    // Standard input from a pipe is no terminal: -1, and the text is left as it was.
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    ASSERT_EQ(::write(pipe_ends[1], "secret\n", 7), 7);
    int saved = ::dup(STDIN_FILENO);
    ::dup2(pipe_ends[0], STDIN_FILENO);
    ivra::SecretText text(L"before");
    EXPECT_EQ(ivra::read_console_input_without_echo(text, 64), -1);
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    EXPECT_EQ(text.view(), L"before");
}

}  // namespace
