// The driver's side of the session negotiation. Around each negotiation message the session calls the interceptor,
// which adds the client's application attributes to the hello, lowers the protocol version the hello announces to
// the lowest one that offers every feature still wanted, decides whether SSH-agent keys may be used, fixes the user
// name after the welcome (asking for one when none is configured) and hands the node's credentials to the session,
// creates the string converter of the session, and takes the peer's application attributes.
//
// The session layer implements KyvdNegotiationSession, the little the interceptor needs of the session, its
// messages and its handlers. Every hook runs on the thread that negotiates the session.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/protocol_version.h"
#include "base/string_converter.h"
#include "driver/node_properties.h"
#include "proto/struct/environment_modifier.h"
#include "proto/struct/session_bodies.h"
#include "runtime/bytes.h"

namespace kyv {

// One application attribute: a 1-byte id and a text or an unsigned number of 8, 16, 32 or 64 bits. In a message
// the text travels in the transfer encoding.
struct KyvdAppAttribute {
    using Value = std::variant<std::wstring, std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t>;
    std::uint8_t id = 0;
    Value value;
};
// An attribute as a message carries it; std::monostate stands for a body of no known value type.
struct KyvdWireAppAttribute {
    using Value = std::variant<std::monostate, ivra::Bytes, std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t>;
    std::uint8_t id = 0;
    Value value;
};

// A negotiation message as the hooks see it: what it is, and its 32-bit type word for the log.
struct KyvdNegotiationMessage {
    enum class Kind { welcome, hello, request, response, other };
    Kind kind = Kind::other;
    std::uint32_t type_word = 0;
    // Bits 24-30 when bit 31 is set, else 0.
    std::uint32_t log_kind() const noexcept { return (type_word & 0x80000000u) ? (type_word >> 24) & 0x7F : 0; }
};

class KyvdNegotiationSession {
  public:
    virtual ~KyvdNegotiationSession() = default;

    // The transfer code page, non-zero once negotiated.
    virtual std::uint16_t transfer_code_page() const = 0;
    // Whether the session holds an initialised and fixed set of environment modifiers (a library caller fills it).
    virtual bool has_env_modifiers() const = 0;
    // The set's modifiers from its start, and whether it asks for a response; only once has_env_modifiers.
    virtual std::vector<proto::EnvironmentVariableModifier> env_modifiers() = 0;
    virtual bool env_modifiers_response_requested() const = 0;
    // Client: one record into the hello's session properties.
    virtual void add_env_modifier_to_message(const proto::EnvironmentModifierRecord& record) = 0;
    // Serving side: the hello's records, and the session's set filled with the modifiers they name.
    virtual std::vector<proto::EnvironmentModifierRecord> received_env_modifiers() const = 0;
    virtual void load_env_modifiers(const std::vector<proto::EnvironmentVariableModifier>& modifiers) = 0;
    // Serving side: the user name of the hello in its transfer form, when it carries one.
    virtual std::optional<ivra::Bytes> user_name_transfer_form() const = 0;
    virtual void set_user_name_from_peer(const std::wstring& name) = 0;

    // The peer's protocol version byte, as far as it is known.
    virtual std::uint8_t peer_version() const = 0;
    virtual bool authentication_required() const = 0;
    virtual std::wstring host() const = 0;
    // The hello about to be sent.
    virtual std::uint8_t hello_version() const = 0;
    virtual void rewrite_hello_version(std::uint8_t version) = 0;
    virtual void announce_version_in_hello_extension(std::uint8_t version) = 0;
    virtual std::vector<KyvdAppAttribute> local_app_attributes() const = 0;
    virtual void add_app_attribute_to_message(const KyvdWireAppAttribute& attribute) = 0;
    // The attributes of the hello or response just received.
    virtual std::vector<KyvdWireAppAttribute> received_app_attributes() const = 0;
    // Adds one peer attribute; `replace` lets it replace an existing one. A second text with one id:
    // IvraIllegalStateException.
    virtual void add_peer_app_attribute(std::uint8_t id, const KyvdAppAttribute::Value& value, bool replace) = 0;

    virtual void set_feature_27_supported(bool supported) = 0;
    virtual void set_key_agent_auth(bool on) = 0;
    virtual void set_ident_bound_agent(bool on) = 0;

