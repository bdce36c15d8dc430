// Two transfer operation handlers negotiate: the client builds the Request, the answering side reads it and
// answers, the client reads the answer. Every message goes through its wire bytes.
#include "driver/transfer/session/transfer_operation_handler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base/exception.h"
#include "base/string_converter.h"
#include "proto/msg/message_reader.h"
#include "proto/session/peer_session.h"
#include "proto/session/session_properties.h"
#include "runtime/log_capture.h"

namespace kyv::driver::transfer::session {
namespace {

using proto::PeerSession;
using proto::msg::KyvpMessage;
namespace msg = proto::msg;
namespace fs = std::filesystem;

// A line counts once however often it holds the text, as the comparison with npos adds 0 or 1.
// Callers use it to prove that something was logged exactly so many times, or not at all.
std::size_t count_lines(const kyv_test::LogCapture& log, std::wstring_view part) {
    std::size_t n = 0;
    for (const auto& line : log.lines()) n += line.find(part) != std::wstring::npos;
    return n;
}

// Kept at file scope because the handlers are given its address, so it has to outlive them in
// every test.
const KyvdStringConverter converter(L"UTF-8", 65001);
constexpr std::uint8_t v1_0 = 0x08, v3_1 = 0x19;

// Prepares and encodes a copy, so the message the handler built stays as it was, then decodes the
// bytes again. Checks on the result therefore see only what survives the encoding.
KyvpMessage wire(const KyvpMessage& message) {
    KyvpMessage copy = message;
    copy.prepare();
    return msg::read_message(copy.encode());
}

// Creates a fresh directory and removes it with its contents at the end of the scope. Keep it one
// local object: the destructor of a copy would delete the directory under the original.
struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp writes the final name over the six X in place, hence a modifiable string and not
        // a path.
        std::string tmpl = (fs::temp_directory_path() / "tsess-XXXXXX").string();
        path = mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path); }
    // Gives the wide string that the node properties take, while dir.path / name gives an fs::path
    // for the file system calls.
    std::wstring operator/(const char* name) const { return (path / name).wstring(); }
};

// A push: this host sends the sources to the server's destination.
KyvnInitiatorTransferProperties push(std::vector<std::wstring> sources, std::wstring destination) {
    KyvnInitiatorTransferProperties node;
    node.dst_host = L"server";
    node.dst_path = std::move(destination);
    node.src_paths = std::move(sources);
    // The two size limits reach the log: the option group test expects them as max=-1, min=-1.
    node.transfer.sync.min_size = -1;
    node.transfer.sync.max_size = -1;
    node.transfer.entries.max_delete = -1;
    return node;
}

// A pull: this host asks the server for the sources and writes them to its own destination.
KyvnInitiatorTransferProperties pull(std::vector<std::wstring> sources) {
    KyvnInitiatorTransferProperties node;
    // Only the source host is set, which by the role table below makes this side the one that does
    // not initiate.
    node.src_host = L"server";
    node.dst_path = L"/local";
    node.src_paths = std::move(sources);
    return node;
}

// Holds both ends of one negotiation in a single process, so one log capture sees the lines of
// both. Handlers are built on the properties and peers on the handlers, and the declaration order
// destroys them the other way round. Tests may change the members between construction and run, as
// the digest test does with digest_alg.
struct Exchange {
    proto::KyvpSessionProperties client_props, server_props;
    std::unique_ptr<KyvdTransferSessionOperationHandler> client, server;
    std::optional<PeerSession> client_peer, server_peer;
    std::optional<KyvpMessage> request, response;

