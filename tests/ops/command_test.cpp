// The remove operation as a library command: the program's own listeners in place of the record file, the console
// and the log, against the test server on a real tree.
#include <atomic>
#include <mutex>
#include <utility>

#include "api/events.h"
#include "api/library.h"
#include "ops/framework/remote_spi.h"
#include "ops/framework/run_record.h"
#include "ops/link/link_operation.h"
#include "ops/list/list_operation.h"
#include "ops/pwd/pwd_operation.h"
#include "ops/remove/remove_command.h"
#include "ops/remove/remove_operation.h"
#include "remote_fixture.h"
#include "runtime/text.h"

namespace kyv::test {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

std::string name_of(const std::wstring& path) {
    return ivra::text::to_utf8(path.substr(path.find_last_of(L'/') + 1));
}

// Hears everything the command tells a program, and answers by the file's name: "a" yes, "b" no, "c" throws.
struct Program final : evt::remove::KyvRemoveEventListener,
                       ops::KyvdrOutputListener,
                       ops::KyvRemoteConfirmationHandler {
    void on_begin(const _mod::evt::KyvRemoveEventAPI&) override { add("begin"); }
    void on_completed(const _mod::evt::KyvRemoveEventAPI&) override { add("completed"); }
    void on_failed(const _mod::evt::KyvRemoveEventAPI& e) override { add("failed " + std::to_string(e.get_status())); }
    void file_on_confirming(const evt::remove::KyvRemoveFileEvent& e) override {
        add("confirming " + name_of(e.get_path()));
    }
    void file_on_accepted(const evt::remove::KyvRemoveFileEvent& e) override {
        add("accepted " + name_of(e.get_path()));
    }
    void file_on_completed(const evt::remove::KyvRemoveFileEvent& e) override {
        add("completed " + name_of(e.get_path()) + " deleted=" + std::to_string(int{e.get_deleted()}));
    }
    void file_on_rejected(const evt::remove::KyvRemoveFileEvent& e) override {
        add(ivra::text::to_utf8(ivra::format_printf(L"rejected %04X ", unsigned{e.get_reason()})) +
            name_of(e.get_path()));
    }
    void on_target(std::uint32_t index, const std::wstring& host, std::uint16_t port,
                   const std::wstring& path) override {
        std::lock_guard lock(mutex);
        targets.push_back(std::to_string(index) + " " + ivra::text::to_utf8(host) + " " + std::to_string(port) + " " +
                          name_of(path));
    }
    void write_completed(const ops::OpItem& item, std::uint16_t reason) override { line("completed", item, reason); }
    void write_rejected(const ops::OpItem& item, std::uint16_t reason) override { line("rejected", item, reason); }
    void write_failed(const ops::OpItem& item, std::uint16_t reason) override { line("failed", item, reason); }
    bool confirm(const ops::KyvdrConfirmationEvent& event) override {
        const std::string name = name_of(event.item.path);
        add("asked " + ivra::text::to_utf8(event.question.substr(0, event.question.find(L':'))) + name);
        if (name == "c") throw std::runtime_error("no answer here");
        return name == "a";
    }

    void add(const std::string& text) {
        std::lock_guard lock(mutex);
        events.push_back(text);
    }
    void line(const std::string& end, const ops::OpItem& item, std::uint16_t reason) {
        std::lock_guard lock(mutex);
        lines.push_back(end + " " + std::to_string(item.target_index) + " " + std::to_string(reason) + " " +
                        name_of(item.path));
    }

    std::mutex mutex;  // guards the three lists
    std::vector<std::string> events, targets, lines;
};

// Keeps the statistics rows the command hands over in place of the statistics log file.
struct Rows final : stat::KyvApplicationStatisticsListener {
    void on_statistics(const stat::KyvApplicationStatistics& row) override { rows.push_back(row); }
    std::vector<stat::KyvApplicationStatistics> rows;
};

class RemoteCommandTest : public RemoteTest {
  protected:
    void SetUp() override {
        RemoteTest::SetUp();
        set_home(dir / "cwd");  // the server's key goes into a known-hosts file of the test's own
        KyvLibrary::mark_loaded();
        KyvLibrary::initialize(false);
    }
    void TearDown() override {
        KyvLibrary::finalize();
        RemoteTest::TearDown();
    }

