// Mirroring through a real local copy (both drivers, both sessions, the loopback): the destination's entries that
// no source holds are deleted, children before their directory, and nothing else is. The deletion limit, protect
// rules, delayed deletion and the destination's own kinds of root are seen from the records and the trees.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>

#include "node/local_copy.h"
#include "runtime/text.h"

namespace kyv::test {
namespace {

namespace fs = std::filesystem;

enum class Mode { during, before, delay, after };

// ksync -a --delete SRC DST, in one of the deletion modes.
KyvnInitiatorTransferProperties mirror(const fs::path& src, const fs::path& dst, Records& records,
                                       Mode mode = Mode::during) {
    KyvnInitiatorTransferProperties node = local_copy(src, dst, records);
    auto& t = node.transfer;
    t.varsk_compatible = true;
    t.overwrite_mode = OverwriteMode::force;
    t.selection.recursive = true;
    t.preserve_permission = true;
    t.preserve.perms = true;
    t.preserve.times = true;
    t.preserve.times_any = true;
    t.preserve.what_t = true;
    t.write.links = true;
    t.sync_ex = true;
    t.sync.sync_ex_ms = true;  // the quick check: same size and time means unchanged, anything else is sent
    t.sync.include_time = {.newer = true, .same = true, .older = true};
    t.sync.include_size = {.same = true, .different = true};
    t.sync.min_size = -1;
    t.sync.max_size = -1;
    t.entries.max_delete = -1;
    t.sync.delete_extraneous = true;
    t.sync.delete_before = mode == Mode::before;
    t.sync.delete_delay = mode == Mode::delay;
    t.sync.delete_after = mode == Mode::after;
    return node;
}

class Mirror : public LocalCopy {
  protected:
    void SetUp() override {
        LocalCopy::SetUp();
        run_limit = std::chrono::minutes(2);
        // The delayed-delete list goes below the home directory.
        if (const char* home = std::getenv("HOME")) saved_home_ = home;
        setenv("HOME", (dir.path() / "home").c_str(), 1);
        fs::create_directories(dir.path() / "home");
        fs::create_directories(src());
        fs::create_directories(dst());
    }
    void TearDown() override {
        if (saved_home_) setenv("HOME", saved_home_->c_str(), 1);
    }
    fs::path src() const { return dir.path() / "src"; }
    fs::path dst() const { return dir.path() / "dst"; }
    std::optional<std::string> saved_home_;
};

// Every entry below `root`, relative, with its kind and (for files) content, links with their targets.
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = it->path().lexically_relative(root).string();  // links are not followed
        const auto st = it->symlink_status();
        if (fs::is_symlink(st)) {
            out[rel] = "L:" + fs::read_symlink(it->path()).string();
        } else if (fs::is_directory(st)) {
            out[rel] = "D";
        } else {
            out[rel] = "F:" + read_file(it->path());
        }
    }
    return out;
}

std::uint32_t seq_of(const std::wstring& record) {
    return static_cast<std::uint32_t>(std::stoul(record.substr(11, 8), nullptr, 16));
}

TEST_F(Mirror, AnExtraDirectoryGoesAfterItsContents) {
    for (Mode mode : {Mode::during, Mode::before, Mode::delay, Mode::after}) {
        SCOPED_TRACE(static_cast<int>(mode));
        Records records;
        write(src() / "a", "a");
        write(dst() / "a", "a");
        write(dst() / "old/x", "x");
        ASSERT_EQ(copy(mirror(src(), dst(), records, mode)), 0);
        EXPECT_FALSE(fs::exists(dst() / "old"));
        EXPECT_EQ(read_file(dst() / "a"), "a");
        const auto fs_records = records.sync_records();
        ASSERT_EQ(fs_records.size(), 2U) << testing::PrintToString(fs_records);
        std::map<std::uint32_t, std::wstring> by_seq;
        for (const auto& r : fs_records) {
            EXPECT_EQ(r.substr(0, 14), L"OK 2C0C FS 800") << r;
            by_seq[seq_of(r)] = r;
        }
        // old/x was found, asked for and deleted before old.
        EXPECT_TRUE(by_seq.begin()->second.ends_with(L"old/x")) << by_seq.begin()->second;
        EXPECT_TRUE(by_seq.rbegin()->second.ends_with(L"old")) << by_seq.rbegin()->second;
    }
}