    // `server_version`: the version the answering side's negotiation has fixed (0: `version`).
    Exchange(const KyvnInitiatorTransferProperties& node, std::uint8_t version, std::uint8_t server_version = 0) {
        // Both ends start as if a version had been agreed already, because run begins with the
        // Request and sends no Hello.
        client_props.peer_proto_ver = client_props.negotiated_proto_ver = version;
        server_props.peer_proto_ver = server_props.negotiated_proto_ver = version;
        client = std::make_unique<KyvdTransferSessionOperationHandler>(false, client_props, node);
        KyvnInitiatorTransferProperties served;  // the answering side learns everything from the Request
        server = std::make_unique<KyvdTransferSessionOperationHandler>(true, server_props, served);
        client->set_string_converter(&converter);
        server->set_string_converter(&converter);
        client_peer.emplace(*client, version);
        server_peer.emplace(*server, server_version != 0 ? server_version : version);
    }
    // Carries the Request over and the Response back, both as message class 2. Each side finishes
    // on_next_msg and on_msg_completed before its message is encoded, and the server must have
    // read the Request before it has an answer to give. A failing ASSERT ends only run, not the
    // calling test, so the checks after the call still execute.
    void run() {
        server_props.sess_opts = client_props.sess_opts;  // as the Hello carries it
        ASSERT_TRUE(client->has_next_msg(2));
        KyvpMessage out = KyvpMessage::create(msg::KyvpRequestMessage{});
        client->on_next_msg(out, 2);
        client->on_msg_completed(out, 2);
        request = wire(out);
        server->on_msg_notified(*request, 2);
        ASSERT_TRUE(server->has_next_msg(2));
        KyvpMessage answer = KyvpMessage::create(msg::KyvpResponseMessage{});
        server->on_next_msg(answer, 2);
        server->on_msg_completed(answer, 2);
        response = wire(answer);
        client->on_msg_notified(*response, 2);
    }
    // Finds the first body of the given type in the Request as it came off the wire, or returns
    // null. Call it after run, since request is empty before that; the pointer is valid only as
    // long as that message is kept.
    template <class Body>
    const Body* request_body() const {
        for (const proto::Body& b : request->get<msg::KyvpRequestMessage>()->bodies)
            if (const auto* found = std::get_if<Body>(&b)) return found;
        return nullptr;
    }
};

TEST(OperationHandler, RolesFollowTheHosts) {
    proto::KyvpSessionProperties props;
    struct Case {
        const wchar_t* dst_host;
        const wchar_t* src_host;
        bool initiator;
    };
    // A destination host is enough for the initiator role, even if a source host is named too.
    // Only a source host on its own gives the other role; naming no host gives initiator again.
    for (const Case& c : {Case{L"h", L"h", true}, Case{L"", L"h", false}, Case{L"", L"", true}}) {
        KyvnInitiatorTransferProperties node;
        node.dst_host = c.dst_host;
        node.src_host = c.src_host;
        EXPECT_EQ(KyvdTransferSessionOperationHandler(false, props, node).is_initiator(), c.initiator);
    }
    KyvnInitiatorTransferProperties bad;
    // halt_ex is logged as failure 2 in a later test, so 3 lies past it. The constructor refuses
    // the value, before a message could carry it.
    bad.transfer.fail_action = static_cast<FailAction>(3);
    EXPECT_THROW(KyvdTransferSessionOperationHandler(false, props, bad), ivra::IvraIllegalArgumentException);
}

TEST(OperationHandler, PushNegotiatesModesPathsAndOptions) {
    TempDir dir;
    fs::create_directory(dir.path / "src");
    fs::create_directory(dir.path / "dst");
    KyvnInitiatorTransferProperties node = push({dir / "src"}, dir / "dst");
    // kyv -m DIFF -o CONFIRM -a SKIP
    node.transfer.copy_mode = CopyMode::diff;
    node.transfer.overwrite_mode = OverwriteMode::confirm;
    node.transfer.fail_action = FailAction::skip;
    node.transfer.skip_kyv_file = true;
    node.transfer.filter_rules = {L"- *.tmp"};
    Exchange x(node, v3_1);
    x.run();
    const auto* mode = x.request_body<proto::ModeBody>();
    ASSERT_TRUE(mode);
    // One number stands for the copy, overwrite and failure modes chosen above; the server's
    // settings checked below show that all three can be read back from it.
    EXPECT_EQ(mode->mode, 0x2011);
    EXPECT_TRUE(x.client->is_negotiated());
    EXPECT_TRUE(x.client->get_result());
    EXPECT_TRUE(x.server->get_result());
    // The server takes the role opposite to the client's.
    EXPECT_FALSE(x.server->is_initiator());
    EXPECT_EQ(x.server->get_destination_path(), dir / "dst");
    // The server was built from empty properties, so these values can only come from the Request.
    EXPECT_EQ(x.server->settings().copy_mode, CopyMode::diff);
    EXPECT_EQ(x.server->settings().overwrite_mode, OverwriteMode::confirm);
    EXPECT_EQ(x.server->settings().fail_action, FailAction::skip);
    EXPECT_TRUE(x.server->settings().skip_kyv_file);
    EXPECT_TRUE(x.client->settings().skip_kyv_file);  // confirmed by the answer
    ASSERT_EQ(x.server->file_filter_list().size(), 1u);
    // The minus sign and the blank after it give the kind of rule and are not part of the pattern.
    EXPECT_EQ(x.server->file_filter_list()[0].pattern, L"*.tmp");
    EXPECT_EQ(x.client->get_source_count(), 1u);
}

