/*
 * Decides whether a server's public key is trusted by looking it up in a known_hosts file under a
 * scratch home folder. A check carries the host, the key, the mode and a handler that plays the
 * user; it reads the file, may ask the handler, and may write the file back. The tests therefore
 * look at three things after a check: the verdict, how often the user was asked, and the exact
 * bytes left on disk. Parsing of single entries and the wording of the question are tested
 * directly, without a check.
 */
#include "auth/known_hosts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "runtime/security/key.h"
#include "runtime/text.h"
#include "test_keys.h"

using namespace kyv;
using namespace kyv::security;

namespace {

// Plays the user. It counts the questions and keeps a copy of the last event, so a test can tell a
// silent decision from an asked one. With yes left empty it gives no response at all, which
// differs from an explicit refusal.
struct Answer final : KyvpKnownHostsKeyConfirmationEventHandler {
    std::optional<bool> yes;
    int asked = 0;
    KyvpKnownHostsKeyConfirmationEvent last;
    std::unique_ptr<KyvpKnownHostsKeyConfirmationEventResponse> respond(
        KyvpKnownHostsKeyConfirmationEvent& e) override {
        ++asked;
        last = e;
        if (!yes) return nullptr;
        return KyvpKnownHostsKeyConfirmationEventResponse::create(*yes);
    }
};

// Reads in binary so comparisons are exact to the byte. A file that does not exist gives an empty
// string, because the iterator over the failed stream is at its end from the start.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class KnownHosts : public ::testing::Test {
  protected:
    std::filesystem::path home = test::fresh_directory("known_hosts");
    std::filesystem::path file = home / "_kyv" / "known_hosts";
    // The two keys differ in their second argument, so one can be on record while the other is
    // presented as the changed key.
    std::unique_ptr<ivra::IvraPublicKey> key = test::rsa_public(2048, 1);
    std::unique_ptr<ivra::IvraPublicKey> other = test::rsa_public(2048, 2);
    Answer answer;

    KnownHostResult check(const ivra::IvraPublicKey& k, StrictHostKeyChecking mode,
                          std::wstring host = L"server.test") {
        // Built afresh for each call, so what one check learns can reach the next through the file
        // alone.
        KnownHostCheck c{.host = std::move(host),
                         .key = &k,
                         .mode = mode,
                         .handler = &answer,
                         .home = ivra::text::from_utf8(home.string())};
        return c.verify();
    }
    std::string line_for(const ivra::IvraPublicKey& k, const std::string& host = "server.test") {
        // The expected line comes from the same class that writes the entries, with the newline
        // that get_line() leaves out.
        return ivra::text::to_utf8(KyvsKnownHost::create(ivra::text::from_utf8(host), k).get_line()) + "\n";
    }
};

}  // namespace

TEST_F(KnownHosts, UnknownKeyIsAskedRecordedThenTrustedSilently) {
    answer.yes = true;
    KnownHostResult r = check(*key, StrictHostKeyChecking::ask);
    EXPECT_TRUE(r.trusted);
    EXPECT_EQ(answer.asked, 1);
    EXPECT_TRUE(answer.last.unknown);
    EXPECT_FALSE(answer.last.changed);
    EXPECT_EQ(r.key_description, L"RSA 2048");
    // A SHA-256 digest is 32 bytes; base64 turns each started group of three into four characters,
    // so 11 groups give 44. The last group holds two bytes, hence one '=' at the end.
    ASSERT_EQ(r.fingerprint.size(), 44u);
    EXPECT_EQ(r.fingerprint.back(), L'=');
    std::string text = slurp(file);
    // Searching backwards from position 0 can match at the very start and nowhere else, so this is
    // a prefix test.
    EXPECT_EQ(text.rfind("server.test kyv-rsa MIIBCgKCAQEA", 0), 0u) << text;  // PKCS #1 RSAPublicKey
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);  // the user's folder it made is private
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    EXPECT_TRUE(check(*key, StrictHostKeyChecking::ask, L"SERVER.test").trusted);  // host names ignore case
    // Still one question and the same bytes: the second check found the entry, and the upper-case
    // host did not add another.
    EXPECT_EQ(answer.asked, 1);
    EXPECT_EQ(slurp(file), text);
}