TEST_F(Mirror, ALimitOfNoDeletionsKeepsEverything) {
    write(src() / "a", "a");
    write(dst() / "old/x", "x");
    auto node = mirror(src(), dst(), records);
    node.transfer.entries.max_delete = 0;
    copy(node);
    EXPECT_EQ(read_file(dst() / "old/x"), "x");
    const auto fs_records = records.sync_records();
    ASSERT_EQ(fs_records.size(), 2U);
    for (const auto& r : fs_records) EXPECT_EQ(r.substr(0, 10), L"OK 2FFE FS") << r;
}

TEST_F(Mirror, DelayedDeletionRemovesMoreEntriesThanTheMapHolds) {
    write(src() / "a", "a");
    for (int i = 0; i < 100; ++i) {
        fs::create_directories(dst() / ("d" + std::to_string(i)));
        for (int j = 0; j < 99; ++j) write(dst() / ("d" + std::to_string(i)) / std::to_string(j), "");
    }
    write(dst() / "last", "");  // 10,001 entries, the directories with them
    ASSERT_EQ(copy(mirror(src(), dst(), records, Mode::delay)), 0);
    EXPECT_EQ(tree(dst()), (std::map<std::string, std::string>{{"a", "F:a"}}));
    EXPECT_EQ(records.sync_records().size(), 10001U);
    // The list was replayed and removed.
    EXPECT_TRUE(fs::is_empty(dir.path() / "home/.kyv"));
}

TEST_F(Mirror, ProtectedEntriesAndWhatTheyHoldStay) {
    write(src() / "a", "a");
    write(dst() / "keep1", "k");
    write(dst() / "keepdir/inner", "i");  // inside a protected directory: its ancestor is protected
    write(dst() / "plain/keep2", "k");    // a protected file keeps its directory, which cannot be removed
    write(dst() / "plain/gone", "g");
    auto node = mirror(src(), dst(), records);
    node.transfer.filter_rules = {L"P keep*"};
    ASSERT_EQ(copy(node), 0);
    EXPECT_EQ(tree(dst()), (std::map<std::string, std::string>{{"a", "F:a"},
                                                               {"keep1", "F:k"},
                                                               {"keepdir", "D"},
                                                               {"keepdir/inner", "F:i"},
                                                               {"plain", "D"},
                                                               {"plain/keep2", "F:k"}}));
}

TEST_F(Mirror, ADestinationThatLinksToADirectoryIsWalked) {
    write(src() / "a", "a");
    write(dir.path() / "real/a", "a");
    write(dir.path() / "real/extra", "e");
    fs::remove(dst());
    fs::create_directory_symlink(dir.path() / "real", dst());
    ASSERT_EQ(copy(mirror(src(), dst(), records)), 0);
    EXPECT_TRUE(fs::is_symlink(dst()));
    EXPECT_EQ(tree(dir.path() / "real"), (std::map<std::string, std::string>{{"a", "F:a"}}));
}

TEST_F(Mirror, ARelativeSourceKeepsWhatItSends) {
    // ksync -rR --delete BASE/./a/b/ DST: entries arrive below dst/a/b and are not taken for extraneous.
    write(dir.path() / "base/a/b/x", "x");
    write(dst() / "a/b/stale", "s");
    write(dst() / "a/other", "o");  // beside the source's directories: outside what it sends, so it stays
    auto node = mirror(dir.path() / "base/./a/b/", dst(), records);
    node.transfer.entries.relative = true;
    ASSERT_EQ(copy(node), 0);
    EXPECT_EQ(tree(dst()),
              (std::map<std::string, std::string>{{"a", "D"}, {"a/b", "D"}, {"a/b/x", "F:x"}, {"a/other", "F:o"}}));
}

TEST_F(Mirror, DeletedEntriesGoToTheBackupDirectoryWhichStays) {
    write(src() / "a", "newer");
    write(dst() / "a", "old");
    write(dst() / "gone", "g");
    auto node = mirror(src(), dst(), records);
    node.transfer.write.backup = true;
    node.transfer.write.backup_dir = wide(dst() / "bk");
    ASSERT_EQ(copy(node), 0);
    const auto after = tree(dst());
    EXPECT_EQ(after.at("a"), "F:newer");
    EXPECT_FALSE(after.contains("gone"));
    EXPECT_EQ(after.at("bk"), "D");
    // What was replaced and what was deleted are in the backup directory, which is not taken for extraneous.
    std::set<std::string> kept;
    for (const auto& [name, kind] : after) {
        if (name.starts_with("bk/") && kind.starts_with("F:")) kept.insert(kind);
    }
    EXPECT_EQ(kept, (std::set<std::string>{"F:old", "F:g"}));
}