// Every kind of rule reaches the answering side as the client holds it, a clear rule too, and is fixed there the
// same way: what a clear rule clears is cleared on both sides.
TEST(OperationHandler, EveryKindOfFilterRuleTravels) {
    TempDir dir;
    fs::create_directory(dir.path / "src");
    KyvnInitiatorTransferProperties node = push({dir / "src"}, dir / "dst");
    // Besides the kinds, the ten rules cover modifiers after a comma, patterns with wildcards and,
    // at the end, a rule without a pattern. Their positions matter to the checks below, which use
    // fixed indexes.
    node.transfer.filter_rules = {L"exclude *.tmp", L"clear",    L"include,! *.c",   L"protect keep/", L"risk /r?",
                                  L"hide **/h",     L"show,! s", L"merge rules.txt", L"dir-merge .r",  L"exclude,H"};
    Exchange x(node, v3_1);
    x.run();
    ASSERT_TRUE(x.server->get_result());
    const auto& sent = x.client->file_filter_list();
    const auto& received = x.server->file_filter_list();
    // A clear rule does not shorten the list: what it clears stays as an entry marked invalid.
    // Both sides therefore hold all ten rules and can be compared index by index.
    ASSERT_EQ(sent.size(), node.transfer.filter_rules.size());
    ASSERT_EQ(received.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(received[i].kind, sent[i].kind) << i;
        EXPECT_EQ(received[i].modifiers, sent[i].modifiers) << i;
        EXPECT_EQ(received[i].pattern, sent[i].pattern) << i;
        EXPECT_EQ(received[i].invalid, sent[i].invalid) << i;
        EXPECT_EQ(received[i].dir_only, sent[i].dir_only) << i;
    }
    // Rule 0 stands before the clear rule at index 1 and is cancelled; rule 2 stands after it and
    // stays valid.
    EXPECT_TRUE(received[0].invalid);
    EXPECT_FALSE(received[2].invalid);
    // Rule 9 consists of a kind and the modifier H alone, which has to arrive as tool_files and
    // nothing else.
    EXPECT_EQ(received[9].modifiers, filter::modifier::tool_files);
}

