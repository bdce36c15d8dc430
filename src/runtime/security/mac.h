// Message authentication codes by name: "HmacMD5", "HmacSHA1", "HmacSHA224", "HmacSHA256", "HmacSHA384",
// "HmacSHA512" (no nonce), "VmacAES" (16 bytes) and "VmacAES64" (8 bytes), which take a 16-byte nonce. A MAC keeps
// its key schedule: init with the same key again only changes the nonce.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "runtime/bytes.h"

namespace ivra {

class IvraKey;

class IvraMac {
  public:
    virtual ~IvraMac() = default;
    // An unknown name throws IvraIllegalArgumentException.
    static std::unique_ptr<IvraMac> get_instance(std::wstring_view name);

    const std::wstring& get_algorithm() const noexcept { return algorithm_; }
    virtual std::size_t get_mac_length() const = 0;
    // A key that is not an IvraSecretKey throws IvraInvalidKeyException; a VMAC nonce must be 16 bytes.
    virtual void init(const IvraKey& key, ByteView nonce = {}) = 0;
    // Starts the next message with the same key (and nonce).
    virtual void reset() = 0;
    // Before init: IvraIllegalStateException.
    virtual void update(ByteView data) = 0;
    // Feeds `last`, writes the MAC and resets; a short `out` throws IvraShortBufferException.
    virtual std::size_t do_final(ByteView last, MutableByteView out) = 0;

  protected:
    explicit IvraMac(std::wstring algorithm) : algorithm_(std::move(algorithm)) {}

  private:
    std::wstring algorithm_;
};

}  // namespace ivra
