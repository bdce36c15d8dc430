/*
 * Encrypts a short secret together with a keyed digest of its plain bytes, and opens it again only
 * if that digest still matches. Both functions use the first 32 bytes of the key for the cipher
 * and the digest alike, so a blob opens only under the key bytes that sealed it.
 */
#include "auth/sealed_blob.h"

#include "auth/auth_token.h"
#include "runtime/security/cipher.h"
#include "runtime/security/digest.h"
#include "runtime/security/key.h"
#include "runtime/security/random.h"

namespace kyv::auth {

namespace {
constexpr std::size_t nonce_size = 32;
}

SealedBlob seal(ivra::ByteView key, ivra::ByteView plain) {
    ivra::ByteView aes = key.first(sealing_key_size);
    ivra::IvraSecretKey secret(aes);
    auto cipher = ivra::IvraCipher::get_instance(ivra::CipherTransformation::aes_cbc_pkcs5);
    const std::size_t block = cipher->get_block_size();
    SealedBlob blob;
    // The room covers the IV, the plain bytes and up to one block of padding. For 20 plain bytes
    // that is 52; 48 are used, and the resize below drops the rest.
    blob.encrypted.assign(2 * block + plain.size(), 0);
    ivra::MutableByteView out(blob.encrypted);
    ivra::random_bytes(out.first(block));
    cipher->init(ivra::CipherMode::encrypt, secret, out.first(block));
    std::size_t n = cipher->update(plain, out.subspan(block));
    n += cipher->do_final(out.subspan(block + n));
    blob.encrypted.resize(block + n);
    blob.nonce.assign(nonce_size, 0);
    ivra::random_bytes(blob.nonce);
    blob.digest = token::sha256({blob.nonce, aes, plain});
    return blob;
}

std::optional<ivra::SecureBytes> open_sealed(ivra::ByteView key, const SealedBlob& blob) {
    ivra::ByteView aes = key.first(sealing_key_size);
    ivra::IvraSecretKey secret(aes);
    auto cipher = ivra::IvraCipher::get_instance(ivra::CipherTransformation::aes_cbc_pkcs5);
    const std::size_t block = cipher->get_block_size();
    // Without a whole IV, taking the first block would run past the end.
    if (blob.encrypted.size() < block) return std::nullopt;
    ivra::ByteView encrypted(blob.encrypted);
    ivra::SecureBytes plain(encrypted.size());
    cipher->init(ivra::CipherMode::decrypt, secret, encrypted.first(block));
    std::size_t n = cipher->update(encrypted.subspan(block), plain);
    n += cipher->do_final(ivra::MutableByteView(plain).subspan(n));
    plain.resize(n);
    if (!ivra::constant_time_equals(token::sha256({blob.nonce, aes, plain}), blob.digest)) return std::nullopt;
    return plain;
}

}  // namespace kyv::auth
