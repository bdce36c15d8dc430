// The transport's exceptions: KyvtIOException for a failed or short transfer (from the wire structures), and
// KyvtTimeoutException for a receive that the short receive time-out ended while it waited for a new message.
#pragma once

#include "proto/struct/exception.h"

namespace kyv {

// No message; the caller may do other work and read again.
class KyvtTimeoutException : public ExceptionOf<KyvtTimeoutException, KyvtIOException> {
  public:
    static constexpr std::string_view type = "_kyv::transport::KyvtTimeoutException";
    using ExceptionOf::ExceptionOf;
};

}  // namespace kyv
