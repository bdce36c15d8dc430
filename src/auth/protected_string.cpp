/*
 * Seals a short text under the first part of a key and converts the sealed form to and from its
 * wire layout. A sender constructs the object, calls encrypt, then write; a receiver calls
 * create_from, then decrypt. Both meet in blob_, which encrypt or read fills and write or decrypt
 * uses. The layout is checked in read, the digest in decrypt.
 */
#include "auth/protected_string.h"

#include "base/exception.h"
#include "runtime/log.h"
#include "runtime/security/exception.h"
#include "runtime/wire.h"

namespace kyv::proto {

namespace {
constexpr std::uint8_t aes256_cbc = 1;
constexpr std::uint8_t sha256 = 1;
// The wire carries no length for the digest, so read takes exactly this many bytes.
constexpr std::size_t digest_size = 32;
}  // namespace

KyvpProtectedString::KyvpProtectedString(ivra::ByteView key) {
    if (key.size() < auth::sealing_key_size) throw ivra::IvraIllegalArgumentException(owner);
    key_.assign(key.begin(), key.begin() + auth::sealing_key_size);
}

KyvpProtectedString KyvpProtectedString::create_from(ivra::ByteView key, ivra::ByteView wire) {
    KyvpProtectedString text(key);
    text.read(wire);
    return text;
}

void KyvpProtectedString::encrypt(ivra::ByteView plain) {
    try {
        blob_ = auth::seal(key_, plain);
    } catch (const ivra::IvraGeneralSecurityException& e) {
        ivra::log_err(owner, L"Internal error.");
        throw KyvpException(owner, e);
    }
}

ivra::Bytes KyvpProtectedString::write() const {
    if (blob_.encrypted.empty() || blob_.nonce.empty() || blob_.digest.empty())
        throw ivra::IvraIllegalStateException(owner);
    const std::size_t total = 8 + blob_.encrypted.size() + blob_.nonce.size() + blob_.digest.size();
    // Keeping the total within 65535 also keeps the nonce and ciphertext lengths within their u16
    // fields. A 10-byte name gives 32 encrypted bytes (IV and one padded block), so 8 + 32 + 32
    // bytes plus the nonce.
    if (total > 0xFFFF) throw ivra::IvraIllegalArgumentException(owner, L"The protected string is over 65535 bytes.");
    ivra::Bytes out;
    ivra::WireWriter w(out);
    w.u8(aes256_cbc).u8(sha256).u16(static_cast<std::uint16_t>(blob_.nonce.size())).u16(0);
    w.sized16(blob_.encrypted).bytes(blob_.nonce).bytes(blob_.digest);
    return out;
}

void KyvpProtectedString::read(ivra::ByteView wire) {
    // Empty input is accepted and leaves blob_ as it was; on a new object write then raises.
    if (wire.empty()) return;
    if (wire.size() < 8 || wire[0] != aes256_cbc || wire[1] != sha256) throw ivra::IvraIllegalArgumentException(owner);
    const std::size_t n = static_cast<std::size_t>(wire[2] << 8 | wire[3]);
    const std::size_t e = static_cast<std::size_t>(wire[6] << 8 | wire[7]);
    ivra::ByteView rest = wire.subspan(8);
    // Checks before cutting and moves rest forward, so the calls below must follow the wire order.
    auto take = [&](std::size_t count, const wchar_t* message) {
        if (rest.size() < count) throw ivra::IvraIllegalArgumentException(owner, message);
        ivra::ByteView part = rest.first(count);
        rest = rest.subspan(count);
        return part;
    };
    ivra::ByteView encrypted = take(e, L"Insufficient length to read an encrypted data.");
    ivra::ByteView nonce = take(n, L"Insufficient length to read a nonce data.");
    ivra::ByteView digest = take(digest_size, L"Insufficient length to read a digest data.");
    // Nothing is stored until all three parts are present, so a short input leaves the earlier
    // blob_ whole.
    blob_.encrypted.assign(encrypted.begin(), encrypted.end());
    blob_.nonce.assign(nonce.begin(), nonce.end());
    blob_.digest.assign(digest.begin(), digest.end());
}

ivra::SecureBytes KyvpProtectedString::decrypt() const {
    std::optional<ivra::SecureBytes> plain;
    try {
        plain = auth::open_sealed(key_, blob_);
    } catch (const ivra::IvraGeneralSecurityException& e) {
        ivra::log_err(owner, L"Internal error.");
        throw KyvpException(owner, e);
    }
    // A digest mismatch arrives as an empty result, unlike cipher failures, which arrive as
    // exceptions above.
    if (!plain) throw KyvpException(owner, Reason::digest_mismatch);
    return std::move(*plain);
}

}  // namespace kyv::proto
