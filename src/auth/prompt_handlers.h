// The console answerers of the login questions: "Login as:" for the user name, and the pass-phrase prompt
//   USER@HOST's password:      (or "USER@HOST's WORD:" with a prompt word, "Password:" alone without user and host)
// read with echo off. Answers are at most 99 characters; the rest of a longer line is discarded.
#pragma once

#include "base/interaction_events.h"

namespace kyv::auth {

class KyvpUsernameInputEventDefaultHandler final : public KyvpUsernameInputEventHandler {
  public:
    static KyvpUsernameInputEventDefaultHandler& instance();
    std::unique_ptr<KyvpUsernameInputEventResponse> respond(KyvpUsernameInputEvent& event) override;
};

class KyvpPassphraseInputEventDefaultHandler final : public KyvpPassphraseInputEventHandler {
  public:
    static KyvpPassphraseInputEventDefaultHandler& instance();
    std::unique_ptr<KyvpPassphraseInputEventResponse> respond(KyvpPassphraseInputEvent& event) override;
    static std::wstring prompt(const KyvpPassphraseInputEvent& event);
};

// The HTTP proxy's user name and password for a WebSocket connection: asked once, then every later challenge of the
// same connection attempt is answered from the first answer. The node makes one per session creation.
class KyvpWebSocketProxyAuthenticationEventDefaultHandler final : public KyvpWebSocketProxyAuthenticationEventHandler {
  public:
    // A new handler; a failed allocation is an IvraStdException.
    static std::unique_ptr<KyvpWebSocketProxyAuthenticationEventHandler> create();
    std::unique_ptr<KyvpWebSocketProxyAuthenticationEventResponse> respond(
        KyvpWebSocketProxyAuthenticationEvent& event) override;
    static std::wstring prompt(const KyvpWebSocketProxyAuthenticationEvent& event);

  private:
    std::unique_ptr<KyvpWebSocketProxyAuthenticationEventResponse> cached_;
};

}  // namespace kyv::auth
