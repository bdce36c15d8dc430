// Turns algorithm names into hash objects backed by OpenSSL, Crypto++, xxHash, zlib or MurmurHash3
// code, all behind one engine interface. A get_instance call looks the name up within one family,
// lets the table row build a fresh engine and returns an object that owns it. Data goes through
// update into that engine; digest checks the buffer, takes the value and resets for the next
// message. The table is shared and constant, while running state lives in each engine. The macro
// must precede the Crypto++ headers, because CryptoPP::Weak, needed for MD2 and MD4, exists only
// with it.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include "runtime/security/digest.h"

#include <cryptopp/md2.h>
#include <cryptopp/md4.h>
#include <cryptopp/ripemd.h>
#include <cryptopp/tiger.h>
#include <cryptopp/whrlpool.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <xxhash.h>
#include <zlib.h>

#include <functional>

#include "runtime/log.h"
#include "runtime/security/exception.h"
#include "runtime/security/hash_engine.h"
#include "runtime/security/murmur_hash3.h"
#include "runtime/text.h"

namespace ivra {
namespace {

using detail::HashEngine;

// Writes the low `bytes` bytes of value, highest first; more than 8 would shift past the 64-bit
// width. With 0x01020304 and 4 the shifts are 24, 16, 8 and 0, giving 01 02 03 04.
void put_be(std::uint8_t* out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * (bytes - 1 - i)));
}

// Owns a fetched digest and its context. The fetch runs per engine, so a digest that no loaded
// OpenSSL provider offers makes get_instance throw, not the building of the table.
class EvpEngine final : public HashEngine {
  public:
    explicit EvpEngine(const char* name) : md_(EVP_MD_fetch(nullptr, name, nullptr)), ctx_(EVP_MD_CTX_new()) {
        if (md_ == nullptr || ctx_ == nullptr)
            throw IvraUnknownAlgorithmException(L"ivra::security::IvraMessageDigest", L"The digest is not available.");
        reset();
    }
    ~EvpEngine() override {
        EVP_MD_CTX_free(ctx_);
        EVP_MD_free(md_);
    }
    std::size_t length() const override { return static_cast<std::size_t>(EVP_MD_get_size(md_)); }
    void reset() override { EVP_DigestInit_ex(ctx_, md_, nullptr); }
    void update(ByteView data) override { EVP_DigestUpdate(ctx_, data.data(), data.size()); }
    // The null skips the length, which length() already gives. The context takes no more data
    // until reset() runs.
    void final(std::uint8_t* out) override { EVP_DigestFinal_ex(ctx_, out, nullptr); }

  private:
    EVP_MD* md_;
    EVP_MD_CTX* ctx_;
};

template <class Hash>
class CryptoppEngine final : public HashEngine {
  public:
    std::size_t length() const override { return Hash::DIGESTSIZE; }
    void reset() override { hash_.Restart(); }
    void update(ByteView data) override { hash_.Update(data.data(), data.size()); }
    void final(std::uint8_t* out) override { hash_.Final(out); }

  private:
    Hash hash_;
};

// XXH32 with seed 0. The member initializer creates state_ before the constructor body runs, so
// reset() has a state to work on.
class Xxh32Engine final : public HashEngine {
  public:
    Xxh32Engine() { reset(); }
    ~Xxh32Engine() override { XXH32_freeState(state_); }
    std::size_t length() const override { return 4; }
    void reset() override { XXH32_reset(state_, 0); }
    void update(ByteView data) override { XXH32_update(state_, data.data(), data.size()); }
    void final(std::uint8_t* out) override {
        // The canonical form is big-endian, as put_be writes, so the bytes do not depend on the
        // host. The state stays as it was.
        XXH32_canonicalFromHash(reinterpret_cast<XXH32_canonical_t*>(out), XXH32_digest(state_));
    }

  private:
    XXH32_state_t* state_ = XXH32_createState();
};

class Xxh64Engine final : public HashEngine {
  public:
    Xxh64Engine() { reset(); }
    ~Xxh64Engine() override { XXH64_freeState(state_); }
    std::size_t length() const override { return 8; }
    void reset() override { XXH64_reset(state_, 0); }
    void update(ByteView data) override { XXH64_update(state_, data.data(), data.size()); }
    void final(std::uint8_t* out) override {
        XXH64_canonicalFromHash(reinterpret_cast<XXH64_canonical_t*>(out), XXH64_digest(state_));
    }

