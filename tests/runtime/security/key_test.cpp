#include "runtime/security/key.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>

#include "agent/key_file_kdf.h"
#include "runtime/security/cipher.h"
#include "runtime/security/exception.h"
#include "runtime/security/fixture.h"
#include "runtime/security/mac.h"
#include "runtime/security/signature.h"
#include "runtime/security/text_credential.h"
#include "runtime/text.h"
#include "runtime/wire.h"

namespace {

using kyv::test::bytes_of;
using kyv::test::hex;
using kyv::test::read_file;
using kyv::test::run;
using kyv::test::write_file;

const ivra::SecretText pass(L"s3cret pass");
const ivra::SecretText none;

std::unique_ptr<ivra::IvraPrivateKey> load_private(const std::string& text, const ivra::SecretText& phrase) {
    auto spec = ivra::IvraPKCS8EncodedKeySpec::from_text_encoded(text, phrase);
    for (const wchar_t* algorithm : {L"RSA", L"EC", L"Ed25519", L"EdDSA"}) {
        try {
            return ivra::IvraKeyFactory::get_instance(algorithm)->generate_private(spec);
        } catch (const ivra::IvraInvalidKeySpecException&) {
        }
    }
    ADD_FAILURE() << "no factory takes the key";
    return nullptr;
}

std::unique_ptr<ivra::IvraPublicKey> load_public(const std::string& text) {
    auto spec = ivra::IvraX509EncodedKeySpec::from_text_encoded(text);
    for (const wchar_t* algorithm : {L"RSA", L"EC", L"Ed25519", L"EdDSA"}) {
        try {
            return ivra::IvraKeyFactory::get_instance(algorithm)->generate_public(spec);
        } catch (const ivra::IvraInvalidKeySpecException&) {
        }
    }
    ADD_FAILURE() << "no factory takes the key";
    return nullptr;
}

const wchar_t* signature_for(const ivra::IvraKey& key) {
    if (key.get_algorithm() == L"RSA") return L"SHA256WithRSA";
    if (key.get_algorithm() == L"EC") return L"SHA384WithECDSA";
    return key.get_algorithm() == L"EdDSA" ? L"EdDSA" : L"Ed25519";  // Ed448 signs under EdDSA
}

ivra::Bytes sign(const ivra::IvraPrivateKey& key, std::string_view message) {
    auto s = ivra::IvraSignature::get_instance(signature_for(key));
    s->init_sign(key);
    s->update(bytes_of(message.substr(0, 3)));
    s->update(bytes_of(message.substr(3)));
    return s->sign();
}

bool verify(const ivra::IvraPublicKey& key, std::string_view message, ivra::ByteView signature) {
    auto s = ivra::IvraSignature::get_instance(signature_for(key));
    s->init_verify(key);
    s->update(bytes_of(message));
    return s->verify(signature);
}

class Keys : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!kyv::test::have_tool("openssl") || !kyv::test::have_tool("ssh-keygen")) return;
        dir_ = new kyv::test::TempDir;
        const auto& d = *dir_;
        std::string p = "'" + ivra::text::to_utf8(pass.view()) + "'";
        ok_ = run("cd " + d.path().string() +
                  " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa8.pem"
                  " && openssl rsa -in rsa8.pem -traditional -out rsa1.pem"
                  " && openssl rsa -in rsa8.pem -traditional -aes256 -passout pass:" +
                  p +
                  " -out rsa1e.pem"
                  " && openssl pkcs8 -topk8 -in rsa8.pem -v2 aes-256-cbc -passout pass:" +
                  p +
                  " -out rsa8e.pem"
                  " && openssl pkey -in rsa8.pem -pubout -out rsa.pub.pem"
                  " && openssl rsa -in rsa8.pem -RSAPublicKey_out -out rsa.pkcs1.pem"
                  " && openssl ecparam -name secp384r1 -genkey -noout -out ec1.pem"
                  " && openssl ec -in ec1.pem -aes128 -passout pass:" +
                  p +
                  " -out ec1e.pem"
                  " && openssl pkcs8 -topk8 -nocrypt -in ec1.pem -out ec8.pem"
                  " && openssl pkey -in ec1.pem -pubout -out ec.pub.pem"
                  " && openssl genpkey -algorithm ed25519 -out ed8.pem"
                  " && openssl pkey -in ed8.pem -pubout -out ed.pub.pem"
                  " && openssl genpkey -algorithm ed448 -out ed448.pem"
                  " && openssl pkey -in ed448.pem -pubout -out ed448.pub.pem"
                  " && ssh-keygen -q -t ed25519 -N '' -C plain -f ssh_ed"
                  " && ssh-keygen -q -t ecdsa -b 384 -N " +
                  p +
                  " -C enc -f ssh_ec"
                  " && ssh-keygen -q -t rsa -b 2048 -N " +
                  p +
                  " -C enc -f ssh_rsa"
                  " && ssh-keygen -e -f ssh_ed.pub > ssh_ed.rfc4716");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        if (dir_ == nullptr) GTEST_SKIP() << "openssl or ssh-keygen is not installed";
        ASSERT_TRUE(ok_) << "generating the key fixtures failed";
    }
    static std::string file(const std::string& name) { return read_file(*dir_ / name); }
    static inline kyv::test::TempDir* dir_ = nullptr;
    static inline bool ok_ = false;
};

