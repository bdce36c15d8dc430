/*
 * Turns the runtime's cipher, MAC and hash objects into single calls that a timing loop can
 * repeat. A cipher is built and keyed again on every call, while a MAC object is keyed once and
 * reused, and the hash object is kept per thread.
 */
#include "cli/common/benchmark_crypto.h"

#include "runtime/exception.h"
#include "runtime/security/cipher.h"
#include "runtime/security/digest.h"
#include "runtime/security/key.h"
#include "runtime/security/mac.h"

namespace kyv::benchmark {
namespace {

class MacStep : public Mac {
  public:
    MacStep(std::wstring_view name, ivra::ByteView key, ivra::ByteView nonce)
        : mac_(ivra::IvraMac::get_instance(name)), key_(key) {
        mac_->init(key_, nonce);
    }
    void digest(ivra::ByteView data, ivra::MutableByteView out) override {
        mac_->update(data);
        // The data has already gone in through update, so the final call gets an empty input and
        // only writes the code.
        mac_->do_final({}, out);
    }

  private:
    std::unique_ptr<ivra::IvraMac> mac_;
    ivra::IvraSecretKey key_;
};

}  // namespace

std::size_t encrypt_once(std::wstring_view transformation, ivra::ByteView key, ivra::ByteView iv, ivra::ByteView in,
                         ivra::MutableByteView out) {
    const auto cipher = ivra::IvraCipher::get_instance(transformation);
    const ivra::IvraSecretKey secret(key, L"AES");
    if (transformation == L"AES/GCM/NoPadding") {
        static const std::uint8_t associated[16] = {};
        cipher->init_with_parameters(ivra::CipherMode::encrypt, secret, iv, associated);
    } else {
        cipher->init(ivra::CipherMode::encrypt, secret, iv);
    }
    const std::size_t written = cipher->update(in, out);
    // The final part goes right behind what update wrote; the sum counts both.
    return written + cipher->do_final(out.subspan(written));
}

std::unique_ptr<Mac> Mac::create(std::wstring_view name, ivra::ByteView key, ivra::ByteView nonce) {
    return std::make_unique<MacStep>(name, key, nonce);
}

void xxh3_128(ivra::ByteView data, ivra::MutableByteView out) {
    // One object per thread avoids a lookup per call and sharing between threads; reset drops the
    // state of the previous digest.
    thread_local const auto hash = ivra::IvraNonCryptographicHash::get_instance(L"XXH-3");
    hash->reset();
    hash->update(data);
    hash->digest(out);
}

}  // namespace kyv::benchmark
