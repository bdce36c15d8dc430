/*
 * Turns the negotiated properties of a session into short display texts. Each public function
 * fetches the properties through one helper, returns an empty text when there is no session, and
 * otherwise builds its text from the property values. Nothing is cached, so a text reflects the
 * properties at the time of the call. Values without a known name can end in an exception rather
 * than a placeholder, so callers must expect one.
 */
#include "proto/session/session_description.h"

#include <cwctype>

#include "proto/msg/filter_utility.h"
#include "proto/session/client_session.h"
#include "proto/struct/security_bodies.h"
#include "runtime/exception.h"

namespace kyv::proto {

namespace {

constexpr std::uint8_t suite_plain = 1;

// The casts here and in describe_integrity only reach the handler through a const session; nothing
// is written through them. The pointer refers to the handler's own properties, so it must not be
// kept beyond the call.
const KyvpSessionProperties* properties_of(const KyvpSession* session) {
    if (session == nullptr) return nullptr;
    return &const_cast<KyvpSession*>(session)->handler().properties();
}

// The configured name of a digest id.
std::wstring digest_method_name(std::uint8_t id) {
    if (const auto name = digest_name(id)) return std::wstring(*name);
    throw ivra::IvraIllegalArgumentException(L"_kyv::driver::_session::KyvdSessionNegotiationIntercepter",
                                             L"The given digest method on transport is not supported.");
}

int deflate_level_from_flag(std::uint16_t flag) {
    return msg::filter::KyvpMessageFilterUtility::get_compression_level(flag);
}

}  // namespace

std::wstring describe_user(const KyvpSession* session) {
    const auto* p = properties_of(session);
    if (p == nullptr) return {};
    // An account name is appended even to the fallback, which gives "anonymous [account]".
    std::wstring text = p->username.empty() ? L"anonymous" : p->username;
    if (!p->account_name.empty()) text += L" [" + p->account_name + L"]";
    return text;
}

std::wstring describe_encoding(const KyvpSession* session) {
    const auto* p = properties_of(session);
    if (p == nullptr) return {};
    // Only these exact values pass: 1201, big-endian UTF-16, would throw.
    switch (p->transport_encoding) {
        case 65001:
            return L"UTF8";
        case 1200:
            return L"UTF16";
        case 12000:
            return L"UTF32";
        case 1:
            return L"US-ASCII";
        default:
            throw ivra::IvraIllegalArgumentException(L"_kyv::driver::_session::KyvdSessionNegotiationIntercepter",
                                                     L"The given encoding is not supported.");
    }
}

std::wstring describe_cipher(const KyvpSession* session) {
    const auto* p = properties_of(session);
    if (p == nullptr) return {};
    // PLAIN has no transformation: its statistics say so rather than failing a good transfer.
    if (p->cipher == suite_plain) return L"None";
    return msg::filter::KyvpMessageFilterUtility::get_transformation(p->cipher);
}

std::wstring describe_integrity(const KyvpSession* session, bool chunk_digests, bool file_digests) {
    const auto* p = properties_of(session);
    if (p == nullptr) return {};
    auto& handler = const_cast<KyvpSession*>(session)->handler();
    std::wstring suffix;
    // The first item opens the bracket and later ones add only a space, so an empty suffix means
    // that no bracket needs closing.
    const auto add = [&](std::wstring_view item) {
        suffix += suffix.empty() ? L" [" : L" ";
        suffix += item;
    };
    auto* encryption = handler.encryption_filter();
    const bool mac = const_cast<KyvpSession*>(session)->has_integrity_check();
    if (mac) add(L"MAC");
    if (chunk_digests) add(L"Chunk");
    if (file_digests) add(L"File");
    // With MAC and chunk digests and a 32-byte key, the suffix grows from " [MAC Chunk" to " [MAC
    // Chunk / B128 K256", then takes the MAC algorithm's name and "]".
    if (p->session_flag != 0 && p->cipher != suite_plain) {
        suffix += suffix.empty() ? L" [B" : L" / B";
        suffix += L"128 K" + std::to_wstring(msg::filter::KyvpMessageFilterUtility::get_key_length(p->cipher) * 8);
        if (mac) {
            // The filter is needed only for the MAC name, so its absence is an error only here.
            if (encryption == nullptr)
                throw ivra::IvraIllegalStateException(L"_kyv::proto::KyvpSessionHandler", L"No secure message filter.");
            suffix += L" " + encryption->get_mac_algorithm_name();
        }
    }
    if (!suffix.empty()) suffix += L"]";
    std::wstring name = digest_method_name(p->digest_alg);
    std::wstring upper = name;
    for (auto& c : upper) c = static_cast<wchar_t>(std::towupper(c));
    // Only "none" in any letter case is normalised; other names keep their configured spelling.
    if (upper == L"NONE") name = L"None";
    return name + suffix;
}

std::wstring describe_compression(const KyvpSession* session) {
    const auto* p = properties_of(session);
    if (p == nullptr) return {};
    if (p->resp_compress_alg == 0 || (p->header_compression == 0 && p->content_compression == 0)) return L"None";
    const int level = deflate_level_from_flag(p->resp_compress_level);
    // A negative level has no number to show. Level 6 with both parts compressed gives "6 [Header
    // Content]".
    std::wstring text = level < 0 ? L"Default" : std::to_wstring(level);
    text += L" [";
    if (p->header_compression != 0) text += L"Header";
    if (p->header_compression != 0 && p->content_compression != 0) text += L" ";
    if (p->content_compression != 0) text += L"Content";
    return text + L"]";
}

}  // namespace kyv::proto