TEST_F(Keys, ToolMadeKeysLoadSignAndVerify) {
    struct Case {
        const char* private_file;
        const ivra::SecretText* phrase;
        const char* public_file;
        const wchar_t* algorithm;
    };
    const Case cases[] = {
        {"rsa8.pem", &none, "rsa.pub.pem", L"RSA"},      {"rsa1.pem", &none, "rsa.pkcs1.pem", L"RSA"},
        {"rsa8e.pem", &pass, "rsa.pub.pem", L"RSA"},     {"rsa1e.pem", &pass, "rsa.pub.pem", L"RSA"},
        {"ec1.pem", &none, "ec.pub.pem", L"EC"},         {"ec1e.pem", &pass, "ec.pub.pem", L"EC"},
        {"ec8.pem", &none, "ec.pub.pem", L"EC"},         {"ed8.pem", &none, "ed.pub.pem", L"Ed25519"},
        {"ed448.pem", &none, "ed448.pub.pem", L"EdDSA"}, {"ssh_ed", &none, "ssh_ed.pub", L"Ed25519"},
        {"ssh_ed", &none, "ssh_ed.rfc4716", L"Ed25519"}, {"ssh_ec", &pass, "ssh_ec.pub", L"EC"},
        {"ssh_rsa", &pass, "ssh_rsa.pub", L"RSA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.private_file) + " with " + c.public_file);
        auto key = load_private(file(c.private_file), *c.phrase);
        auto pub = load_public(file(c.public_file));
        ASSERT_TRUE(key && pub);
        EXPECT_EQ(key->get_algorithm(), c.algorithm);
        EXPECT_EQ(key->get_format(), L"PKCS#8");
        EXPECT_EQ(pub->get_format(), L"X.509");
        ivra::Bytes signature = sign(*key, "the message");
        EXPECT_TRUE(verify(*pub, "the message", signature));
        EXPECT_FALSE(verify(*pub, "the messagE", signature));
        if (key->get_algorithm() == L"EC") {
            EXPECT_EQ(signature.size(), 96u);  // r and s of P-384
        }
        // The private key's public half is the public file's key.
        EXPECT_EQ(hex(key->rfc4253_blob()), hex(pub->rfc4253_blob()));
    }
}

TEST_F(Keys, SignaturesVerifyWithTheToolAndBlobsMatchSshKeygen) {
    auto rsa = load_private(file("rsa8.pem"), none);
    auto ed = load_private(file("ed8.pem"), none);
    write_file(*dir_ / "msg", "signed by us");
    auto rsa_signature = sign(*rsa, "signed by us"), ed_signature = sign(*ed, "signed by us");
    write_file(*dir_ / "rsa.sig", std::string(rsa_signature.begin(), rsa_signature.end()));
    write_file(*dir_ / "ed.sig", std::string(ed_signature.begin(), ed_signature.end()));
    std::string d = dir_->path().string();
    EXPECT_TRUE(run("cd " + d + " && openssl dgst -sha256 -verify rsa.pub.pem -signature rsa.sig msg"));
    EXPECT_TRUE(run("cd " + d + " && openssl pkeyutl -verify -pubin -inkey ed.pub.pem -rawin -in msg -sigfile ed.sig"));

    // The RFC 4253 blob of a private key file equals the one in ssh-keygen's public line.
    for (const char* name : {"ssh_ed", "ssh_ec", "ssh_rsa"}) {
        std::string line = file(std::string(name) + ".pub");
        auto from_public = ivra::IvraRFC4253EncodedKeySpec::from_text_encoded(line);
        auto from_private = ivra::IvraRFC4253EncodedKeySpec::from_text_encoded(file(name), pass);
        EXPECT_EQ(hex(from_private.blob), hex(from_public.blob)) << name;
        // The public part is in the clear: no pass phrase is needed for it.
        EXPECT_EQ(hex(ivra::IvraRFC4253EncodedKeySpec::from_text_encoded(file(name)).blob), hex(from_public.blob))
            << name;
        std::string type = line.substr(0, line.find(' '));
        EXPECT_EQ(ivra::text::to_utf8(ivra::IvraRFC4253EncodedKeySpec::get_algorithm_of_blob(from_public.blob)),
                  type == "ssh-rsa"       ? "RSA"
                  : type == "ssh-ed25519" ? "Ed25519"
                                          : "EC");
    }
}

TEST_F(Keys, WrongPassPhraseTruncatedFilesAndAbsurdRoundsAreClearErrors) {
    for (const char* name : {"rsa1e.pem", "rsa8e.pem", "ec1e.pem", "ssh_ec", "ssh_rsa"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(load_private(file(name), ivra::SecretText(L"wrong")), ivra::IvraInvalidKeySpecException);
        EXPECT_THROW(load_private(file(name), none), ivra::IvraInvalidKeySpecException);
    }
    for (const char* name : {"rsa8.pem", "ssh_ed", "ssh_rsa"}) {
        std::string text = file(name);
        EXPECT_THROW(load_private(text.substr(0, text.size() / 2), pass), ivra::IvraInvalidKeySpecException) << name;
    }
    // A key line whose type is not followed by a space is damaged, not a fault of the reader.
    for (const char* line : {"ecdsa-sha2-nistp521", "ecdsa-sha2-nistp521\t\tAAAA", "ecdsa-sha2-nistp256x"}) {
        EXPECT_THROW(ivra::IvraX509EncodedKeySpec::from_text_encoded(line), ivra::IvraInvalidKeySpecException) << line;
    }
    EXPECT_THROW(ivra::IvraPKCS8EncodedKeySpec::from_text_encoded(file("rsa.pub.pem"), none),
                 ivra::IvraIllegalArgumentException);
    EXPECT_THROW(ivra::IvraKeyFactory::get_instance(L"DSA"), ivra::IvraNoSuchAlgorithmException);
    EXPECT_THROW(ivra::IvraKeyFactory::get_instance(L"EC")->generate_private(
                     ivra::IvraPKCS8EncodedKeySpec::from_text_encoded(file("rsa8.pem"), none)),
                 ivra::IvraInvalidKeySpecException);

    // An encrypted PKCS #8 key asking for 2^31 - 1 PBKDF2 iterations is refused at once.
    {
        unsigned char salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        X509_ALGOR* pbe2 = PKCS5_pbe2_set_iv(EVP_aes_256_cbc(), INT_MAX, salt, 8, nullptr, NID_hmacWithSHA256);
        ASSERT_TRUE(pbe2);
        unsigned char* algorithm = nullptr;
        int n = i2d_X509_ALGOR(pbe2, &algorithm);
        X509_ALGOR_free(pbe2);
        // SEQUENCE { algorithm, OCTET STRING of 32 bytes }
        ivra::Bytes der(algorithm, algorithm + n);
        const std::uint8_t head[] = {0x30, 0x81, static_cast<std::uint8_t>(n + 34)};
        der.insert(der.begin(), std::begin(head), std::end(head));
        OPENSSL_free(algorithm);
        der.insert(der.end(), {0x04, 0x20});
        der.resize(der.size() + 32, 0);
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio(bio, "ENCRYPTED PRIVATE KEY", "", der.data(), static_cast<long>(der.size()));
        char* pem = nullptr;
        long size = BIO_get_mem_data(bio, &pem);
        std::string text(pem, static_cast<std::size_t>(size));
        BIO_free(bio);
        try {
            load_private(text, pass);
            FAIL() << "no exception";
        } catch (const ivra::IvraInvalidKeySpecException& e) {
            EXPECT_NE(e.message().find(L"absurd"), std::wstring::npos);
        }
    }

    // An OpenSSH file whose bcrypt rounds are 2^32 - 1 is refused at once.
    std::string text = file("ssh_ec");
    std::string begin = "-----BEGIN OPENSSH PRIVATE KEY-----\n", end = "-----END OPENSSH PRIVATE KEY-----";
    std::string body = text.substr(begin.size(), text.find(end) - begin.size());
    std::erase(body, '\n');
    ivra::Bytes raw((body.size() / 4) * 3);
    raw.resize(static_cast<std::size_t>(EVP_DecodeBlock(raw.data(), reinterpret_cast<const unsigned char*>(body.data()),
                                                        static_cast<int>(body.size()))));
    ivra::WireReader in(raw);
    in.skip(15);
    in.sized32();
    in.sized32();
    in.u32();
    std::size_t salt = in.u32();
    std::size_t rounds_at = in.position() + salt;
    for (int i = 0; i < 4; ++i) raw[rounds_at + i] = 0xFF;
    std::string encoded(raw.size() * 2, '\0');
    encoded.resize(static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), raw.data(), static_cast<int>(raw.size()))));
    try {
        load_private(begin + encoded + "\n" + end + "\n", pass);
        FAIL() << "no exception";
    } catch (const ivra::IvraInvalidKeySpecException& e) {
        EXPECT_NE(e.message().find(L"absurd"), std::wstring::npos);
    }
}

