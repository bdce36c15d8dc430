// Encryption of one message into a secure message (type 0xFF) and back. The content after the secure message's
// 8-byte fixed part is
//
//   IV (16 random bytes) | the whole plain message enciphered | MAC (trailer; absent with GCM or a disabled MAC)
//
// CBC pads with PKCS #5, CTR takes the IV as its counter block, GCM appends its 16-byte tag and authenticates
//   binding record (8) | suite | key length | IV[0] IV[1] | sequence (32, big-endian)
// before the message. The MAC is keyed with the same AES key (a VMAC anew for every message, with the IV as nonce)
// and covers: the sequence number (32, little-endian) | the inner kind | the plain message.
// The secure header carries a BodyEncoding extension header: flags 0x40, the inner kind and the sequence number.
// Each direction numbers its messages from 0; the receiver accepts exactly the next number, after the MAC check.
//
// One thread at a time per filter.
#pragma once

#include <functional>
#include <memory>

#include "proto/msg/filter_callback.h"
#include "proto/msg/message.h"
#include "runtime/security/cipher.h"
#include "runtime/security/key.h"
#include "runtime/security/mac.h"

namespace kyv::proto::msg::filter {

// Fills a buffer with random bytes; the system's generator unless a test fixes the IVs.
using RandomFill = std::function<void(MutableByteView)>;

// What both directions share: cipher, key, MAC and the associated data of GCM.
class MessageProtection {
  public:
    // An unknown suite, or key material shorter than the suite's key: IvraIllegalArgumentException.
    MessageProtection(std::uint8_t suite, ByteView key_material, std::uint8_t digest, bool mac_disabled,
                      ByteView binding, bool encrypting);
    bool has_integrity_check() const noexcept { return mac_ != nullptr || authenticated(); }
    // "AEAD" with GCM, else the MAC's name; neither: IvraIllegalStateException.
    std::wstring get_mac_algorithm_name() const;

  protected:
    bool authenticated() const noexcept { return cipher_->filter().is_authenticated(); }
    // Starts one message: keys a VMAC with the IV, feeds the MAC its sequence and kind, initialises the cipher.
    void begin(ivra::CipherMode mode, ByteView iv, std::uint32_t mac_sequence, std::uint32_t ad_sequence,
               std::uint8_t inner_kind);

    std::uint8_t suite_;
    std::unique_ptr<ivra::IvraCipher> cipher_;
    std::unique_ptr<ivra::IvraSecretKey> key_;
    std::unique_ptr<ivra::IvraMac> mac_;
    bool mac_takes_nonce_ = false;
    std::array<std::uint8_t, 16> associated_data_{};
};

class KyvpMessageEncryptionFilter final : public MessageProtection {
  public:
    static constexpr std::wstring_view owner = L"_kyv::proto::msg::filter::KyvpMessageEncryptionFilter";

    KyvpMessageEncryptionFilter(std::uint8_t suite, ByteView key_material, std::uint8_t digest, bool mac_disabled,
                                ByteView binding, RandomFill random = {});

    // Enciphers a prepared message into a prepared secure message, which holds the plain message for the sender
    // to complete (for a compressed message, the message it compressed). A secure message is refused with
    // IvraIllegalArgumentException.
    KyvpMessage encrypt(std::shared_ptr<KyvpMessage> message);
    std::uint32_t send_counter() const noexcept { return send_counter_; }

  private:
    RandomFill random_;
    std::uint32_t send_counter_ = 0;
};

class KyvpMessageDecryptionFilter final : public MessageProtection {
  public:
    static constexpr std::wstring_view owner = L"_kyv::proto::msg::filter::KyvpMessageDecryptionFilter";

    KyvpMessageDecryptionFilter(std::uint8_t suite, ByteView key_material, std::uint8_t digest, bool mac_disabled,
                                ByteView binding);

    // Checks and deciphers a secure message and reads the message inside it, which must fill the plain bytes
    // exactly. Short data, a wrong trailer, a wrong MAC and a wrong sequence raise KyvpException (reason 0); a wrong
    // GCM tag raises the cipher's exception. A rejected message leaves the receive counter as it was. Plain bytes
    // that end before a message header raise KyvpException "Unexpected end of stream in decrypting message.".
    // `callback` is asked while memory for a data chunk is short.
    KyvpMessage decrypt_msg(const KyvpMessage& secure, KyvpMessageIOFilterCallback* callback = nullptr);
    std::uint32_t receive_counter() const noexcept { return receive_counter_; }

  private:
    std::uint32_t receive_counter_ = 0;
    std::uint32_t last_sequence_ = 0xFFFFFFFF;
};

// Compares two byte strings in time that depends only on their lengths.
bool equal_in_constant_time(ByteView a, ByteView b) noexcept;

}  // namespace kyv::proto::msg::filter
