// The product's exceptions: the runtime family plus a 16-bit reason code (protocol, driver) and the driver's
// aborted flag, by which a module says that it stopped because it was told to.
#pragma once

#include <cstdint>

#include "base/reason.h"
#include "runtime/exception.h"

namespace kyv {

using ivra::ExceptionOf;
using ivra::IvraException;

class KyvException : public ExceptionOf<KyvException, IvraException> {
  public:
    static constexpr std::string_view type = "_kyv::KyvException";
    using ExceptionOf::ExceptionOf;
};

// Carries a reason code; 0 when built from a cause alone.
class KyvpException : public ExceptionOf<KyvpException, KyvException> {
  public:
    static constexpr std::string_view type = "_kyv::proto::KyvpException";
    using ExceptionOf::ExceptionOf;
    KyvpException(std::wstring owner, Reason reason, std::source_location where = std::source_location::current())
        : ExceptionOf(std::move(owner), {}, where), reason_(reason) {}
    KyvpException(std::wstring owner, std::wstring message, Reason reason,
                  std::source_location where = std::source_location::current())
        : ExceptionOf(std::move(owner), std::move(message), where), reason_(reason) {}
    KyvpException(std::wstring owner, const IvraException& cause,
                  std::source_location where = std::source_location::current())
        : ExceptionOf(std::move(owner), {}, cause, where) {}
    Reason get_code() const noexcept { return reason_; }

  private:
    Reason reason_ = Reason::none;
};

class KyvdException : public ExceptionOf<KyvdException, KyvException> {
  public:
    static constexpr std::string_view type = "_kyv::driver::KyvdException";
    using ExceptionOf::ExceptionOf;
    KyvdException(std::wstring owner, std::wstring message, Reason reason,
                  std::source_location where = std::source_location::current())
        : ExceptionOf(std::move(owner), std::move(message), where), reason_(reason) {}
    KyvdException(std::wstring owner, const IvraException& cause, Reason reason,
                  std::source_location where = std::source_location::current())
        : ExceptionOf(std::move(owner), {}, cause, where), reason_(reason) {}
    // The aborted form: the module stopped on request. Its reason is always 0.
    static KyvdException aborted(std::wstring owner, std::source_location where = std::source_location::current()) {
        KyvdException e(std::move(owner), std::wstring{}, where);
        e.aborted_ = true;
        return e;
    }
    Reason get_code() const noexcept { return reason_; }
    bool is_aborted() const noexcept { return aborted_; }

  private:
    Reason reason_ = Reason::none;
    bool aborted_ = false;
};

class KyvnException : public ExceptionOf<KyvnException, KyvException> {
  public:
    static constexpr std::string_view type = "_kyv::node:KyvnException";
    using ExceptionOf::ExceptionOf;
    KyvnException(std::wstring owner, const IvraException& cause,
                  std::source_location where = std::source_location::current())
        : ExceptionOf(std::move(owner), {}, cause, where) {}
};

// Refuses a peer's protocol version (the version managers raise it); its reason code is always 0, and the session
// turns it into Reason::incompatible_protocol_version.
class KyvpIncompatibleProtocolVersionException
    : public ExceptionOf<KyvpIncompatibleProtocolVersionException, KyvpException> {
  public:
    static constexpr std::string_view type = "_kyv::proto::msg::KyvpIncompatibleProtocolVersionException";
    explicit KyvpIncompatibleProtocolVersionException(std::wstring owner,
                                                      std::source_location where = std::source_location::current())
        : ExceptionOf(std::move(owner), std::wstring{}, where) {}
};

class KyvInterProcessException : public ExceptionOf<KyvInterProcessException, KyvException> {
  public:
    static constexpr std::string_view type = "_kyv::ipc::KyvInterProcessException";
    using ExceptionOf::ExceptionOf;
};

}  // namespace kyv
