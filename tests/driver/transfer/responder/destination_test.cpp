/*
 * Tests two jobs of KyvdtrDestination: telling whether an earlier look at a path still holds, and
 * deciding whether a path may be written. For the first, a mark is taken, changes are noted, and
 * changed_since() compares the path with what was noted after the mark. For the second, a real
 * folder with links is built and the full check is set beside the one that assumes the parent
 * directory was already reached.
 */
#include "driver/transfer/responder/destination.h"

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/reason.h"
#include "platform/temp_dir.h"

namespace kyv_test {
namespace {

using kyv::driver::transfer::responder::KyvdtrDestination;

// A look at an entry is carried only while nothing that the run did since may have changed what it saw.
TEST(DestinationChanges, ALookIsCarriedOnlyPastChangesThatCannotTouchIt) {
    // One change applied after the mark, the path that was looked at before it, and whether that
    // look must be given up.
    struct Case {
        const char* name;
        std::function<void(const KyvdtrDestination&)> change;
        const wchar_t* looked_at;
        bool changed;
    };
    // The flag of note_changed() decides whether entries below the path are affected: /dst/d with
    // true spoils a look at /dst/d/e/a, with false it leaves /dst/d/a alone. A change below a
    // directory spoils a look at that directory either way. Names are compared by whole elements,
    // so /dst/d/ab does not touch /dst/d/a.
    const std::vector<Case> cases = {
        {"nothing", [](const KyvdtrDestination&) {}, L"/dst/d/a", false},
        {"the entry itself", [](const KyvdtrDestination& d) { d.note_changed(L"/dst/d/a", false); }, L"/dst/d/a", true},
        {"the entry, named with a trailing slash",
         [](const KyvdtrDestination& d) { d.note_changed(L"/dst/d/a/", false); }, L"/dst/d/a", true},
        {"a sibling", [](const KyvdtrDestination& d) { d.note_changed(L"/dst/d/b", false); }, L"/dst/d/a", false},
        {"a name that only begins alike", [](const KyvdtrDestination& d) { d.note_changed(L"/dst/d/ab", true); },
         L"/dst/d/a", false},
        {"its directory made", [](const KyvdtrDestination& d) { d.note_changed(L"/dst/d", false); }, L"/dst/d/a",
         false},
        {"its directory replaced by a link", [](const KyvdtrDestination& d) { d.note_changed(L"/dst/d", true); },
         L"/dst/d/a", true},
        {"a directory higher up replaced", [](const KyvdtrDestination& d) { d.note_changed(L"/dst/d", true); },
         L"/dst/d/e/a", true},
        {"an entry inside a directory looked at",
         [](const KyvdtrDestination& d) { d.note_changed(L"/dst/d/e/a", false); }, L"/dst/d", true},
        {"a deletion elsewhere", [](const KyvdtrDestination& d) { d.note_tree_changed(); }, L"/dst/d/a", true},
        {"more changes than are kept",
         [](const KyvdtrDestination& d) {
             // None of these 40000 paths concerns /dst/d/a, yet the answer must be "changed": once
             // changes no longer fit, an unrelated one cannot be told from a relevant one.
             for (int i = 0; i < 40000; ++i) d.note_changed(L"/dst/other/" + std::to_wstring(i), false);
         },
         L"/dst/d/a", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new destination per case keeps the changes noted by one row from counting in the next.
        const KyvdtrDestination destination(L"/dst");
        destination.note_changed(L"/dst/d/a", true);  // before the look: never counts
        const auto mark = destination.change_mark();
        c.change(destination);
        EXPECT_EQ(destination.changed_since(c.looked_at, mark), c.changed);
        EXPECT_FALSE(destination.changed_since(c.looked_at, destination.change_mark())) << "a look taken now";
    }
}

// An entry written from a directory that was reached safely is checked at its final element only; a full check
// looks at every directory on the way.
TEST(DestinationChecks, AnEntryInAReachedDirectoryIsCheckedAtItsFinalElement) {
    TempDir dir;
    const std::string root = dir / "root";
    std::filesystem::create_directories(root + "/d");
    std::filesystem::create_directories(dir / "elsewhere");
    // The link leads out of the root and is not announced through note_link_made(), so the full
    // check has to find it on disk.
    ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (root + "/l").c_str()), 0);
    // The target does not exist, so refusing this entry cannot depend on where the link leads.
    ASSERT_EQ(::symlink("nowhere", (root + "/d/made").c_str()), 0);
    // Widens byte by byte, which is right for ASCII paths only.
    const auto wide = [](const std::string& s) { return std::wstring(s.begin(), s.end()); };
    KyvdtrDestination destination(wide(root));
    destination.note_link_made(wide(root + "/d/made"));
    struct Case {
        std::string path;
        kyv::Reason full, reached;
    };
    // The second row is where the checks differ: for /l/f the full check meets the link l on the
    // way, while the short one looks at f alone and accepts it. Leaving the root and ".." elements
    // are refused by both, even when ".." stands in the middle of the path.
    const std::vector<Case> cases = {
        {root + "/d/f", kyv::Reason::none, kyv::Reason::none},
        {root + "/l/f", kyv::Reason::access_denied, kyv::Reason::none},
        {root + "/d/made", kyv::Reason::access_denied, kyv::Reason::access_denied},
        {root + "/d/../../f", kyv::Reason::access_denied, kyv::Reason::access_denied},
        {root + "/d/..", kyv::Reason::access_denied, kyv::Reason::access_denied},
        // Names that only hold two dots are names.
        {root + "/d/..f", kyv::Reason::none, kyv::Reason::none},
        {root + "/d/f..", kyv::Reason::none, kyv::Reason::none},
        {root + "/d/...", kyv::Reason::none, kyv::Reason::none},
        {dir / "elsewhere/f", kyv::Reason::access_denied, kyv::Reason::access_denied},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(destination.check_entry(wide(c.path)), c.full);
        EXPECT_EQ(destination.check_entry_in_reached(wide(c.path)), c.reached);
    }
}

}  // namespace
}  // namespace kyv_test
