/*
 * Signs and verifies through OpenSSL with RSA, EC and Edwards-curve keys, chosen by algorithm
 * name. An init call builds a State holding the context, a key reference and the direction; update
 * feeds the context or, where there is no digest, collects the message. A completed sign or verify
 * drops the State, so the next signature needs a new init. EC signatures change between OpenSSL's
 * DER and the fixed-width r and s form on the way out and in.
 */
#include "runtime/security/signature.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include "runtime/security/certificate.h"
#include "runtime/security/exception.h"
#include "runtime/security/key.h"

namespace ivra {
namespace {
constexpr wchar_t owner[] = L"ivra::security::IvraSignatureFilter";

// Width of r and s for an EC key: the byte length of the curve order.
std::size_t ec_width(EVP_PKEY* key) {
    int bits = EVP_PKEY_get_bits(key);
    // Rounds up to whole bytes: 256 bits take 32, 521 bits take 66.
    return static_cast<std::size_t>((bits + 7) / 8);
}

// DER integers vary in length, so r and s are left-padded with zeros to the full width. For a
// 256-bit curve a 31-byte r gets one leading zero and the result is 64 bytes. Input that does not
// parse as DER throws.
Bytes der_to_fixed(ByteView der, std::size_t width) {
    const unsigned char* p = der.data();
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())),
                                                              &ECDSA_SIG_free);
    if (!sig) throw IvraSignatureException(owner, L"The ECDSA signature cannot be converted.");
    Bytes out(2 * width);
    BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out.data(), static_cast<int>(width));
    BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out.data() + width, static_cast<int>(width));
    return out;
}

// Splits the input in the middle, so it relies on verify having checked that the length is exactly
// twice the width.
Bytes fixed_to_der(ByteView fixed) {
    std::size_t width = fixed.size() / 2;
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(ECDSA_SIG_new(), &ECDSA_SIG_free);
    BIGNUM* r = BN_bin2bn(fixed.data(), static_cast<int>(width), nullptr);
    BIGNUM* s = BN_bin2bn(fixed.data() + width, static_cast<int>(width), nullptr);
    // Passes ownership of r and s to sig, which frees them; freeing them here as well would be a
    // double free.
    ECDSA_SIG_set0(sig.get(), r, s);
    // The first call only measures. The second advances the pointer it is given, hence the
    // separate q.
    int n = i2d_ECDSA_SIG(sig.get(), nullptr);
    Bytes out(static_cast<std::size_t>(n));
    unsigned char* q = out.data();
    i2d_ECDSA_SIG(sig.get(), &q);
    return out;
}
}  // namespace

// What one signing or verifying run owns. The destructor releases the context and the key
// reference, also when start throws after creating it.
struct IvraSignatureFilter::State {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY* key = nullptr;
    bool signing = false;
    // Set when there is no digest: the message is then collected in full, because these algorithms
    // take it in a single call.
    bool one_shot = false;
    Bytes message;  // Ed25519 only
    ~State() {
        EVP_MD_CTX_free(ctx);
        EVP_PKEY_free(key);
    }
};

IvraSignatureFilter::IvraSignatureFilter(std::wstring algorithm, const char* digest, std::wstring key_algorithm)
    : algorithm_(std::move(algorithm)), digest_(digest), key_algorithm_(std::move(key_algorithm)) {}
IvraSignatureFilter::~IvraSignatureFilter() = default;

void IvraSignatureFilter::start(const IvraKey& key, bool signing) {
    auto* asym = dynamic_cast<const IvraAsymmetricKey*>(&key);
    // EdDSA signs with Ed448 keys and with Ed25519 keys.
    const bool fits = asym != nullptr && (asym->get_algorithm() == key_algorithm_ ||
                                          (key_algorithm_ == L"EdDSA" && asym->get_algorithm() == L"Ed25519"));
    // When fits holds, asym is not null, so is_private can be called. A private key is accepted
    // for verifying, as it contains the public part.
    if (!fits || (signing && !asym->is_private())) {
        throw IvraInvalidKeyException(owner, L"The given key cannot be used for " + algorithm_ + L".");
    }
    auto state = std::make_unique<State>();
    // State's destructor gives back one reference, so it must take its own; the key then stays
    // valid even if the caller's key object goes away.
    EVP_PKEY_up_ref(asym->handle());
    state->key = asym->handle();
    state->signing = signing;
    state->one_shot = digest_ == nullptr;
    int rc = signing ? EVP_DigestSignInit_ex(state->ctx, nullptr, digest_, nullptr, nullptr, state->key, nullptr)
                     : EVP_DigestVerifyInit_ex(state->ctx, nullptr, digest_, nullptr, nullptr, state->key, nullptr);
    if (rc != 1) throw IvraInvalidKeyException(owner, L"The key cannot be used for " + algorithm_ + L".");
    // Installed only after OpenSSL accepted the key, so a failed init leaves an earlier run as it
    // was.
    state_ = std::move(state);
}

void IvraSignatureFilter::init_sign(const IvraKey& private_key) {
    start(private_key, true);
}
void IvraSignatureFilter::init_verify(const IvraKey& public_key) {
    start(public_key, false);
}
void IvraSignatureFilter::init_verify(const IvraX509Certificate& certificate) {
    start(certificate.get_public_key(), false);
}

