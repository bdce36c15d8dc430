// HTTP proxy authentication: the challenges of a proxy's 407 and the Digest answer to one (RFC 7616).
//
// A Proxy-Authenticate field holds one or more challenges, each a scheme and its parameters. Digest answers with
// H(A1) and H(A2) of the chosen algorithm (MD5 or SHA-256, each also in its "-sess" form), where A1 is
// user:realm:password (for "-sess" followed by :nonce:cnonce) and A2 is method:uri, and the response
// H(H(A1):nonce:nc:cnonce:qop:H(A2)) for qop "auth", or H(H(A1):nonce:H(A2)) for a challenge without qop.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kyv::zulk {

struct ProxyChallenge {
    std::string scheme;                         // lower case: "basic", "digest", ...
    std::map<std::string, std::string> params;  // names in lower case, values without their quotes
};

// The challenges of one Proxy-Authenticate field value, in order.
std::vector<ProxyChallenge> parse_challenges(std::string_view value);

// Whether a Digest challenge can be answered: a known algorithm, and a qop that offers "auth" or none at all.
bool digest_supported(const ProxyChallenge& challenge);
// The strongest Digest challenge that can be answered (SHA-256 before MD5), or null.
const ProxyChallenge* choose_digest(const std::vector<ProxyChallenge>& challenges);
const ProxyChallenge* find_scheme(const std::vector<ProxyChallenge>& challenges, std::string_view scheme);

// The Proxy-Authorization value ("Digest username=...") for the challenge; `cnonce` is the client's nonce.
std::string digest_authorization(const ProxyChallenge& challenge, std::string_view method, std::string_view uri,
                                 std::string_view user, std::string_view password, std::string_view cnonce);

}  // namespace kyv::zulk
