/*
 * Enciphers messages for sending and turns received secure messages back into plain ones,
 * numbering them in each direction. MessageProtection holds the key, the cipher and either a MAC
 * over the plain bytes or the associated data of an authenticated cipher; its begin() prepares
 * these for one message and has to run before any bytes are processed. encrypt() streams a message
 * through CipherSink and appends the MAC, while decrypt_msg() deciphers, checks the MAC and the
 * number, and only then parses the result with read_message. The cipher, the MAC and the counters
 * carry state between calls, so one call on a filter must end before the next begins.
 */
#include "proto/msg/secure_filter.h"

#include <algorithm>

#include "platform/fault.h"
#include "proto/msg/filter_utility.h"
#include "proto/msg/message_reader.h"
#include "runtime/log.h"
#include "runtime/security/random.h"

namespace kyv::proto::msg::filter {
namespace {

using ivra::Bytes;
using ivra::CipherMode;

// The IV that encrypt puts in front. decrypt_msg takes one cipher block as the IV instead, so the
// two agree for ciphers with 16-byte blocks.
constexpr std::size_t iv_length = 16;

std::uint8_t kind_of(const MessageHeader& header) {
    return header.kind();
}

// Low byte first: 0x01020304 gives 04 03 02 01. The MAC takes its number in this order, while the
// associated data takes it high byte first.
std::array<std::uint8_t, 4> little_endian(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
}

// Enciphers what the message writes, straight from the writer's spans into the output, and feeds the MAC.
class CipherSink final : public ByteSink {
  public:
    // Appends to `out`, which already holds the IV, and keeps references, so the cipher, the MAC
    // and the buffer must outlive the sink.
    CipherSink(ivra::IvraCipher& cipher, ivra::IvraMac* mac, Bytes& out) : cipher_(cipher), mac_(mac), out_(out) {}
    void write(ByteView bytes) override {
        const std::size_t at = out_.size();
        // Makes room for the most the cipher may return, then cuts back to what it did return. A
        // block cipher can hold bytes back: with 16-byte blocks, 20 bytes in may give only 16 out
        // until more arrive or finish() is called.
        out_.resize(at + cipher_.filter().get_output_size(bytes.size()));
        out_.resize(at + cipher_.update(bytes, MutableByteView(out_).subspan(at)));
        // The MAC covers the plain bytes, not the cipher text, which is why decrypt_msg has to
        // decipher before it can check.
        if (mac_ != nullptr) mac_->update(bytes);
        processed_ += bytes.size();
    }
    std::size_t processed() const noexcept { return processed_; }
    void finish() {
        const std::size_t at = out_.size();
        // Brings out what the cipher still holds, so it has to follow the last write.
        out_.resize(at + cipher_.filter().get_output_size(0));
        out_.resize(at + cipher_.do_final(MutableByteView(out_).subspan(at)));
    }

