#include <gtest/gtest.h>

#include <regex>

#include "proto/struct/body_chain.h"
#include "proto/struct/header.h"
#include "runtime/log_capture.h"
#include "samples.h"
#include "wire_bytes.h"

namespace kyv::proto {
namespace {

using testing::hex;
using testing::text_bytes;

// The refusal a reader raises, with the message it carries and the line it logs.
TEST(CodecLog, RefusalsCarryTheirTexts) {
    struct Case {
        const char* name;
        BodyType type;
        const char* bytes;
        std::wstring_view message;
        std::wstring_view logged;
    };
    const Case cases[] = {
        {"next type with bit 7", BodyType::abort, "95000001 9FFD0000", L"Invalid next message body type.", {}},
        {"destination leftover",
         BodyType::destination,
         "00070003 00000001 41000000 00000000 00000000 00000000",
         L"Insufficient length to read at a structure of destination extention body.",
         {}},
        {"text block padding", BodyType::text_block, "00000003 00000000 00000005 68656c6c 6f000000 00000000",
         L"Unexpected padding in reading data chunk.", L"Unexpected padding in reading data chunk."},
        {"file indicator of 2 units", BodyType::file_indicator, "00000002 00000001 00000000", {}, L"Internal error."},
        {"extra options leftover",
         BodyType::file_request_extra_options,
         "00000003 01000000 80000000 00000000 00000000 00000000",
         {},
         L"Unexpected size to read (8 < 8)."},
        {"unknown body", static_cast<BodyType>(3), "00000001 00000000", L"Unexpected extension body : 3",
         L"Unexpected extension body : 3"},
    };
    for (const Case& c : cases) {
        kyv_test::LogCapture log;
        const Bytes bytes = hex(c.bytes);
        WireReader r = struct_reader(bytes);
        try {
            read_chain(r, c.type);
            ADD_FAILURE() << c.name;
        } catch (const KyvpStructException& e) {
            if (!c.message.empty()) {
                EXPECT_EQ(e.message(), c.message) << c.name;
            }
        }
        if (!c.logged.empty()) {
            EXPECT_TRUE(log.contains(c.logged)) << c.name;
        }
    }
}

TEST(CodecLog, HeaderRefusalsAreLogged) {
    kyv_test::LogCapture log;
    const Bytes unknown = hex("13190000 F1000010 00000003 00010000");
    WireReader r = struct_reader(unknown);
    EXPECT_THROW(MessageHeader::read(r), KyvpMessageException);
    EXPECT_TRUE(log.contains(L"Unexpected extension header : 3"));

    const Bytes reset = hex("13190000 01000010 0000007F 00029FFD 00000000");
    WireReader rr = struct_reader(reset);
    EXPECT_THROW(MessageHeader::read(rr), KyvpMessageException);
    EXPECT_TRUE(log.contains(L"Unexpected length of RST_EXT (2)."));

    const Bytes cut = hex("1319");
    WireReader rc = struct_reader(cut);
    EXPECT_THROW(MessageHeader::read(rc), KyvtIOException);
    EXPECT_TRUE(log.contains(L"Unexpected end of stream (2 < 4)."));

    MessageHeader header = MessageHeader::create(false);
    EXPECT_THROW(header.set_length(0xFFFFFFFB), KyvpMessageException);
    EXPECT_TRUE(log.contains(L"The given length of message is over the maximum being available (4294967291)."));
}

// With the investigation channel on, every writer and reader traces without disturbing the bytes.
TEST(CodecLog, TracesEveryBodyOnTheInvestigationChannel) {
    kyv_test::LogCapture log;
    ivra::set_investigation(true);
    const BodyChain samples = testing::sample_bodies();
    Bytes out;
    WireWriter w = struct_writer(out);
    write_chain(w, samples);
    WireReader r = struct_reader(out);
    const BodyChain back = read_chain(r, first_type(samples));
    ivra::set_investigation(false);
    EXPECT_EQ(back, samples);
    EXPECT_GE(log.lines().size(), 2 * samples.size());
    EXPECT_TRUE(log.contains(L"[7f][0001][9ffd]"));  // the Abort, followed by the Error
}

// Whether `line` ends with ":" and `tail`, where "{p}" in the tail stands for an address other than null ("(nil)").
bool ends_with_fields(const std::wstring& line, std::wstring_view tail) {
    std::wstring pattern = L":";
    for (std::size_t i = 0; i < tail.size(); ++i) {
        if (tail.substr(i, 3) == L"{p}") {
            pattern += L"0x[0-9a-f]*[1-9a-f][0-9a-f]*";
            i += 2;
        } else {
            if (std::wstring_view(L"[](){}.*+?^$|\\").find(tail[i]) != std::wstring_view::npos) pattern += L'\\';
            pattern += tail[i];
        }
    }
    return std::regex_search(line, std::wregex(pattern + L"$"));
}

// Writes `body` alone and reads it back with the investigation channel on, and compares the lines it traced: the
// write's lines, then the read's ("RECORD|fields" names the record or body that writes a line of its own).
void expect_trace(const Body& body, const std::vector<std::wstring_view>& expected) {
    kyv_test::LogCapture log;
    ivra::set_investigation(true);
    const BodyChain chain{body};
    Bytes out;
    WireWriter w = struct_writer(out);
    write_chain(w, chain);
    WireReader r = struct_reader(out);
    const BodyChain back = read_chain(r, first_type(chain));
    ivra::set_investigation(false);
    EXPECT_EQ(back, chain);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Every line ends with its fields after the source line.
        const auto bar = expected[i].find(L'|');
        const std::wstring_view tail = bar == std::wstring_view::npos ? expected[i] : expected[i].substr(bar + 1);
        if (bar != std::wstring_view::npos) {
            EXPECT_NE(lines[i].find(std::wstring(expected[i].substr(0, bar)) + L":L"), std::wstring::npos) << lines[i];
        }
        EXPECT_TRUE(ends_with_fields(lines[i], tail)) << lines[i];
    }
}

// The bodies that trace their own fields, written alone and read back: the write line, then the read line.
TEST(CodecLog, BodiesTraceTheirFieldsInTheirOwnForm) {
    MakeDirectoryRequestBody mkdir{.request_type = 1, .option = 1};
    mkdir.set_path(text_bytes("new"));
    RemoveFileRequestBody remove{.request_type = 2, .option = 0x80, .option2 = 3};
    remove.set_path(text_bytes("a"));
    SourceBody source;
    source.add_path(text_bytes("a"));
    source.add_path(text_bytes("b"));
    FileRequestBody request{.request_type = 1, .attribute_type = 3, .attribute = {1, 2}};
    request.set_path(text_bytes("abc"), true, false, true, false);
    request.set_file_size(0x1234);
    request.set_digest(2, 3, Bytes{9, 8, 7, 6});
    FileStatBody stat;
    stat.set_file_attribute(3, Bytes{1, 2, 3});
    stat.set_value(0x0102);
    CompressorOfferBody compressor;
    compressor.set_compressor(0x80, 6);
    FileSyncRequestBody sync{.path = text_bytes("abc")};
    sync.set_marker(2);
    struct Case {
        Body body;
        std::wstring_view written;
        std::wstring_view read;
    } cases[] = {
        {OperationIndicatorBody{.flags = 1, .operation = 1, .sequence = 7}, L"[00][0001][01][0007]",
         L"[00][0001][01][0007]"},
        {OperationOptionsBody{.options = 0x0b}, L"[00][0001][0000000b]", L"[00][0001][0000000b]"},
        // The mode word; a read shows the reserved byte before it.
        {ModeBody{.mode = 0xf3ff}, L"[00][0001][f3ff]", L"[00][0001][00][f3ff]"},
        {OperationModuleControlBody{.flags = 0x40, .code = 1}, L"[00][0001][40][01][0000]...[PAD(0)]",
         L"[00][0001][40][01][0000]"},
        // 4 + 4 + 2 bytes: two units, six bytes of padding.
        {DestinationBody{.path = text_bytes("ab")}, L"[00][0002][PATH(6)]...[PAD(6)]", L"[00][0002][PATH(6)]..."},
        // 4 + 4 + 2 x 5 bytes: three units, six bytes of padding.
        {source, L"[00][0003][PATHs(2)]...[PAD(6)]", L"[00][0003][PATHs(2)]...[PAD(6)]"},
        {FileIndicatorBody{.value = 2}, L"[00][0001][00000002]", L"[00][0001][00000002]"},
        {DataChunkSourceInfoBody{.value = 3}, L"[00][0001][00000003]...[PAD(0)]", L"[00][0001][00000003]..."},
        {FileResumeSpecBody{.position = 0x10}, L"[00][0002][0000000000000010]...[PAD(0)]",
         L"[00][0002][0000000000000010]"},
        // 4 + 8 + 3 bytes: two units, one byte of padding.
        {mkdir, L"[00][0002][01][01][5c][0003]...[PAD(1)]", L"[00][0002][01][01][5c][0003]"},
        {remove, L"[00][0002][02][80][03][5c][0001]...[PAD(3)]", L"[00][0002][02][80][03][5c][0001]"},
        // 16 + 8 + 2 + 3 + 4 bytes: five units, seven bytes of padding. Request type, flags, digest algorithm and
        // length byte, separator, attribute type, attribute and path lengths, file size.
        {request, L"[00][0005][0001][95][02][03][005c][03][0002][0003][0000000000001234]...[PAD(7)]",
         L"[00][0005][0001][95][02][03][005c][03][0002][0003][0000000000001234]..."},
        // 8 + 4 + 3 + 2 bytes: three units, seven bytes of padding. Flags, four items (type, length), the value.
        {stat, L"[00][0003][28][00][0000][00][0000][03][0003][00][0000][102]...[PAD(7)]",
         L"[00][0003][28][00][0000][00][0000][03][0003][00][0000][102]..."},
        // The negotiation bodies. A compressor: algorithm and level; no dots.
        {compressor, L"[00][0001][80][0006]", L"[00][0001][80][0006]"},
        // Without fields of its own, the pad count on both sides.
        {KeyExchangeBody{}, L"[00][0001]...[PAD(0)]", L"[00][0001]...[PAD(0)]"},
        // 12 + 3 + 5 bytes: three units, four bytes of padding. Kind, hash kind, key and hash lengths.
        {KeyExchangeResponseBody{.kind = 0x80, .hash_kind = 9, .key = {1, 2, 3}, .hash = {4, 5, 6, 7, 8}},
         L"[00][0003][80][09][0003][0005]...[PAD(4)]", L"[00][0003][80][09][0003][0005]..."},
        // 12 + 2 + 3 bytes: three units, seven bytes of padding. Flags, word, the two block lengths.
        {ChallengeOfferBody{.flags = 1, .word = 1, .first = {1, 2}, .second = {3, 4, 5}},
         L"[00][0003][01][0001][0002][0003]...[PAD(7)]", L"[00][0003][01][0001][0002][0003]..."},
        // 4 + 8 + 8 bytes: three units, four bytes of padding. Flags and channel number.
        {SecondaryChannelRequestBody{.flags = 0, .channel = 2, .session_id = Bytes(8, 1)},
         L"[00][0003][00][0002]...[PAD(4)]", L"[00][0003][00][0002]..."},
        {ErrorBody{.code = 0x0102}, L"[00][0001][0102]", L"[00][0001][0102]"},
        // 4 + 4 + 3 + 1 bytes: two units, four bytes of padding. Separator, flags, path length, marker byte.
        {sync, L"[00][0002][5c][80][0003][02]...[PAD(4)]", L"[00][0002][5c][80][0003][02]..."},
    };
    for (const Case& c : cases) expect_trace(c.body, {c.written, c.read});
}

// A header traces its protocol header, each extension header and the message header's words and slots, on writing
// and on reading.
TEST(CodecLog, HeadersTraceEveryPart) {
    constexpr std::wstring_view ns = L"_kyv::proto::msg::_struct::header::";
    const auto expect_lines = [&](const MessageHeader& header, const std::vector<std::wstring>& expected) {
        kyv_test::LogCapture log;
        ivra::set_investigation(true);
        Bytes out;
        WireWriter w = struct_writer(out);
        header.write(w);
        WireReader r = struct_reader(out);
        const std::optional<MessageHeader> back = MessageHeader::read(r);
        ivra::set_investigation(false);
        ASSERT_TRUE(back);
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), expected.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const auto bar = expected[i].find(L'|');
            EXPECT_NE(lines[i].find(std::wstring(ns) + expected[i].substr(0, bar) + L":L"), std::wstring::npos)
                << lines[i];
            EXPECT_TRUE(ends_with_fields(lines[i], std::wstring_view(expected[i]).substr(bar + 1))) << lines[i];
        }
    };

    // A signal of an operation on a bonded channel: Reset names OperationIndicator, which names MessageSequence.
    MessageHeader signal = MessageHeader::create(false);
    signal.set_reset_code(0x9ffd);
    signal.set_operation_id(3);
    signal.set_sequence(5);
    signal.set_ack(4);
    signal.set_length(32);
    expect_lines(signal, {
                             L"KyvpStructProtocolHeader|[13][19][00]",
                             L"KyvpStructResetExtensionHeader|[07][01][9ffd]",
                             L"KyvpStructOperationIndicatorExtensionHeader|[08][01][0003]",
                             L"KyvpStructMessageSequenceExtensionHeader|[00][03][00000005][00000004]",
                             L"KyvpStructMessageHeader|28[01000020][0000007f][(nil)][(nil)][{p}][(nil)][{p}][{p}]",
                             L"KyvpStructProtocolHeader|[19][00]",
                             L"KyvpStructResetExtensionHeader|[07][01][9ffd]",
                             L"KyvpStructOperationIndicatorExtensionHeader|[08][01][0003]",
                             L"KyvpStructMessageSequenceExtensionHeader|MSG_SEQ_EXT:recv:[00][03][00000005][00000004]",
                             L"KyvpStructMessageHeader|28[01000020][0000007f][(nil)][(nil)][{p}][(nil)][{p}][{p}]",
                         });

    // A secure message of 0x10000 bytes: JumboFrame (the length grows by its 4 bytes), Session, BodyEncoding.
    MessageHeader secure = MessageHeader::create(true);
    secure.type = 0xff;
    secure.session = SessionExtension{.value16 = 1, .value32 = 2};
    secure.set_body_encoding_flags(body_encoding_encrypted);
    secure.set_inner_kind(0x21);
    secure.set_encryption_counter(9);
    secure.set_length(0x10000);
    expect_lines(secure, {
                             L"KyvpStructProtocolHeader|[13][19][80]",
                             L"KyvpStructJumboFrameExtensionHeader|JMB_FRM:send:[02][01][0001]",
                             L"KyvpStructSessionExtensionHeader|[06][02][0001][00000002]",
                             L"KyvpStructBodyEncodingExtensionHeader|[00][02][40][21][00000009]",
                             L"KyvpStructMessageHeader|28[ff000004][00000001][{p}][{p}][(nil)][{p}][(nil)][(nil)]",
                             L"KyvpStructProtocolHeader|[19][80]",
                             L"KyvpStructJumboFrameExtensionHeader|JMB_FRM:recv:[02][01][0001]",
                             L"KyvpStructSessionExtensionHeader|[06][02][0001][00000002]",
                             L"KyvpStructBodyEncodingExtensionHeader|[00][02][40][21][00000009]",
                             L"KyvpStructMessageHeader|28[ff000004][00000001][{p}][{p}][(nil)][{p}][(nil)][(nil)]",
                         });
}

