/*
 * Encrypts and decrypts with AES and RSA through OpenSSL, in pieces, and reports which CPU crypto
 * features are present. get_instance picks a filter; init gives it key and direction, update takes
 * data, and do_final ends the message. AesFilter writes output as early as it can and on
 * decryption holds back just what do_final must judge, while RsaFilter gathers its input for one
 * operation at the end. After a completed do_final, CBC and CTR start over with the same key and
 * IV and RSA with the same key, but GCM needs a new init.
 */
#include "runtime/security/cipher.h"

#include <cryptopp/cpu.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <climits>
#include <cstring>
#include <utility>

#include "runtime/security/exception.h"
#include "runtime/security/key.h"

namespace ivra {
namespace {

constexpr wchar_t owner[] = L"ivra::security::IvraStreamTransformationFilter";
// block is also the IV length that start uses, for GCM as well.
constexpr std::size_t block = 16, tag_length = 16;

[[noreturn]] void short_buffer() {
    throw IvraShortBufferException(owner, L"The output buffer is too short.");
}
[[noreturn]] void not_initialized() {
    throw IvraIllegalStateException(owner, L"Cipher filter is not initialized.");
}

// The order of the values picks the row of the name table in start, so both must change together.
enum class AesMode { cbc, ctr, gcm };

// AES over one library context. Decryption with CBC holds back the last block for the padding, GCM the tag.
class AesFilter final : public IvraStreamTransformationFilter {
  public:
    explicit AesFilter(AesMode mode) : mode_(mode), ctx_(EVP_CIPHER_CTX_new()) {}
    ~AesFilter() override {
        EVP_CIPHER_CTX_free(ctx_);
        // cipher_ is still null if init was never called; EVP_CIPHER_free accepts that.
        EVP_CIPHER_free(cipher_);
    }

    std::size_t get_block_size() const override { return block; }
    bool is_authenticated() const noexcept override { return mode_ == AesMode::gcm; }

    void init(CipherMode mode, const IvraKey& key, ByteView iv) override { start(mode, key, iv, {}); }
    void init_with_parameters(CipherMode mode, const IvraKey& key, ByteView iv, ByteView aad) override {
        // For CBC and CTR the base method throws, so start is reached with additional data in GCM
        // mode alone.
        if (mode_ != AesMode::gcm) IvraStreamTransformationFilter::init_with_parameters(mode, key, iv, aad);
        start(mode, key, iv, aad);
    }

    // An upper bound for the next update or do_final. CBC encryption with 5 bytes pending and 30
    // new ones gives 35 / 16 * 16 + 16 = 48; GCM decryption with 16 held and 20 new gives 36 - 16
    // = 20. CBC decryption returns the full total, as the padding length is not known yet.
    std::size_t get_output_size(std::size_t input) const override {
        std::size_t total = held_.size() + input;
        switch (mode_) {
            case AesMode::ctr:
                return input;
            case AesMode::gcm:
                return encrypting_ ? input + tag_length : (total > tag_length ? total - tag_length : 0);
            case AesMode::cbc:
                return encrypting_ ? (pending_ + input) / block * block + block : total;
        }
        return 0;
    }

