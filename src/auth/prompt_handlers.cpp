#include "auth/prompt_handlers.h"

#include "auth/prompt.h"

namespace kyv::auth {

namespace {
constexpr std::size_t answer_limit = 99;
}

KyvpUsernameInputEventDefaultHandler& KyvpUsernameInputEventDefaultHandler::instance() {
    static KyvpUsernameInputEventDefaultHandler handler;
    return handler;
}

std::unique_ptr<KyvpUsernameInputEventResponse> KyvpUsernameInputEventDefaultHandler::respond(KyvpUsernameInputEvent&) {
    return KyvpUsernameInputEventResponse::create(prompt_line(L"Login as:", answer_limit).value_or(L""));
}

KyvpPassphraseInputEventDefaultHandler& KyvpPassphraseInputEventDefaultHandler::instance() {
    static KyvpPassphraseInputEventDefaultHandler handler;
    return handler;
}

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
    return KyvpPassphraseInputEventResponse::create(
        prompt_secret(prompt(event), answer_limit).value_or(ivra::SecretText{}));
}

}  // namespace kyv::auth
