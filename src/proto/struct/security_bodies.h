// Bodies of the security negotiation: compression, block-cipher suite and message-digest offers and choices, the
// key exchange, the challenge-response authentication and the server's X.509 credentials; and the list of
// character encodings that the Welcome and the Hello carry in their fixed part.
#pragma once

#include <optional>
#include <vector>

#include "proto/struct/body.h"

namespace kyv::proto {

// Compressor (12) and CompressorResponse (13): flag byte, algorithm (0x00 or 0x80), level flags below 2048.
template <BodyType Type>
struct CompressorBody {
    static constexpr BodyType type = Type;
    static constexpr Tail tail = Tail::one_unit;
    static constexpr std::wstring_view owner = owner_of(Type);
    static constexpr bool is_offer = Type == BodyType::compressor;
    std::uint8_t flags = 0;
    std::uint8_t algorithm = 0;
    std::uint16_t level = 0;

    // Refuses an algorithm with any of bits 0-6 and a level of 2048 or more with KyvpStructException.
    void set_compressor(std::uint8_t new_algorithm, std::uint16_t new_level) {
        if ((new_algorithm & 0x7F) != 0) {
            structure_error(owner, is_offer ? L"Invalid algorithm value for a structure of compressor extension body."
                                            : L"Invalid algorithm value for a structure of compressor response "
                                              L"extension body.");
        }
        if (new_level >= 2048) {
            structure_error(owner, is_offer ? L"Invalid level value for a structure of compressor extension body."
                                            : L"Invalid level value for a structure of compressor response extension "
                                              L"body.");
        }
        algorithm = new_algorithm;
        level = new_level;
    }
    static constexpr TraceForm trace_form{.write = TraceEnd::none, .read = TraceEnd::none};
    std::wstring trace_fields() const {
        return ivra::format_printf(L"[%02x][%04x]", unsigned{algorithm}, unsigned{level});
    }
    void write(WireWriter& out) const { out.u8(flags).u8(algorithm).u16(level); }
    // The offer's values are checked as its setter checks them; the server's choice is taken as it is.
    static CompressorBody read(WireReader& in) {
        CompressorBody body{.flags = in.u8()};
        const std::uint8_t a = in.u8();
        const std::uint16_t l = in.u16();
        if constexpr (is_offer) {
            body.set_compressor(a, l);
        } else {
            body.algorithm = a;
            body.level = l;
        }
        return body;
    }
    bool operator==(const CompressorBody&) const = default;
};
using CompressorOfferBody = CompressorBody<BodyType::compressor>;
using CompressorResponseBody = CompressorBody<BodyType::compressor_response>;

struct BlockCipherBody {
    static constexpr BodyType type = BodyType::block_cipher;
    static constexpr Tail tail = Tail::any;
    static constexpr std::wstring_view owner = owner_of(type);
    std::uint8_t flags1 = 0;
    std::uint8_t flags2 = 0;
    std::vector<std::uint8_t> suites;  // offered cipher-suite codes, one byte each

    void write(WireWriter& out) const { out.u8(flags1).u8(flags2).sized16(suites); }
    static BlockCipherBody read(WireReader& in) {
        return {.flags1 = in.u8(), .flags2 = in.u8(), .suites = in.sized16()};
    }
    bool operator==(const BlockCipherBody&) const = default;
};

struct BlockCipherResponseBody {
    static constexpr BodyType type = BodyType::block_cipher_response;
    static constexpr Tail tail = Tail::one_unit;
    static constexpr std::wstring_view owner = owner_of(type);
    std::uint8_t flags1 = 0;
    std::uint8_t flags2 = 0;
    std::uint16_t suite = 0;  // the chosen code, 16 bits here

    void write(WireWriter& out) const { out.u8(flags1).u8(flags2).u16(suite); }
    static BlockCipherResponseBody read(WireReader& in) {
        return {.flags1 = in.u8(), .flags2 = in.u8(), .suite = in.u16()};
    }
    bool operator==(const BlockCipherResponseBody&) const = default;
};

struct MessageDigestBody {
    static constexpr BodyType type = BodyType::message_digest;
    static constexpr Tail tail = Tail::any;
    static constexpr std::wstring_view owner = owner_of(type);
    std::vector<std::uint8_t> ids;
    // The reader traces the count alone, in a line of its own; the writer traces nothing.
    static constexpr TraceForm trace_form{.write = TraceEnd::omit, .read = TraceEnd::omit};
    std::wstring trace_fields() const { return {}; }