    std::size_t update(ByteView in, MutableByteView out) override {
        if (!ready_) not_initialized();
        // The output size is worked out before any data is fed, so a short buffer is refused with
        // the state unchanged and the call can be repeated with a larger one.
        std::size_t emit = 0;
        if (mode_ == AesMode::ctr || (mode_ == AesMode::gcm && encrypting_)) {
            emit = in.size();
        } else if (mode_ == AesMode::cbc && encrypting_) {
            emit = (pending_ + in.size()) / block * block;
        } else {
            // GCM keeps the last 16 bytes, which may be the tag. CBC keeps the last block, whole
            // or partial, which may hold the padding: with a total of 36 it keeps 4 and emits 32,
            // with a total of 32 it keeps 16 and emits 16.
            std::size_t total = held_.size() + in.size();
            std::size_t keep = mode_ == AesMode::gcm ? std::min(total, tag_length)
                               : total == 0          ? 0
                                                     : (total % block == 0 ? block : total % block);
            emit = total - keep;
        }
        if (out.size() < emit) short_buffer();
        std::size_t written = 0;
        if (mode_ == AesMode::cbc && encrypting_) {
            written = feed(in, out.data());
            // Mirrors the bytes of an incomplete block that OpenSSL buffers, always 0 to 15.
            pending_ = (pending_ + in.size()) % block;
        } else if (mode_ == AesMode::ctr || encrypting_) {
            written = feed(in, out.data());
        } else {
            // Held bytes are older and go first. In GCM with 16 held and 5 new, 5 held bytes are
            // fed and none of the new ones; the rest becomes 11 old bytes followed by the 5 new.
            std::size_t from_held = std::min(emit, held_.size());
            std::size_t from_in = emit - from_held;
            written = feed(ByteView(held_).first(from_held), out.data());
            written += feed(in.first(from_in), out.data() + written);
            // Built separately and swapped in, because the new held bytes may combine the end of
            // the old ones with the end of the input.
            SecureBytes rest(held_.begin() + static_cast<std::ptrdiff_t>(from_held), held_.end());
            rest.insert(rest.end(), in.begin() + static_cast<std::ptrdiff_t>(from_in), in.end());
            held_.swap(rest);
        }
        return written;
    }

