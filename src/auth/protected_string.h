// A short byte string (the login user name) sealed under the session's data-encryption key:
//   0 cipher (1 = AES-256-CBC)   1 digest (1 = SHA-256)   2-3 u16 nonce length N   4-5 zero   6-7 u16 length E
//   8.. E encrypted bytes (IV, ciphertext), N nonce bytes, 32 digest bytes
#pragma once

#include "auth/sealed_blob.h"

namespace kyv::proto {

class KyvpProtectedString {
  public:
    static constexpr const wchar_t* owner = L"_kyv::proto::security::KyvpProtectedString";

    // Keeps the first 32 key bytes; a shorter key raises IvraIllegalArgumentException.
    explicit KyvpProtectedString(ivra::ByteView key);
    // Server role: a received wire form, checked when opened.
    static KyvpProtectedString create_from(ivra::ByteView key, ivra::ByteView wire);

    void encrypt(ivra::ByteView plain);
    // IvraIllegalStateException before encryption; IvraIllegalArgumentException when over 65535 bytes.
    ivra::Bytes write() const;
    // Server role: reads the wire form (bytes beyond the digest are ignored).
    void read(ivra::ByteView wire);
    // Server role: the plain bytes; a digest mismatch raises KyvpException with Reason::digest_mismatch.
    ivra::SecureBytes decrypt() const;

  private:
    ivra::SecureBytes key_;
    auth::SealedBlob blob_;
};

}  // namespace kyv::proto
