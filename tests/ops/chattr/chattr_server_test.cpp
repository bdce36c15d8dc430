// The serving side's walk on real files: modes, owners and groups really change, on links or through them as the
// options say, a followed link passes the access test, and a link back into the walk fails the target.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "ops/chattr/change_request.h"
#include "ops/chattr/chattr_operation.h"
#include "ops/chattr/server/chattr_server.h"
#include "ops/serving_fixture.h"
#include "proto/msg/message.h"
#include "proto/struct/header.h"
#include "runtime/log_capture.h"
#include "runtime/text.h"

namespace kyv::ops::chattr {
namespace {

namespace fs = std::filesystem;

class ChangeAttributeServerTest : public ServingTest {
  protected:
    static void file(const fs::path& p, mode_t mode = 0664) {
        put(p);
        ::chmod(p.c_str(), mode);
    }
    static unsigned mode_of(const fs::path& p) {
        struct stat st {};
        ::lstat(p.c_str(), &st);
        return st.st_mode & 07777;
    }
    static struct stat lstat_of(const fs::path& p) {
        struct stat st {};
        ::lstat(p.c_str(), &st);
        return st;
    }

    // Changes the operand as a run with this change and option word would; the reasons of its targets.
    std::vector<std::uint16_t> change(const ChangeRequest& request, std::uint32_t word, const std::string& operand,
                                      const ChangeAttributeServer& served = server_operation(),
                                      std::vector<std::wstring>* paths = nullptr) const {
        proto::msg::KyvpRequestMessage message;
        request.write(message, converter);
        const auto bound = served.bind(message, converter);
        server::Operand o{.text = ivra::text::from_system(operand), .absolute = dir / operand};
        std::vector<std::uint16_t> reasons;
        if (const std::uint16_t refused = bound->check(o, word); refused != 0) return {refused};
        auto source = bound->entries(o, word);
        while (auto item = source->next()) {
            if (paths != nullptr) paths->push_back(item->path);
            reasons.push_back(item->reason != 0 ? item->reason : bound->act(*item, word, false));
            if (item->reason == 0 && reasons.back() == 0) {
                EXPECT_EQ(item->result_flags, flag_changed);
            }
        }
        return reasons;
    }
    static ChangeRequest mode(const wchar_t* text) {
        ChangeRequest r;
        r.modifiers = KyvuUnixModeModifiersParser::parse(text);
        return r;
    }
    static ChangeRequest owner(const wchar_t* text) {
        ChangeRequest r;
        r.owner = parse_owner_group(text);
        return r;
    }

