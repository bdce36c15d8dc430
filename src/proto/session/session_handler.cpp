#include "proto/session/session_handler.h"

#include <algorithm>

#include "base/exception.h"
#include "base/protocol_version.h"
#include "base/system.h"
#include "base/terminal_logger.h"
#include "proto/msg/filter_utility.h"
#include "proto/session/bonding_filter.h"
#include "proto/session/channel_default_handler.h"
#include "proto/session/secondary_channel.h"
#include "proto/session/session_identifier.h"
#include "proto/struct/exception.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/security/exception.h"
#include "runtime/text.h"

namespace kyv::proto {

using msg::body_of;
using msg::KyvpHelloMessage;
using msg::KyvpMessage;
using msg::KyvpRequestMessage;
using msg::KyvpResponseMessage;
using msg::KyvpWelcomeMessage;

namespace {

constexpr std::wstring_view owner = KyvpSessionHandler::class_name;
constexpr std::uint16_t unlimited_reason_bit = 0x8000;
constexpr std::uint8_t suite_plain = 1;

constexpr std::uint16_t reason_no_username = 0x9004;
constexpr std::uint16_t reason_auth_failed = 0x9008;
constexpr std::uint16_t reason_negotiation_failed = 0x9009;
constexpr std::uint16_t reason_cert_invalid = 0x900A;
constexpr std::uint16_t reason_signal = 0x9FFD;
constexpr std::uint16_t reason_auth_retry_signal = 0xBFF9;
constexpr std::uint16_t reason_incompatible = 0xBFFA;
constexpr std::uint16_t reason_unexpected_state = 0xBFFF;
constexpr std::uint16_t reason_internal = 0xFFFE;

bool is_key_needing_suite(std::uint8_t s) {
    static constexpr std::uint8_t set[] = {2,  4,  8,  21, 22, 23, 25, 26, 27, 29, 30, 31,
                                           37, 38, 39, 41, 42, 43, 45, 46, 47, 49, 50, 51};
    return std::find(std::begin(set), std::end(set), s) != std::end(set);
}
bool suite_needs_digest(std::uint8_t s) {
    static constexpr std::uint8_t set[] = {2, 4, 8, 21, 22, 23, 37, 38, 39};
    return std::find(std::begin(set), std::end(set), s) != std::end(set);
}
bool is_secure_digest(std::uint8_t d) {
    return (d >= 4 && d <= 11) || d == 13 || d == 14 || d == 15;
}
unsigned digest_bits_of(std::uint8_t d) {
    switch (d) {
        case 1:
            return 0;
        case 16:
        case 21:
            return 32;
        case 18:
        case 20:
            return 64;
        case 2:
        case 3:
        case 4:
        case 12:
        case 17:
        case 19:
            return 128;
        case 5:
        case 13:
            return 160;
        case 10:
            return 192;
        case 6:
            return 224;
        case 7:
        case 14:
            return 256;
        case 15:
            return 320;
        case 8:
            return 384;
        case 9:
        case 11:
            return 512;
        default:
            throw KyvpStructException(L"_kyv::proto::msg::_struct::body::KyvpStructExtensionBody",
                                      L"Unknown message digest.");
    }
}
bool is_supported_transport_encoding(std::uint16_t cp) {
    for (std::uint16_t e : {65001, 12000, 1200, 1, 12001, 1201})
        if (cp == e) return true;
    return false;
}
unsigned major_of(std::uint8_t v) {
    return v >> 3;
}
unsigned minor_of(std::uint8_t v) {
    return v & 7;
}
template <class T>
bool contains(const std::vector<T>& list, T value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}
bool single_bit(std::uint16_t v) {
    return v != 0 && (v & (v - 1)) == 0;
}
std::optional<std::uint16_t> error_abort(const KyvpMessage& m) {
    auto reason = m.get_abort_reason();
    if (reason && (*reason & unlimited_reason_bit) != 0) return reason;
    return std::nullopt;
}

}  // namespace

KyvpSessionHandler::KyvpSessionHandler(bool server_role, bool local, std::unique_ptr<KyvpSessionProperties> properties,
                                       std::unique_ptr<KyvpSessionSecurity> security)
    : server_role_(server_role), local_(local), properties_(std::move(properties)), security_(std::move(security)) {
    if (!properties_) throw ivra::IvraNullPointerException(std::wstring(owner), L"No session properties.");
    if (!local_ && !security_) throw ivra::IvraNullPointerException(std::wstring(owner), L"No session security.");
    operation_manager_.setup(&pause_handler_, nullptr, static_cast<std::uint32_t>(properties_->idle_seconds));
    channel_handler_ = std::make_unique<KyvpSessionChannelDefaultHandler>();
}

void KyvpSessionHandler::set_channel_handler(std::unique_ptr<KyvpSessionChannelHandler> handler) {
    if (!handler) throw ivra::IvraNullPointerException(std::wstring(owner), L"No channel handler.");
    if (cluster_) throw ivra::IvraIllegalStateException(std::wstring(owner), L"The secondary channels are loaded.");
    channel_handler_ = std::move(handler);
}

KyvpSessionHandler::~KyvpSessionHandler() {
    // The secondary channels end before anything they use.
    if (cluster_) {
        try {
            stop_sch_cluster();
            join_sch_cluster();
        } catch (const IvraException& e) {
            ivra::log_debug(owner, L"%hs", e.what());
        }
    }
    if (bonding_) bonding_->stop_thread();
    if (session_id_) KyvpSessionIdentifier::unregister(*session_id_);
}

std::unique_ptr<KyvpSessionHandler> KyvpSessionHandler::create_client(std::unique_ptr<KyvpSessionProperties> p,
                                                                      std::unique_ptr<KyvpSessionSecurity> s) {
    return std::unique_ptr<KyvpSessionHandler>(new KyvpSessionHandler(false, false, std::move(p), std::move(s)));
}
std::unique_ptr<KyvpSessionHandler> KyvpSessionHandler::create_local_client(std::unique_ptr<KyvpSessionProperties> p) {
    return std::unique_ptr<KyvpSessionHandler>(new KyvpSessionHandler(false, true, std::move(p), nullptr));
}
std::unique_ptr<KyvpSessionHandler> KyvpSessionHandler::create_local_server(std::unique_ptr<KyvpSessionProperties> p) {
    return std::unique_ptr<KyvpSessionHandler>(new KyvpSessionHandler(true, true, std::move(p), nullptr));
}
std::unique_ptr<KyvpSessionHandler> KyvpSessionHandler::create_server(std::unique_ptr<KyvpSessionProperties> p,
                                                                      std::unique_ptr<KyvpSessionSecurity> s) {
    return std::unique_ptr<KyvpSessionHandler>(new KyvpSessionHandler(true, false, std::move(p), std::move(s)));
}

// ---- state ---------------------------------------------------------------------------------------------------------

void KyvpSessionHandler::record_peer_version(const KyvpMessage& message) {
    properties_->set_peer_proto_ver(message.header.version);
}

void KyvpSessionHandler::set_abort_reason_on_nego(std::uint16_t reason) {
    if (nego_abort_reason_ == 0) {
        nego_abort_reason_ = reason;
        ivra::log_debug(owner, L"set_abort_reason_on_nego error set (%04X).", unsigned(reason));
    } else {
        ivra::log_debug(owner, L"set_abort_reason_on_nego skipped [already_set] (%04X).", unsigned(nego_abort_reason_));
    }
}

void KyvpSessionHandler::set_negotiating_proto_ver(std::uint8_t v) {
    if (!negotiating_ver_) {
        negotiating_ver_ = v;
        return;
    }
    if (*negotiating_ver_ == v) return;
    ivra::log_info(owner, L"Different negotiating protocol version is found (current=%u.%u, new=%u.%u).",
                   major_of(*negotiating_ver_), minor_of(*negotiating_ver_), major_of(v), minor_of(v));
    ivra::log_info_always(owner, L"Internal error.");
    throw ivra::IvraIllegalStateException(std::wstring(owner), L"Internal error.");
}

void KyvpSessionHandler::set_validated_proto_ver(std::uint8_t v) {
    if (!validated_ver_) {
        validated_ver_ = v;
        return;
    }
    if (*validated_ver_ == v) return;
    ivra::log_info(owner, L"Different validated protocol version is found (current=%u.%u, new=%u.%u).",
                   major_of(*validated_ver_), minor_of(*validated_ver_), major_of(v), minor_of(v));
    ivra::log_info_always(owner, L"Internal error.");
    throw ivra::IvraIllegalStateException(std::wstring(owner), L"Internal error.");
}

void KyvpSessionHandler::finish_neg(bool success) {
    if (security_) security_->release_negotiation_resources();
    finished_ = true;
    if (success) {
        established_ = check_establishment();
    } else {
        check_establishment();
        established_ = false;
    }
    if (established_ && negotiating_ver_) properties_->negotiated_proto_ver = *negotiating_ver_;
    ivra::log_debug(owner, L"finish_neg negotiated %d, %02x", int(established_),
                    unsigned(properties_->negotiated_proto_ver));
}

void KyvpSessionHandler::complete_neg_on_isolation() {
    if (!app_iso_required_)
        throw ivra::IvraUnsupportedOperationException(std::wstring(owner), L"No application isolation.");
    if (finished_) return;
    finish_neg(nego_abort_reason_ == 0 && auth_result_);
}

void KyvpSessionHandler::finish_auth(bool performed) {
    auth_finished_ = true;
    auth_result_ = performed;
    ivra::log_debug(owner, L"finish_auth performed %d", int(performed));
    given_passphrase_.clear();
    properties_->clear_passphrase();
    if (auth_listener_ != nullptr) {
        KyvpAuthenticationEvent event;
        event.host = properties_->host;
        event.user = properties_->username;
        if (passphrase_cache_) {
            event.secret_text = std::move(passphrase_cache_);
            passphrase_cache_.reset();
            ivra::log_debug(owner, L"finish_auth passphrase_cache_cleared [auth_evt_listener].");
        }
        if (performed) {
            auth_listener_->on_auth_succeeded(&event);
        } else {
            event.reason = reason_auth_failed;
            auth_listener_->on_auth_failed(&event);
        }
    }
}

bool KyvpSessionHandler::abort(std::uint16_t reason) {
    std::lock_guard lock(abort_mutex_);
    if (aborted_ || reason == 0) return false;
    aborted_ = true;
    abort_reason_ = reason;
    ivra::log_debug(owner, L"abort done %u", unsigned(reason));
    return true;
}

bool KyvpSessionHandler::is_aborted() const {
    std::lock_guard lock(abort_mutex_);
    return aborted_;
}

std::uint16_t KyvpSessionHandler::get_abort_reason() const {
    std::lock_guard lock(abort_mutex_);
    return abort_reason_;
}

// ---- client --------------------------------------------------------------------------------------------------------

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
            throw KyvpException(std::wstring(owner), Reason{reason_unexpected_state});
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
        ivra::log_debug(owner, L"next_hello_msg shared_key_len=%u", unsigned(p.shared_key.size()));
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
        ivra::Bytes protected_user = security_->protect_username(user);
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
    if (!finished_ && request.kind() == msg::kind::request) ++nego_msg_count_;
}