// PuTTY key files are made here, from keys loaded above, following the file format.
std::string putty_file(const ivra::IvraPrivateKey& key, int version, bool encrypted, const ivra::SecretText& phrase,
                       std::uint32_t argon2_memory = 8192) {
    EVP_PKEY* k = key.handle();
    ivra::Bytes public_blob = key.rfc4253_blob(), private_blob;
    ivra::WireWriter priv(private_blob);
    std::string algorithm = key.get_algorithm() == L"RSA"  ? "ssh-rsa"
                            : key.get_algorithm() == L"EC" ? "ecdsa-sha2-nistp384"
                                                           : "ssh-ed25519";
    auto mpint = [&](const char* name) {
        BIGNUM* v = nullptr;
        EVP_PKEY_get_bn_param(k, name, &v);
        ivra::Bytes bytes(static_cast<std::size_t>(BN_num_bytes(v)));
        BN_bn2bin(v, bytes.data());
        BN_free(v);
        if (!bytes.empty() && (bytes[0] & 0x80)) bytes.insert(bytes.begin(), 0);
        priv.sized32(bytes);
    };
    if (algorithm == "ssh-rsa") {
        mpint(OSSL_PKEY_PARAM_RSA_D);
        mpint(OSSL_PKEY_PARAM_RSA_FACTOR1);
        mpint(OSSL_PKEY_PARAM_RSA_FACTOR2);
        mpint(OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    } else if (algorithm.starts_with("ecdsa")) {
        mpint(OSSL_PKEY_PARAM_PRIV_KEY);
    } else {
        ivra::Bytes seed(32);
        std::size_t n = 32;
        EVP_PKEY_get_raw_private_key(k, seed.data(), &n);
        priv.sized32(seed);
    }
    std::string encryption = encrypted ? "aes256-cbc" : "none";
    ivra::SecureBytes phrase_bytes = ivra::pass_phrase_bytes(phrase);
    ivra::SecureBytes cipher_key, iv(16, 0), mac_key;
    std::string kdf_lines;
    if (encrypted) {
        while (private_blob.size() % 16 != 0) private_blob.push_back(0x5A);
        if (version == 2) {
            cipher_key = kyv::agent::putty_v2_cipher_key(phrase_bytes);
        } else {
            kyv::agent::Argon2Parameters p{kyv::agent::Argon2Flavour::argon2id, 8192, 2, 1,
                                           kyv::test::unhex("0011223344556677")};
            auto derived = kyv::agent::argon2_derive(p, phrase_bytes, 80);
            cipher_key.assign(derived.begin(), derived.begin() + 32);
            iv.assign(derived.begin() + 32, derived.begin() + 48);
            mac_key.assign(derived.begin() + 48, derived.end());
            kdf_lines = "Key-Derivation: Argon2id\nArgon2-Memory: " + std::to_string(argon2_memory) +
                        "\nArgon2-Passes: 2\nArgon2-Parallelism: 1\nArgon2-Salt: 0011223344556677\n";
        }
    }
    if (version == 2)
        mac_key = kyv::agent::putty_v2_mac_key(encrypted ? ivra::ByteView(phrase_bytes) : ivra::ByteView{});
    ivra::Bytes mac_data;
    ivra::WireWriter(mac_data)
        .sized32(bytes_of(algorithm))
        .sized32(bytes_of(encryption))
        .sized32(bytes_of("comment"))
        .sized32(public_blob)
        .sized32(private_blob);
    auto mac = ivra::IvraMac::get_instance(version == 2 ? L"HmacSHA1" : L"HmacSHA256");
    mac->init(ivra::IvraSecretKey(mac_key, L"MAC"));
    ivra::Bytes mac_value(mac->get_mac_length());
    mac->do_final(mac_data, mac_value);

    ivra::Bytes sealed = private_blob;
    if (encrypted) {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int n = 0;
        EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, cipher_key.data(), iv.data());
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_EncryptUpdate(ctx, sealed.data(), &n, private_blob.data(), static_cast<int>(private_blob.size()));
        EVP_CIPHER_CTX_free(ctx);
    }
    auto lines = [](ivra::ByteView data) {
        std::string b64(data.size() * 2 + 4, '\0');
        b64.resize(static_cast<std::size_t>(
            EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), data.data(), static_cast<int>(data.size()))));
        std::string out;
        std::size_t count = 0;
        for (std::size_t i = 0; i < b64.size(); i += 64, ++count) out += b64.substr(i, 64) + "\n";
        return std::to_string(count) + "\n" + out;
    };
    return "PuTTY-User-Key-File-" + std::to_string(version) + ": " + algorithm + "\nEncryption: " + encryption +
           "\nComment: comment\nPublic-Lines: " + lines(public_blob) + kdf_lines + "Private-Lines: " + lines(sealed) +
           "Private-MAC: " + hex(mac_value) + "\n";
}

