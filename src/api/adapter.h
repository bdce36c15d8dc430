// The one adapter shape between the library's internal listeners and a program's public ones: it implements the
// internal interfaces, holds the program's object without owning it, and builds a public record only when that
// object is there. A listener that throws from a notification is logged and ignored: a notification never ends a
// driver module or a session thread.
#pragma once

#include <exception>
#include <string_view>

#include "runtime/exception.h"
#include "runtime/log.h"

namespace kyv::_mod {

template <class User, class... Internal>
class KyvListenerAdapter : public Internal... {
  public:
    explicit KyvListenerAdapter(User* user) noexcept : user_(user) {}
    ~KyvListenerAdapter() override = default;
    User* user() const noexcept { return user_; }

  protected:
    // Builds a Record, lets `fill` complete it and hands it to `call`; nothing at all without a user object.
    template <class Record, class Fill, class Call>
    void deliver(std::wstring_view owner, Fill&& fill, Call&& call) const noexcept {
        if (!user_) return;
        try {
            Record record{};
            fill(record);
            call(*user_, record);
        } catch (const ivra::IvraException& e) {
            ivra::log_caught(owner, e);
        } catch (const std::exception& e) {
            ivra::log_info_always(owner, L"Unexpected std::exception was caught.%hs", e.what());
        } catch (...) {
            ivra::log_info_always(owner, L"Unexpected something as exception was caught.");
        }
    }
    // The same, letting the user's exception pass to the caller.
    template <class Record, class Fill, class Call>
    void deliver_throwing(Fill&& fill, Call&& call) const {
        if (!user_) return;
        Record record{};
        fill(record);
        call(*user_, record);
    }

    User* user_;
};

// Puts a question to a program's handler: `answer` calls it and makes the response. A handler that throws is logged
// with `message`, whose arguments are `args` followed by the exception's text, and the question stays unanswered.
template <class Answer, class... Args>
auto ask(std::wstring_view owner, ivra::LogFormat message, Answer&& answer, const Args&... args) -> decltype(answer()) {
    try {
        return answer();
    } catch (const std::exception& e) {  // an IvraException too
        ivra::log_info(owner, message, args..., e.what());
    }
    return {};
}

}  // namespace kyv::_mod
