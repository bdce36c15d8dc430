/*
 * Checks how identity file patterns become paths and which key files a search returns. Expansion
 * replaces the home directory and user placeholders and yields nothing for a path that is not
 * absolute. The search lists matching keys of the key folder first, then those expanded identity
 * files that exist, in the order given, narrowed by a selector if there is one.
 */
#include "auth/identity_files.h"

#include <gtest/gtest.h>

#include <fstream>

#include "runtime/text.h"
#include "test_keys.h"

using namespace kyv::auth;

TEST(IdentityFiles, ExpansionIsOnePass) {
    // The values contain percent signs on purpose: a second pass would turn "b%u" or "bob%r" into
    // something else. In the cases below %% gives a single percent sign, the unknown %x stays as
    // it is, and a tilde is replaced even without a slash after it.
    IdentityFileSearch s{.local_user = L"bob%r", .remote_user = L"alice", .home = L"/home/b%u"};
    struct {
        const wchar_t* path;
        std::optional<std::wstring> expanded;
    } cases[] = {
        {L"~/_kyv/id_rsa", L"/home/b%u/_kyv/id_rsa"},  // replaced text is not scanned again
        {L"%d/%u-%r.key", L"/home/b%u/bob%r-alice.key"},
        {L"/k/%i%%u%x", L"/k/4294967295%u%x"},
        {L"relative/id_rsa", std::nullopt},
        {L"~name", L"/home/b%uname"},
    };
    for (const auto& c : cases) EXPECT_EQ(expand_identity_path(c.path, s), c.expanded) << c.path;
    s.local_user.clear();
    // Without a local user even an absolute path with no placeholder is refused.
    EXPECT_EQ(expand_identity_path(L"/abs", s), std::nullopt);
}

TEST(IdentityFiles, KeyFolderFirstThenExistingIdentityFilesAndSelector) {
    auto dir = kyv::test::fresh_directory("identity");
    std::filesystem::create_directories(dir / "keys");
    std::filesystem::create_directories(dir / "_kyv");
    // The match ignores case, so "BOB.Key" belongs to bob. "eve.key" names another user and
    // "bob.key.old" has the wrong ending.
    for (const char* name : {"BOB.Key", "eve.key", "bob.key.old"}) std::ofstream(dir / "keys" / name) << "x";
    std::ofstream(dir / "_kyv" / "id_ed25519") << "x";
    std::ofstream(dir / "_kyv" / "id_rsa") << "x";
    const std::wstring home = ivra::text::from_utf8(dir.string());
    IdentityFileSearch s{.key_directory = home + L"/keys",
                         .identity_files = {L"~/_kyv/id_rsa", L"~/_kyv/id_ecdsa", L"~/_kyv/id_ed25519", L"_kyv/id_rsa"},
                         .local_user = L"bob",
                         .remote_user = L"alice",
                         .home = home};
    EXPECT_EQ(find_identity_files(s),
              (std::vector<std::wstring>{home + L"/keys/BOB.Key", home + L"/_kyv/id_rsa", home + L"/_kyv/id_ed25519"}));
    // The selector is expanded like the identity files and picks among them; the key from the
    // folder stays in the result.
    s.selector = L"%d/_kyv/id_ed25519";
    EXPECT_EQ(find_identity_files(s), (std::vector<std::wstring>{home + L"/keys/BOB.Key", home + L"/_kyv/id_ed25519"}));
    s.selector.clear();
    s.local_user.clear();  // every ".key" of the folder, and no identity file
    auto all = find_identity_files(s);
    // A directory listing has no fixed order, so the result is sorted before comparing.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<std::wstring>{home + L"/keys/BOB.Key", home + L"/keys/eve.key"}));
}
