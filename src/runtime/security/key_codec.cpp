#include "runtime/security/key_codec.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include "runtime/security/exception.h"

namespace ivra::detail {
namespace {

constexpr wchar_t owner[] = L"ivra::security::IvraKeyFactory";

using Bignum = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;
// A secret value lives in a secure number, so that the parameters built from it are wiped when freed.
Bignum bn(ByteView bytes, bool secret = false) {
    Bignum value(secret ? BN_secure_new() : BN_new(), &BN_clear_free);
    if (value && BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), value.get()) == nullptr) value.reset();
    return value;
}
Bytes bn_bytes(const BIGNUM* value) {
    Bytes out(static_cast<std::size_t>(BN_num_bytes(value)));
    BN_bn2bin(value, out.data());
    return out;
}

[[noreturn]] void key_wire_failure(std::wstring_view what, std::source_location where) {
    throw IvraInvalidKeySpecException(owner, L"The key data is truncated or malformed: " + std::wstring(what), where);
}

struct Curve {
    const char* ssh;
    const char* group;
};
constexpr Curve curves[] = {{"nistp256", "prime256v1"}, {"nistp384", "secp384r1"}, {"nistp521", "secp521r1"}};

Pkey from_data(const char* type, OSSL_PARAM_BLD* bld, bool with_private) {
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld), &OSSL_PARAM_free);
    OSSL_PARAM_BLD_free(bld);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr),
                                                                    &EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, with_private ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        bad_key(L"The key parameters are not valid.");
    }
    return Pkey(key);
}

}  // namespace

int refuse_pass_phrase(char*, int, int, void*) noexcept {
    return -1;
}

void bad_key(const std::wstring& message) {
    throw IvraInvalidKeySpecException(owner, message);
}

Bytes read_mpint(WireReader& in) {
    Bytes v = in.sized32();
    if (!v.empty() && (v[0] & 0x80) != 0) bad_key(L"A negative integer in the key.");
    std::size_t lead = 0;
    while (lead < v.size() && v[lead] == 0) ++lead;
    v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(lead));
    return v;
}

void write_mpint(WireWriter& out, ByteView magnitude) {
    std::size_t lead = 0;
    while (lead < magnitude.size() && magnitude[lead] == 0) ++lead;
    magnitude = magnitude.subspan(lead);
    bool pad = !magnitude.empty() && (magnitude[0] & 0x80) != 0;
    out.u32(static_cast<std::uint32_t>(magnitude.size() + (pad ? 1 : 0)));
    if (pad) out.u8(0);
    out.bytes(magnitude);
}

Pkey rsa_key(ByteView n, ByteView e, ByteView d, ByteView p, ByteView q) {
    if (n.empty() || e.empty()) bad_key(L"The RSA key lacks its modulus or exponent.");
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    Bignum bn_n = bn(n), bn_e = bn(e);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e.get());
    bool with_private = !d.empty();
    Bignum bn_d = bn(d, true), bn_p = bn(p, true), bn_q = bn(q, true), dp(BN_secure_new(), &BN_clear_free),
           dq(BN_secure_new(), &BN_clear_free), qi(BN_secure_new(), &BN_clear_free), one(BN_new(), &BN_clear_free),
           t(BN_secure_new(), &BN_clear_free);
    if (with_private) {
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, bn_d.get());
        if (!p.empty() && !q.empty()) {
            std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
            BN_one(one.get());
            BN_sub(t.get(), bn_p.get(), one.get());
            BN_mod(dp.get(), bn_d.get(), t.get(), ctx.get());
            BN_sub(t.get(), bn_q.get(), one.get());
            BN_mod(dq.get(), bn_d.get(), t.get(), ctx.get());
            if (BN_mod_inverse(qi.get(), bn_q.get(), bn_p.get(), ctx.get()) == nullptr) {
                OSSL_PARAM_BLD_free(bld);
                bad_key(L"The RSA primes are not valid.");
            }
            OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR1, bn_p.get());
            OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR2, bn_q.get());
            OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get());
            OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get());
            OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qi.get());
        }
    }
    return from_data("RSA", bld, with_private);
}

