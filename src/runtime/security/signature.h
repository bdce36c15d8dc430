// Signatures by name: "SHA1WithRSA", "SHA256WithRSA", "SHA512WithRSA" (PKCS #1 v1.5), "SHA256WithECDSA",
// "SHA384WithECDSA", "SHA512WithECDSA" (r then s, each as wide as the curve order, not DER) and "Ed25519" (also
// "EdDSA"; the message is collected and signed at once). One thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "runtime/bytes.h"

namespace ivra {

class IvraKey;
class IvraX509Certificate;

class IvraSignatureFilter {
  public:
    IvraSignatureFilter(const IvraSignatureFilter&) = delete;
    IvraSignatureFilter& operator=(const IvraSignatureFilter&) = delete;
    ~IvraSignatureFilter();

    // A key of another algorithm, or a public key for signing, throws IvraInvalidKeyException.
    void init_sign(const IvraKey& private_key);
    void init_verify(const IvraKey& public_key);
    void init_verify(const IvraX509Certificate& certificate);
    // Before init: IvraSignatureException.
    void update(ByteView data);
    // Returns the signature length; a short buffer throws IvraShortBufferException. get_signature_length gives the
    // most that sign can write.
    std::size_t sign(MutableByteView out);
    Bytes sign();
    std::size_t get_signature_length() const;
    // False for a signature that does not match, also for one of a wrong length.
    bool verify(ByteView signature);
    const std::wstring& get_algorithm() const noexcept { return algorithm_; }

  private:
    friend class IvraSignature;
    struct State;
    IvraSignatureFilter(std::wstring algorithm, const char* digest, std::wstring key_algorithm);
    void start(const IvraKey& key, bool signing);

    std::wstring algorithm_;
    const char* digest_;
    std::wstring key_algorithm_;
    std::unique_ptr<State> state_;
};

class IvraSignature {
  public:
    // An unknown name throws IvraNoSuchAlgorithmException.
    static std::unique_ptr<IvraSignatureFilter> get_instance(std::wstring_view name);
};

}  // namespace ivra
