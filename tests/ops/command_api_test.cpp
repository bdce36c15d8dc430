// The remote operations' public classes as a program uses them: command properties made with create and filled
// through their fields and named operations, the command created from them, its provider's listeners and refusals,
// against the test server.
#include <mutex>

#include "api/library.h"
#include "ops/framework/run_record.h"
#include "ops/link/link_command.h"
#include "ops/list/list_command.h"
#include "ops/pwd/pwd_command.h"
#include "ops/remove/remove_command.h"
#include "remote_fixture.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace kyv::test {
namespace {

using ::testing::ElementsAre;

// Takes the path's bytes as UTF-8, the form the command properties need for names that the tests
// build as file system paths.
std::wstring wide(const fs::path& path) {
    return ivra::text::from_utf8(path.string());
}

// Everything a list-raw or print-working-directory command tells a program, one line each. The two operations'
// event listeners are the remote operations' one listener.
struct Heard final : evt::listraw::KyvListRawEventListener,
                     evt::listraw::KyvListRawOutputListener,
                     evt::pwd::KyvPrintWorkingDirectoryOutputListener {
    void on_begin(const _mod::evt::KyvListRawEventAPI& e) override { add("begin " + std::to_string(e.get_status())); }
    void on_completed(const _mod::evt::KyvListRawEventAPI& e) override {
        add("completed " + std::to_string(e.get_status()));
    }
    void on_failed(const _mod::evt::KyvListRawEventAPI& e) override { add("failed " + std::to_string(e.get_status())); }
    void on_target(std::uint32_t index, const std::wstring& host, std::uint16_t port,
                   const std::wstring& path) override {
        add("target " + std::to_string(index) + " " + ivra::text::to_utf8(host) + " " + std::to_string(port) + " " +
            ivra::text::to_utf8(path));
    }
    // This overload belongs to the list-raw output and the one without ends_line to
    // print-working-directory. The trailing " $" makes the end of a line visible, so a test can
    // tell a whole line from a piece of one.
    void on_text(const std::wstring& text, bool ends_line) override {
        add("text " + ivra::text::to_utf8(text) + (ends_line ? " $" : ""));
    }
    void on_exit_code(std::uint16_t code) override { add("exit code " + std::to_string(code)); }
    void on_text(const std::wstring& text) override { add("text " + ivra::text::to_utf8(text)); }

    // Every callback ends here, so this one lock is enough to keep lines from different threads
    // from damaging the vector.
    void add(const std::string& line) {
        std::lock_guard lock(mutex);
        lines.push_back(line);
    }
    std::mutex mutex;  // the driver's threads call in
    // The tests read it without the lock, which is sound only after run() has returned and no more
    // callbacks are expected.
    std::vector<std::string> lines;
};

// Takes all four kinds of statistics and ignores them, so one object can be given to any of the
// setters.
struct NoStatistics final : stat::KyvTcpStatisticsListener,
                            stat::KyvZulkStatisticsListener,
                            stat::KyvWsStatisticsListener,
                            stat::KyvApplicationStatisticsListener {};

class CommandApiTest : public RemoteTest {
  protected:
    // The base class goes first because dir comes from it. The library is marked as loaded before
    // it is initialized, and TearDown undoes the steps in reverse.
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

