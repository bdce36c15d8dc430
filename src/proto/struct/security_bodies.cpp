#include "proto/struct/security_bodies.h"

#include <utility>

namespace kyv::proto {
namespace {

// Within each row the codes follow the key sizes of 128, 192 and 256 bits.
constexpr std::pair<std::wstring_view, std::uint8_t> cipher_suites[] = {
    {L"PLAIN", 1},
    {L"AES128/CBC", 2},
    {L"AES192/CBC", 4},
    {L"AES256/CBC", 8},
    {L"AES128/CBC/HMAC", 2},
    {L"AES192/CBC/HMAC", 4},
    {L"AES256/CBC/HMAC", 8},
    {L"AES128/CBC/VMAC", 25},
    {L"AES192/CBC/VMAC", 26},
    {L"AES256/CBC/VMAC", 27},
    {L"AES128/CBC/VMAC64", 29},
    {L"AES192/CBC/VMAC64", 30},
    {L"AES256/CBC/VMAC64", 31},
    {L"AES128/CTR/HMAC", 37},
    {L"AES192/CTR/HMAC", 38},
    {L"AES256/CTR/HMAC", 39},
    {L"AES128/CTR/VMAC", 41},
    {L"AES192/CTR/VMAC", 42},
    {L"AES256/CTR/VMAC", 43},
    {L"AES128/CTR/VMAC64", 45},
    {L"AES192/CTR/VMAC64", 46},
    {L"AES256/CTR/VMAC64", 47},
    {L"AES128/GCM", 49},
    {L"AES192/GCM", 50},
    {L"AES256/GCM", 51},
};

constexpr std::pair<std::wstring_view, std::uint8_t> digests[] = {
    {L"NONE", 1},  {L"MD5", 4},    {L"SHA160", 5}, {L"SHA224", 6},  {L"SHA256", 7}, {L"SHA384", 8}, {L"SHA512", 9},
    {L"MM32", 16}, {L"MM128", 17}, {L"XXH3", 18},  {L"XXH128", 19}, {L"XXH64", 20}, {L"XXH32", 21},
};

template <std::size_t N>
std::optional<std::uint8_t> look_up(const std::pair<std::wstring_view, std::uint8_t> (&table)[N],
                                    std::wstring_view name) {
    for (const auto& [text, value] : table) {
        if (text == name) return value;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::uint8_t> cipher_suite_code(std::wstring_view name) {
    return look_up(cipher_suites, name);
}

std::optional<std::uint8_t> digest_id(std::wstring_view name) {
    return look_up(digests, name);
}

std::optional<std::wstring_view> digest_name(std::uint8_t id) {
    for (const auto& [text, value] : digests) {
        if (value == id) return text;
    }
    return std::nullopt;
}

void KeyExchangeResponseBody::write(WireWriter& out) const {
    if (key.size() > 0xFFFF) out.fail(L"A key is over 65535 bytes.");
    out.u8(kind).u8(hash_kind).u16(static_cast<std::uint16_t>(key.size())).u16(0).u16(parameter);
    out.bytes(key).bytes(hash);
}

KeyExchangeResponseBody KeyExchangeResponseBody::read(WireReader& in, const BodyPrefix& prefix) {
    KeyExchangeResponseBody body{.kind = in.u8(), .hash_kind = in.u8()};
    const std::uint16_t key_length = in.u16();
    in.u16();
    body.parameter = in.u16();
    body.key = take(in, key_length);
    // H = units x 8 - pad count - 12 - K; a pad count beyond what is left would make it negative.
    if (prefix.pad_count > in.remaining()) structure_error(owner, L"The key hash has a negative length.");
    body.hash = take(in, in.remaining() - prefix.pad_count);
    return body;
}

void X509CredentialBody::write(WireWriter& out) const {
    const bool signed_data = (flags & flag_signature) != 0 && signature;
    out.u8(signed_data ? flags : static_cast<std::uint8_t>(flags & ~flag_signature)).u8(0).sized16(encoded);
    if (!signed_data) return;
    if (signature->data.size() > 0xFFFF || signature->signature.size() > 0xFFFF) {
        out.fail(L"A signature block is over 65535 bytes.");
    }
    out.u8(signature->kind).u8(0).u16(0);
    out.u16(static_cast<std::uint16_t>(signature->data.size()));
    out.u16(static_cast<std::uint16_t>(signature->signature.size()));
    out.bytes(signature->data).bytes(signature->signature);
    signature->trace();
}

X509CredentialBody X509CredentialBody::read(WireReader& in) {
    X509CredentialBody body{.flags = in.u8()};
    in.u8();
    body.encoded = in.sized16();
    if ((body.flags & flag_signature) != 0) {
        DigitalSignature signature{.kind = in.u8()};
        in.skip(3);
        const std::uint16_t data_length = in.u16();
        const std::uint16_t signature_length = in.u16();
        signature.data = take(in, data_length);
        signature.signature = take(in, signature_length);
        signature.trace();
        body.signature = std::move(signature);
    }
    return body;
}

std::uint16_t EncodingList::get_encoding_at(std::size_t index) const {
    if (index >= code_pages.size()) {
        structure_error(owner, L"The given index for finding an encoding is over the number of encodings saved.");
    }
    return code_pages[index];
}

void EncodingList::write(WireWriter& out) const {
    if (code_pages.size() > 0xFFFF) out.fail(L"Too many encodings.");
    out.u16(static_cast<std::uint16_t>(code_pages.size()));
    for (std::uint16_t page : code_pages) out.u16(page);
    ivra::log_investigation(owner, L"[%04x]...", code_pages.size());
}

EncodingList EncodingList::read(WireReader& in) {
    const std::uint16_t count = in.u16();
    WireReader entries = in.sub(std::size_t{count} * 2);  // checked against the data before anything is allocated
    EncodingList list;
    list.code_pages.reserve(count);
    for (std::uint16_t i = 0; i < count; ++i) list.code_pages.push_back(entries.u16());
    ivra::log_investigation(owner, L"[%04x]...", list.code_pages.size());
    return list;
}

}  // namespace kyv::proto
