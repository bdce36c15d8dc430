// bcrypt-pbkdf: each output block is the XOR over `rounds` iterations of bcrypt_hash, a Blowfish whose state is
// expanded 64 times from SHA-512(pass phrase) and SHA-512(salt || counter), then encrypts a fixed 32-byte text 64
// times. The output bytes are spread over the key with a stride of the block count, so every block depends on all
// rounds. Blowfish's initial state, the fractional hexadecimal digits of pi, is computed once with Machin's formula
// (pi = 16 atan 1/5 - 4 atan 1/239) in fixed point, since no library exports it; the block cipher is the library's.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include "agent/bcrypt_pbkdf.h"

#include <openssl/blowfish.h>
#include <openssl/bn.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>

#include "runtime/exception.h"

namespace kyv::agent {
namespace {

constexpr wchar_t owner[] = L"_kyv::agent::BcryptPbkdf";
constexpr std::size_t state_words = 18 + 4 * 256;
constexpr int hash_length = 32;

using BigNumber = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// atan(1/x) * 2^bits, truncated (each term loses less than one unit).
BigNumber scaled_arctan_inverse(BN_ULONG x, int bits) {
    BigNumber sum(BN_new(), &BN_free), term(BN_new(), &BN_free), part(BN_new(), &BN_free);
    BN_one(term.get());
    BN_lshift(term.get(), term.get(), bits);
    BN_div_word(term.get(), x);
    BN_zero(sum.get());
    for (BN_ULONG k = 0; !BN_is_zero(term.get()); ++k) {
        BN_copy(part.get(), term.get());
        BN_div_word(part.get(), 2 * k + 1);
        if (k % 2 == 0) {
            BN_add(sum.get(), sum.get(), part.get());
        } else {
            BN_sub(sum.get(), sum.get(), part.get());
        }
        BN_div_word(term.get(), x * x);
    }
    return sum;
}

const std::array<std::uint32_t, state_words>& initial_state() {
    static std::array<std::uint32_t, state_words> words{};
    static std::once_flag once;
    std::call_once(once, [] {
        constexpr int guard = 64;
        constexpr int bits = static_cast<int>(state_words) * 32 + guard;
        BigNumber a = scaled_arctan_inverse(5, bits), b = scaled_arctan_inverse(239, bits);
        BN_mul_word(a.get(), 16);
        BN_mul_word(b.get(), 4);
        BN_sub(a.get(), a.get(), b.get());
        BN_mask_bits(a.get(), bits);  // drop the integer part 3
        BN_rshift(a.get(), a.get(), guard);
        std::array<std::uint8_t, state_words * 4> raw{};
        BN_bn2binpad(a.get(), raw.data(), static_cast<int>(raw.size()));
        for (std::size_t i = 0; i < state_words; ++i) {
            words[i] = std::uint32_t{raw[4 * i]} << 24 | std::uint32_t{raw[4 * i + 1]} << 16 |
                       std::uint32_t{raw[4 * i + 2]} << 8 | raw[4 * i + 3];
        }
    });
    return words;
}

// The next big-endian word of `data`, cycling.
std::uint32_t stream_word(ivra::ByteView data, std::size_t& at) {
    std::uint32_t w = 0;
    for (int i = 0; i < 4; ++i) {
        w = w << 8 | data[at];
        at = (at + 1) % data.size();
    }
    return w;
}

class Eksblowfish {
  public:
    Eksblowfish() {
        const auto& init = initial_state();
        std::copy_n(init.begin(), 18, key_.P);
        std::copy_n(init.begin() + 18, 4 * 256, key_.S);
    }
    ~Eksblowfish() { ivra::wipe(&key_, sizeof key_); }

