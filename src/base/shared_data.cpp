/*
 * Logs a refused state-sharing call before throwing, so the refusal leaves a trace even if a
 * caller swallows the exception.
 */
#include "base/shared_data.h"

#include <string>

#include "base/exception.h"
#include "runtime/log.h"

namespace kyv {

void refuse_shared_data(std::wstring_view owner, std::source_location where) {
    ivra::log_info_always(owner, ivra::LogFormat(L"Internal error.", where));
    throw KyvInterProcessException(std::wstring(owner), {}, where);
}

}  // namespace kyv