    // Tells the authentication listener, when there is one, that the session to `host` is about to authenticate.
    virtual void notify_auth_started(const std::wstring& host) { (void)host; }
    // Asks the user for a name; none without an answer.
    virtual std::optional<std::wstring> ask_user_name(const std::wstring& host) = 0;
    virtual void set_user_name(const std::wstring& name, const ivra::Bytes& transfer_form) = 0;
    virtual void set_credentials(const ivra::SecretText& password, const std::wstring& identity_search_dir,
                                 const std::vector<std::wstring>& identity_files, const std::wstring& ident_select) = 0;
    // Hands the converter to the operation handler and the session handler, which use it and do not own it.
    virtual void attach_string_converter(const KyvdStringConverter& converter) = 0;
    // A notice on standard error.
    virtual void print_error_notice(std::wstring_view text) = 0;
};

class KyvdSessionNegotiationIntercepter {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::_session::KyvdSessionNegotiationIntercepter";

    // Keeps a copy of the node's settings; `local_copy` says that both ends run in this process, where no agent is
    // asked.
    KyvdSessionNegotiationIntercepter(KyvdNegotiationSession& session, const KyvnInitiatorProperties& node,
                                      bool local_copy);
    virtual ~KyvdSessionNegotiationIntercepter();

    // The session's hooks around each message; `message` is null when there is none. `step` is the session's code
    // for the place in the negotiation: the client acts at next-message 1 (the hello), notified 1 (the welcome)
    // and 4 (the first response); the serving side at next-message 2 (its response) and notified 2 (the hello).
    void on_next_msg(std::uint32_t step, const KyvdNegotiationMessage* message, bool op_param_exchange);
    void on_notified(std::uint32_t step, const KyvdNegotiationMessage* message, bool op_param_exchange);
    void on_complete(std::uint32_t step, const KyvdNegotiationMessage* message, bool op_param_exchange);
    void on_completed(std::uint32_t step, const KyvdNegotiationMessage* message, bool op_param_exchange);
    void on_fail(std::uint32_t step, const KyvdNegotiationMessage* message, bool op_param_exchange);
    void on_failed(std::uint32_t step, const KyvdNegotiationMessage* message, bool op_param_exchange);
    void on_notify(std::uint32_t step, const KyvdNegotiationMessage* message, bool op_param_exchange);

    // Adds `feature` to `unsupported` unless `version` offers it; true when it was added.
    static bool add_feature_unsupported(FeatureSet& unsupported, Feature feature, std::uint8_t version);
    void load_sconv(std::uint16_t code_page);
    const KyvdStringConverter* string_converter() const noexcept { return converter_.get(); }

    // Client, the hello after the welcome.
    void on_next_msg_after_welcome_setup_app_attrs();
    void on_next_msg_after_welcome_setup_env_modifiers();
    // The agent decision and the version the hello announces. `name` labels the log lines.
    void on_next_msg_after_welcome_override_proto_ver(std::wstring_view name, FeatureSet& unsupported);
    // Client, the welcome received: the user name and the credentials.
    void on_notified_after_welcome();
    // Serving side: the user name of the hello, then its attributes.
    void on_notified_after_hello();
    void on_notified_after_hello_load_env_modifiers();
    // Serving side: the local attributes into the response to a hello.
    void on_next_msg_after_hello_setup_app_attrs();
    // The peer's attributes from a hello or a response. Ids 2 to 63 are refused (IvraIllegalArgumentException);
    // a text may replace id 1.
    void load_peer_app_attrs();

  protected:
    // The subclass's step before the hello leaves: its own unsupported features, then the base step. Nothing here.
    virtual void on_next_msg_after_welcome_override_proto_ver(const KyvdNegotiationMessage&) {}

  private:
    void send_app_attrs(std::wstring_view name);
    void log_hook(std::wstring_view format, std::uint32_t step, const KyvdNegotiationMessage* message,
                  bool op_param_exchange, std::source_location where = std::source_location::current()) const;

    KyvdNegotiationSession& session_;
    KyvnInitiatorProperties node_;
    bool local_copy_;
    std::wstring host_charset_;
    std::unique_ptr<KyvdStringConverter> converter_;
};

}  // namespace kyv