  private:
    XXH64_state_t* state_ = XXH64_createState();
};

// One state type serves both widths; wide_ is fixed at construction so that reset, update and
// digest stay with the same variant.
class Xxh3Engine final : public HashEngine {
  public:
    explicit Xxh3Engine(bool wide) : wide_(wide) { reset(); }
    ~Xxh3Engine() override { XXH3_freeState(state_); }
    std::size_t length() const override { return wide_ ? 16 : 8; }
    void reset() override { wide_ ? XXH3_128bits_reset(state_) : XXH3_64bits_reset(state_); }
    void update(ByteView data) override {
        wide_ ? XXH3_128bits_update(state_, data.data(), data.size())
              : XXH3_64bits_update(state_, data.data(), data.size());
    }
    void final(std::uint8_t* out) override {
        if (wide_) {
            XXH128_canonicalFromHash(reinterpret_cast<XXH128_canonical_t*>(out), XXH3_128bits_digest(state_));
        } else {
            XXH64_canonicalFromHash(reinterpret_cast<XXH64_canonical_t*>(out), XXH3_64bits_digest(state_));
        }
    }

  private:
    bool wide_;
    XXH3_state_t* state_ = XXH3_createState();
};

class Murmur32Engine final : public HashEngine {
  public:
    std::size_t length() const override { return 4; }
    void reset() override { hash_.reset(); }
    void update(ByteView data) override { hash_.update(data); }
    void final(std::uint8_t* out) override { put_be(out, hash_.final(), 4); }

  private:
    MurmurHash3x86_32 hash_;
};

class Murmur128Engine final : public HashEngine {
  public:
    std::size_t length() const override { return 16; }
    void reset() override { hash_.reset(); }
    void update(ByteView data) override { hash_.update(data); }
    void final(std::uint8_t* out) override {
        auto [h1, h2] = hash_.final();
        // Bytes 0 to 7 are h1 and 8 to 15 are h2, each highest byte first. A dump of the two words
        // from little-endian memory shows each half reversed.
        put_be(out, h1, 8);
        put_be(out + 8, h2, 8);
    }

  private:
    MurmurHash3x64_128 hash_;
};

// CRC-32 or Adler-32 through zlib, fed in pieces that fit its 32-bit lengths.
class ZlibChecksumEngine final : public HashEngine {
  public:
    explicit ZlibChecksumEngine(bool adler) : adler_(adler) { reset(); }
    std::size_t length() const override { return 4; }
    // Given a null buffer, zlib returns the starting value: 1 for Adler-32, 0 for CRC-32.
    void reset() override { value_ = adler_ ? adler32(0, nullptr, 0) : crc32(0, nullptr, 0); }
    void update(ByteView data) override {
        // The _z variants take a size_t length, so a view goes in whole. Each call returns a
        // finished checksum: the single byte 0x61 takes Adler-32 from 1 to 0x00620062, both sums
        // being 0x62.
        value_ = adler_ ? adler32_z(value_, data.data(), data.size()) : crc32_z(value_, data.data(), data.size());
    }
    void final(std::uint8_t* out) override { put_be(out, value_, 4); }
    std::uint32_t value() const noexcept { return static_cast<std::uint32_t>(value_); }

  private:
    bool adler_;
    uLong value_ = 0;
};

enum class Family { digest, hash, checksum };

// A table row. name is the spelling that get_algorithm() reports; make builds a new engine on each
// call, so no two objects share running state.
struct Algorithm {
    const wchar_t* name;
    Family family;
    std::function<std::unique_ptr<HashEngine>()> make;
};

// Captures by copy because the returned function outlives this call. A string argument is kept as
// a pointer only, so it has to live as long as the table, as a literal does.
template <class T, class... Args>
std::function<std::unique_ptr<HashEngine>()> engine(Args... args) {
    return [=] { return std::make_unique<T>(args...); };
}

