#include "auth/key_file.h"

#include <openssl/evp.h>

#include "runtime/charset.h"
#include "runtime/log.h"
#include "runtime/security/certificate.h"
#include "runtime/security/exception.h"
#include "runtime/security/key.h"
#include "runtime/strings.h"
#include "runtime/text.h"

namespace kyv::security {

using ivra::CredentialKind;

namespace {

bool is_certificate_kind(CredentialKind k) {
    return k == CredentialKind::certificate || k == CredentialKind::trusted_certificate;
}
bool is_public_kind(CredentialKind k) {
    return k == CredentialKind::public_key || k == CredentialKind::rsa_public_key ||
           k == CredentialKind::openssh_public_key || k == CredentialKind::ssh2_public_key;
}

// The key factory of whichever kind can read the given key description.
template <class Spec, class Make>
auto first_factory(const Spec& spec, Make make) -> decltype(make(*ivra::IvraKeyFactory::get_instance(L"RSA"), spec)) {
    for (const wchar_t* kind : {L"RSA", L"EC", L"Ed25519", L"EdDSA"}) {
        try {
            return make(*ivra::IvraKeyFactory::get_instance(kind), spec);
        } catch (const ivra::IvraInvalidKeySpecException&) {
        }
    }
    throw ivra::IvraInvalidKeySpecException(KyvsKeyFile::owner, L"The key is not an RSA, EC, Ed25519 or Ed448 key.");
}

std::string base64_decode(std::string_view text) {
    std::string clean;
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c))) clean += c;
    std::string out(clean.size() / 4 * 3 + 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
    if (n < 0) return {};
    out.resize(static_cast<std::size_t>(n));
    return out;
}

}  // namespace

bool KyvsTextItemReader::read_line(std::string& line) {
    std::optional<std::string> next = ivra::string::read_line(in_);
    if (!next) return false;
    line = std::move(*next);
    return true;
}

bool KyvsTextItemReader::has_next() {
    if (pending_) return true;
    if (!opened_) {
        opened_ = true;
        in_.open(ivra::text::to_system(path_), std::ios::binary);
        if (!in_) ivra::log_debug(KyvsKeyFile::owner, L"fetch_next_pem skipped [file_open_failed].");
    }
    if (!in_.is_open()) return false;
    std::string line;
    std::unique_ptr<ivra::IvraPKITextEncodedCredential> item;
    bool complete = false;
    while (!item && read_line(line))
        item = ivra::IvraPKITextEncodedCredential::create(ivra::string::from_host_bytes(line), {}, complete);
    if (!item) {
        ivra::log_debug(KyvsKeyFile::owner, L"fetch_next_pem skipped [begin_pem_failed].");
        return false;
    }
    while (!complete && read_line(line)) complete = item->add_line(ivra::string::from_host_bytes(line));
    if (!complete) ivra::log_debug(KyvsKeyFile::owner, L"fetch_next_pem skipped [end_pem_failed_when_not_finished].");
    pending_ = item->raw();
    return true;
}

std::optional<ivra::IvraTextEncodedCredential> KyvsTextItemReader::take_next() {
    if (!has_next()) return std::nullopt;
    auto item = std::move(pending_);
    pending_.reset();
    return item;
}

bool KyvsX509File::next_is_certificate() {
    return has_next() && is_certificate_kind(pending()->kind);
}
bool KyvsX509File::next_is_crl() {
    return has_next() && pending()->kind == CredentialKind::crl;
}

