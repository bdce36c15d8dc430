#include "cli/common/benchmark_crypto.h"

#include <cryptopp/aes.h>
#include <cryptopp/vmac.h>
#include <openssl/evp.h>
#include <xxhash.h>

#include <cstring>
#include <string>

#include "runtime/exception.h"
#include "runtime/text.h"

namespace kyv::benchmark {
namespace {

constexpr wchar_t owner[] = L"_kyv::_cli::_common::KyvCLIUtility";

struct CipherContext {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

void check(int ok, const wchar_t* what) {
    if (ok != 1) throw ivra::IvraRuntimeException(owner, what);
}

class HmacStep : public Mac {
  public:
    HmacStep(const char* digest, ivra::ByteView key) {
        EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        if (mac == nullptr) throw ivra::IvraRuntimeException(owner, L"HMAC is not available.");
        ctx_ = EVP_MAC_CTX_new(mac);
        EVP_MAC_free(mac);
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>(digest), 0),
                               OSSL_PARAM_construct_end()};
        static const unsigned char no_key = 0;
        check(EVP_MAC_init(ctx_, key.empty() ? &no_key : key.data(), key.size(), params), L"MAC set-up failed.");
    }
    ~HmacStep() override { EVP_MAC_CTX_free(ctx_); }
    void digest(ivra::ByteView data, ivra::MutableByteView out) override {
        std::size_t written = 0;
        check(EVP_MAC_update(ctx_, data.data(), data.size()), L"MAC update failed.");
        check(EVP_MAC_final(ctx_, out.data(), &written, out.size()), L"MAC final failed.");
        check(EVP_MAC_init(ctx_, nullptr, 0, nullptr), L"MAC reset failed.");
    }

  private:
    EVP_MAC_CTX* ctx_ = nullptr;
};

class VmacStep : public Mac {
  public:
    VmacStep(ivra::ByteView key, ivra::ByteView nonce) {
        mac_.SetKeyWithIV(key.data(), key.size(), nonce.data(), nonce.size());
    }
    void digest(ivra::ByteView data, ivra::MutableByteView out) override {
        mac_.Update(data.data(), data.size());
        mac_.TruncatedFinal(out.data(), std::min<std::size_t>(out.size(), mac_.DigestSize()));
    }

  private:
    CryptoPP::VMAC<CryptoPP::AES> mac_;
};

}  // namespace

std::size_t encrypt_once(std::wstring_view transformation, ivra::ByteView key, ivra::ByteView iv, ivra::ByteView in,
                         ivra::MutableByteView out) {
    const EVP_CIPHER* cipher = nullptr;
    if (transformation == L"AES/GCM/NoPadding")
        cipher = EVP_aes_256_gcm();
    else if (transformation == L"AES/CTR/NoPadding")
        cipher = EVP_aes_256_ctr();
    else if (transformation == L"AES/CBC/PKCS5Padding")
        cipher = EVP_aes_256_cbc();
    else
        throw ivra::IvraRuntimeException(owner, L"The given algorithm is not supported.");
    if (key.size() != 32 || iv.size() != 16 || out.size() < in.size() + 16)
        throw ivra::IvraIllegalArgumentException(owner);
    CipherContext c;
    const bool gcm = cipher == EVP_aes_256_gcm();
    check(EVP_EncryptInit_ex(c.ctx, cipher, nullptr, nullptr, nullptr), L"Cipher set-up failed.");
    if (gcm) check(EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, 16, nullptr), L"Cipher set-up failed.");
    check(EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.data(), iv.data()), L"Cipher set-up failed.");
    int written = 0, length = 0;
    if (gcm) {
        static const unsigned char aad[16] = {};
        check(EVP_EncryptUpdate(c.ctx, nullptr, &length, aad, sizeof aad), L"Cipher update failed.");
    }
    check(EVP_EncryptUpdate(c.ctx, out.data(), &written, in.data(), static_cast<int>(in.size())),
          L"Cipher update failed.");
    check(EVP_EncryptFinal_ex(c.ctx, out.data() + written, &length), L"Cipher final failed.");
    return static_cast<std::size_t>(written + length);
}

std::unique_ptr<Mac> Mac::create(std::wstring_view name, ivra::ByteView key, ivra::ByteView nonce) {
    if (name == L"HmacMD5") return std::make_unique<HmacStep>("MD5", key);
    if (name == L"HmacSHA1") return std::make_unique<HmacStep>("SHA1", key);
    if (name == L"HmacSHA256") return std::make_unique<HmacStep>("SHA256", key);
    if (name == L"VmacAES") return std::make_unique<VmacStep>(key, nonce);
    throw ivra::IvraRuntimeException(owner, L"The given algorithm is not supported.");
}

void xxh3_128(ivra::ByteView data, ivra::MutableByteView out) {
    const XXH128_hash_t h = XXH3_128bits(data.data(), data.size());
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash(&canonical, h);
    std::memcpy(out.data(), canonical.digest, std::min<std::size_t>(out.size(), sizeof canonical.digest));
}

}  // namespace kyv::benchmark