void KyvpSessionHandler::fail_hello(const KyvpMessage&) {
    if (server_role_) ivra::log_info(owner, L"Unexpected notification on session handler.");
}

void KyvpSessionHandler::notify_resp_msg(const Msg& message) {
    if (!message || finished_) return;
    const auto* response = message->get<KyvpResponseMessage>();
    if (response == nullptr) throw KyvpException(std::wstring(owner), L"Not a Response.", Reason::none);
    record_peer_version(*message);
    if ((response->flags & KyvpResponseMessage::flag_negotiation) == 0) return;
    auto& p = *properties_;
    if (auto reason = error_abort(*message)) {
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

// ---- server --------------------------------------------------------------------------------------------------------

Msg KyvpSessionHandler::next_welcome_msg() {
    if (finished_) return nullptr;
    auth_required_ = security_ != nullptr && security_->server_requires_authentication();
    properties_->auth_required = auth_required_;
    ivra::log_debug(owner, L"next_welcome_msg auth_required=%d.", int(auth_required_));
    KyvpWelcomeMessage welcome;
    welcome.properties.session_buffer_size = properties_->requested_buffer_size;
    for (std::uint16_t cp : properties_->encodings) {
        welcome.add_encoding(cp);
        ivra::log_debug(owner, L"next_welcome_msg encoding=%u", unsigned(cp));
    }
    welcome.set_challenge(auth_required_);
    welcome.add_key_exchange();
    return std::make_shared<KyvpMessage>(KyvpMessage::create(std::move(welcome), true));
}

void KyvpSessionHandler::notify_hello_msg(const Msg& message) {
    if (!message) return;
    const auto* hello = message->get<KyvpHelloMessage>();
    if (hello == nullptr) throw KyvpException(std::wstring(owner), L"Not a Hello.", Reason::none);
    record_peer_version(*message);
    auto& p = *properties_;
    if (auto reason = error_abort(*message)) {
        set_abort_reason_on_nego(*reason);
        finish_neg(false);
        ivra::log_info(owner, L"A hello to the server on negotiation has an error. So it was finished in failure.");
        return;
    }
    std::uint8_t client_ver = message->header.version;
    const auto* version = find_body<ProtocolVersionBody>(hello->bodies);
    if (version != nullptr && (version->flags & ProtocolVersionBody::flag_given) != 0) {
        client_ver = version->version;
        ivra::log_debug(owner, L"notify_hello_msg client_proto_ver %u.%u, via_hello_ext", major_of(client_ver),
                        minor_of(client_ver));
    } else {
        ivra::log_debug(owner, L"notify_hello_msg client_proto_ver %u.%u", major_of(client_ver), minor_of(client_ver));
    }
    try {
        static const KyvpProtocolVersionServerManager manager;
        const std::uint16_t selected = manager.select_version(client_ver);
        if ((selected >> 8) != (selected & 0xFF)) {
            set_abort_reason_on_nego(reason_internal);
            ivra::log_info(owner, L"Unexpected negotiation result of protocol version.");
            return;
        }
        set_negotiating_proto_ver(static_cast<std::uint8_t>(selected & 0xFF));
    } catch (const KyvpIncompatibleProtocolVersionException&) {
        set_abort_reason_on_nego(reason_incompatible);
        ivra::log_info(owner, L"Incompatible protocol version is detected.");
        return;
    }
    const std::uint8_t v = *negotiating_ver_;
    username_protection_ = !local_ && is_feature_supported(Feature::user_name_protection, v);
    app_iso_required_ = !local_ && is_feature_supported(Feature::application_isolation, v);
    p.auth_retry_support = !local_ && auth_required_ && is_feature_supported(Feature::authentication_retry, v);
    if (p.auth_retry_support == 0) p.max_auth_tries = 1;
    ivra::log_debug(
        owner,
        L"notify_hello_msg username_protection=%d, kex_configured=%d, app_iso_on_sess_nego=%d(proc_sep=%d), "
        L"auth_retry_support=%d, max_auth_tries=%d, proto_ver %u.%u",
        int(username_protection_), int(kex_configured_), int(app_iso_required_), 0, int(p.auth_retry_support),
        int(p.max_auth_tries), major_of(v), minor_of(v));
    const std::uint16_t code_page = hello->get_first_encoding();
    ivra::log_debug(owner, L"notify_hello_msg code_page=%u", unsigned(code_page));
    p.app_type = hello->app_type;
    p.sess_opts = hello->options;
    if (const auto* io = find_body<NoApplicationIOBody>(hello->bodies); io != nullptr && io->value32 != 0) {
        p.no_app_io_value32 = io->value32;
        p.no_app_io_value64 = io->value64;
        if (io->extended) {
            p.no_app_io_bits[0] = (io->extended->flags & 0x80) != 0;
            p.no_app_io_bits[1] = (io->extended->flags & 0x40) != 0;
            p.no_app_io_bits[2] = (io->extended->flags & 0x20) != 0;
            p.no_app_io_extra = io->extended->value;
        }
    }
    decide_cipher(find_body<BlockCipherBody>(hello->bodies));
    decide_digest(find_body<MessageDigestBody>(hello->bodies));
    decide_compression(find_body<CompressorOfferBody>(hello->bodies));
    const auto as_limit = [](std::uint64_t size) { return size == 0 ? ~std::uint64_t{0} : size; };
    p.sess_buffer_size = std::min(as_limit(p.requested_buffer_size), as_limit(hello->properties.session_buffer_size));
    ivra::log_debug(owner, L"notify_hello_msg sess_buffer_size (%llu).",
                    static_cast<unsigned long long>(p.sess_buffer_size));
    p.hello_flag_08 = (hello->properties.flags & SessionProperties::flag_secondary_a) != 0;
    p.wait_for_secondaries = (hello->properties.flags & SessionProperties::flag_wait_secondary) != 0;
    p.single_connection = (hello->properties.flags & SessionProperties::flag_single_connection) != 0;
    p.transport_conf = hello->properties.transport_setting;
    p.transport_encoding = code_page;
}

void KyvpSessionHandler::decide_cipher(const BlockCipherBody* offer) {
    auto& p = *properties_;
    chosen_cipher_ = 0;
    if (p.force_plain != 0) {
        chosen_cipher_ = suite_plain;
        chosen_cipher_flags_ = chosen_cipher_flags2_ = 0;
        ivra::log_debug(owner, L"decided_cipher skipped [force_plain].");
    } else if (offer != nullptr) {
        const bool kex_impossible =
            !local_ && !security_->requires_server_cert_security() && !security_->has_all_keys();
        bool skip_logged = false;
        for (std::uint8_t suite : p.ciphers) {
            ivra::log_debug(owner, L"decide_cipher transform=%u", unsigned(suite));
            if (is_key_needing_suite(suite) && (kex_impossible || local_)) {
                if (!skip_logged) {
                    ivra::log_info(owner,
                                   L"Cryptographic transformation was skipped since server certificate security is "
                                   L"not required and a key exchange is not performed.");
                    skip_logged = true;
                }
                continue;
            }
            if (!contains(offer->suites, suite)) continue;
            chosen_cipher_ = suite;
            chosen_cipher_flags_ = offer->flags1 & ~0x01;
            chosen_cipher_flags2_ = offer->flags2;
            if (p.integrity_required != 0 && (chosen_cipher_flags2_ & 0x80) != 0) {
                chosen_cipher_flags2_ &= ~0x80;
                ivra::log_info(owner, L"Rejecting a request from the client to disable data integrity checking.");
            }
            break;
        }
        for (std::uint8_t suite : offer->suites) ivra::log_debug(owner, L"notify_hello_msg cipher=%u", unsigned(suite));
    }
    if (chosen_cipher_ != 0) {
        p.cipher = chosen_cipher_;
        p.resp_cipher_bit7 = (chosen_cipher_flags_ & 0x80) != 0;
        p.resp_cipher_bit6 = (chosen_cipher_flags_ & 0x40) != 0;
        p.resp_cipher_bit0 = (chosen_cipher_flags_ & 0x01) != 0;
        p.integrity_check_disabled = (chosen_cipher_flags2_ & 0x80) != 0;
        ivra::log_debug(owner, L"notify_hello_msg cipher_spec[%u, %02x, %02x]", unsigned(chosen_cipher_),
                        unsigned(chosen_cipher_flags_), unsigned(chosen_cipher_flags2_));
    }
}

void KyvpSessionHandler::decide_digest(const MessageDigestBody* offer) {
    auto& p = *properties_;
    chosen_digest_ = 1;
    chosen_digest_bits_ = 0;
    bool skip_logged = false;
    for (std::uint8_t d : p.digest_algs) {
        ivra::log_debug(owner, L"decide_digest alg=%u", unsigned(d));
        if (suite_needs_digest(chosen_cipher_) && !is_secure_digest(d)) {
            if (!skip_logged) {
                ivra::log_info(owner,
                               L"Non-cryptographic hash was skipped since a cipher transformation was chosen for "
                               L"transport.");
                skip_logged = true;
            }
            continue;
        }
        if (offer != nullptr && contains(offer->ids, d)) {
            chosen_digest_ = d;
            chosen_digest_bits_ = static_cast<std::uint16_t>(digest_bits_of(d));
            break;
        }
    }
    p.digest_alg = chosen_digest_;
    p.digest_bits = chosen_digest_bits_;
    ivra::log_debug(owner, L"notify_hello_msg digest_spec[%u, %u]", unsigned(p.digest_alg), unsigned(p.digest_bits));
}

void KyvpSessionHandler::decide_compression(const CompressorOfferBody* offer) {
    chosen_compress_alg_ = 0;
    chosen_compress_level_ = 0;
    chosen_compress_flags_ = 0;
    if (offer == nullptr || offer->algorithm == 0) return;
    ivra::log_debug(owner, L"notify_hello_msg compress %u, %u, %02x", unsigned(offer->algorithm),
                    unsigned(offer->level), unsigned(offer->flags));
    if (!single_bit(offer->level)) return;
    chosen_compress_alg_ = offer->algorithm;
    chosen_compress_level_ = offer->level;
    chosen_compress_flags_ = offer->flags & ~0x01;
    auto& p = *properties_;
    p.resp_compress_alg = chosen_compress_alg_;
    p.resp_compress_level = chosen_compress_level_;
    p.header_compression = (chosen_compress_flags_ & 0x80) != 0;
    p.content_compression = (chosen_compress_flags_ & 0x40) != 0;
    p.resp_compress_bit0 = (chosen_compress_flags_ & 0x01) != 0;
    ivra::log_debug(owner, L"notify_hello_msg compress_spec[%u, %u, %02x]", unsigned(chosen_compress_alg_),
                    unsigned(chosen_compress_level_), unsigned(chosen_compress_flags_));
}

Msg KyvpSessionHandler::next_negotiation_response() {
    if (finished_ || !server_role_) return nullptr;
    auto message = std::make_shared<KyvpMessage>(KyvpMessage::create(KyvpResponseMessage{}, true));
    ivra::log_debug(owner, L"prepare_resp_msg_on_neg ...");
    auto& response = *message->get<KyvpResponseMessage>();
    if (nego_abort_reason_ != 0) {
        response.flags |= KyvpResponseMessage::flag_negotiation;
        message->set_abort_reason(nego_abort_reason_);
        if (properties_->auth_retry_support != 0 && nego_abort_reason_ == reason_auth_failed) finish_auth(false);
        finish_neg(false);
        ivra::log_debug(owner, L"prepare_resp_msg_on_neg skipped [aborted, %04x].", unsigned(nego_abort_reason_));
        return message;
    }
    fill_negotiation_response(response);
    if (nego_abort_reason_ != 0) message->set_abort_reason(nego_abort_reason_);
    ivra::log_debug(owner, L"prepare_resp_msg_on_neg done.");
    return message;
}

void KyvpSessionHandler::fill_negotiation_response(KyvpResponseMessage& response) {
    auto& p = *properties_;
    const auto transport_conf = [&] {
        ivra::log_debug(owner, L"prepare_resp_msg_transport_conf ...");
        const std::uint16_t word = p.transport_conf != 0 ? 1 : 0;
        body_of<SessionPropertiesResponseBody>(response.bodies).transport_word = word;
        p.response_transport_word = word;
        if (server_role_) prepare_resp_msg_sch(response);
        ivra::log_debug(owner, L"prepare_resp_msg_transport_conf done.");
    };
    if (nego_msg_count_ > 1 || (nego_msg_count_ == 1 && finished_)) {
        ivra::log_debug(owner, L"prepare_resp_msg_on_first_negotiated_or_following ...");
        if (!auth_finished_) {
            response.flags |= KyvpResponseMessage::flag_negotiation;
            if (nego_msg_count_ < 3) transport_conf();
            ivra::log_debug(owner, L"prepare_resp_msg_on_first_negotiated_or_following done (auth_finished).");
        } else if (!auth_required_ || auth_result_) {
            response.flags |= KyvpResponseMessage::flag_negotiation | KyvpResponseMessage::flag_positive;
            if (nego_msg_count_ < 3) transport_conf();
            ivra::log_debug(owner, L"prepare_resp_msg_on_first_negotiated_or_following done.");
        } else {
            response.flags |= KyvpResponseMessage::flag_negotiation;
            set_abort_reason_on_nego(establishment_holds(false) ? reason_auth_failed : reason_negotiation_failed);
            ivra::log_debug(owner, L"prepare_resp_msg_on_first_negotiated_or_following done (auth_failed, %04x).",
                            unsigned(nego_abort_reason_));
        }
    } else {
        ivra::log_debug(owner, L"prepare_resp_msg_on_first_requiring_2nd_seq ...");
        response.flags |= KyvpResponseMessage::flag_negotiation;
        ivra::log_debug(owner, L"prepare_resp_msg_on_first_requiring_2nd_seq skipped [no_auth_required].");
    }
    if (nego_msg_count_ == 1) {
        if (negotiating_ver_) body_of<ProtocolVersionBody>(response.bodies).set_version(*negotiating_ver_);
        if (p.digest_alg != 0) body_of<MessageDigestResponseBody>(response.bodies).set(p.digest_alg, p.digest_bits);
        if (p.resp_compress_alg != 0) {
            auto& c = body_of<CompressorResponseBody>(response.bodies);
            c.algorithm = p.resp_compress_alg;
            c.level = p.resp_compress_level;
            c.flags = chosen_compress_flags_;
        }
        if (p.cipher != 0) {
            auto& b = body_of<BlockCipherResponseBody>(response.bodies);
            b.suite = p.cipher;
            b.flags1 = chosen_cipher_flags_;
            b.flags2 = chosen_cipher_flags2_;
        }
        body_of<SessionPropertiesResponseBody>(response.bodies).session_buffer_size = p.sess_buffer_size;
        ivra::log_debug(owner, L"prepare_resp_msg_on_nego ses_buffer_size %llu",
                        static_cast<unsigned long long>(p.sess_buffer_size));
    }
}

void KyvpSessionHandler::notify_req_msg(const Msg& message) {
    if (!message || finished_) return;
    record_peer_version(*message);
    if (auto reason = error_abort(*message)) {
        set_abort_reason_on_nego(*reason);
        if (properties_->auth_retry_support != 0 && *reason == reason_auth_failed) finish_auth(false);
        finish_neg(false);
        ivra::log_info(owner, L"A request to the server on negotiation has an error. So it was finished in failure.");
        return;
    }
    if (nego_msg_count_ == 2 && negotiating_ver_) set_validated_proto_ver(*negotiating_ver_);
    if (nego_msg_count_ > 1) perform_auth_on_req_notified();
}

void KyvpSessionHandler::perform_auth_on_req_notified() {
    ivra::log_debug(owner, L"perform_auth_on_req_notified ...");
    if (auth_finished_) {
        ivra::log_debug(owner, L"perform_auth_on_req_notified skipped [auth_already_performed].");
        return;
    }
    if (!auth_required_) {
        finish_auth(true);
        ivra::log_debug(owner, L"perform_auth_on_req_notified done (anonymous).");
        return;
    }
    if (!challenge_loaded_) {
        ivra::log_info(owner, L"Unexpected state on authentication.");
        throw KyvpException(std::wstring(owner), Reason{reason_unexpected_state});
    }
}

void KyvpSessionHandler::complete_resp(const KyvpMessage& message) {
    const auto* response = message.get<KyvpResponseMessage>();
    if (response == nullptr || finished_) return;
    const std::uint16_t count = nego_msg_count_++;
    if ((response->flags & KyvpResponseMessage::flag_negotiation) == 0) return;
    const bool positive = (response->flags & KyvpResponseMessage::flag_positive) != 0;
    if (count > 1) {
        if (!(app_iso_required_ && positive) && properties_->auth_retry_support == 0) finish_neg(positive);
    } else if (find_body<ChallengeOfferBody>(response->bodies) != nullptr) {
        challenge_loaded_ = true;
        ivra::log_debug(owner, L"complete_resp auth_started [challenge_loaded].");
    }
}

void KyvpSessionHandler::fail_welcome(const KyvpMessage&) {
    if (!server_role_) ivra::log_info(owner, L"Unexpected notification on session handler.");
}

// ---- security ------------------------------------------------------------------------------------------------------

bool KyvpSessionHandler::establishment_holds(bool log) {
    const auto& p = *properties_;
    log = log && !is_auth_failed();
    if (p.cipher == 0) {
        if (log)
            ivra::log_info(owner, L"You could not decide a cipher for communication security including plain mode.");
        return false;
    }
    if (local_) return true;
    if (suite_needs_digest(p.cipher) && !is_secure_digest(p.digest_alg)) {
        if (log)
            ivra::log_info(owner, L"A cipher is available, but any secure message digest for it is not available.");
        return false;
    }
    if (is_key_needing_suite(p.cipher) && !security_->has_all_keys()) {
        if (log) ivra::log_info(owner, L"A cipher is chosen, but no protection key for session messages was setup.");
        return false;
    }
    return true;
}

bool KyvpSessionHandler::check_establishment() {
    if (!establishment_memo_) establishment_memo_ = establishment_holds(true);
    return *establishment_memo_;
}

ivra::SecureBytes KyvpSessionHandler::get_shared_key() const {
    if (local_) return {};
    return security_->get_data_key();
}

ivra::Bytes KyvpSessionHandler::get_conn_binding_info() const {
    ivra::Bytes record{0x13, 2, 0, 0, 0, 0, 0, 0};
    if (port_ != nullptr) {
        record[2] = static_cast<std::uint8_t>(port_->binding_kind());
        const std::uint16_t port = port_->binding_port();
        record[4] = static_cast<std::uint8_t>(port >> 8);
        record[5] = static_cast<std::uint8_t>(port & 0xFF);
    }
    return record;
}

void KyvpSessionHandler::setup_secure_msg_filter() {
    const auto& p = *properties_;
    if (local_ || !is_key_needing_suite(p.cipher) || !security_->has_all_keys()) return;
    ivra::SecureBytes key = get_shared_key();
    if (key.empty()) {
        ivra::log_info_always(owner, L"Internal error.");
        throw ivra::IvraRuntimeException(std::wstring(owner), L"Internal error.");
    }
    const ivra::Bytes binding = get_conn_binding_info();
    const bool mac_disabled = p.integrity_check_disabled != 0;
    try {
        auto enc = std::make_unique<msg::filter::KyvpMessageIOFilter>(
            msg::filter::KyvpMessageIOFilter::create_encryption_filter(p.cipher, key, p.digest_alg, mac_disabled,
                                                                       binding));
        auto dec = std::make_unique<msg::filter::KyvpMessageIOFilter>(
            msg::filter::KyvpMessageIOFilter::create_decryption_filter(p.cipher, key, p.digest_alg, mac_disabled,
                                                                       binding));
        encryption_ = std::move(enc);
        decryption_ = std::move(dec);
    } catch (const ivra::IvraGeneralSecurityException& e) {
        throw KyvpException(std::wstring(owner), e);
    }
    ivra::log_debug(owner, L"setup_secure_msg_filter done.");
}

}  // namespace kyv::proto

namespace kyv::proto {

// ---- secondary channels -------------------------------------------------------------------------------------------

void KyvpSessionHandler::prepare_resp_msg_sch(KyvpResponseMessage& response) {
    auto& p = *properties_;
    if (p.app_type != 1 && p.app_type != 126) {
        ivra::log_debug(owner, L"prepare_resp_msg_sch skipped [app_type_mcd_not_supported].");
        return;
    }
    const std::uint8_t ver = validated_ver_.value_or(negotiating_ver_.value_or(0));
    if (!is_feature_supported(Feature::bonding, ver)) {
        ivra::log_debug(owner, L"prepare_resp_msg_sch skipped [mcd_not_supported, ver=(%u.%u)].", unsigned(ver >> 3),
                        unsigned(ver & 7));
        return;
    }
    if (p.single_connection != 0) {
        ivra::log_debug(owner, L"prepare_resp_msg_sch skipped [mcd_not_requested].");
        return;
    }
    if (p.sch_services.empty()) return;
    auto& body = body_of<SessionPropertiesResponseBody>(response.bodies);
    bool identified = false;
    std::uint16_t options = 0;
    for (std::size_t e = 0; e < p.sch_services.size(); ++e) {
        KyvpSessionSecondaryChannelServiceProperties service = p.sch_services[e];
        std::uint16_t first = 0;
        const auto advance = [&] {
            if (service.zulk && service.port_increment) {
                service.port = service.port == 0xFFFF ? 1 : service.port + 1;
                service.zulk_port = service.zulk_port == 0xFFFF ? 1 : service.zulk_port + 1;
            }
        };
        if (e == 0) {
            if (p.sch_services.size() > 1 || service.channels > 1) {
                if (!identified) {
                    // Kept until the session ends, so that no other session of this process is given the same.
                    session_id_ = KyvpSessionIdentifier::generate();
                    body.session_id.assign(session_id_->bytes().begin(), session_id_->bytes().end());
                    body.flags |= SessionPropertiesResponseBody::flag_secondary;
                    identified = true;
                }
            }
            first = 1;  // the primary channel
            advance();
        }
        if (!identified) continue;
        for (std::uint16_t c = first; c < service.channels; ++c) {
            SecondaryChannelOptionRecord record;
            record.port = service.port;
            if (service.tcp) record.flags |= SecondaryChannelOptionRecord::flag_tcp;
            if (service.websocket) record.flags |= SecondaryChannelOptionRecord::flag_websocket;
            if (service.secure_websocket) record.flags |= SecondaryChannelOptionRecord::flag_secure_websocket;
            if (service.zulk) {
                record.flags |= SecondaryChannelOptionRecord::flag_zulk;
                record.zulk_port = service.zulk_port;
            }
            if (!service.host.empty()) {
                record.flags |= SecondaryChannelOptionRecord::flag_host;
                const std::string host = ivra::text::to_utf8(service.host);
                record.host.assign(host.begin(), host.end());
            }
            body.add_option(std::move(record));
            channel_handler_->on_sch_loaded(options++,
                                            {.port = service.port,
                                             .tcp = service.tcp,
                                             .zulk = service.zulk,
                                             .zulk_port = service.zulk ? service.zulk_port : std::uint16_t{0},
                                             .secure_websocket = service.secure_websocket,
                                             .websocket = service.websocket,
                                             .host = service.host});
            advance();
        }
    }
    load_sch(response);
}

void KyvpSessionHandler::load_sch(const KyvpResponseMessage& response) {
    const auto* body = find_body<SessionPropertiesResponseBody>(response.bodies);
    ivra::log_debug(owner, L"load_sch (%d, %u) ...", body != nullptr ? 1 : 0,
                    body != nullptr ? static_cast<unsigned>(body->options.size()) : 0u);
    if (body == nullptr || body->options.empty()) return;
    if (cluster_) throw ivra::IvraIllegalStateException(std::wstring(owner), L"The secondary channels are loaded.");
    auto& p = *properties_;
    if (!server_role_ && p.single_connection != 0) {
        static constexpr wchar_t text[] =
            L"The server responded information to build a bonding function of connections though you requested an "
            L"option to use a single connection explicitly. That might make some difference of performance from the "
            L"normal way in high throughput on broadband networks.";
        KyvTerminalLogger::print(false, L"%ls\n", std::wstring(text));
        ivra::log_info(owner, text);
    }
    bonding_ = std::make_unique<KyvpSessionChannelBondingFilter>(*this);
    cluster_ = std::make_unique<KyvpSessionSecondaryChannelCluster>(
        body->session_id, server_role_, *this, *channel_handler_, *bonding_, p.cluster_start_interval_ms);
    cluster_->server_host = p.host;
    cluster_->connector = p.secondary_connector;
    cluster_->content_off_primary = p.hello_flag_08 != 0;
    if (!server_role_) channel_handler_->on_sess_id_loaded(body->session_id);
    for (const SecondaryChannelOptionRecord& r : body->options) {
        KyvpSecondaryChannelOption o{
            .port = r.port,
            .tcp = (r.flags & SecondaryChannelOptionRecord::flag_tcp) != 0,
            .zulk = (r.flags & SecondaryChannelOptionRecord::flag_zulk) != 0,
            .zulk_port = r.zulk_port,
            .secure_websocket = (r.flags & SecondaryChannelOptionRecord::flag_secure_websocket) != 0,
            .websocket = (r.flags & SecondaryChannelOptionRecord::flag_websocket) != 0};
        if ((r.flags & SecondaryChannelOptionRecord::flag_host) != 0) {
            o.host = ivra::text::from_utf8(std::string(r.host.begin(), r.host.end()));
        }
        KyvpSessionSecondaryChannel& channel = cluster_->add_channel(o);
        channel_handler_->on_sch_registered(channel, o);
    }
    cluster_->fix();
    if (server_role_) cluster_->register_for_binding();
}

void KyvpSessionHandler::release_sch_key() {
    if (!cluster_ || cluster_->auth().is_ready()) return;
    ivra::SecureBytes key = get_shared_key();
    if (key.empty()) return;
    cluster_->auth().setup({key.data(), key.size()}, cluster_->identifier().length());
}

void KyvpSessionHandler::start_sch_cluster() {
    if (!cluster_) throw ivra::IvraIllegalStateException(std::wstring(owner), L"No secondary channels.");
    auto& p = *properties_;
    ivra::log_debug(owner, L"start_sch_cluster (server=%d, wait_for_secondaries=%d, ipc_secondary=%d) ...",
                    server_role_ ? 1 : 0, int(p.wait_for_secondaries), 1);
    release_sch_key();
    if (!server_role_) cluster_->start_all_sch(false, p.cluster_start_value);
    if (p.wait_for_secondaries != 0 && !server_role_) {
        ivra::log_debug(owner, L"start_sch_cluster wait_for_sch_started ...");
        // Only the channels that were started are waited for; a time-out of 0 waits without limit.
        cluster_->wait_for_all_started(cluster_->get_transport_timeout());
    }
    ivra::log_debug(owner, L"start_sch_cluster done.");
}

void KyvpSessionHandler::stop_sch_cluster() {
    if (!cluster_) throw ivra::IvraIllegalStateException(std::wstring(owner), L"No secondary channels.");
    cluster_->stop_all();
}

void KyvpSessionHandler::join_sch_cluster() {
    if (cluster_) cluster_->join_all();
}

}  // namespace kyv::proto
