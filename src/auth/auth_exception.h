// Failures of login and host trust.
#pragma once

#include "base/exception.h"

namespace kyv::auth {

class KyvsaAuthException : public ivra::ExceptionOf<KyvsaAuthException, KyvException> {
  public:
    static constexpr std::string_view type = "_kyv::auth::KyvsaAuthException";
    using ExceptionOf::ExceptionOf;
};

// A key of a kind that the server does not accept.
class KyvsaUnsupportedAuthKeyException
    : public ivra::ExceptionOf<KyvsaUnsupportedAuthKeyException, KyvsaAuthException> {
  public:
    static constexpr std::string_view type = "_kyv::auth::KyvsaUnsupportedAuthKeyException";
    using ExceptionOf::ExceptionOf;
};

}  // namespace kyv::auth
