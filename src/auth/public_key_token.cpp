/*
 * Answers a public-key challenge by signing a random message and sending it with the signature and
 * an optional certificate. make_resp takes the agent path when an agent blob is set, else sign,
 * which decodes the key text, finds a key factory that reads it, derives the algorithm from the
 * key and fills message_, signature_ and algorithm_. write_response_payload and read_payload are
 * the two ends of one layout and must change together. A private key that sign has opened stays in
 * the token until it is released, cleared or replaced.
 */
#include "auth/public_key_token.h"

#include <openssl/evp.h>

#include "agent/ssh_agent.h"
#include "auth/auth_exception.h"
#include "runtime/charset.h"
#include "runtime/log.h"
#include "runtime/security/certificate.h"
#include "runtime/security/exception.h"
#include "runtime/security/key.h"
#include "runtime/security/random.h"
#include "runtime/security/signature.h"

namespace kyv::auth::token {

namespace {
// Big-endian; the caller makes sure that at + 1 is inside the view. Bytes 0x01 0x00 give 256.
std::uint16_t be16(ivra::ByteView b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

// The name goes to the debug log alone; sign rethrows the exception itself. The first matching
// type gives the name.
const wchar_t* load_failure(const ivra::IvraException& e) {
    if (dynamic_cast<const ivra::IvraNoSuchAlgorithmException*>(&e)) return L"no_such_alg_exception";
    if (dynamic_cast<const ivra::IvraInvalidKeyException*>(&e) ||
        dynamic_cast<const ivra::IvraInvalidKeySpecException*>(&e))
        return L"invalid_key_exception";
    if (dynamic_cast<const ivra::IvraStdException*>(&e)) return L"std_exception";
    return L"runtime_exception";
}

const wchar_t* sign_failure(const ivra::IvraException& e) {
    if (dynamic_cast<const ivra::IvraNoSuchAlgorithmException*>(&e)) return L"no_such_alg_exception";
    if (dynamic_cast<const ivra::IvraSignatureException*>(&e)) return L"signature_exception";
    if (dynamic_cast<const ivra::IvraInvalidKeyException*>(&e) ||
        dynamic_cast<const ivra::IvraInvalidKeySpecException*>(&e))
        return L"invalid_key_exception";
    return L"exception";
}
}  // namespace

KyvsaPKAToken::KyvsaPKAToken(TokenMethod method, std::uint8_t direction)
    : KyvsaAuthToken(TokenKind::public_key, method, direction) {}
KyvsaPKAToken::~KyvsaPKAToken() = default;

// The opened private key has a single owner and is not copied; the copy has the key text to open
// it again.
std::unique_ptr<KyvsaAuthToken> KyvsaPKAToken::clone() const {
    auto copy = std::make_unique<KyvsaPKAToken>(method(), direction());
    copy->key_text_ = key_text_;
    copy->algorithm_ = algorithm_;
    copy->certificate_ = certificate_;
    copy->message_ = message_;
    copy->signature_ = signature_;
    return copy;
}

void KyvsaPKAToken::clear_secret() {
    key_text_.clear();
    agent_blob_.clear();
    certificate_.clear();
    message_.clear();
    signature_.clear();
    private_key_.reset();
    algorithm_ = PkaAlgorithm::none;
}

// With both a key and a certificate the text is "pubkey cert_encoded"; with neither it is empty.
// The key part appears while private_key_ is held.
std::wstring KyvsaPKAToken::get_description() const {
    std::wstring text;
    if (private_key_) text = L"pubkey";
    if (!certificate_.empty()) text += text.empty() ? L"cert_encoded" : L" cert_encoded";
    return text;
}

PkaAlgorithm KyvsaPKAToken::algorithm_for(const ivra::IvraPrivateKey& key, bool ecurve_accepted) {
    const int id = EVP_PKEY_get_base_id(key.handle());
    // RSA returns before refuse can run, so ecurve_accepted does not matter for it.
    if (id == EVP_PKEY_RSA) return PkaAlgorithm::sha256_rsa;
    const auto refuse = [&](const wchar_t* kind) {
        if (!ecurve_accepted)
            throw KyvsaUnsupportedAuthKeyException(owner, std::wstring(L"An ") + kind +
                                                              L" key is found for authentication. However, you cannot "
                                                              L"use it since the server dose not support.");
    };
    if (id == EVP_PKEY_ED25519) {
        refuse(L"Ed25519");
        return PkaAlgorithm::ed25519;
    }
    if (id == EVP_PKEY_ED448) {
        refuse(L"EdDSA");
        return PkaAlgorithm::eddsa;
    }
    if (id != EVP_PKEY_EC) {
        ivra::log_debug(owner, L"load_priv_key aborted [authd_exception, unknown_key_alg].");
        throw KyvsaAuthException(owner, L"Unknown key algorithm in a private key loaded.");
    }
    refuse(L"ECDSA");
    // The hash grows with the curve: 256 bits give SHA-256, 384 give SHA-384, and 521 give
    // SHA-512.
    const int bits = EVP_PKEY_get_bits(key.handle());
    return bits <= 256   ? PkaAlgorithm::sha256_ecdsa
           : bits <= 384 ? PkaAlgorithm::sha384_ecdsa
                         : PkaAlgorithm::sha512_ecdsa;
}

// Null for a value without a signature name; the values that algorithm_for returns all have one.
const wchar_t* KyvsaPKAToken::signature_name(PkaAlgorithm algorithm) {
    switch (algorithm) {
        case PkaAlgorithm::sha256_rsa:
            return L"SHA256WithRSA";
        case PkaAlgorithm::sha1_rsa:
            return L"SHA1WithRSA";
        case PkaAlgorithm::sha256_ecdsa:
            return L"SHA256WithECDSA";
        case PkaAlgorithm::eddsa:
            return L"EdDSA";
        case PkaAlgorithm::ed25519:
            return L"Ed25519";
        case PkaAlgorithm::sha384_ecdsa:
            return L"SHA384WithECDSA";
        case PkaAlgorithm::sha512_ecdsa:
            return L"SHA512WithECDSA";
        default:
            return nullptr;
    }
}

// The message travels in the response, since a verifier needs the same bytes to check the
// signature.
void KyvsaPKAToken::generate_message() {
    message_.assign(message_size, 0);
    ivra::random_bytes(message_);
}

void KyvsaPKAToken::make_resp(const ivra::SecretText& pass_phrase) {
    ivra::log_debug(owner, L"make_resp ...");
    if (!agent_blob_.empty())
        sign_with_agent_key();
    else
        sign(pass_phrase);
    ivra::log_debug(owner, L"make_resp done.");
}

void KyvsaPKAToken::sign(const ivra::SecretText& pass_phrase) {
    // Checked outside the try block, so this state error reaches the caller as it is and not
    // wrapped as KyvsaAuthException.
    if (key_text_.empty()) {
        ivra::log_debug(owner, L"sign aborted [illegal_state_exception].");
        throw ivra::IvraIllegalStateException(owner,
                                              L"No private key in PEM to make a response for an PKA token is set.");
    }
    try {
        generate_message();
        std::string text = ivra::string::to_host_bytes(key_text_.view());
        // The key text's bytes are wiped however the decoding ends (a wrong pass phrase raises).
        struct Wipe {
            std::string& text;
            ~Wipe() { ivra::wipe(ivra::MutableByteView(reinterpret_cast<std::uint8_t*>(text.data()), text.size())); }
        } wipe{text};
        try {
            auto spec = ivra::IvraPKCS8EncodedKeySpec::from_text_encoded(text, pass_phrase);
            auto der = spec.get_encoded();
            // The factory of the key's own kind reads it.
            for (const wchar_t* kind : {L"RSA", L"EC", L"Ed25519", L"EdDSA"}) {
                // IvraInvalidKeySpecException means that the next kind is tried; another exception
                // ends the search. When no kind fits a fresh token, the null check below raises.
                try {
                    private_key_ = ivra::IvraKeyFactory::get_instance(kind)->generate_private(
                        ivra::IvraPKCS8EncodedKeySpec::from_der(der));
                    break;
                } catch (const ivra::IvraInvalidKeySpecException&) {
                }
            }
        } catch (const ivra::IvraException& e) {
            // A wrong pass phrase surfaces here.
            ivra::log_debug(owner, L"load_priv_key aborted [%ls].", load_failure(e));
            throw;
        }
        if (!private_key_) {
            ivra::log_debug(owner, L"load_priv_key aborted [authd_exception, unknown_key_alg].");
            throw KyvsaAuthException(owner, L"Unknown key algorithm in a private key loaded.");
        }
        // Chosen before signing, so a key the server does not accept is refused without a
        // signature being made.
        algorithm_ = algorithm_for(*private_key_, ecurve_accepted_);
        ivra::log_debug(owner, L"load_priv_key pka_alg=%u, key_alg=%ls", static_cast<unsigned>(algorithm_),
                        private_key_->get_algorithm().c_str());
        ivra::log_debug(owner, L"load_priv_key done.");
        auto signer = ivra::IvraSignature::get_instance(signature_name(algorithm_));
        signer->init_sign(*private_key_);
        signer->update(message_);
        // The reported length sizes the buffer and sign returns the bytes used. A DER-coded ECDSA
        // signature varies in length, so the cut matters.
        ivra::Bytes out(signer->get_signature_length());
        out.resize(signer->sign(out));
        signature_ = std::move(out);
        ivra::log_debug(owner, L"load_sig done (len=%zu).", signature_.size());
        ivra::log_debug(owner, L"sign done.");
    } catch (const KyvsaAuthException&) {
        // An algorithm the server does not accept keeps its own message, which the login's notice shows.
        ivra::log_debug(owner, L"sign aborted [auth_exception].");
        throw;
    } catch (const ivra::IvraException& e) {
        ivra::log_debug(owner, L"sign aborted [%ls].", sign_failure(e));
        // Other library errors, a wrong pass phrase among them, leave as KyvsaAuthException with
        // an empty text and the cause attached.
        throw KyvsaAuthException(owner, L"", e);
    }
}

void KyvsaPKAToken::write_response_payload(ivra::WireWriter& out) const {
    // A sum of at most 65535 means that each length fits its own u16 field.
    if (certificate_.size() + message_.size() + signature_.size() > 0xFFFF) out.fail(L"response");
    out.u8(static_cast<std::uint8_t>(algorithm_)).u8(0);
    out.u16(static_cast<std::uint16_t>(certificate_.size()))
        .u16(static_cast<std::uint16_t>(message_.size()))
        .u16(static_cast<std::uint16_t>(signature_.size()));
    out.bytes(certificate_).bytes(message_).bytes(signature_);
}

std::size_t KyvsaPKAToken::read_payload(ivra::ByteView token) {
    // A challenge has no payload to parse; its four bytes are consumed and the fields stay as they
    // are.
    if (is_challenge()) return 4;
    if (token.size() < 12) token_failure(owner, L"Insufficient length of PKA token.");
    algorithm_ = static_cast<PkaAlgorithm>(token[4]);
    const std::size_t c = be16(token, 6), m = be16(token, 8), s = be16(token, 10);
    // Each check subtracts lengths already accepted, so the differences cannot wrap below zero. A
    // 300-byte token leaves 288 after the 12-byte header; c = 0, m = 20 and s = 256 pass, since
    // 256 <= 268, and 288 is returned as the count consumed.
    const std::size_t left = token.size() - 12;
    if (c > left) token_failure(owner, L"Insufficient length of PKA token in encoded certificate.");
    if (m > left - c) token_failure(owner, L"Insufficient length of PKA token in message.");
    if (s > left - c - m) token_failure(owner, L"Insufficient length of PKA token in signature.");
    ivra::ByteView p = token.subspan(12);
    certificate_.assign(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(c));
    message_.assign(p.begin() + static_cast<std::ptrdiff_t>(c), p.begin() + static_cast<std::ptrdiff_t>(c + m));
    signature_.assign(p.begin() + static_cast<std::ptrdiff_t>(c + m),
                      p.begin() + static_cast<std::ptrdiff_t>(c + m + s));
    return 12 + c + m + s;
}

}  // namespace kyv::auth::token

namespace kyv::auth::token {
// Ownership moves to the caller and the token's pointer becomes null, so a second call returns
// null unless a key has been opened again.
std::unique_ptr<ivra::IvraPrivateKey> KyvsaPKAToken::release_private_key() {
    return std::move(private_key_);
}
}  // namespace kyv::auth::token