    void write(WireWriter& out) const { out.sized16(ids); }
    static MessageDigestBody read(WireReader& in) {
        MessageDigestBody body{.ids = in.sized16()};
        ivra::log_investigation(owner, L"[%04x]...", body.ids.size());
        return body;
    }
    bool operator==(const MessageDigestBody&) const = default;
};

struct MessageDigestResponseBody {
    static constexpr BodyType type = BodyType::message_digest_response;
    static constexpr Tail tail = Tail::one_unit;
    static constexpr std::wstring_view owner = owner_of(type);
    std::uint8_t id = 0;
    std::uint8_t length_code = 0;  // digest length in bytes minus one

    void set(std::uint8_t digest_id, unsigned length_bits) {
        id = digest_id;
        length_code = static_cast<std::uint8_t>(length_bits / 8 - 1);
    }
    void write(WireWriter& out) const { out.u16(0).u8(id).u8(length_code); }
    static MessageDigestResponseBody read(WireReader& in) {
        in.u16();
        return {.id = in.u8(), .length_code = in.u8()};
    }
    bool operator==(const MessageDigestResponseBody&) const = default;
};

struct KeyExchangeBody {
    static constexpr BodyType type = BodyType::key_exchange;
    static constexpr Tail tail = Tail::one_unit;
    static constexpr std::wstring_view owner = owner_of(type);
    static constexpr TraceForm trace_form{.write = TraceEnd::dots_pad, .read = TraceEnd::dots_pad};
    std::wstring trace_fields() const { return {}; }

    void write(WireWriter& out) const { out.u32(0); }
    static KeyExchangeBody read(WireReader& in) {
        in.u32();
        return {};
    }
    bool operator==(const KeyExchangeBody&) const = default;
};

// One protected key and the digest of the key before protection. The digest's length is not sent: the reader
// derives it from the body's length and pad count.
struct KeyExchangeResponseBody {
    static constexpr BodyType type = BodyType::key_exchange_response;
    static constexpr Tail tail = Tail::padding;
    static constexpr std::wstring_view owner = owner_of(type);
    static constexpr std::uint8_t kind_master = 0x80;
    static constexpr std::uint8_t kind_data = 0x40;
    static constexpr std::uint8_t hash_sha512 = 9;
    std::uint8_t kind = 0;
    std::uint8_t hash_kind = 0;
    std::uint16_t parameter = 0;
    Bytes key;
    Bytes hash;
    static constexpr TraceForm trace_form{};
    std::wstring trace_fields() const {
        return ivra::format_printf(L"[%02x][%02x][%04x][%04x]", unsigned{kind}, unsigned{hash_kind}, key.size(),
                                   hash.size());
    }

    void set_hash(Bytes digest) {
        hash = std::move(digest);
        hash_kind = hash_sha512;
    }
    void write(WireWriter& out) const;
    static KeyExchangeResponseBody read(WireReader& in, const BodyPrefix& prefix);
    bool operator==(const KeyExchangeResponseBody&) const = default;
};

// Challenge (8) and ChallengeResponse (9): flag byte, a word, two blocks with 16-bit lengths.
template <BodyType Type>
struct ChallengeBody {
    static constexpr BodyType type = Type;
    static constexpr Tail tail = Tail::any;
    static constexpr std::wstring_view owner = owner_of(Type);
    static constexpr std::uint8_t flag_opening = 0x01;
    static constexpr std::uint8_t flag_second_round = 0x02;
    static constexpr std::uint8_t flag_protected_user = 0x80;
    std::uint8_t flags = 0;
    std::uint16_t word = 0;  // bit 0: authentication required (the Welcome's Challenge)
    Bytes first;             // the challenge, or the authentication response
    Bytes second;            // the user name, plain or protected (the Hello's ChallengeResponse)
    static constexpr TraceForm trace_form{};
    std::wstring trace_fields() const {
        return ivra::format_printf(L"[%02x][%04x][%04x][%04x]", unsigned{flags}, unsigned{word}, first.size(),
                                   second.size());
    }

