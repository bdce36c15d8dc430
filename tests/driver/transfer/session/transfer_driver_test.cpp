// The transfer driver base on the receiving side: what a peer sends passes the checks before a module sees it.
#include "driver/transfer/session/transfer_driver.h"

#include <gtest/gtest.h>

#include <limits>

#include "../../../platform/temp_dir.h"
#include "base/document_roots.h"
#include "base/exception.h"
#include "base/file.h"
#include "base/string_converter.h"
#include "driver/module_state.h"
#include "driver/transfer/session/transfer_operation_handler.h"
#include "proto/session/session_properties.h"
#include "runtime/file_attributes.h"
#include "runtime/text.h"

namespace kyv::driver::transfer {
namespace {

using session::KyvdtSessionDriver;
using session::ReceivedFileRequest;

const KyvdStringConverter converter(L"UTF-8", 65001);

// Fills the manager's hooks with empty bodies and fixed answers, so nothing runs on an abort and a
// test can read the outcome from get_abort_status.
class RecordingManager : public KyvdManager {
  public:
    void notify_begin() override {}
    void notify_completed() override {}
    void notify_failed(std::uint16_t) override {}
    void on_module_finished(std::uint32_t, std::uint16_t, const KyvdModuleState&) override {}
    std::uint64_t get_initial_header_block_size() const override { return 0; }
    std::uint64_t get_max_header_block_size() const override { return 0; }
    bool is_interaction_available() const override { return false; }
    bool get_session_flag_a() const override { return false; }
    bool get_session_flag_b() const override { return false; }

  protected:
    bool perform_abort(std::uint16_t) override { return true; }
    void on_peer_abort() override {}
    void on_session_failure() override {}
};

// Puts recording hooks below the receiving driver base. A test feeds a peer's input through the
// notify methods; the base checks it and, when it passes, calls the matching on_ hook here, which
// stores or counts it. An empty record therefore means that the input was stopped before any
// module could see it.
class TestResponder : public KyvdtResponderDriverBase {
  public:
    explicit TestResponder(std::unique_ptr<KyvdtSessionDriver> driver, std::wstring destination, bool load_now = true)
        : KyvdtResponderDriverBase(std::move(driver)), destination_(std::move(destination)) {
        // Called from this constructor's body, when the base and all members exist: virtual calls
        // made during the load reach the overrides below, and those find manager_ and destination_
        // already built.
        if (load_now) load(KyvnInitiatorTransferProperties{}, converter);
    }
    void notify_peer_module_finished(std::uint32_t) override {}
    void notify_peer_fin() override {}
    void notify_header_block_size(std::uint32_t) override {}
    void notify_signal_sent(std::uint16_t) override {}

    // Passes the attempt straight to put_when_room, so that a test decides how often it fails.
    bool try_put(const std::function<bool()>& put) { return put_when_room(put); }

    // Public like the records below it, because the tests read the abort status from it and also
    // abort through it.
    RecordingManager manager_;
    std::vector<FileRequestInput> pre_confirms;
    std::vector<std::wstring> directories;
    int chunks = 0;
    // The answer strips_first_element gives for whatever path it is asked about; a test sets it
    // before it sends the request.
    bool strip_first = false;

  protected:
    KyvdManager& manager() override { return manager_; }
    const KyvdManager& manager() const override { return manager_; }
    void setup_modules(const KyvnInitiatorTransferProperties&, const KyvdStringConverter&) override {}
    void on_pre_confirm(FileRequestInput input) override { pre_confirms.push_back(std::move(input)); }
    void on_confirm(ReceivedFileRequest) override {}
    void on_abort(ReceivedFileRequest) override {}
    // The path arrives here as a checked KyvdPeerPath, and only its relative form is kept.
    void on_directory_request(session::ReceivedDirectoryRequest, session::KyvdPeerPath path) override {
        directories.push_back(path.relative());
    }
    void on_data_chunk(session::ReceivedChunk) override { ++chunks; }
    void on_fsync_resp(std::uint32_t, std::uint16_t) override {}
    bool has_destination() const override { return true; }
    const std::wstring& destination_path() const override { return destination_; }
    // The destination counts as missing and as no directory, so the disk gives no hint: whether it
    // names a folder or the new file itself has to follow from its spelling and from the request.
    bool destination_exists() const override { return false; }
    bool destination_is_directory() const override { return false; }
    bool strips_first_element(const session::KyvdPeerPath&) override { return strip_first; }
    // Two known sources make 0 and 1 the valid source indexes.
    std::uint32_t known_source_count() const override { return 2; }

