// How the file objects turn an errno value into a result: access denied is a security error, the standard errors
// (a bad descriptor or argument, no memory, a busy or read-only file system) are raised as IvraStdException, and
// any other error is either logged at INFO and answered with false, or raised as an input/output error.
#pragma once

#include <string>
#include <string_view>

namespace ivra::file_errors {

// The texts of one file action: its security error, its standard error and its other errors.
struct Action {
    std::wstring_view security;
    std::wstring_view standard;
    std::wstring_view other;
};

inline constexpr Action deleting{L"A security error occurred in deleting a file.",
                                 L"A standard error occurred in deleting a file.",
                                 L"An error occurred in deleting a file."};
inline constexpr Action making_directories{L"A security error occurred in making a directories.",
                                           L"A standard error occurred in making a directories.",
                                           L"An error occurred in making a directories."};
inline constexpr Action making_directory{L"A security error occurred in making a directory.",
                                         L"A standard error occurred in making a directory.",
                                         L"An error occurred in making a directory."};
inline constexpr Action renaming{L"A security error occurred in renaming a file.",
                                 L"A standard error occurred in renaming a file.",
                                 L"An error occurred in renaming a file."};
inline constexpr Action canonical_path{L"A security error occurred in making a canonical path of a file.",
                                       L"A standard error occurred in making a canonical path of a file.",
                                       L"An error occurred in making a canonical path of a file."};
inline constexpr Action making_hard_link{L"A security error occurred in making a hard link.",
                                         L"A standard error occurred in making a hard link.",
                                         L"An error occurred in making a hard link."};
inline constexpr Action making_symlink{L"A security error occurred in making a symbolic link.",
                                       L"A standard error occurred in making a symbolic link.",
                                       L"An error occurred in making a symbolic link."};
inline constexpr Action making_device{L"A security error occurred in making a device file.",
                                      L"A standard error occurred in making a device file.",
                                      L"An error occurred in making a device file."};
inline constexpr Action making_special{L"A security error occurred in making a special file.",
                                       L"A standard error occurred in making a special file.",
                                       L"An error occurred in making a special file."};
inline constexpr Action reading_link{L"A security error occurred in reading a symbolic link.",
                                     L"A standard error occurred in reading a symbolic link.",
                                     L"An error occurred in reading a symbolic link."};
inline constexpr Action reading_status{L"A security error occurred in reading a status of a file.",
                                       L"A standard error occurred in reading a status of a file.",
                                       L"An error occurred in reading a status of a file."};
inline constexpr Action reading_directory{L"A security error occurred in reading a directory.",
                                          L"A standard error occurred in reading a directory.",
                                          L"An error occurred in reading a directory."};
inline constexpr Action opening{L"A security error occurred in opening a file.",
                                L"A standard error occurred in opening a file.",
                                L"An error occurred in opening a file."};
inline constexpr Action applying_attributes{L"A security error occurred in applying attributes to a file.",
                                            L"A standard error occurred in applying attributes to a file.",
                                            L"An error occurred in applying attributes to a file."};

bool is_security(int error) noexcept;
bool is_standard(int error) noexcept;
// " (PATH, error=N, TEXT)." — the path part is left out when the path is empty.
std::wstring detail(const std::wstring& path, int error);

// Raises the security or standard error of the action; returns for any other error.
void raise_if_grave(int error, std::wstring_view owner, const Action& action);
// raise_if_grave, then logs the action's other text with the detail at INFO; always answers false.
bool log_failure(int error, std::wstring_view owner, const Action& action, const std::wstring& path);
// raise_if_grave, then raises IvraFileNotFoundException (missing path) or IvraIOException with the detail.
[[noreturn]] void raise(int error, std::wstring_view owner, const Action& action, const std::wstring& path);

}  // namespace ivra::file_errors
