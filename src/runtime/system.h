// The process-wide system object: environment variables (read once and kept), the folders, the local user.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace ivra {

class IvraSystem {
  public:
    static IvraSystem& get_instance();

    // The value of a variable that is set and not empty; read from the environment once, then kept.
    std::optional<std::wstring> get_env(const std::wstring& name);
    // USERPROFILE, else HOME; empty when neither is set.
    std::wstring get_home_directory();
    // The current directory; IvraStdException with the system's error number when it cannot be read.
    std::wstring get_current_directory();
    // /etc/kyv, or where KYV_SYSTEM_DIR points.
    std::wstring get_system_directory();
    // _kyv under the home folder, made 0700 when missing; empty without a home folder. IvraIOException when it
    // cannot be made.
    std::wstring get_user_directory();
    // USERNAME, else USER, LOGNAME, the password database.
    std::wstring get_user_name();

  private:
    IvraSystem() = default;
    std::mutex mutex_;  // guards variables_
    std::map<std::wstring, std::optional<std::wstring>> variables_;
};

}  // namespace ivra
