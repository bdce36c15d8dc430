// Conversions between library key handles and SSH wire forms; private to the security library.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "runtime/bytes.h"
#include "runtime/wire.h"

namespace ivra::detail {

struct PkeyFree {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A PEM pass phrase callback that gives none, so that text claiming encryption never makes the library ask the user.
int refuse_pass_phrase(char* buffer, int size, int writing, void* user) noexcept;

// Throws IvraInvalidKeySpecException with the message.
[[noreturn]] void bad_key(const std::wstring& message);

// An SSH mpint as unsigned big-endian bytes, leading zeros dropped.
Bytes read_mpint(WireReader& in);
void write_mpint(WireWriter& out, ByteView magnitude);

// RSA from its parts (d, p, q empty for a public key); the CRT values are computed.
Pkey rsa_key(ByteView n, ByteView e, ByteView d = {}, ByteView p = {}, ByteView q = {});
// EC from the SSH curve name ("nistp256", ...), the encoded point and the private value (empty for a public key).
Pkey ec_key(std::string_view ssh_curve, ByteView point, ByteView d = {});
Pkey ed25519_public(ByteView raw);
Pkey ed25519_private(ByteView seed);
Pkey ed448_public(ByteView raw);
Pkey ed448_private(ByteView seed);

// The RFC 4253 blob of a key's public half, and a public key from one.
Bytes ssh_blob(EVP_PKEY* key);
Pkey from_ssh_blob(ByteView blob);
// Reads the private fields that follow the type name in an OpenSSH private section.
Pkey read_openssh_private(std::string_view type, WireReader& in);

Bytes spki_der(EVP_PKEY* key);
SecureBytes pkcs8_der(EVP_PKEY* key);
Pkey from_spki_der(ByteView der);
Pkey from_pkcs8_der(ByteView der);

// Base64 without line breaks; throws IvraInvalidKeySpecException for bad text.
Bytes base64_decode(std::string_view text);
std::string base64_encode(ByteView data);

// Private keys in OpenSSH and PuTTY files.
Pkey parse_openssh_private(std::string_view text, ByteView pass);
Pkey parse_putty_private(std::string_view text, ByteView pass);
bool is_putty_text(std::string_view text);
// The public blob that both formats keep in the clear, read without the pass phrase.
Bytes openssh_public_blob(std::string_view text);
Bytes putty_public_blob(std::string_view text);

}  // namespace ivra::detail
