#include "proto/session/session_handler.h"

#include "base/exception.h"
#include "proto/msg/filter_utility.h"
#include "proto/session/bonding_filter.h"
#include "proto/session/channel_default_handler.h"
#include "proto/session/negotiation_rules.h"
#include "proto/session/secondary_channel.h"
#include "proto/session/session_identifier.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/security/exception.h"
#include "runtime/system.h"

namespace kyv::proto {

using msg::KyvpMessage;
using namespace negotiation;

namespace {
constexpr std::wstring_view owner = KyvpSessionHandler::class_name;
}  // namespace

KyvpSessionHandler::KyvpSessionHandler(bool server_role, bool local, std::unique_ptr<KyvpSessionProperties> properties,
                                       std::unique_ptr<KyvpSessionSecurity> security)
    : server_role_(server_role), local_(local), properties_(std::move(properties)), security_(std::move(security)) {
    if (!properties_) throw ivra::IvraNullPointerException(std::wstring(owner), L"No session properties.");
    if (!local_ && !security_) throw ivra::IvraNullPointerException(std::wstring(owner), L"No session security.");
    operation_manager_.setup(&pause_handler_, &op_events_, static_cast<std::uint32_t>(properties_->idle_seconds));
    operation_manager_.bind_env_modifiers(&properties_->env_modifiers);
    channel_handler_ = std::make_unique<KyvpSessionChannelDefaultHandler>();
    privsep_.bind(*this, [](KyvpStageSession& session) {
        return static_cast<KyvpSessionHandler&>(session).sch_cluster() != nullptr;
    });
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
    std::unique_ptr<KyvpSessionHandler> handler(new KyvpSessionHandler(false, false, std::move(p), std::move(s)));
    handler->determine_curdir_client();
    return handler;
}
std::unique_ptr<KyvpSessionHandler> KyvpSessionHandler::create_local_client(std::unique_ptr<KyvpSessionProperties> p) {
    std::unique_ptr<KyvpSessionHandler> handler(new KyvpSessionHandler(false, true, std::move(p), nullptr));
    handler->determine_curdir_client();
    return handler;
}
std::unique_ptr<KyvpSessionHandler> KyvpSessionHandler::create_local_server(std::unique_ptr<KyvpSessionProperties> p) {
    return std::unique_ptr<KyvpSessionHandler>(new KyvpSessionHandler(true, true, std::move(p), nullptr));
}
std::unique_ptr<KyvpSessionHandler> KyvpSessionHandler::create_server(std::unique_ptr<KyvpSessionProperties> p,
                                                                      std::unique_ptr<KyvpSessionSecurity> s) {
    return std::unique_ptr<KyvpSessionHandler>(new KyvpSessionHandler(true, false, std::move(p), std::move(s)));
}

// A client's current directory is the one its properties came with, else the process's.
void KyvpSessionHandler::determine_curdir_client() {
    auto& p = *properties_;
    if (!p.curdir.empty()) {
        ivra::log_debug(owner, L"determine_curdir_client skipped [already_set].%ls", p.curdir);
        return;
    }
    p.curdir = ivra::IvraSystem::get_instance().get_current_directory();
    ivra::log_debug(owner, L"determine_curdir_client done %ls", p.curdir);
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
    if (performed) determine_dirs_on_auth();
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
    if (!properties_) {
        ivra::log_info(owner, L"Session property was not found in checking establishment.");
        return false;
    }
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

void KyvpSessionHandler::get_security_description(KyvpSessionEvent& event) {
    event.host_key_text.clear();
    event.host_key_fingerprint.clear();
    event.cipher_text.clear();
    try {
        if (auto* encryption = encryption_filter()) {
            std::wstring text = msg::filter::KyvpMessageFilterUtility::get_transformation(properties_->cipher);
            if (encryption->has_integrity_check()) text += L"/" + encryption->get_mac_algorithm_name();
            event.cipher_text = std::move(text);
        }
        if (!local_ && security_) security_->get_host_key_info(event);
    } catch (const IvraException&) {
        event.host_key_text.clear();  // a description is worth no failure
        event.host_key_fingerprint.clear();
        event.cipher_text.clear();
    }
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
