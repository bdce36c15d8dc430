// The console questions through a real pseudo-terminal: the child answers the event with the terminal as its
// console; the parent types and reads what the terminal shows. Each test runs in a process of its own (CTest), so
// no other thread holds a lock across the fork.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "auth/known_hosts.h"
#include "auth/prompt_handlers.h"
#include "auth/terminal_session.h"
#include "runtime/text.h"

using namespace kyv;
using kyv::test::on_terminal;
using kyv::test::TerminalSession;

TEST(Prompt, PasswordIsReadWithoutEchoAndCutAt99) {
    // Longer than the limit, so the answer shows where the cut falls: 120 typed, 99 returned and
    // 21 dropped without an error.
    const std::string secret(120, 'p');
    TerminalSession s = on_terminal(
        [] {
            // This runs in the child. The string it returns reaches the parent as s.answer, while
            // s.screen holds what the terminal showed.
            KyvpPassphraseInputEvent e;
            e.user = L"alice";
            e.host = L"server.test";
            auto r = auth::KyvpPassphraseInputEventDefaultHandler::instance().handle(e);
            return ivra::text::to_utf8(static_cast<KyvpPassphraseInputEventResponse&>(*r).get_value().view());
        },
        "password:", secret + "\n", true);
    EXPECT_NE(s.screen.find("alice@server.test's password:"), std::string::npos) << s.screen;
    // The prompt itself has no three p's in a row, so finding them would mean that typed
    // characters were echoed.
    EXPECT_EQ(s.screen.find("ppp"), std::string::npos) << "echoed: " << s.screen;
    EXPECT_EQ(s.answer, std::string(99, 'p'));
}

TEST(Prompt, HostKeyQuestionAcceptsY) {
    // The first element names the pair type and the other braces convert to it. A short or a
    // mixed-case yes is accepted; "no" and a bare Enter are refusals, so pressing Enter by habit
    // does not trust a key.
    for (const auto& [typed, expected] : {std::pair{"y\n", "1"}, {"Yes\n", "1"}, {"no\n", "0"}, {"\n", "0"}}) {
        TerminalSession s = on_terminal(
            [] {
                KyvpKnownHostsKeyConfirmationEvent e;
                e.host = L"h";
                e.fingerprint = L"FP=";
                // Without this flag, or changed, building the question throws.
                e.unknown = true;
                auto r = security::KyvpKnownHostsKeyConfirmationEventDefaultHandler::instance().handle(e);
                return std::string(static_cast<KyvpKnownHostsKeyConfirmationEventResponse&>(*r).is_accepted() ? "1"
                                                                                                              : "0");
            },
            "[yes/no] ?", typed);
        EXPECT_NE(s.screen.find("Are you sure you want to continue connecting [yes/no] ?"), std::string::npos);
        EXPECT_EQ(s.answer, expected) << typed;
    }
}

TEST(Prompt, PassphrasePromptForms) {
    KyvpPassphraseInputEvent e;
    // An event with nothing filled in gets the default wording. Below, the message takes a line of
    // its own ahead of the prompt, and the colon is added by the handler, not by the event.
    EXPECT_EQ(auth::KyvpPassphraseInputEventDefaultHandler::prompt(e), L"Password:");
    e.prompt = L"Pass phrase for key";
    e.message = L"The key is encrypted.";
    EXPECT_EQ(auth::KyvpPassphraseInputEventDefaultHandler::prompt(e), L"The key is encrypted.\nPass phrase for key:");
}

TEST(Prompt, ProxyPromptForms) {
    // The name appears in parentheses and the realm after "of". The four rows take each present
    // and absent, so a missing part must also take its brackets or its "of" with it.
    struct {
        const wchar_t *name, *realm, *prompt;
    } cases[] = {{L"proxy:8080", L"corp", L"Login as for an HTTP proxy (proxy:8080) of corp:"},
                 {L"proxy:8080", L"", L"Login as for an HTTP proxy (proxy:8080):"},
                 {L"", L"corp", L"Login as for an HTTP proxy of corp:"},
                 {L"", L"", L"Login as for an HTTP proxy:"}};
    for (const auto& c : cases) {
        KyvpWebSocketProxyAuthenticationEvent e;
        e.name = c.name;
        e.realm = c.realm;
        EXPECT_EQ(auth::KyvpWebSocketProxyAuthenticationEventDefaultHandler::prompt(e), c.prompt);
    }
}