    std::size_t do_final(MutableByteView out) override {
        if (!ready_) not_initialized();
        std::size_t written = 0;
        int n = 0;
        switch (mode_) {
            case AesMode::ctr:
                break;
            case AesMode::cbc:
                if (encrypting_) {
                    // Checked before the final call, which would close the message; a caller can
                    // retry with a larger buffer.
                    if (out.size() < block) short_buffer();
                    EVP_EncryptFinal_ex(ctx_, out.data(), &n);
                    written = static_cast<std::size_t>(n);
                } else {
                    // update leaves exactly one block here when the ciphertext was a non-empty
                    // multiple of 16. An empty message or a stray remainder ends up in this
                    // branch, and the filter is reset for the next message.
                    if (held_.size() != block) {
                        held_.clear();
                        restart();
                        throw IvraIllegalBlockSizeException(owner, L"The input is not a whole number of blocks.");
                    }
                    // The chaining value before the last block, so that a refused short buffer can be retried.
                    std::uint8_t chain[block] = {};
                    EVP_CIPHER_CTX_get_updated_iv(ctx_, chain, block);
                    std::uint8_t last[block] = {};
                    // OpenSSL's own padding is off for decryption, so a full block comes out at
                    // once and the padding is taken off here.
                    feed(held_, last);
                    std::uint8_t pad = last[block - 1];
                    // Each of the last pad bytes must equal pad, in the range 1 to 16. A block
                    // ending in 04 04 04 04 gives pad 4 and 12 bytes of text; a block of sixteen
                    // 16s gives no text at all.
                    bool good = pad >= 1 && pad <= block;
                    for (std::size_t i = 0; good && i < pad; ++i) good = last[block - 1 - i] == pad;
                    if (!good) {
                        wipe(last, sizeof last);
                        held_.clear();
                        restart();
                        throw IvraBadPaddingException(owner, L"The padding is not valid.");
                    }
                    written = block - pad;
                    if (out.size() < written) {
                        wipe(last, sizeof last);
                        // Puts the chaining value back and leaves held_ untouched, so a second
                        // do_final decrypts the same block again.
                        EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, chain, 0);
                        short_buffer();
                    }
                    std::memcpy(out.data(), last, written);
                    wipe(last, sizeof last);
                    held_.clear();
                }
                break;
            case AesMode::gcm:
                if (encrypting_) {
                    if (out.size() < tag_length) short_buffer();
                    // GCM has no partial block to flush, so this writes nothing; it completes the
                    // tag, which can be read out after it.
                    EVP_EncryptFinal_ex(ctx_, out.data(), &n);
                    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, tag_length, out.data());
                    written = tag_length;
                } else {
                    // The held bytes are the tag. A message shorter than 16 bytes in all fails on
                    // the size test, and the tag must be set before the final call that compares
                    // it. Plaintext returned by earlier update calls counts as authentic once this
                    // has succeeded.
                    bool good = held_.size() == tag_length &&
                                EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, tag_length, held_.data()) == 1 &&
                                EVP_DecryptFinal_ex(ctx_, nullptr, &n) == 1;
                    held_.clear();
                    // Cleared before the throw, so a failed message also needs a new init.
                    ready_ = false;
                    if (!good) throw IvraAEADBadTagException(owner, L"The authentication tag does not match.");
                }
                ready_ = false;
                return written;
        }
        // Reached by CTR and CBC; the GCM branch returns earlier because it must not go on with
        // the same IV.
        restart();
        return written;
    }

  private:
    void start(CipherMode mode, const IvraKey& key, ByteView iv, ByteView aad) {
        auto* secret = dynamic_cast<const IvraSecretKey*>(&key);
        if (secret == nullptr) {
            throw IvraInvalidKeyException(owner, L"The given key object is not for symmetric cipher.");
        }
        if (iv.size() < block) throw IvraShortBufferException(owner, L"The IV is shorter than the block size.");
        ByteView bytes = secret->encoded();
        bool encrypt = mode == CipherMode::encrypt;
        // Stays false until the end, so if a later step throws, update and do_final refuse to run.
        ready_ = false;
        held_.clear();
        pending_ = 0;
        // Takes the first 16 bytes; a longer IV is accepted and the rest ignored.
        iv_.assign(iv.begin(), iv.begin() + block);
        // With the same key and direction, fetching the cipher and setting the key are skipped,
        // and setting the IV is enough to begin a new message.
        bool same = cipher_ != nullptr && encrypt == encrypting_ && key_.size() == bytes.size() &&
                    std::equal(bytes.begin(), bytes.end(), key_.begin());
        if (!same) {
            const char* names[3][3] = {{"AES-128-CBC", "AES-192-CBC", "AES-256-CBC"},
                                       {"AES-128-CTR", "AES-192-CTR", "AES-256-CTR"},
                                       {"AES-128-GCM", "AES-192-GCM", "AES-256-GCM"}};
            // Turns the key length into the table column, 24 bytes giving 1. A bad length throws
            // before the old cipher is released.
            int size = bytes.size() == 16 ? 0 : bytes.size() == 24 ? 1 : bytes.size() == 32 ? 2 : -1;
            if (size < 0) throw IvraInvalidKeyException(owner, L"The AES key must be 16, 24 or 32 bytes.");
            EVP_CIPHER_free(cipher_);
            cipher_ = EVP_CIPHER_fetch(nullptr, names[static_cast<int>(mode_)][size], nullptr);
            if (cipher_ == nullptr || EVP_CipherInit_ex(ctx_, cipher_, nullptr, nullptr, nullptr, encrypt) != 1) {
                throw IvraNoSuchAlgorithmException(owner, L"The given algorithm is not supported.");
            }
            // The IV length has to be set after the cipher is chosen and before the IV is passed
            // in, as OpenSSL's default for GCM is 12 bytes. That is why the init is split into two
            // calls.
            if (mode_ == AesMode::gcm) EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_IVLEN, block, nullptr);
            EVP_CIPHER_CTX_set_padding(ctx_, mode_ == AesMode::cbc && encrypt ? 1 : 0);
            key_.assign(bytes.begin(), bytes.end());
            encrypting_ = encrypt;
            if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, key_.data(), iv_.data(), encrypt) != 1) {
                throw IvraInvalidKeyException(owner, L"The key cannot be set.");
            }
        } else if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, iv_.data(), encrypt) != 1) {
            throw IvraInvalidKeyException(owner, L"The IV cannot be set.");
        }
        if (!aad.empty()) {
            int n = 0;
            // A null output marks the bytes as additional data: authenticated but not encrypted.
            // They must go in before the message itself.
            EVP_CipherUpdate(ctx_, nullptr, &n, aad.data(), static_cast<int>(aad.size()));
        }
        ready_ = true;
    }

    // Goes back to the first IV with the key already set. held_ is left to the callers, which
    // clear it themselves.
    void restart() {
        pending_ = 0;
        EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, iv_.data(), encrypting_);
    }

    std::size_t feed(ByteView in, std::uint8_t* out) {
        std::size_t written = 0;
        while (!in.empty()) {
            // OpenSSL takes int lengths, so large input is split. Half of INT_MAX also leaves room
            // in n for a buffered block on top of the chunk: 3 GiB goes through in three chunks of
            // 1073741823 bytes and one of 3.
            int chunk = static_cast<int>(std::min<std::size_t>(in.size(), INT_MAX / 2)), n = 0;
            if (EVP_CipherUpdate(ctx_, out + written, &n, in.data(), chunk) != 1) {
                throw IvraGeneralSecurityException(owner, L"The cipher failed.");
            }
            written += static_cast<std::size_t>(n);
            in = in.subspan(static_cast<std::size_t>(chunk));
        }
        return written;
    }

    AesMode mode_;
    EVP_CIPHER_CTX* ctx_;
    EVP_CIPHER* cipher_ = nullptr;
    // The key last set in the context, kept so that start can recognize it.
    SecureBytes key_;
    Bytes iv_;
    // Ciphertext not yet decrypted, at most 16 bytes between calls; empty when encrypting.
    SecureBytes held_;
    std::size_t pending_ = 0;
    bool encrypting_ = true;
    bool ready_ = false;

  public:
    // The filter owns raw OpenSSL pointers, and a copy would free them twice.
    AesFilter(const AesFilter&) = delete;
    AesFilter& operator=(const AesFilter&) = delete;
};

