// Both sides' default output listeners write the same text for the same entries: the record lines, the header
// lines and the compatible messages, with the few differences that belong to each side.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../common/capture_console.h"
#include "driver/transfer/common/compatible_log.h"
#include "driver/transfer/initiator/initiator_properties.h"
#include "driver/transfer/initiator/output_listener.h"
#include "driver/transfer/responder/output_listener.h"
#include "driver/transfer/responder/responder_properties.h"

namespace kyv::driver::transfer {
namespace {

namespace ini = initiator;
namespace rsp = responder;
using Logger = log::KyvdTransferVarskCompatibleLogger;

// Collects what a listener writes to one sink. The view is copied into a string of its own, so a
// line stays valid after the listener's buffer is gone.
struct Lines : KyvdOutputLog {
    void write_line(std::wstring_view line) override { lines.emplace_back(line); }
    std::vector<std::wstring> lines;
};

// One entry as a test gives it; each side turns it into its own description.
struct Entry {
    // The defaults show up in the expected records: source index 1 gives SRC1, and sequence 7 is
    // printed as 00000007.
    std::uint32_t src_index = 1;
    std::uint32_t seq = 7;
    std::wstring path;
    std::wstring relative;
    std::wstring link_target;
    bool dir_enter = false;
    bool dir_exit = false;
    bool directory = false;
};

// The two sides name their fields differently (transfer_path here, relative_path there;
// kind.directory here, is_dir there), so one Entry is mapped twice to keep the input identical.
ini::KyvdtiFileInfo sending(const Entry& e) {
    ini::KyvdtiFileInfo f;
    f.src_index = e.src_index;
    f.seq = e.seq;
    f.path = e.path;
    f.normalized_path = e.path;
    f.transfer_path = e.relative;
    f.link_target = e.link_target;
    f.dir_enter = e.dir_enter;
    f.dir_exit = e.dir_exit;
    f.kind.directory = e.directory;
    return f;
}

rsp::OutputFileInfo receiving(const Entry& e) {
    rsp::OutputFileInfo f;
    f.source_index = e.src_index;
    f.seq = e.seq;
    f.path = e.path;
    f.normalized_path = e.path;
    f.relative_path = e.relative;
    f.link_target = e.link_target;
    f.dir_enter = e.dir_enter;
    f.dir_exit = e.dir_exit;
    f.is_dir = e.directory;
    return f;
}

// Each side's listener behind the same calls.
struct Sending {
    // Two sources are announced, which makes the records carry a source number such as SRC1.
    void setup(KyvdOutputLog* o, KyvdOutputLog* h, KyvdOutputLog* r) {
        listener.setup(2, {o, h, r}, L"user", false, L"%n%L");
    }
    void options() { listener.on_options(properties); }
    // The sending listener takes the status as an enum ahead of the entry; the receiving one wants
    // the entry first and the status as a word. The wrappers hide this so that run() can be
    // written once.
    void completed(RecordStatus s, std::uint16_t r, const Entry& e) { listener.on_file_completed(s, r, sending(e)); }
    void rejected(RecordStatus s, std::uint16_t r, const Entry& e) { listener.on_file_rejected(s, r, sending(e)); }
    void error(RecordStatus s, std::uint16_t r, const Entry& e) { listener.on_file_error(s, r, sending(e)); }
    void unfinished(RecordStatus s, const Entry& e) { listener.on_file_unfinished(s, sending(e)); }
    void deletion(const Entry& e, std::uint16_t code) { listener.on_file_deletion(sending(e), code); }
    void omitted(std::uint64_t count) { listener.on_files_omitted(count); }

    ini::KyvdiTransferOutputListenerImpl listener;
    ini::KyvdtiProperties properties;
};

struct Receiving {
    void setup(KyvdOutputLog* o, KyvdOutputLog* h, KyvdOutputLog* r) {
        // The receiving setup takes one argument more than the sending one; the others match, so a
        // difference in output cannot come from the settings.
        listener.setup(2, {o, h, r}, L"user", false, L"%n%L", false);
    }
    void options() { listener.on_options(properties); }
    void completed(RecordStatus s, std::uint16_t r, const Entry& e) {
        listener.on_file_completed(receiving(e), word(s), r);
    }
    void rejected(RecordStatus s, std::uint16_t r, const Entry& e) {
        listener.on_file_rejected(receiving(e), word(s), r);
    }
    void error(RecordStatus s, std::uint16_t r, const Entry& e) { listener.on_file_error(receiving(e), word(s), r); }
    void unfinished(RecordStatus s, const Entry& e) { listener.on_file_unfinished(receiving(e), word(s)); }
    void deletion(const Entry& e, std::uint16_t code) { listener.on_file_deletion(receiving(e), code); }
    void omitted(std::uint64_t count) { listener.on_files_omitted(count); }
    // Turns the status into the word that the receiving listener expects, so both sides start from
    // the same RecordStatus.
    static std::wstring_view word(RecordStatus s) { return record_status_word(s); }

