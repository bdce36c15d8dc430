// A tree as the tests compare it: every entry below a root, by its relative path in bytes, with its type, mode,
// owner, size, modification time in whole seconds, link target and content. Links are not followed.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace kyv::test {

struct TreeEntry {
    mode_t mode = 0;  // type and permission bits
    uid_t uid = 0;
    gid_t gid = 0;
    std::int64_t size = 0;
    std::int64_t mtime = 0;    // links: not compared
    std::string target;        // links
    std::string content;       // regular files
    std::uint64_t device = 0;  // the device that a device file stands for
    bool operator==(const TreeEntry&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const TreeEntry& e) {
    return out << "{mode " << std::oct << e.mode << std::dec << ", uid " << e.uid << ", gid " << e.gid << ", size "
               << e.size << ", mtime " << e.mtime << ", target '" << e.target << "', content of " << e.content.size()
               << " bytes, device " << e.device << "}";
}

using TreeSnapshot = std::map<std::string, TreeEntry>;

// The entries below root ("" is root itself, whose own attributes are included).
inline void snapshot_into(const std::string& root, const std::string& relative, TreeSnapshot& out) {
    const std::string path = relative.empty() ? root : root + "/" + relative;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return;
    TreeEntry e;
    e.mode = st.st_mode;
    e.uid = st.st_uid;
    e.gid = st.st_gid;
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) e.size = st.st_size;
    if (!S_ISLNK(st.st_mode)) e.mtime = st.st_mtim.tv_sec;
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) e.device = st.st_rdev;
    if (S_ISLNK(st.st_mode)) {
        std::string target(4096, '\0');
        const auto n = readlink(path.c_str(), target.data(), target.size());
        target.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
        e.target = target;
    } else if (S_ISREG(st.st_mode)) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        e.content = text.str();
    }
    out[relative] = e;
    if (!S_ISDIR(st.st_mode)) return;
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return;
    while (const dirent* d = readdir(dir)) {
        const std::string name = d->d_name;
        if (name == "." || name == "..") continue;
        snapshot_into(root, relative.empty() ? name : relative + "/" + name, out);
    }
    closedir(dir);
}

inline TreeSnapshot snapshot(const std::string& root) {
    TreeSnapshot out;
    snapshot_into(root, "", out);
    return out;
}

}  // namespace kyv::test
