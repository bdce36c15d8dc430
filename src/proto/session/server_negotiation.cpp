// The server's steps of the negotiation: the Welcome built, the Hello judged (version, cipher, digest and
// compression chosen from the client's offer), the Request read and each Response filled.
#include <algorithm>

#include "base/exception.h"
#include "base/file.h"
#include "base/protocol_version.h"
#include "proto/session/negotiation_rules.h"
#include "proto/session/session_handler.h"
#include "proto/struct/exception.h"
#include "runtime/log.h"

namespace kyv::proto {

using msg::body_of;
using msg::KyvpHelloMessage;
using msg::KyvpMessage;
using msg::KyvpResponseMessage;
using msg::KyvpWelcomeMessage;
using namespace negotiation;

namespace {

constexpr std::wstring_view owner = KyvpSessionHandler::class_name;

// Gives the output length in bits for a digest identifier. Identifier 1 gives 0, the same pair
// decide_digest starts from when nothing matches. An unlisted identifier throws, so one added to
// the server's list needs a case here. The largest result, 512, fits the 16-bit field it is stored
// in.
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
// Clearing the lowest set bit leaves 0 only if it was the sole one: 4 & 3 is 0, so 4 passes, while
// 6 & 5 is 4, so 6 fails. Zero has no bit set and is tested apart.
bool single_bit(std::uint16_t v) {
    return v != 0 && (v & (v - 1)) == 0;
}

}  // namespace

// Fixes auth_required_ for the negotiation: notify_hello_msg uses it for the retry support, and
// perform_auth_on_req_notified to tell an anonymous session from one that needs a challenge.
// Returns null once the negotiation has finished.
Msg KyvpSessionHandler::next_welcome_msg() {
    if (finished_) return nullptr;
    auth_required_ = security_ != nullptr && security_->server_requires_authentication();
    properties_->auth_required = auth_required_;
    ivra::log_debug(owner, L"next_welcome_msg auth_required=%d.", int(auth_required_));
    KyvpWelcomeMessage welcome;
    // Announces the server's own limit; notify_hello_msg later takes the smaller of this and the
    // client's.
    welcome.properties.session_buffer_size = properties_->requested_buffer_size;
    for (std::uint16_t cp : properties_->encodings) {
        welcome.add_encoding(cp);
        ivra::log_debug(owner, L"next_welcome_msg encoding=%u", unsigned(cp));
    }
    welcome.set_challenge(auth_required_);
    welcome.add_key_exchange();
    return std::make_shared<KyvpMessage>(KyvpMessage::create(std::move(welcome), true));
}

// Judges the Hello in dependent steps: peer error, protocol version, features of that version,
// then cipher, digest and compression. The outcome is kept in members and properties, from which
// fill_negotiation_response writes the first Response. A null message is ignored; a message of
// another type throws.
void KyvpSessionHandler::notify_hello_msg(const Msg& message) {
    if (!message) return;
    const auto* hello = message->get<KyvpHelloMessage>();
    if (hello == nullptr) throw KyvpException(std::wstring(owner), L"Not a Hello.", Reason::none);
    record_peer_version(*message);
    auto& p = *properties_;
    // A client that reports an error ends the negotiation at once, before anything it offered is
    // looked at.
    if (auto reason = error_abort(*message)) {
        set_abort_reason_on_nego(*reason);
        finish_neg(false);
        ivra::log_info(owner, L"A hello to the server on negotiation has an error. So it was finished in failure.");
        return;
    }
    std::uint8_t client_ver = message->header.version;
    const auto* version = find_body<ProtocolVersionBody>(hello->bodies);
    // A version given in the Hello's body takes precedence over the one in the message header,
    // which is only the fallback.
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
        // The result holds two version bytes, and the session can run only if they agree: 0x1A1A
        // gives version 0x1A, while 0x1A19 is refused with an internal error as the reason.
        if ((selected >> 8) != (selected & 0xFF)) {
            set_abort_reason_on_nego(reason_internal);
            ivra::log_info(owner, L"Unexpected negotiation result of protocol version.");
            return;
        }
        set_negotiating_proto_ver(static_cast<std::uint8_t>(selected & 0xFF));
    } catch (const KyvpIncompatibleProtocolVersionException&) {
        // As in the mismatch above, the negotiation is not finished here. The reason is kept, and
        // next_negotiation_response sends it to the client before finishing in failure.
        set_abort_reason_on_nego(reason_incompatible);
        ivra::log_info(owner, L"Incompatible protocol version is detected.");
        return;
    }
    // The version must be set by now, since the optional is read without a test; the failing paths
    // have all returned. Every feature below follows this agreed version and not the one the
    // client named.
    const std::uint8_t v = *negotiating_ver_;
    username_protection_ = !local_ && is_feature_supported(Feature::user_name_protection, v);
    app_iso_required_ = !local_ && is_feature_supported(Feature::application_isolation, v);
    // Retry needs a remote session, required authentication and a version that supports it. If one
    // is lacking, the configured number of tries is cut to 1.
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
    // A body whose value32 is 0 counts as absent and leaves the properties as they were. The
    // extended part is optional, and its top three flags go to the array from the highest down:
    // 0xA0 gives true, false, true.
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
    // The cipher has to be decided first, because decide_digest reads the chosen suite to know
    // whether plain hashes may be used.
    decide_cipher(find_body<BlockCipherBody>(hello->bodies));
    decide_digest(find_body<MessageDigestBody>(hello->bodies));
    decide_compression(find_body<CompressorOfferBody>(hello->bodies));
    // Zero means no limit and is turned into the largest value so that it cannot win the minimum.
    // With 0 on one side and 65536 on the other the result is 65536; with 0 on both it is the
    // largest 64-bit value.
    const auto as_limit = [](std::uint64_t size) { return size == 0 ? ~std::uint64_t{0} : size; };
    p.sess_buffer_size = std::min(as_limit(p.requested_buffer_size), as_limit(hello->properties.session_buffer_size));
    ivra::log_debug(owner, L"notify_hello_msg sess_buffer_size (%llu).",
                    static_cast<unsigned long long>(p.sess_buffer_size));
    // These flags steer the secondary channels: hello_flag_08 becomes the cluster's
    // content_off_primary, and single_connection makes prepare_resp_msg_sch offer none.
    p.hello_flag_08 = (hello->properties.flags & SessionProperties::flag_secondary_a) != 0;
    p.wait_for_secondaries = (hello->properties.flags & SessionProperties::flag_wait_secondary) != 0;
    p.single_connection = (hello->properties.flags & SessionProperties::flag_single_connection) != 0;
    p.transport_conf = hello->properties.transport_setting;
    p.transport_encoding = code_page;
}