    rsp::KyvdrTransferOutputListenerImpl listener;
    rsp::KyvdtrProperties properties;
};

// What one listener wrote: the records, the header lines and the console's messages.
struct Written {
    std::vector<std::wstring> records;
    std::vector<std::wstring> outlog;
    std::vector<std::wstring> headers;
    std::vector<std::wstring> messages;
};

class OutputListeners : public ::testing::Test {
  protected:
    // The compatible logger is reached through static calls, so it has to exist before a listener
    // reports and be destroyed afterwards, or it would carry over into the next test.
    void SetUp() override { Logger::create({.info_mask = log::info::deletions | log::info::name | 0x2000}); }
    void TearDown() override { Logger::destroy(); }

    // Runs the same sequence of reports through one side's listener.
    template <class Side>
    Written run() {
        Side side;
        Lines outlog, header, record;
        // The console is captured per run, so the messages of the two sides never mix.
        CaptureConsole console;
        side.setup(&outlog, &header, &record);
        side.options();
        // The path holds a C0 character (the newline) and a C1 character (U+0085), so the record
        // must show /d/a?b?. The relative path holds just the newline and appears in the message
        // as a?b.
        const Entry file{.path = L"/d/a\nb\u0085", .relative = L"./a\nb"};
        // Entering a directory is recorded with DE in place of FT, and with its own sequence
        // number 8.
        const Entry marker{.seq = 8, .path = L"/d/sub", .relative = L"./sub", .dir_enter = true, .directory = true};
        side.completed(RecordStatus::ok, 0, file);
        side.completed(RecordStatus::ok, 0, marker);
        side.rejected(RecordStatus::ok, 0x2C0A, file);
        side.rejected(RecordStatus::ok, 0x2C08, marker);
        // One rejection of a link entry that produces two console messages, one about making way
        // for the symlink and one about the non-empty directory, but a single record.
        side.rejected(RecordStatus::ng, 0xA010, {.path = L"/d/l", .relative = L"l", .link_target = L"t"});
        side.error(RecordStatus::ng, 0xA003, {.seq = 9, .path = L"/d/c", .relative = L"./c"});
        // With an empty relative path the message falls back to the full path, hence "/d/c" here
        // and "c" for the error before it.
        side.error(RecordStatus::ng, 0xB802, {.seq = 9, .path = L"/d/c", .relative = L""});
        // An unfinished entry has no reason code, so its record shows four dashes; sequence 10
        // appears in hexadecimal as 0000000A.
        side.unfinished(RecordStatus::sw, {.seq = 10, .path = L"/d/w", .relative = L"w"});
        side.deletion({.path = L"/d/x", .relative = L"./x"}, 0x2FFC);
        // The two deletions differ only in their code. Together they give one console message and
        // no record, so the nine expected records come from the other reports.
        side.deletion({.path = L"/d/x", .relative = L"./x"}, 0x1234);
        // Omitted files are summed up in one record with the count 3, without a sequence number or
        // a source.
        side.omitted(3);
        Written w;
        w.records = record.lines;
        w.outlog = outlog.lines;
        w.headers = header.lines;
        for (const auto& entry : console.entries) w.messages.push_back(entry.text);
        return w;
    }
};

// The lines both sides write, with the name of the first file as each side prints it.
std::vector<std::wstring> records(std::wstring_view printed) {
    // The name is used in two lines, the completed and the rejected file; the other paths hold no
    // control characters and are written out.
    const std::wstring name(printed);
    return {
        L"OK 0000 FT 00000007 SRC1 " + name, L"OK 0000 DE 00000008 SRC1 /d/sub", L"OK 2C0A FT 00000007 SRC1 " + name,
        L"OK 2C08 DE 00000008 SRC1 /d/sub",  L"NG A010 FT 00000007 SRC1 /d/l",   L"NG A003 FT 00000009 SRC1 /d/c",
        L"NG B802 FT 00000009 SRC1 /d/c",    L"SW ---- FT 0000000A SRC1 /d/w",   L"SW ---- FT 3 FILES OMITTED"};
}

const std::vector<std::wstring> messages{
    L"a?b exists", L"could not make way for new symlink: l", L"cannot delete non-empty directory: l",
    L"ksync : \"c\" failed : Access denied",
    // A failure without a message of its own says why, as its record does.
    L"ksync : \"/d/c\" failed : Operation not permitted (NG B802)", L"deleting conflicted x"};

TEST_F(OutputListeners, BothSidesWriteTheSameRecordsAndMessages) {
    const Written sent = run<Sending>();
    const Written received = run<Receiving>();

    // C0, DEL and C1 control characters of a name are replaced on both sides.
    EXPECT_EQ(sent.records, records(L"/d/a?b?"));
    EXPECT_EQ(received.records, records(L"/d/a?b?"));
    // The output log gets the same lines as the record sink. This also shows that the OPT lines go
    // to the header sink and not here.
    EXPECT_EQ(sent.outlog, sent.records);
    EXPECT_EQ(received.outlog, received.records);
    EXPECT_EQ(sent.messages, messages);
    EXPECT_EQ(received.messages, messages);

    // The same OPT lines, but for the sending side's no_sess_io line.
    ASSERT_EQ(sent.headers.size(), 32u);
    EXPECT_EQ(sent.headers[0], L"OPT copy_mode ALLCOPY");
    EXPECT_EQ(sent.headers[20], L"OPT no_sess_io no");
    std::vector<std::wstring> without = sent.headers;
    without.erase(without.begin() + 20);
    EXPECT_EQ(received.headers, without);
}

TEST_F(OutputListeners, HeaderLinesNameTheSourcesAndTheDestination) {
    Lines header;
    ini::KyvdiTransferOutputListenerImpl sender;
    // With one source the line begins with plain SRC. After the setup for two sources below, the
    // index is added, so index 1 gives SRC1.
    sender.setup(1, {nullptr, &header, nullptr}, L"user", false, L"");
    sender.on_source(0, L"/s/one\n");
    sender.setup(2, {nullptr, &header, nullptr}, L"user", false, L"");
    sender.on_source(1, L"/s/two");
    rsp::KyvdrTransferOutputListenerImpl receiver;
    receiver.setup(2, {nullptr, &header, nullptr}, L"user", false, L"", false);
    receiver.on_destination(L"/d/x\ty");
    EXPECT_EQ(header.lines, (std::vector<std::wstring>{L"SRC /s/one?", L"SRC1 /s/two", L"DST /d/x?y"}));

    // Without a header sink no header line is written, but records are.
    CaptureConsole console;
    Lines record;
    receiver.setup(1, {nullptr, nullptr, &record}, L"user", false, L"", false);
    receiver.on_destination(L"/d");
    // The record of a synchronised file is marked FS and has no source number, even where the
    // listener was set up for two sources.
    receiver.on_sync_file_completed(5, L"OK", 0x2C0C, L"/d/gone", L"./gone", true);
    sender.setup(2, {nullptr, nullptr, &record}, L"user", false, L"");
    sender.on_source(0, L"/s");
    sender.on_sync_file_completed(RecordStatus::ok, 0x2C0C, {.seq = 5, .path = L"/d/gone", .queried_path = L"./gone"});
    // An empty path leaves the record ending in a space; the queried path is not put in its place,
    // and no console message follows.
    sender.on_sync_file_rejected(RecordStatus::ng, 0x8005, {.seq = 6, .path = L"", .queried_path = L"./kept"});
    // Still the three lines from before: the destination and source reported without a header sink
    // added nothing.
    EXPECT_EQ(header.lines.size(), 3u);
    EXPECT_EQ(record.lines, (std::vector<std::wstring>{L"OK 2C0C FS 00000005 /d/gone", L"OK 2C0C FS 00000005 /d/gone",
                                                       L"NG 8005 FS 00000006 "}));
    ASSERT_EQ(console.entries.size(), 2u);
    // The leading "./" of the queried path is dropped in the message, while the record keeps the
    // full path.
    EXPECT_EQ(console.entries[0].text, L"deleting gone");
    EXPECT_EQ(console.entries[1].text, L"deleting gone");
}

// A failed entry says on standard error why it failed, with the reason that its record holds; an entry skipped on
// purpose says nothing. Without the compatible log (as kyv runs) the line goes to the console as it stands.
TEST_F(OutputListeners, AFailedEntrySaysWhyOnStandardError) {
    // SetUp made a logger, which must go first, or the lines would carry its "ksync : " prefix.
    // TearDown then calls destroy() a second time with none left.
    Logger::destroy();
    CaptureConsole console;
    Lines record;
    rsp::KyvdrTransferOutputListenerImpl receiver;
    receiver.setup(1, {nullptr, nullptr, &record}, L"user", false, L"", false);
    rsp::OutputFileInfo full = receiving({.path = L"/d/full", .relative = L"./full"});
    // A failure text of the entry's own takes the place of the general wording for the code. The
    // next entry has none, so its message reads "Digest mismatch".
    full.failure = L"Writing a file was failed (/d/full: No space left on device)";
    receiver.on_file_error(full, L"NG", 0xFFFE);
    receiver.on_file_rejected(receiving({.path = L"/d/bad", .relative = L"bad"}), L"NG", 0xA004);
    receiver.on_file_rejected(receiving({.path = L"/d/old", .relative = L"old"}), L"OK", 0x2C01);
    // A failed directory exit gets its record but no line on the console, although its status is
    // NG.
    receiver.on_file_error(receiving({.seq = 9, .path = L"/d/sub", .relative = L"sub", .dir_exit = true}), L"NG",
                           0xA003);
    ASSERT_EQ(console.entries.size(), 2u);
    EXPECT_EQ(console.entries[0].text,
              L"\"full\" failed : Writing a file was failed (/d/full: No space left on device) (NG FFFE)");
    EXPECT_EQ(console.entries[1].text, L"\"bad\" failed : Digest mismatch (NG A004)");
    EXPECT_TRUE(console.entries[0].to_stderr && console.entries[1].to_stderr);
    // Four reports give four records but two messages: the OK rejection and the directory exit
    // stay silent on the console.
    EXPECT_EQ(record.lines.size(), 4u);
}

}  // namespace
}  // namespace kyv::driver::transfer
