// The user's known_hosts file: the bare RSA host keys that the user has trusted, one per line,
//   HOST kyv-rsa BASE64
// where BASE64 is the PKCS #1 RSAPublicKey of the key and HOST the host name as given, without a port. Lines are
// host-character-set text; surrounding blanks and blank lines are ignored and dropped when the file is rewritten.
// The file has no comments: a line starting with "#" is an entry like any other.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/security_settings.h"
#include "base/interaction_events.h"
#include "runtime/bytes.h"

namespace ivra {
class IvraPublicKey;
}

namespace kyv::security {

class KyvsKnownHost {
  public:
    static constexpr const wchar_t* owner = L"_kyv::security::KyvsKnownHost";
    static constexpr const wchar_t* key_type = L"kyv-rsa";

    // IvraIllegalArgumentException for an empty host name or a key that is not RSA.
    static KyvsKnownHost create(std::wstring host_name, const ivra::IvraPublicKey& key);
    // None for a blank line; IvraIOException for a malformed one.
    static std::optional<KyvsKnownHost> from_line(std::string_view bytes);

    // Host names and key types without regard to case, key texts exactly.
    bool matches(const KyvsKnownHost& other) const;
    const std::wstring& get_line() const noexcept { return line_; }
    const std::wstring& get_host_name() const noexcept { return host_; }
    const std::wstring& get_key_type() const noexcept { return type_; }
    const std::wstring& get_key_text() const noexcept { return key_; }

  private:
    std::wstring line_, host_, type_, key_;
};

class KyvsKnownHostsFile {
  public:
    static constexpr const wchar_t* owner = L"_kyv::security::KyvsKnownHostsFile";

    // Every entry in file order. A missing file raises IvraFileNotFoundException "Opening a file of known_hosts was
    // failed."; a malformed line IvraIOException. A line longer than 8191 bytes is read in pieces of that size.
    static std::vector<KyvsKnownHost> read_entries(const std::wstring& path);
    // The entries up to and including the first for `host` (ignoring case); a malformed line before it raises.
    static std::optional<KyvsKnownHost> find_entry(const std::wstring& path, std::wstring_view host);

    // Rewrites the file with every entry for another host and `entry` last. The new content goes into a unique
    // temporary file beside it (made 0600, the folder made when missing), is written and closed with every error
    // checked, and is then renamed over the file: a failure leaves the old file as it was. IvraIOException.
    static void add_entry(const std::wstring& path, const KyvsKnownHost& entry);
};

// The fingerprint: Base64 of SHA-256 over the key's SubjectPublicKeyInfo (44 characters).
std::wstring make_fingerprint(const ivra::IvraPublicKey& key);
// "RSA " and 1024, 2048, 3072 or 4096, by the length of that encoding.
std::wstring make_key_description(const ivra::IvraPublicKey& key);

using kyv::StrictHostKeyChecking;

// The outcome of a host-key check; the texts are set when the key is trusted.
struct KnownHostResult {
    bool trusted = false;
    std::wstring fingerprint;
    std::wstring key_description;
};

// Decides whether the bare host key of `host` is trusted, under `home`/_kyv/known_hosts. `record` says whether a
// key the user accepts is written now; the certificate handler defers it until the key's signature is checked
// (then calls add_entry itself with `pending`).
struct KnownHostCheck {
    std::wstring host;
    const ivra::IvraPublicKey* key = nullptr;
    StrictHostKeyChecking mode = StrictHostKeyChecking::ask;
    ivra::IvraInteractiveEventHandler* handler = nullptr;
    std::wstring home;

    KnownHostResult verify(std::optional<KyvsKnownHost>* pending = nullptr) const;
    std::wstring file_path() const { return home + L"/_kyv/known_hosts"; }
};

// Writes the question to the console and reads one answer: accepted when it starts with "y" or "Y".
class KyvpKnownHostsKeyConfirmationEventDefaultHandler final : public KyvpKnownHostsKeyConfirmationEventHandler {
  public:
    static KyvpKnownHostsKeyConfirmationEventDefaultHandler& instance();
    std::unique_ptr<KyvpKnownHostsKeyConfirmationEventResponse> respond(KyvpKnownHostsKeyConfirmationEvent& e) override;
    // The question text for an event; IvraInteractionException when neither flag is set.
    static std::wstring question(const KyvpKnownHostsKeyConfirmationEvent& event);
};

}  // namespace kyv::security
