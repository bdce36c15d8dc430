#include "ops/framework/server/entry_paths.h"

#include <sys/stat.h>

#include <string>

#include "platform/filesystem.h"

namespace kyv::ops::server {

namespace fs = std::filesystem;

bool lexists(const fs::path& p) {
    ivra::platform::FileStatus st;
    return ivra::platform::link_status(p.native(), st) == 0;
}

bool is_real_dir(const fs::path& p) {
    ivra::platform::FileStatus st;
    return ivra::platform::link_status(p.native(), st) == 0 && S_ISDIR(st.mode);
}

fs::path stripped(const fs::path& p) {
    std::string s = p.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return fs::path(s);
}

}  // namespace kyv::ops::server