TEST_F(KnownHosts, ModesOnAChangedKey) {
    std::filesystem::create_directories(file.parent_path());
    // Untidy on purpose: blanks around the first entry, an empty line, two spaces and an
    // upper-case type in the second, and a second entry for the same host. The substr drops the
    // normal prefix of line_for and keeps the key text with its newline.
    const std::string before = "  \tother.test kyv-rsa AAAA\t\n\nserver.test  KYV-RSA " +
                               line_for(*key).substr(std::string("server.test kyv-rsa ").size()) +
                               "server.test kyv-rsa second\n";
    std::ofstream(file) << before;

    // In this mode a changed key is refused without a question, and the file keeps even its untidy
    // spacing.
    EXPECT_FALSE(check(*other, StrictHostKeyChecking::yes).trusted);
    EXPECT_EQ(answer.asked, 0);
    EXPECT_EQ(slurp(file), before);

    answer.yes = false;
    EXPECT_FALSE(check(*other, StrictHostKeyChecking::ask).trusted);
    EXPECT_TRUE(answer.last.changed);
    answer.yes.reset();  // no response counts as no
    EXPECT_FALSE(check(*other, StrictHostKeyChecking::ask).trusted);
    EXPECT_EQ(slurp(file), before);

    // "no" replaces every entry for the host with one new last line, and tidies the rest.
    EXPECT_TRUE(check(*other, StrictHostKeyChecking::no).trusted);
    // Both server.test entries are gone, the empty line too, and other.test has lost its outer
    // blanks.
    EXPECT_EQ(slurp(file), "other.test kyv-rsa AAAA\n" + line_for(*other));
    for (const auto& e : std::filesystem::directory_iterator(file.parent_path()))
        EXPECT_EQ(e.path().filename(), "known_hosts");  // no temporary file left
}

TEST_F(KnownHosts, MalformedLinesAndKeyCase) {
    std::filesystem::create_directories(file.parent_path());
    struct Case {
        std::string line;
        const wchar_t* message;
    } cases[] = {
        {"#", L"Public key type was not found in an entry of known_hosts."},
        {"# a word", L"Public key type is not 'kyv-rsa' in an entry of known_hosts."},
        {"h kyv-rsa", L"Public key in base64 was not found in an entry of known_hosts."},
        {"h kyv-rsa k extra", L"Further field is found in an entry of known_hosts."},
    };
    for (const Case& c : cases) {
        try {
            KyvsKnownHost::from_line(c.line);
            ADD_FAILURE() << c.line;
        } catch (const ivra::IvraIOException& e) {
            EXPECT_EQ(e.message(), c.message);
        }
        // The good entry for the very key being checked stands after the malformed line. The check
        // still fails, even in the most permissive mode, so one bad line spoils the whole file
        // rather than being skipped.
        std::ofstream(file) << c.line << "\n" << line_for(*key);
        EXPECT_FALSE(check(*key, StrictHostKeyChecking::no).trusted) << c.line;
        EXPECT_THROW(
            KyvsKnownHostsFile::add_entry(ivra::text::from_utf8(file.string()), KyvsKnownHost::create(L"x", *key)),
            ivra::IvraIOException);
    }
    // A line of blanks is no entry and no error, unlike the malformed lines above.
    EXPECT_FALSE(KyvsKnownHost::from_line(" \t ").has_value());

    // A key text that differs in the case of one letter is another key.
    std::string line = line_for(*key);
    // The newline is last, so size() - 6 is the fifth character from the end of the key text. The
    // swap changes something only when a letter stands there.
    line[line.size() - 6] =
        static_cast<char>(std::isupper(line[line.size() - 6]) ? std::tolower(line[line.size() - 6])
                                                              : std::toupper(line[line.size() - 6]));
    std::ofstream(file) << line;
    EXPECT_FALSE(check(*key, StrictHostKeyChecking::yes).trusted);
}

TEST_F(KnownHosts, NoHomeMeansNotTrusted) {
    // Mode "no" would accept an unknown key, so the refusal comes from the missing home. The
    // second half supplies the home and takes away the host instead.
    KnownHostCheck c{.host = L"server.test", .key = key.get(), .mode = StrictHostKeyChecking::no, .handler = &answer};
    EXPECT_FALSE(c.verify().trusted);
    c.home = ivra::text::from_utf8(home.string());
    c.host.clear();
    EXPECT_FALSE(c.verify().trusted);
}

TEST(KnownHostsQuestion, Texts) {
    KyvpKnownHostsKeyConfirmationEvent e;
    e.host = L"h";
    e.fingerprint = L"FP=";
    // With neither unknown nor changed set there is nothing to ask, and that is an error rather
    // than an empty question.
    EXPECT_THROW(KyvpKnownHostsKeyConfirmationEventDefaultHandler::question(e), ivra::IvraInteractionException);
    e.unknown = true;
    EXPECT_EQ(KyvpKnownHostsKeyConfirmationEventDefaultHandler::question(e),
              L"A secure connection for host h can't be established.\nRSA key fingerprint is SHA256: FP=.\n"
              L"Are you sure you want to continue connecting [yes/no] ?");
    e.unknown = false;
    e.changed = true;
    EXPECT_EQ(KyvpKnownHostsKeyConfirmationEventDefaultHandler::question(e).rfind(
                  L"!![WARNING] A server key might be changed or unexpected key might be requested.!!\n"
                  L"A new RSA key fingerprint is SHA256:FP=\nIf your are not",
                  0),
              0u);
}