std::unique_ptr<ivra::IvraX509Certificate> KyvsX509File::next_certificate() {
    if (!next_is_certificate()) return nullptr;
    try {
        const std::string& text = pending()->text;
        auto c = ivra::IvraCertificateFactory::get_instance(L"X.509")->generate_certificate(
            ivra::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        drop();
        return c;
    } catch (const ivra::IvraIllegalStateException&) {
        throw;
    } catch (const ivra::IvraException& e) {
        throw ivra::IvraIOException(owner, L"", e);
    }
}

std::unique_ptr<ivra::IvraX509CRL> KyvsX509File::next_crl() {
    if (!next_is_crl()) return nullptr;
    try {
        const std::string& text = pending()->text;
        auto c = ivra::IvraCertificateFactory::get_instance(L"X.509")->generate_crl(
            ivra::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        drop();
        return c;
    } catch (const ivra::IvraException& e) {
        throw ivra::IvraIOException(owner, L"", e);
    }
}

std::unique_ptr<ivra::IvraKey> KyvsKeyFile::load(const ivra::IvraTextEncodedCredential& item) {
    try {
        if (is_private_key_item(item)) {
            ivra::log_debug(owner, L"create_next_key loading private ...");
            auto spec = ivra::IvraPKCS8EncodedKeySpec::from_text_encoded(item.text, pass_phrase_);
            return first_factory(spec,
                                 [](const ivra::IvraKeyFactory& f, const auto& s) -> std::unique_ptr<ivra::IvraKey> {
                                     return f.generate_private(s);
                                 });
        }
        if (is_public_kind(item.kind)) {
            ivra::log_debug(owner, L"create_next_key loading public ...");
            auto spec = ivra::IvraX509EncodedKeySpec::from_text_encoded(item.text);
            return first_factory(spec,
                                 [](const ivra::IvraKeyFactory& f, const auto& s) -> std::unique_ptr<ivra::IvraKey> {
                                     return f.generate_public(s);
                                 });
        }
        if (is_certificate_kind(item.kind)) {
            ivra::log_debug(owner, L"create_next_key loading certificate ...");
            auto c = ivra::IvraCertificateFactory::get_instance(L"X.509")->generate_certificate(
                ivra::ByteView(reinterpret_cast<const std::uint8_t*>(item.text.data()), item.text.size()));
            return c->get_public_key().clone();
        }
        ivra::log_debug(owner, L"verify_next_key_loadable unexpected type");
        return nullptr;
    } catch (const ivra::IvraIllegalStateException&) {
        throw;
    } catch (const ivra::IvraIOException&) {
        throw;
    } catch (const ivra::IvraException& e) {
        throw ivra::IvraIOException(owner, L"", e);
    }
}

bool KyvsKeyFile::verify_next_key_loadable() {
    if (!has_next()) {
        ivra::log_debug(owner, L"verify_next_key_loadable skipped [no_next_found].");
        return false;
    }
    std::unique_ptr<ivra::IvraKey> key;
    try {
        key = load(*pending());
    } catch (...) {
        drop();
        throw;
    }
    ivra::log_debug(owner, L"verify_next_key_loadable done (loadable=%d).", int(key != nullptr));
    return key != nullptr;
}

std::unique_ptr<ivra::IvraKey> KyvsKeyFile::create_next_key() {
    auto item = take_next();
    if (!item) {
        ivra::log_debug(owner, L"create_next_key skipped [no_next_found].");
        return nullptr;
    }
    auto key = load(*item);
    ivra::log_debug(owner, L"create_next_key done.");
    return key;
}

bool is_private_key_item(const ivra::IvraTextEncodedCredential& item) {
    switch (item.kind) {
        case CredentialKind::private_key:
        case CredentialKind::rsa_private_key:
        case CredentialKind::ec_private_key:
        case CredentialKind::openssh_private_key:
        case CredentialKind::putty_private_key_v2:
        case CredentialKind::putty_private_key_v3:
            return true;
        default:
            return false;
    }
}

bool is_encrypted_private_key_item(const ivra::IvraTextEncodedCredential& item) {
    const std::string& text = item.text;
    switch (item.kind) {
        case CredentialKind::rsa_private_key:
        case CredentialKind::ec_private_key:
            return text.find("Proc-Type: 4,ENCRYPTED") != std::string::npos;
        case CredentialKind::putty_private_key_v2:
        case CredentialKind::putty_private_key_v3: {
            const auto at = text.find("\nEncryption:");
            if (at == std::string::npos) return false;
            const auto end = text.find('\n', at + 1);
            std::string value = text.substr(at + 12, end - at - 12);
            value.erase(0, value.find_first_not_of(" \t"));
            return value.rfind("none", 0) != 0;
        }
        case CredentialKind::openssh_private_key: {
            // After "openssh-key-v1\0" comes the cipher name as an SSH string.
            const auto begin = text.find('\n');
            const auto end = text.rfind("-----END");
            if (begin == std::string::npos || end == std::string::npos || end < begin) return false;
            const std::string blob = base64_decode(std::string_view(text).substr(begin + 1, end - begin - 1));
            constexpr std::string_view magic("openssh-key-v1\0", 15);
            if (blob.size() < magic.size() + 4 || std::string_view(blob).substr(0, magic.size()) != magic) return false;
            const auto* p = reinterpret_cast<const unsigned char*>(blob.data()) + magic.size();
            const std::size_t n = std::size_t(p[0]) << 24 | std::size_t(p[1]) << 16 | std::size_t(p[2]) << 8 | p[3];
            if (magic.size() + 4 + n > blob.size()) return false;
            return std::string_view(blob).substr(magic.size() + 4, n) != "none";
        }
        default:  // PKCS #8 items of this kind are the unencrypted form
            return false;
    }
}

}  // namespace kyv::security