TEST_F(Keys, PuttyFilesOfBothFormatsLoadAndCheckTheirMac) {
    for (const char* source : {"rsa8.pem", "ec8.pem", "ed8.pem"}) {
        auto key = load_private(file(source), none);
        for (int version : {2, 3}) {
            for (bool encrypted : {false, true}) {
                SCOPED_TRACE(testing::Message() << source << " format " << version << (encrypted ? " encrypted" : ""));
                std::string text = putty_file(*key, version, encrypted, pass);
                // A blank line at the end is no damage.
                auto loaded = load_private(text + "\r\n", encrypted ? pass : none);
                ASSERT_TRUE(loaded);
                EXPECT_EQ(hex(loaded->encoded()), hex(key->encoded()));
                // The public part is read without the pass phrase.
                EXPECT_EQ(hex(ivra::IvraRFC4253EncodedKeySpec::from_text_encoded(text).blob), hex(key->rfc4253_blob()));
                if (encrypted) {
                    EXPECT_THROW(load_private(text, ivra::SecretText(L"wrong")), ivra::IvraInvalidKeySpecException);
                } else {
                    std::string tampered = text;
                    tampered[tampered.find("Comment: comment") + 9] = 'C';
                    EXPECT_THROW(load_private(tampered, none), ivra::IvraInvalidKeySpecException);
                }
                EXPECT_THROW(load_private(text.substr(0, text.size() - 60), pass), ivra::IvraInvalidKeySpecException);
            }
        }
    }
    auto ed = load_private(file("ed8.pem"), none);
    try {
        load_private(putty_file(*ed, 3, true, pass, 4000000000u), pass);
        FAIL() << "no exception";
    } catch (const ivra::IvraInvalidKeySpecException& e) {
        EXPECT_NE(e.message().find(L"absurd"), std::wstring::npos);
    }
}