// RSA PKCS #1 v1.5: update collects, do_final encrypts with a public key or decrypts with a private one.
class RsaFilter final : public IvraStreamTransformationFilter {
  public:
    std::size_t get_block_size() const override { return 0; }
    void init(CipherMode mode, const IvraKey& key, ByteView) override {
        auto* asym = dynamic_cast<const IvraAsymmetricKey*>(&key);
        bool encrypt = mode == CipherMode::encrypt;
        // Encryption accepts an RSA key object of either kind; decryption insists on a private
        // one.
        if (asym == nullptr || asym->get_algorithm() != L"RSA" || (!encrypt && !asym->is_private())) {
            throw IvraInvalidKeyException(owner, L"The given key object is not an RSA key for this mode.");
        }
        EVP_PKEY_CTX_free(ctx_);
        // The context holds its own reference to the key, so the key object need not outlive this
        // filter.
        ctx_ = EVP_PKEY_CTX_new(asym->handle(), nullptr);
        int ok = ctx_ && (encrypt ? EVP_PKEY_encrypt_init(ctx_) : EVP_PKEY_decrypt_init(ctx_)) == 1 &&
                 EVP_PKEY_CTX_set_rsa_padding(ctx_, RSA_PKCS1_PADDING) == 1;
        if (!ok) throw IvraInvalidKeyException(owner, L"The RSA key cannot be used.");
        size_ = static_cast<std::size_t>(EVP_PKEY_get_size(asym->handle()));
        encrypting_ = encrypt;
        // Input gathered under the previous key is dropped.
        input_.clear();
    }
    // The modulus size whatever the input: 256 bytes for a 2048-bit key, and 0 before init.
    std::size_t get_output_size(std::size_t) const override { return size_; }
    std::size_t update(ByteView in, MutableByteView) override {
        if (ctx_ == nullptr) not_initialized();
        input_.insert(input_.end(), in.begin(), in.end());
        return 0;
    }
    std::size_t do_final(MutableByteView out) override {
        if (ctx_ == nullptr) not_initialized();
        std::size_t n = out.size();
        // Thrown with input_ intact, so do_final can be repeated with a larger buffer. Decryption
        // asks for the full modulus size too, even though the text will be shorter.
        if (out.size() < size_) short_buffer();
        // n goes in as the capacity and comes back as the length written. With a 2048-bit key,
        // encryption fails for more than 256 - 11 = 245 input bytes.
        int rc = encrypting_ ? EVP_PKEY_encrypt(ctx_, out.data(), &n, input_.data(), input_.size())
                             : EVP_PKEY_decrypt(ctx_, out.data(), &n, input_.data(), input_.size());
        // Cleared on success and failure alike, so the next message starts empty.
        input_.clear();
        if (rc != 1) throw IvraBadPaddingException(owner, L"The RSA operation failed.");
        return n;
    }
    RsaFilter() = default;
    RsaFilter(const RsaFilter&) = delete;
    RsaFilter& operator=(const RsaFilter&) = delete;
    ~RsaFilter() override { EVP_PKEY_CTX_free(ctx_); }

