#include "server_login.h"

#include <cstdio>

#include "auth/challenge_response_token.h"
#include "auth/password_tokens.h"
#include "auth/protected_string.h"
#include "auth/public_key_token.h"
#include "proto/session/session_properties.h"
#include "proto/struct/application_attribute.h"
#include "runtime/charset.h"
#include "runtime/log.h"
#include "runtime/security/random.h"
#include "runtime/security/signature.h"

namespace kyv::test_server {

using namespace kyv::proto;
using auth::token::KyvsaAuthToken;

namespace {

std::string hex(ivra::ByteView bytes, std::size_t limit = 64) {
    std::string out;
    char b[4];
    for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
        std::snprintf(b, sizeof b, "%02x", bytes[i]);
        out += b;
    }
    return out;
}

ivra::Bytes spki(const ivra::IvraPrivateKey& key) {
    const auto public_key = key.public_key();
    const auto& der = public_key->encoded();
    return {der.begin(), der.end()};
}

bool same(ivra::ByteView a, ivra::ByteView b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

void ServerLogin::on_next_msg(KyvpSessionProperties&, std::uint32_t bit, msg::KyvpMessage& m, bool) {
    if (settings_.version != 0) m.header.version = settings_.version;
    if (auto* welcome = m.get<msg::KyvpWelcomeMessage>()) {
        add_credential(*welcome);
        return;
    }
    auto* response = m.get<msg::KyvpResponseMessage>();
    if (response && settings_.send_keys && !keys_sent_ && handler_ && handler_->is_auth_finished() &&
        handler_->get_auth_result())
        add_keys(*response);
    if (!response || bit != 2) return;
    if (settings_.force_suite) msg::body_of<BlockCipherResponseBody>(response->bodies).suite = *settings_.force_suite;
    if (m.get_abort_reason()) return;
    response->set_challenge(make_challenge());
    if (settings_.repeat_bodies) {
        // False copies ahead of the true ones: a reader that keeps the earlier of two refuses the version or fails
        // the login.
        ChallengeOfferBody false_challenge = *find_body<ChallengeOfferBody>(response->bodies);
        for (std::uint8_t& b : false_challenge.first) b = static_cast<std::uint8_t>(~b);
        ProtocolVersionBody false_version;
        false_version.set_version(0x3F);
        response->bodies.insert(response->bodies.begin(), {false_version, false_challenge});
    }
}

void ServerLogin::add_credential(msg::KyvpWelcomeMessage& welcome) {
    const ivra::Bytes signed_key = spki(*settings_.exchange_key);
    const ivra::IvraPrivateKey& signer = settings_.foreign_signature ? *settings_.exchange_key
                                         : settings_.certificate_key ? *settings_.certificate_key
                                                                     : *settings_.host_key;
    auto signature = ivra::IvraSignature::get_instance(L"SHA256WithRSA");
    signature->init_sign(signer);
    signature->update(signed_key);
    X509CredentialBody first;
    if (settings_.certificate_chain.empty()) {
        first.flags = X509CredentialBody::flag_host_key;
        first.encoded = spki(*settings_.host_key);
    } else {
        first.flags = X509CredentialBody::flag_certificate;
        first.encoded = settings_.certificate_chain.front();
    }
    first.set_signature(signed_key, signature->sign());
    welcome.bodies.emplace_back(std::move(first));
    for (std::size_t i = 1; i < settings_.certificate_chain.size(); ++i)
        welcome.bodies.emplace_back(X509CredentialBody{.flags = X509CredentialBody::flag_certificate,
                                                       .encoded = settings_.certificate_chain[i]});
}

void ServerLogin::add_keys(msg::KyvpResponseMessage& response) {
    keys_sent_ = true;
    if (!security_.keys.has_master_key()) {
        const std::unique_ptr<ivra::IvraPublicKey> exchange = settings_.exchange_key->public_key();
        security_.keys.generate_keys(login_key_ ? *login_key_ : *exchange);
    }
    KyvpKeyExchangeHandler(security_.keys).write_key_exchange(response.bodies);
    report_("response keys sent");
}

void ServerLogin::on_notify(KyvpSessionProperties& p, std::uint32_t, msg::KyvpMessage& m, bool) {
    // A server of an older version sees every message at its own version, the version the session runs at.
    if (settings_.version != 0) m.header.version = settings_.version;
    if (auto* hello = m.get<msg::KyvpHelloMessage>()) {
        if (settings_.version != 0) {
            if (auto* v = find_body<ProtocolVersionBody>(hello->bodies);
                v && (v->flags & ProtocolVersionBody::flag_given))
                const_cast<ProtocolVersionBody*>(v)->set_version(settings_.version);
        }
        read_hello(*hello);
        return;
    }
    auto* request = m.get<msg::KyvpRequestMessage>();
    if (!request || !handler_ || handler_->is_auth_finished()) return;
    if (auto reason = m.get_abort_reason()) {
        char text[64];
        std::snprintf(text, sizeof text, "request abort=%04x", unsigned(*reason));
        report_(text);
        return;
    }
    const auto* body = find_body<ChallengeResponseBody>(request->bodies);
    const ivra::ByteView response = body ? ivra::ByteView(body->first) : ivra::ByteView();
    const bool accepted = !response.empty() && verify(response);
    report_("request response_bytes=" + std::to_string(response.size()) + " accepted=" + (accepted ? "1" : "0"));
    if (accepted) {
        handler_->finish_auth(true);
        p.username = user_->name;  // the session's user, as its statistics name it
        report_("login ok user=" + ivra::text::to_utf8(user_->name));
    } else if (p.auth_retry_support == 0 || ++refusals_ >= settings_.max_tries) {
        handler_->finish_auth(false);
        report_("login failed");
    }
}

void ServerLogin::read_hello(msg::KyvpHelloMessage& hello) {
    bool keys = false;
    try {
        keys = KyvpKeyExchangeHandler(security_.keys).load_key_exchange(hello.bodies, settings_.exchange_key.get());
    } catch (const IvraException& e) {
        report_(std::string("hello keys refused ") + e.what());
    }
    std::string bodies;
    for (const auto* b : find_bodies<KeyExchangeResponseBody>(hello.bodies)) {
        const std::uint8_t head[] = {b->kind, b->hash_kind, std::uint8_t(b->key.size() >> 8),
                                     std::uint8_t(b->key.size())};
        bodies += (bodies.empty() ? "" : ",") + hex(head);
    }
    // The user name travels in the session's code page, the Hello's first.
    const std::uint16_t code_page = hello.encodings.code_pages.empty() ? 65001 : hello.encodings.code_pages.front();
    const auto decode = [code_page](std::string_view bytes) {
        switch (code_page) {
            case 1200:
                return ivra::string::decode(bytes, ivra::string::CodePage::utf16le);
            case 12000:
                return ivra::string::decode(bytes, ivra::string::CodePage::utf32le);
            case 65001:
                return ivra::string::decode(bytes, ivra::string::CodePage::utf8);
            default:
                return ivra::string::from_host_bytes(bytes);
        }
    };
    std::wstring name;
    std::string wire;
    bool is_protected = false;
    if (const auto* c = find_body<ChallengeResponseBody>(hello.bodies)) {
        wire = hex(c->second, 8);
        is_protected = (c->flags & ChallengeResponseBody::flag_protected_user) != 0;
        try {
            if (is_protected) {
                const ivra::SecureBytes plain =
                    KyvpProtectedString::create_from(security_.keys.get_data_encryption_key(), c->second).decrypt();
                name = decode(std::string(plain.begin(), plain.end()));
            } else {
                name = decode(std::string(c->second.begin(), c->second.end()));
            }
        } catch (const IvraException& e) {
            report_(std::string("hello user refused ") + e.what());
        }
        report_("hello user=" + ivra::text::to_utf8(name) + " user_bytes=" + std::to_string(c->second.size()) +
                " protected=" + (is_protected ? "1" : "0") + " head=" + wire + " keys=" + (keys ? "1" : "0") +
                " key_bodies=" + bodies);
    } else {
        report_("hello user= user_bytes=0 keys=" + std::string(keys ? "1" : "0") + " key_bodies=" + bodies);
    }
    for (const User& u : settings_.users)
        if (!name.empty() && u.name == name) user_ = &u;
    // The application attributes as they came: type, id, the value's bytes, and a text decoded.
    for (const auto* a : find_bodies<ApplicationAttributeBody>(hello.bodies)) {
        char head[48];
        std::snprintf(head, sizeof head, "hello attr type=%u id=%u bytes=", unsigned{a->value_type}, unsigned{a->id});
        std::string line = head + hex(a->value);
        if (a->value_type == static_cast<std::uint8_t>(AttributeType::string))
            line += " text=" + ivra::text::to_utf8(decode(std::string(a->value.begin(), a->value.end())));
        report_(line);
    }
    // The environment modifiers the client asks for, as the serving side would apply them.
    for (const EnvironmentModifierRecord& m : hello.properties.modifiers) {
        char head[48];
        std::snprintf(head, sizeof head, "hello env cmd=%u flags=%02x ", unsigned{m.command}, unsigned{m.flags});
        report_(head + ivra::text::to_utf8(decode(std::string(m.name.begin(), m.name.end()))) + "=" +
                ivra::text::to_utf8(decode(std::string(m.value.begin(), m.value.end()))));
    }
}

ivra::Bytes ServerLogin::make_challenge() {
    using namespace auth::token;
    ivra::Bytes out;
    for (const std::string& kind : settings_.challenge) {
        if (kind == "plain") {
            KyvsaPasswordToken().write_challenge(out);
        } else if (kind == "hashed") {
            KyvsaHashedToken().write_challenge(out);
        } else if (kind == "encrypted") {
            KyvsaEncryptedToken().write_challenge(out);
        } else if (kind == "digest") {
            nonce_.assign(16, 0);
            ivra::random_bytes(nonce_);
            const std::uint8_t head[] = {5, 1, 0, challenge_form, KyvsaChallengeResponseToken::simple_kind_digest,
                                         0, 0, 16};
            out.insert(out.end(), std::begin(head), std::end(head));
            out.insert(out.end(), nonce_.begin(), nonce_.end());
        } else if (kind == "pka") {
            KyvsaPKAToken().write_challenge(out);
        }
    }
    return out;
}

bool ServerLogin::verify(ivra::ByteView response) {
    using namespace auth::token;
    if (!user_) return false;
    std::vector<std::unique_ptr<KyvsaAuthToken>> tokens;
    try {
        tokens = KyvsaAuthToken::parse_list(response);
    } catch (const IvraException& e) {
        report_(std::string("request malformed ") + e.what());
        return false;
    }
    const ivra::SecureBytes password = secret_host_bytes(user_->password.view());
    const ivra::SecureBytes user = secret_host_bytes(user_->name);
    for (auto& t : tokens) {
        try {
            if (auto* plain = dynamic_cast<KyvsaPasswordToken*>(t.get())) {
                if (same(plain->password(), password)) return true;
            } else if (auto* hashed = dynamic_cast<KyvsaHashedToken*>(t.get())) {
                if (same(hashed->digest(), sha256({password}))) return true;
            } else if (auto* encrypted = dynamic_cast<KyvsaEncryptedToken*>(t.get())) {
                encrypted->set_key_resolver(&security_.keys);
                if (encrypted->verify_resp() && encrypted->verified_password().view() == user_->password.view())
                    return true;
            } else if (auto* digest = dynamic_cast<KyvsaSimpleKindDigestToken*>(t.get())) {
                digest->set_user_name(user);
                digest->set_password_digest(sha256({password}));
                digest->set_nonce(nonce_);
                if (digest->verify_resp()) return true;
            } else if (auto* pka = dynamic_cast<KyvsaPKAToken*>(t.get())) {
                for (const auto& key : user_->authorized_keys) {
                    if (pka->verify_resp_by_pubkey(*key)) {
                        login_key_ = key.get();
                        report_("pka accepted algorithm=" + std::to_string(unsigned(pka->algorithm())));
                        return true;
                    }
                }
            }
        } catch (const IvraException& e) {
            report_(std::string("request token refused ") + e.what());
        }
    }
    return false;
}

}  // namespace kyv::test_server