// Ed448 keys made by puttygen, in both PuTTY formats and in OpenSSH's, plain and encrypted.
TEST(PuttygenKeys, Ed448FilesOfEachFormatLoadAndSign) {
    if (!kyv::test::have_tool("puttygen")) GTEST_SKIP() << "puttygen is not installed";
    kyv::test::TempDir dir;
    write_file(dir / "phrase", ivra::text::to_utf8(pass.view()));
    const std::string made = "cd " + dir.path().string() +
                             " && puttygen -t ed448 -C plain --new-passphrase /dev/null -o plain3.ppk"
                             " && puttygen plain3.ppk -O public-openssh -o plain.pub"
                             " && puttygen plain3.ppk -C plain --new-passphrase /dev/null --ppk-param version=2"
                             " -O private -o plain2.ppk"
                             " && puttygen plain3.ppk -C enc --new-passphrase phrase --ppk-param version=2"
                             " -O private -o enc2.ppk"
                             " && puttygen plain3.ppk -C enc --new-passphrase phrase"
                             " --ppk-param kdf=argon2id,memory=8192,passes=2 -O private -o enc3.ppk"
                             " && puttygen plain3.ppk -O private-openssh-new -o plain.openssh"
                             " && puttygen plain3.ppk -C enc --new-passphrase phrase -O private-openssh-new"
                             " -o enc.openssh";
    ASSERT_TRUE(run(made)) << made;

    // The public line's blob: "ssh-ed448", then the 57-byte key.
    std::string line = read_file(dir / "plain.pub");
    std::string b64 = line.substr(line.find(' ') + 1);
    b64 = b64.substr(0, b64.find_first_of(" \n"));
    ivra::Bytes expected(b64.size());
    expected.resize(static_cast<std::size_t>(EVP_DecodeBlock(
        expected.data(), reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()))));
    while (!expected.empty() && expected.back() == 0 && expected.size() > 4 + 9 + 4 + 57) expected.pop_back();
    ASSERT_EQ(expected.size(), 4u + 9 + 4 + 57);

    for (const char* name : {"plain3.ppk", "plain2.ppk", "enc2.ppk", "enc3.ppk", "plain.openssh", "enc.openssh"}) {
        SCOPED_TRACE(name);
        std::string text = read_file(dir / name);
        const bool encrypted = std::string_view(name).starts_with("enc");
        auto key = load_private(text, encrypted ? pass : none);
        ASSERT_TRUE(key);
        EXPECT_EQ(key->get_algorithm(), L"EdDSA");
        EXPECT_EQ(hex(key->rfc4253_blob()), hex(expected));
        EXPECT_EQ(hex(ivra::IvraRFC4253EncodedKeySpec::from_text_encoded(text).blob), hex(expected));
        auto pub = key->public_key();
        ivra::Bytes signature = sign(*key, "the message");
        EXPECT_EQ(signature.size(), 114u);
        EXPECT_TRUE(verify(*pub, "the message", signature));
        EXPECT_FALSE(verify(*pub, "the messagE", signature));
        if (encrypted) {
            EXPECT_THROW(load_private(text, ivra::SecretText(L"wrong")), ivra::IvraInvalidKeySpecException);
        }
    }
}