TEST_F(Mirror, ExcludedDirectoriesAreNeitherMadeNorEmptied) {
    fs::create_directories(src() / "cache_empty");
    write(src() / "cache_full/x", "x");
    write(src() / "a", "a");
    write(dst() / "cache_old/y", "y");  // excluded at the destination too: it stays with what it holds
    auto node = mirror(src(), dst(), records);
    node.src_paths = {wide(src()) + L"/"};
    node.transfer.proper_cp_and_sync = true;
    node.transfer.filter_rules = {L"- cache*/"};
    ASSERT_EQ(copy(node), 0);
    EXPECT_EQ(tree(dst()),
              (std::map<std::string, std::string>{{"a", "F:a"}, {"cache_old", "D"}, {"cache_old/y", "F:y"}}));
}

// ---- seeded random trees ----------------------------------------------------------------------------------------
//
// A source tree and a destination tree are drawn from one seed: files, directories and links (to files, dangling);
// some source entries excluded by the rules ("*.tmp" files, "cache*" directories); a destination that holds part of
// the source as it is, part out of date or of another kind, and entries of its own: plain ones, protected ones
// ("keep*"), excluded ones and a link that leads out of it. After the run the destination equals what the source
// sends, plus the protected and excluded entries with the directories that hold them, and nothing outside it
// changed. KYV_MIRROR_SEEDS=N runs seeds 1..N (5 by default); KYV_MIRROR_SEED=S runs seed S alone.

using Tree = std::map<std::string, std::string>;  // relative path: "D", "F:content" or "L:target"

bool is_excluded(const std::string& path) {
    for (std::size_t start = 0; start <= path.size();) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string element = path.substr(start, end - start);
        if (end < path.size() && element.starts_with("cache")) return true;  // inside
        if (end == path.size() && (element.ends_with(".tmp") || element.starts_with("cache"))) return true;
        start = end + 1;
    }
    return false;
}

bool is_protected(const std::string& path) {
    for (std::size_t start = 0; start <= path.size();) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        if (path.compare(start, 4, "keep") == 0) return true;
        start = end + 1;
    }
    return false;
}

std::string parent_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

struct RandomTrees {
    RandomTrees(unsigned seed, const fs::path& outside) : random(seed) {
        // The source.
        std::vector<std::string> dirs{""};
        const int count = 20 + pick(40);
        for (int i = 0; i < count; ++i) {
            const std::string parent = dirs[pick(static_cast<int>(dirs.size()))];
            const std::string base = (parent.empty() ? "" : parent + "/");
            const int roll = pick(10);
            if (roll < 3) {
                const std::string name = base + (pick(8) == 0 ? "cache" : "s") + std::to_string(i);
                source[name] = "D";
                dirs.push_back(name);
            } else if (roll < 8) {
                source[base + "s" + std::to_string(i) + (pick(8) == 0 ? ".tmp" : "")] = "F:" + content();
            } else {
                // A link to a file beside it, or to nothing.
                std::string target = "nowhere";
                for (const auto& [path, kind] : source) {
                    if (parent_of(path) == parent && kind.starts_with("F:") && pick(2) == 0) {
                        target = path.substr(base.size());
                        break;
                    }
                }
                source[base + "s" + std::to_string(i)] = "L:" + target;
            }
        }
        // What the destination holds of it.
        for (const auto& [path, kind] : source) {
            if (!dest_dir(parent_of(path)) || pick(2) == 0) continue;
            const int roll = pick(10);
            if (kind == "D") {
                if (roll == 0 && !is_excluded(path)) {
                    destination[path] = "F:a file where a directory goes";
                } else {
                    destination[path] = "D";
                }
            } else if (roll < 4) {
                destination[path] = kind;
            } else if (roll < 7) {
                destination[path] = is_excluded(path) ? "F:its own" : kind + "old";
            } else if (roll < 9 || is_excluded(path)) {
                destination[path] = kind.starts_with("F:") ? "L:" + path : "F:" + content();
            } else {
                // A directory where a file goes, with something inside.
                destination[path] = "D";
                destination[path + "/inner"] = "F:" + content();
            }
        }
        // Entries of the destination's own.
        std::vector<std::string> dest_dirs{""};
        for (const auto& [path, kind] : destination) {
            // Not below a directory that a file of the source replaces.
            if (kind == "D" && !destination.contains(path + "/inner")) dest_dirs.push_back(path);
        }
        const int own = 10 + pick(30);
        for (int i = 0; i < own; ++i) {
            const std::string parent = dest_dirs[pick(static_cast<int>(dest_dirs.size()))];
            if (destination.contains(parent + "/inner")) continue;
            const std::string base = (parent.empty() ? "" : parent + "/");
            const int roll = pick(12);
            const bool directory = roll % 2 == 0 && roll < 8;
            const std::string stem = roll < 2 ? "keep" : roll == 2 ? "cache_o" : "x";
            const std::string name = base + stem + std::to_string(i);
            if (directory) {
                destination[name] = "D";
                dest_dirs.push_back(name);
            } else if (roll == 9) {
                destination[name] = "L:" + outside.string();
            } else {
                destination[name + (roll == 11 ? ".tmp" : "")] = "F:" + content();
            }
        }
    }