// The option groups are logged at DEBUG when the handler is built and when the answering side has loaded a Request.
TEST(OperationHandler, OptionGroupsAreLoggedAtConstructionAndAfterLoading) {
    TempDir dir;
    fs::create_directory(dir.path / "src");
    KyvnInitiatorTransferProperties node = push({dir / "src"}, dir / "dst");
    node.transfer.preserve_permission = true;
    node.transfer.preserve.perms = node.transfer.preserve.executability = true;
    node.transfer.sync_ex = node.transfer.sync.sync_checksum = true;
    node.transfer.mode_owner_group.mode_switches[1] = true;
    // Switch and value at index 1 appear as the second and sixth entries of mode[0, 1, 0, 0, 0,
    // 755, 0, 0]: four switches, then four values, written in octal.
    node.transfer.mode_owner_group.mode_values[1] = 0755;
    node.transfer.bwlimit = 8000;
    node.transfer.compatible.verbosity = 2;
    node.transfer.compatible.compat_flag = true;
    node.transfer.compatible.compat_log_path = L"/var/log/compat.log";
    // Must exist before the Exchange, because the construct lines are written while the handlers
    // are being built.
    kyv_test::LogCapture log(ivra::LogLevel::debug);
    Exchange x(node, v3_1);
    x.run();
    // The construct lines come from building a handler, the req_msg_on_notified_load_ex_opts lines
    // from the server reading the Request. The sync_ex group is expected in both, which shows that
    // it made the trip. The two forms differ in wording, checksum in one and sum in the other.
    for (const wchar_t* line : {
             L"construct preserve_attrs [1, what[m=1(001), og=0(00), t=0(000), w=0], how_opts[0, 0, 0, 0]]",
             L"construct mode_onwer_group [mode[0, 1, 0, 0, 0, 755, 0, 0], owner[0, 0, 0, ], group[0, 0, 0, ]]",
             L"construct sync_ex 1[m=0,0,0, s=0,0, and=0, ex_ms=0, no_new=0, no_exist=0, delete=0, checksum=1]",
             L"req_msg_on_notified_load_ex_opts sync_ex 1[m=0,0,0, s=0,0, and=0, ex_ms=0, no_new=0, no_exist=0, "
             L"delete=0, sum=1]",
             L"construct sync_ex2-3 max=-1, min=-1",
             L"construct sync_ex2-logger v=2, q=1, /var/log/compat.log",
             L"req_msg_on_notified_load_ex_opts bwlimit 8000",
         })
        EXPECT_TRUE(log.contains(line)) << std::wstring(line);
}

TEST(OperationHandler, AnOlderServerLowersWhatItCannotConfirm) {
    TempDir dir;
    fs::create_directory(dir.path / "src");
    KyvnInitiatorTransferProperties node = push({dir / "src"}, dir / "dst");
    node.transfer.skip_kyv_file = true;
    node.transfer.integrity_check_on_resume = true;
    node.transfer.fail_action = FailAction::halt_ex;
    Exchange x(node, v1_0);
    // Started after the construction, so only lines written during the exchange are counted.
    kyv_test::LogCapture log(ivra::LogLevel::info);
    x.run();
    // Both handlers log into this capture, so 1 means that a single side reports the problem, and
    // only once.
    EXPECT_EQ(count_lines(log, L"The protocol version of the server dose not support the mode of HALT_EX."), 1u);
    // The client lowers its own settings too, so it does not go on with something the server never
    // confirmed.
    EXPECT_FALSE(x.client->settings().skip_kyv_file);
    EXPECT_FALSE(x.client->settings().integrity_check_on_resume);
    // HALT_EX cannot go to 1.0: the operation ends with the negotiation failure.
    EXPECT_EQ(x.request->get_abort_reason().value_or(0), code(Reason::negotiation_failed));
    // The reason is already in the Request, so the failure starts with the client and not with the
    // server's answer.
    EXPECT_FALSE(x.client->get_result());
    EXPECT_EQ(x.client->get_abort_reason(), code(Reason::negotiation_failed));
}

// The session hands the Hello to the handlers only when the role and the modes travel in it (a 3.0 server here);
// they stay where the Hello put them even though the client's later headers show its own 3.1.
TEST(OperationHandler, RolesAndModesThatTheHelloCarriedAreNotTakenFromTheRequest) {
    TempDir dir;
    fs::create_directory(dir.path / "src");
    KyvnInitiatorTransferProperties node = push({dir / "src"}, dir / "dst");
    node.transfer.copy_mode = CopyMode::diff;
    // Still negotiating: the answering side knows only the version it selected from the client's Hello.
    Exchange x(node, 0x18, v3_1);
    // The Hello is message class 1. It is handed to the server directly, without going through
    // wire, and before run, which starts at the Request.
    KyvpMessage hello = KyvpMessage::create(msg::KyvpHelloMessage{});
    x.client->on_next_msg(hello, 1);
    EXPECT_EQ(hello.get<msg::KyvpHelloMessage>()->flags & 0x01, 0x01);  // this side initiates
    EXPECT_EQ(hello.get<msg::KyvpHelloMessage>()->packed1, static_cast<std::uint8_t>(CopyMode::diff));
    x.server->on_msg_notified(hello, 1);
    // Puts the server's properties back to no agreed version, so that it receives the Request
    // while still negotiating.
    x.server_props.negotiated_proto_ver = 0;
    x.run();
    // With no ModeBody in the Request, the diff mode found on the server below can only have come
    // from the Hello.
    EXPECT_EQ(x.request_body<proto::ModeBody>(), nullptr);
    EXPECT_FALSE(x.server->is_initiator());
    EXPECT_EQ(x.server->settings().copy_mode, CopyMode::diff);
    EXPECT_TRUE(x.server->get_result());
}