// Every hash by name.
const std::vector<Algorithm>& algorithms() {
    // Built on the first call and never changed, so the pointers from find() stay valid and
    // threads can read it together. The second name is OpenSSL's own: SHA-512/256 is SHA512-256
    // there. Checksum rows must use ZlibChecksumEngine, because get_value() casts to it.
    static const std::vector<Algorithm> table = {
        {L"SHA-1", Family::digest, engine<EvpEngine>("SHA1")},
        {L"SHA-224", Family::digest, engine<EvpEngine>("SHA224")},
        {L"SHA-256", Family::digest, engine<EvpEngine>("SHA256")},
        {L"SHA-384", Family::digest, engine<EvpEngine>("SHA384")},
        {L"SHA-512", Family::digest, engine<EvpEngine>("SHA512")},
        {L"SHA-512/224", Family::digest, engine<EvpEngine>("SHA512-224")},
        {L"SHA-512/256", Family::digest, engine<EvpEngine>("SHA512-256")},
        {L"SHA3-224", Family::digest, engine<EvpEngine>("SHA3-224")},
        {L"SHA3-256", Family::digest, engine<EvpEngine>("SHA3-256")},
        {L"SHA3-384", Family::digest, engine<EvpEngine>("SHA3-384")},
        {L"SHA3-512", Family::digest, engine<EvpEngine>("SHA3-512")},
        {L"MD2", Family::digest, engine<CryptoppEngine<CryptoPP::Weak::MD2>>()},
        {L"MD4", Family::digest, engine<CryptoppEngine<CryptoPP::Weak::MD4>>()},
        {L"MD5", Family::digest, engine<EvpEngine>("MD5")},
        {L"RIPEMD-128", Family::digest, engine<CryptoppEngine<CryptoPP::RIPEMD128>>()},
        {L"RIPEMD-160", Family::digest, engine<CryptoppEngine<CryptoPP::RIPEMD160>>()},
        {L"RIPEMD-256", Family::digest, engine<CryptoppEngine<CryptoPP::RIPEMD256>>()},
        {L"RIPEMD-320", Family::digest, engine<CryptoppEngine<CryptoPP::RIPEMD320>>()},
        {L"Tiger", Family::digest, engine<CryptoppEngine<CryptoPP::Tiger>>()},
        {L"Whirlpool", Family::digest, engine<CryptoppEngine<CryptoPP::Whirlpool>>()},
        {L"XXH-3", Family::hash, engine<Xxh3Engine>(false)},
        {L"XXH-128", Family::hash, engine<Xxh3Engine>(true)},
        {L"XXH-64", Family::hash, engine<Xxh64Engine>()},
        {L"XXH-32", Family::hash, engine<Xxh32Engine>()},
        {L"MM-32", Family::hash, engine<Murmur32Engine>()},
        {L"MM-128", Family::hash, engine<Murmur128Engine>()},
        {L"CRC32", Family::checksum, engine<ZlibChecksumEngine>(false)},
        {L"Adler32", Family::checksum, engine<ZlibChecksumEngine>(true)},
    };
    return table;
}

// A name of another family counts as unknown and gives null, so CRC32 is no message digest. Only
// letter case is forgiven: "sha-256" matches, "SHA256" does not, as the hyphen counts.
const Algorithm* find(std::wstring_view name, Family family) {
    for (const auto& a : algorithms()) {
        if (a.family == family && text::iequals_ascii(a.name, name)) return &a;
    }
    return nullptr;
}

}  // namespace

IvraHashTransformation::IvraHashTransformation(std::wstring algorithm, std::unique_ptr<HashEngine> engine,
                                               std::wstring owner)
    : algorithm_(std::move(algorithm)), engine_(std::move(engine)), owner_(std::move(owner)) {}

// Defined here, where HashEngine is complete; the header only declares it, and unique_ptr cannot
// delete an incomplete type.
IvraHashTransformation::~IvraHashTransformation() = default;

// Const, yet hands out a mutable engine, so const callers must leave the state alone themselves.
// The throw guards against a null passed to the constructor; get_instance passes a built engine.
HashEngine& IvraHashTransformation::engine() const {
    if (!engine_) {
        log_info_always(owner_, L"Internal error.");
        throw IvraIllegalStateException(owner_, L"Internal error.");
    }
    return *engine_;
}

