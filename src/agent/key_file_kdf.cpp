/*
 * Derives the keys of a PuTTY private key file from its pass phrase. For format 2, both functions
 * hash a fixed prefix followed by the pass phrase through sha1_of; for format 3, argon2_derive
 * checks the requested work factors before it spends memory or time on them. No state is kept
 * between calls, and a failed step throws rather than returning a partial key.
 */
#include "agent/key_file_kdf.h"

#include <argon2.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <memory>

#include "runtime/exception.h"
#include "runtime/text.h"

namespace kyv::agent {
namespace {

constexpr wchar_t owner[] = L"_kyv::agent::KeyFileKdf";

ivra::SecureBytes sha1_of(ivra::ByteView prefix, ivra::ByteView pass) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    ivra::SecureBytes out(SHA_DIGEST_LENGTH);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), prefix.data(), prefix.size()) != 1 ||
        EVP_DigestUpdate(ctx.get(), pass.data(), pass.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), out.data(), nullptr) != 1) {
        throw ivra::IvraSecurityException(owner, L"SHA-1 failed.");
    }
    return out;
}

}  // namespace

ivra::SecureBytes putty_v2_cipher_key(ivra::ByteView pass) {
    static constexpr std::uint8_t zero[4] = {0, 0, 0, 0}, one[4] = {0, 0, 0, 1};
    ivra::SecureBytes key = sha1_of(zero, pass), second = sha1_of(one, pass);
    // SHA-1 gives 20 bytes and AES-256 needs 32: two digests make 40, and the cut drops the last
    // 12.
    key.insert(key.end(), second.begin(), second.end());
    key.resize(32);
    return key;
}

ivra::SecureBytes putty_v2_mac_key(ivra::ByteView pass) {
    return sha1_of(ivra::as_bytes("putty-private-key-file-mac-key"), pass);
}

ivra::SecureBytes argon2_derive(const Argon2Parameters& p, ivra::ByteView pass, std::size_t length) {
    // Argon2 needs 8 KiB for each lane, so 4 lanes ask for at least 32. A parallelism large enough
    // to wrap the product is still refused by its own limit.
    if (p.memory_kib < 8 * p.parallelism || p.memory_kib > argon2_memory_limit_kib || p.passes == 0 ||
        p.passes > argon2_passes_limit || p.parallelism == 0 || p.parallelism > argon2_parallelism_limit ||
        p.salt.size() < 8 || length < 4 || length > 1024) {
        throw ivra::IvraIllegalArgumentException(owner, L"The Argon2 parameters of the key file are out of range.");
    }
    argon2_type type = p.flavour == Argon2Flavour::argon2d   ? Argon2_d
                       : p.flavour == Argon2Flavour::argon2i ? Argon2_i
                                                             : Argon2_id;
    ivra::SecureBytes out(length);
    // The null pointer and zero length ask for the raw bytes only, without the encoded text form.
    int rc = argon2_hash(p.passes, p.memory_kib, p.parallelism, pass.data(), pass.size(), p.salt.data(), p.salt.size(),
                         out.data(), out.size(), nullptr, 0, type, ARGON2_VERSION_13);
    if (rc != ARGON2_OK) {
        throw ivra::IvraSecurityException(owner, L"Argon2 failed: " + ivra::text::from_utf8(argon2_error_message(rc)));
    }
    return out;
}

}  // namespace kyv::agent
