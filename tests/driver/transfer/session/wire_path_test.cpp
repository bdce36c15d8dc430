/*
 * Checks how paths cross between this host and a peer. to_wire_path yields the bytes together with
 * the separator they use, and from_wire_path needs both to restore the host path.
 * KyvdPeerPath::from_peer checks and normalises a received path, and the other operations then
 * work on its result.
 */
#include "driver/transfer/session/wire_path.h"

#include <gtest/gtest.h>

#include "base/exception.h"
#include "base/string_converter.h"

namespace kyv::driver::transfer::session {
namespace {

const KyvdStringConverter converter(L"UTF-8", 65001);

TEST(WirePath, HostPathsTravelWithTheirSeparator) {
    struct Case {
        std::wstring host;
        std::string bytes;
        std::uint8_t separator;
    };
    // Slashes travel as backslashes (92), unless a name already holds a backslash: "odd\name/f"
    // could not be told apart on return, so it goes unchanged with 47.
    for (const Case& c : {Case{L"src/a", "src\\a", 92}, Case{L"./src/dir/f", ".\\src\\dir\\f", 92},
                          Case{L"odd\\name/f", "odd\\name/f", 47}, Case{L"", "", 92}}) {
        const WirePath wire = to_wire_path(c.host, converter);
        EXPECT_EQ(std::string(wire.bytes.begin(), wire.bytes.end()), c.bytes);
        EXPECT_EQ(wire.separator, c.separator);
        EXPECT_EQ(from_wire_path(wire.bytes, wire.separator, converter), c.host);
    }
}

TEST(PeerPath, NormalisesWhatIsSafe) {
    struct Case {
        std::wstring given;
        std::wstring relative;
    };
    // A lone slash counts as the root, and dots inside a longer name such as "a..b" are no parent
    // step.
    for (const Case& c : {Case{L"a/b", L"a/b"}, Case{L"./a/b/", L"a/b"}, Case{L"a//b/./c", L"a/b/c"}, Case{L"", L""},
                          Case{L".", L""}, Case{L"/", L""}, Case{L"a..b/..c", L"a..b/..c"}}) {
        EXPECT_EQ(KyvdPeerPath::from_peer(c.given).relative(), c.relative)
            << std::string(c.given.begin(), c.given.end());
    }
}

TEST(PeerPath, RefusesEscapesWithAccessDenied) {
    // "a/.." would end at the root, yet it is refused too: parent steps are not resolved.
    for (const std::wstring& given :
         {std::wstring(L".."), std::wstring(L"../evil"), std::wstring(L"a/../../etc"), std::wstring(L"a/.."),
          std::wstring(L"//etc/passwd"), std::wstring(L"/a"), std::wstring(L"/tmp/x/evil.txt"), std::wstring(L".//etc"),
          std::wstring(L"a\0b", 3)}) {
        try {
            (void)KyvdPeerPath::from_peer(given);
            ADD_FAILURE() << "accepted " << std::string(given.begin(), given.end());
        } catch (const KyvdException& e) {
            EXPECT_EQ(e.get_code(), Reason::access_denied);
        }
    }
    // child takes a single element, so a separator is refused like a parent step.
    EXPECT_THROW((void)KyvdPeerPath::from_peer(L"a").child(L"x/y"), KyvdException);
    EXPECT_THROW((void)KyvdPeerPath::from_peer(L"a").child(L".."), KyvdException);
}

TEST(PeerPath, JoinsBelowTheDestinationOnly) {
    const KyvdPeerPath path = KyvdPeerPath::from_peer(L"top/sub/f");
    EXPECT_EQ(path.joined_to(L"/dst"), L"/dst/top/sub/f");
    EXPECT_EQ(path.joined_to(L"/dst/"), L"/dst/top/sub/f");
    EXPECT_EQ(path.without_first_element().relative(), L"sub/f");
    EXPECT_EQ(path.elements().size(), 3u);
    // Joining the root returns the destination unchanged, without a closing slash.
    const KyvdPeerPath root = KyvdPeerPath::from_peer(L"");
    EXPECT_TRUE(root.is_root());
    EXPECT_EQ(root.joined_to(L"/dst"), L"/dst");
    EXPECT_TRUE(KyvdPeerPath::from_peer(L"one").without_first_element().is_root());
    EXPECT_EQ(root.child(L"x").relative(), L"x");
}

}  // namespace
}  // namespace kyv::driver::transfer::session