  private:
    std::wstring destination_;
};

// Supplies a receiving operation handler and the session properties it was built with. props is
// declared before handler, so it is constructed first and destroyed last.
struct ResponderFixture : ::testing::Test {
    proto::KyvpSessionProperties props;
    std::unique_ptr<session::KyvdTransferSessionOperationHandler> handler;
    ResponderFixture() {
        KyvnInitiatorTransferProperties node;
        // Naming a source host makes this end the receiver; the tests of the sending end set
        // dst_host instead.
        node.src_host = L"server";
        handler = std::make_unique<session::KyvdTransferSessionOperationHandler>(false, props, node);
    }
    // Each call makes a new session driver, but all of them share the fixture's one handler and
    // its properties.
    std::unique_ptr<KyvdtSessionDriver> session_driver() {
        return KyvdtSessionDriver::create({.handler = handler.get(), .session = &props});
    }
    // Builds the smallest request the tests need; they add a source index, extra bits or an
    // attribute to it where a check depends on them.
    static ReceivedFileRequest pre_confirm(std::wstring path, std::uint8_t flags = 0x40) {
        return {.file_seq = 1, .request_type = 1, .path = std::move(path), .flags = flags};
    }
};

TEST_F(ResponderFixture, HostilePathsAbortBeforeAnyModuleSeesThem) {
    // The paths climb out at once, climb out after one step down (a, back up, then above the
    // start), begin with a double slash, or hold a zero character. The last needs its explicit
    // length 3: without it the string would end at the zero and become the harmless "a".
    for (const std::wstring& path : {std::wstring(L"../evil"), std::wstring(L"a/../../x"),
                                     std::wstring(L"//etc/passwd"), std::wstring(L"a\0b", 3)}) {
        // A new driver for each path brings a new manager, so the status read below belongs to
        // this path alone.
        TestResponder driver(session_driver(), L"/dst/");
        driver.notify_freq(pre_confirm(path));
        EXPECT_TRUE(driver.pre_confirms.empty());
        // A bad path is reported through the manager's abort status, and notify_freq returns
        // normally; the missing device attributes further down throw instead.
        EXPECT_EQ(driver.manager_.get_abort_status(), code(Reason::access_denied));
    }
    // Directory requests come in through notify_dreq and end in a hook of their own, so the path
    // check has to be shown for them separately.
    TestResponder driver(session_driver(), L"/dst/");
    driver.notify_dreq({.path = L"../up"});
    EXPECT_TRUE(driver.directories.empty());
    EXPECT_EQ(driver.manager_.get_abort_status(), code(Reason::access_denied));
}

TEST_F(ResponderFixture, SourceIndexMustNameAKnownSource) {
    TestResponder driver(session_driver(), L"/dst/");
    ReceivedFileRequest request = pre_confirm(L"f");
    // The first index out of range: known_source_count is 2, so a check that let the index equal
    // the count would pass this request.
    request.source_index = 2;
    driver.notify_freq(std::move(request));
    EXPECT_TRUE(driver.pre_confirms.empty());
    EXPECT_EQ(driver.manager_.get_abort_status(), code(Reason::access_denied));
}

// A device or special file can only be made from its mode and device number: a request without them is refused.
TEST_F(ResponderFixture, DeviceAndSpecialFilesNeedTheirModeAndDevice) {
    ivra::AttributeFields fields;
    // The mode is octal. The bytes for mode_only are taken before the device number is set, so the
    // same fields object yields first the incomplete attribute and then the complete one.
    fields.mode = 020640;
    const ivra::Bytes mode_only = ivra::IvraFileAttributes(fields).to_bytes();
    fields.device = 0x103;
    const ivra::Bytes complete = ivra::IvraFileAttributes(fields).to_bytes();
    for (std::uint16_t kind : {ReceivedFileRequest::extra_device, ReceivedFileRequest::extra_special}) {
        // Two kinds times three attributes (none, mode only, mode and device) make six runs, of
        // which the two with the complete attribute pass. The cast gives the list one element
        // type, since a bare nullptr has a type of its own.
        for (const ivra::Bytes* attribute : {static_cast<const ivra::Bytes*>(nullptr), &mode_only, &complete}) {
            TestResponder driver(session_driver(), L"/dst/");
            ReceivedFileRequest request = pre_confirm(L"node", 0x80);
            request.extra_bits = kind;
            if (attribute != nullptr) {
                request.attribute_kind = ivra::attr::posix_type;
                request.attribute = *attribute;
            }
            // Compares addresses, not contents: the pointer itself tells which of the three cases
            // is running.
            if (attribute == &complete) {
                driver.notify_freq(std::move(request));
                EXPECT_EQ(driver.pre_confirms.size(), 1u);
            } else {
                // The refusal is an exception here, and the hook must not have been reached before
                // it was thrown.
                EXPECT_THROW(driver.notify_freq(std::move(request)), KyvdException);
                EXPECT_TRUE(driver.pre_confirms.empty());
            }
        }
    }
}

TEST_F(ResponderFixture, TargetsLieBelowTheDestination) {
    struct Case {
        std::wstring destination;
        std::wstring path;
        std::uint8_t flags;
        bool strip;
        std::uint16_t extra;
        std::wstring target;
        bool as_destination;
    };
    // The first two cases share the flags 0x80 and differ in the destination: "/dst/" takes the
    // file below it, while "/dst/file" becomes the file itself, so the request's own name is
    // dropped and the relative target is empty. In the last two the driver is willing to strip in
    // both, but "top" goes only when the request carries extra_prefix: "top/sub/f" becomes "sub/f"
    // with it and stays whole without it.
    for (const Case& c : {
             Case{L"/dst/", L"./src/sub/f", 0x80, false, 0, L"src/sub/f", false},
             Case{L"/dst/file", L"./a", 0x80, false, 0, L"", true},  // one file onto a new file name
             Case{L"/dst", L"top/sub/f", 0x40, true, ReceivedFileRequest::extra_prefix, L"sub/f", false},
             Case{L"/dst", L"top/sub/f", 0x40, true, 0, L"top/sub/f", false},
         }) {
        TestResponder driver(session_driver(), c.destination);
        driver.strip_first = c.strip;
        ReceivedFileRequest request = pre_confirm(c.path, c.flags);
        request.extra_bits = c.extra;
        driver.notify_freq(std::move(request));
        // Has to stop the test on failure, because the lines below read element 0.
        ASSERT_EQ(driver.pre_confirms.size(), 1u);
        EXPECT_EQ(driver.pre_confirms[0].target.relative(), c.target);
        EXPECT_EQ(driver.pre_confirms[0].target_is_destination, c.as_destination);
        // Status 0 means that nothing was aborted, so the target was not reached by way of a
        // refusal.
        EXPECT_EQ(driver.manager_.get_abort_status(), 0);
    }
}

TEST_F(ResponderFixture, ChunkRangesThatOverflowAreRefused) {
    TestResponder driver(session_driver(), L"/dst/");
    static const std::uint8_t data[16] = {};
    driver.notify_dchunk({.file_seq = 1, .offset = 0, .content = ivra::ByteView(data, 16)});
    EXPECT_EQ(driver.chunks, 1);
    // The offset is 2^64 - 9, and adding the 16 bytes wraps the end round to 7. A check that only
    // compared that sum with a limit would take the chunk for a small one near the start of the
    // file.
    driver.notify_dchunk(
        {.file_seq = 1, .offset = std::numeric_limits<std::uint64_t>::max() - 8, .content = ivra::ByteView(data, 16)});
    // Still 1 from the valid chunk before, so the second one never got to on_data_chunk.
    EXPECT_EQ(driver.chunks, 1);
    EXPECT_EQ(driver.manager_.get_abort_status(), code(Reason::unexpected_file));
}

TEST_F(ResponderFixture, InputForAManagerThatNeverLoadsFails) {
    // The last argument leaves out the load, so the request meets a manager that was never made
    // ready. It must fail with an exception and not be recorded.
    TestResponder driver(session_driver(), L"/dst/", false);
    EXPECT_THROW(driver.notify_freq(pre_confirm(L"f")), KyvdException);
    EXPECT_TRUE(driver.pre_confirms.empty());
}

TEST_F(ResponderFixture, TheDriverRunsUntilDrainedAndThePeerFinished) {
    TestResponder driver(session_driver(), L"/dst/");
    EXPECT_TRUE(driver.is_running());
    // Closing the adapter ends only this side's part. The driver keeps running until the peer has
    // finished too, and finish, called after that, leaves the manager unloaded.
    driver.adapter().close();
    EXPECT_TRUE(driver.is_running());
    driver.adapter().set_peer_finished();
    EXPECT_FALSE(driver.is_running());
    driver.finish();
    EXPECT_TRUE(driver.manager_.is_unloaded());
}

TEST_F(ResponderFixture, AFullMapIsWaitedForUntilRoomOrAbort) {
    TestResponder driver(session_driver(), L"/dst/");
    int tries = 0;
    // The attempt fails twice and succeeds on the third call. No other thread makes room
    // meanwhile, so the wait has to try again by itself.
    EXPECT_TRUE(driver.try_put([&] { return ++tries == 3; }));
    EXPECT_EQ(tries, 3);
    driver.manager_.abort(code(Reason::application_aborted));
    // This attempt can never succeed: only the abort made just before lets the call return, and
    // false tells the caller that nothing was put.
    EXPECT_FALSE(driver.try_put([] { return false; }));
}

TEST_F(ResponderFixture, TablesAnswerForTheirRole) {
    auto responder = session_driver();
    proto::KyvpDriverCallbackTable& table = *responder->get_callback_table();
    proto::KyvpDriverError error = nullptr;
    // One message serves for all the calls below; they look at which slots a role fills and what
    // those answer.
    const proto::Msg text = std::make_shared<proto::msg::KyvpMessage>(
        proto::msg::KyvpMessage::create(proto::msg::KyvpMultipleTextBlockMessage{}));
    // Slot 7 is filled on the receiving end and null on the sending end, as the check on the
    // second table shows.
    EXPECT_EQ(table.notify[7](table.context, &text, &error), 225);
    // Asking a driver for the adapter of the role it does not have yields null; the last two
    // checks show the same from the sending end.
    EXPECT_EQ(responder->take_initiator_adapter(), nullptr);
    KyvnInitiatorTransferProperties push;
    push.dst_host = L"server";
    // The flag and the properties are the same as for the fixture's handler; the destination host
    // alone turns this end into the sender.
    session::KyvdTransferSessionOperationHandler initiator_handler(false, props, push);
    auto initiator = KyvdtSessionDriver::create({.handler = &initiator_handler, .session = &props});
    proto::KyvpDriverCallbackTable& t = *initiator->get_callback_table();
    EXPECT_EQ(t.notify[7], nullptr);
    EXPECT_EQ(t.notify[2](t.context, &text, &error), 127);
    // Words the session calls answer 0, or it would take them for a failure.
    EXPECT_EQ(t.complete[2](t.context, &text, &error), 0);
    EXPECT_EQ(t.complete[6](t.context, &text, &error), 0);
    EXPECT_EQ(table.fail[0](table.context, &text, &error), 0);
    EXPECT_EQ(initiator->take_responder_adapter(), nullptr);
    EXPECT_NE(initiator->take_initiator_adapter(), nullptr);
}

// A transfer without disk I/O: the node's file count, file size, time limit and switches reach the session
// properties (which the Hello carries) and come back to the modules through the session driver.
TEST(SessionDriver, NoDiskIoSettingsTravelThroughTheSession) {
    proto::KyvpSessionProperties props;
    KyvnInitiatorTransferProperties push;
    push.dst_host = L"server";
    // The three numbers differ from one another, so a value stored in the wrong property would
    // show in the checks below.
    push.no_app_io = {.enabled = true, .num_files = 5, .file_size = 1000, .max_transfer_time = 7, .flag3 = true};
    // Constructing the handler is what writes the settings into props; they are checked before any
    // session driver exists.
    session::KyvdTransferSessionOperationHandler handler(false, props, push);
    EXPECT_EQ(props.no_app_io_value32, 5u);
    EXPECT_EQ(props.no_app_io_value64, 1000u);
    EXPECT_EQ(props.no_app_io_extra, 7u);
    // The mask looks at the top bit only, so other option bits may be set or clear.
    EXPECT_EQ(props.sess_opts & 0x80000000u, 0x80000000u);
    auto driver = KyvdtSessionDriver::create({.handler = &handler, .session = &props});
    // Compares the whole structure, so enabled and flag3 must come back as well as the numbers.
    EXPECT_EQ(driver->get_no_app_io(), push.no_app_io);
}

// The session driver hands the transfer's modules the privilege-separation switch, its folder and the operation's
// callback files: made there with the switch, none without it.
TEST(SessionDriver, CallbackFilesComeFromTheOperation) {
    kyv_test::TempDir dir;
    KyvnInitiatorTransferProperties push;
    push.dst_host = L"server";
    for (const bool on : {false, true}) {
        proto::KyvpSessionProperties props;
        props.privsep_switch = on ? 1 : 0;
        // The folder is set in both rounds, so the switch alone decides whether callback files are
        // made.
        props.privsep_dir = ivra::text::from_system(dir.path());
        session::KyvdTransferSessionOperationHandler handler(false, props, push);
        auto driver = KyvdtSessionDriver::create({.handler = &handler, .session = &props});
        EXPECT_EQ(driver->get_privsep_switch(), on);
        EXPECT_EQ(driver->get_callback_dir(), props.privsep_dir);
        // Has to come before the getters below: the files are made here, and the driver must then
        // report the same paths and outputs as the handler.
        driver->prepare_callback_files();
        EXPECT_EQ(driver->get_callback_param_path(), handler.callback_param_path());
        EXPECT_EQ(driver->get_callback_result_path(), handler.callback_result_path());
        EXPECT_EQ(driver->get_callback_param_output(), handler.callback_param_output());
        EXPECT_EQ(driver->get_callback_result_output(), handler.callback_result_output());
        // Comparing with `on` covers both rounds: with the switch the path must have this prefix,
        // without it the path must not.
        EXPECT_EQ(driver->get_callback_param_path().starts_with(props.privsep_dir + L"/kyv.cb."), on);
        EXPECT_EQ(driver->get_callback_result_path().ends_with(L".out"), on);
        EXPECT_EQ(driver->get_callback_param_output() != nullptr, on);
    }
}

// A root that grants every access below one folder; roots of different groups do not go together.
class Below final : public KyvdDocumentRoot {
  public:
    Below(std::wstring top, int group) : top_(std::move(top)), group_(group) {}
    std::unique_ptr<KyvdDocumentRoot> clone() const override { return std::make_unique<Below>(top_, group_); }
    // A plain prefix test, which is why the tests give the folder with its closing slash: "/in/"
    // does not match "/inner/a", as "/in" would. The reason argument is left untouched.
    bool contains(std::wstring_view path, std::uint16_t&) const override { return path.starts_with(top_); }
    bool grants(std::wstring_view file, int, std::wstring_view, bool) const override { return file.starts_with(top_); }
    bool is_compatible_with(const KyvdDocumentRoot& other) const override {
        // The cast to a reference throws std::bad_cast for a root of another class, so Below can
        // only be paired with its own kind.
        return dynamic_cast<const Below&>(other).group_ == group_;
    }
    void apply(std::int64_t) override {}