TEST(OperationHandler, TheAnsweringSideRefusesHaltExOnceAndTheClientTakesTheAnsweredBufferSize) {
    TempDir dir;
    fs::create_directory(dir.path / "src");
    KyvnInitiatorTransferProperties node = push({dir / "src"}, dir / "dst");
    node.transfer.fail_action = FailAction::halt_ex;
    Exchange x(node, v3_1);
    kyv_test::LogCapture log(ivra::LogLevel::info);
    x.run();
    // Unlike the 1.0 case, the client sends halt_ex to a 3.1 server, and it is the server that
    // refuses it. The line is logged once for both sides together; the client knows the reason
    // from the Response.
    EXPECT_EQ(count_lines(log,
                          L"Unknown copy mode, overwrite mode or failure action mode was received (copy=0, "
                          L"overwrite=0, failure=2)."),
              1u);
    EXPECT_EQ(x.client->get_abort_reason(), code(Reason::negotiation_failed));

    proto::KyvpSessionProperties props;
    props.peer_proto_ver = props.negotiated_proto_ver = v3_1;
    // This second part has a client but no server: the Response is made by hand with a buffer size
    // as the only option set, and the client reads it without having sent a Request.
    KyvdTransferSessionOperationHandler client(false, props, node, 7);
    PeerSession peer(client, v3_1);
    client.set_string_converter(&converter);
    OptionRecord answer;
    answer.buffer_size = 4096;
    msg::KyvpResponseMessage body;
    for (auto& entry : write_response_options(answer, converter)) body.bodies.emplace_back(std::move(entry));
    const KyvpMessage response = wire(KyvpMessage::create(std::move(body)));
    client.on_msg_notified(response, 2);
    EXPECT_EQ(client.get_buffer_size(), 4096u);
    // The answered size is the first one this client takes, so the line about a size already set
    // must not appear. The capture from above is still active.
    EXPECT_EQ(count_lines(log, L"Buffer size on this session operation handler is already set."), 0u);
}

TEST(OperationHandler, TheAnsweringSideChecksSourcesAgainstTheDestination) {
    TempDir dir;
    fs::create_directory(dir.path / "a");
    fs::create_directory(dir.path / "b");
    std::ofstream(dir.path / "file") << "x";
    struct Case {
        const char* name;
        std::vector<std::wstring> sources;
        std::wstring destination;
        bool recursive;
        std::uint16_t reason;
    };
    // Three cases are refused: several sources need an existing destination directory, the parent
    // of a new destination must exist, and a directory source needs recursion. In the last case
    // the destination is missing as well, but its parent exists, so only the recursion is left to
    // object to.
    for (const Case& c : {
             Case{"two sources, missing destination", {dir / "a", dir / "b"}, dir / "missing", true, 0xA012},
             Case{"two sources, directory", {dir / "a", dir / "b"}, dir / "a", true, 0},
             Case{"parent missing", {dir / "a"}, dir / "no/such", true, 0xA001},
             Case{"directory without recursion", {dir / "a"}, dir / "new", false, 0xA013},
         }) {
        KyvnInitiatorTransferProperties node = push(c.sources, c.destination);
        node.transfer.proper_cp_and_sync = true;
        node.transfer.selection.recursive = c.recursive;
        Exchange x(node, v3_1);
        x.run();
        // The server does the checking and the client learns the reason from the Response; a
        // reason of 0 goes with success.
        EXPECT_EQ(x.client->get_abort_reason(), c.reason) << c.name;
        EXPECT_EQ(x.client->get_result(), c.reason == 0) << c.name;
    }
}

