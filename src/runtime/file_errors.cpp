#include "runtime/file_errors.h"

#include <cerrno>
#include <cstring>

#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/strings.h"
#include "runtime/text.h"

namespace ivra::file_errors {

bool is_security(int error) noexcept {
    return error == EACCES || error == EPERM;
}

bool is_standard(int error) noexcept {
    switch (error) {
        case EBADF:
        case EFAULT:
        case EINVAL:
        case ENOMEM:
        case EBUSY:
        case EROFS:
            return true;
        default:
            return false;
    }
}

std::wstring detail(const std::wstring& path, int error) {
    std::wstring text = L" (";
    if (!path.empty()) text += path + L", ";
    text += L"error=" + std::to_wstring(error) + L", ";
    text += string::format_error_local(error);
    text += L").";
    return text;
}

void raise_if_grave(int error, std::wstring_view owner, const Action& action) {
    if (is_security(error)) throw IvraSecurityException(std::wstring(owner), std::wstring(action.security));
    if (is_standard(error)) throw IvraStdException(std::wstring(owner), std::wstring(action.standard), error);
}

bool log_failure(int error, std::wstring_view owner, const Action& action, const std::wstring& path) {
    raise_if_grave(error, owner, action);
    log_info(owner, L"%ls%ls", std::wstring(action.other), detail(path, error));
    return false;
}

void raise(int error, std::wstring_view owner, const Action& action, const std::wstring& path) {
    raise_if_grave(error, owner, action);
    std::wstring message = std::wstring(action.other) + detail(path, error);
    if (error == ENOENT || error == ENOTDIR) throw IvraFileNotFoundException(std::wstring(owner), message, error);
    throw IvraIOException(std::wstring(owner), message, error);
}

}  // namespace ivra::file_errors
