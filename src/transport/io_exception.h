// The transport's exceptions: KyvtIOException for a failed or short transfer, KyvtTimeoutException for a receive
// that the short receive time-out ended while it waited for a new message.
#pragma once

#include "base/exception.h"

namespace kyv {

class KyvtIOException : public ExceptionOf<KyvtIOException, ivra::IvraIOException> {
  public:
    static constexpr std::string_view type = "_kyv::transport::KyvtIOException";
    using ExceptionOf::ExceptionOf;
};

// No message; the caller may do other work and read again.
class KyvtTimeoutException : public ExceptionOf<KyvtTimeoutException, KyvtIOException> {
  public:
    static constexpr std::string_view type = "_kyv::transport::KyvtTimeoutException";
    using ExceptionOf::ExceptionOf;
};

}  // namespace kyv

namespace kyv {

// A message that cannot be framed or is not expected here.
class KyvpMessageException : public ExceptionOf<KyvpMessageException, KyvpException> {
  public:
    static constexpr std::string_view type = "_kyv::proto::msg::KyvpMessageException";
    using ExceptionOf::ExceptionOf;
};

}  // namespace kyv