void IvraSignatureFilter::update(ByteView data) {
    if (!state_) throw IvraSignatureException(owner, L"The signature is not initialized.");
    if (state_->one_shot) {
        state_->message.insert(state_->message.end(), data.begin(), data.end());
    } else if ((state_->signing ? EVP_DigestSignUpdate(state_->ctx, data.data(), data.size())
                                : EVP_DigestVerifyUpdate(state_->ctx, data.data(), data.size())) != 1) {
        throw IvraSignatureException(owner, L"The signature update failed.");
    }
}

std::size_t IvraSignatureFilter::get_signature_length() const {
    if (!state_) throw IvraSignatureException(owner, L"The signature is not initialized.");
    // For EC, OpenSSL's size is the maximum DER length, not that of r and s: on a 256-bit curve
    // the result here is 64, while DER can take up to 72.
    if (key_algorithm_ == L"EC") return 2 * ec_width(state_->key);
    return static_cast<std::size_t>(EVP_PKEY_get_size(state_->key));
}

std::size_t IvraSignatureFilter::sign(MutableByteView out) {
    if (!state_ || !state_->signing) throw IvraSignatureException(owner, L"The signature is not initialized to sign.");
    // Checked before any signing, so the state survives and the caller can try again with a larger
    // buffer.
    if (out.size() < get_signature_length()) throw IvraShortBufferException(owner, L"The output buffer is too short.");
    std::size_t n = 0;
    Bytes raw;
    int rc = 0;
    if (state_->one_shot) {
        rc = EVP_DigestSign(state_->ctx, nullptr, &n, state_->message.data(), state_->message.size());
        raw.resize(n);
        if (rc == 1) rc = EVP_DigestSign(state_->ctx, raw.data(), &n, state_->message.data(), state_->message.size());
    } else {
        rc = EVP_DigestSignFinal(state_->ctx, nullptr, &n);
        raw.resize(n);
        if (rc == 1) rc = EVP_DigestSignFinal(state_->ctx, raw.data(), &n);
    }
    if (rc != 1) throw IvraSignatureException(owner, L"Signing failed.");
    // The measuring call gives an upper bound and the real call sets n to the bytes written; a DER
    // signature is often shorter, and the surplus must go before it is parsed.
    raw.resize(n);
    if (key_algorithm_ == L"EC") raw = der_to_fixed(raw, ec_width(state_->key));
    std::copy(raw.begin(), raw.end(), out.begin());
    state_.reset();
    return raw.size();
}

Bytes IvraSignatureFilter::sign() {
    // The length has to be asked for first, because signing drops the state it is read from.
    Bytes out(get_signature_length());
    out.resize(sign(out));
    return out;
}

bool IvraSignatureFilter::verify(ByteView signature) {
    if (!state_ || state_->signing) throw IvraSignatureException(owner, L"The signature is not initialized to verify.");
    Bytes der;
    if (key_algorithm_ == L"EC") {
        // A wrong length counts as a mismatch, not an error, and ends the run like any other
        // verification.
        if (signature.size() != 2 * ec_width(state_->key)) {
            state_.reset();
            return false;
        }
        der = fixed_to_der(signature);
        // The view now points into der, which is declared outside this block so that it lives
        // until the verify call below.
        signature = der;
    }
    int rc = state_->one_shot ? EVP_DigestVerify(state_->ctx, signature.data(), signature.size(),
                                                 state_->message.data(), state_->message.size())
                              : EVP_DigestVerifyFinal(state_->ctx, signature.data(), signature.size());
    state_.reset();
    // Both a mismatch (0) and an OpenSSL error (negative) come back as false.
    return rc == 1;
}

std::unique_ptr<IvraSignatureFilter> IvraSignature::get_instance(std::wstring_view name) {
    struct Entry {
        const wchar_t* name;
        const char* digest;
        const wchar_t* key;
    };
    // The names are matched exactly, including case. A null digest selects the one-shot path in
    // start, update, sign and verify.
    static constexpr Entry table[] = {
        {L"SHA1WithRSA", "SHA1", L"RSA"},      {L"SHA256WithRSA", "SHA256", L"RSA"},
        {L"SHA512WithRSA", "SHA512", L"RSA"},  {L"SHA256WithECDSA", "SHA256", L"EC"},
        {L"SHA384WithECDSA", "SHA384", L"EC"}, {L"SHA512WithECDSA", "SHA512", L"EC"},
        {L"Ed25519", nullptr, L"Ed25519"},     {L"EdDSA", nullptr, L"EdDSA"},
    };
    for (const auto& e : table) {
        if (name == e.name) {
            // The constructor is private and open to this class as a friend, so std::make_unique
            // could not call it.
            return std::unique_ptr<IvraSignatureFilter>(new IvraSignatureFilter(e.name, e.digest, e.key));
        }
    }
    throw IvraNoSuchAlgorithmException(L"ivra::security::IvraSignature",
                                       L"The given signature algorithm is not supported: " + std::wstring(name));
}

}  // namespace ivra