    // Whether the destination holds `path` as a directory ("" is the root).
    bool dest_dir(const std::string& path) const {
        if (path.empty()) return true;
        const auto it = destination.find(path);
        return it != destination.end() && it->second == "D";
    }

    // What the destination must hold after a full run.
    Tree expected() const {
        Tree out;
        for (const auto& [path, kind] : source) {
            if (!is_excluded(path)) out[path] = kind;
        }
        for (const auto& [path, kind] : destination) {
            if (!(is_protected(path) || is_excluded(path))) continue;
            // An entry the source sends takes its place; one inside a directory the source replaces goes with it.
            if (out.contains(path)) continue;
            bool reachable = true;
            for (std::string up = parent_of(path); !up.empty(); up = parent_of(up)) {
                if (out.contains(up) && out.at(up) != "D") reachable = false;
            }
            if (!reachable) continue;
            out[path] = kind;
            for (std::string up = parent_of(path); !up.empty(); up = parent_of(up)) out.emplace(up, "D");
        }
        return out;
    }

    static void make(const fs::path& root, const Tree& tree) {
        fs::create_directories(root);
        for (const auto& [path, kind] : tree) {
            const fs::path at = root / path;
            if (kind == "D") {
                fs::create_directories(at);
            } else if (kind.starts_with("F:")) {
                fs::create_directories(at.parent_path());
                std::ofstream(at, std::ios::binary) << kind.substr(2);
            } else {
                fs::create_directories(at.parent_path());
                fs::create_symlink(fs::path(kind.substr(2)), at);
            }
        }
    }

    int pick(int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); }
    std::string content() { return std::string(static_cast<std::size_t>(pick(40)), static_cast<char>('a' + pick(26))); }

    std::mt19937 random;
    Tree source;
    Tree destination;
};

// The entries where two trees differ, for a failure message.
std::string differences(const Tree& got, const Tree& want) {
    std::string out;
    for (const auto& [path, kind] : got) {
        const auto it = want.find(path);
        if (it == want.end())
            out += "\n  extra " + path + " " + kind;
        else if (it->second != kind)
            out += "\n  " + path + " is " + kind + ", not " + it->second;
    }
    for (const auto& [path, kind] : want) {
        if (!got.contains(path)) out += "\n  missing " + path + " " + kind;
    }
    return out;
}

// Everything below `root`, but `skip`.
Tree everything_but(const fs::path& root, const fs::path& skip) {
    Tree out;
    for (const auto& [path, kind] : tree(root)) {
        const fs::path p = root / path;
        auto [a, b] = std::mismatch(skip.begin(), skip.end(), p.begin(), p.end());
        if (a != skip.end()) out[path] = kind;
    }
    return out;
}