// In the compatible mode the listed paths of a files-from list lie below its source directory: the first one,
// a directory sent without recursion, is refused as such.
TEST(OperationHandler, AListedSourceIsCheckedBelowTheListsSourceDirectory) {
    TempDir dir;
    fs::create_directories(dir.path / "src" / "sub");
    // sub exists below src but not next to the list, so finding it proves that the listed path was
    // joined to the source directory.
    std::ofstream(dir.path / "list") << "sub\n";
    KyvnInitiatorTransferProperties node = push({dir / "src"}, dir / "dst");
    node.transfer.files_from = dir / "list";
    node.transfer.varsk_compatible = true;
    node.transfer.proper_cp_and_sync = true;
    Exchange x(node, v3_1);
    x.run();
    EXPECT_TRUE(x.server->given_path().exists);
    EXPECT_TRUE(x.server->given_path().is_directory);
    EXPECT_EQ(x.client->get_abort_reason(), 0xA013);
}

TEST(OperationHandler, ResponderRequestCarriesSourcesAndTheBacklogContinues) {
    // Starts without sources; the loop then adds 300 paths of 255 to 257 characters each: 4 for
    // the directory part, 250 letters and 1 to 3 digits, 76990 in all. The index at the end keeps
    // them apart, as the letter repeats after 26 paths.
    KyvnInitiatorTransferProperties node = pull({});
    // Enough long paths to overflow one Source body.
    for (int i = 0; i < 300; ++i)
        node.src_paths.push_back(L"dir/" + std::wstring(250, L'a' + i % 26) + std::to_wstring(i));
    proto::KyvpSessionProperties props;
    props.peer_proto_ver = props.negotiated_proto_ver = v3_1;
    KyvdTransferSessionOperationHandler client(false, props, node);
    PeerSession peer(client, v3_1);
    client.set_string_converter(&converter);
    ASSERT_FALSE(client.is_initiator());
    KyvpMessage out = KyvpMessage::create(msg::KyvpRequestMessage{});
    client.on_next_msg(out, 2);
    const auto& sources = std::get<proto::SourceBody>(*std::find_if(
        out.get<msg::KyvpRequestMessage>()->bodies.begin(), out.get<msg::KyvpRequestMessage>()->bodies.end(),
        [](const proto::Body& b) { return std::holds_alternative<proto::SourceBody>(b); }));
    // The flag must stay clear when paths are left over, or the other side would take this part
    // for the whole list.
    EXPECT_EQ(sources.flags & proto::SourceBody::flag_complete, 0);
    const std::size_t sent = sources.paths.size();
    ASSERT_LT(sent, 300u);
    EXPECT_FALSE(client.is_src_supplied());
    std::size_t rest = 0;
    // The backlog has to go on right after the last path sent. Comparing with index sent + rest
    // shows that no path is skipped, repeated or out of order.
    while (client.has_next_src()) {
        EXPECT_EQ(client.next_src(), node.src_paths[sent + rest]);
        ++rest;
    }
    EXPECT_EQ(sent + rest, 300u);
}

// A pull's Request marks its complete source list in the Source body, and for a peer of version 0.0 also in its
// flag byte, which that peer reads instead.
TEST(OperationHandler, APullMarksItsCompleteSourcesInTheFlagByteForAVersionZeroPeer) {
    // The 0 is written as std::uint8_t because a braced list in a range for must have a single
    // element type.
    for (const std::uint8_t version : {std::uint8_t{0}, v1_0, v3_1}) {
        KyvnInitiatorTransferProperties node = pull({L"a", L"b"});
        proto::KyvpSessionProperties props;
        props.peer_proto_ver = props.negotiated_proto_ver = version;
        KyvdTransferSessionOperationHandler client(false, props, node);
        PeerSession peer(client, version);
        client.set_string_converter(&converter);
        KyvpMessage out = KyvpMessage::create(msg::KyvpRequestMessage{});
        client.on_next_msg(out, 2);
        // The flag is checked after a trip through the wire bytes, so the test sees what the peer
        // would read.
        const KyvpMessage sent = wire(out);
        EXPECT_EQ(sent.get<msg::KyvpRequestMessage>()->flags & 0x80, version == 0 ? 0x80 : 0) << int{version};
        const auto* sources = proto::find_body<proto::SourceBody>(sent.get<msg::KyvpRequestMessage>()->bodies);
        ASSERT_NE(sources, nullptr);
        EXPECT_EQ(sources->flags & proto::SourceBody::flag_complete, proto::SourceBody::flag_complete);
    }
}