Pkey ec_key(std::string_view ssh_curve, ByteView point, ByteView d) {
    const Curve* curve = nullptr;
    for (const auto& c : curves) {
        if (ssh_curve == c.ssh) curve = &c;
    }
    if (curve == nullptr) bad_key(L"The elliptic curve is not supported.");
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, curve->group, 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    Bignum bn_d = bn(d, true);
    if (!d.empty()) OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, bn_d.get());
    return from_data("EC", bld, !d.empty());
}

namespace {

Pkey raw_eddsa(int type, ByteView raw, bool secret, const wchar_t* refusal) {
    EVP_PKEY* key = secret ? EVP_PKEY_new_raw_private_key(type, nullptr, raw.data(), raw.size())
                           : EVP_PKEY_new_raw_public_key(type, nullptr, raw.data(), raw.size());
    if (key == nullptr) bad_key(refusal);
    return Pkey(key);
}

}  // namespace

Pkey ed25519_public(ByteView raw) {
    return raw_eddsa(EVP_PKEY_ED25519, raw, false, L"The Ed25519 public key is not valid.");
}

Pkey ed25519_private(ByteView seed) {
    return raw_eddsa(EVP_PKEY_ED25519, seed, true, L"The Ed25519 private key is not valid.");
}

Pkey ed448_public(ByteView raw) {
    return raw_eddsa(EVP_PKEY_ED448, raw, false, L"The Ed448 public key is not valid.");
}

Pkey ed448_private(ByteView seed) {
    return raw_eddsa(EVP_PKEY_ED448, seed, true, L"The Ed448 private key is not valid.");
}

Bytes ssh_blob(EVP_PKEY* key) {
    Bytes blob;
    WireWriter out(blob);
    if (EVP_PKEY_is_a(key, "RSA")) {
        BIGNUM *n = nullptr, *e = nullptr;
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
        Bignum hold_n(n, &BN_clear_free), hold_e(e, &BN_clear_free);
        if (!n || !e) bad_key(L"The RSA key has no public part.");
        out.sized32(as_bytes("ssh-rsa"));
        write_mpint(out, bn_bytes(e));
        write_mpint(out, bn_bytes(n));
    } else if (EVP_PKEY_is_a(key, "EC")) {
        char group[64] = {};
        EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr);
        const Curve* curve = nullptr;
        for (const auto& c : curves) {
            if (std::string_view(group) == c.group) curve = &c;
        }
        if (curve == nullptr) bad_key(L"The elliptic curve is not supported.");
        std::size_t size = 0;
        EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &size);
        Bytes point(size);
        EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &size);
        out.sized32(as_bytes(std::string("ecdsa-sha2-") + curve->ssh));
        out.sized32(as_bytes(curve->ssh));
        out.sized32(point);
    } else if (EVP_PKEY_is_a(key, "ED25519") || EVP_PKEY_is_a(key, "ED448")) {
        const bool ed448 = EVP_PKEY_is_a(key, "ED448");
        std::size_t size = ed448 ? 57 : 32;
        Bytes raw(size);
        EVP_PKEY_get_raw_public_key(key, raw.data(), &size);
        out.sized32(as_bytes(ed448 ? "ssh-ed448" : "ssh-ed25519"));
        out.sized32(raw);
    } else {
        bad_key(L"The key type has no SSH form.");
    }
    return blob;
}

Pkey from_ssh_blob(ByteView blob) {
    WireReader in(blob, &key_wire_failure);
    Bytes type = in.sized32();
    std::string_view name = as_chars(type);
    if (name == "ssh-rsa") {
        Bytes e = read_mpint(in), n = read_mpint(in);
        return rsa_key(n, e);
    }
    if (name.starts_with("ecdsa-sha2-")) {
        Bytes curve = in.sized32(), point = in.sized32();
        if (name.substr(11) != as_chars(curve)) bad_key(L"The key's curve does not match its type.");
        return ec_key(as_chars(curve), point);
    }
    if (name == "ssh-ed25519") return ed25519_public(in.sized32());
    if (name == "ssh-ed448") return ed448_public(in.sized32());
    bad_key(L"The SSH key type is not supported.");
}

