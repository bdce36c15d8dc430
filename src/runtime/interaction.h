// The bases of questions to the user and of their answers. A caller makes an event, hands it to a handler for the
// length of the call, and owns the response that comes back (none means no answer).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <typeinfo>

#include "runtime/exception.h"

namespace ivra {

class IvraInteractiveEvent {
  public:
    virtual ~IvraInteractiveEvent() = default;
    // The text that a handler shows.
    const std::wstring& get_text() const noexcept { return text_; }
    void set_text(std::wstring text) { text_ = std::move(text); }

  private:
    std::wstring text_;
};

class IvraNotificationEvent : public IvraInteractiveEvent {};
class IvraConfirmationEvent : public IvraInteractiveEvent {};
class IvraInputEvent : public IvraInteractiveEvent {};

class IvraInteractiveEventResponse {
  public:
    virtual ~IvraInteractiveEventResponse() = default;
    // The entered text; empty for a response without one.
    virtual std::wstring get_input() const { return {}; }
};

// A yes/no answer, and whether it holds for every further question of its kind.
class IvraConfirmationEventResponse : public IvraInteractiveEventResponse {
  public:
    IvraConfirmationEventResponse() = default;
    explicit IvraConfirmationEventResponse(bool yes, bool for_all = false) : yes_(yes), for_all_(for_all) {}
    bool is_yes() const noexcept { return yes_; }
    bool is_for_all() const noexcept { return for_all_; }

  private:
    bool yes_ = false;
    bool for_all_ = false;
};

class IvraInputEventResponse : public IvraInteractiveEventResponse {
  public:
    IvraInputEventResponse() = default;
    explicit IvraInputEventResponse(std::wstring input) : input_(std::move(input)) {}
    std::wstring get_input() const override { return input_; }

  private:
    std::wstring input_;
};

class IvraInteractiveEventHandler {
  public:
    virtual ~IvraInteractiveEventHandler() = default;
    virtual std::unique_ptr<IvraInteractiveEventResponse> handle(IvraInteractiveEvent& event) = 0;
};

// A handler of one event class that answers with one response class. `handle` checks both classes exactly: an event
// of another class raises IvraIllegalArgumentException, a response of another class IvraInteractionException; no
// response passes through.
template <class Event, class Response>
class IvraTypedEventHandler : public IvraInteractiveEventHandler {
  public:
    virtual std::unique_ptr<Response> respond(Event& event) = 0;

    std::unique_ptr<IvraInteractiveEventResponse> handle(IvraInteractiveEvent& event) final {
        if (typeid(event) != typeid(Event)) {
            throw IvraIllegalArgumentException(owner_, L"The event is not of the class that the handler answers.");
        }
        std::unique_ptr<Response> response = respond(static_cast<Event&>(event));
        if (response && typeid(*response) != typeid(Response)) throw IvraInteractionException(owner_);
        return response;
    }

  protected:
    explicit IvraTypedEventHandler(std::wstring owner = L"ivra::util::interaction::IvraInteractiveEventHandler")
        : owner_(std::move(owner)) {}

  private:
    std::wstring owner_;
};

}  // namespace ivra
