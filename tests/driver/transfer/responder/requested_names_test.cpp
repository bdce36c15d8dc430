#include "driver/transfer/responder/requested_names.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kyv_test {
namespace {

using kyv::driver::transfer::responder::KyvdtrRequestedNames;
using kyv::driver::transfer::session::KyvdPeerPath;
using Rules = KyvdtrRequestedNames::Rules;

// Each received name against the one source that it claims to come from.
TEST(RequestedNames, ANameIsAdmittedOnlyWhereItsSourceCouldHaveGivenIt) {
    struct Case {
        const wchar_t* source;
        const wchar_t* name;
        bool is_dir;
        bool admitted;
        Rules rules = {};
        bool own_name_first = false;  // the peer says the name begins with the folder's own name
    };
    const Rules relative{.relative = true};
    const Rules listed{.listed = true};
    const std::vector<Case> cases = {
        // A named file is written under its own name only.
        {L"tree/a.txt", L"a.txt", false, true},
        {L"tree/a.txt", L"precious.txt", false, false},
        {L"tree/a.txt", L"", true, false},
        // A named folder: itself and what lies below it.
        {L"tree/sub", L"sub", true, true},
        {L"tree/sub", L"sub/deep/s.txt", false, true},
        {L"tree/sub", L"b.txt", false, false},
        {L"tree/sub", L"subway/x", false, false},
        // A folder's contents: any name below the destination.
        {L"tree/sub/", L"", true, true},
        {L"tree/sub/", L"", false, false},  // a file in the destination's own place
        {L"../x", L"", false, false},
        {L"tree/sub/", L"b.txt", false, true},
        {L"tree/sub/.", L"x/y", false, true},
        {L".", L"x", false, true},
        // ... but not under another folder's own name: the peer walked a folder above the one asked for.
        {L"tree/sub/", L"sub/s.txt", false, true, {}, true},
        {L"tree/sub/", L"tree/a.txt", false, false, {}, true},
        {L"tree/sub/", L"tree", true, false, {}, true},
        {L"tree/sub/", L"tree/a.txt", false, true},
        // A pattern: what matches it, at every level; folders need not match when every folder is walked.
        {L"tree/a.*", L"a.txt", false, true},
        {L"tree/a.*", L"precious.txt", false, false},
        {L"tree/a.*", L"a.d/a.x", false, true},
        {L"tree/a.*", L"a.d/b.x", false, false},
        {L"tree/a.*", L"sub/a.x", false, false},
        {L"tree/a.*", L"sub/a.x", false, true, Rules{.any_dirs = true}},
        {L"tree/a.*", L"a.*", false, true},  // the name as written, taken literally
        {L"tree/a[0-9]", L"a7", false, true, Rules{.regex = true}},
        {L"tree/a[0-9]", L"ab", false, false, Rules{.regex = true}},
        // Relative paths: the folders on the way (as folders only), the source itself and what lies below it.
        {L"tree/sub", L"tree", true, true, relative},
        {L"tree/sub", L"tree", false, false, relative},
        {L"tree/sub", L"tree/sub/s.txt", false, true, relative},
        {L"tree/sub", L"tree/b.txt", false, false, relative},
        {L"tree/sub", L"sub/s.txt", false, false, relative},
        {L"tree/./sub", L"sub/s.txt", false, true, relative},
        {L"tree/*.txt", L"tree/a.txt", false, true, relative},
        {L"tree/*.txt", L"tree/a.bin", false, false, relative},
        // A files-from entry: by its name or by its whole path.
        {L"sub/s.txt", L"sub", true, true, listed},
        {L"sub/s.txt", L"sub/s.txt", false, true, listed},
        {L"sub/s.txt", L"s.txt", false, true, listed},
        {L"sub/s.txt", L"sub/t.txt", false, false, listed},
        // Without the folder's own name first, a folder's entries and a file cannot be told apart.
        {L"tree/a.txt", L"precious.txt", false, true, Rules{.own_name = false}},
        // A source that climbs names what this side cannot know.
        {L"../x", L"anything", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::wstring(c.source) + L" <- " + c.name);
        const KyvdtrRequestedNames names({c.source}, c.rules);
        const KyvdPeerPath name = KyvdPeerPath::from_peer(c.name);
        EXPECT_EQ(names.admits(0, name, c.is_dir, c.own_name_first), c.admitted);
    }
}

TEST(RequestedNames, EachSourceAnswersForItsOwnIndexAndNoOther) {
    const KyvdtrRequestedNames names({L"tree/a.txt", L"other/b.txt"}, {});
    EXPECT_TRUE(names.admits(0, KyvdPeerPath::from_peer(L"a.txt"), false));
    EXPECT_FALSE(names.admits(1, KyvdPeerPath::from_peer(L"a.txt"), false));
    EXPECT_TRUE(names.admits(1, KyvdPeerPath::from_peer(L"b.txt"), false));
    EXPECT_FALSE(names.admits(2, KyvdPeerPath::from_peer(L"b.txt"), false));
}

}  // namespace
}  // namespace kyv_test