TEST(OperationHandler, AFilesFromListThatOverflowsContinuesFromTheList) {
    TempDir dir;
    std::vector<std::wstring> listed;
    {
        // The inner block closes the stream, so the whole list is written out before the handler
        // reads it.
        std::ofstream list(dir.path / "list");
        for (int i = 0; i < 300; ++i) {
            const std::string line = "f" + std::string(250, 'a' + i % 26) + std::to_string(i);
            list << line << "\n";
            // The names are plain ASCII, so widening them byte by byte gives the same text as a
            // UTF-8 conversion.
            listed.emplace_back(line.begin(), line.end());
        }
    }
    KyvnInitiatorTransferProperties node = pull({L"srcdir"});
    node.transfer.files_from = dir / "list";
    proto::KyvpSessionProperties props;
    props.peer_proto_ver = props.negotiated_proto_ver = v3_1;
    KyvdTransferSessionOperationHandler client(false, props, node);
    PeerSession peer(client, v3_1);
    client.set_string_converter(&converter);
    KyvpMessage out = KyvpMessage::create(msg::KyvpRequestMessage{});
    client.on_next_msg(out, 2);
    // With a list, the one source path is not sent as a source but becomes the directory of the
    // listed names.
    EXPECT_EQ(client.settings().files_from_src_dir, L"srcdir");
    std::size_t sent = 0;
    for (const proto::Body& b : out.get<msg::KyvpRequestMessage>()->bodies)
        if (const auto* sources = std::get_if<proto::SourceBody>(&b)) sent = sources->paths.size();
    // Also catches a Request without a SourceBody, which would leave sent at 0.
    ASSERT_GT(sent, 0u);
    ASSERT_LT(sent, listed.size());
    std::vector<std::wstring> rest;
    while (client.has_next_src()) rest.push_back(client.next_src());
    EXPECT_EQ(rest, std::vector<std::wstring>(listed.begin() + static_cast<std::ptrdiff_t>(sent), listed.end()));
}

// A list that the answering side reads (":" list in a push) and that overflows the Response: the sources are not
// complete on either side, and the rest of the list, nothing else, follows in trailing Requests.
TEST(OperationHandler, ARemoteListThatOverflowsTheResponseContinuesFromTheList) {
    TempDir dir;
    std::vector<std::wstring> listed;
    {
        std::ofstream list(dir.path / "list");
        for (int i = 0; i < 300; ++i) {
            const std::string line = "f" + std::string(250, 'a' + i % 26) + std::to_string(i);
            list << line << "\n";
            listed.emplace_back(line.begin(), line.end());
        }
    }
    KyvnInitiatorTransferProperties node = push({L"srcdir"}, dir / "dst");
    node.transfer.files_from = L":" + (dir / "list");
    Exchange x(node, v3_1);
    // Exchange gives its server empty properties, in which the list is not named, so the server is
    // built again from a copy of the node.
    KyvnInitiatorTransferProperties served = node;  // the in-process answering side's copy of the node
    // The peer session was built on the old handler and has to go before that handler is replaced.
    // The new handler then needs the converter and a peer session of its own.
    x.server_peer.reset();
    x.server = std::make_unique<KyvdTransferSessionOperationHandler>(true, x.server_props, served);
    x.server->set_string_converter(&converter);
    x.server_peer.emplace(*x.server, v3_1);
    x.run();
    ASSERT_FALSE(x.server->is_initiator());
    EXPECT_FALSE(x.server->is_src_supplied());
    EXPECT_FALSE(x.client->is_src_supplied());
    // The client's count shows how many paths the Response brought; the server must go on with
    // exactly the next one.
    const std::size_t sent = x.client->get_source_count();
    ASSERT_GT(sent, 0u);
    ASSERT_LT(sent, listed.size());
    EXPECT_EQ(x.client->get_source_path(0), listed[0]);
    std::vector<std::wstring> rest;
    while (x.server->has_next_src()) rest.push_back(x.server->next_src());
    EXPECT_EQ(rest, std::vector<std::wstring>(listed.begin() + static_cast<std::ptrdiff_t>(sent), listed.end()));
}

}  // namespace
}  // namespace kyv::driver::transfer::session

