#include "runtime/exception.h"

#include <cstring>

#include "runtime/strings.h"
#include "runtime/text.h"

namespace ivra {

IvraException::IvraException(std::wstring owner, std::wstring message, std::source_location where)
    : owner_(std::move(owner)), line_(static_cast<std::int32_t>(where.line())), message_(std::move(message)) {}

IvraException::IvraException(std::wstring owner, std::wstring message, const IvraException& cause,
                             std::source_location where)
    : owner_(std::move(owner)),
      line_(static_cast<std::int32_t>(where.line())),
      message_(std::move(message)),
      cause_(cause.clone()) {}

IvraException::IvraException(const IvraException& other)
    : std::exception(other),
      owner_(other.owner_),
      line_(other.line_),
      message_(other.message_),
      cause_(other.cause_ ? other.cause_->clone() : nullptr),
      what_(other.what_) {}

IvraException& IvraException::operator=(const IvraException& other) {
    if (this != &other) {
        owner_ = other.owner_;
        line_ = other.line_;
        message_ = other.message_;
        cause_ = other.cause_ ? other.cause_->clone() : nullptr;
        what_ = other.what_;
    }
    return *this;
}

const char* IvraException::what() const noexcept {
    if (what_.empty()) {
        try {
            std::string text(type_name());
            text += " @ ";
            text += text::to_utf8(owner_);
            text += ":L";
            text += std::to_string(line_);
            text += " : ";
            text += text::to_utf8(message_);
            if (cause_) {
                text += " > ";
                text += cause_->what();
            }
            what_ = std::move(text);
        } catch (...) {
            return "ivra::_rt::IvraException";
        }
    }
    return what_.c_str();
}

std::wstring IvraException::full_message() const {
    std::wstring text = message_;
    if (cause_) {
        std::wstring inner = cause_->full_message();
        if (!text.empty() && !inner.empty()) text += L' ';
        text += inner;
    }
    return text;
}

IvraStdException::IvraStdException(std::wstring owner, const std::exception& wrapped, std::source_location where)
    : ExceptionOf(std::move(owner), text::from_utf8(wrapped.what()), where) {}

IvraStdException::IvraStdException(std::wstring owner, int error_number, std::source_location where)
    : ExceptionOf(std::move(owner), string::format_error_local(error_number), where), error_number_(error_number) {}

IvraStdException::IvraStdException(std::wstring owner, std::wstring message, int error_number,
                                   std::source_location where)
    : ExceptionOf(std::move(owner), std::move(message), where), error_number_(error_number) {}

}  // namespace ivra