  private:
    ivra::IvraCipher& cipher_;
    ivra::IvraMac* mac_;
    Bytes& out_;
    std::size_t processed_ = 0;
};

[[noreturn]] void refuse(std::wstring_view owner, const wchar_t* text) {
    throw KyvpException(std::wstring(owner), text, Reason::none);
}

}  // namespace

bool equal_in_constant_time(ByteView a, ByteView b) noexcept {
    if (a.size() != b.size()) return false;
    std::uint8_t difference = 0;
    // Collects the differences of all bytes instead of stopping at the first, so the time taken
    // does not tell where two values part. Only a difference in size returns early.
    for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<std::uint8_t>(a[i] ^ b[i]);
    return difference == 0;
}

MessageProtection::MessageProtection(std::uint8_t suite, ByteView key_material, std::uint8_t digest, bool mac_disabled,
                                     ByteView binding, bool encrypting)
    : suite_(suite) {
    const std::wstring_view owner =
        encrypting ? KyvpMessageEncryptionFilter::owner : KyvpMessageDecryptionFilter::owner;
    cipher_ = ivra::IvraCipher::get_instance(KyvpMessageFilterUtility::get_transformation(suite));
    const std::size_t key_length = KyvpMessageFilterUtility::get_key_length(suite);
    // Has to come before first(), which requires that many bytes. Longer material is allowed and
    // its rest ignored: a suite with a 16-byte key uses the first 16 of 32.
    if (key_material.size() < key_length) {
        throw ivra::IvraIllegalArgumentException(std::wstring(owner), L"The key material is too short for the suite.");
    }
    key_ = std::make_unique<ivra::IvraSecretKey>(key_material.first(key_length),
                                                 KyvpMessageFilterUtility::get_key_algorithm(suite));
    // There are three outcomes: a separate MAC, an authenticated cipher, for which mac_disabled
    // makes no difference, or no integrity check at all, which is logged as a warning.
    if (!mac_disabled && !authenticated()) {
        mac_ = ivra::IvraMac::get_instance(KyvpMessageFilterUtility::get_mac_algorithm(suite, digest));
        // An algorithm whose name does not start with Hmac needs the IV of each message as its
        // nonce, so begin() initialises it every time. An Hmac is keyed once, here.
        mac_takes_nonce_ = !mac_->get_algorithm().starts_with(L"Hmac");
        if (!mac_takes_nonce_) mac_->init(*key_);
    } else if (authenticated()) {
        // The fixed part of the associated data: up to 8 bytes of the binding, the suite at 8 and
        // the key length at 9. begin() fills 10 to 15 for each message. Both ends must build the
        // same bytes, or the authenticated cipher refuses the message.
        std::copy_n(binding.begin(), std::min<std::size_t>(binding.size(), 8), associated_data_.begin());
        associated_data_[8] = suite;
        associated_data_[9] = static_cast<std::uint8_t>(key_length);
    } else {
        ivra::log_warning(owner, encrypting ? L"Disabling MAC for data integrity checking on this security channel for "
                                              L"encryption."
                                            : L"Disabling MAC for data integrity checking on this security channel for "
                                              L"decryption.");
    }
}

std::wstring MessageProtection::get_mac_algorithm_name() const {
    if (authenticated()) return L"AEAD";
    if (mac_ != nullptr) return mac_->get_algorithm();
    throw ivra::IvraIllegalStateException(L"_kyv::proto::msg::filter::KyvpMessageIOFilter",
                                          L"This channel has no integrity check.");
}

void MessageProtection::begin(CipherMode mode, ByteView iv, std::uint32_t mac_sequence, std::uint32_t ad_sequence,
                              std::uint8_t inner_kind) {
    if (authenticated()) {
        // Bytes 10 and 11 repeat the start of the IV, and 12 to 15 hold the number high byte
        // first, so 0x01020304 is stored as 01 02 03 04. They have to be in place before the
        // cipher is initialised with them.
        associated_data_[10] = iv[0];
        associated_data_[11] = iv[1];
        for (int i = 0; i < 4; ++i) associated_data_[12 + i] = static_cast<std::uint8_t>(ad_sequence >> (24 - 8 * i));
        cipher_->init_with_parameters(mode, *key_, iv, associated_data_);
        return;
    }
    cipher_->init(mode, *key_, iv);
    if (mac_ == nullptr) return;
    // The nonce goes in before the reset. The MAC input then starts with the 4-byte number and the
    // inner kind, followed by the plain bytes, so a message moved to another number or kind no
    // longer matches its MAC.
    if (mac_takes_nonce_) mac_->init(*key_, iv);
    mac_->reset();
    mac_->update(little_endian(mac_sequence));
    mac_->update(ByteView(&inner_kind, 1));
}

KyvpMessageEncryptionFilter::KyvpMessageEncryptionFilter(std::uint8_t suite, ByteView key_material, std::uint8_t digest,
                                                         bool mac_disabled, ByteView binding, RandomFill random)
    : MessageProtection(suite, key_material, digest, mac_disabled, binding, true),
      random_(random ? std::move(random) : RandomFill(&ivra::random_bytes)) {}

KyvpMessage KyvpMessageEncryptionFilter::encrypt(std::shared_ptr<KyvpMessage> message) {
    if (!message) throw ivra::IvraNullPointerException(std::wstring(owner));
    if (message->header.type == (proto::message_type_normal | kind::secure)) {
        throw ivra::IvraIllegalArgumentException(std::wstring(owner), L"A secure message is not enciphered again.");
    }
    const std::uint8_t inner_kind = kind_of(message->header);
    // Only read here. The counter advances after the enciphering and the MAC have succeeded, so a
    // failure before that uses up no number.
    const std::uint32_t sequence = send_counter_;

    Bytes content(iv_length);
    random_(content);
    // A copy, because `content` grows as the cipher writes and may move, which would leave a view
    // of the IV dangling.
    const Bytes iv = content;
    begin(CipherMode::encrypt, iv, sequence, sequence, inner_kind);
    content.reserve(iv_length + message->get_encoded_length() + 2 * cipher_->get_block_size() +
                    (mac_ ? mac_->get_mac_length() : 0));
    CipherSink sink(*cipher_, mac_.get(), content);
    message->write(sink);
    sink.finish();
    // The cipher text fills the room of the plain bytes and two blocks, IV included, to within a block; more left
    // over means that the cipher gave back less than it was given. (The room counts what the message wrote: a
    // Welcome or a Hello declares a little more than that.)
    const std::size_t block = cipher_->get_block_size();
    const std::size_t room = sink.processed() + 2 * block;
    // The first comparison keeps the unsigned subtraction from wrapping. With 16-byte blocks and
    // 100 bytes written the room is 132: an IV and 112 padded bytes make 128, and the 4 left over
    // pass; an output of 96 in all would leave 36 and fail.
    if (content.size() < room && room - content.size() > block) {
        ivra::log_info(owner,
                       L"Unexpected remaining length of encrypted data (seq=%u, remaining=%zu[proc=%zu, supp=%zu], "
                       L"block_size=%zu, msg_type=%u, msg_get_length=%u).",
                       sequence, room - content.size(), sink.processed(), message->get_encoded_length(), block,
                       unsigned{message->header.type}, message->header.length());
        ivra::log_info_always(owner, L"Internal error.");
        throw ivra::IvraStdException(std::wstring(owner), L"Internal error.", 0);
    }
    // Stays 0 when there is no separate MAC, as with an authenticated cipher.
    std::uint16_t trailer_length = 0;
    if (mac_ != nullptr) {
        const std::size_t at = content.size();
        content.resize(at + mac_->get_mac_length());
        try {
            content.resize(at + mac_->do_final({}, MutableByteView(content).subspan(at)));
        } catch (const ivra::IvraException& e) {
            throw KyvpMessageException(std::wstring(owner), std::wstring{}, e);
        }
        trailer_length = static_cast<std::uint16_t>(content.size() - at);
    }
    ++send_counter_;

    MessageHeader header = MessageHeader::create(true);
    header.set_body_encoding_flags(proto::body_encoding_encrypted);
    header.set_inner_kind(inner_kind);
    // The receiver needs the number and the inner kind before it can decipher, since both go into
    // the integrity check, so they travel in the header.
    header.set_encryption_counter(sequence);
    header.inner_kind = message->header.inner_kind;
    KyvpSecureMessage secure{.trailer_length = trailer_length, .content = std::move(content)};
    // The secure message keeps its plain form: for a compressed message the one inside it,
    // otherwise the message itself. `message` may be moved from here, so its header is read before
    // this.
    if (auto* compressed = message->get<KyvpCompressedMessage>()) {
        secure.plain = compressed->take_plain_msg();
    } else {
        secure.plain = std::move(message);
    }
    KyvpMessage out(header, std::move(secure));
    out.prepare();
    return out;
}

KyvpMessageDecryptionFilter::KyvpMessageDecryptionFilter(std::uint8_t suite, ByteView key_material, std::uint8_t digest,
                                                         bool mac_disabled, ByteView binding)
    : MessageProtection(suite, key_material, digest, mac_disabled, binding, false) {}

KyvpMessage KyvpMessageDecryptionFilter::decrypt_msg(const KyvpMessage& message,
                                                     KyvpMessageIOFilterCallback* callback) {
    const auto* secure = message.get<KyvpSecureMessage>();
    if (secure == nullptr) throw ivra::IvraNullPointerException(std::wstring(owner), L"No secure message.");
    const auto& encoding = message.header.body_encoding;
    // Without an encoding header the number and the kind count as 0 and go through the same checks
    // below.
    const std::uint32_t sequence = encoding ? encoding->counter : 0;
    const std::uint8_t inner_kind = encoding ? encoding->inner_kind : 0;
    // Nothing but this call changes the receive counter or the incoming number while it runs. Each of the 21
    // checkpoints, passed in order on the way to a delivered message, logs what changed under it: the counter against
    // what this call made of it, the local copy of the number against the message's own. The checks never change the
    // outcome. (A test can make a checkpoint see either value moved on.)
    std::uint32_t expected_counter = receive_counter_;
    const auto checkpoint = [&](int point) {
        std::uint32_t counter = receive_counter_;
        std::uint32_t local = sequence;
        if (ivra::platform::take_fault(ivra::platform::Call::receive_counter) != 0) ++counter;
        if (ivra::platform::take_fault(ivra::platform::Call::incoming_sequence) != 0) ++local;
        if (counter != expected_counter) {
            ivra::log_info(owner, L"SEQ_MEMBER_UNEXP_CHANGED P%d : %u != %u", point, counter, expected_counter);
        }
        if (const std::uint32_t incoming = encoding ? encoding->counter : 0; local != incoming) {
            ivra::log_info(owner, L"SEQ_LOCAL_UNEXP_CHANGED P%d : %u != %u", point, local, incoming);
        }
    };
    checkpoint(1);
    // These two checks only log; the refusal comes further down, against receive_counter_. A
    // repeated number gives both lines, as its difference is 0. The subtraction is unsigned, so 0
    // after 4294967295 counts as the next number.
    if (sequence == last_sequence_) {
        ivra::log_info(owner, L"SEQ_DUPLICATION : prev(%u) == in(%u)", last_sequence_, sequence);
    }
    if (sequence - last_sequence_ != 1) {
        ivra::log_info(owner, L"SEQ_JUMP : prev(%u) - in(%u) != 1", last_sequence_, sequence);
    }
    // Set even if the message is refused later, so the log compares with the last number seen, not
    // the last one accepted.
    last_sequence_ = sequence;
    checkpoint(2);

    const ByteView data = secure->cipher_data();
    const std::size_t block = cipher_->get_block_size();
    checkpoint(3);
    // The first block is the IV, so anything shorter cannot be split.
    if (data.size() < block) refuse(owner, L"Unexpected encryption data received in decryption filter.");
    checkpoint(4);
    const ByteView iv = data.first(block);
    const ByteView enciphered = data.subspan(block);
    if (mac_ != nullptr && secure->trailer().size() != mac_->get_mac_length()) {
        refuse(owner, L"Unexpected MAC data received in decryption filter.");
    }
    checkpoint(5);
    // The MAC is fed the number that the message states, the associated data the number expected
    // here. With an authenticated cipher a message out of turn therefore already fails while it is
    // deciphered; with a MAC it passes that check and is refused by the comparison with
    // receive_counter_.
    begin(CipherMode::decrypt, iv, sequence, receive_counter_, inner_kind);
    checkpoint(6);

    Bytes plain(cipher_->filter().get_output_size(enciphered.size()));
    checkpoint(7);
    std::size_t length = cipher_->update(enciphered, plain);
    checkpoint(8);
    if (mac_ != nullptr) mac_->update(ByteView(plain).first(length));
    checkpoint(9);
    // Keeps the bytes deciphered so far and adds room for the last ones, which the cipher may hold
    // back until do_final. The MAC gets both pieces in the order of the plain text.
    plain.resize(length + cipher_->filter().get_output_size(0));
    const std::size_t tail = cipher_->do_final(MutableByteView(plain).subspan(length));
    checkpoint(10);
    if (mac_ != nullptr) mac_->update(ByteView(plain).subspan(length, tail));
    checkpoint(11);
    length += tail;
    plain.resize(length);
    checkpoint(12);

    Bytes computed;
    if (mac_ != nullptr) computed.resize(mac_->get_mac_length());
    checkpoint(13);
    if (mac_ != nullptr) {
        try {
            computed.resize(mac_->do_final({}, computed));
        } catch (const ivra::IvraException& e) {
            throw KyvpException(std::wstring(owner), e);
        }
    }
    checkpoint(14);
    // Comes before the plain bytes are parsed, so read_message never sees content whose MAC did
    // not match.
    if (mac_ != nullptr && !equal_in_constant_time(computed, secure->trailer())) {
        refuse(owner, L"MAC in secure message is invalid.");
    }
    checkpoint(15);
    checkpoint(16);
    // The numbers must follow without a gap: with the counter at 5, a message numbered 7 is
    // refused and the counter stays at 5, as it does for a repeated 4.
    if (sequence != receive_counter_) {
        ivra::log_info(owner,
                       L"INVALID SEQ OF SECURE MESSAGE : %u != %u (type=%u, decrypted[len=%u], encrypted[len=%u], "
                       L"mac[%p, %u], macCalc[%p, %u]).",
                       sequence, receive_counter_, unsigned{inner_kind}, static_cast<unsigned>(plain.size()),
                       static_cast<unsigned>(data.size()), static_cast<const void*>(secure->trailer().data()),
                       static_cast<unsigned>(secure->trailer().size()), static_cast<const void*>(computed.data()),
                       static_cast<unsigned>(computed.size()));
        refuse(owner, L"The received sequence in secure message is invalid.");
    }
    // Advances once both checks have passed. A failure in the parsing below does not take it back,
    // so that message's number is used up.
    ++receive_counter_;
    ++expected_counter;
    checkpoint(17);

    // `plain` ends with this call, while the inner message keeps bytes of its own, since
    // read_message copies them out of the source.
    BufferSource source(plain);
    checkpoint(18);
    std::optional<KyvpMessage> inner = read_message(source, callback);
    checkpoint(19);
    if (!inner) refuse(owner, L"Unexpected end of stream in decrypting message.");
    checkpoint(20);
    // A secure message carries exactly one inner message, so bytes behind it are refused.
    if (source.remaining() != 0) {
        throw ivra::IvraIllegalArgumentException(
            std::wstring(owner),
            L"The decrypted message leaves " + std::to_wstring(source.remaining()) + L" bytes unread.");
    }
    checkpoint(21);
    return std::move(*inner);
}

}  // namespace kyv::proto::msg::filter
