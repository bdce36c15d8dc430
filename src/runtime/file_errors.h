// How the file objects turn an errno value into a result: access denied is a security error, the standard errors
// (a bad descriptor or argument, no memory, a busy or read-only file system) are raised as IvraStdException, and
// any other error is either logged at INFO and answered with false, or raised as an input/output error.
#pragma once

#include <string>
#include <string_view>

namespace ivra::file_errors {

bool is_security(int error) noexcept;
bool is_standard(int error) noexcept;
// " (PATH, error=N, TEXT)." — the path part is left out when the path is empty.
std::wstring detail(const std::wstring& path, int error);

// Raises the security or standard error of `doing` ("deleting a file"); returns for any other error.
void raise_if_grave(int error, std::wstring_view owner, std::wstring_view doing);
// raise_if_grave, then logs "An error occurred in DOING." with the detail at INFO; always answers false.
bool log_failure(int error, std::wstring_view owner, std::wstring_view doing, const std::wstring& path);
// raise_if_grave, then raises IvraFileNotFoundException (missing path) or IvraIOException with the detail.
[[noreturn]] void raise(int error, std::wstring_view owner, std::wstring_view doing, const std::wstring& path);

}  // namespace ivra::file_errors
