#include "base/interaction_events.h"

#include <gtest/gtest.h>

#include "runtime/exception.h"

namespace kyv {
namespace {

struct Passphrases : KyvpPassphraseInputEventHandler {
    int asked = 0;
    bool answer = true;
    std::unique_ptr<KyvpPassphraseInputEventResponse> respond(KyvpPassphraseInputEvent& event) override {
        ++asked;
        if (!answer) return nullptr;
        return KyvpPassphraseInputEventResponse::create(ivra::SecretText(L"pw for " + event.host));
    }
};

// Answers with a response of a derived class.
struct DerivedResponse : KyvpUsernameInputEventResponse {
    DerivedResponse() : KyvpUsernameInputEventResponse(L"x") {}
};
struct Usernames : KyvpUsernameInputEventHandler {
    std::unique_ptr<KyvpUsernameInputEventResponse> respond(KyvpUsernameInputEvent&) override {
        return std::make_unique<DerivedResponse>();
    }
};

TEST(InteractionHandlers, CheckTheClassesOfEventsAndResponses) {
    Passphrases handler;
    KyvpPassphraseInputEvent event;
    event.host = L"h";
    auto response = handler.handle(event);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(dynamic_cast<KyvpPassphraseInputEventResponse&>(*response).get_value().view(), L"pw for h");

    KyvpUsernameInputEvent other;
    EXPECT_THROW(handler.handle(other), ivra::IvraIllegalArgumentException);
    EXPECT_EQ(handler.asked, 1);  // refused before it was asked
    handler.answer = false;
    EXPECT_EQ(handler.handle(event), nullptr);

    Usernames usernames;
    try {
        usernames.handle(other);
        ADD_FAILURE();
    } catch (const ivra::IvraInteractionException& e) {
        EXPECT_EQ(e.owner(), L"_kyv::proto::interaction::handler::KyvpUsernameInputEventHandler");
    }
}

TEST(InteractionEvents, SecretTextAndResponses) {
    KyvpAuthenticationEvent event;
    EXPECT_FALSE(event.secret_text.has_value());
    event.set_secret_text(L"");
    ASSERT_TRUE(event.secret_text.has_value());
    EXPECT_TRUE(event.secret_text->empty());
    event.set_secret_text(L"abc");
    EXPECT_EQ(event.secret_text->view(), L"abc");
    EXPECT_TRUE(KyvpKnownHostsKeyConfirmationEventResponse::create(true)->is_accepted());
    EXPECT_FALSE(KyvpKnownHostsKeyConfirmationEventResponse::create(false)->is_accepted());
    EXPECT_EQ(KyvpUsernameInputEventResponse::create(L"alice")->get_value(), L"alice");
}

}  // namespace
}  // namespace kyv
