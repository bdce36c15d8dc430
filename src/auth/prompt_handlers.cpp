/*
 * Turns login questions into console prompts and wraps the answers in response objects. The user
 * name and pass-phrase handlers are shared instances without state, while the proxy handler is
 * created per use and keeps its first complete answer for later challenges. A missing answer
 * becomes either an empty name or a null response.
 */
#include "auth/prompt_handlers.h"

#include <new>

#include "auth/prompt.h"
#include "runtime/exception.h"

namespace kyv::auth {

namespace {
constexpr std::size_t answer_limit = 99;
}

KyvpUsernameInputEventDefaultHandler& KyvpUsernameInputEventDefaultHandler::instance() {
    static KyvpUsernameInputEventDefaultHandler handler;
    return handler;
}

// End of input or a stop signal becomes an empty user name here, whereas the other two handlers
// return null.
std::unique_ptr<KyvpUsernameInputEventResponse> KyvpUsernameInputEventDefaultHandler::respond(KyvpUsernameInputEvent&) {
    return KyvpUsernameInputEventResponse::create(prompt_line(L"Login as:", answer_limit).value_or(L""));
}

KyvpPassphraseInputEventDefaultHandler& KyvpPassphraseInputEventDefaultHandler::instance() {
    static KyvpPassphraseInputEventDefaultHandler handler;
    return handler;
}

// User ann on host db1 gives "ann@db1's password:", and with the prompt word PIN "ann@db1's PIN:".
// If either name is missing, both are left out and the capital form "Password:" is used.
std::wstring KyvpPassphraseInputEventDefaultHandler::prompt(const KyvpPassphraseInputEvent& e) {
    std::wstring text;
    if (!e.user.empty() && !e.host.empty()) text = e.user + L"@" + e.host + L"'s";
    if (!text.empty()) text += L' ';
    if (!e.prompt.empty())
        text += e.prompt + L":";
    else
        text += text.empty() ? L"Password:" : L"password:";
    return e.message.empty() ? text : e.message + L"\n" + text;
}

std::unique_ptr<KyvpPassphraseInputEventResponse> KyvpPassphraseInputEventDefaultHandler::respond(
    KyvpPassphraseInputEvent& event) {
    // End of input or a stop signal gives no response, which counts as no.
    auto answer = prompt_secret(prompt(event), answer_limit);
    // Null and empty differ: without a terminal prompt_secret gives an empty secret, which still
    // makes a response.
    if (!answer) return nullptr;
    return KyvpPassphraseInputEventResponse::create(std::move(*answer));
}

std::unique_ptr<KyvpWebSocketProxyAuthenticationEventHandler>
KyvpWebSocketProxyAuthenticationEventDefaultHandler::create() {
    try {
        return std::make_unique<KyvpWebSocketProxyAuthenticationEventDefaultHandler>();
    } catch (const std::bad_alloc& e) {
        // The owner text is the one this class has always reported, spelling included.
        throw ivra::IvraStdException(
            L"_kyv::proto::interaction::handler::KyvpWebSocketProxyAuthenticationEventDeafultHandler", e);
    }
}

std::wstring KyvpWebSocketProxyAuthenticationEventDefaultHandler::prompt(
    const KyvpWebSocketProxyAuthenticationEvent& e) {
    std::wstring text = L"Login as for an HTTP proxy";
    if (!e.name.empty()) text += L" (" + e.name + L")";
    if (!e.realm.empty()) text += L" of " + e.realm;
    return text + L":";
}

std::unique_ptr<KyvpWebSocketProxyAuthenticationEventResponse>
KyvpWebSocketProxyAuthenticationEventDefaultHandler::respond(KyvpWebSocketProxyAuthenticationEvent& event) {
    if (!cached_) {
        // End of input or a stop signal at either question gives no response: the proxy gets no credentials.
        std::optional<std::wstring> user = prompt_line(prompt(event), answer_limit);
        if (!user) return nullptr;
        std::optional<ivra::SecretText> password = prompt_secret(L"Password for the proxy:", answer_limit);
        if (!password) return nullptr;
        // Stored after both answers are in, so giving up at the password makes the next challenge
        // ask for the user name again.
        cached_ = KyvpWebSocketProxyAuthenticationEventResponse::create(std::move(*user), std::move(*password));
    }
    return KyvpWebSocketProxyAuthenticationEventResponse::create(cached_->get_username(), cached_->get_password());
}

}  // namespace kyv::auth
