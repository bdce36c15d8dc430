#include "ops/framework/server/entry_paths.h"

#include <sys/stat.h>

#include <string>

namespace kyv::ops::server {

namespace fs = std::filesystem;

bool lexists(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

bool is_real_dir(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

fs::path stripped(const fs::path& p) {
    std::string s = p.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return fs::path(s);
}

}  // namespace kyv::ops::server
