/*
 * Makes, opens and carries the two session keys. generate_keys draws a master key, encrypts it
 * with RSA and seals a new data key under it; the handler then packs both protected forms with
 * digests of the plain keys. Loading runs the other way: load_key_exchange picks the bodies, opens
 * the master key with the private key, then the data key with the master key. That order is
 * required, since the data key cannot be opened without the master. A master key already held
 * makes both paths leave the keys as they are.
 */
#include "auth/protected_key_manager.h"

#include "auth/sealed_blob.h"
#include "base/exception.h"
#include "runtime/log.h"
#include "runtime/security/cipher.h"
#include "runtime/security/digest.h"
#include "runtime/security/key.h"
#include "runtime/security/random.h"

namespace kyv::proto {

namespace {

ivra::SecureBytes random_key(std::size_t size) {
    ivra::SecureBytes key(size);
    ivra::random_bytes(key);
    return key;
}

ivra::Bytes sha512(ivra::ByteView data) {
    return ivra::compute_message_digest(L"SHA-512", data);
}

// Encrypts or decrypts in one pass: do_final writes behind the n bytes that update produced, and
// the buffer is then cut to the real length. The room argument is a lower bound for the buffer,
// not the expected result size.
ivra::SecureBytes rsa(ivra::CipherMode mode, const ivra::IvraKey& key, ivra::ByteView in, std::size_t room) {
    auto cipher = ivra::IvraCipher::get_instance(ivra::CipherTransformation::rsa_ecb_pkcs1);
    cipher->init(mode, key);
    ivra::SecureBytes out(std::max(room, cipher->filter().get_output_size(in.size())));
    std::size_t n = cipher->update(in, out);
    n += cipher->do_final(ivra::MutableByteView(out).subspan(n));
    out.resize(n);
    return out;
}

// A 2048-bit key has a 256-byte modulus and a longer encoding, so the buffer is somewhat too large
// and rsa trims the result to 256.
std::size_t modulus_bytes(const ivra::IvraKey& key) {
    return key.encoded().size();  // an upper bound: the encoding holds the modulus
}

}  // namespace

void KyvpProtectedKeyManager::generate_keys(const ivra::IvraPublicKey& server_key) {
    if (has_master_key()) {
        ivra::log_debug(owner, L"collect_server_cert_and_chain skipped [no_gen_protected_key_performed].");
        return;
    }
    set_master_key(random_key(master_key_size));
    protect_master_key(server_key);
    generate_data_encryption_key();
}

// PKCS #1 v1.5 padding takes at least 11 bytes, so the 64-byte master key needs a modulus of at
// least 75 bytes.
void KyvpProtectedKeyManager::protect_master_key(const ivra::IvraPublicKey& key) {
    protected_master_ = rsa(ivra::CipherMode::encrypt, key, master_, modulus_bytes(key));
}

void KyvpProtectedKeyManager::generate_data_encryption_key() {
    if (master_.size() < auth::sealing_key_size) {
        ivra::log_err(owner, L"Internal error.");
        throw ivra::IvraIllegalArgumentException(owner);
    }
    key_kind_ = 0;
    data_ = random_key(data_key_size);
    // The blob's nonce and digest are dropped, because load_protected_data_key uses the cipher
    // alone and checks the SHA-512 digest sent beside the key. The 256 key bytes become 16 of IV
    // plus 272 of ciphertext, a whole padding block included: 288.
    auth::SealedBlob blob = auth::seal(master_, data_);
    protected_data_.assign(blob.encrypted.begin(), blob.encrypted.end());
}

bool KyvpProtectedKeyManager::load_protected_master_key(ivra::ByteView protected_key, ivra::ByteView digest,
                                                        const ivra::IvraPrivateKey& private_key) {
    if (has_master_key()) return false;
    protected_master_.assign(protected_key.begin(), protected_key.end());
    master_ = rsa(ivra::CipherMode::decrypt, private_key, protected_master_, protected_master_.size());
    // A wrong length or digest clears both fields, so has_master_key is false again and another
    // load is possible.
    if (master_.size() != master_key_size) {
        master_.clear();
        protected_master_.clear();
        ivra::log_err(owner, L"Internal error.");
        throw ivra::IvraIllegalStateException(owner);
    }
    if (!ivra::constant_time_equals(sha512(master_), digest)) {
        master_.clear();
        protected_master_.clear();
        throw KyvpException(owner, L"Validation of protected key bytes for master encryption was failed.",
                            Reason::none);
    }
    return true;
}

void KyvpProtectedKeyManager::load_protected_data_key(ivra::ByteView protected_key, ivra::ByteView digest,
                                                      std::uint16_t key_kind) {
    if (key_kind != 0) {
        ivra::log_err(owner, L"Internal error.");
        throw ivra::IvraStdException(owner);
    }
    if (master_.size() < auth::sealing_key_size) {
        ivra::log_err(owner, L"Internal error.");
        throw ivra::IvraIllegalArgumentException(owner);
    }
    // The old data key goes first and data_ is set again after the digest has matched, so a failed
    // check leaves no data key behind.
    data_.clear();
    key_kind_ = key_kind;
    protected_data_.assign(protected_key.begin(), protected_key.end());
    // The data key is sealed without nonce and digest of its own: open it with the cipher alone.
    ivra::IvraSecretKey aes(ivra::ByteView(master_).first(auth::sealing_key_size));
    auto cipher = ivra::IvraCipher::get_instance(ivra::CipherTransformation::aes_cbc_pkcs5);
    const std::size_t block = cipher->get_block_size();
    // The first block is the IV, which a shorter input could not supply. Of 288 bytes, 16 go to
    // init and 272 to update, and 256 remain once the padding is removed.
    if (protected_data_.size() < block) {
        protected_data_.clear();
        throw KyvpException(owner, L"Validation of protected key bytes for data encryption was failed.", Reason::none);
    }
    ivra::ByteView sealed(protected_data_);
    ivra::SecureBytes plain(sealed.size());
    cipher->init(ivra::CipherMode::decrypt, aes, sealed.first(block));
    std::size_t n = cipher->update(sealed.subspan(block), plain);
    n += cipher->do_final(ivra::MutableByteView(plain).subspan(n));
    plain.resize(n);
    if (!ivra::constant_time_equals(sha512(plain), digest)) {
        protected_data_.clear();
        throw KyvpException(owner, L"Validation of protected key bytes for data encryption was failed.", Reason::none);
    }
    data_ = std::move(plain);
}

void KyvpKeyExchangeHandler::write_key_exchange(BodyChain& hello) const {
    // The digest covers the plain key, not the bytes sent, so the receiver can check it after
    // opening the key.
    auto body = [](std::uint8_t kind, std::uint16_t key_kind, ivra::ByteView protected_key, ivra::ByteView plain) {
        KeyExchangeResponseBody b{
            .kind = kind, .parameter = key_kind, .key = {protected_key.begin(), protected_key.end()}};
        b.set_hash(sha512(plain));
        return b;
    };
    if (!keys_.get_protected_master_key().empty())
        hello.push_back(
            body(KeyExchangeResponseBody::kind_master, 0, keys_.get_protected_master_key(), keys_.master_key()));
    if (!keys_.get_protected_data_key().empty())
        hello.push_back(body(KeyExchangeResponseBody::kind_data, keys_.key_kind(), keys_.get_protected_data_key(),
                             keys_.get_data_encryption_key()));
}

bool KyvpKeyExchangeHandler::load_key_exchange(std::span<const Body> response,
                                               const ivra::IvraPrivateKey* private_key) const {
    const KeyExchangeResponseBody* master = nullptr;
    const KeyExchangeResponseBody* data = nullptr;
    // The first body of each kind counts and repeats are ignored.
    for (const auto* b : find_bodies<KeyExchangeResponseBody>(response)) {
        if (b->kind == KeyExchangeResponseBody::kind_master && !master) master = b;
        if (b->kind == KeyExchangeResponseBody::kind_data && !data) data = b;
    }
    if (!master || !data) return false;
    if (master->hash_kind != KeyExchangeResponseBody::hash_sha512 ||
        data->hash_kind != KeyExchangeResponseBody::hash_sha512)
        throw KyvpException(owner, L"The digest of an exchanged key is not SHA-512.", Reason::none);
    // The server's keys open only with the key that authenticated the client: a client that logged in otherwise
    // refuses them, even when it made keys of its own. One that made its own keys ignores them.
    if (!private_key)
        throw KyvpException(owner, L"The server sent keys for a client that holds no private key.", Reason::none);
    // False means that a master key is already held; the data key is then skipped too, since it is
    // sealed under the server's master key and not the held one.
    if (!keys_.load_protected_master_key(master->key, master->hash, *private_key)) return false;
    keys_.load_protected_data_key(data->key, data->hash, data->parameter);
    return true;
}

}  // namespace kyv::proto