    static constexpr std::uint32_t kchmod_word = ignore_link | no_follow;
    static constexpr std::uint32_t kchown_word = no_follow;
};

using Reasons = std::vector<std::uint16_t>;

TEST_F(ChangeAttributeServerTest, ModesReallyChange) {
    const auto numeric = [](std::optional<std::uint32_t> subst, std::optional<std::uint32_t> plus,
                            std::optional<std::uint32_t> minus, const wchar_t* modifiers = L"") {
        ChangeRequest r = mode(modifiers);
        r.subst_mode = subst;
        r.plus_mode = plus;
        r.minus_mode = minus;
        return r;
    };
    struct Case {
        ChangeRequest change;
        bool dir;
        unsigned from;
        unsigned to;
    };
    fs::create_directories(dir / "d");
    file(dir / "f");
    for (const Case& k : {
             Case{mode(L"u+x,g-w"), false, 0664, 0744},
             Case{mode(L"600"), false, 0664, 0600},
             // The modifiers outweigh the substitute mode, which outweighs the added and removed bits.
             Case{numeric(0640, 0001, 0040), false, 0600, 0640},
             Case{numeric({}, 0001, 0040), false, 0640, 0601},
             Case{numeric(0700, {}, {}, L"o+r"), false, 0600, 0604},
             // X: execute only where some x bit is set, on a directory as on a file.
             Case{mode(L"a=rX"), true, 0600, 0444},
             Case{mode(L"a=rX"), true, 0700, 0555},
             Case{mode(L"a=rX"), false, 0600, 0444},
             Case{mode(L"a=rX"), false, 0700, 0555},
             Case{mode(L"D+X,F-r"), true, 0610, 0711},
             Case{mode(L"D+X,F-r"), true, 0600, 0600},
         }) {
        const fs::path p = dir / (k.dir ? "d" : "f");
        ::chmod(p.c_str(), k.from);
        EXPECT_EQ(change(k.change, kchmod_word, k.dir ? "d" : "f"), Reasons{0}) << std::oct << k.to;
        EXPECT_EQ(mode_of(p), k.to) << std::oct << k.from << " to " << k.to;
    }
    ::chmod((dir / "d").c_str(), 0755);

    // The owner changes first: chown(2) drops the set-user-id bit, which the new mode then sets.
    ChangeRequest both = mode(L"u+s");
    both.owner.uid_number = ::geteuid();
    ::chmod((dir / "f").c_str(), 0755);
    EXPECT_EQ(change(both, kchmod_word, "f"), Reasons{0});
    EXPECT_EQ(mode_of(dir / "f"), 04755u);
}

TEST_F(ChangeAttributeServerTest, DirectoriesAreWalkedOnlyWhenRecursive) {
    fs::create_directories(dir / "d/sub");
    ::chmod((dir / "d").c_str(), 0755);
    ::chmod((dir / "d/sub").c_str(), 0755);
    file(dir / "d/sub/f", 0644);
    EXPECT_EQ(change(mode(L"o-rx"), kchmod_word, "d"), Reasons{0});
    EXPECT_EQ(mode_of(dir / "d"), 0750u);
    EXPECT_EQ(mode_of(dir / "d/sub"), 0755u);
    // One result for the whole tree.
    EXPECT_EQ(change(mode(L"o-rx"), kchmod_word | recursive, "d"), Reasons{0});
    EXPECT_EQ(mode_of(dir / "d/sub"), 0750u);
    EXPECT_EQ(mode_of(dir / "d/sub/f"), 0640u);
}

TEST_F(ChangeAttributeServerTest, LinksAreFollowedOrLeftOutAsTheOptionsSay) {
    file(dir / "target", 0600);
    fs::create_directories(dir / "d");
    fs::create_symlink(dir / "target", dir / "link");
    fs::create_symlink(dir / "target", dir / "d/inner");
    // The operand link is followed: what it points to changes.
    EXPECT_EQ(change(mode(L"g+r"), kchmod_word, "link"), Reasons{0});
    EXPECT_EQ(mode_of(dir / "target"), 0640u);
    // A link met below the operand is left out when links are ignored ...
    EXPECT_EQ(change(mode(L"o+r"), kchmod_word | recursive, "d"), Reasons{0});
    EXPECT_EQ(mode_of(dir / "target"), 0640u);
    // ... and changed through when they are not and nothing stops it (kchown -R -S).
    EXPECT_EQ(change(mode(L"o+r"), recursive | follow_all, "d"), Reasons{0});
    EXPECT_EQ(mode_of(dir / "target"), 0644u);
}

TEST_F(ChangeAttributeServerTest, TheWalkFollowsLinksAsItsOptionsSay) {
    // t and d/f are files, d and e directories (e holding g); d/lt leads to t, d/le to e; lt and ld are operands.
    const std::vector<std::string> watched{"t", "d", "d/f", "e", "e/g"};
    fs::create_directories(dir / "d");
    fs::create_directories(dir / "e");
    file(dir / "t", 0600);
    file(dir / "d/f", 0600);
    file(dir / "e/g", 0600);
    fs::create_symlink("../t", dir / "d/lt");
    fs::create_symlink("../e", dir / "d/le");
    fs::create_symlink("t", dir / "lt");
    fs::create_symlink("d", dir / "ld");
    struct Case {
        std::uint32_t word;
        const char* operand;
        std::vector<std::string> changed;
    };
    for (const Case& k : {
             Case{kchmod_word, "lt", {"t"}},
             Case{kchmod_word | recursive, "ld", {"d", "d/f"}},  // the operand is followed, the links below left out
             Case{ignore_link | recursive | follow_all, "d", {"d", "d/f", "e", "e/g"}},
             Case{kchown_word | recursive, "ld", {}},  // -R: every link, the operand too, is changed itself
             Case{recursive | follow_cmd_link_dir, "ld", {"t", "d", "d/f", "e"}},  // -R -s
             Case{recursive | follow_all, "ld", {"t", "d", "d/f", "e", "e/g"}},    // -R -S
             Case{recursive, "ld", {"d"}},  // neither -s nor -S: the directory is changed, not walked
         }) {
        for (const std::string& w : watched) ::chmod((dir / w).c_str(), fs::is_directory(dir / w) ? 0700 : 0600);
        EXPECT_EQ(change(mode(L"o+r"), k.word, k.operand), Reasons{0}) << k.operand << " " << k.word;
        std::vector<std::string> changed;
        for (const std::string& w : watched)
            if ((mode_of(dir / w) & 0004) != 0) changed.push_back(w);
        EXPECT_EQ(changed, k.changed) << k.operand << " " << k.word;
    }
}

TEST_F(ChangeAttributeServerTest, ALinkBackIntoTheWalkFailsTheTarget) {
    fs::create_directories(dir / "a/b");
    fs::create_directory_symlink(dir / "a", dir / "a/b/up");
    EXPECT_EQ(change(mode(L"u+w"), recursive | follow_all, "a"), Reasons{0xA00F});
    // Not followed, the same link is harmless.
    EXPECT_EQ(change(mode(L"u+w"), kchmod_word | recursive, "a"), Reasons{0});
}

TEST_F(ChangeAttributeServerTest, AFollowedLinkTargetPassesTheAccessTest) {
    fs::create_directories(dir / "inside");
    file(dir / "outside", 0600);
    fs::create_symlink(dir / "outside", dir / "inside/link");
    file(dir / "inside/own", 0600);
    KyvdDocumentRoots roots;
    roots.add_root(Below((dir / "inside").wstring()));
    const ChangeAttributeServer confined(&roots);
    EXPECT_EQ(change(mode(L"g+r"), kchown_word, "inside/own", confined), Reasons{0});
    EXPECT_EQ(mode_of(dir / "inside/own"), 0640u);
    EXPECT_EQ(change(mode(L"g+r"), kchown_word, "inside/link", confined), Reasons{0xAFFE});
    EXPECT_EQ(mode_of(dir / "outside"), 0600u);
    EXPECT_EQ(change(mode(L"g+r"), kchown_word, "outside", confined), Reasons{0xAFFE});
    // The place a path reaches counts, not its spelling: through "..", or through a linked directory on the way.
    fs::create_directories(dir / "away");
    file(dir / "away/f", 0600);
    fs::create_directory_symlink(dir / "away", dir / "inside/gate");
    EXPECT_EQ(change(mode(L"g+r"), kchown_word, "inside/../outside", confined), Reasons{0xAFFE});
    EXPECT_EQ(change(mode(L"g+r"), kchown_word, "inside/gate/f", confined), Reasons{0xAFFE});
    EXPECT_EQ(mode_of(dir / "outside"), 0600u);
    EXPECT_EQ(mode_of(dir / "away/f"), 0600u);
    // A link inside that is changed itself stays inside.
    EXPECT_EQ(change(mode(L"g+r"), kchown_word | no_dereference, "inside/link", confined), Reasons{0});
}

TEST_F(ChangeAttributeServerTest, AWildcardNameIsOneTargetPerMatch) {
    file(dir / "w/a.txt", 0600);
    file(dir / "w/b.txt", 0600);
    file(dir / "w/c.dat", 0600);
    std::vector<std::wstring> paths;
    EXPECT_EQ(change(mode(L"g+r"), kchmod_word, "w/*.txt", server_operation(), &paths), (Reasons{0, 0}));
    EXPECT_EQ(paths, (std::vector<std::wstring>{L"w/a.txt", L"w/b.txt"}));
    EXPECT_EQ(mode_of(dir / "w/c.dat"), 0600u);
    EXPECT_EQ(mode_of(dir / "w/b.txt"), 0640u);
}

TEST_F(ChangeAttributeServerTest, OwnersChangeByIdAndByName) {
    file(dir / "f");
    fs::create_symlink(dir / "f", dir / "link");
    const std::string own = std::to_string(::geteuid()) + ":" + std::to_string(::getegid());
    EXPECT_EQ(change(owner(ivra::text::from_system(own).c_str()), kchown_word, "f"), Reasons{0});
    EXPECT_EQ(lstat_of(dir / "f").st_uid, ::geteuid());
    EXPECT_EQ(change(owner(L"no-such-user-of-this-test"), kchown_word, "f"), Reasons{0xA00F});
    EXPECT_EQ(change(owner(L"root:no-such-group-of-this-test"), kchown_word, "f"), Reasons{0xA00F});
    EXPECT_EQ(change(owner(ivra::text::from_system(own).c_str()), kchown_word, "missing"), Reasons{0xA00F});
    // A dangling link can be changed itself, not through.
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    EXPECT_EQ(change(owner(ivra::text::from_system(own).c_str()), kchown_word | no_dereference, "dangling"),
              Reasons{0});
    EXPECT_EQ(change(owner(ivra::text::from_system(own).c_str()), kchown_word, "dangling"), Reasons{0xA00F});
    // By name, else by the id sent beside it.
    ChangeRequest fallback = owner(L"no-such-user-of-this-test");
    fallback.owner.uid_number = ::geteuid();
    EXPECT_EQ(change(fallback, kchown_word, "f"), Reasons{0});
    if (const passwd* me = ::getpwuid(::geteuid()); me != nullptr) {
        ChangeRequest named = owner(ivra::text::from_system(me->pw_name).c_str());
        named.owner.uid_number = ::geteuid() + 1;
        EXPECT_EQ(change(named, kchown_word, "f"), Reasons{0});
        EXPECT_EQ(lstat_of(dir / "f").st_uid, ::geteuid());
    }
    if (::geteuid() != 0) GTEST_SKIP() << "giving files away needs root";
    // 32-bit ids, a name resolved, and the link itself under no-dereference.
    EXPECT_EQ(change(owner(L"100000:70000"), kchown_word, "link"), Reasons{0});
    EXPECT_EQ(lstat_of(dir / "f").st_uid, 100000u);
    EXPECT_EQ(lstat_of(dir / "f").st_gid, 70000u);
    EXPECT_EQ(lstat_of(dir / "link").st_uid, 0u);
    EXPECT_EQ(change(owner(L"root"), kchown_word | no_dereference, "link"), Reasons{0});
    EXPECT_EQ(lstat_of(dir / "f").st_uid, 100000u);
    EXPECT_EQ(change(owner(L"4000000000"), kchown_word | no_dereference, "link"), Reasons{0});
    EXPECT_EQ(lstat_of(dir / "link").st_uid, 4000000000u);
    EXPECT_EQ(lstat_of(dir / "f").st_uid, 100000u);
}

// A Request that asks for no change carries no change options, and it is refused before any target is touched.
TEST_F(ChangeAttributeServerTest, ARequestWithoutChangeOptionsIsRefused) {
    file(dir / "f", 0640);
    const kyv_test::LogCapture log(ivra::LogLevel::info);
    EXPECT_EQ(change(ChangeRequest{}, kchmod_word, "f"), Reasons{0x9009});
    EXPECT_TRUE(log.contains(L"No available input was set for changing file attributes."));
    EXPECT_EQ(mode_of(dir / "f"), 0640u);
}

TEST_F(ChangeAttributeServerTest, ResultsTravelWithTheirFlagAndEveryAnswerEndsTheRecord) {
    for (const char* name : {"a", "b", "c"}) file(dir / name, 0600);
    proto::msg::KyvpRequestMessage request;
    mode(L"g+r").write(request, converter);
    const auto bound = server_operation().bind(request, converter);
    proto::KyvpSessionProperties props;
    props.peer_proto_ver = proto::protocol_version_current;
    proto::KyvpSessionOperationHandler op(1, props);
    std::vector<std::wstring> lines;
    std::mutex lines_mutex;  // the pipeline reports from its threads
    server::KyvdServerPipeline pipeline(*bound, op, converter,
                                        {.operands = {L"a", L"b", L"c"},
                                         .option_word = kchmod_word,
                                         .current_dir = dir.wstring(),
                                         .peer_version = proto::protocol_version_current},
                                        [&](const std::wstring& line) {
                                            std::lock_guard lock(lines_mutex);
                                            lines.push_back(line);
                                        });
    pipeline.start();
    std::vector<WireItem> sent;
    for (int i = 0; i < 1000 && sent.size() < 3; ++i) {
        proto::Msg slots[9];
        pipeline.next_msgs(slots);
        if (slots[2]) {
            for (auto& w : read_file_request(*slots[2])) sent.push_back(w);
        } else {
            pipeline.wait_for_msgs(4000);
        }
    }
    ASSERT_EQ(sent.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(sent[i].request_type, kind_result);
        EXPECT_EQ(sent[i].option, flag_changed);
        EXPECT_EQ(sent[i].target_index, i);
        EXPECT_EQ(sent[i].path, ivra::Bytes{static_cast<std::uint8_t>('a' + i)});
    }
    EXPECT_EQ(mode_of(dir / "c"), 0640u);

    // Accepted, "ask again" and "declined": each ends its record, so the run can end.
    pipeline.file_response_received(
        *make_file_response({{sent[0].file_number, 0}, {sent[1].file_number, 0x9FFF}, {sent[2].file_number, 0x2C03}}));
    bool drained = false;
    for (int i = 0; i < 1000 && !drained; ++i) {
        proto::Msg slots[9];
        pipeline.next_msgs(slots);
        drained = pipeline.is_send_finished();
        if (!drained) pipeline.wait_for_msgs(4000);
    }
    EXPECT_TRUE(drained);
    pipeline.finish();
    // This side's lines name the files it changed, resolved under its current directory.
    const std::wstring at = dir.wstring() + L"/";
    EXPECT_EQ(lines,
              (std::vector<std::wstring>{L"OK 0000 CA 00000001 " + at + L"a", L"NG 9FFF CA 00000002 " + at + L"b",
                                         L"OK 2C03 CA 00000003 " + at + L"c"}));
}

}  // namespace
}  // namespace kyv::ops::chattr