// The records inside a body trace their own line before the body's, on writing and on reading.
TEST(CodecLog, RecordsInsideABodyTraceTheirOwnLine) {
    FileFinBody fin{.fin = 0x21};
    fin.set_digest(3, 2, Bytes{1, 2});
    ChangeAttributesExtraOptions change;
    change.set_mode(0644);
    change.set_owner_id(7);
    change.set_owner_name(text_bytes("bob"));
    change.set_modifier({.first = 0x0102, .second = 0x30405, .fourth = 6, .raw = {0xab, 0xcd, 0xef}});
    TextBlockBody text{.block = {.sequence = 1, .text = text_bytes("hello")}};
    struct Case {
        Body body;
        std::vector<std::wstring_view> lines;
    } cases[] = {
        {FileResponseBody{.response = {.flags = 0x01, .value = 0x1234}},
         {L"KyvpStructFileResponse|[01][0000000000001234]", L"[00][0003]...[PAD(4)]",
          L"KyvpStructFileResponse|[01][0000000000001234]", L"[00][0003]..."}},
        // 4 + 4 + 4 bytes: two units; the extra information of a chunk, with its value. Neither line ends in dots.
        {DataChunkExtraInfoBody{.info = {.flags = 0xc0, .value = 5}},
         {L"KyvpStructDataChunkExtraInfo|[c0][00000005]", L"[00][0002]", L"KyvpStructDataChunkExtraInfo|[c0][00000005]",
          L"[00][0002]"}},
        // 4 + 8 + 2 + 2 bytes: two units, no padding.
        {fin,
         {L"KyvpStructFileFin|[0000000000000021][03][01(0002)]", L"[00][0002]...[PAD(0)]",
          L"KyvpStructFileFin|0000000000000021][03][01]...", L"[00][0002]..."}},
        // 4 + 4 + 8 bytes: two units. The kind and the address of the options record, whose line gives its word.
        {FileRequestExtraOptionsBody{.option_word = 0x8000},
         {L"KyvpStructTransferFileRequestExtraOptions|[8000]", L"[00][0002][01][{p}]...[PAD(0)]",
          L"KyvpStructTransferFileRequestExtraOptions|[8000]...", L"[00][0002][01][{p}]"}},
        // 4 + 4 + 4 bytes: two units, four bytes of padding. The addresses of the change-attribute, remote-operation
        // and transfer options, of which only the one present is not null.
        {OperationExtraOptionsBody{.options = RemoteOperationExtraOptions{.option = 5}},
         {L"KyvpStructRemoteOperationExtraOptions|[05]", L"[00][0002][4f][(nil)][{p}][(nil)]...[PAD(4)]",
          L"KyvpStructRemoteOperationExtraOptions|[05]", L"[00][0002][4f][(nil)][{p}][(nil)]"}},
        // 4 + 4 + 28 + 3 + 18 bytes: eight units, seven bytes of padding.
        {OperationExtraOptionsBody{.options = change},
         {L"KyvpStructChangeAttributesExtraOptions|[91][c0][0003][0000][000001a4][00000000][00000000][00000007]"
          L"[00000000][0102][00030405][00000006][abcd...]",
          L"[00][0008][0a][{p}][(nil)][(nil)]...[PAD(7)]",
          L"KyvpStructChangeAttributesExtraOptions|[91][c0][0003][0000][000001a4][00000000][00000000][00000007]"
          L"[00000000][0102][00030405][00000006][abcd...]...",
          L"[00][0008][0a][{p}][(nil)][(nil)]"}},
        // 4 + 8 + 5 bytes: three units, seven bytes of padding. The text block's length is traced on writing only.
        {text, {L"KyvpStructTextBlock|[0005]", L"[00][0003]...[PAD(7)]", L"[00][0003]..."}},
    };
    for (const Case& c : cases) expect_trace(c.body, c.lines);
}