  private:
    EVP_PKEY_CTX* ctx_ = nullptr;
    std::size_t size_ = 0;
    bool encrypting_ = true;
    SecureBytes input_;
};

}  // namespace

// The default for filters without additional data: RsaFilter inherits it, and AesFilter calls it
// for modes other than GCM.
void IvraStreamTransformationFilter::init_with_parameters(CipherMode, const IvraKey&, ByteView, ByteView) {
    throw IvraUnsupportedOperationException(owner, L"This cipher takes no parameters.");
}

std::unique_ptr<IvraCipher> IvraCipher::get_instance(CipherTransformation transformation) {
    std::unique_ptr<IvraStreamTransformationFilter> filter;
    switch (transformation) {
        case CipherTransformation::aes_cbc_pkcs5:
            filter = std::make_unique<AesFilter>(AesMode::cbc);
            break;
        case CipherTransformation::aes_ctr:
            filter = std::make_unique<AesFilter>(AesMode::ctr);
            break;
        case CipherTransformation::aes_gcm:
            filter = std::make_unique<AesFilter>(AesMode::gcm);
            break;
        case CipherTransformation::rsa_ecb_pkcs1:
            filter = std::make_unique<RsaFilter>();
            break;
    }
    // Still null when the value matches none of the cases.
    if (!filter)
        throw IvraNoSuchAlgorithmException(L"ivra::security::IvraCipher", L"The given algorithm is not supported.");
    return std::unique_ptr<IvraCipher>(new IvraCipher(std::move(filter)));
}

std::unique_ptr<IvraCipher> IvraCipher::get_instance(std::wstring_view transformation) {
    // Names must match in full, including case; "AES/CBC" alone is refused.
    constexpr std::pair<std::wstring_view, CipherTransformation> names[] = {
        {L"AES/CBC/PKCS5Padding", CipherTransformation::aes_cbc_pkcs5},
        {L"AES/CTR/NoPadding", CipherTransformation::aes_ctr},
        {L"AES/GCM/NoPadding", CipherTransformation::aes_gcm},
        {L"RSA/ECB/PKCS1Padding", CipherTransformation::rsa_ecb_pkcs1}};
    for (const auto& [name, value] : names)
        if (transformation == name) return get_instance(value);
    throw IvraNoSuchAlgorithmException(L"ivra::security::IvraCipher", L"The given algorithm is not supported.");
}

IvraStreamTransformationFilter& IvraCipher::filter() const {
    if (!filter_) throw IvraIllegalStateException(L"ivra::security::IvraCipher", L"The cipher has no filter.");
    return *filter_;
}

// The processor family is fixed when compiling, the features are probed at run time. Flags of the
// other family keep their initial values. AesFilter does not consult the result.
IvraStreamTransformationHardwareAvailability IvraStreamTransformationHardwareAvailability::create() {
    IvraStreamTransformationHardwareAvailability flags;
#if defined(__x86_64__) || defined(__i386__)
    flags.x86 = true;
    flags.aes = CryptoPP::HasAESNI();
#elif defined(__aarch64__) || defined(__arm__)
    flags.arm = true;
    flags.arm_aes = CryptoPP::HasAES();
    flags.arm_sha2 = CryptoPP::HasSHA2();
    flags.arm_sha3 = CryptoPP::HasSHA3();
    flags.arm_sha512 = CryptoPP::HasSHA512();
#endif
    return flags;
}

}  // namespace ivra