std::vector<unsigned> mirror_seeds() {
    if (const char* one = std::getenv("KYV_MIRROR_SEED")) return {static_cast<unsigned>(std::stoul(one))};
    unsigned count = 5;
    if (const char* n = std::getenv("KYV_MIRROR_SEEDS")) count = static_cast<unsigned>(std::stoul(n));
    std::vector<unsigned> seeds;
    for (unsigned s = 1; s <= count; ++s) seeds.push_back(s);
    return seeds;
}

struct SeededMode {
    const char* name;
    Mode mode;
    std::int64_t limit;  // -1: none
};

class SeededMirror : public Mirror, public ::testing::WithParamInterface<SeededMode> {};

TEST_P(SeededMirror, RandomTreesEndEqualToWhatTheSourceSends) {
    const SeededMode& c = GetParam();
    for (const unsigned seed : mirror_seeds()) {
        SCOPED_TRACE("KYV_MIRROR_SEED=" + std::to_string(seed));
        const fs::path root = dir.path() / ("seed" + std::to_string(seed));
        const fs::path src = root / "src";
        const fs::path dst = root / "dst";
        const fs::path outside = root / "outside";
        RandomTrees trees(seed, outside);
        RandomTrees::make(src, trees.source);
        RandomTrees::make(dst, trees.destination);
        std::ofstream(outside / "file") << "o";
        const Tree around = everything_but(root, dst);

        Records seen;
        // As ksync gives it: its copy-and-sync rules, SRC/ for the source's contents.
        auto node = mirror(src, dst, seen, c.mode);
        node.src_paths = {wide(src) + L"/"};
        node.transfer.proper_cp_and_sync = true;
        node.transfer.filter_rules = {L"P keep*", L"- *.tmp", L"- cache*/"};
        node.transfer.entries.max_delete = c.limit;
        const std::uint16_t result = copy(node);
        std::vector<std::wstring> failed;
        for (const auto& line : seen.lines) {
            if (line.starts_with(L"NG") || line.starts_with(L"EXIT")) failed.push_back(line);
        }
        ASSERT_EQ(result, 0) << testing::PrintToString(failed);

        const Tree after = tree(dst);
        const Tree expected = trees.expected();
        if (c.limit < 0) {
            EXPECT_TRUE(after == expected) << differences(after, expected);
        } else {
            // Everything sent arrived and everything kept stayed; of the rest, at most `limit` entries went, each
            // with its record, and the others are answered as over the limit.
            for (const auto& [path, kind] : expected) {
                const auto it = after.find(path);
                EXPECT_TRUE(it != after.end() && it->second == kind) << path;
            }
            // Entries inside a directory that a file of the source replaces may go with it, unrecorded.
            auto replaced = [&](std::string path) {
                for (path = parent_of(path); !path.empty(); path = parent_of(path)) {
                    if (trees.source.contains(path) && trees.source.at(path) != "D") return true;
                }
                return false;
            };
            std::size_t deleted = 0;
            for (const auto& [path, kind] : trees.destination) {
                const bool own = !trees.source.contains(path) && !expected.contains(path) && !replaced(path);
                if (own && !after.contains(path)) ++deleted;
            }
            std::vector<std::wstring> deletions;
            for (const auto& r : seen.sync_records()) {
                if (!r.starts_with(L"OK 2C0C")) continue;
                deletions.push_back(r);
                const std::string path = ivra::text::to_utf8(r.substr(r.find(wide(src)) + wide(src).size() + 1));
                EXPECT_TRUE(trees.destination.contains(path) && !trees.source.contains(path) && !after.contains(path))
                    << "deleted: " << path;
            }
            EXPECT_LE(deletions.size(), static_cast<std::size_t>(c.limit)) << testing::PrintToString(deletions);
            EXPECT_LE(deleted, deletions.size()) << testing::PrintToString(deletions);
            for (const auto& [path, kind] : after) {
                EXPECT_TRUE(expected.contains(path) || trees.destination.contains(path))
                    << "came from nowhere: " << path;
            }
        }
        EXPECT_EQ(everything_but(root, dst), around) << "something outside the destination changed";
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, SeededMirror,
                         ::testing::Values(SeededMode{"during", Mode::during, -1},
                                           SeededMode{"before", Mode::before, -1},
                                           SeededMode{"delayed", Mode::delay, -1}, SeededMode{"after", Mode::after, -1},
                                           SeededMode{"limit", Mode::during, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kyv::test