// Bodies whose form gives a line on one side only, or a line of another shape.
TEST(CodecLog, SomeBodiesTraceOneSideOrTheirOwnShape) {
    X509CredentialBody credential{.flags = X509CredentialBody::flag_certificate, .encoded = {1, 2, 3}};
    credential.set_signature(Bytes{4, 5}, Bytes{6, 7, 8, 9});
    SecondaryChannelOptionBody option{
        .record = {.flags = 0x89, .port = 0x1234, .zulk_port = 0x2345, .host = text_bytes("ab")}};
    struct Case {
        Body body;
        std::vector<std::wstring_view> lines;
    } cases[] = {
        // The write's line only: the 8-bit and the 16-bit value; a file-sync response's prefix and pad count.
        {FinBody{.value8 = 1, .value16 = 2}, {L"[00][0001][01][0002]"}},
        // 4 + 12 bytes: two units; 4 + 12 + 8 with the extended part: three.
        {NoApplicationIOBody{.value32 = 5, .value64 = 6}, {L"[00][0002][00000005][0000000000000006]"}},
        {NoApplicationIOBody{.value32 = 5, .value64 = 6, .extended = NoApplicationIOBody::Extended{0x80, 7}},
         {L"[00][0003][00000005][0000000000000006][80][00000007]"}},
        {FileSyncResponseBody{}, {L"[00][0001]...[PAD(4)]"}},
        // The read's line only, and just the count of digest ids.
        {MessageDigestBody{.ids = {3, 5}}, {L"[0002]..."}},
        // An Abort's read line ends in a line feed.
        {AbortBody{.code = 0x8001}, {L"[00][0001][8001]", L"[00][0001][8001]\n"}},
        // 8 + 3 + 8 + 2 + 4 bytes: four units, seven bytes of padding. The signature's kind and block lengths.
        {credential,
         {L"KyvpStructDigitalSignature|[01][0002][0004]", L"[00][0004][81][0003]...[PAD(7)]",
          L"KyvpStructDigitalSignature|[01][0002][0004]", L"[00][0004][81][0003]..."}},
        // 4 + 4 + 4 + 2 + 2 bytes: two units. The record traces flags, ports and host length on writing.
        {option,
         {L"KyvpStructSecondaryChannelOption|[89][1234][2345][0002]...", L"[00][0002]...[PAD(0)]", L"[00][0002]..."}},
    };
    for (const Case& c : cases) expect_trace(c.body, c.lines);

    // The encoding list of the Welcome and the Hello: its count, on both sides.
    kyv_test::LogCapture log;
    ivra::set_investigation(true);
    Bytes out;
    WireWriter w = struct_writer(out);
    EncodingList{.code_pages = {65001, 1200}}.write(w);
    WireReader r = struct_reader(out);
    EXPECT_EQ(EncodingList::read(r).code_pages.size(), 2u);
    ivra::set_investigation(false);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) EXPECT_TRUE(ends_with_fields(line, L"[0002]...")) << line;
}

}  // namespace
}  // namespace kyv::proto
