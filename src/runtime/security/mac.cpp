#include "runtime/security/mac.h"

#include <cryptopp/aes.h>
#include <cryptopp/vmac.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "runtime/security/exception.h"
#include "runtime/security/key.h"

namespace ivra {
namespace {

constexpr wchar_t owner[] = L"ivra::security::IvraMac";

const IvraSecretKey& secret_key(const IvraKey& key) {
    auto* secret = dynamic_cast<const IvraSecretKey*>(&key);
    if (secret == nullptr) throw IvraInvalidKeyException(owner, L"The given key object is not a secret key.");
    return *secret;
}

class Hmac final : public IvraMac {
  public:
    Hmac(std::wstring name, const char* digest) : IvraMac(std::move(name)) {
        mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        ctx_ = mac_ ? EVP_MAC_CTX_new(mac_) : nullptr;
        if (ctx_ == nullptr) throw IvraNoSuchAlgorithmException(owner, L"HMAC is not available.");
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
                               OSSL_PARAM_construct_end()};
        EVP_MAC_CTX_set_params(ctx_, params);
        length_ = static_cast<std::size_t>(EVP_MD_get_size(EVP_get_digestbyname(digest)));
    }
    ~Hmac() override {
        EVP_MAC_CTX_free(ctx_);
        EVP_MAC_free(mac_);
    }
    std::size_t get_mac_length() const override { return length_; }
    void init(const IvraKey& key, ByteView) override {
        ByteView bytes = secret_key(key).encoded();
        static const std::uint8_t empty = 0;
        if (EVP_MAC_init(ctx_, bytes.empty() ? &empty : bytes.data(), bytes.size(), nullptr) != 1) {
            throw IvraInvalidKeyException(owner, L"The MAC key is not valid.");
        }
        ready_ = true;
    }
    void reset() override {
        check();
        EVP_MAC_init(ctx_, nullptr, 0, nullptr);
    }
    void update(ByteView data) override {
        check();
        EVP_MAC_update(ctx_, data.data(), data.size());
    }
    std::size_t do_final(ByteView last, MutableByteView out) override {
        check();
        if (out.size() < length_) throw IvraShortBufferException(owner, L"The output buffer is too short.");
        EVP_MAC_update(ctx_, last.data(), last.size());
        std::size_t n = 0;
        EVP_MAC_final(ctx_, out.data(), &n, out.size());
        EVP_MAC_init(ctx_, nullptr, 0, nullptr);
        return n;
    }

  private:
    void check() const {
        if (!ready_) throw IvraIllegalStateException(owner, L"The MAC is not initialized.");
    }
    EVP_MAC* mac_ = nullptr;
    EVP_MAC_CTX* ctx_ = nullptr;
    std::size_t length_ = 0;
    bool ready_ = false;
};

template <unsigned Bits>
class Vmac final : public IvraMac {
  public:
    explicit Vmac(std::wstring name) : IvraMac(std::move(name)) {}
    std::size_t get_mac_length() const override { return Bits / 8; }
    void init(const IvraKey& key, ByteView nonce) override {
        ByteView bytes = secret_key(key).encoded();
        if (nonce.size() != 16) throw IvraInvalidKeyException(owner, L"The VMAC nonce must be 16 bytes.");
        try {
            if (ready_ && key_.size() == bytes.size() && std::equal(bytes.begin(), bytes.end(), key_.begin())) {
                vmac_.Resynchronize(nonce.data(), static_cast<int>(nonce.size()));
            } else {
                vmac_.SetKeyWithIV(bytes.data(), bytes.size(), nonce.data(), nonce.size());
                key_.assign(bytes.begin(), bytes.end());
            }
        } catch (const CryptoPP::Exception&) {
            throw IvraInvalidKeyException(owner, L"The VMAC key is not valid.");
        }
        ready_ = true;
    }
    void reset() override {
        check();
        vmac_.Restart();
    }
    void update(ByteView data) override {
        check();
        vmac_.Update(data.data(), data.size());
    }
    std::size_t do_final(ByteView last, MutableByteView out) override {
        check();
        if (out.size() < Bits / 8) throw IvraShortBufferException(owner, L"The output buffer is too short.");
        vmac_.Update(last.data(), last.size());
        vmac_.Final(out.data());
        return Bits / 8;
    }

  private:
    void check() const {
        if (!ready_) throw IvraIllegalStateException(owner, L"The MAC is not initialized.");
    }
    CryptoPP::VMAC<CryptoPP::AES, Bits> vmac_;
    SecureBytes key_;
    bool ready_ = false;
};

}  // namespace

std::unique_ptr<IvraMac> IvraMac::get_instance(std::wstring_view name) {
    struct Hmacs {
        const wchar_t* name;
        const char* digest;
    };
    static constexpr Hmacs hmacs[] = {{L"HmacMD5", "MD5"},       {L"HmacSHA1", "SHA1"},     {L"HmacSHA224", "SHA224"},
                                      {L"HmacSHA256", "SHA256"}, {L"HmacSHA384", "SHA384"}, {L"HmacSHA512", "SHA512"}};
    for (const auto& h : hmacs) {
        if (name == h.name) return std::make_unique<Hmac>(h.name, h.digest);
    }
    if (name == L"VmacAES") return std::make_unique<Vmac<128>>(L"VmacAES");
    if (name == L"VmacAES64") return std::make_unique<Vmac<64>>(L"VmacAES64");
    throw IvraIllegalArgumentException(owner, L"The given MAC algorithm is not supported: " + std::wstring(name));
}

}  // namespace ivra
