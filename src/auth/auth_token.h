// Authentication tokens: every credential of the login exchange. The server's challenge is a plain concatenation of
// tokens in challenge form; the client answers each token it can serve with the same token in response form.
//
//   byte 0  kind (TokenKind)     byte 1  method (TokenMethod)
//   byte 2  reserved, 0          byte 3  0x80 challenge form, 0x40 response form
//
// Payload integers are big-endian; lengths are 16-bit. One thread uses a token at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/bytes.h"
#include "runtime/wire.h"

namespace kyv::auth::token {

enum class TokenKind : std::uint8_t { password = 1, hashed = 2, encrypted = 3, public_key = 4, challenge_response = 5 };
enum class TokenMethod : std::uint8_t { local_password = 1, pam = 2, public_key = 3, windows_logon = 4 };

inline constexpr std::uint8_t challenge_form = 0x80;
inline constexpr std::uint8_t response_form = 0x40;

// Whatever the server side attaches to a token (what its verification produced).
class KyvsaTokenAttachment {
  public:
    virtual ~KyvsaTokenAttachment() = default;
};

class KyvsaAuthToken {
  public:
    static constexpr const wchar_t* owner = L"_kyv::auth::token::KyvsaAuthToken";

    virtual ~KyvsaAuthToken() = default;
    virtual std::unique_ptr<KyvsaAuthToken> clone() const = 0;

    // Append the form to `out`. A response payload over 65535 bytes raises IvraIllegalStateException.
    void write_challenge(ivra::Bytes& out) const;
    void write_response(ivra::Bytes& out) const;
    ivra::Bytes response_bytes() const {
        ivra::Bytes out;
        write_response(out);
        return out;
    }

    // Wipes the secret material; the header and algorithms stay, so the token can be answered again.
    virtual void clear_secret() = 0;
    // Fills the response from the password or pass phrase.
    virtual void make_resp(const ivra::SecretText& secret) = 0;
    // Server role: whether a received response is valid.
    virtual bool verify_resp() = 0;
    virtual std::wstring get_type_name() const = 0;
    virtual std::wstring get_description() const { return {}; }

    virtual std::unique_ptr<KyvsaTokenAttachment> release_attachment() { return std::move(attachment_); }
    // A null attachment raises IvraNullPointerException.
    virtual void set_attachment(std::unique_ptr<KyvsaTokenAttachment> attachment);

    TokenKind kind() const noexcept { return static_cast<TokenKind>(kind_); }
    std::uint8_t kind_byte() const noexcept { return kind_; }
    TokenMethod method() const noexcept { return static_cast<TokenMethod>(method_); }
    std::uint8_t direction() const noexcept { return direction_; }
    bool is_challenge() const noexcept { return (direction_ & challenge_form) != 0; }

    // One token from the start of `bytes`; `consumed` says how many bytes it used.
    static std::unique_ptr<KyvsaAuthToken> parse(ivra::ByteView bytes, std::size_t& consumed);
    // A whole challenge; the first failure ends it.
    static std::vector<std::unique_ptr<KyvsaAuthToken>> parse_list(ivra::ByteView bytes);

  protected:
    KyvsaAuthToken(TokenKind kind, TokenMethod method, std::uint8_t direction)
        : kind_(static_cast<std::uint8_t>(kind)), method_(static_cast<std::uint8_t>(method)), direction_(direction) {}
    KyvsaAuthToken(const KyvsaAuthToken& other)
        : kind_(other.kind_), method_(other.method_), direction_(other.direction_) {}
    KyvsaAuthToken& operator=(const KyvsaAuthToken&) = delete;

    // Write what follows the 4-byte header.
    virtual void write_challenge_payload(ivra::WireWriter& out) const = 0;
    virtual void write_response_payload(ivra::WireWriter& out) const = 0;
    // Reads the payload of `token` (which starts with the header) and returns the bytes used in all.
    virtual std::size_t read_payload(ivra::ByteView token) = 0;
    void read_header(ivra::ByteView token);

    std::unique_ptr<KyvsaTokenAttachment> attachment_;

  private:
    void write_form(ivra::Bytes& out, std::uint8_t form) const;

    std::uint8_t kind_;
    std::uint8_t method_;
    std::uint8_t direction_;
};

// The token failures of reading: a KyvsaAuthException from `owner`.
[[noreturn]] void token_failure(const wchar_t* owner, const wchar_t* message,
                                std::source_location where = std::source_location::current());
inline constexpr const wchar_t* short_header =
    L"Insufficient buffer length to read trailing header of authentication token.";
inline constexpr const wchar_t* short_payload =
    L"Insufficient buffer length to read trailing payload of authentication token.";

// Host-character-set bytes of a secret, wiped on release.
ivra::SecureBytes secret_host_bytes(std::wstring_view text);
// SHA-256 over the parts, one after another.
ivra::SecureBytes sha256(std::initializer_list<ivra::ByteView> parts);

}  // namespace kyv::auth::token
