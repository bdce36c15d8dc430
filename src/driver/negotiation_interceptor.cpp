/*
 * Reacts to the messages of a session negotiation: the hooks take a step number and a message
 * kind, pick the work for that point and pass the results to the session object. On the client,
 * the welcome fixes the user name and credentials, and the next hello gets attributes, environment
 * modifiers and possibly a lower protocol version. On the serving side, the hello is unpacked and
 * the response gets the local attributes. The string converter links these steps: on_notified
 * creates it at steps 1 and 2, later work reuses it, and text handling reached without one throws.
 */
#include "driver/negotiation_interceptor.h"

#include "agent/ssh_agent.h"
#include "base/exception.h"
#include "base/system.h"
#include "platform/signals.h"
#include "runtime/exception.h"
#include "runtime/log.h"

namespace kyv {

namespace {
constexpr std::wstring_view owner = KyvdSessionNegotiationIntercepter::class_name;

// The defaults mean that no usable agent was found. A working agent may still hold no keys, so
// callers have to test both fields.
struct AgentState {
    bool working = false;
    std::uint32_t keys = 0;
};

// Turns a missing answer and a thrown exception alike into the default state, so a failing agent
// turns key authentication off instead of ending the negotiation.
AgentState query_agent() {
    try {
        const auto identities = agent::agent_list_identities();
        if (!identities) {
            return {};
        }
        // An empty list counts as working with 0 keys, which the log can then tell apart from an
        // agent that did not answer.
        return {true, static_cast<std::uint32_t>(identities->size())};
    } catch (...) {
        return {};
    }
}
}  // namespace

// The session is held by reference and must outlive this object, while the node settings are
// copied. The host charset is read once here and serves all converters created later by
// load_sconv.
KyvdSessionNegotiationIntercepter::KyvdSessionNegotiationIntercepter(KyvdNegotiationSession& session,
                                                                     const KyvnInitiatorProperties& node,
                                                                     bool local_copy)
    : session_(session), node_(node), local_copy_(local_copy), host_charset_(KyvSystem::get_charset()) {}

KyvdSessionNegotiationIntercepter::~KyvdSessionNegotiationIntercepter() {
    // Empties the password in this object's own copy of the settings; the caller's node is not
    // touched.
    node_.credentials.password.clear();
}

// The result depends on the version alone: a feature that is already in the set still gives true,
// because the outcome of the insertion is not looked at.
bool KyvdSessionNegotiationIntercepter::add_feature_unsupported(FeatureSet& unsupported, Feature feature,
                                                                std::uint8_t version) {
    ivra::log_debug(owner,
                    L"add_feature_unsupported or_introduced_in_newer_branch=%d, feature=0x%08X, version=0x%02X ...", 1,
                    static_cast<unsigned>(feature), unsigned{version});
    if (is_feature_supported(feature, version)) {
        ivra::log_debug(owner, L"add_feature_unsupported skipped [supported=%d, not_introduced_in_newer_branch=%d].", 1,
                        1);
        return false;
    }
    unsupported.insert(static_cast<std::int32_t>(feature));
    ivra::log_debug(owner, L"add_feature_unsupported done (not_supported=%d, introduced_in_newer_branch=%d).", 1, 0);
    return true;
}

void KyvdSessionNegotiationIntercepter::load_sconv(std::uint16_t code_page) {
    ivra::log_debug(owner, L"load_sconv ...");
    // The assignment destroys any earlier converter. The handlers keep using the one they were
    // given without owning it, so the new one must be attached right after, before any further
    // text is converted.
    converter_ = std::make_unique<KyvdStringConverter>(host_charset_, code_page);
    session_.attach_string_converter(*converter_);
    ivra::log_debug(owner, L"load_sconv done.");
}

// The default argument for `where` is evaluated at the call, so the log line points at the hook
// that called and not at this helper. A null message is logged with kind 0.
void KyvdSessionNegotiationIntercepter::log_hook(std::wstring_view format, std::uint32_t step,
                                                 const KyvdNegotiationMessage* message, bool op_param_exchange,
                                                 std::source_location where) const {
    ivra::log_debug(owner, ivra::LogFormat(format, where), step, message ? message->log_kind() : 0u,
                    static_cast<int>(static_cast<std::uint8_t>(op_param_exchange)));
}

void KyvdSessionNegotiationIntercepter::on_next_msg(std::uint32_t step, const KyvdNegotiationMessage* message,
                                                    bool op_param_exchange) {
    // Without a message there is nothing to fill, so even the closing log line is left out.
    if (message == nullptr) {
        return;
    }
    // The attributes and modifiers go in only when the outgoing message is a hello, but the
    // version step below runs for whatever message comes at step 1.
    if (step == 1) {
        ivra::log_debug(owner, L"on_next_msg_after_welcome ...");
        if (message->kind == KyvdNegotiationMessage::Kind::hello) {
            on_next_msg_after_welcome_setup_app_attrs();
            on_next_msg_after_welcome_setup_env_modifiers();
        } else {
            ivra::log_debug(owner, L"on_next_msg_after_welcome_setup_app_attrs skipped [not_hello_msg].");
        }
        // Picks the virtual overload by its argument type. The base version does nothing; a
        // subclass collects its unsupported features there and then calls the overload that takes
        // a FeatureSet.
        on_next_msg_after_welcome_override_proto_ver(*message);
        ivra::log_debug(owner, L"on_next_msg_after_welcome done.");
    } else if (step == 2) {
        if (message->kind == KyvdNegotiationMessage::Kind::response) {
            on_next_msg_after_hello_setup_app_attrs();
        } else {
            ivra::log_debug(owner, L"on_next_msg_after_hello_setup_app_attrs skipped [not_resp_msg].");
        }
    }
    log_hook(L"on_next_msg %d, msg=%u, op_param_exchange=%d.", step, message, op_param_exchange);
}

void KyvdSessionNegotiationIntercepter::on_notified(std::uint32_t step, const KyvdNegotiationMessage* message,
                                                    bool op_param_exchange) {
    // The converter has to exist before the dispatch below, since the welcome and hello handlers
    // convert text. A code page of 0 leaves converter_ as it was. Step 4 does not reload, so the
    // client reads the response with the converter made at step 1.
    const auto code_page = session_.transfer_code_page();
    if (code_page != 0 && (step == 1 || step == 2)) {
        load_sconv(code_page);
    }
    // A null message becomes `other`, so steps 2 and 4 take their skip branches without reading
    // through the pointer.
    const auto kind = message ? message->kind : KyvdNegotiationMessage::Kind::other;
    if (step == 1) {
        // A missing welcome is an error, unlike a missing message at steps 2 and 4, which is
        // merely logged as skipped.
        if (message == nullptr) {
            ivra::log_debug(owner, L"on_notified_after_welcome aborted [null_ptr_exception].");
            throw ivra::IvraNullPointerException(std::wstring(owner), L"No message is given.");
        }
        if (kind == KyvdNegotiationMessage::Kind::welcome) {
            on_notified_after_welcome();
        } else {
            ivra::log_debug(owner, L"on_notified_after_welcome skipped [not_welcome].");
        }
    } else if (step == 2) {
        if (kind == KyvdNegotiationMessage::Kind::hello) {
            on_notified_after_hello();
        } else {
            ivra::log_debug(owner, L"on_notified_after_hello aborted [not_hello].");
        }
    } else if (step == 4) {
        if (kind == KyvdNegotiationMessage::Kind::response) {
            ivra::log_debug(owner, L"on_notified_after_resp_load_app_attrs ...");
            load_peer_app_attrs();
            ivra::log_debug(owner, L"on_notified_after_resp_load_app_attrs done.");
        } else {
            ivra::log_debug(owner, L"on_notified_after_resp_load_app_attrs skipped [not_resp].");
        }
    }
    if (message != nullptr) {
        log_hook(L"on_notified %d, msg=%u, op_param_exchange=%d.", step, message, op_param_exchange);
    }
}

// From here to on_notify the hooks change no state: they write a log line when there is a message
// and do nothing on null.
void KyvdSessionNegotiationIntercepter::on_complete(std::uint32_t step, const KyvdNegotiationMessage* message,
                                                    bool op_param_exchange) {
    if (message) log_hook(L"on_complete %d, msg=%u, op_param_exchange=%d.", step, message, op_param_exchange);
}
void KyvdSessionNegotiationIntercepter::on_completed(std::uint32_t step, const KyvdNegotiationMessage* message,
                                                     bool op_param_exchange) {
    if (message) log_hook(L"on_completed %d, msg=%u, op_param_exchange=%d.", step, message, op_param_exchange);
}
void KyvdSessionNegotiationIntercepter::on_fail(std::uint32_t step, const KyvdNegotiationMessage* message,
                                                bool op_param_exchange) {
    if (message) log_hook(L"on_fail %d, msg=%u, op_param_exchange=%d.", step, message, op_param_exchange);
}
void KyvdSessionNegotiationIntercepter::on_failed(std::uint32_t step, const KyvdNegotiationMessage* message,
                                                  bool op_param_exchange) {
    if (message) log_hook(L"on_failed %d, msg=%u, op_param_exchange=%d.", step, message, op_param_exchange);
}
void KyvdSessionNegotiationIntercepter::on_notify(std::uint32_t step, const KyvdNegotiationMessage* message,
                                                  bool op_param_exchange) {
    if (message) log_hook(L"on_notify %d, msg=%u, op_param_exchange=%d.", step, message, op_param_exchange);
}

void KyvdSessionNegotiationIntercepter::on_next_msg_after_welcome_setup_app_attrs() {
    send_app_attrs(L"on_next_msg_after_welcome_setup_app_attrs");
}

void KyvdSessionNegotiationIntercepter::on_next_msg_after_hello_setup_app_attrs() {
    send_app_attrs(L"on_next_msg_after_hello_setup_app_attrs");
}

// Shared by the client's hello and the serving side's response; `name` is the caller's label for
// the log lines. The peer's version decides whether anything is sent.
void KyvdSessionNegotiationIntercepter::send_app_attrs(std::wstring_view name) {
    ivra::log_debug(owner, L"%ls ...", name);
    const auto attributes = session_.local_app_attributes();
    if (!is_feature_supported(Feature::application_attributes, session_.peer_version())) {
        // The list was read before the version check so that the notice appears only when
        // attributes are really being dropped.
        if (!attributes.empty()) {
            ivra::log_info(
                owner, L"Sending application attributes will be omitted due to protocol version being incompatible.");
        }
        ivra::log_debug(owner, L"%ls skipped [not_supported].", name);
        return;
    }
    // Checked before the loop, so a peer that supports attributes requires a converter even if the
    // list is empty or holds numbers alone.
    if (!converter_) {
        throw ivra::IvraIllegalStateException(std::wstring(owner), L"No string converter is loaded.");
    }
    for (const auto& attribute : attributes) {
        KyvdWireAppAttribute wire{.id = attribute.id};
        std::visit(
            [&](const auto& value) {
                using T = std::decay_t<decltype(value)>;
                // Text becomes bytes in the transfer encoding. A number keeps its exact type, so a
                // 16-bit value stays the 16-bit alternative of the wire variant and is not
                // widened.
                if constexpr (std::is_same_v<T, std::wstring>) {
                    wire.value = converter_->encode_for_transfer(value);
                } else {
                    wire.value = value;
                }
            },
            attribute.value);
        session_.add_app_attribute_to_message(wire);
    }
    ivra::log_debug(owner, L"%ls done.", name);
}

void KyvdSessionNegotiationIntercepter::on_next_msg_after_welcome_setup_env_modifiers() {
    constexpr std::wstring_view name = L"on_next_msg_after_welcome_setup_env_modifiers";
    ivra::log_debug(owner, L"%ls ...", name);
    // Must come first, because env_modifiers and env_modifiers_response_requested may be called
    // only once the session holds a set.
    if (!session_.has_env_modifiers()) {
        ivra::log_debug(owner, L"%ls skipped [no_available_env_val_found].", name);
        return;
    }
    if (!is_feature_supported(Feature::environment_modifiers, session_.peer_version())) {
        ivra::log_debug(owner, L"%ls skipped [not_supported].", name);
        return;
    }
    if (!converter_) throw ivra::IvraIllegalStateException(std::wstring(owner), L"No string converter is loaded.");
    const auto modifiers = session_.env_modifiers();
    // The wish for a response belongs to the whole set, so its flag is repeated in all the
    // records.
    const bool response = session_.env_modifiers_response_requested();
    for (std::size_t i = 0; i < modifiers.size(); ++i) {
        const auto& m = modifiers[i];
        proto::EnvironmentModifierRecord record;
        record.set_command(m.command);
        // The last record is marked by position. With two modifiers, a response requested and only
        // the second overwriting, the first carries the response flag alone and the second carries
        // overwrite, response and last. An empty set sends no record and so no last flag.
        record.flags =
            static_cast<std::uint8_t>((m.overwrite ? proto::EnvironmentModifierRecord::flag_overwrite : 0) |
                                      (response ? proto::EnvironmentModifierRecord::flag_response : 0) |
                                      (i + 1 == modifiers.size() ? proto::EnvironmentModifierRecord::flag_last : 0));
        record.name = converter_->encode_for_transfer(m.name);
        record.value = converter_->encode_for_transfer(m.value);
        record.error_code = m.error_code;
        session_.add_env_modifier_to_message(record);
    }
    ivra::log_debug(owner, L"%ls done.", name);
}

// Reverses the client's record building, but reads back just the overwrite flag; the response and
// last flags are not passed on to the session.
void KyvdSessionNegotiationIntercepter::on_notified_after_hello_load_env_modifiers() {
    ivra::log_debug(owner, L"on_notified_after_hello_load_env_modifiers ...");
    std::vector<proto::EnvironmentVariableModifier> modifiers;
    for (const auto& record : session_.received_env_modifiers()) {
        // Tested inside the loop, so a hello without records needs no converter here.
        if (!converter_) throw ivra::IvraIllegalStateException(std::wstring(owner), L"No string converter is loaded.");
        // Empty names and values bypass the converter and become empty strings directly.
        modifiers.push_back(
            {.command = record.command,
             .overwrite = (record.flags & proto::EnvironmentModifierRecord::flag_overwrite) != 0,
             .name = record.name.empty() ? std::wstring() : converter_->decode_from_transfer(record.name),
             .value = record.value.empty() ? std::wstring() : converter_->decode_from_transfer(record.value),
             .error_code = record.error_code});
    }
    // Called after all records are decoded, so an exception in the loop leaves the session's set
    // alone. With no records the session is given an empty list.
    session_.load_env_modifiers(modifiers);
    ivra::log_debug(owner, L"on_notified_after_hello_load_env_modifiers done.");
}

void KyvdSessionNegotiationIntercepter::on_notified_after_hello() {
    ivra::log_debug(owner, L"on_notified_after_hello ...");
    // The peer's name is taken when authentication is required and the hello carries one;
    // otherwise the session's user name is not set here.
    if (session_.authentication_required()) {
        if (const auto transfer_form = session_.user_name_transfer_form()) {
            if (!converter_) {
                throw ivra::IvraIllegalStateException(std::wstring(owner), L"No string converter is loaded.");
            }
            session_.set_user_name_from_peer(converter_->decode_from_transfer(*transfer_form));
        }
    }
    ivra::log_debug(owner, L"on_notified_after_hello_load_app_attrs ...");
    // Throws when no converter is loaded, even where authentication is off, so a hello handled at
    // this point needs a negotiated code page. The environment modifiers are then not reached.
    load_peer_app_attrs();
    ivra::log_debug(owner, L"on_notified_after_hello_load_app_attrs done.");
    on_notified_after_hello_load_env_modifiers();
    ivra::log_debug(owner, L"on_notified_after_hello done.");
}

// First settles the agent questions and records them in the session, then looks for the lowest
// version that still offers the features not listed in `unsupported`. The caller's set is changed
// on the way: agent features that will not be used are added to it.
void KyvdSessionNegotiationIntercepter::on_next_msg_after_welcome_override_proto_ver(std::wstring_view name,
                                                                                     FeatureSet& unsupported) {
    ivra::log_debug(owner, L"on_next_msg_after_welcome_override_proto_ver ...");
    const auto peer = session_.peer_version();
    const bool capability = is_feature_supported(Feature::agent_capability, peer);
    session_.set_feature_27_supported(capability);
    if (!capability) {
        // Listing the capability as unsupported keeps it out of the version search below, where a
        // feature the peer lacks could otherwise hold the version up.
        unsupported.insert(static_cast<std::int32_t>(Feature::agent_capability));
    }
    // The agent is asked in any case, so that the log tells whether it works; its keys are used only when the
    // application wants them, and never for a copy inside this process, which has no login.
    const AgentState agent = query_agent();
    // A stop signal ends the wait for the agent; the run then ends too, rather than log in without it.
    if (const int signal = ivra::platform::stop_signal(); signal == 2 || signal == 15) {
        // 2 and 15 are the POSIX numbers of SIGINT and SIGTERM. Both key agent settings are made
        // further down, so the session has not received them when this throws.
        throw KyvpException(std::wstring(owner), Reason::application_aborted);
    }
    const bool wanted = node_.credentials.key_agent_auth && !local_copy_;
    const bool server = is_feature_supported(Feature::agent_authentication, peer);
    // All four conditions must hold. An agent that works but has 0 keys gives false even when the
    // application asks for it and the server supports it.
    const bool agent_auth = wanted && agent.working && agent.keys != 0 && server;
    session_.set_key_agent_auth(agent_auth);
    // Depends on the final decision and not on the setting alone, so an identity-bound agent is
    // never switched on without agent authentication.
    const bool ident_bound = node_.credentials.ident_bound_agent && agent_auth;
    session_.set_ident_bound_agent(ident_bound);
    ivra::log_debug(owner,
                    L"%ls::no_modify_proto_ver ssh_key_agent_auth=%d[app=%d, working=%d(keys=%u), server=%d], "
                    L"ident-bound-agent=%d[app=%d]",
                    name, agent_auth, node_.credentials.key_agent_auth, agent.working, agent.keys, server, ident_bound,
                    node_.credentials.ident_bound_agent);
    if (!agent_auth) {
        // Agent authentication that will not be used, for whatever reason, must not force a newer
        // version, so it leaves the search as well.
        unsupported.insert(static_cast<std::int32_t>(Feature::agent_authentication));
        // With these three conditions true, the server's support is the only one that can have
        // failed. The user is told in that case alone, not when the agent is absent or has no
        // keys.
        if (wanted && agent.working && agent.keys != 0) {
            constexpr std::wstring_view notice =
                L"SSH key agent feature will be disabled since the server dose not support it.";
            session_.print_error_notice(notice);
            ivra::log_info(owner, L"%ls", notice);
        }
    }
    // The return comes after the agent decision on purpose of order: the session has its settings
    // by now, and only the lowering of the version is skipped.
    if (node_.no_earlier_server_compat) {
        ivra::log_debug(owner, L"%ls::no_modify_proto_ver no_earlier_serv_compat", name);
        ivra::log_debug(owner, L"on_next_msg_after_welcome_override_proto_ver done (no_need_for_backward_compat).");
        return;
    }
    const std::uint8_t version = session_.hello_version();
    ivra::log_debug(owner, L"%ls::modify_proto_ver default=%u.%u", name, proto_ver_major(version),
                    proto_ver_minor(version));
    // Starts from all known features and removes the unsupported ones, so a feature added to
    // all_features counts as wanted until something lists it as unsupported.
    FeatureSet wanted_features;
    for (const auto feature : all_features()) {
        if (!unsupported.contains(feature)) {
            wanted_features.insert(feature);
        }
    }
    // If no version offers the whole set, the hello's own version is used as the result, which the
    // comparison below treats as no change.
    const auto found = lowest_version_offering(wanted_features).value_or(version);
    // The version is only ever lowered. An equal or newer result leaves the hello as it is.
    if (found < version) {
        // A peer that knows the modified-version feature gets the lower version in the hello
        // extension. For others the version of the hello itself is rewritten, since they would not
        // look for the extension.
        if (is_feature_supported(Feature::modified_protocol_version, peer)) {
            session_.announce_version_in_hello_extension(found);
            ivra::log_debug(owner, L"%ls::send_modified_proto_ver %u.%u, via_hello_ext", name, proto_ver_major(found),
                            proto_ver_minor(found));
        } else {
            session_.rewrite_hello_version(found);
            ivra::log_debug(owner, L"%ls::send_modified_proto_ver %u.%u", name, proto_ver_major(found),
                            proto_ver_minor(found));
        }
        ivra::log_debug(owner, L"on_next_msg_after_welcome_override_proto_ver done.");
        return;
    }
    ivra::log_debug(owner, L"%ls::no_modify_proto_ver %u.%u, identical_or_more", name, proto_ver_major(version),
                    proto_ver_minor(version));
    ivra::log_debug(owner, L"on_next_msg_after_welcome_override_proto_ver done (ident or newer).");
}

void KyvdSessionNegotiationIntercepter::on_notified_after_welcome() {
    ivra::log_debug(owner, L"on_notified_after_welcome ...");
    // Stands before the converter test, so a session without authentication can pass the welcome
    // with no code page negotiated.
    if (!session_.authentication_required()) {
        ivra::log_debug(owner, L"on_notified_after_welcome skipped [auth_not_required].");
        return;
    }
    if (!converter_) {
        throw ivra::IvraIllegalStateException(std::wstring(owner), L"No string converter is loaded.");
    }
    // The listener is told before the user may be asked for a name, so it hears of the session
    // before any prompt.
    session_.notify_auth_started(session_.host());
    std::wstring user = node_.credentials.user_name;
    if (user.empty()) {
        // No answer is not an error: the name stays empty, the fact is logged, and the empty name
        // is set in the session. The configured settings are not changed by an answer.
        if (auto answer = session_.ask_user_name(session_.host())) {
            user = std::move(*answer);
        } else {
            ivra::log_info(L"_kyv::proto::KyvpSessionProperties", L"The response of entering user name was not found.");
        }
    }
    // The session receives the name in both forms, as host text and as transfer bytes, made from
    // the same string so that they agree.
    session_.set_user_name(user, converter_->encode_for_transfer(user));
    const auto& c = node_.credentials;
    session_.set_credentials(c.password, c.identity_search_dir, c.identity_files, c.ident_select);
    ivra::log_debug(owner, L"on_notified_after_welcome done.");
}

void KyvdSessionNegotiationIntercepter::load_peer_app_attrs() {
    if (!converter_) {
        throw ivra::IvraIllegalStateException(std::wstring(owner), L"No string converter is loaded.");
    }
    for (const auto& wire : session_.received_app_attributes()) {
        // Ends the whole loop, not just this attribute: those before it have already been added,
        // and those after it are dropped without being examined.
        if (std::holds_alternative<std::monostate>(wire.value)) {
            ivra::log_warning(owner,
                              L"Unknown type of attribute is detected. Skipping adding application attributes ...");
            break;
        }
        KyvdAppAttribute::Value value;
        bool text = false;
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                // This branch is there because std::visit needs code for all alternatives; the
                // test above has already ended the loop for such a value.
                if constexpr (std::is_same_v<T, std::monostate>) {
                } else if constexpr (std::is_same_v<T, ivra::Bytes>) {
                    value = converter_->decode_from_transfer(v);
                    text = true;
                } else {
                    value = v;
                }
            },
            wire.value);
        // Ids from 64 up are accepted with any known value type, and id 1 only as text. So id 64
        // with a number passes, while id 1 with a number, id 0 and id 63 throw. Attributes added
        // before the throw stay in the session.
        if (wire.id >= 64 || (text && wire.id == 1)) {
            // Replacement is allowed for the text with id 1 alone; a text with id 64 is added with
            // `replace` false, so a second one with that id is refused by the session.
            session_.add_peer_app_attribute(wire.id, value, text && wire.id == 1);
        } else {
            throw ivra::IvraIllegalArgumentException(L"_kyv::proto::KyvpApplicationAttributes",
                                                     L"The attribute id is reserved.");
        }
    }
}

}  // namespace kyv