std::size_t IvraHashTransformation::get_digest_length() const {
    return engine().length();
}
void IvraHashTransformation::reset() {
    engine().reset();
}
void IvraHashTransformation::update(ByteView data) {
    engine().update(data);
}

std::size_t IvraHashTransformation::digest(MutableByteView out) {
    HashEngine& e = engine();
    std::size_t n = e.length();
    // Checked before final, which ends the message. A 20-byte buffer for SHA-256 throws with
    // needed 32 and the data fed so far still counts, so the call can be repeated. In a larger
    // buffer only the first n bytes are written.
    if (out.data() == nullptr || out.size() < n) {
        throw IvraInsufficientBufferException(owner_, L"Insufficient buffer to save digest value.", n);
    }
    e.final(out.data());
    // Without this an OpenSSL context could not take the next message, and the xxHash and zlib
    // states would carry the old one into it.
    e.reset();
    return n;
}

Bytes IvraHashTransformation::digest() {
    Bytes out(get_digest_length());
    digest(out);
    return out;
}

std::unique_ptr<IvraMessageDigest> IvraMessageDigest::get_instance(std::wstring_view name) {
    const Algorithm* a = find(name, Family::digest);
    if (a == nullptr) {
        throw IvraUnknownAlgorithmException(L"ivra::security::IvraMessageDigest",
                                            L"The given algorithm is unknown: " + std::wstring(name));
    }
    // Passes the table's spelling, so a request for "sha-256" reports "SHA-256". Plain new is used
    // because make_unique cannot reach the non-public constructor.
    return std::unique_ptr<IvraMessageDigest>(
        new IvraMessageDigest(a->name, a->make(), L"ivra::security::IvraMessageDigest"));
}
bool IvraMessageDigest::is_supported_algorithm(std::wstring_view name) {
    return find(name, Family::digest) != nullptr;
}

std::unique_ptr<IvraNonCryptographicHash> IvraNonCryptographicHash::get_instance(std::wstring_view name) {
    const Algorithm* a = find(name, Family::hash);
    if (a == nullptr) {
        throw IvraUnknownAlgorithmException(L"ivra::security::IvraNonCryptographicHash",
                                            L"The given algorithm is unknown: " + std::wstring(name));
    }
    return std::unique_ptr<IvraNonCryptographicHash>(
        new IvraNonCryptographicHash(a->name, a->make(), L"ivra::security::IvraNonCryptographicHash"));
}
bool IvraNonCryptographicHash::is_supported_algorithm(std::wstring_view name) {
    return find(name, Family::hash) != nullptr;
}

std::unique_ptr<IvraChecksum> IvraChecksum::get_instance(std::wstring_view name) {
    const Algorithm* a = find(name, Family::checksum);
    if (a == nullptr) {
        throw IvraUnknownAlgorithmException(L"ivra::util::zip::IvraChecksum",
                                            L"The given algorithm is unknown: " + std::wstring(name));
    }
    return std::unique_ptr<IvraChecksum>(new IvraChecksum(a->name, a->make(), L"ivra::util::zip::IvraChecksum"));
}
bool IvraChecksum::is_supported_algorithm(std::wstring_view name) {
    return find(name, Family::checksum) != nullptr;
}
std::uint32_t IvraChecksum::get_value() const {
    // The cast is unchecked and holds because both checksum rows make a ZlibChecksumEngine. Unlike
    // digest(), this does not reset, so feeding can go on.
    return static_cast<const ZlibChecksumEngine&>(engine()).value();
}

// Accepts names of the digest family only; others throw from get_instance. Each call builds and
// drops its own object, so concurrent calls share no running state.
Bytes compute_message_digest(std::wstring_view name, ByteView data) {
    auto md = IvraMessageDigest::get_instance(name);
    md->update(data);
    return md->digest();
}

// Unequal lengths return at once; with equal lengths CRYPTO_memcmp goes through all bytes instead
// of stopping at the first difference. Two empty views are equal.
bool constant_time_equals(ByteView a, ByteView b) noexcept {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace ivra