    // A remove command's properties on the test server: the targets below "D", the switches of `word`.
    std::unique_ptr<command::KyvRemoveCommandProperties> properties(const std::vector<std::string>& names,
                                                                    std::uint32_t word) const {
        auto p = command::KyvRemoveCommandProperties::create();
        p->set_remote_host(L"127.0.0.1", server->port);
        p->settings.strict_host_key_checking = StrictHostKeyChecking::no;
        p->settings.credentials.user_name = L"alice";
        p->settings.credentials.password = ivra::SecretText(L"secret");
        p->host.set_output_file(true, ivra::text::from_utf8((dir / "record.out").string()));
        auto& r = p->operation_properties;
        const auto on = [&](std::uint32_t bit) -> std::uint8_t { return (word & bit) != 0 ? 1 : 0; };
        r.force = on(ops::remove::force);
        r.recursive = on(ops::remove::recursive);
        r.dir = on(ops::remove::del_empty_dir);
        r.interactive = on(ops::remove::prompt_every);
        r.interactive_once = on(ops::remove::prompt_once);
        for (const auto& n : names) r.targets.push_back(ivra::text::from_utf8((root / "D" / n).string()));
        return p;
    }
    static std::unique_ptr<command::KyvRemoveCommand> create(const command::KyvRemoveCommandProperties& p) {
        return _mod::KyvLibraryManager::create_remove_command(p);
    }
};

// A program fills a remove command's properties through their parts: the server by set_remote_host, the targets
// and switches in the embedded remove properties. A clone runs as the original would.
TEST_F(RemoteCommandTest, ACommandRunsOnTheServerAndTheTargetsItsPropertiesName) {
    write(root / "D/a");
    write(root / "D/sub/f");
    start_server();
    command::KyvRemoveCommandProperties p;
    p.set_remote_host(L"127.0.0.1", server->port);
    p.set_strict_host_key_checking(static_cast<std::uint32_t>(StrictHostKeyChecking::no));
    p.settings.credentials.user_name = L"alice";
    p.settings.credentials.password = ivra::SecretText(L"secret");
    p.host.set_output_file(true, ivra::text::from_utf8((dir / "record.out").string()));
    for (const char* n : {"a", "sub"})
        p.operation_properties.targets.push_back(ivra::text::from_utf8((root / "D" / n).string()));
    p.operation_properties.recursive = 1;
    const auto copy = p.clone();
    auto command = create(dynamic_cast<const command::KyvRemoveCommandProperties&>(*copy));
    command->spi().run();
    EXPECT_EQ(command->spi().get_reason(), 0);
    EXPECT_FALSE(fs::exists(root / "D/a"));
    EXPECT_FALSE(fs::exists(root / "D/sub"));
    command.reset();
    const std::string at = "127.0.0.1:" + std::to_string(server->port) + ":" + (root / "D").string();
    EXPECT_THAT(lines_of(dir / "record.out"),
                UnorderedElementsAre("TARGET0 " + at + "/a", "TARGET1 " + at + "/sub", "OK 0000 FR 00000001 TARGET0 a",
                                     "OK 0000 FR 00000002 TARGET1 ./f", "EXIT 0 REASON 0000"));
}

TEST_F(RemoteCommandTest, TheProgramsListenersHearTheRunInPlaceOfTheRecordAndTheConsole) {
    for (const char* n : {"a", "b", "c"}) write(root / "D" / n);
    start_server();
    auto command = create(*properties({"a", "b", "c"}, ops::remove::prompt_every));
    Program program;
    command->spi().set_event_listener(&program);
    command->spi().set_output_listener(&program);
    command->spi().set_confirmation_handler(&program);
    command->spi().run();
    // A command runs once.
    EXPECT_THROW(command->spi().start(), ivra::IvraIllegalStateException);

    // A declined item keeps its reason in the run and in the events; the handler that threw declined its item.
    EXPECT_EQ(command->spi().get_reason(), 0x2C03);
    EXPECT_EQ(command->spi().get_exit_status(), 90);
    EXPECT_TRUE(command->spi().is_finished());
    EXPECT_FALSE(fs::exists(root / "D/a"));
    EXPECT_TRUE(fs::exists(root / "D/b"));
    EXPECT_TRUE(fs::exists(root / "D/c"));
    const std::string port = std::to_string(server->port);
    EXPECT_THAT(program.targets,
                ElementsAre("0 127.0.0.1 " + port + " a", "1 127.0.0.1 " + port + " b", "2 127.0.0.1 " + port + " c"));
    EXPECT_THAT(program.lines, UnorderedElementsAre("completed 0 0 a", "rejected 1 11267 b", "rejected 2 11267 c"));
    EXPECT_THAT(program.events, ::testing::IsSupersetOf({"begin", "confirming a", "asked Remove file a", "accepted a",
                                                         "completed a deleted=1", "asked Remove file b",
                                                         "rejected 2C03 b", "rejected 2C03 c", "completed"}));
    ASSERT_FALSE(program.events.empty());
    EXPECT_EQ(program.events.front(), "begin");
    EXPECT_EQ(program.events.back(), "completed");
    // The output listener takes the place of the header and result lines: the record holds the EXIT line alone.
    command.reset();
    EXPECT_EQ(slurp((dir / "record.out").string()), "EXIT 90 REASON 2C03\n");
}

// Replaces the command's confirmation handler and operation listener from inside its first answer, while the
// running node holds the adapters being replaced (it still calls both); every answer is yes.
struct Replacing final : ops::KyvRemoteConfirmationHandler, evt::session::KyvOperationEventListener {
    bool confirm(const ops::KyvdrConfirmationEvent&) override {
        ++answers;
        if (spi != nullptr) {
            ops::KyvRemoteOperationSpiImpl* provider = std::exchange(spi, nullptr);
            provider->set_confirmation_handler(&later);
            provider->set_operation_listener(nullptr);
        }
        return true;
    }
    struct Later final : ops::KyvRemoteConfirmationHandler {
        bool confirm(const ops::KyvdrConfirmationEvent&) override { return true; }
    } later;
    ops::KyvRemoteOperationSpiImpl* spi = nullptr;
    std::atomic<int> answers{0};
};

TEST_F(RemoteCommandTest, AHandlerReplacedDuringTheRunStaysUsableByTheRunningNode) {
    for (const char* n : {"a", "b"}) write(root / "D" / n);
    start_server();
    auto command = create(*properties({"a", "b"}, ops::remove::prompt_every));
    Replacing handler;
    handler.spi = &command->spi();
    command->spi().set_confirmation_handler(&handler);
    command->spi().set_operation_listener(&handler);
    command->spi().run();
    EXPECT_EQ(command->spi().get_reason(), 0);
    EXPECT_FALSE(fs::exists(root / "D/a"));
    EXPECT_FALSE(fs::exists(root / "D/b"));
    EXPECT_EQ(handler.answers, 2);  // the node goes on with the adapter it was built with
}

TEST_F(RemoteCommandTest, ARefusedConnectionEndsTheRunWithItsReasonAndAnUnpreparedCommandCannotFinish) {
    start_server();
    auto p = properties({"a"}, ops::remove::force);
    p->set_remote_host(L"127.0.0.1", 1);
    auto command = create(*p);
    EXPECT_THROW(command->spi().finish(), ivra::IvraIllegalStateException);
    EXPECT_THROW(command->spi().get_op_status(), ivra::IvraIllegalStateException);
    Rows rows;
    command->spi().set_application_statistics_listener(&rows);
    command->spi().run();
    EXPECT_EQ(command->spi().get_reason(), 0xB002);
    EXPECT_EQ(command->spi().get_exit_status(), 71);
    // The run without a session leaves the short row: its reason and where it meant to go.
    ASSERT_EQ(rows.rows.size(), 1u);
    EXPECT_EQ(rows.rows[0].get_exit_reason(), 0xB002);
    EXPECT_EQ(rows.rows[0].get_application(), L"-");
    EXPECT_EQ(rows.rows[0].get_foreign(), L"127.0.0.1:1");
    EXPECT_TRUE(rows.rows[0].get_version_omitted());
    command.reset();  // the record file is complete once the command is gone
    EXPECT_EQ(slurp((dir / "record.out").string()),
              "TARGET 127.0.0.1:1:" + (root / "D/a").string() + "\nEXIT 71 REASON B002\n");
}

// Each run hands over exactly one statistics row, named for the program, with the host, the user, the run's reason
// and the items it completed (directories apart).
TEST_F(RemoteCommandTest, ARunHandsOverOneStatisticsRowWithItsReasonAndCounts) {
    struct Case {
        std::vector<std::string> operands;
        std::uint32_t word;
        std::uint16_t reason;
        std::uint64_t files, directories;
    };
    const Case cases[] = {
        {{"a", "b"}, ops::remove::prompt_every, 0x2C03, 1, 0},  // "b" is declined
        {{"a", "E"}, ops::remove::force | ops::remove::del_empty_dir, 0, 1, 1},
    };
    for (const Case& c : cases) {
        fs::remove_all(root);
        write(root / "D/a");
        write(root / "D/b");
        fs::create_directories(root / "D/E");
        start_server();
        auto command = create(*properties(c.operands, c.word));
        Program program;
        Rows rows;
        command->spi().set_confirmation_handler(&program);
        command->spi().set_application_statistics_listener(&rows);
        command->spi().run();
        EXPECT_EQ(command->spi().get_reason(), c.reason);
        ASSERT_EQ(rows.rows.size(), 1u) << c.word;
        const auto& row = rows.rows[0];
        EXPECT_EQ(row.get_application(), L"krm");
        EXPECT_EQ(row.get_exit_reason(), c.reason);
        EXPECT_EQ(row.get_remote_host(), L"127.0.0.1");
        EXPECT_EQ(row.get_user(), L"alice");
        EXPECT_EQ(row.get_files(), c.files);
        EXPECT_EQ(row.get_directories(), c.directories);
        EXPECT_GT(row.get_total_bytes(), 0u);
        EXPECT_EQ(row.get_foreign(), L"127.0.0.1:" + std::to_wstring(server->port));
        EXPECT_FALSE(row.get_version_omitted());
        EXPECT_EQ(row.get_pid(), static_cast<std::int32_t>(::getpid()));
        command.reset();
        server.reset();
    }
}

// A remote operation's Hello carries the node's application attribute 1 too, and its statistics row names it.
TEST_F(RemoteCommandTest, TheApplicationAttributeTravelsInTheHelloAndNamesTheRunInItsRow) {
    write(root / "D/a");
    start_server();
    auto p = properties({"a"}, ops::remove::force);
    p->settings.app_attribute_1 = L"cleanup";
    auto command = create(*p);
    Rows rows;
    command->spi().set_application_statistics_listener(&rows);
    command->spi().run();
    EXPECT_EQ(command->spi().get_reason(), 0);
    EXPECT_FALSE(fs::exists(root / "D/a"));
    server->wait_for(" end");
    const auto attributes = server->lines_with("hello attr ");
    ASSERT_EQ(attributes.size(), 1u);
    EXPECT_EQ(attributes[0].substr(attributes[0].find("hello attr ")),
              "hello attr type=1 id=1 bytes=636c65616e7570 text=cleanup");
    ASSERT_EQ(rows.rows.size(), 1u);
    EXPECT_EQ(rows.rows[0].get_remote_host(), L"127.0.0.1 [cleanup]");
}

// The reason the items' events leave: the last one of 0x8000 or above, else the first non-zero.
TEST(RemoteEventBridge, RecordsTheReasonOfTheEndedItems) {
    struct Case {
        std::vector<std::pair<char, std::uint16_t>> ends;  // c completed, r rejected, e error
        std::uint16_t recorded;
    };
    const Case cases[] = {
        {{{'e', 0xA001}, {'e', 0xA009}}, 0xA009},
        {{{'r', 0x2C03}}, 0x2C03},
        {{{'c', 0}, {'r', 0x2C03}, {'r', 0x2C05}}, 0x2C03},
        {{{'r', 0x2C03}, {'e', 0xA00C}, {'r', 0x2C05}}, 0xA00C},
        {{{'c', 0}, {'c', 0}}, 0},
    };
    for (const Case& c : cases) {
        ops::KyvdrrEventListener built_in;
        ops::KyvnRemoteResponderEventListener bridge(built_in, nullptr);
        for (const auto& [end, reason] : c.ends) {
            const ops::KyvdrrFileEvent e{.reason = reason};
            if (end == 'c') bridge.file_on_completed(e);
            if (end == 'r') bridge.file_on_rejected(e);
            if (end == 'e') bridge.file_on_error(e);
        }
        EXPECT_EQ(bridge.recorded_reason(), c.recorded);
    }
}

// The program's listener hears the reason of rejected and error events only, and none where the operation's events
// carry no reasons (kln); the other fields come as the driver gave them, the run's status too.
TEST(RemoteEventBridge, PassesTheReasonOfRejectedAndErrorEvents) {
    struct Reasons final : evt::remote::KyvRemoteEventListener {
        void on_failed(const _mod::evt::KyvRemoteEventAPI& e) override { heard.push_back(e.get_status()); }
        void file_on_completed(const evt::remote::KyvRemoteFileEvent& e) override { hear(e); }
        void file_on_rejected(const evt::remote::KyvRemoteFileEvent& e) override { hear(e); }
        void file_on_error(const evt::remote::KyvRemoteFileEvent& e) override { hear(e); }
        void file_on_notifying(const evt::remote::KyvRemoteFileEvent& e) override { hear(e); }
        void hear(const evt::remote::KyvRemoteFileEvent& e) {
            heard.push_back(e.get_reason());
            EXPECT_EQ(e.get_target_index(), 2u);
            EXPECT_EQ(e.get_file_number(), 9u);
            EXPECT_EQ(e.get_path(), L"d/f");
            EXPECT_TRUE(e.get_deleted());
            EXPECT_TRUE(e.get_created());
            EXPECT_FALSE(e.get_parent_deleted());
        }
        std::vector<std::uint16_t> heard;
    };
    for (const bool carries : {true, false}) {
        Reasons program;
        ops::KyvdrrEventListenerAPI adapter(&program, carries);
        ops::KyvdrrEventListener built_in;
        ops::KyvnRemoteResponderEventListener bridge(built_in, &adapter);
        const auto item = [](std::uint16_t reason) {
            return ops::KyvdrrFileEvent{
                .target_index = 2, .file_number = 9, .path = L"d/f", .deleted = 1, .reason = reason};
        };
        bridge.file_on_notifying(item(7));
        bridge.file_on_completed(item(7));
        bridge.file_on_rejected(item(0x2C03));
        bridge.file_on_error(item(0xA00C));
        bridge.on_failed({.status = 0xA00C});
        if (carries)
            EXPECT_THAT(program.heard, ElementsAre(0, 0, 0x2C03, 0xA00C, 0xA00C));
        else
            EXPECT_THAT(program.heard, ElementsAre(0, 0, 0, 0, 0xA00C));
        EXPECT_EQ(bridge.recorded_reason(), 0xA00C);
    }
}

// Each operation's properties turn their fields into the operands, the option word, the values and the destination
// that the run sends; a clone copies the operation's part, and an index past the operands is refused.
TEST(RemoteOperationProperties, EachPartGivesTheRequestItsFieldsName) {
    command::KyvRemoveCommandProperties remove;
    auto& r = remove.operation_properties;
    EXPECT_EQ(ops::remove::request_of(remove).option_word, 0u);
    r.targets = {L"x", L"y"};
    r.force = r.recursive = r.dir = r.interactive = r.interactive_once = 1;
    auto removed = ops::remove::request_of(remove);
    EXPECT_EQ(removed.option_word, 0x01u | 0x02u | 0x04u | 0x10u | 0x20u);
    EXPECT_THAT(removed.operands, ElementsAre(L"x", L"y"));
    r.recursive = r.interactive_once = 0;
    EXPECT_EQ(ops::remove::request_of(remove).option_word, 0x01u | 0x04u | 0x10u);
    EXPECT_EQ(r.get_target(1), L"y");
    EXPECT_THROW(r.get_target(2), ivra::IvraIllegalArgumentException);
    const auto copy = remove.clone();
    const auto& copied = dynamic_cast<const command::KyvRemoveCommandProperties&>(*copy);
    EXPECT_EQ(copied.operation_properties.targets, r.targets);
    EXPECT_EQ(ops::remove::request_of(copied).option_word, ops::remove::request_of(remove).option_word);
    // No disk I/O: on, the files and their size; what only the transfer programs set is cleared.
    remove.settings.no_app_io.max_transfer_time = 9;
    remove.settings.no_app_io.flag2 = true;
    remove.set_no_diskio(true, 3, 4096);
    EXPECT_EQ(remove.settings.no_app_io, (NoAppIo{.enabled = true, .num_files = 3, .file_size = 4096}));

    command::KyvLinkCommandProperties link;
    auto& l = link.operation_properties;
    EXPECT_EQ(ops::link::request_of(link).option_word, ops::link::physical);  // physical by default
    l.sources = {L"t"};
    l.link_name = L"d";
    l.physical = 0;
    l.symbolic = l.logical = l.symlink_target_expand_relative = 1;
    auto linked = ops::link::request_of(link);
    EXPECT_EQ(linked.option_word, ops::link::symbolic | ops::link::logical | ops::link::expand_relative);
    EXPECT_THAT(linked.operands, ElementsAre(L"t"));
    EXPECT_EQ(linked.destination, L"d");
    l.symbolic = l.logical = l.symlink_target_expand_relative = 0;
    l.force = l.interactive = l.no_dereference = l.symlink_target_accept_expand_relative = 1;
    EXPECT_EQ(ops::link::request_of(link).option_word, ops::link::force | ops::link::interactive |
                                                           ops::link::no_dereference |
                                                           ops::link::accept_expand_relative);
    EXPECT_THROW(l.get_target(1), ivra::IvraIllegalArgumentException);

    command::KyvListRawCommandProperties list;
    EXPECT_TRUE(ops::list::request_of(list).values.empty());
    list.operation_properties.paths = {L"p"};
    list.operation_properties.query_flag = true;
    list.operation_properties.options_text = L"-l";
    auto listed = ops::list::request_of(list);
    EXPECT_EQ(listed.option_word, ops::list::query);
    EXPECT_THAT(listed.operands, ElementsAre(L"p"));
    EXPECT_EQ(listed.values.at(L"cmd-options"), L"-l");

    // The working directory's bytes are the command's: physical by default, logical as asked.
    command::KyvPrintWorkingDirectoryCommandProperties pwd;
    EXPECT_EQ(ops::pwd::request_of(pwd).option_word, ops::pwd::physical);
    pwd.logical = 1;
    pwd.physical = 0;
    pwd.operation_properties.logical = 0;
    EXPECT_EQ(ops::pwd::request_of(pwd).option_word, ops::pwd::logical);
    const auto pwd_copy = pwd.clone();
    EXPECT_EQ(ops::pwd::request_of(dynamic_cast<const command::KyvPrintWorkingDirectoryCommandProperties&>(*pwd_copy))
                  .option_word,
              ops::pwd::logical);
}

// A remote operation ends with the library's exit statuses, except that it knows no partial end and no
// synchronisation: a file too large and an omitted directory both fail.
TEST(RemoteCommand, ExitStatusOfEachClassOfReason) {
    struct Case {
        std::uint16_t reason;
        int status;
    };
    for (auto [reason, status] :
         {Case{0, 0}, Case{0x9004, 72}, Case{0x9008, 72}, Case{0x9009, 79}, Case{0x900A, 79}, Case{0xBFF8, 79},
          Case{0xBFFA, 79}, Case{0x9FFD, 99}, Case{0x9FFE, 99}, Case{0xB001, 71}, Case{0xB002, 71}, Case{0xBFFC, 73},
          Case{0xBFFB, 91}, Case{0xAFFF, 90}, Case{0xA013, 90}, Case{0xA001, 90}, Case{0x2C03, 90}, Case{0xFFFF, 90}}) {
        EXPECT_EQ(ops::exit_status_of(reason), status) << std::hex << reason;
    }
}

// Hears the result lines by their kind, with everything they carry.
struct KindsHeard final : ops::remove::KyvRemoveOutputListener, ops::remove::KyvRemoveConfirmationHandler {
    bool confirm(const std::wstring& path, bool is_dir, bool dir_enter, bool dir_exit, bool write_protected) override {
        std::lock_guard lock(mutex);
        asked.push_back(ivra::text::to_utf8(path) + (is_dir ? " dir" : "") + (dir_enter ? " enter" : "") +
                        (dir_exit ? " exit" : "") + (write_protected ? " write-protected" : ""));
        return true;
    }
    void on_target(std::uint32_t index, const std::wstring&, std::uint16_t, const std::wstring& path) override {
        add("target " + std::to_string(index) + " " + name_of(path));
    }
    void on_file_completed(std::uint32_t t, std::uint32_t n, const std::wstring& s, std::uint16_t r,
                           const std::wstring& p) override {
        add("FR completed", t, n, s, r, p);
    }
    void on_file_rejected(std::uint32_t t, std::uint32_t n, const std::wstring& s, std::uint16_t r,
                          const std::wstring& p) override {
        add("FR rejected", t, n, s, r, p);
    }
    void on_dir_enter_completed(std::uint32_t t, std::uint32_t n, const std::wstring& s, std::uint16_t r,
                                const std::wstring& p) override {
        add("DE completed", t, n, s, r, p);
    }
    void on_dir_exit_completed(std::uint32_t t, std::uint32_t n, const std::wstring& s, std::uint16_t r,
                               const std::wstring& p) override {
        add("DX completed", t, n, s, r, p);
    }
    void add(const std::string& kind, std::uint32_t target, std::uint32_t number, const std::wstring& status,
             std::uint16_t reason, const std::wstring& path) {
        add(kind + " " + std::to_string(target) + " " + ivra::text::to_utf8(status) + " " + std::to_string(reason) +
            " " + ivra::text::to_utf8(path) + (number != 0 ? "" : " unnumbered"));
    }
    void add(const std::string& text) {
        std::lock_guard lock(mutex);
        heard.push_back(text);
    }
    std::mutex mutex;  // guards heard and asked
    std::vector<std::string> heard, asked;
};

// A program's output listener of krm takes the operands and each result by its line's kind: the entry into a
// directory (DE), a file (FR), the exit (DX); the record keeps only its EXIT line.
TEST_F(RemoteCommandTest, AProgramsOutputListenerHearsEachResultByTheKindOfItsLine) {
    write(root / "D/E/f");
    start_server();
    auto command = create(*properties({"E"}, ops::remove::prompt_every | ops::remove::recursive));
    KindsHeard heard;
    command->spi().set_output_listener(static_cast<ops::remove::KyvRemoveOutputListener*>(&heard));
    command->spi().set_confirmation_handler(static_cast<ops::remove::KyvRemoveConfirmationHandler*>(&heard));
    command->spi().run();
    EXPECT_EQ(command->spi().get_reason(), 0);
    EXPECT_FALSE(fs::exists(root / "D/E"));
    EXPECT_THAT(heard.heard, ElementsAre("target 0 E", "DE completed 0 OK 0 ./", "FR completed 0 OK 0 ./f",
                                         "DX completed 0 OK 0 ./"));
    // The program's handler is asked about entering the directory, its file and the directory as it is left.
    EXPECT_THAT(heard.asked, ElementsAre("./ dir enter", "./f", "./ dir exit"));
    command.reset();
    EXPECT_EQ(slurp((dir / "record.out").string()), "EXIT 0 REASON 0000\n");
}

}  // namespace
}  // namespace kyv::test