    // The server, the login and the record file of any remote operation's command properties.
    void describe(command::KyvCommandProperties& p) const {
        // Without a server the port is 1, which lets a test describe properties that are refused
        // before any connection is tried.
        p.set_remote_host(L"127.0.0.1", server ? server->port : 1);
        // The known-hosts file in the test's own home does not know the server's key yet, and with
        // strict checking the connection would need it to.
        p.settings.strict_host_key_checking = StrictHostKeyChecking::no;
        p.settings.credentials.user_name = L"alice";
        p.settings.credentials.password = ivra::SecretText(L"secret");
        p.host.set_output_file(true, wide(dir / "record.out"));
    }
    // Every command of a test writes to this same file, so it has to be read before the next
    // command's run if each is to be checked alone.
    std::vector<std::string> record() const { return lines_of(dir / "record.out"); }
    // The form in which the record names a target: host and port, then a colon and the path if
    // there is one. It reads the server's port, so the server must be running.
    std::string label(const std::string& path) const {
        return "127.0.0.1:" + std::to_string(server->port) + (path.empty() ? "" : ":" + path);
    }
};

TEST_F(CommandApiTest, ListRawRecordsEachPathAndTheExitLine) {
    write(root / "d/one");
    write(root / "e/two");
    start_server();
    const std::string d = (root / "d").string(), e = (root / "e").string();
    struct Case {
        std::vector<std::string> paths;
        std::vector<std::string> record;
    };
    // A single path, or none, gives a plain FILE line; from two paths on the lines are numbered
    // from 0. Without a path the label ends after the port.
    for (const Case& c :
         std::vector<Case>{{{}, {"FILE " + label(""), "EXIT 0 REASON 0000"}},
                           {{d}, {"FILE " + label(d), "EXIT 0 REASON 0000"}},
                           {{d, e}, {"FILE0 " + label(d), "FILE1 " + label(e), "EXIT 0 REASON 0000"}}}) {
        auto properties = command::KyvListRawCommandProperties::create();
        describe(*properties);
        for (const auto& p : c.paths) properties->operation_properties.paths.push_back(ivra::text::from_utf8(p));
        {
            // The inner block destroys the command before the record is read, so the check sees
            // the file as the finished command leaves it.
            auto command = command::KyvListRawCommand::create(*properties);
            command->spi().run();
            EXPECT_EQ(command->spi().get_exit_status(), 0);
            EXPECT_TRUE(command->spi().is_finished());
        }
        EXPECT_EQ(record(), c.record) << c.paths.size() << " paths";
    }
}

TEST_F(CommandApiTest, ListRawListenersHearTheListingInPlaceOfTheConsoleAndTheRecord) {
    write(root / "d/one");
    write(root / "d/.hidden");
    start_server();
    auto properties = command::KyvListRawCommandProperties::create();
    describe(*properties);
    properties->operation_properties.paths = {wide(root / "d")};
    properties->operation_properties.options_text = L"-A";  // shows the dot file
    auto command = command::KyvListRawCommand::create(*properties);
    // Declared after the command, so at the end of the test it would be destroyed first. The reset
    // below ends the command while the listener is still alive.
    Heard heard;
    // Both listeners are set before run(); the event listener hears begin and completed, the
    // output listener the targets, the text and the exit code.
    command->spi().set_responder_event_listener(&heard);
    command->spi().set_responder_output_listener(&heard);
    command->spi().run();
    EXPECT_EQ(command->spi().get_reason(), 0);
    // The order matters here: the target is told before the run begins, and the exit code before
    // completed. The options text reached the server, or .hidden would not be listed.
    EXPECT_THAT(heard.lines,
                ElementsAre("target 0 127.0.0.1 " + std::to_string(server->port) + " " + (root / "d").string(),
                            "begin 0", "text .hidden $", "text one $", "exit code 0", "completed 0"));
    // The output listener took the FILE line; the record keeps the EXIT line.
    command.reset();
    EXPECT_THAT(record(), ElementsAre("EXIT 0 REASON 0000"));
}

// The provider refuses what its state does not allow, naming itself.
TEST_F(CommandApiTest, ProvidersRefuseLateStatisticsListenersAndCallsBeforeTheEndPoint) {
    start_server();
    auto list_properties = command::KyvListRawCommandProperties::create();
    describe(*list_properties);
    auto pwd_properties = command::KyvPrintWorkingDirectoryCommandProperties::create();
    describe(*pwd_properties);
    auto list = command::KyvListRawCommand::create(*list_properties);
    auto pwd = command::KyvPrintWorkingDirectoryCommand::create(*pwd_properties);

    // Both providers are treated through their common base, so the casts give the list one element
    // type. Before a run, asking for the status or finishing is an error, while polling just
    // answers false.
    for (_spi::KyvOperationSpi* spi :
         {static_cast<_spi::KyvOperationSpi*>(&list->spi()), static_cast<_spi::KyvOperationSpi*>(&pwd->spi())}) {
        EXPECT_THROW(spi->get_op_status(), ivra::IvraIllegalStateException);
        EXPECT_THROW(spi->finish(), ivra::IvraIllegalStateException);
        EXPECT_FALSE(spi->poll(std::chrono::milliseconds(0)));
    }
    try {
        list->spi().run_with_statistics();
        // Without this line a call that does not throw would pass unnoticed. The same pattern
        // guards the other try blocks, which check the exception's owner and message and so cannot
        // use EXPECT_THROW.
        ADD_FAILURE() << "run_with_statistics ran without an end point";
    } catch (const ivra::IvraIllegalStateException& e) {
        EXPECT_EQ(e.message(), L"Transfer is not prepared yet.");
        // The owner is the concrete provider, not the common base through which calls like this
        // are shared, so a program can tell which command refused.
        EXPECT_EQ(e.owner(), L"kyv::_spi::KyvListRawSpiImpl");
    }

    NoStatistics earlier, later;
    // Before the connection the listener is taken without complaint; the same call after the run
    // is refused below.
    list->spi().set_tcp_statistics_listener(&earlier);
    list->spi().run();
    pwd->spi().run();
    // The late checks make sense only for commands that did connect, so the test stops here if
    // either run failed.
    ASSERT_EQ(list->spi().get_reason(), 0);
    ASSERT_EQ(pwd->spi().get_reason(), 0);
    using Set = std::function<void(_spi::KyvOperationSpi&)>;
    // One setter and the message expected from each provider, since the two need not word a
    // refusal alike.
    struct Case {
        Set set;
        std::wstring list_message;
        std::wstring pwd_message;
    };
    const std::wstring ignored = L" statistics listener is ignored.";
    for (const Case& c :
         std::vector<Case>{{[&](_spi::KyvOperationSpi& s) { s.set_tcp_statistics_listener(&later); },
                            L"Already session is connected. So giving TCP" + ignored,
                            L"Already session is connected. So giving TCP" + ignored},
                           {[&](_spi::KyvOperationSpi& s) { s.set_zulk_statistics_listener(&later); },
                            L"Already session is connected. So giving Zulk" + ignored,
                            L"Already session is connected. So giving Zulk" + ignored},
                           {[&](_spi::KyvOperationSpi& s) { s.set_ws_statistics_listener(&later); },
                            L"Already session is connected. So giving WS" + ignored,
                            L"Already session is connected. So giving WS" + ignored},
                           {[&](_spi::KyvOperationSpi& s) { s.set_application_statistics_listener(&later); }, L"",
                            L"Already session is connected. So giving application" + ignored}}) {
        // Each of the four setters is tried on both providers, and all eight calls must throw. The
        // first element spells out the tuple type, and the second is converted to it.
        for (auto [spi, owner, message] :
             {std::tuple<_spi::KyvOperationSpi*, std::wstring, std::wstring>{
                  &list->spi(), L"kyv::_spi::KyvListRawSpiImpl", c.list_message},
              {&pwd->spi(), L"kyv::_spi::KyvPrintWorkingDirectorySpiImpl", c.pwd_message}}) {
            try {
                c.set(*spi);
                ADD_FAILURE() << "a late statistics listener was taken by " << ivra::text::to_utf8(owner);
            } catch (const ivra::IvraIllegalStateException& e) {
                EXPECT_EQ(e.owner(), owner);
                EXPECT_EQ(e.message(), message);
            }
        }
    }
    // A command runs once.
    try {
        pwd->spi().start();
        ADD_FAILURE() << "a second start was taken";
    } catch (const ivra::IvraIllegalStateException& e) {
        EXPECT_EQ(e.message(), L"Transfer is already prepared.");
    }
    // The refused start and the refused listeners leave the result of the finished run as it was.
    EXPECT_EQ(pwd->spi().get_reason(), 0);
}

TEST_F(CommandApiTest, PropertiesAreRefusedByTheProviderThatConvertsThem) {
    struct Case {
        // The command is made inside a callable, so that the four ways of creating one can share
        // the loop below. The callables refer to the properties and do not copy them, so later
        // changes to the properties are seen.
        std::function<void()> create;
        std::wstring owner;
    };
    auto list_properties = command::KyvListRawCommandProperties::create();
    describe(*list_properties);
    // The four transport values 9, 0, 4 and 5 are all unknown. That includes 0, which is refused
    // like the others and not read as a default.
    list_properties->session.transport = 9;
    auto pwd_properties = command::KyvPrintWorkingDirectoryCommandProperties::create();
    describe(*pwd_properties);
    pwd_properties->session.transport = 0;
    // These two kinds are plain local objects and their commands come from the library manager
    // directly, while the first two go through the create functions of their own classes.
    command::KyvRemoveCommandProperties remove_properties;
    describe(remove_properties);
    remove_properties.session.transport = 4;
    command::KyvLinkCommandProperties link_properties;
    describe(link_properties);
    link_properties.session.transport = 5;
    for (const Case& c : std::vector<Case>{
             {[&] { command::KyvListRawCommand::create(*list_properties); }, L"kyv::_spi::KyvListRawSpiImpl"},
             {[&] { command::KyvPrintWorkingDirectoryCommand::create(*pwd_properties); },
              L"kyv::_spi::KyvPrintWorkingDirectorySpiImpl"},
             {[&] { _mod::KyvLibraryManager::create_remove_command(remove_properties); },
              L"kyv::_spi::KyvRemoveSpiImpl"},
             {[&] { _mod::KyvLibraryManager::create_link_command(link_properties); }, L"kyv::_spi::KyvLinkSpiImpl"}}) {
        try {
            c.create();
            ADD_FAILURE() << "an unknown transport was taken";
        } catch (const ivra::IvraIllegalArgumentException& e) {
            EXPECT_EQ(e.message(), L"Unknown transport protocol.");
            EXPECT_EQ(e.owner(), c.owner);
        }
    }
    // A refused creation leaves nothing behind in the manager, so the count is 0 after four
    // attempts.
    EXPECT_EQ(_mod::KyvLibraryManager::size(), 0u);

    // Without a started library no command is made.
    list_properties->session.transport = _prop::Transport::tcp;
    // With a valid transport in place again, the state of the library is the only thing left that
    // can refuse these properties.
    remove_properties.session.transport = _prop::Transport::tcp;
    link_properties.session.transport = _prop::Transport::tcp;
    KyvLibrary::finalize();
    for (const auto& create :
         std::vector<std::function<void()>>{[&] { command::KyvListRawCommand::create(*list_properties); },
                                            [&] { _mod::KyvLibraryManager::create_remove_command(remove_properties); },
                                            [&] { _mod::KyvLibraryManager::create_link_command(link_properties); }}) {
        try {
            create();
            ADD_FAILURE() << "a command was made without a library";
        } catch (const ivra::IvraIllegalStateException& e) {
            // The manager itself refuses here, not a provider as above, so the owner tells a
            // library that is not started from properties that are wrong.
            EXPECT_EQ(e.owner(), L"kyv::_mod::KyvLibraryManager");
        }
    }
    // Starts the library again because TearDown finalizes it, which keeps the two calls in pairs.
    KyvLibrary::initialize(false);
}

TEST_F(CommandApiTest, ClonesCarryTheOperationsFieldsIntoTheirOwnOperationPart) {
    auto list = command::KyvListRawCommandProperties::create();
    list->operation_properties.paths = {L"a", L"b"};
    list->operation_properties.query_flag = true;
    list->operation_properties.options_text = L"-l";
    list->set_max_buffer_size(4096);
    auto copy = list->clone();
    // clone() returns the base type. Casting to a reference throws if the copy lost its concrete
    // class, so a sliced copy cannot slip through.
    auto& list_copy = dynamic_cast<command::KyvListRawCommandProperties&>(*copy);
    EXPECT_EQ(list_copy.operation_properties.paths, (std::vector<std::wstring>{L"a", L"b"}));
    EXPECT_TRUE(list_copy.operation_properties.query_flag);
    EXPECT_EQ(list_copy.operation_properties.options_text, L"-l");
    EXPECT_EQ(list_copy.get_max_buffer_size(), 4096);
    // The copy's facade works on the copy's own operation part.
    list_copy.set_max_buffer_size(8192);
    // The original keeps 4096 after the copy was set to 8192, so the two share no operation part.
    // The next line shows that the copy's setter and its operation part agree.
    EXPECT_EQ(list->get_max_buffer_size(), 4096);
    EXPECT_EQ(list_copy.operation_properties.get_max_buffer_size(), 8192);
    // The operation part can also be cloned alone. It is taken from the original, so it has 4096
    // and not the copy's 8192.
    auto alone = list->operation_properties.clone();
    const auto& alone_list = dynamic_cast<const _prop::KyvListRawProperties&>(*alone);
    EXPECT_EQ(alone_list.paths, list->operation_properties.paths);
    EXPECT_EQ(alone_list.get_max_buffer_size(), 4096);
}

// The flags travel from the command properties: by default the server resolves links; logical alone gives the
// directory as the session holds it.
TEST_F(CommandApiTest, PrintWorkingDirectorySendsTheCommandPropertiesFlags) {
    fs::create_directories(dir / "real");
    // The root becomes a link to the real directory, so the resolved and the unresolved answer
    // differ. This has to happen before the server starts in it, and the call fails if something
    // already exists at that path.
    fs::create_directory_symlink(dir / "real", root);
    start_server();
    // The temporary directory may itself lie behind a link, so the expected text is the canonical
    // path and not the one the test put together.
    const std::string real = fs::canonical(dir / "real").string();
    struct Case {
        std::optional<std::pair<std::uint8_t, std::uint8_t>> flags;  // logical, physical; none: the defaults
        std::string word;
        std::string text;
    };
    // The default flags, physical alone, travel as the word 1 and give the resolved path. Logical
    // alone travels as 2 and gives the path of the link.
    for (const Case& c : std::vector<Case>{{std::nullopt, "00000001", real},
                                           {std::pair<std::uint8_t, std::uint8_t>{1, 0}, "00000002", root.string()}}) {
        auto properties = command::KyvPrintWorkingDirectoryCommandProperties::create();
        describe(*properties);
        if (c.flags) {
            properties->logical = c.flags->first;
            properties->physical = c.flags->second;
            // The operation part's own flags do not steer the run.
            properties->operation_properties.logical = c.flags->second;
            // The operation part gets the two flags swapped, 0 and 1 against the command's 1 and
            // 0. If the run used them, the word would be 1 and the text the real path, and both
            // checks would fail.
            properties->operation_properties.physical = c.flags->first;
        }
        auto command = command::KyvPrintWorkingDirectoryCommand::create(*properties);
        // The command refers to this listener while it runs and is reset before the round ends, so
        // the listener outlives it.
        Heard heard;
        command->spi().set_event_listener(&heard);
        command->spi().set_output_listener(&heard);
        command->spi().run();
        EXPECT_EQ(command->spi().get_exit_status(), 0);
        EXPECT_THAT(heard.lines, ElementsAre("begin 0", "text " + c.text, "completed 0"));
        EXPECT_NE(server->wait_for("operation 7 options=" + c.word), "");
        command.reset();
        EXPECT_THAT(record(), ElementsAre("EXIT 0 REASON 0000"));
    }

    auto properties = command::KyvPrintWorkingDirectoryCommandProperties::create();
    EXPECT_EQ(properties->logical, 0);
    EXPECT_EQ(properties->physical, 1);
    properties->logical = 1;
    properties->physical = 0;
    // Set to differ from what the copy is expected to hold: the command's own flags are cloned as
    // 1 and 0, but the copy's operation part comes out with logical 0 and physical 1. The buffer
    // size, set through the command, does travel.
    properties->operation_properties.logical = 1;
    properties->set_max_buffer_size(4096);
    auto copy = properties->clone();
    auto& pwd_copy = dynamic_cast<command::KyvPrintWorkingDirectoryCommandProperties&>(*copy);
    EXPECT_EQ(pwd_copy.logical, 1);
    EXPECT_EQ(pwd_copy.physical, 0);
    EXPECT_EQ(pwd_copy.operation_properties.logical, 0);
    EXPECT_EQ(pwd_copy.operation_properties.physical, 1);
    EXPECT_EQ(pwd_copy.get_max_buffer_size(), 4096);
}

// kln maps a declined confirmation and four refusals of its own; krm and the others map them as any failure.
TEST(RemoteExitStatus, KlnMapsItsOwnReasonsAndTheRestAsEveryRemoteOperation) {
    // One reason with the exit status it gives for kln and the one it gives for every other remote
    // operation.
    struct Case {
        std::uint16_t reason;
        std::uint8_t link;
        std::uint8_t other;
    };
    // A declined confirmation, 2C03, counts as success for kln and as 90 elsewhere. Four reasons
    // from the A0 range give 1 for kln, but not the whole range: A001 stays 90. The remaining rows
    // must be equal in both columns.
    for (const Case& c :
         {Case{0x2C03, 0, 90}, Case{0xA002, 1, 90}, Case{0xA009, 1, 90}, Case{0xA00A, 1, 90}, Case{0xA00D, 1, 90},
          Case{0, 0, 0}, Case{0x9004, 72, 72}, Case{0x900A, 79, 79}, Case{0x9FFE, 99, 99}, Case{0xBFF8, 79, 79},
          Case{0xB001, 71, 71}, Case{0xBFFC, 73, 73}, Case{0xBFFB, 91, 91}, Case{0xA001, 90, 90}}) {
        EXPECT_EQ(_spi::KyvSpiUtility::exit_status_of_link(c.reason), c.link) << std::hex << c.reason;
        EXPECT_EQ(ops::exit_status_of(c.reason), c.other) << std::hex << c.reason;
    }
}

// kln's record: one TARGET line a source, numbered from two sources, then the link name's line.
TEST_F(CommandApiTest, LinkRecordsItsSourcesThenTheLinkName) {
    write(root / "a");
    write(root / "b");
    // The link name is an existing directory, so the links are made inside it under the names of
    // their sources, as the last two checks show.
    std::filesystem::create_directories(root / "d");
    start_server();
    command::KyvLinkCommandProperties properties;
    describe(properties);
    const std::string a = (root / "a").string(), b = (root / "b").string(), d = (root / "d").string();
    properties.operation_properties.sources = {ivra::text::from_utf8(a), ivra::text::from_utf8(b)};
    properties.operation_properties.link_name = ivra::text::from_utf8(d);
    {
        // The command lives in a block of its own so that it is gone before the record is read.
        auto command = _mod::KyvLibraryManager::create_link_command(properties);
        command->spi().run();
        EXPECT_EQ(command->spi().get_exit_status(), 0);
    }
    const auto lines = record();
    // The test reads the first three lines and the last one, so there must be at least four; with
    // fewer, the range below could run past the end.
    ASSERT_GE(lines.size(), 4u);
    // Lines between the link name and the exit line are left unchecked.
    EXPECT_THAT(std::vector<std::string>(lines.begin(), lines.begin() + 3),
                ElementsAre("TARGET0 " + label(a), "TARGET1 " + label(b), "LINK_NAME/DIR " + label(d)));
    EXPECT_EQ(lines.back(), "EXIT 0 REASON 0000");
    EXPECT_TRUE(fs::exists(root / "d/a"));
    EXPECT_TRUE(fs::exists(root / "d/b"));
}

// The confirmation adapters answer only their own question, give no response where the program's handler throws,
// and kln's asks the program only about a link that would replace a file.
TEST(RemoteConfirmationAdapters, AnswerTheirOwnQuestionsAndNoneWhereTheProgramThrows) {
    // Catches what the adapters log. The text arrives as a view, so it is stored as a string of
    // its own.
    struct Lines final : ivra::LogSink {
        void write(ivra::LogLevel, std::wstring_view text) override { lines.emplace_back(text); }
        std::vector<std::wstring> lines;
    } log;
    // The sink is a local object, so it has to be taken out again before the test ends;
    // reset_log_sink() below does that.
    ivra::set_log_sink(&log);
    struct Remover final : ops::remove::KyvRemoveConfirmationHandler {
        bool confirm(const std::wstring& path, bool is_dir, bool dir_enter, bool dir_exit,
                     bool write_protected) override {
            // The four digits are is_dir, dir_enter, dir_exit and write_protected in that order,
            // so 1100 is a directory about to be entered.
            asked.push_back(ivra::text::to_utf8(path) + " " + std::to_string(is_dir) + std::to_string(dir_enter) +
                            std::to_string(dir_exit) + std::to_string(write_protected));
            // A standard exception here and one of the library's own in the other handler show
            // that the adapters contain both kinds.
            if (path == L"/t/throws") throw std::runtime_error("no answer");
            return path == L"/t/yes";
        }
        std::vector<std::string> asked;
    } remover;
    struct Linker final : ops::link::KyvLinkConfirmationHandler {
        bool confirm(const std::wstring& spec_path, const std::wstring& link_name, bool into_dir) override {
            asked.push_back(ivra::text::to_utf8(spec_path + L" " + link_name) + (into_dir ? " into" : ""));
            if (spec_path == L"throws") throw ivra::IvraIllegalStateException(L"test");
            // Agrees to whatever it is asked, so a result of none cannot come from a refusal by
            // this handler.
            return true;
        }
        std::vector<std::string> asked;
    } linker;

    _mod::KyvdrrRemoveConfirmationEventAPIHandler remove(remover);
    // Keeps a missing response apart from a refusal: an empty result is none, while a response
    // that is not a yes is no.
    const auto answer = [](ivra::IvraInteractiveEventHandler& h, ivra::IvraInteractiveEvent& e) -> std::string {
        const auto r = h.handle(e);
        if (!r) return "none";
        return dynamic_cast<const ivra::IvraConfirmationEventResponse&>(*r).is_yes() ? "yes" : "no";
    };
    // Builds the item an event is made from. The directory flag goes into option and the
    // write-protected, enter and exit flags into option2, so swapping the two arguments would
    // change the question.
    const auto item = [](const wchar_t* path, std::uint8_t option, std::uint8_t option2) {
        return ops::OpItem{.request_type = 1, .option = option, .option2 = option2, .path = path};
    };
    ops::remove::KyvdrRemoveConfirmationEvent yes(item(L"/t/yes", ops::remove::flag_dir, ops::remove::flag_dir_enter));
    ops::remove::KyvdrRemoveConfirmationEvent no(item(L"/t/no", 0, ops::remove::flag_write_protected));
    ops::remove::KyvdrRemoveConfirmationEvent throws(item(L"/t/throws", 0, ops::remove::flag_dir_exit));
    EXPECT_EQ(answer(remove, yes), "yes");
    EXPECT_EQ(answer(remove, no), "no");
    EXPECT_EQ(answer(remove, throws), "none");
    // The program was asked all three times, also where it threw, and each flag came through to
    // its own argument.
    EXPECT_THAT(remover.asked, ElementsAre("/t/yes 1100", "/t/no 0001", "/t/throws 0010"));
    // An event of the base class is neither adapter's question. It is refused with an exception
    // and does not end as no response, so a wrongly wired handler shows at once.
    ivra::IvraConfirmationEvent other;
    try {
        remove.handle(other);
        ADD_FAILURE() << "another event was answered";
    } catch (const ivra::IvraIllegalArgumentException& e) {
        EXPECT_EQ(e.owner(), L"_kyv::driver::remove::interaction::KyvdrRemoveConfirmationEventHandler");
    }

    _mod::KyvdrLinkConfirmationEventHandlerAPI link(linker);
    // This event has the flag that asks for confirmation of a replacement, so it reaches the
    // program. The next one says that the link exists but lacks that flag, so it is not asked
    // about.
    ops::link::KyvdrLinkConfirmationEvent replaces(
        item(L"c", ops::link::flag_link_exists | ops::link::flag_into_dir, ops::link::flag_confirm_replace), L"d");
    ops::link::KyvdrLinkConfirmationEvent new_path(item(L"n", ops::link::flag_link_exists, 0), L"d");
    ops::link::KyvdrLinkConfirmationEvent link_throws(item(L"throws", 0, ops::link::flag_confirm_replace), L"d");
    EXPECT_EQ(answer(link, replaces), "yes");
    EXPECT_EQ(answer(link, new_path), "none");
    EXPECT_EQ(answer(link, link_throws), "none");
    // The new path is missing from the list: it got no response because the program was not asked,
    // unlike the last event, where the program was asked and threw.
    EXPECT_THAT(linker.asked, ElementsAre("c d into", "throws d"));
    EXPECT_THROW(link.handle(other), ivra::IvraIllegalArgumentException);
    ivra::reset_log_sink();
    // Exactly two lines are expected, one for each handler that threw. The unasked event and the
    // refused ones log nothing. The first line ends with the exception's own text, while for the
    // second only the beginning is checked.
    EXPECT_THAT(log.lines,
                ElementsAre(L"Returning no response on request of confirmation on removing because of an user thrown "
                            L"exception : no answer.",
                            ::testing::StartsWith(L"Returning no response on request of confirmation on performing "
                                                  L"link because of an user thrown exception : ")));
}

}  // namespace
}  // namespace kyv::test