// The server's order of preference decides: the first of its suites that is usable and also
// offered is taken, whatever the client's order. If none fits, or there is no offer,
// chosen_cipher_ stays 0, the cipher properties are left alone and the Response carries no cipher
// body unless one was set before.
void KyvpSessionHandler::decide_cipher(const BlockCipherBody* offer) {
    auto& p = *properties_;
    chosen_cipher_ = 0;
    if (p.force_plain != 0) {
        chosen_cipher_ = suite_plain;
        chosen_cipher_flags_ = chosen_cipher_flags2_ = 0;
        ivra::log_debug(owner, L"decided_cipher skipped [force_plain].");
    } else if (offer != nullptr) {
        // A key exchange is ruled out for a remote session when server certificate security is not
        // required and not all keys are at hand. Suites that need a key are passed over then, and
        // on local sessions too.
        const bool kex_impossible =
            !local_ && !security_->requires_server_cert_security() && !security_->has_all_keys();
        // Several suites may be skipped for the same reason; the flag keeps the log to one line.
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
            // Bit 0 of the client's flags is never taken over: 0xC1 becomes 0xC0, which sets the
            // properties for bits 7 and 6 and leaves that for bit 0 false.
            chosen_cipher_flags_ = offer->flags1 & ~0x01;
            chosen_cipher_flags2_ = offer->flags2;
            // Bit 0x80 is the client's request to switch integrity checking off. A server that
            // requires integrity clears it, and the Response shows the client the flags as
            // changed.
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

// Picks the first digest of the server's list that the client offers too. Unlike the cipher, there
// is always a result: with no match or no offer it is identifier 1 with 0 bits, which is written
// to the properties and sent like any other.
void KyvpSessionHandler::decide_digest(const MessageDigestBody* offer) {
    auto& p = *properties_;
    if (offer != nullptr) {
        for (std::uint8_t d : offer->ids) ivra::log_debug(owner, L"notify_hello_msg digest_alg=%u", unsigned(d));
    }
    chosen_digest_ = 1;
    chosen_digest_bits_ = 0;
    bool skip_logged = false;
    for (std::uint8_t d : p.digest_algs) {
        ivra::log_debug(owner, L"decide_digest alg=%u", unsigned(d));
        // Once the suite needs a digest, only secure ones qualify, even if a plain hash stands
        // earlier in the server's list and is offered by the client.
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

// Takes the client's single proposal or none; there is no server list to choose from. On either
// early return the chosen values are 0 and the properties are not touched.
void KyvpSessionHandler::decide_compression(const CompressorOfferBody* offer) {
    chosen_compress_alg_ = 0;
    chosen_compress_level_ = 0;
    chosen_compress_flags_ = 0;
    if (offer == nullptr || offer->algorithm == 0) return;
    ivra::log_debug(owner, L"notify_hello_msg compress %u, %u, %02x", unsigned(offer->algorithm),
                    unsigned(offer->level), unsigned(offer->flags));
    // The level has to name exactly one choice, so a value with several bits set, or none, means
    // no compression and not an error.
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

// Answers either with the failure already recorded or with the outcome so far. It returns null on
// a client and after the negotiation has finished. The message count is not changed here;
// complete_resp does that.
Msg KyvpSessionHandler::next_negotiation_response() {
    if (finished_ || !server_role_) return nullptr;
    auto message = std::make_shared<KyvpMessage>(KyvpMessage::create(KyvpResponseMessage{}, true));
    ivra::log_debug(owner, L"prepare_resp_msg_on_neg ...");
    auto& response = *message->get<KyvpResponseMessage>();
    if (nego_abort_reason_ != 0) {
        // The negotiation flag without the positive one marks a refusal, and the reason goes into
        // the message itself. The negotiation is finished here, so the next call returns null.
        response.flags |= KyvpResponseMessage::flag_negotiation;
        message->set_abort_reason(nego_abort_reason_);
        if (properties_->auth_retry_support != 0 && nego_abort_reason_ == reason_auth_failed) finish_auth(false);
        finish_neg(false);
        ivra::log_debug(owner, L"prepare_resp_msg_on_neg skipped [aborted, %04x].", unsigned(nego_abort_reason_));
        return message;
    }
    fill_negotiation_response(response);
    // Tested a second time because fill_negotiation_response can itself record a reason, when
    // authentication has failed.
    if (nego_abort_reason_ != 0) message->set_abort_reason(nego_abort_reason_);
    ivra::log_debug(owner, L"prepare_resp_msg_on_neg done.");
    return message;
}

// What goes in depends on nego_msg_count_, which still counts this Response as not completed. At 1
// it carries the choices made from the Hello; at 2 the transport word and the offer of secondary
// channels; later ones only the state of authentication.
void KyvpSessionHandler::fill_negotiation_response(KyvpResponseMessage& response) {
    auto& p = *properties_;
    const auto transport_conf = [&] {
        ivra::log_debug(owner, L"prepare_resp_msg_transport_conf ...");
        // Any setting other than 0 from the Hello is answered with 1; the client's value itself is
        // not echoed.
        const std::uint16_t word = p.transport_conf != 0 ? 1 : 0;
        body_of<SessionPropertiesResponseBody>(response.bodies).transport_word = word;
        p.response_transport_word = word;
        if (server_role_) prepare_resp_msg_sch(response);
        ivra::log_debug(owner, L"prepare_resp_msg_transport_conf done.");
    };
    if (nego_msg_count_ > 1 || (nego_msg_count_ == 1 && finished_)) {
        ivra::log_debug(owner, L"prepare_resp_msg_on_first_negotiated_or_following ...");
        // Authentication is still open, so the Response continues the negotiation without the
        // positive flag.
        if (!auth_finished_) {
            response.flags |= KyvpResponseMessage::flag_negotiation;
            // Keeps the transport part out of the third and later Responses, which authentication
            // retries can lead to. Repeating it would run prepare_resp_msg_sch again, and load_sch
            // throws once a cluster exists.
            if (nego_msg_count_ < 3) transport_conf();
            ivra::log_debug(owner, L"prepare_resp_msg_on_first_negotiated_or_following done (auth_finished).");
        } else if (!auth_required_ || auth_result_) {
            response.flags |= KyvpResponseMessage::flag_negotiation | KyvpResponseMessage::flag_positive;
            if (nego_msg_count_ < 3) transport_conf();
            ivra::log_debug(owner, L"prepare_resp_msg_on_first_negotiated_or_following done.");
        } else {
            response.flags |= KyvpResponseMessage::flag_negotiation;
            // The reason tells the client whether authentication itself failed or the negotiation
            // as a whole. next_negotiation_response copies it into the message.
            set_abort_reason_on_nego(establishment_holds(false) ? reason_auth_failed : reason_negotiation_failed);
            ivra::log_debug(owner, L"prepare_resp_msg_on_first_negotiated_or_following done (auth_failed, %04x).",
                            unsigned(nego_abort_reason_));
        }
    } else {
        ivra::log_debug(owner, L"prepare_resp_msg_on_first_requiring_2nd_seq ...");
        response.flags |= KyvpResponseMessage::flag_negotiation;
        ivra::log_debug(owner, L"prepare_resp_msg_on_first_requiring_2nd_seq skipped [no_auth_required].");
    }
    // The choices are sent once, with the first Response. Cipher and compression bodies are left
    // out when nothing was chosen, while the digest is at least 1 after decide_digest and so is
    // sent even without a match.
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

// Handles the Requests that follow the Hello. An error from the peer ends the negotiation;
// otherwise the version may become final and authentication is moved on, ready for
// next_negotiation_response to report.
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
    // At a count of 2 the first Response, which named the version, has been completed, so this
    // Request confirms it. The version is validated before the second Response is filled, where
    // prepare_resp_msg_sch prefers the validated one.
    if (nego_msg_count_ == 2 && negotiating_ver_) set_validated_proto_ver(*negotiating_ver_);
    if (nego_msg_count_ > 1) perform_auth_on_req_notified();
}

// Settles authentication only for anonymous sessions, which succeed at once. Where it is required,
// this only checks that a challenge was sent and sets no result; until auth_finished_ is set
// elsewhere, the Responses go out without the positive flag.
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
    // complete_resp sets this when the first Response carried a challenge. A Request that gets
    // here without one is out of order, so it throws instead of going on unauthenticated.
    if (!challenge_loaded_) {
        ivra::log_info(owner, L"Unexpected state on authentication.");
        throw KyvpException(std::wstring(owner), Reason{reason_unexpected_state});
    }
}

// Does nothing on a client. On the server, operation 0 must exist already, or the call throws, as
// its operation word is passed on to determine_dirs_server.
void KyvpSessionHandler::determine_dirs_on_auth() {
    if (!server_role_) return;
    // The operation that negotiates with the session decides how the user's directories are found; a server
    // loads it before the user authenticates (once the Hello named the application).
    KyvpSessionOperationHandler* op = find_operation(0);
    if (op == nullptr)
        throw ivra::IvraIllegalStateException(std::wstring(owner), L"No operation negotiates with the session.");
    if (op->get_seq() != 0) {
        // A later operation of an established session: its user's directories were found for the first one.
        if (properties_->home_dir.empty() || properties_->curdir.empty())
            throw ivra::IvraIllegalStateException(std::wstring(owner), L"The directories of the user are not known.");
        return;
    }
    determine_dirs_server(op->get_operation_word());
}

// The home comes from the account (it must exist, unless the peer's version allows a missing one), else from the
// directory object; the current directory is the home unless it was set already or the document roots refuse the
// home for the operation.
void KyvpSessionHandler::determine_dirs_server(std::uint32_t operation_word) {
    auto& p = *properties_;
    // An unknown version matters twice below: together with home_dir_switch1 it lets a missing
    // home be dropped without an error, and it lets the document roots refuse the home.
    const bool version_known = negotiating_ver_.has_value();
    std::unique_ptr<KyvFile> home;
    if (!p.home_dir.empty()) {
        home = KyvFile::create_from_chars(p.home_dir);
        if (home->exists()) {
            ivra::log_debug(owner, L"determine_dirs_server home %ls", p.home_dir);
        } else if (p.home_dir_switch1 == 0 || version_known) {
            // The test of version_known comes first because the optional is dereferenced at the
            // end of the condition. If a missing home is allowed, home stays set, so the path is
            // kept and can still become the current directory.
            const bool missing_allowed = version_known && p.home_dir_switch2 == 0 &&
                                         is_feature_supported(Feature::server_user_directories, *negotiating_ver_);
            if (!missing_allowed)
                throw KyvpException(std::wstring(owner), L"Home directory of a user was not found.",
                                    Reason::file_not_found);
        } else {
            // Dropping both the object and the path makes the account count as having no home, so
            // the directory object below supplies one if there is one.
            home.reset();
            p.home_dir.clear();
        }
    }
    // Only the path is filled in and home stays null. That later sends the current directory to
    // the directory object as well, not to this path.
    if (!home && p.directories) {
        p.home_dir = p.directories->home_dir();
        ivra::log_debug(owner, L"determine_dirs_server home_from_docroot %ls", p.home_dir);
    }
    // Comes before the test of curdir, so the document roots learn of the home even when the
    // current directory was set beforehand.
    if (!p.home_dir.empty()) p.document_roots.take_home(p.home_dir);

    if (!p.curdir.empty()) {
        ivra::log_debug(owner, L"determine_dirs_server skipped [curdir_already_set] %ls", p.curdir);
        return;
    }
    // Without a directory object curdir stays empty and no error is raised here;
    // determine_dirs_on_auth throws later if an operation with a sequence other than 0 finds it
    // so.
    const auto curdir_from_directories = [&] {
        if (!p.directories) return;
        p.curdir = p.directories->current_dir();
        ivra::log_debug(owner, L"determine_dirs_server curdir_from_docroot %ls", p.curdir);
    };
    if (!home) {
        curdir_from_directories();
        return;
    }
    // The roots are asked only if all three conditions before them hold. With a known version or
    // an operation word of 0 the home is accepted as it is.
    if (p.home_dir_switch1 != 0 && !version_known && operation_word != 0 &&
        !p.document_roots.accepts_home(p.home_dir, operation_word)) {
        p.home_dir.clear();
        curdir_from_directories();
        return;
    }
    p.curdir = p.home_dir;
    ivra::log_debug(owner, L"determine_dirs_server curdir %ls", p.curdir);
}

// Called once a Response is complete, and the only step here that moves nego_msg_count_ on. The
// count rises even for a Response without the negotiation flag, which otherwise changes nothing.
void KyvpSessionHandler::complete_resp(const KyvpMessage& message) {
    const auto* response = message.get<KyvpResponseMessage>();
    if (response == nullptr || finished_) return;
    // Holds the value from before the increment: for the first Response count is 1 while the
    // member is already 2, which is what the next Request will see.
    const std::uint16_t count = nego_msg_count_++;
    if ((response->flags & KyvpResponseMessage::flag_negotiation) == 0) return;
    const bool positive = (response->flags & KyvpResponseMessage::flag_positive) != 0;
    if (count > 1) {
        // The negotiation stays open after a positive Response if application isolation is still
        // required, and after any Response if retries are supported. In the other cases it
        // finishes with the result just sent, so a refusal without retries ends it.
        if (!(app_iso_required_ && positive) && properties_->auth_retry_support == 0) finish_neg(positive);
    } else if (find_body<ChallengeOfferBody>(response->bodies) != nullptr) {
        challenge_loaded_ = true;
        ivra::log_debug(owner, L"complete_resp auth_started [challenge_loaded].");
    }
}

// On the server this does nothing at all; in the client role it only logs, as a Welcome is not
// something a client sends. The message is not looked at and no state changes.
void KyvpSessionHandler::fail_welcome(const KyvpMessage&) {
    if (!server_role_) ivra::log_info(owner, L"Unexpected notification on session handler.");
}

}  // namespace kyv::proto