  private:
    std::wstring top_;
    int group_;
};

// The modules' access checks reach the document roots the session driver is bound to; unbound, all pass.
TEST_F(ResponderFixture, AccessChecksAskTheBoundDocumentRoots) {
    KyvdDocumentRoots roots;
    roots.add_root(Below(L"/in/", 0));
    roots.add_root(Below(L"/other/", 1));
    auto bound = KyvdtSessionDriver::create({.handler = handler.get(), .session = &props, .document_roots = &roots});
    auto unbound = session_driver();
    // a_granted is the expected answer for `a` alone, pair the reason expected when both paths are
    // checked together.
    struct Case {
        std::wstring a, b;
        bool a_granted;
        Reason pair;
    };
    // "/out/a" lies below neither root and is refused on its own and in the pair. "/in/a" and
    // "/other/b" are each inside a root, but the groups 0 and 1 differ, so only the pair fails,
    // and with another reason.
    const Case cases[] = {
        {L"/in/a", L"/in/b", true, Reason::none},
        {L"/out/a", L"/in/b", false, Reason::document_root_refused},
        {L"/in/a", L"/other/b", true, Reason::access_denied},  // both inside, under roots that do not go together
    };
    for (const Case& c : cases) {
        const auto file = KyvFile::create(c.a);
        EXPECT_EQ(bound->check_path(*file, 2, c.a, true), c.a_granted) << c.a;
        EXPECT_TRUE(unbound->check_path(*file, 2, c.a, true)) << c.a;
        // Starts as a value no case expects, which proves that check_paths writes the reason on
        // success too.
        Reason reason = Reason::ask_again;
        EXPECT_EQ(bound->check_paths(c.a, c.b, reason, false), c.pair == Reason::none) << c.a << " " << c.b;
        EXPECT_EQ(reason, c.pair) << c.a << " " << c.b;
        EXPECT_TRUE(unbound->check_paths(c.a, c.b, reason, false));
        // Overwrites what the bound driver left, so a refusal from the call before does not
        // linger.
        EXPECT_EQ(reason, Reason::none);
    }
}

}  // namespace
}  // namespace kyv::driver::transfer
