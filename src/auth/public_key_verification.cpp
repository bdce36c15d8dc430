// The server's check of a public-key response: the signature over the message, with a key the server holds for the
// user or with the certificate carried in the response once its path validates. An agent's signature (algorithm 8)
// is converted first into the form the signature objects take: RSA left-padded to the modulus length, ECDSA r and s
// each padded to the component size and joined, Ed25519 padded to 64 bytes.
#include <openssl/evp.h>

#include "auth/auth_exception.h"
#include "auth/public_key_token.h"
#include "runtime/log.h"
#include "runtime/security/certificate.h"
#include "runtime/security/exception.h"
#include "runtime/security/key.h"
#include "runtime/security/signature.h"
#include "runtime/security/text_credential.h"

namespace kyv::auth::token {

namespace {

// One row per signature type name that an agent's blob can carry. The row picks the verifier and
// also the shape of the bytes it gets, so verify_agent_signature needs no test on the type name
// beyond finding the row.
struct AgentSignatureKind {
    std::string_view type;
    const wchar_t* verifier;
    std::size_t component;  // RSA 0; ECDSA the size of r and of s; Ed25519 the whole signature
    bool ecdsa;
};
// For nistp521 a part takes 66 bytes, because 521 bits fill 65 bytes and one bit more; r and s
// joined are then 132 bytes.
constexpr AgentSignatureKind agent_kinds[] = {{"ssh-rsa", L"SHA1WithRSA", 0, false},
                                              {"rsa-sha2-256", L"SHA256WithRSA", 0, false},
                                              {"rsa-sha2-512", L"SHA512WithRSA", 0, false},
                                              {"ecdsa-sha2-nistp256", L"SHA256WithECDSA", 32, true},
                                              {"ecdsa-sha2-nistp384", L"SHA384WithECDSA", 48, true},
                                              {"ecdsa-sha2-nistp521", L"SHA512WithECDSA", 66, true},
                                              {"ssh-ed25519", L"Ed25519", 64, false},
                                              {"ssh-ed448", L"EdDSA", 114, false}};

// Logs the reason and raises KyvsaAuthException, which verify_resp_by_pubkey passes on instead of
// answering false. Since it never returns, code after a failed check may rely on that check, as
// the later uses of `kind` do.
[[noreturn]] void malformed(const wchar_t* reason) {
    ivra::log_debug(KyvsaPKAToken::owner, L"%ls", reason);
    throw KyvsaAuthException(KyvsaPKAToken::owner);
}

// Puts zero bytes in front until the value has `size` bytes: with size 32, a 31-byte value gets
// one zero, a 32-byte value is copied as it is and a 33-byte value raises IvraSignatureException.
// The length test has to come first, because the unsigned subtraction would wrap.
ivra::Bytes left_pad(ivra::ByteView value, std::size_t size) {
    if (value.size() > size) throw ivra::IvraSignatureException(KyvsaPKAToken::owner, L"A signature part is too long.");
    ivra::Bytes out(size - value.size(), 0);
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

// Compares the algorithm that the token claims with the OpenSSL type of the key, before a verifier
// is set up. The hash size plays no part: sha256_ecdsa fits an EC key on whatever curve.
bool key_fits(PkaAlgorithm algorithm, int id) {
    switch (algorithm) {
        case PkaAlgorithm::sha256_rsa:
        case PkaAlgorithm::sha1_rsa:
            return id == EVP_PKEY_RSA;
        case PkaAlgorithm::sha256_ecdsa:
        case PkaAlgorithm::sha384_ecdsa:
        case PkaAlgorithm::sha512_ecdsa:
            return id == EVP_PKEY_EC;
        case PkaAlgorithm::eddsa:
            return id == EVP_PKEY_ED448 || id == EVP_PKEY_ED25519;
        // ed25519 is handled here. The agent algorithm does not get this far, since
        // verify_resp_by_pubkey branches off for it earlier.
        default:
            return id == EVP_PKEY_ED25519;
    }
}

}  // namespace

// The certificate's key is used only after certificate_validator has accepted the certificate;
// from there the check is the same as for a key the server holds. A missing or unreadable
// certificate gives false, but a malformed agent signature or an unsupported algorithm still
// leaves as KyvsaAuthException.
bool KyvsaPKAToken::verify_resp() {
    ivra::log_debug(owner, L"verify_resp ...");
    if (certificate_.empty()) {
        ivra::log_debug(owner, L"verify_resp_by_cert skipped [cert_not_found].");
        return false;
    }
    std::unique_ptr<ivra::IvraX509Certificate> certificate;
    try {
        certificate = ivra::IvraCertificateFactory::get_instance(L"X.509")->generate_certificate(certificate_);
    } catch (const ivra::IvraException& e) {
        ivra::log_info(owner, L"%ls", e.message().c_str());
        return false;
    }
    if (!certificate_validator || !certificate_validator(*certificate)) {
        ivra::log_debug(owner, L"verify_resp_by_cert done (failed, cert_validation_failed).");
        return false;
    }
    const bool ok = verify_resp_by_pubkey(certificate->get_public_key());
    ivra::log_debug(owner, L"verify_resp done (successful=%d).", int(ok));
    return ok;
}

bool KyvsaPKAToken::verify_agent_signature(const ivra::IvraPublicKey& key) {
    // The outer length field alone takes four bytes.
    if (signature_.size() < 4)
        malformed(L"setup_verifier_for_ssh_key_agent_signature aborted [unexpected_signature_read]");
    ivra::Bytes blob, type, bytes;
    try {
        ivra::WireReader outer(signature_);
        // Two layers are unpacked: the outer length must cover the rest of the signature exactly,
        // and inside it stand the type name and the signature bytes, each with its own 32-bit
        // length. Trailing bytes after the outer string raise KyvsaAuthException, as a truncated
        // field does.
        blob = outer.sized32();
        if (!outer.empty()) throw KyvsaAuthException(owner);
        ivra::WireReader in(blob);
        type = in.sized32();
        bytes = in.sized32();
    } catch (const ivra::IvraException&) {
        malformed(L"setup_verifier_for_ssh_key_agent_signature aborted [invalid_signature_len]");
    }
    // This is a view into `type`, which therefore has to stay alive and unchanged during the
    // lookup.
    const std::string_view name(reinterpret_cast<const char*>(type.data()), type.size());
    const AgentSignatureKind* kind = nullptr;
    for (const auto& k : agent_kinds)
        if (k.type == name) kind = &k;
    if (!kind) malformed(L"setup_verifier_for_ssh_key_agent_signature aborted [unknown_signature_alg]");
    ivra::Bytes prepared;
    // RSA has no fixed size in the table, so the length comes from the key: a 2048-bit modulus
    // asks for 256 bytes, and a 255-byte signature gets one zero in front.
    if (kind->component == 0) {
        if (bytes.empty()) throw ivra::IvraIllegalArgumentException(owner);
        const int bits = ivra::pki::get_rsa_modulus_bits(key);
        if (bits % 8 != 0) throw ivra::IvraStdException(owner, L"The RSA modulus is not a whole number of bytes.");
        prepared = left_pad(bytes, static_cast<std::size_t>(bits / 8));
    } else if (!kind->ecdsa) {
        prepared = left_pad(bytes, kind->component);
    } else {
        ivra::Bytes r, s;
        try {
            ivra::WireReader in(bytes);
            r = in.sized32();
            s = in.sized32();
        } catch (const ivra::IvraException&) {
            malformed(L"setup_verifier_for_ssh_key_agent_signature_ecdsa aborted [unexpected_ecdsa_sig_read]");
        }
        // The order r, then s matters, as the two are joined without a separator. For nistp256, an
        // r of 33 bytes starting with zero shrinks to 32, an s of 31 bytes grows to 32, and
        // `prepared` ends up with 64 bytes.
        for (ivra::Bytes* part : {&r, &s}) {
            // A leading zero byte only marks a positive number.
            if (!part->empty() && part->front() == 0) part->erase(part->begin());
            ivra::Bytes padded = left_pad(*part, kind->component);
            prepared.insert(prepared.end(), padded.begin(), padded.end());
        }
    }
    auto verifier = ivra::IvraSignature::get_instance(kind->verifier);
    verifier->init_verify(key);
    verifier->update(message_);
    return verifier->verify(prepared);
}

// Answers false for a signature or key that does not verify, and raises KyvsaAuthException for a
// token that cannot be interpreted: an unsupported algorithm or a malformed agent blob. Callers
// have to handle both outcomes.
bool KyvsaPKAToken::verify_resp_by_pubkey(const ivra::IvraPublicKey& key) {
    const wchar_t* name = signature_name(algorithm_);
    // An agent token is exempt from the name test because its real algorithm is named inside the
    // signature blob and looked up later.
    if (algorithm_ != PkaAlgorithm::agent && !name) {
        ivra::log_debug(owner, L"setup_verifier aborted [unknown_sig_alg_for_validation].");
        throw KyvsaAuthException(owner,
                                 L"A validation algorithm for signature on an PKA token is not supported (not "
                                 L"RSA, ECDSA, EdDSA, Ed25519 and SSH key agent signature).");
    }
    bool ok = false;
    try {
        if (algorithm_ == PkaAlgorithm::agent) {
            ok = verify_agent_signature(key);
        } else {
            // A key of another type is an ordinary false: a sha256_rsa token checked with an EC
            // key stops here, without a verifier being created.
            if (!key_fits(algorithm_, EVP_PKEY_get_base_id(key.handle()))) {
                ivra::log_debug(owner, L"verify_resp_by_pubkey skipped [no_need_to_verify].");
                return false;
            }
            auto verifier = ivra::IvraSignature::get_instance(name);
            verifier->init_verify(key);
            verifier->update(message_);
            ok = verifier->verify(signature_);
        }
    } catch (const KyvsaAuthException&) {
        // This handler has to stay ahead of the ones below, so that no broader one can turn the
        // exception into a plain false.
        throw;
    } catch (const ivra::IvraSignatureException&) {
        ivra::log_debug(owner, L"verify_resp_by_pubkey done (failed, signature_invalid).");
        ivra::log_info(owner, L"The given signature or something around it is invalid.");
        return false;
    } catch (const ivra::IvraInvalidKeyException&) {
        ivra::log_debug(owner, L"verify_resp_by_pubkey done (failed, key_invalid).");
        ivra::log_info(owner, L"The given key for verification of a signature is invalid.");
        return false;
    } catch (const ivra::IvraException&) {
        ivra::log_debug(owner, L"verify_resp_by_pubkey done (failed, exception).");
        return false;
    }
    if (!ok) ivra::log_info(owner, L"Verification of a signature with a message and keys was failed.");
    ivra::log_debug(owner, L"verify_resp_by_pubkey done (successful=%d, verification_failed_if_not_successful).",
                    int(ok));
    return ok;
}

}  // namespace kyv::auth::token
