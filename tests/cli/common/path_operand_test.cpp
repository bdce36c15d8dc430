#include "cli/common/path_operand.h"

#include <gtest/gtest.h>

#include "runtime/exception.h"
#include "runtime/text.h"

namespace kyv {
namespace {

std::string describe(const TargetFilePath& p) {
    return ivra::text::to_utf8((p.remote ? L"R " : L"L ") + p.user + L"|" + p.host + L"|" + std::to_wstring(p.port) +
                               L"|" + p.path);
}

TEST(PathOperand, SplitsEachForm) {
    const struct {
        std::wstring text;
        std::string expected;
    } cases[] = {
        {L"LOCAL:", "L ||0|"},
        {L"local:/x", "L ||0|/x"},
        {L":/rel", "L ||0|/rel"},
        {L"C:\\data\\*.txt", "L ||0|C:\\data\\*.txt"},
        {L"server:/data", "R |server|22|/data"},
        {L"server:2024", "R |server|2024|"},
        {L"host:22:/data", "R |host|22|/data"},
        {L"host::/data", "R |host|22|/data"},
        {L"host:1234567:x", "R |host|22|1234567:x"},
        {L"server", "L ||0|server"},
        {L"user@server", "R user|server|22|"},
        {L"@server:/d", "R |server|22|/d"},
        {L"[fe80::1]:2222:/d", "R |fe80::1|2222|/d"},
        {L"[::1]", "R |::1|22|"},
        {L"[1.2.3.4]", "L ||0|[1.2.3.4]"},
        {L"host.example1:/x", "L ||0|host.example1:/x"},
        {L"my_host:/x", "R |my_host|22|/x"},
        {L"10.0.0.5:/x", "R |10.0.0.5|22|/x"},
        {L"a..com:/x", "R |a..com|22|/x"},
        {L"icon@2x.png", "R icon|2x.png|22|"},
        {L"LOCAL:icon@2x.png", "L ||0|icon@2x.png"},
        // An "@" after the first "/" or ":" is part of a path, not the end of a user name.
        {L"/data/a@bb", "L ||0|/data/a@bb"},
        {L"/home/me@x.org/f", "L ||0|/home/me@x.org/f"},
        {L"srv:/a@b", "R |srv|22|/a@b"},
    };
    for (const auto& c : cases) {
        TargetFilePath p(c.text, 22, false, true);
        EXPECT_EQ(describe(p), c.expected) << ivra::text::to_utf8(c.text);
    }
}

TEST(PathOperand, RefusesBrokenOperands) {
    EXPECT_THROW(TargetFilePath(L"", 22, false, true), ivra::IvraIllegalArgumentException);
    for (const wchar_t* text : {L"user@", L"a@b"}) {
        try {
            TargetFilePath(text, 22, false, true);
            ADD_FAILURE() << "accepted";
        } catch (const ivra::IvraIllegalArgumentException& e) {
            EXPECT_EQ(e.message(), L"The path includes a user name, but it dose not have a host name.");
        }
    }
    // A five-digit port above 65535 is refused, not wrapped to another port.
    EXPECT_THROW(TargetFilePath(L"srv:70000:/x", 22, false, true), ivra::IvraIllegalArgumentException);
    EXPECT_EQ(TargetFilePath(L"srv:65535:/x", 22, false, true).port, 65535);
}

TEST(PathOperand, PrintsWithTheWildcardMark) {
    const struct {
        std::wstring text;
        std::wstring printed;
    } cases[] = {
        {L"C:\\data\\*.txt", L"LOCAL:C:\\data\\*.txt <include Wildcard>\n"},
        {L"server:/data", L"server:22:/data\n"},
        {L"logs*/", L"LOCAL:logs*/\n"},
        {L"logs*/app.txt", L"LOCAL:logs*/app.txt\n"},
        {L"logs/*.txt", L"LOCAL:logs/*.txt <include Wildcard>\n"},
        {L"logs/app?.txt", L"LOCAL:logs/app?.txt <include Wildcard>\n"},
        {L":/x", L"LOCAL:/x\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(TargetFilePath(c.text, 22, false, true).print_text(), c.printed);
}

// Adds the sources in order; returns the message of the refusal of the last one, or "" when all were accepted.
std::wstring add_all(KyvUnicastPathList& list, std::initializer_list<const wchar_t*> texts) {
    try {
        for (const wchar_t* t : texts) list.add_path(t, 22, false);
    } catch (const ivra::IvraException& e) {
        return L"refused:" + e.message();
    }
    return L"";
}

TEST(PathOperand, SourceListRules) {
    {
        KyvUnicastPathList list;
        EXPECT_EQ(add_all(list, {L"srv:/a", L":/b", L"SRV:/c"}), L"");
        list.rewind();
        EXPECT_EQ(describe(list.next()), "R |srv|22|/a");
        EXPECT_EQ(describe(list.next()), "R |srv|22|/b");
        EXPECT_EQ(describe(list.next()), "R |SRV|22|/c");
        EXPECT_FALSE(list.has_next());
        EXPECT_THROW(list.next(), ivra::IvraIllegalStateException);
    }
    const struct {
        std::initializer_list<const wchar_t*> texts;
        std::wstring result;
    } refusals[] = {
        {{L"srv:/a", L"srv:2222:/b"}, L"refused:"},
        {{L":/a", L":/b"}, L"refused:The first source entry is not remote, but the new target is remote."},
        {{L"/a", L"srv:/b"}, L"refused:The first source entry is not remote, but the new target is remote."},
        {{L"srv:/a", L"/b"}, L"refused:The first source entry is remote, but the new target is not remote."},
        {{L"srv:/a", L"u@srv:/b"}, L"refused:A path specified after the first one cannot include a user name."},
    };
    for (const auto& r : refusals) {
        KyvUnicastPathList list;
        EXPECT_EQ(add_all(list, r.texts), r.result);
        EXPECT_EQ(list.size(), 1u);  // the refused entry is discarded
    }
}

TEST(PathOperand, HostAndPortChanges) {
    KyvUnicastPathList list;
    EXPECT_THROW(list.first(), ivra::IvraIllegalStateException);
    EXPECT_THROW(list.propagate_first_host(), ivra::IvraIllegalStateException);
    list.add_path(L"srv:/a", 22, false);
    list.set_port(2222);
    EXPECT_EQ(list.first().port, 2222);

    TargetFilePath local(L"LOCAL:/x", 22, false, true);
    EXPECT_THROW(local.set_host_and_port(L"h", 1, false), ivra::IvraIllegalStateException);
    TargetFilePath plain(L"/x", 22, false, true);
    EXPECT_THROW(plain.set_host_and_port(L"h", 1, true), ivra::IvraIllegalStateException);
    EXPECT_THROW(plain.set_host_and_port(L"", 1, false), ivra::IvraIllegalArgumentException);
    plain.set_host_and_port(L"h", 1, false);
    EXPECT_EQ(describe(plain), "R |h|1|/x");

    KyvUnicastPathList locals;
    locals.add_path(L"/a", 22, false);
    EXPECT_THROW(locals.set_port(1), ivra::IvraIllegalStateException);
}

}  // namespace
}  // namespace kyv