TEST_F(Keys, RsaPkcs1EncryptionRoundTrip) {
    auto key = load_private(file("rsa8.pem"), none);
    auto pub = key->public_key();
    auto enc = ivra::IvraCipher::get_instance(L"RSA/ECB/PKCS1Padding");
    enc->init(ivra::CipherMode::encrypt, *pub);
    ivra::Bytes sealed(256), opened(256);
    EXPECT_EQ(enc->update(bytes_of("session key"), sealed), 0u);
    EXPECT_EQ(enc->do_final(sealed), 256u);
    auto dec = ivra::IvraCipher::get_instance(L"RSA/ECB/PKCS1Padding");
    dec->init(ivra::CipherMode::decrypt, *key);
    dec->update(sealed, {});
    opened.resize(dec->do_final(opened));
    EXPECT_EQ(std::string(opened.begin(), opened.end()), "session key");
    EXPECT_THROW(dec->init(ivra::CipherMode::decrypt, *pub), ivra::IvraInvalidKeyException);
    EXPECT_THROW(enc->init(ivra::CipherMode::encrypt, ivra::IvraSecretKey(bytes_of("0123456789abcdef"))),
                 ivra::IvraInvalidKeyException);
}

TEST_F(Keys, TextCredentialsAreRecognisedLineByLine) {
    struct Case {
        const char* file;
        ivra::CredentialKind kind;
        std::size_t lines;  // lines fed until complete
    };
    std::string rsa8 = file("rsa8.pem");
    const Case cases[] = {
        {"rsa8.pem", ivra::CredentialKind::private_key, 0},
        {"rsa1.pem", ivra::CredentialKind::rsa_private_key, 0},
        {"ec1e.pem", ivra::CredentialKind::ec_private_key, 0},
        {"ssh_ed", ivra::CredentialKind::openssh_private_key, 0},
        {"ssh_ed.rfc4716", ivra::CredentialKind::ssh2_public_key, 0},
        {"ssh_ed.pub", ivra::CredentialKind::openssh_public_key, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::string text = file(c.file);
        std::vector<std::wstring> lines;
        for (std::size_t at = 0; at < text.size();) {
            std::size_t eol = text.find('\n', at);
            lines.push_back(ivra::text::from_utf8(text.substr(at, eol - at)));
            at = eol + 1;
        }
        bool complete = false;
        auto credential = ivra::IvraPKITextEncodedCredential::create(lines[0], pass, complete);
        ASSERT_TRUE(credential);
        EXPECT_EQ(credential->raw().kind, c.kind);
        std::size_t fed = 1;
        while (!complete && fed < lines.size()) complete = credential->add_line(lines[fed++]);
        EXPECT_TRUE(complete);
        EXPECT_EQ(fed, lines.size());
        EXPECT_EQ(credential->raw().text, text);
    }
    bool complete = true;
    EXPECT_EQ(ivra::IvraPKITextEncodedCredential::create(L"# a comment", none, complete), nullptr);
    EXPECT_FALSE(complete);
    EXPECT_TRUE(ivra::IvraPKITextEncodedCredential::create(L"-----begin certificate-----", none, complete));

    // PEM output: the RSA public key kind writes PKCS #1, which loads back to the same key.
    auto pub = load_public(file("rsa.pub.pem"));
    std::string pem = ivra::pki::to_text_encoded(ivra::CredentialKind::rsa_public_key, true, true, pub->encoded());
    EXPECT_EQ(pem, file("rsa.pkcs1.pem"));
    EXPECT_EQ(ivra::pki::to_text_encoded(ivra::CredentialKind::public_key, true, true, pub->encoded()),
              file("rsa.pub.pem"));
    std::string bare = ivra::pki::to_text_encoded(ivra::CredentialKind::public_key, false, false, pub->encoded());
    EXPECT_EQ(bare.find('\n'), std::string::npos);
    EXPECT_EQ(ivra::pki::get_rsa_modulus_bits(*pub), 2048);
    EXPECT_EQ(ivra::pki::get_ecurve_size(*load_public(file("ec.pub.pem"))), 384);
}

}  // namespace

