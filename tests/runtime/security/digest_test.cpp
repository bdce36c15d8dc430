#include "runtime/security/digest.h"

#include <gtest/gtest.h>

#include "runtime/security/exception.h"
#include "runtime/security/fixture.h"
#include "runtime/security/hash_wrapper.h"
#include "runtime/text.h"

namespace {

using kyv::test::bytes_of;
using kyv::test::hex;

struct Vector {
    const wchar_t* name;
    const char* input;
    const char* expected;
};

// Published values (digests of "abc", the check value of CRC-32, the hashes' reference values).
const Vector vectors[] = {
    {L"SHA-1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {L"SHA-256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {L"SHA3-256", "abc", "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
    {L"MD5", "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {L"MD4", "abc", "a448017aaf21d8525fc10ae87aa6729d"},
    {L"MD2", "abc", "da853b0d3f88d99b30283a69e6ded6bb"},
    {L"RIPEMD-128", "abc", "c14a12199c66e4ba84636b0f69144c77"},
    {L"RIPEMD-160", "abc", "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
    {L"RIPEMD-256", "abc", "afbd6e228b9d8cbbcef5ca2d03e6dba10ac0bc7dcbe4680e1e42d2e975459b65"},
    {L"RIPEMD-320", "abc", "de4c01b3054f8930a79d09ae738e92301e5a17085beffdc1b8d116713e74f82fa942d64cdbc4682d"},
    {L"Tiger", "abc", "2aab1484e8c158f2bfb8c5ff41b57a525129131c957b5f93"},
    {L"Whirlpool", "abc",
     "4e2448a4c6f486bb16b6562c73b4020bf3043e3a731bce721ae1b303d97e6d4c7181eebdb6c57e277d0e34957114cbd6c797fc9d95d8b582d"
     "2"
     "25292076d4eef5"},
    {L"XXH-32", "", "02cc5d05"},
    {L"XXH-64", "", "ef46db3751d8e999"},
    {L"XXH-3", "", "2d06800538d394c2"},
    {L"XXH-128", "", "99aa06d3014798d86001c324468d497f"},
    {L"MM-32", "", "00000000"},
    {L"MM-32", "hello", "248bfa47"},
    {L"MM-32", "The quick brown fox jumps over the lazy dog", "2e4ff723"},
    {L"MM-128", "hello", "cbd8a7b341bd9b025b1e906a48ae1d19"},
    {L"MM-128", "The quick brown fox jumps over the lazy dog", "e34bbc7bbc071b6c7a433ca9c49a9347"},
    {L"CRC32", "123456789", "cbf43926"},
    {L"Adler32", "Wikipedia", "11e60398"},
};

std::unique_ptr<ivra::IvraHashTransformation> by_name(std::wstring_view name) {
    if (ivra::IvraMessageDigest::is_supported_algorithm(name)) return ivra::IvraMessageDigest::get_instance(name);
    if (ivra::IvraNonCryptographicHash::is_supported_algorithm(name)) {
        return ivra::IvraNonCryptographicHash::get_instance(name);
    }
    return ivra::IvraChecksum::get_instance(name);
}

TEST(Digest, PublishedVectorsWholeAndInUnevenPieces) {
    for (const auto& v : vectors) {
        SCOPED_TRACE(testing::Message() << ivra::text::to_utf8(v.name) << " of \"" << v.input << "\"");
        auto h = by_name(v.name);
        h->update(bytes_of(v.input));
        EXPECT_EQ(hex(h->digest()), v.expected);

        // The same value when the bytes come one, two, three ... at a time, and the object starts over afterwards.
        std::string_view input(v.input);
        for (std::size_t at = 0, step = 1; at < input.size(); at += step, ++step) {
            h->update(bytes_of(input.substr(at, step)));
        }
        EXPECT_EQ(hex(h->digest()), v.expected);
    }
}

TEST(Digest, EveryAlgorithmStreamsAcrossBlockBoundaries) {
    std::string data(1000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
    for (const wchar_t* name : {L"SHA-512", L"SHA-512/256", L"SHA3-512", L"Tiger", L"Whirlpool", L"XXH-32", L"XXH-64",
                                L"XXH-3", L"XXH-128", L"MM-32", L"MM-128", L"CRC32", L"Adler32"}) {
        SCOPED_TRACE(ivra::text::to_utf8(name));
        auto whole = by_name(name), pieces = by_name(name);
        whole->update(bytes_of(data));
        for (std::size_t at = 0, step = 1; at < data.size(); at += step, step = step * 3 % 37 + 1) {
            pieces->update(bytes_of(std::string_view(data).substr(at, step)));
        }
        EXPECT_EQ(hex(whole->digest()), hex(pieces->digest()));
    }
}

TEST(Digest, NamesAreCaseInsensitiveAndFamiliesApart) {
    EXPECT_TRUE(ivra::IvraMessageDigest::is_supported_algorithm(L"sha-256"));
    EXPECT_EQ(ivra::IvraMessageDigest::get_instance(L"whirlpool")->get_algorithm(), L"Whirlpool");
    EXPECT_FALSE(ivra::IvraMessageDigest::is_supported_algorithm(L"XXH-3"));
    EXPECT_FALSE(ivra::IvraNonCryptographicHash::is_supported_algorithm(L"CRC32"));
    EXPECT_TRUE(ivra::IvraChecksum::is_supported_algorithm(L"adler32"));
    EXPECT_THROW(ivra::IvraMessageDigest::get_instance(L"SHA-257"), ivra::IvraUnknownAlgorithmException);
}

TEST(Digest, ShortBufferCarriesTheNeededLengthAndKeepsTheState) {
    auto md = ivra::IvraMessageDigest::get_instance(L"SHA-256");
    md->update(bytes_of("abc"));
    ivra::Bytes small(31);
    try {
        md->digest(small);
        FAIL() << "no exception";
    } catch (const ivra::IvraInsufficientBufferException& e) {
        EXPECT_EQ(e.needed(), 32u);
        EXPECT_EQ(e.message(), L"Insufficient buffer to save digest value.");
    }
    EXPECT_EQ(hex(md->digest()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(HashWrapper, ChecksumIsWrittenBigEndianInFourBytes) {
    auto w = kyv::security::KyvsHashManager::create_wrapper(L"CRC32");
    w->update(bytes_of("123456789"));
    ivra::Bytes out(8, 0xEE), three(3);
    EXPECT_EQ(w->digest(out), 4u);
    EXPECT_EQ(hex(ivra::ByteView(out).first(5)), "cbf43926ee");
    try {
        w->digest(three);
        FAIL() << "no exception";
    } catch (const ivra::IvraInsufficientBufferException& e) {
        EXPECT_EQ(e.needed(), 4u);
    }
}

TEST(HashWrapper, ManagerNamesAndWrapperFamilies) {
    using kyv::security::KyvsHashManager;
    EXPECT_NO_THROW(KyvsHashManager::create(L"", L"XXH-64"));
    EXPECT_NO_THROW(KyvsHashManager::create(L"RIPEMD-320", L"SHA-256"));
    EXPECT_THROW(KyvsHashManager::create(L"sha-256", L"XXH-64"), ivra::IvraIllegalArgumentException);
    EXPECT_THROW(KyvsHashManager::create(L"SHA3-256", L""), ivra::IvraIllegalArgumentException);

    EXPECT_EQ(KyvsHashManager::create_wrapper(L""), nullptr);
    EXPECT_EQ(KyvsHashManager::create_wrapper(L"Adler32")->get_length(), 4u);
    EXPECT_EQ(KyvsHashManager::create_wrapper(L"XXH-3")->get_length(), 8u);
    EXPECT_EQ(KyvsHashManager::create_wrapper(L"SHA-256")->get_length(), 32u);
    EXPECT_THROW(KyvsHashManager::create_wrapper(L"XXH-4"), ivra::IvraIllegalArgumentException);

    // A clone starts fresh: the original's fed bytes do not carry over.
    auto w = KyvsHashManager::create_wrapper(L"MM-128");
    w->update(bytes_of("ignored"));
    auto c = w->clone();
    c->update(bytes_of("hello"));
    ivra::Bytes out(16);
    c->digest(out);
    EXPECT_EQ(hex(out), "cbd8a7b341bd9b025b1e906a48ae1d19");
    EXPECT_THROW(kyv::util::KyvuHashWrapper::create(std::unique_ptr<ivra::IvraChecksum>{}), ivra::IvraStdException);
}

TEST(SecurityUtility, DigestHelpersAndRandom) {
    namespace u = kyv::security::utility;
    ivra::Bytes out31(31), out32(32);
    try {
        u::compute_digest(L"SHA-256", bytes_of("a"), out31);
        FAIL() << "no exception";
    } catch (const ivra::IvraInsufficientBufferException& e) {
        EXPECT_EQ(e.needed(), 32u);
    }
    EXPECT_EQ(u::compute_digest(L"SHA-256", bytes_of("a"), bytes_of("b"), bytes_of("c"), out32), 32u);
    EXPECT_EQ(hex(out32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_THROW(u::compute_digest(L"SHA-999", bytes_of("a"), out32), ivra::IvraRuntimeException);

    EXPECT_TRUE(u::verify_digest(L"SHA-256", bytes_of("ab"), bytes_of("c"), {}, out32));
    EXPECT_FALSE(u::verify_digest(L"SHA-256", bytes_of("abc"), {}, {}, ivra::ByteView(out32).first(31)));
    out32[5] ^= 1;
    EXPECT_FALSE(u::verify_digest(L"SHA-256", bytes_of("abc"), {}, {}, out32));

    ivra::Bytes six(6, 0xAA), eight(8, 0);
    EXPECT_THROW(u::generate_random(six), ivra::IvraIllegalArgumentException);
    EXPECT_EQ(six, ivra::Bytes(6, 0xAA));
    EXPECT_NO_THROW(u::generate_random({}));
    ivra::Bytes a(32), b(32);
    u::generate_random(a);
    u::generate_random(b);
    EXPECT_NE(a, b);
}

}  // namespace
