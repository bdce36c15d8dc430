// The secret keys of a session and their exchange in the Hello and the final Response:
//   master key      64 random bytes; travels RSA-encrypted (PKCS #1 v1.5) under the server's signed key, or under
//                   the client's own key when the server makes the keys
//   data key        256 random bytes that key the message encryption, the protected user name and encrypted
//                   passwords; travels sealed under master[0..32) with AES-256-CBC (IV ‖ ciphertext, 288 bytes)
// Each travels in a key-exchange response body with the SHA-512 digest of its plain form. A master key, once held,
// is never replaced. One thread (the negotiating one) changes the keys; afterwards they are only read.
#pragma once

#include <memory>

#include "auth/password_tokens.h"
#include "proto/struct/body_chain.h"

namespace ivra {
class IvraPublicKey;
class IvraPrivateKey;
}  // namespace ivra

namespace kyv::proto {

class KyvpProtectedKeyManager final : public auth::token::KyvsaTokenDecryptionKeyResolver {
  public:
    static constexpr const wchar_t* owner = L"_kyv::proto::security::KyvpProtectedKeyManager";
    static constexpr std::size_t master_key_size = 64;
    static constexpr std::size_t data_key_size = 256;

    // A fresh master key protected for `server_key`, and a fresh data key under it.
    void generate_keys(const ivra::IvraPublicKey& server_key);
    // The protected master key is as long as the key's modulus, whatever its size.
    void protect_master_key(const ivra::IvraPublicKey& key);
    void generate_data_encryption_key();

    // False (nothing changes) when a master key is held already. A digest mismatch wipes both and raises
    // KyvpException "Validation of protected key bytes for master encryption was failed.".
    bool load_protected_master_key(ivra::ByteView protected_key, ivra::ByteView digest,
                                   const ivra::IvraPrivateKey& private_key);
    // A non-zero key kind is an internal error; a digest mismatch wipes both and raises KyvpException "Validation of
    // protected key bytes for data encryption was failed.".
    void load_protected_data_key(ivra::ByteView protected_key, ivra::ByteView digest, std::uint16_t key_kind);

    bool has_master_key() const noexcept { return !master_.empty(); }
    bool has_all_keys() const noexcept {
        return !master_.empty() && !protected_master_.empty() && !data_.empty() && !protected_data_.empty();
    }
    const ivra::SecureBytes& get_protected_master_key() const noexcept { return protected_master_; }
    const ivra::SecureBytes& get_protected_data_key() const noexcept { return protected_data_; }
    ivra::SecureBytes get_data_encryption_key() const { return data_; }
    ivra::SecureBytes get_decryption_key() const override { return data_; }
    std::uint16_t key_kind() const noexcept { return key_kind_; }
    const ivra::SecureBytes& master_key() const noexcept { return master_; }

  private:
    void set_master_key(ivra::SecureBytes key) { master_ = std::move(key); }

    ivra::SecureBytes master_;
    ivra::SecureBytes protected_master_;
    ivra::SecureBytes data_;
    std::uint16_t key_kind_ = 0;
    ivra::SecureBytes protected_data_;
};

// Writes the two key-exchange bodies into a Hello and reads them from the final Response.
class KyvpKeyExchangeHandler {
  public:
    static constexpr const wchar_t* owner = L"_kyv::proto::security::KyvpKeyExchangeHandler";
    explicit KyvpKeyExchangeHandler(KyvpProtectedKeyManager& keys) : keys_(keys) {}

    // The master-key body, then the data-key body; nothing for a key not held.
    void write_key_exchange(BodyChain& hello) const;
    // Client: the server's keys of the final Response. Without both bodies nothing happens. Without `private_key`
    // (the key that authenticated the client) they are refused with a KyvpException; a client holding its own
    // master key ignores them; otherwise they are opened with it. Returns whether keys were loaded.
    bool load_key_exchange(std::span<const Body> response, const ivra::IvraPrivateKey* private_key) const;

  private:
    KyvpProtectedKeyManager& keys_;
};

}  // namespace kyv::proto
