// What the protocol layers tell the outside (notification events passed to listeners) and what they ask (input and
// confirmation events passed to handlers, which answer with a response). Events are built on the raiser's stack and
// handed to the listener for the call; a listener copies what it keeps. A null listener means nothing is raised.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "runtime/bytes.h"
#include "runtime/interaction.h"

namespace kyv {

class KyvpMessage;

// ---- notification events -------------------------------------------------------------------------------------

struct KyvpAuthenticationEvent : ivra::IvraNotificationEvent {
    std::wstring host;
    std::wstring user;
    // The pass phrase used for the login, when the raiser supplies one; wiped when the event goes.
    std::optional<ivra::SecretText> secret_text;
    std::uint16_t reason = 0;  // 0, or the failure reason (Reason::authentication_failed)

    void set_secret_text(std::wstring_view text) { secret_text.emplace(text); }
};

struct KyvpConnectionEvent : ivra::IvraNotificationEvent {
    std::wstring host;
    std::uint16_t port = 0;
    std::int32_t error = 0;   // the system error number of a failed step
    std::wstring error_text;  // what the transport said of a failed step, where it said more than a number
    // The TLS cipher of a new WebSocket connection; empty for the other transports.
    std::wstring cipher_name;
    std::wstring cipher_description;

    void set_error_code(std::int32_t code) { error = code; }
};

struct KyvpHostnameResolutionEvent : ivra::IvraNotificationEvent {
    std::wstring host;
    std::uint16_t port = 0;
    std::int32_t error = 0;  // the address lookup's result
};

struct KyvpOperationEvent : ivra::IvraNotificationEvent {
    std::uint16_t opseq = 0;
    std::uint8_t optype = 0;
    std::uint16_t reason = 0;  // set for the unregistration notices
};

struct KyvpMessageEvent : ivra::IvraNotificationEvent {
    const KyvpMessage* message = nullptr;  // borrowed for the call
};

struct KyvpSessionEvent : ivra::IvraNotificationEvent {
    std::uint16_t state = 0;  // 0, or the reason a negotiation failed
    std::wstring host_key_text;
    std::wstring host_key_fingerprint;  // "SHA256:" and the fingerprint
    std::wstring cipher_text;           // the session cipher, "/" and the MAC when one is used

    void set_state(std::uint16_t code) { state = code; }
};

// ---- listeners (every slot does nothing unless overridden) ---------------------------------------------------

class KyvpAuthenticationEventListener {
  public:
    virtual ~KyvpAuthenticationEventListener() = default;
    virtual void on_auth_started(KyvpAuthenticationEvent*) {}
    virtual void on_auth_succeeded(KyvpAuthenticationEvent*) {}
    virtual void on_auth_failed(KyvpAuthenticationEvent*) {}
};

class KyvpConnectionEventListener {
  public:
    virtual ~KyvpConnectionEventListener() = default;
    virtual void on_socket_creating(KyvpConnectionEvent*) {}
    virtual void on_socket_created(KyvpConnectionEvent*) {}
    virtual void on_socket_setting_up(KyvpConnectionEvent*) {}
    virtual void on_socket_set_up(KyvpConnectionEvent*) {}
    virtual void on_connecting(KyvpConnectionEvent*) {}
    virtual void on_connected(KyvpConnectionEvent*) {}
    virtual void on_connect_failed(KyvpConnectionEvent*) {}
};

class KyvpHostnameResolutionEventListener {
  public:
    virtual ~KyvpHostnameResolutionEventListener() = default;
    virtual void on_resolving(KyvpHostnameResolutionEvent*) {}
    virtual void on_resolved(KyvpHostnameResolutionEvent*) {}
};

class KyvpOperationEventListener {
  public:
    virtual ~KyvpOperationEventListener() = default;
    virtual void on_negotiating_op_loaded(KyvpOperationEvent*) {}
    virtual void on_op_registered(KyvpOperationEvent*) {}
    virtual void on_negotiating_op_unloaded(KyvpOperationEvent*) {}
    virtual void on_op_ready(KyvpOperationEvent*) {}
    virtual void on_op_unregistered(KyvpOperationEvent*) {}
};

class KyvpMessageEventListener {
  public:
    virtual ~KyvpMessageEventListener() = default;
    virtual void on_msg_prepared(KyvpMessageEvent*) {}
    virtual void on_msg_sent(KyvpMessageEvent*) {}
    virtual void on_msg_send_failed(KyvpMessageEvent*) {}
    virtual void on_msg_read(KyvpMessageEvent*) {}
    virtual void on_msg_received(KyvpMessageEvent*) {}
};

class KyvpSessionEventListener {
  public:
    virtual ~KyvpSessionEventListener() = default;
    virtual void on_session_negotiating(KyvpSessionEvent*) {}
    virtual void on_session_established(KyvpSessionEvent*) {}
    virtual void on_session_failed(KyvpSessionEvent*) {}
};

// ---- questions and answers -----------------------------------------------------------------------------------

struct KyvpUsernameInputEvent : ivra::IvraInputEvent {
    std::wstring host;
};

struct KyvpPassphraseInputEvent : ivra::IvraInputEvent {
    std::wstring host;  // host and user are empty for a bare prompt
    std::wstring user;
    std::wstring prompt;
    std::wstring message;
};

struct KyvpKnownHostsKeyConfirmationEvent : ivra::IvraConfirmationEvent {
    std::wstring host;
    std::wstring digest_name = L"SHA256";
    std::wstring fingerprint;
    bool unknown = false;  // no entry for the host; exactly one of the two is set
    bool changed = false;  // an entry for the host with another key
};

class KyvpKnownHostsKeyConfirmationEventResponse : public ivra::IvraConfirmationEventResponse {
  public:
    explicit KyvpKnownHostsKeyConfirmationEventResponse(bool accepted) : IvraConfirmationEventResponse(accepted) {}
    static std::unique_ptr<KyvpKnownHostsKeyConfirmationEventResponse> create(bool accepted) {
        return std::make_unique<KyvpKnownHostsKeyConfirmationEventResponse>(accepted);
    }
    bool is_accepted() const noexcept { return is_yes(); }
};

class KyvpUsernameInputEventResponse : public ivra::IvraInputEventResponse {
  public:
    explicit KyvpUsernameInputEventResponse(std::wstring value) : IvraInputEventResponse(std::move(value)) {}
    static std::unique_ptr<KyvpUsernameInputEventResponse> create(std::wstring value) {
        return std::make_unique<KyvpUsernameInputEventResponse>(std::move(value));
    }
    std::wstring get_value() const { return get_input(); }
};

// The entered pass phrase is held in wiping storage, never in a plain string.
class KyvpPassphraseInputEventResponse : public ivra::IvraInputEventResponse {
  public:
    explicit KyvpPassphraseInputEventResponse(ivra::SecretText value) : value_(std::move(value)) {}
    static std::unique_ptr<KyvpPassphraseInputEventResponse> create(ivra::SecretText value) {
        return std::make_unique<KyvpPassphraseInputEventResponse>(std::move(value));
    }
    ivra::SecretText get_value() const { return value_; }