    void write(WireWriter& out) const {
        if (first.size() > 0xFFFF || second.size() > 0xFFFF) out.fail(L"A challenge block is over 65535 bytes.");
        out.u8(flags).u8(0).u16(word).u16(static_cast<std::uint16_t>(first.size()));
        out.u16(static_cast<std::uint16_t>(second.size())).bytes(first).bytes(second);
    }
    static ChallengeBody read(WireReader& in) {
        ChallengeBody body{.flags = in.u8()};
        in.u8();
        body.word = in.u16();
        const std::uint16_t first_length = in.u16();
        const std::uint16_t second_length = in.u16();
        body.first = take(in, first_length);
        body.second = take(in, second_length);
        return body;
    }
    bool operator==(const ChallengeBody&) const = default;
};
using ChallengeOfferBody = ChallengeBody<BodyType::challenge>;
using ChallengeResponseBody = ChallengeBody<BodyType::challenge_response>;

// Embedded in a credential: the data the server signed and its signature; 8 + S1 + S2 bytes, not padded.
struct DigitalSignature {
    static constexpr std::wstring_view owner = L"_kyv::proto::msg::_struct::body::KyvpStructDigitalSignature";
    std::uint8_t kind = 1;
    Bytes data;
    Bytes signature;
    // The same line after writing and after reading: kind and the two block lengths.
    void trace() const {
        ivra::log_investigation(owner, L"[%02x][%04x][%04x]", unsigned{kind}, data.size(), signature.size());
    }
    bool operator==(const DigitalSignature&) const = default;
};

// One X509Credential body; a run of them (next type 18) is the server's credential and then its chain.
struct X509CredentialBody {
    static constexpr BodyType type = BodyType::x509_credential;
    static constexpr Tail tail = Tail::padding;
    static constexpr std::wstring_view owner = owner_of(type);
    static constexpr std::uint8_t flag_certificate = 0x80;
    static constexpr std::uint8_t flag_host_key = 0x40;
    static constexpr std::uint8_t flag_signature = 0x01;
    std::uint8_t flags = 0;
    Bytes encoded;
    std::optional<DigitalSignature> signature;  // present exactly when flag 0x01 is set
    static constexpr TraceForm trace_form{};
    std::wstring trace_fields() const { return ivra::format_printf(L"[%02x][%04x]", unsigned{flags}, encoded.size()); }

    void set_signature(Bytes data, Bytes signed_bytes) {
        signature = DigitalSignature{.kind = 1, .data = std::move(data), .signature = std::move(signed_bytes)};
        flags |= flag_signature;
    }
    void write(WireWriter& out) const;
    static X509CredentialBody read(WireReader& in);
    bool operator==(const X509CredentialBody&) const = default;
};

// The transport character encodings (code pages) of the Welcome and the Hello; no padding of its own.
struct EncodingList {
    static constexpr std::wstring_view owner = L"_kyv::proto::msg::_struct::KyvpStructEncoding";
    std::vector<std::uint16_t> code_pages;

    // Index at or past the count: KyvpStructException.
    std::uint16_t get_encoding_at(std::size_t index) const;
    void write(WireWriter& out) const;
    static EncodingList read(WireReader& in);
    bool operator==(const EncodingList&) const = default;
};

// The cipher-suite code of a configured suite name ("AES256/GCM"); nullopt for a name outside the table, which the
// caller refuses with "The given crypt method is not supported.".
std::optional<std::uint8_t> cipher_suite_code(std::wstring_view name);
// The message-digest id of a name ("SHA512"); nullopt for any other, which the caller refuses with "The given digest
// method on transport is not supported.".
std::optional<std::uint8_t> digest_id(std::wstring_view name);
// The name of a message-digest id; nullopt for an id outside the table.
std::optional<std::wstring_view> digest_name(std::uint8_t id);

}  // namespace kyv::proto
