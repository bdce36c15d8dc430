/*
 * Implements the list-valued settings: words checked against a fixed vocabulary, benchmark block
 * sizes and identity file paths. Each add_values calls begin_addition before it appends and sets
 * assigned after the last value has been accepted, so a call that throws has not set it. The
 * constructors fill in defaults without touching assigned. parse and create go through add_values,
 * so the same checks apply to them.
 */
#include "cli/common/list_setting.h"

#include <array>

#include "base/number_in_bytes_or_bits.h"
#include "cli/common/setting.h"
#include "runtime/text.h"

namespace kyv {
namespace {

// The array size must match the number of words: a larger one would pad the table with empty
// views, which an empty input word would equal.
constexpr std::array<std::wstring_view, 4> encoding_words = {L"US-ASCII", L"UTF8", L"UTF16", L"UTF32"};
constexpr std::array<std::wstring_view, 13> digest_words = {L"NONE",   L"SHA160", L"SHA224", L"SHA256", L"SHA384",
                                                            L"SHA512", L"MD5",    L"MM32",   L"MM128",  L"XXH3",
                                                            L"XXH128", L"XXH64",  L"XXH32"};
constexpr std::array<std::wstring_view, 25> crypt_words = {L"PLAIN",
                                                           L"AES128/CBC",
                                                           L"AES192/CBC",
                                                           L"AES256/CBC",
                                                           L"AES128/CBC/HMAC",
                                                           L"AES192/CBC/HMAC",
                                                           L"AES256/CBC/HMAC",
                                                           L"AES128/CBC/VMAC",
                                                           L"AES192/CBC/VMAC",
                                                           L"AES256/CBC/VMAC",
                                                           L"AES128/CBC/VMAC64",
                                                           L"AES192/CBC/VMAC64",
                                                           L"AES256/CBC/VMAC64",
                                                           L"AES128/CTR/HMAC",
                                                           L"AES192/CTR/HMAC",
                                                           L"AES256/CTR/HMAC",
                                                           L"AES128/CTR/VMAC",
                                                           L"AES192/CTR/VMAC",
                                                           L"AES256/CTR/VMAC",
                                                           L"AES128/CTR/VMAC64",
                                                           L"AES192/CTR/VMAC64",
                                                           L"AES256/CTR/VMAC64",
                                                           L"AES128/GCM",
                                                           L"AES192/GCM",
                                                           L"AES256/GCM"};

}  // namespace

// Word lists keep a pointer to one of these, as the three lists in CommonConfigurationKeys do, so
// they must outlive the lists. The owner text goes into the exception for an unknown word.
const WordVocabulary transport_char_encodings{KYV_PROP_OWNER(L"KyvCLITransportCharEncodingProperty"), encoding_words};
const WordVocabulary digest_methods{KYV_PROP_OWNER(L"KyvCLIAcceptableDigestMethodProperty"), digest_words};
const WordVocabulary crypt_methods{KYV_PROP_OWNER(L"KyvCLIAcceptableCryptMethodProperty"), crypt_words};

KyvCLIDeepDiskBenchmarkBlockSizesProperty::KyvCLIDeepDiskBenchmarkBlockSizesProperty() {
    // Eight sizes in bytes, doubling from 16 KiB to 2 MiB.
    values = {16384, 32768, 65536, 131072, 262144, 524288, 1048576, 2097152};
}

void KyvCLIDeepDiskBenchmarkBlockSizesProperty::add_values(std::span<const std::wstring> texts) {
    // Returning before begin_addition leaves the list and assigned as they were.
    if (texts.empty()) return;
    begin_addition();
    for (const auto& text : texts) {
        const std::uint64_t size = KyvuNumberInBytesOrBits::parse_bytes(text);
        // A zero size is refused; sizes accepted earlier in the same call stay in values.
        if (size == 0)
            throw ivra::IvraIllegalArgumentException(KYV_PROP_OWNER(L"KyvCLIDeepDiskBenchmarkBlockSizesProperty"));
        values.push_back(size);
    }
    assigned = true;
}

void KyvCLIDeepDiskBenchmarkBlockSizesProperty::parse(std::wstring_view text) {
    const std::wstring one[] = {std::wstring(text)};
    add_values(one);
}

KyvCLIWordListProperty KyvCLIWordListProperty::create(const WordVocabulary& vocabulary,
                                                      std::span<const std::wstring> words) {
    KyvCLIWordListProperty list;
    list.vocabulary = &vocabulary;
    list.add_values(words);
    return list;
}

// vocabulary must be set before this call, since the loop dereferences it. Unlike with the block
// sizes, an empty span still marks the list as assigned.
void KyvCLIWordListProperty::add_values(std::span<const std::wstring> words) {
    begin_addition();
    for (const auto& word : words) {
        bool found = false;
        for (std::wstring_view canonical : vocabulary->words) {
            if (!ivra::text::iequals_ascii(word, canonical)) continue;
            // The table's spelling is stored, not the user's: "aes128/gcm" becomes AES128/GCM.
            // Repeated words are kept, in the order given.
            values.emplace_back(canonical);
            found = true;
            break;
        }
        if (!found) throw KyvCLIPropertyException(std::wstring(vocabulary->owner), config_error::bad_value);
    }
    assigned = true;
}

// Whole words are compared, ignoring ASCII case, so AES128/CBC does not match an entry
// AES128/CBC/HMAC; an empty list contains nothing.
bool KyvCLIWordListProperty::contains(std::wstring_view word) const {
    for (const auto& v : values)
        if (ivra::text::iequals_ascii(v, word)) return true;
    return false;
}

KyvCLIIdentityFilesProperty::KyvCLIIdentityFilesProperty() {
    // The ~ is stored as it stands; nothing here expands it.
    values = {L"~/_kyv/id_rsa", L"~/_kyv/id_ecdsa", L"~/_kyv/id_ed25519"};
}

void KyvCLIIdentityFilesProperty::add_values(std::span<const std::wstring> paths) {
    // A call takes exactly one path, so several files need several calls. The size is tested first
    // because an empty span has no paths[0].
    if (paths.size() != 1 || paths[0].empty())
        throw ivra::IvraIllegalArgumentException(KYV_PROP_OWNER(L"KyvCLIIdentityFilesProperty"));
    begin_addition();
    values.push_back(paths[0]);
    assigned = true;
}

void KyvCLIIdentityFilesProperty::parse(std::wstring_view path) {
    const std::wstring one[] = {std::wstring(path)};
    add_values(one);
}

std::wstring KyvCLIIdentityFilesProperty::to_text() const {
    std::wstring out;
    for (const auto& v : values) {
        // add_values refuses empty paths, so an empty out means that no entry has been written
        // yet, and the text gets no leading blank.
        if (!out.empty()) out += L' ';
        out += v;
    }
    return out;
}

}  // namespace kyv
