// The exception family. Every failure is an IvraException: it names its owner class and source line, carries a
// message and optionally a cause, and prints as
//   TYPE @ OWNER:LLINE : MESSAGE[ > CAUSE-WHAT]
#pragma once

#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

namespace ivra {

class IvraException : public std::exception {
  public:
    static constexpr std::string_view type = "ivra::_rt::IvraException";

    explicit IvraException(std::wstring owner, std::wstring message = {},
                           std::source_location where = std::source_location::current());
    IvraException(std::wstring owner, std::wstring message, const IvraException& cause,
                  std::source_location where = std::source_location::current());
    IvraException(const IvraException& other);
    IvraException& operator=(const IvraException& other);
    IvraException(IvraException&&) noexcept = default;
    IvraException& operator=(IvraException&&) noexcept = default;
    ~IvraException() override = default;

    // The type name, " @ ", owner, ":L", line, " : ", message and " > " with the cause's what(); built once.
    const char* what() const noexcept override;
    virtual std::string_view type_name() const noexcept { return type; }
    virtual std::unique_ptr<IvraException> clone() const { return std::make_unique<IvraException>(*this); }
    [[noreturn]] virtual void rethrow() const { throw *this; }

    const std::wstring& owner() const noexcept { return owner_; }
    std::int32_t line() const noexcept { return line_; }
    const std::wstring& message() const noexcept { return message_; }
    // The message, then a blank and the cause's combined message when both are present.
    std::wstring full_message() const;
    std::wstring get_full_message() const { return full_message(); }
    const IvraException* cause() const noexcept { return cause_.get(); }

  private:
    std::wstring owner_;
    std::int32_t line_ = 0;
    std::wstring message_;
    std::unique_ptr<IvraException> cause_;
    mutable std::string what_;
};

// Gives a subclass its type name, clone and rethrow. Self declares `static constexpr std::string_view type`.
template <class Self, class Base>
class ExceptionOf : public Base {
  public:
    using Base::Base;
    std::string_view type_name() const noexcept override { return Self::type; }
    std::unique_ptr<IvraException> clone() const override {
        return std::make_unique<Self>(static_cast<const Self&>(*this));
    }
    [[noreturn]] void rethrow() const override { throw static_cast<const Self&>(*this); }
};

// The arguments are a class name, a base class and a string literal: none can take parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define IVRA_DECLARE_EXCEPTION(Name, Base, TypeText)        \
    class Name : public ::ivra::ExceptionOf<Name, Base> {   \
      public:                                               \
        static constexpr std::string_view type = TypeText;  \
        using ::ivra::ExceptionOf<Name, Base>::ExceptionOf; \
    }
// NOLINTEND(bugprone-macro-parentheses)

IVRA_DECLARE_EXCEPTION(IvraRuntimeException, IvraException, "ivra::_rt::IvraRuntimeException");
IVRA_DECLARE_EXCEPTION(IvraIllegalStateException, IvraRuntimeException, "ivra::_rt::IvraIllegalStateException");
IVRA_DECLARE_EXCEPTION(IvraIllegalArgumentException, IvraRuntimeException, "ivra::_rt::IvraIllegalArgumentException");
IVRA_DECLARE_EXCEPTION(IvraNullPointerException, IvraRuntimeException, "ivra::_rt::IvraNullPointerException");
IVRA_DECLARE_EXCEPTION(IvraUnsupportedOperationException, IvraRuntimeException,
                       "ivra::_rt::IvraUnsupportedOperationException");
IVRA_DECLARE_EXCEPTION(IvraUnpermittedOperationException, IvraRuntimeException,
                       "ivra::_rt::IvraUnpermittedOperationException");
IVRA_DECLARE_EXCEPTION(IvraSecurityException, IvraRuntimeException, "ivra::security::IvraSecurityException");
IVRA_DECLARE_EXCEPTION(IvraInteractionException, IvraRuntimeException,
                       "ivra::util::interaction::IvraInteractionException");

// Input and output; carries the system error number (0 unless set), which copies keep.
class IvraIOException : public ExceptionOf<IvraIOException, IvraRuntimeException> {
  public:
    static constexpr std::string_view type = "ivra::io::IvraIOException";
    using ExceptionOf::ExceptionOf;
    IvraIOException(std::wstring owner, std::wstring message, int error_number,
                    std::source_location where = std::source_location::current())
        : ExceptionOf(std::move(owner), std::move(message), where), error_number_(error_number) {}
    int error_number() const noexcept { return error_number_; }

  private:
    int error_number_ = 0;
};

IVRA_DECLARE_EXCEPTION(IvraFileNotFoundException, IvraIOException, "ivra::io::IvraFileNotFoundException");

// Wraps a standard exception (above all a failed allocation) or a system error number; the message is its text.
class IvraStdException : public ExceptionOf<IvraStdException, IvraRuntimeException> {
  public:
    static constexpr std::string_view type = "ivra::_rt::IvraStdException";
    using ExceptionOf::ExceptionOf;
    IvraStdException(std::wstring owner, const std::exception& wrapped,
                     std::source_location where = std::source_location::current());
    IvraStdException(std::wstring owner, int error_number,
                     std::source_location where = std::source_location::current());
    IvraStdException(std::wstring owner, std::wstring message, int error_number,
                     std::source_location where = std::source_location::current());
    int error_number() const noexcept { return error_number_; }

  private:
    int error_number_ = 0;
};

}  // namespace ivra