namespace kyv::driver::transfer::session {
namespace {

// A transfer that checks contents by digest needs one: a session that settled on none, or on the one named NONE,
// fails the exchange with reason 0 on both sides.
TEST(OperationHandler, AContentCheckWithoutADigestFailsTheExchange) {
    TempDir dir;
    fs::create_directory(dir.path / "src");
    fs::create_directory(dir.path / "dst");
    // Digests 0 and 1 both count as none. verify_payload and diff_strict each ask for a digest, so
    // digest 1 fails with either of them but passes with all_copy and no verification, where
    // nothing needs it. Digest 7 passes with both.
    struct Case {
        std::uint8_t digest;
        bool verify;
        CopyMode copy;
        bool success;
    } cases[] = {
        {0, true, CopyMode::all_copy, false},     {1, true, CopyMode::all_copy, false},
        {1, false, CopyMode::diff_strict, false}, {7, true, CopyMode::diff_strict, true},
        {1, false, CopyMode::all_copy, true},
    };
    for (const Case& c : cases) {
        KyvnInitiatorTransferProperties node = push({dir / "src"}, dir / "dst");
        node.transfer.selection.verify_payload = c.verify;
        node.transfer.copy_mode = c.copy;
        kyv_test::LogCapture log;
        Exchange x(node, v3_1);
        // Set after construction and before run, so the check has to look at the digest during the
        // exchange.
        x.client_props.digest_alg = x.server_props.digest_alg = c.digest;
        x.run();
        const std::string name = "digest " + std::to_string(c.digest);
        EXPECT_EQ(x.client->get_result(), c.success) << name;
        EXPECT_EQ(x.server->get_result(), c.success) << name;
        // The reason is 0 on failure as on success, so only get_result tells the two apart.
        EXPECT_EQ(x.client->get_abort_reason(), 0) << name;
        // Both handlers log into the same capture, hence two lines for a failed exchange.
        EXPECT_EQ(count_lines(log, L"but no digest algorithm was negotiated to use calculating digests."),
                  c.success ? 0u : 2u)
            << name;
    }
}

// The session's hooks reach a transfer through its base: the Welcome and Hello class (1) and the Request and
// Response class (2) are taken, any other class is refused.
TEST(OperationHandler, TheHooksTakeTheTwoMessageClassesAndRefuseOthers) {
    proto::KyvpSessionProperties props;
    KyvdTransferSessionOperationHandler transfer(false, props, push({L"/a"}, L"/b"), 3);
    proto::KyvpSessionOperationHandler& op = transfer;
    const KyvpMessage request = KyvpMessage::create(msg::KyvpRequestMessage{});
    // Each hook is wrapped to take just the class number, so one loop can try them all; the trace
    // below names the failing one by its index.
    const std::function<void(std::uint32_t)> hooks[] = {
        [&](std::uint32_t c) { (void)op.has_next_msg(c); }, [&](std::uint32_t c) { op.on_msg_complete(request, c); },
        [&](std::uint32_t c) { op.on_msg_fail(request, c); }, [&](std::uint32_t c) { op.on_msg_failed(request, c); },
        [&](std::uint32_t c) { op.on_msg_notify(request, c); }};
    for (std::size_t i = 0; i < std::size(hooks); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NO_THROW(hooks[i](1));
        EXPECT_NO_THROW(hooks[i](2));
        // 0 and 3 are the nearest numbers outside the accepted 1 and 2.
        EXPECT_THROW(hooks[i](0), KyvpException);
        EXPECT_THROW(hooks[i](3), KyvpException);
    }
}

}  // namespace
}  // namespace kyv::driver::transfer::session
