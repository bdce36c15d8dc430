// The client's steps of the negotiation: the Welcome read, the Hello built, the Request (abort reason or
// authentication response) made, and each Response judged against what this side offered.
#include "base/exception.h"
#include "base/protocol_version.h"
#include "base/system.h"
#include "base/terminal_logger.h"
#include "proto/session/negotiation_rules.h"
#include "proto/session/session_handler.h"
#include "runtime/exception.h"
#include "runtime/log.h"

namespace kyv::proto {

using msg::body_of;
using msg::KyvpHelloMessage;
using msg::KyvpMessage;
using msg::KyvpRequestMessage;
using msg::KyvpResponseMessage;
using msg::KyvpWelcomeMessage;
using namespace negotiation;

namespace {

constexpr std::wstring_view owner = KyvpSessionHandler::class_name;

bool is_supported_transport_encoding(std::uint16_t cp) {
    for (std::uint16_t e : {65001, 12000, 1200, 1, 12001, 1201})
        if (cp == e) return true;
    return false;
}

// A server whose Challenge body breaks the rules of its round is refused, and the user is told why.
[[noreturn]] void refuse_challenge(const wchar_t* why) {
    KyvTerminalLogger::print(true, L"%ls", why);
    throw KyvpException(std::wstring(owner), why, Reason{reason_unexpected_state});
}

}  // namespace

void KyvpSessionHandler::notify_welcome_msg(const Msg& message) {
    if (!message) return;
    const auto* welcome = message->get<KyvpWelcomeMessage>();
    if (welcome == nullptr) throw KyvpException(std::wstring(owner), L"Not a Welcome.", Reason::none);
    record_peer_version(*message);
    const auto& peer = welcome->encodings.code_pages;
    for (std::uint16_t cp : peer) ivra::log_debug(owner, L"notify_welcome_msg encoding=%u", unsigned(cp));
    std::uint16_t chosen = 65001;
    for (std::uint16_t cp : properties_->encodings) {
        if (contains(peer, cp)) {
            chosen = cp;
            break;
        }
    }
    properties_->transport_encoding = chosen;
    ivra::log_debug(owner, L"notify_welcome_msg code_page=%u", unsigned(chosen));

    auth_required_ = false;
    if (const auto* challenge = find_body<ChallengeOfferBody>(welcome->bodies)) {
        auth_required_ = (challenge->word & 1) != 0;
        if (auth_required_ && (challenge->flags & ChallengeOfferBody::flag_opening) == 0)
            refuse_challenge(
                L"The server asks for authentication in a Challenge body without the flag of the opening "
                L"round.");
    }
    properties_->auth_required = auth_required_;
    collect_server_cert_and_chain(*welcome);
    const std::uint8_t peer_ver = properties_->peer_proto_ver;
    username_protection_ = !local_ && is_feature_supported(Feature::user_name_protection, peer_ver);
    app_iso_required_ = !local_ && is_feature_supported(Feature::application_isolation, peer_ver);
    ivra::log_debug(owner,
                    L"notify_welcome_msg username_protection=%d, kex_configured=%d, app_iso_on_sess_nego=%d, "
                    L"proto_ver=%u.%u",
                    int(username_protection_), int(kex_configured_), int(app_iso_required_), major_of(peer_ver),
                    minor_of(peer_ver));
    notify_msg_event(*message);
}

void KyvpSessionHandler::collect_server_cert_and_chain(const KyvpWelcomeMessage& welcome) {
    if (local_) return;
    const auto credentials = find_bodies<X509CredentialBody>(welcome.bodies);
    if (credentials.empty()) {
        if (security_->requires_server_cert_security()) {
            throw KyvpException(std::wstring(owner),
                                L"RequireServerCertifycateSecurity is on, but the server did not send any keys for the "
                                L"security required.",
                                Reason{reason_cert_invalid});
        }
        ivra::log_debug(owner, L"collect_server_cert_and_chain skipped [nothing_received].");
        return;
    }
    kex_configured_ = true;
    const std::uint8_t flags = credentials.front()->flags;
    if ((flags & (X509CredentialBody::flag_certificate | X509CredentialBody::flag_host_key)) == 0)
        throw KyvpException(std::wstring(owner), Reason::none);
    const X509CredentialBody& first = *credentials.front();
    ivra::log_debug(owner, L"collect_server_cert_and_chain server_cert_msg_sig_loaded (%d, %d, %d).",
                    int(first.encoded.size()), first.signature ? int(first.signature->data.size()) : 0,
                    first.signature ? int(first.signature->signature.size()) : 0);
    for (std::size_t i = 1; i < credentials.size(); ++i)
        ivra::log_debug(owner, L"collect_server_cert_and_chain chain_loaded (%d).",
                        int(credentials[i]->encoded.size()));
    bool valid = false;
    try {
        valid = security_->accept_server_credentials(credentials);
    } catch (const KyvpException&) {
        throw;
    } catch (const IvraException& e) {
        throw KyvpException(std::wstring(owner), e);
    }
    if (valid) {
        ivra::log_debug(owner, L"collect_server_cert_and_chain server_cert_valid [ready_to_make_sec].");
        kex_pending_ = true;
    } else if (security_->requires_server_cert_security() || security_->requires_server_keys()) {
        throw KyvpException(std::wstring(owner),
                            L"The server certificate is invalid and stop the transfer subject to security constraints.",
                            Reason{reason_cert_invalid});
    } else {
        ivra::log_info(owner,
                       L"The server certificate is invalid. So no server certificate security will be used in this "
                       L"session.");
    }
}

Msg KyvpSessionHandler::next_hello_msg() {
    if (finished_) return nullptr;
    auto& p = *properties_;
    KyvpHelloMessage hello;
    hello.app_type = p.app_type;
    hello.options |= p.sess_opts;
    ivra::log_debug(owner, L"next_hello_msg app_type=%u, sess_opts=%08x.", unsigned(p.app_type), unsigned(p.sess_opts));
    if (p.hello_flag_08 != 0) hello.properties.flags |= SessionProperties::flag_secondary_a;
    if (p.wait_for_secondaries != 0) hello.properties.flags |= SessionProperties::flag_wait_secondary;
    if (p.single_connection != 0) hello.properties.flags |= SessionProperties::flag_single_connection;
    hello.properties.transport_setting = p.transport_conf;
    hello.properties.session_buffer_size = p.requested_buffer_size;
    if (!is_supported_transport_encoding(p.transport_encoding))
        throw KyvpMessageException(std::wstring(KyvpHelloMessage::owner), L"Unsupported transport encoding.");
    hello.encodings.code_pages.push_back(p.transport_encoding);
    for (std::uint8_t d : p.digest_algs) {
        hello.add_digest_alg(d);
        ivra::log_debug(owner, L"next_hello_msg digest_alg=%u", unsigned(d));
    }
    if (p.compress_alg != 0) {
        hello.set_compressor(p.compress_alg, p.compress_level);
        hello.set_compressor_flags(p.compress_flags);
        ivra::log_debug(owner, L"next_hello_msg compress_spec=[%08x %08x %02x]", unsigned(p.compress_alg),
                        unsigned(p.compress_level), unsigned(p.compress_flags));
    }
    if (!p.ciphers.empty()) {
        hello.set_cipher_flags(p.cipher_flags);
        hello.set_cipher_flags2(p.cipher_flags2);
        for (std::uint8_t c : p.ciphers) {
            hello.add_cipher_alg(c);
            ivra::log_debug(owner, L"next_hello_msg cipher=%u", unsigned(c));
        }
    }
    if (!server_role_) {
        const bool app_io = is_feature_supported(Feature::application_io, p.peer_proto_ver);
        if (((p.sess_opts & 0x80000000u) != 0 && p.no_app_io_value32 != 0) || app_io) {
            auto& body = body_of<NoApplicationIOBody>(hello.bodies);
            if ((p.sess_opts & 0x80000000u) != 0 && p.no_app_io_value32 != 0) {
                body.value32 = p.no_app_io_value32;
                body.value64 = p.no_app_io_value64;
            }
            if (app_io) {
                NoApplicationIOBody::Extended extended;
                if (p.no_app_io_bits[0] != 0) extended.flags |= 0x80;
                if (p.no_app_io_bits[1] != 0) extended.flags |= 0x40;
                if (p.no_app_io_bits[2] != 0) extended.flags |= 0x20;
                extended.value = p.no_app_io_extra;
                body.extended = extended;
            }
        }
        if (!local_ && kex_pending_) {
            security_->put_key_exchange(hello.bodies);
            p.set_shared_key(security_->get_data_key());
            kex_pending_ = false;
        }
        // The protected key the server is to unwrap: the key of the Hello's first key-exchange response.
        const auto* exchange = find_body<KeyExchangeResponseBody>(hello.bodies);
        ivra::log_debug(owner, L"next_hello_msg shared_key_len=%u", exchange ? unsigned(exchange->key.size()) : 0u);
    }
    auto message = std::make_shared<KyvpMessage>(KyvpMessage::create(std::move(hello), true));
    if (!server_role_ && auth_required_) {
        if (p.username.empty() || !p.username_bytes) {
            set_abort_reason_on_nego(reason_no_username);
            ivra::log_info(owner, L"No username was found thought the server require authentication.");
            message->set_abort_reason(nego_abort_reason_);
            finish_neg(false);
        } else {
            set_username(*message->get<KyvpHelloMessage>());
        }
    }
    return message;
}

void KyvpSessionHandler::set_username(KyvpHelloMessage& hello) {
    ivra::log_debug(owner, L"set_username ...");
    const ivra::ByteView user = properties_->username_bytes->view();
    if (username_protection_ && kex_configured_) {
        ivra::log_debug(owner, L"set_username will_be_protected %hs", std::string(user.begin(), user.end()).c_str());
        if (const std::size_t key_length = security_->get_data_key().size(); key_length != 0)
            ivra::log_debug(owner, L"set_username share_key_len=%zu", key_length);
        ivra::Bytes protected_user = security_->protect_username(user);
        ivra::log_debug(owner, L"set_username protected");
        ivra::log_debug(owner, L"set_username protected_data_len=%zu", protected_user.size());
        hello.set_challenge_response(protected_user, true);
        ivra::wipe(protected_user);
        ivra::log_debug(owner, L"set_username done (to_protected).");
    } else {
        hello.set_challenge_response(user, false);
        ivra::log_debug(owner, L"set_username done (plain).");
    }
}

Msg KyvpSessionHandler::next_negotiation_request() {
    if (finished_ || server_role_) return nullptr;
    ivra::log_debug(owner, L"prepare_req_msg_on_neg ...");
    auto message = std::make_shared<KyvpMessage>(KyvpMessage::create(KyvpRequestMessage{}, true));
    if (nego_abort_reason_ != 0) {
        message->set_abort_reason(nego_abort_reason_);
        if (properties_->auth_retry_support != 0 && nego_abort_reason_ == reason_auth_failed) finish_auth(false);
        finish_neg(false);
        ivra::log_debug(owner, L"prepare_req_msg_on_neg skipped [aborted, %04x].", unsigned(nego_abort_reason_));
    } else if (challenge_loaded_) {
        make_auth_response(*message->get<KyvpRequestMessage>());
        if (nego_abort_reason_ != 0) message->set_abort_reason(nego_abort_reason_);
        ivra::log_debug(owner, L"prepare_req_msg_on_neg done.");
    }
    return message;
}

void KyvpSessionHandler::make_auth_response(KyvpRequestMessage& request) {
    ivra::log_debug(owner, L"prepare_req_msg_on_making_auth_resp_in_challenge ...");
    if (auth_finished_) {
        ivra::log_debug(owner, L"prepare_req_msg_on_making_auth_resp_in_challenge skipped [auth_finished].");
        return;
    }
    if (!security_) throw ivra::IvraIllegalStateException(std::wstring(owner), L"No authentication handler.");
    const bool retry = properties_->auth_retry_support != 0;
    ivra::SecureBytes response;
    bool interrupted = false;
    try {
        response = security_->make_response(*properties_);
        if (!properties_->passphrase.empty() && auth_listener_ != nullptr) {
            passphrase_cache_ = properties_->passphrase;
            ivra::log_debug(owner, L"prepare_req_msg_on_nego passphrase_cache_made [auth_evt_listener].");
        }
    } catch (const KyvpException& e) {
        const auto code = static_cast<std::uint16_t>(e.get_code());
        if (!(retry && (code == reason_signal || code == reason_auth_retry_signal))) throw;
        interrupted = true;
    } catch (...) {
        properties_->clear_passphrase();
        throw;
    }
    // What was typed for this round is spent; a pass phrase given in advance serves every round of this
    // authentication, so that a refused key in one round does not leave the next without the password.
    // finish_auth empties it.
    properties_->clear_passphrase();
    if (!given_passphrase_.empty()) properties_->passphrase = given_passphrase_;
    if (interrupted) {
        set_abort_reason_on_nego(reason_signal);
        finish_auth(false);
        finish_neg(false);
        ivra::log_debug(owner, L"prepare_req_msg_on_making_auth_resp_in_challenge skipped [abort_by_signal].");
        return;
    }
    request.set_challenge_response(response);
    if (retry && response.empty() && !security_->can_make_further_response(*properties_)) {
        set_abort_reason_on_nego(reason_auth_failed);
        finish_auth(false);
        finish_neg(false);
    }
    ivra::log_debug(owner, L"prepare_req_msg_on_making_auth_resp_in_challenge done.");
}

void KyvpSessionHandler::complete_req(const KyvpMessage& request) {
    if (finished_ || request.kind() != msg::kind::request) return;
    ++nego_msg_count_;
    // A Request that carries an error (an operation refused before it began) ends the negotiation on both sides:
    // the server, which finishes in failure on reading it, sends no Response to wait for.
    if (auto reason = error_abort(request)) {
        set_abort_reason_on_nego(*reason);
        finish_neg(false);
        ivra::log_debug(owner, L"complete_req negotiation finished [aborted, %04x].", unsigned{*reason});
    }
}

void KyvpSessionHandler::fail_hello(const KyvpMessage&) {
    if (server_role_) ivra::log_info(owner, L"Unexpected notification on session handler.");
}

void KyvpSessionHandler::notify_resp_msg(const Msg& message) {
    if (!message || finished_) return;
    const auto* response = message->get<KyvpResponseMessage>();
    if (response == nullptr) throw KyvpException(std::wstring(owner), L"Not a Response.", Reason::none);
    record_peer_version(*message);
    judge_resp_msg(*message);
    notify_msg_event(*message);
}

void KyvpSessionHandler::judge_resp_msg(const KyvpMessage& message) {
    const auto* response = message.get<KyvpResponseMessage>();
    if ((response->flags & KyvpResponseMessage::flag_negotiation) == 0) return;
    auto& p = *properties_;
    if (auto reason = error_abort(message)) {
        set_abort_reason_on_nego(*reason);
        if (p.auth_retry_support != 0 && *reason == reason_auth_failed) finish_auth(false);
        finish_neg(false);
        ivra::log_info(owner,
                       L"A response from the server on negotiation has an error. So it was finished in failure.");
        return;
    }
    if (nego_msg_count_ < 2) {
        const auto* version = find_body<ProtocolVersionBody>(response->bodies);
        if (version == nullptr || (version->flags & ProtocolVersionBody::flag_given) == 0) {
            throw KyvpException(std::wstring(owner),
                                L"The response from the server dose not include a negotiated version of protocol.",
                                Reason::none);
        }
        if ((version->flags & ProtocolVersionBody::flag_alternative) != 0) {
            throw KyvpException(std::wstring(owner),
                                L"The response with alternative protocol version from the server is not supported.",
                                Reason::none);
        }
        set_negotiating_proto_ver(version->version);
        try {
            KyvSystem::get_protocol_version_manager().validate(version->version);
            set_validated_proto_ver(version->version);
        } catch (const KyvpIncompatibleProtocolVersionException&) {
            set_abort_reason_on_nego(reason_incompatible);
            ivra::log_info(owner, L"Incompatible protocol version is detected.");
            return;
        }
        const std::uint8_t v = version->version;
        const bool detected = !local_ && is_feature_supported(Feature::application_isolation, v);
        // Retry of authentication is its own feature; the bonding feature does not imply it.
        p.auth_retry_support = !local_ && auth_required_ && is_feature_supported(Feature::authentication_retry, v);
        if (p.auth_retry_support == 0 || !p.passphrase.empty()) p.num_pw_prompts = 1;
        ivra::log_debug(owner,
                        L"notify_resp_msg app_iso_on_sess_nego %d(%d), auth_retry_support=%d, num_pw_prompts=%d, "
                        L"proto_ver %u.%u",
                        int(detected), int(app_iso_required_), int(p.auth_retry_support), int(p.num_pw_prompts),
                        major_of(v), minor_of(v));
        if (detected != app_iso_required_) {
            set_abort_reason_on_nego(reason_internal);
            ivra::log_info(owner,
                           L"Availabilities of application isolation on privilege separation detected from protocol "
                           L"versions the server responded were inconsistent (pre-detected=%d[ver=%u.%u], "
                           L"detected=%d[ver=%u.%u]).",
                           int(app_iso_required_), major_of(p.peer_proto_ver), minor_of(p.peer_proto_ver),
                           int(detected), major_of(v), minor_of(v));
            return;
        }
        if (auth_required_) {
            const auto* challenge = find_body<ChallengeOfferBody>(response->bodies);
            if (challenge == nullptr) {
                finish_auth(false);
                set_abort_reason_on_nego(reason_auth_failed);
                ivra::log_info(owner,
                               L"Authentication failed since no challenge is found.\nIt might be because the user dose "
                               L"not exist on the server or the server cannot find available authentication methods "
                               L"for the user.");
                return;
            }
            // The answer to the Hello carries the challenge of the second round, never the Welcome's opening one.
            if ((challenge->flags & ChallengeOfferBody::flag_second_round) == 0)
                refuse_challenge(
                    L"The server's challenge came in a Challenge body without the flag of the second round.");
            given_passphrase_ = p.passphrase;
            security_->load_challenge(challenge->first, p);
            challenge_loaded_ = true;
            ivra::log_debug(owner, L"notify_resp_msg auth_started [challenge_loaded].");
        }
        if (!apply_server_choices(*response)) return;
        if (const auto* props = find_body<SessionPropertiesResponseBody>(response->bodies)) {
            p.sess_buffer_size = props->session_buffer_size;
            ivra::log_debug(owner, L"notify_resp_msg sess_buffer_size (%llu).",
                            static_cast<unsigned long long>(p.sess_buffer_size));
        } else {
            p.sess_buffer_size = ~std::uint64_t{0};
            ivra::log_info(owner, L"Session buffer size is unlimited.");
        }
        return;
    }
    if (nego_msg_count_ < 3) {
        const auto* props = find_body<SessionPropertiesResponseBody>(response->bodies);
        p.response_transport_word = props != nullptr ? props->transport_word : 1;
        load_sch(*response);
    }
    if ((response->flags & KyvpResponseMessage::flag_positive) != 0) {
        ivra::log_debug(owner, L"perform_auth_on_positive_resp_notified ...");
        if (auth_finished_) {
            ivra::log_debug(owner, L"perform_auth_on_positive_resp_notified skipped [auth_already_performed].");
        } else if (!auth_required_ || challenge_loaded_) {
            finish_auth(true);
            if (!local_) security_->read_key_exchange(response->bodies);
            if (!app_iso_required_) finish_neg(true);
        }
        ivra::log_debug(owner, L"perform_auth_on_positive_resp_notified done.");
    } else {
        ivra::log_debug(owner, L"perform_auth_on_non_positive_resp_notified ...");
        if (auth_finished_) {
            ivra::log_debug(owner, L"perform_auth_on_non_positive_resp_notified skipped [auth_already_performed].");
        } else if (p.auth_retry_support != 0) {
            ivra::log_debug(owner, L"perform_auth_on_non_positive_resp_notified skipped [auth_go_retry].");
        } else {
            finish_auth(false);
            finish_neg(false);
            if (challenge_loaded_) {
                ivra::log_info(owner,
                               L"Authentication failed since performing it with a challenge and the user inputs is not "
                               L"successful.");
            }
        }
        ivra::log_debug(owner, L"perform_auth_on_non_positive_resp_notified done.");
    }
}

// The first Response travels in clear: whatever it chooses must be something this side offered, or anyone on the
// path could choose PLAIN and read what follows. A server may force PLAIN only where the transport protects
// itself (TLS WebSocket) or never leaves the process.
bool KyvpSessionHandler::apply_server_choices(const KyvpResponseMessage& response) {
    auto& p = *properties_;
    const auto refuse = [&](const wchar_t* what) {
        ivra::log_info(owner, L"The server chose %ls that was not offered.", what);
        set_abort_reason_on_nego(reason_negotiation_failed);
        return false;
    };
    if (const auto* d = find_body<MessageDigestResponseBody>(response.bodies)) {
        if (d->id != 1 && !contains(p.digest_algs, d->id)) return refuse(L"a message digest");
        p.digest_alg = d->id;
        p.digest_bits = static_cast<std::uint16_t>((d->length_code + 1) * 8);
        ivra::log_debug(owner, L"notify_resp_msg digest_spec[%u, %u]", unsigned(p.digest_alg), unsigned(p.digest_bits));
    }
    if (const auto* c = find_body<CompressorResponseBody>(response.bodies)) {
        if (c->algorithm != 0 && (c->algorithm != p.compress_alg || c->level != p.compress_level))
            return refuse(L"a compression");
        p.resp_compress_alg = c->algorithm;
        p.resp_compress_level = c->level;
        p.header_compression = (c->flags & 0x80) != 0;
        p.content_compression = (c->flags & 0x40) != 0;
        p.resp_compress_bit0 = (c->flags & 0x01) != 0;
        ivra::log_debug(owner, L"notify_resp_msg compress_spec[%u, %u, %02x]", unsigned(c->algorithm),
                        unsigned(c->level), unsigned(c->flags));
    }
    if (const auto* b = find_body<BlockCipherResponseBody>(response.bodies)) {
        const auto suite = static_cast<std::uint8_t>(b->suite & 0xFF);
        const bool forced_plain_allowed =
            suite == suite_plain && port_ != nullptr && (port_->is_loopback() || port_->is_protected_transport());
        if (!contains(p.ciphers, suite) && !forced_plain_allowed) return refuse(L"a cipher suite");
        if (suite != suite_plain) {
            // The encryption asked for (0x80 header, 0x40 content) may not be dropped.
            if ((p.cipher_flags & 0xC0 & ~b->flags1) != 0) return refuse(L"weaker encryption");
            if ((b->flags2 & 0x80) != 0 && (p.cipher_flags2 & 0x80) == 0) return refuse(L"no integrity checking");
        }
        p.cipher = suite;
        p.resp_cipher_bit7 = (b->flags1 & 0x80) != 0;
        p.resp_cipher_bit6 = (b->flags1 & 0x40) != 0;
        p.resp_cipher_bit0 = (b->flags1 & 0x01) != 0;
        p.integrity_check_disabled = (b->flags2 & 0x80) != 0;
        if ((p.cipher_flags2 & 0x80) != 0 && p.integrity_check_disabled == 0) {
            ivra::log_info(owner,
                           L"Client requested disabling data integrity checking on security channel, but it was "
                           L"rejected by the server.");
            if (p.accept_integrity_rejection == 0) {
                set_abort_reason_on_nego(reason_negotiation_failed);
                return false;
            }
        }
        ivra::log_debug(owner, L"notify_resp_msg cipher_spec[%u, %02x, %02x]", unsigned(suite), unsigned(b->flags1),
                        unsigned(b->flags2));
    } else if (!p.ciphers.empty()) {
        return refuse(L"no cipher suite");
    }
    // A suite that cannot protect this session must not carry the Request that follows.
    if (!establishment_holds(true)) {
        set_abort_reason_on_nego(reason_negotiation_failed);
        return false;
    }
    return true;
}

}  // namespace kyv::proto
