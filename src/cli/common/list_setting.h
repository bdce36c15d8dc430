// Settings that hold a list: the deep-disk block sizes, the accepted encodings, digests and ciphers, and the
// identity files. The first addition after `values_given` was cleared replaces the list (built-in defaults or the
// values of an earlier file); later additions append.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kyv {

template <class T>
struct ListSetting {
    std::vector<T> values;
    bool values_given = false;
    bool assigned = false;

    bool is_unset() const noexcept { return !assigned; }
    void clear_values() noexcept { values.clear(); }

  protected:
    void begin_addition() {
        if (values_given) return;
        values.clear();
        values_given = true;
    }
};

struct KyvCLIDeepDiskBenchmarkBlockSizesProperty : ListSetting<std::uint64_t> {
    KyvCLIDeepDiskBenchmarkBlockSizesProperty();
    // Byte quantities; 0 or an unreadable text raises IvraIllegalArgumentException.
    void add_values(std::span<const std::wstring> texts);
    void parse(std::wstring_view text);
};

// A fixed vocabulary compared without regard to case and stored in its canonical form.
struct WordVocabulary {
    std::wstring_view owner;
    std::span<const std::wstring_view> words;
};
extern const WordVocabulary transport_char_encodings;
extern const WordVocabulary digest_methods;
extern const WordVocabulary crypt_methods;

// KyvCLITransportCharEncodingProperty, KyvCLIAcceptableDigestMethodProperty, KyvCLIAcceptableCryptMethodProperty.
struct KyvCLIWordListProperty : ListSetting<std::wstring> {
    const WordVocabulary* vocabulary = nullptr;

    static KyvCLIWordListProperty create(const WordVocabulary& vocabulary, std::span<const std::wstring> words);
    // A word outside the vocabulary raises KyvCLIPropertyException code 54; earlier words of the call stay.
    void add_values(std::span<const std::wstring> words);
    bool contains(std::wstring_view word) const;
};

struct KyvCLIIdentityFilesProperty : ListSetting<std::wstring> {
    KyvCLIIdentityFilesProperty();
    // Exactly one non-empty path; otherwise IvraIllegalArgumentException.
    void add_values(std::span<const std::wstring> paths);
    void parse(std::wstring_view path);
    std::wstring to_text() const;
};

}  // namespace kyv