  private:
    ivra::SecretText value_;
};

// The handlers check that the event and the response are exactly of their classes.
class KyvpKnownHostsKeyConfirmationEventHandler
    : public ivra::IvraTypedEventHandler<KyvpKnownHostsKeyConfirmationEvent,
                                         KyvpKnownHostsKeyConfirmationEventResponse> {
  protected:
    KyvpKnownHostsKeyConfirmationEventHandler()
        : IvraTypedEventHandler(L"_kyv::proto::interaction::handler::KyvpKnownHostsKeyConfirmationEventHandler") {}
};

class KyvpUsernameInputEventHandler
    : public ivra::IvraTypedEventHandler<KyvpUsernameInputEvent, KyvpUsernameInputEventResponse> {
  protected:
    KyvpUsernameInputEventHandler()
        : IvraTypedEventHandler(L"_kyv::proto::interaction::handler::KyvpUsernameInputEventHandler") {}
};

class KyvpPassphraseInputEventHandler
    : public ivra::IvraTypedEventHandler<KyvpPassphraseInputEvent, KyvpPassphraseInputEventResponse> {
  protected:
    KyvpPassphraseInputEventHandler()
        : IvraTypedEventHandler(L"_kyv::proto::interaction::handler::KyvpPassphraseInputEventHandler") {}
};

// An HTTP proxy asks for credentials before it tunnels a WebSocket connection.
struct KyvpWebSocketProxyAuthenticationEvent : ivra::IvraInputEvent {
    std::wstring name;  // the proxy, "host:port"
    std::wstring realm;
};

class KyvpWebSocketProxyAuthenticationEventResponse : public ivra::IvraInputEventResponse {
  public:
    KyvpWebSocketProxyAuthenticationEventResponse(std::wstring username, ivra::SecretText password)
        : username_(std::move(username)), password_(std::move(password)) {}
    static std::unique_ptr<KyvpWebSocketProxyAuthenticationEventResponse> create(std::wstring username,
                                                                                 ivra::SecretText password) {
        return std::make_unique<KyvpWebSocketProxyAuthenticationEventResponse>(std::move(username),
                                                                               std::move(password));
    }
    // The answer has two parts: asking for a single input is a mistake of the caller.
    std::wstring get_input() const override {
        throw ivra::IvraRuntimeException(L"_kyv::proto::interaction::KyvpWebSocketProxyAuthenticationEventResponse");
    }
    const std::wstring& get_username() const noexcept { return username_; }
    const ivra::SecretText& get_password() const noexcept { return password_; }

  private:
    std::wstring username_;
    ivra::SecretText password_;
};

class KyvpWebSocketProxyAuthenticationEventHandler
    : public ivra::IvraTypedEventHandler<KyvpWebSocketProxyAuthenticationEvent,
                                         KyvpWebSocketProxyAuthenticationEventResponse> {
  protected:
    KyvpWebSocketProxyAuthenticationEventHandler()
        : IvraTypedEventHandler(L"_kyv::proto::interaction::handler::KyvpWebSocketProxyAuthenticationEventHandler") {}
};

}  // namespace kyv
