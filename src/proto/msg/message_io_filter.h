// The filter a stage sends and receives messages through, of one of five kinds fixed at construction:
//
//   raw            messages are written to and read from the transport (its ByteSink and ByteSource)
//   encryption     a message to send becomes a secure message        decryption     a secure message is opened
//   compression    a message to send becomes a compressed message    decompression  a compressed message is inflated
//
// So one message codec serves the connection and every stage of the chain. One thread at a time.
#pragma once

#include <memory>
#include <variant>

#include "proto/msg/compression_filter.h"
#include "proto/msg/secure_filter.h"

namespace kyv::proto::msg::filter {

class KyvpMessageIOFilter {
  public:
    static constexpr std::wstring_view owner = L"_kyv::proto::msg::filter::KyvpMessageIOFilter";

    // The transport's two ends; both must outlive the filter.
    static KyvpMessageIOFilter create_raw_filter(ByteSink& sink, ByteSource& source);
    static KyvpMessageIOFilter create_encryption_filter(std::uint8_t suite, ByteView key, std::uint8_t digest,
                                                        bool mac_disabled, ByteView binding);
    static KyvpMessageIOFilter create_decryption_filter(std::uint8_t suite, ByteView key, std::uint8_t digest,
                                                        bool mac_disabled, ByteView binding);
    static KyvpMessageIOFilter create_compression_filter(std::uint16_t compression_code);
    static KyvpMessageIOFilter create_decompression_filter();

    // Outbound kinds. Raw: writes the prepared message and returns it; encryption and compression: return the
    // wrapper. An inbound kind logs "Internal error." and raises IvraStdException.
    std::shared_ptr<KyvpMessage> send(std::shared_ptr<KyvpMessage> message);
    // Raw: the next message from the transport, nullopt at its clean end. Other kinds: "Internal error.".
    std::optional<KyvpMessage> receive();
    // Decryption and decompression: the message inside a wrapper. Other kinds: "Internal error.".
    KyvpMessage unwrap(const KyvpMessage& wrapper);

    // The stage that reads through this filter, asked while memory for a data chunk is short; null for none.
    // Logged "set_callback done (%p).".
    void set_callback(KyvpMessageIOFilterCallback* callback);
    bool holds_encryption() const noexcept {
        return std::holds_alternative<std::unique_ptr<KyvpMessageEncryptionFilter>>(inner_);
    }
    bool holds_decryption() const noexcept {
        return std::holds_alternative<std::unique_ptr<KyvpMessageDecryptionFilter>>(inner_);
    }

    // Encryption and decryption: a MAC or an authenticated cipher; false for the other kinds.
    bool has_integrity_check() const;
    // "AEAD", or the MAC's name; IvraIllegalStateException on a kind without either.
    std::wstring get_mac_algorithm_name() const;

  private:
    struct Raw {
        ByteSink* sink;
        ByteSource* source;
    };
    using Inner =
        std::variant<Raw, std::unique_ptr<KyvpMessageEncryptionFilter>, std::unique_ptr<KyvpMessageDecryptionFilter>,
                     std::unique_ptr<KyvpMessageCompressionFilter>, std::unique_ptr<KyvpMessageDecompressionFilter>>;
    explicit KyvpMessageIOFilter(Inner inner) : inner_(std::move(inner)) {}
    [[noreturn]] static void internal_error();

    Inner inner_;
    KyvpMessageIOFilterCallback* callback_ = nullptr;
};

}  // namespace kyv::proto::msg::filter