    // Mixes the key into P, then re-encrypts the whole state, XORing `data` in (when given) as it goes.
    void expand(ivra::ByteView data, ivra::ByteView key) {
        std::size_t at = 0;
        for (auto& p : key_.P) p ^= stream_word(key, at);
        at = 0;
        BF_LONG block[2] = {0, 0};
        auto next = [&](BF_LONG* out) {
            if (!data.empty()) {
                block[0] ^= stream_word(data, at);
                block[1] ^= stream_word(data, at);
            }
            BF_encrypt(block, &key_);
            out[0] = block[0];
            out[1] = block[1];
        };
        for (int i = 0; i < 18; i += 2) next(&key_.P[i]);
        for (int i = 0; i < 4 * 256; i += 2) next(&key_.S[i]);
    }
    void encrypt(BF_LONG* block) const { BF_encrypt(block, &key_); }

  private:
    BF_KEY key_{};
};

void bcrypt_hash(const std::uint8_t* sha_pass, const std::uint8_t* sha_salt, std::uint8_t* out) {
    ivra::ByteView pass(sha_pass, SHA512_DIGEST_LENGTH), salt(sha_salt, SHA512_DIGEST_LENGTH);
    Eksblowfish state;
    state.expand(salt, pass);
    for (int i = 0; i < 64; ++i) {
        state.expand({}, salt);
        state.expand({}, pass);
    }
    static constexpr char text[] = "OxychromaticBlowfishSwatDynamite";
    ivra::ByteView text_bytes(reinterpret_cast<const std::uint8_t*>(text), hash_length);
    std::array<BF_LONG, 8> data{};
    std::size_t at = 0;
    for (auto& w : data) w = stream_word(text_bytes, at);
    for (int i = 0; i < 64; ++i) {
        for (int j = 0; j < 8; j += 2) state.encrypt(&data[j]);
    }
    for (int i = 0; i < 8; ++i) {  // little-endian words
        for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<std::uint8_t>(data[i] >> (8 * b));
    }
    ivra::wipe(data.data(), sizeof data);
}

}  // namespace

std::uint32_t blowfish_initial_word(std::size_t index) {
    return initial_state().at(index);
}

ivra::SecureBytes bcrypt_pbkdf(ivra::ByteView pass, ivra::ByteView salt, std::uint32_t rounds, std::size_t length) {
    if (rounds == 0 || salt.empty() || length == 0 || length > 1024 || salt.size() > 1 << 20) {
        throw ivra::IvraIllegalArgumentException(owner, L"Invalid bcrypt-pbkdf parameters.");
    }
    const std::size_t stride = (length + hash_length - 1) / hash_length;
    const std::size_t amount = (length + stride - 1) / stride;
    ivra::SecureBytes key(length);
    ivra::SecureBytes sha_pass(SHA512_DIGEST_LENGTH), sha_salt(SHA512_DIGEST_LENGTH),
        count_salt(salt.begin(), salt.end());
    count_salt.resize(salt.size() + 4);
    SHA512(pass.data(), pass.size(), sha_pass.data());
    std::array<std::uint8_t, hash_length> out{}, tmp{};
    std::size_t left = length;
    for (std::uint32_t count = 1; left > 0; ++count) {
        for (int b = 0; b < 4; ++b) count_salt[salt.size() + b] = static_cast<std::uint8_t>(count >> (24 - 8 * b));
        SHA512(count_salt.data(), count_salt.size(), sha_salt.data());
        bcrypt_hash(sha_pass.data(), sha_salt.data(), tmp.data());
        out = tmp;
        for (std::uint32_t r = 1; r < rounds; ++r) {
            SHA512(tmp.data(), tmp.size(), sha_salt.data());
            bcrypt_hash(sha_pass.data(), sha_salt.data(), tmp.data());
            for (int i = 0; i < hash_length; ++i) out[i] ^= tmp[i];
        }
        std::size_t i = 0;
        for (; i < std::min(amount, left); ++i) {
            std::size_t dest = i * stride + (count - 1);
            if (dest >= length) break;
            key[dest] = out[i];
        }
        left -= i;
    }
    ivra::wipe(out);
    ivra::wipe(tmp);
    return key;
}

}  // namespace kyv::agent