Pkey read_openssh_private(std::string_view type, WireReader& in) {
    if (type == "ssh-rsa") {
        Bytes n = read_mpint(in), e = read_mpint(in);
        SecureBytes d, iqmp, p, q;
        auto secret = [&](SecureBytes& v) {
            Bytes b = read_mpint(in);
            v.assign(b.begin(), b.end());
            wipe(b);
        };
        secret(d);
        secret(iqmp);
        secret(p);
        secret(q);
        return rsa_key(n, e, d, p, q);
    }
    if (type.starts_with("ecdsa-sha2-")) {
        Bytes curve = in.sized32(), point = in.sized32(), d = read_mpint(in);
        Pkey key = ec_key(as_chars(curve), point, d);
        wipe(d);
        return key;
    }
    if (type == "ssh-ed25519") {
        Bytes pub = in.sized32();
        ByteView both = in.view(in.u32());
        if (pub.size() != 32 || both.size() != 64) bad_key(L"The Ed25519 key has a wrong length.");
        return ed25519_private(both.first(32));
    }
    if (type == "ssh-ed448") {
        // The public key, then the 57-byte secret followed by the public key again.
        Bytes pub = in.sized32();
        ByteView both = in.view(in.u32());
        if (pub.size() != 57 || both.size() != 114) bad_key(L"The Ed448 key has a wrong length.");
        return ed448_private(both.first(57));
    }
    bad_key(L"The SSH key type is not supported.");
}

Bytes spki_der(EVP_PKEY* key) {
    int n = i2d_PUBKEY(key, nullptr);
    if (n <= 0) bad_key(L"The public key cannot be encoded.");
    Bytes out(static_cast<std::size_t>(n));
    unsigned char* p = out.data();
    i2d_PUBKEY(key, &p);
    return out;
}

SecureBytes pkcs8_der(EVP_PKEY* key) {
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(EVP_PKEY2PKCS8(key),
                                                                                   &PKCS8_PRIV_KEY_INFO_free);
    int n = info ? i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr) : 0;
    if (n <= 0) bad_key(L"The private key cannot be encoded.");
    SecureBytes out(static_cast<std::size_t>(n));
    unsigned char* p = out.data();
    i2d_PKCS8_PRIV_KEY_INFO(info.get(), &p);
    return out;
}

Pkey from_spki_der(ByteView der) {
    const unsigned char* p = der.data();
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
    if (key == nullptr || p != der.data() + der.size()) {
        EVP_PKEY_free(key);
        bad_key(L"The public key encoding is not valid.");
    }
    return Pkey(key);
}

Pkey from_pkcs8_der(ByteView der) {
    const unsigned char* p = der.data();
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())), &PKCS8_PRIV_KEY_INFO_free);
    EVP_PKEY* key = info ? EVP_PKCS82PKEY(info.get()) : nullptr;
    if (key == nullptr) bad_key(L"The private key encoding is not valid.");
    return Pkey(key);
}

Bytes base64_decode(std::string_view text) {
    std::string clean;
    for (char c : text) {
        if (c != '\n' && c != '\r' && c != ' ' && c != '\t') clean.push_back(c);
    }
    if (clean.size() % 4 != 0) bad_key(L"The Base64 text is not valid.");
    Bytes out(clean.size() / 4 * 3);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(clean.data()),
                            static_cast<int>(clean.size()));
    if (n < 0) bad_key(L"The Base64 text is not valid.");
    std::size_t pad = 0;
    for (std::size_t i = clean.size(); i > 0 && clean[i - 1] == '='; --i) ++pad;
    if (pad > 2) bad_key(L"The Base64 text is not valid.");
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

std::string base64_encode(ByteView data) {
    std::string out((data.size() + 2) / 3 * 4 + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

}  // namespace ivra::detail
