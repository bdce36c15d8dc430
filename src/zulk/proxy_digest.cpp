/*
 * Turns the text of a Proxy-Authenticate field into challenges, picks one that can be answered and
 * computes the matching Proxy-Authorization value. The parsing helpers share one string view as a
 * cursor: each takes it by reference and cuts off what it has read. The list from
 * `parse_challenges` goes to `choose_digest` or `find_scheme`, which return pointers into that
 * list, so it must outlive them. `digest_authorization` then reads the chosen challenge's
 * parameters again. No state is kept between calls.
 */
#include "zulk/proxy_digest.h"

#include <openssl/evp.h>

#include <cctype>

#include "runtime/bytes.h"

namespace kyv::zulk {

namespace {

// The cast to unsigned char is needed because `tolower` is undefined for negative char values.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool is_token_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

void skip_blanks(std::string_view& s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

// Returns an empty string and consumes nothing when the first character is no token character;
// `parse_challenges` ends on that instead of looping.
std::string take_token(std::string_view& s) {
    std::size_t n = 0;
    while (n < s.size() && is_token_char(s[n])) ++n;
    std::string token(s.substr(0, n));
    s.remove_prefix(n);
    return token;
}

// A quoted string (with its backslash escapes) or a token.
std::string take_value(std::string_view& s) {
    if (s.empty() || s.front() != '"') return take_token(s);
    s.remove_prefix(1);
    std::string value;
    while (!s.empty() && s.front() != '"') {
        // The character after a backslash is taken literally, so an escaped quote does not end the
        // string. A lone backslash at the very end is kept.
        if (s.front() == '\\' && s.size() > 1) s.remove_prefix(1);
        value += s.front();
        s.remove_prefix(1);
    }
    if (!s.empty()) s.remove_prefix(1);
    return value;
}

// Expects lower case. A challenge without an algorithm counts as MD5, and the "-sess" names share
// their base hash, since they differ only in how H(A1) is built.
const EVP_MD* digest_of(const std::string& algorithm) {
    if (algorithm.empty() || algorithm == "md5" || algorithm == "md5-sess") return EVP_md5();
    if (algorithm == "sha-256" || algorithm == "sha-256-sess") return EVP_sha256();
    return nullptr;
}

// Two lower-case digits per byte: 32 characters for MD5, 64 for SHA-256.
std::string hex_digest(const EVP_MD* md, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), out, &length, md, nullptr);
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += digits[out[i] >> 4];
        text += digits[out[i] & 15];
    }
    ivra::wipe(out, sizeof out);
    return text;
}

std::string param(const ProxyChallenge& c, const std::string& name) {
    const auto it = c.params.find(name);
    return it == c.params.end() ? std::string() : it->second;
}

// Compares whole list items, so "auth-int" alone does not match, while "auth-int, auth" matches at
// its second item.
bool offers_auth(const std::string& qop) {
    std::string_view rest(qop);
    while (!rest.empty()) {
        skip_blanks(rest);
        const std::size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (lower(item) == "auth") return true;
        rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
    }
    return false;
}

// A quoted string of the header, with quotes and backslashes escaped.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Wipes a string that held a secret when it goes.
struct Wiped : std::string {
    using std::string::string;
    Wiped(std::string text) : std::string(std::move(text)) {}
    // Runs before the base destructor releases the storage, so the bytes are still there to
    // overwrite.
    ~Wiped() { ivra::wipe(data(), size()); }
};

}  // namespace

std::vector<ProxyChallenge> parse_challenges(std::string_view value) {
    std::vector<ProxyChallenge> out;
    for (;;) {
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t' || value.front() == ','))
            value.remove_prefix(1);
        if (value.empty()) return out;
        std::string word = take_token(value);
        if (word.empty()) return out;  // nothing this parser can read
        skip_blanks(value);
        // A word followed by '=' belongs to the latest challenge; any other word opens a new one.
        // In `Digest realm="a", qop="auth", Basic realm="b"`, Basic has no '=' behind it and
        // starts the second challenge.
        if (!value.empty() && value.front() == '=' && !out.empty()) {
            // A parameter of the challenge before.
            value.remove_prefix(1);
            skip_blanks(value);
            out.back().params[lower(word)] = take_value(value);
            continue;
        }
        out.push_back({.scheme = lower(word), .params = {}});
    }
}

bool digest_supported(const ProxyChallenge& c) {
    if (c.scheme != "digest" || param(c, "nonce").empty()) return false;
    if (digest_of(lower(param(c, "algorithm"))) == nullptr) return false;
    // An absent qop is accepted, but one that is present and empty is not.
    return !c.params.contains("qop") || offers_auth(param(c, "qop"));
}

const ProxyChallenge* choose_digest(const std::vector<ProxyChallenge>& challenges) {
    const ProxyChallenge* best = nullptr;
    for (const auto& c : challenges) {
        if (!digest_supported(c)) continue;
        const bool sha256 = lower(param(c, "algorithm")).starts_with("sha-256");
        // Among equals the first stays: MD5, SHA-256, SHA-256-sess yields the second.
        if (best == nullptr || (sha256 && !lower(param(*best, "algorithm")).starts_with("sha-256"))) best = &c;
    }
    return best;
}

// `scheme` must be lower case, because it is compared exactly with the lowered names.
const ProxyChallenge* find_scheme(const std::vector<ProxyChallenge>& challenges, std::string_view scheme) {
    for (const auto& c : challenges)
        if (c.scheme == scheme) return &c;
    return nullptr;
}

std::string digest_authorization(const ProxyChallenge& c, std::string_view method, std::string_view uri,
                                 std::string_view user, std::string_view password, std::string_view cnonce) {
    const std::string algorithm = lower(param(c, "algorithm"));
    const EVP_MD* md = digest_of(algorithm);
    if (md == nullptr) return {};
    const std::string realm = param(c, "realm"), nonce = param(c, "nonce"), opaque = param(c, "opaque");
    const bool with_qop = c.params.contains("qop");
    // With userhash the header carries H(user:realm) in place of the name; A1 still uses the plain
    // name.
    const bool userhash = lower(param(c, "userhash")) == "true";
    Wiped a1 = std::string(user) + ":" + realm + ":" + std::string(password);
    Wiped ha1 = hex_digest(md, a1);
    // The second hash takes the hex text of the first, not its raw bytes.
    if (algorithm.ends_with("-sess")) ha1 = hex_digest(md, ha1 + ":" + nonce + ":" + std::string(cnonce));
    const std::string ha2 = hex_digest(md, std::string(method) + ":" + std::string(uri));
    // The count is fixed at 1, which fits one request per server nonce.
    const std::string nc = "00000001";
    const std::string response =
        with_qop ? hex_digest(md, ha1 + ":" + nonce + ":" + nc + ":" + std::string(cnonce) + ":auth:" + ha2)
                 : hex_digest(md, ha1 + ":" + nonce + ":" + ha2);
    const std::string name = userhash ? hex_digest(md, std::string(user) + ":" + realm) : std::string(user);
    std::string header = "Digest username=" + quoted(name) + ", realm=" + quoted(realm) + ", nonce=" + quoted(nonce) +
                         ", uri=" + quoted(uri) + ", response=" + quoted(response);
    // Echoed in the challenge's own spelling and without quotes.
    if (c.params.contains("algorithm")) header += ", algorithm=" + param(c, "algorithm");
    if (with_qop) header += ", qop=auth, nc=" + nc + ", cnonce=" + quoted(cnonce);
    if (!opaque.empty()) header += ", opaque=" + quoted(opaque);
    if (userhash) header += ", userhash=true";
    return header;
}

}  // namespace kyv::zulk