#include <openssl/ui.h>

#include "runtime/security/certificate.h"

namespace {

int prompts = 0;

// PEM headers that claim encryption make the library ask for a pass phrase; ours must never let it ask the user.
TEST(NoPrompt, EncryptedPemHeadersNeverReachTheConsole) {
    UI_METHOD* probe = UI_create_method("probe");
    UI_method_set_reader(probe, [](UI*, UI_STRING*) {
        ++prompts;
        return 0;
    });
    const UI_METHOD* saved = UI_get_default_method();
    UI_set_default_method(probe);
    auto pem = [](const std::string& label) {
        return "-----BEGIN " + label +
               "-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,000102030405060708090A0B0C0D0E0F\n\n"
               "AAAAAAAAAAAAAAAAAAAAAA==\n-----END " +
               label + "-----\n";
    };
    auto factory = ivra::IvraCertificateFactory::get_instance(L"X.509");
    EXPECT_THROW(factory->generate_certificate(bytes_of(pem("CERTIFICATE"))), ivra::IvraCertificateException);
    EXPECT_THROW(factory->generate_certificates(bytes_of(pem("CERTIFICATE"))), ivra::IvraCertificateException);
    EXPECT_THROW(factory->generate_crl(bytes_of(pem("X509 CRL"))), ivra::IvraCRLException);
    EXPECT_THROW(ivra::IvraX509EncodedKeySpec::from_text_encoded(pem("PUBLIC KEY")), ivra::IvraInvalidKeySpecException);
    EXPECT_THROW(ivra::IvraX509EncodedKeySpec::from_text_encoded(pem("RSA PUBLIC KEY")),
                 ivra::IvraInvalidKeySpecException);
    EXPECT_THROW(ivra::IvraPKCS8EncodedKeySpec::from_text_encoded(pem("ENCRYPTED PRIVATE KEY"), none),
                 ivra::IvraInvalidKeySpecException);
    EXPECT_THROW(ivra::IvraPKCS8EncodedKeySpec::from_text_encoded(pem("RSA PRIVATE KEY"), none),
                 ivra::IvraInvalidKeySpecException);
    UI_set_default_method(saved);
    UI_destroy_method(probe);
    EXPECT_EQ(prompts, 0);
}

}  // namespace
