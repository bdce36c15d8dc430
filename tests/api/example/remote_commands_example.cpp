// A program of the library that runs the four remote operations of the public interface against a server: a
// listing, the working directory, a removal and a link. For each it fills the command properties and their
// operation part, sets every listener and handler its provider takes, creates the command and runs it, then checks
// what it heard, the exit status, the reason and the refusals of the provider. After each run it copies the run's
// output record ("_kyv.out") to standard output, each line prefixed by the run's name:
//
//   RUN record LINE
//   RUN heard OPERATION fields
//   RUN exit STATUS REASON
//
// and a line "FAIL what" for each check that did not hold; its exit status is the number of those. Usage:
// remote_commands_example PORT USER PASSWORD, in a folder whose server holds "served/c.txt", "served/d.txt",
// "gone/x.txt", "gone/y.txt", "gone/sub/z.txt" and "links/taken".
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "api/command.h"
#include "api/events.h"
#include "api/library.h"
#include "api/spi.h"
#include "ops/link/link_command.h"
#include "ops/list/list_command.h"
#include "ops/pwd/pwd_command.h"
#include "ops/remove/remove_command.h"
#include "runtime/exception.h"
#include "runtime/text.h"

namespace {

std::mutex out_mutex;  // the listeners are called on the library's threads
int failures = 0;

std::string utf8(const std::wstring& s) {
    return ivra::text::to_utf8(s);
}

void say(const std::string& run, const std::string& what) {
    std::lock_guard lock(out_mutex);
    std::printf("%s %s\n", run.c_str(), what.c_str());
    std::fflush(stdout);
}

void check(bool holds, const std::string& what) {
    if (holds) return;
    std::lock_guard lock(out_mutex);
    ++failures;
    std::printf("FAIL %s\n", what.c_str());
    std::fflush(stdout);
}

// Runs `body`, which must raise an exception of class `Exception` whose message is `message` (any message when
// empty); `what` names the check.
template <class Exception>
void expect_refusal(const std::string& what, const std::wstring& message, const std::function<void()>& body) {
    try {
        body();
        check(false, what + ": nothing was raised");
    } catch (const Exception& e) {
        check(message.empty() || e.message() == message,
              what + ": message [" + utf8(e.message()) + "] instead of [" + utf8(message) + "]");
    } catch (const std::exception& e) {
        check(false, what + ": another exception: " + e.what());
    }
}

// The run's output record, line by line.
void copy_record(const std::string& run) {
    std::ifstream in("_kyv.out");
    for (std::string line; std::getline(in, line);) say(run, "record " + line);
}

void connect(kyv::command::KyvCommandProperties& p, std::uint16_t port, const std::wstring& user,
             const std::wstring& password) {
    p.set_remote_host(L"127.0.0.1", port);
    p.set_strict_host_key_checking(0);
    p.set_pubkey_authentication(false);
    p.set_transport_timeout(60);
    p.session.user_name = user;
    p.session.password = ivra::SecretText(password);
}

// The session's listeners, which count what they hear.
struct Session final : kyv::evt::session::KyvAuthenticationEventListener,
                       kyv::evt::session::KyvConnectionEventListener,
                       kyv::evt::session::KyvSessionEventListener,
                       kyv::evt::session::KyvOperationEventListener,
                       kyv::evt::session::KyvSecurityHandler,
                       kyv::stat::KyvTcpStatisticsListener,
                       kyv::stat::KyvZulkStatisticsListener,
                       kyv::stat::KyvWsStatisticsListener,
                       kyv::stat::KyvApplicationStatisticsListener {
    void on_completed(const kyv::evt::session::KyvAuthenticationEvent&) override { ++logins; }
    void on_connected(const kyv::evt::session::KyvConnectionEvent&) override { ++connections; }
    void on_negotiated(const kyv::evt::session::KyvSessionEvent&) override { ++negotiations; }
    void on_statistics(const kyv::stat::KyvApplicationStatistics&) override { ++application_rows; }
    bool confirm_host_key(const std::wstring&, const std::wstring&, const std::wstring&, bool, bool,
                          std::wstring&) override {
        ++host_keys;
        return true;
    }
    int logins = 0, connections = 0, negotiations = 0, application_rows = 0, host_keys = 0;
};

// Every listener of the session and of the statistics, on any provider.
template <class Spi>
void set_session_listeners(Spi& spi, Session& s) {
    spi.set_security_handler(&s);
    spi.set_authentication_listener(&s);
    spi.set_connection_listener(&s);
    spi.set_session_listener(&s);
    spi.set_operation_listener(&s);
    spi.set_tcp_statistics_listener(&s);
    spi.set_zulk_statistics_listener(&s);
    spi.set_ws_statistics_listener(&s);
    spi.set_application_statistics_listener(&s);
}

// The refusals of a provider whose end point is built, and the checks every run shares.
template <class Spi>
void check_after_run(const std::string& run, Spi& spi, Session& s, std::uint8_t status, std::uint16_t reason) {
    say(run, "exit " + std::to_string(spi.get_exit_status()) + " " + std::to_string(spi.get_reason()));
    check(spi.is_finished(), run + ": finished");
    check(spi.get_exit_status() == status, run + ": exit status " + std::to_string(spi.get_exit_status()));
    check(spi.get_reason() == reason, run + ": reason " + std::to_string(spi.get_reason()));
    check(s.connections == 1 && s.logins == 1 && s.negotiations == 1,
          run + ": the session listeners heard " + std::to_string(s.connections) + " " + std::to_string(s.logins) +
              " " + std::to_string(s.negotiations));
    using State = ivra::IvraIllegalStateException;
    expect_refusal<State>(run + " tcp", L"Already session is connected. So giving TCP statistics listener is ignored.",
                          [&] { spi.set_tcp_statistics_listener(&s); });
    expect_refusal<State>(run + " zulk",
                          L"Already session is connected. So giving Zulk statistics listener is ignored.",
                          [&] { spi.set_zulk_statistics_listener(&s); });
    expect_refusal<State>(run + " ws", L"Already session is connected. So giving WS statistics listener is ignored.",
                          [&] { spi.set_ws_statistics_listener(&s); });
    expect_refusal<State>(run + " app", L"", [&] { spi.set_application_statistics_listener(&s); });
    expect_refusal<State>(run + " second start", L"Transfer is already prepared.", [&] { spi.start(); });
    copy_record(run);
}

// The remote operations' events, with their status and each file event's fields.
struct Events final : kyv::evt::remote::KyvRemoteEventListener {
    explicit Events(std::string run) : run_(std::move(run)) {}
    void on_begin(const kyv::_mod::evt::KyvRemoteEventAPI& e) override { say(run_, "heard on_begin " + status(e)); }
    void on_completed(const kyv::_mod::evt::KyvRemoteEventAPI& e) override {
        say(run_, "heard on_completed " + status(e));
    }
    void on_failed(const kyv::_mod::evt::KyvRemoteEventAPI& e) override { say(run_, "heard on_failed " + status(e)); }
    void file_on_completed(const kyv::evt::remote::KyvRemoteFileEvent& e) override { file("file_on_completed", e); }
    void file_on_rejected(const kyv::evt::remote::KyvRemoteFileEvent& e) override { file("file_on_rejected", e); }
    void file_on_error(const kyv::evt::remote::KyvRemoteFileEvent& e) override { file("file_on_error", e); }

  private:
    static std::string status(const kyv::evt::remote::KyvRemoteEvent& e) { return std::to_string(e.get_status()); }
    void file(const char* op, const kyv::evt::remote::KyvRemoteFileEvent& e) {
        say(run_, std::string("heard ") + op + " " + std::to_string(e.get_target_index()) + " " +
                      std::to_string(e.get_file_number()) + " [" + utf8(e.get_path()) + "] " +
                      std::to_string(e.get_reason()));
    }
    std::string run_;
};

// ---- list-raw ----------------------------------------------------------------------------------------------------

struct Listing final : kyv::evt::listraw::KyvListRawOutputListener {
    explicit Listing(std::string run) : run_(std::move(run)) {}
    void on_target(std::uint32_t index, const std::wstring& host, std::uint16_t port,
                   const std::wstring& path) override {
        say(run_, "heard on_target " + std::to_string(index) + " " + utf8(host) + " " + std::to_string(port) + " [" +
                      utf8(path) + "]");
    }
    void on_text(const std::wstring& text, bool) override {
        std::lock_guard lock(out_mutex);
        texts += text;
    }
    std::wstring texts;

  private:
    std::string run_;
};

std::unique_ptr<kyv::command::KyvListRawCommandProperties> listing(std::uint16_t port, const std::wstring& user,
                                                                   const std::wstring& password) {
    auto p = kyv::command::KyvListRawCommandProperties::create();
    connect(*p, port, user, password);
    return p;
}

void run_list(std::uint16_t port, const std::wstring& user, const std::wstring& password) {
    {
        // Two paths with the program's listeners: they hear the paths and the listing. The server's key, which is
        // not known yet, is put to the security handler.
        auto p = listing(port, user, password);
        p->set_strict_host_key_checking(2);
        p->operation_properties.paths = {L"served", L"served/c.txt"};
        auto command = kyv::command::KyvListRawCommand::create(*p);
        kyv::_spi::KyvListRawSpiImpl& spi = command->spi();
        Session s;
        Events events("ls");
        Listing out("ls");
        set_session_listeners(spi, s);
        spi.set_responder_event_listener(&events);
        spi.set_responder_output_listener(&out);
        spi.run();
        check(out.texts.find(L"d.txt") != std::wstring::npos, "ls: the listing names d.txt: " + utf8(out.texts));
        check(s.application_rows == 1, "ls: one application statistics row");
        check(s.host_keys == 1, "ls: the security handler was asked about the server's key");
        check_after_run("ls", spi, s, 0, 0);
        check(spi.get_op_status() == 0, "ls: the end point's status");
    }
    {
        // Two paths to the record: FILE0 and FILE1.
        auto p = listing(port, user, password);
        p->operation_properties.paths = {L"served", L"served/c.txt"};
        auto command = kyv::command::KyvListRawCommand::create(*p);
        Session s;
        set_session_listeners(command->spi(), s);
        command->spi().run();
        check_after_run("ls2", command->spi(), s, 0, 0);
    }
    {
        // No path: one FILE line naming the server alone. The query flag asks for the listing command's name.
        auto p = listing(port, user, password);
        p->operation_properties.query_flag = true;
        const auto copy = p->clone();
        auto command = kyv::command::KyvListRawCommand::create(
            dynamic_cast<const kyv::command::KyvListRawCommandProperties&>(*copy));
        Session s;
        Listing out("ls0");
        set_session_listeners(command->spi(), s);
        command->spi().set_responder_output_listener(&out);
        command->spi().run();
        say("ls0", "heard text [" + utf8(out.texts) + "]");
        check(!out.texts.empty(), "ls0: the query names the listing command");
        check_after_run("ls0", command->spi(), s, 0, 0);
    }
    {
        // Through the provider's creator, with the program's own record context, and no path.
        auto p = listing(port, user, password);
        kyv::_spi::KyvRecordContextImpl::Settings settings;
        auto context = kyv::_spi::KyvRecordContextImpl::create_inst(settings);
        auto spi = kyv::_spi::KyvSpiUtility::create_list_raw_spi(*p, context.get());
        expect_refusal<ivra::IvraIllegalStateException>("ls: a run before the build", L"Transfer is not prepared yet.",
                                                        [&] { spi->run_with_statistics(); });
        expect_refusal<ivra::IvraIllegalStateException>("ls: the status before the build", L"",
                                                        [&] { (void)spi->get_op_status(); });
        check(!spi->poll(std::chrono::milliseconds(0)), "ls: no poll without an end point");
        check(!spi->is_finished(), "ls: not finished before the run");
        // start, then at once the rest of the run, which waits for the listing.
        Session s;
        set_session_listeners(*spi, s);
        spi->start();
        spi->run_with_statistics();
        check_after_run("ls3", *spi, s, 0, 0);
    }
    // Refusals while the properties are converted.
    auto bad = listing(port, user, password);
    bad->session.transport = 4;
    expect_refusal<ivra::IvraIllegalArgumentException>("ls: transport 4", L"Unknown transport protocol.",
                                                       [&] { kyv::command::KyvListRawCommand::create(*bad); });
    {
        // A server that does not answer: the end point cannot be built.
        auto p = listing(port, user, password);
        p->set_remote_host(L"127.0.0.1", 1);
        auto command = kyv::command::KyvListRawCommand::create(*p);
        command->spi().run();
        say("lsfail", "exit " + std::to_string(command->spi().get_exit_status()) + " " +
                          std::to_string(command->spi().get_reason()));
        check(command->spi().is_finished(), "lsfail: finished");
        copy_record("lsfail");
    }
}

// ---- print working directory -------------------------------------------------------------------------------------

struct Directory final : kyv::evt::pwd::KyvPrintWorkingDirectoryOutputListener {
    void on_text(const std::wstring& text) override {
        std::lock_guard lock(out_mutex);
        texts += text;
    }
    std::wstring texts;
};

void run_pwd(std::uint16_t port, const std::wstring& user, const std::wstring& password) {
    auto p = kyv::command::KyvPrintWorkingDirectoryCommandProperties::create();
    check(p->logical == 0 && p->physical == 1, "pwd: the command properties' defaults");
    check(p->operation_properties.logical == 0 && p->operation_properties.physical == 1,
          "pwd: the operation properties' defaults");
    connect(*p, port, user, password);
    p->logical = 1;
    const auto copy = p->clone();
    const auto& cloned = dynamic_cast<const kyv::command::KyvPrintWorkingDirectoryCommandProperties&>(*copy);
    check(cloned.logical == 1 && cloned.physical == 1, "pwd: the clone's bytes");
    auto command = kyv::command::KyvPrintWorkingDirectoryCommand::create(cloned);
    kyv::_spi::KyvPrintWorkingDirectorySpiImpl& spi = command->spi();
    Session s;
    Events events("pwd");
    Directory out;
    set_session_listeners(spi, s);
    spi.set_event_listener(&events);
    spi.set_output_listener(&out);
    spi.run();
    say("pwd", "heard text [" + utf8(out.texts) + "]");
    check(!out.texts.empty() && out.texts.front() == L'/', "pwd: the server's directory");
    check_after_run("pwd", spi, s, 0, 0);

    auto made = kyv::_spi::KyvSpiUtility::create_print_working_directory_spi(*p);
    expect_refusal<ivra::IvraIllegalStateException>("pwd: finish before the build", L"Transfer is not prepared yet.",
                                                    [&] { made->finish(); });
}

// ---- remove ------------------------------------------------------------------------------------------------------

struct Removals final : kyv::ops::remove::KyvRemoveOutputListener {
    void on_target(std::uint32_t index, const std::wstring& host, std::uint16_t port,
                   const std::wstring& path) override {
        say("rm", "heard on_target " + std::to_string(index) + " " + utf8(host) + " " + std::to_string(port) + " [" +
                      utf8(path) + "]");
    }
    void on_file_completed(std::uint32_t index, std::uint32_t number, const std::wstring& status, std::uint16_t reason,
                           const std::wstring& path) override {
        result("FR completed", index, number, status, reason, path);
    }
    void on_file_rejected(std::uint32_t index, std::uint32_t number, const std::wstring& status, std::uint16_t reason,
                          const std::wstring& path) override {
        result("FR rejected", index, number, status, reason, path);
    }
    void on_dir_enter_completed(std::uint32_t index, std::uint32_t number, const std::wstring& status,
                                std::uint16_t reason, const std::wstring& path) override {
        result("DE completed", index, number, status, reason, path);
    }
    void on_dir_exit_completed(std::uint32_t index, std::uint32_t number, const std::wstring& status,
                               std::uint16_t reason, const std::wstring& path) override {
        result("DX completed", index, number, status, reason, path);
    }
    static void result(const char* kind, std::uint32_t index, std::uint32_t number, const std::wstring& status,
                       std::uint16_t reason, const std::wstring& path) {
        say("rm", std::string("heard ") + kind + " " + std::to_string(index) + " " + std::to_string(number) + " " +
                      utf8(status) + " " + std::to_string(reason) + " [" + utf8(path) + "]");
    }
};

// Says yes to all but the files whose name holds "keep".
struct RemoveAnswers final : kyv::ops::remove::KyvRemoveConfirmationHandler {
    bool confirm(const std::wstring& path, bool is_dir, bool dir_enter, bool dir_exit, bool protect) override {
        say("rm", "heard confirm [" + utf8(path) + "] " + std::to_string(is_dir) + std::to_string(dir_enter) +
                      std::to_string(dir_exit) + std::to_string(protect));
        return path.find(L"keep") == std::wstring::npos;
    }
};

void run_remove(std::uint16_t port, const std::wstring& user, const std::wstring& password) {
    {
        kyv::command::KyvRemoveCommandProperties p;
        connect(p, port, user, password);
        p.operation_properties.targets = {L"gone/x.txt", L"gone/sub"};
        p.operation_properties.recursive = 1;
        p.operation_properties.interactive = 1;
        check(p.operation_properties.get_target(1) == L"gone/sub", "rm: get_target");
        expect_refusal<ivra::IvraIllegalArgumentException>("rm: get_target past the end", L"",
                                                           [&] { (void)p.operation_properties.get_target(2); });
        auto command = kyv::_mod::KyvLibraryManager::create_remove_command(p);
        kyv::_spi::KyvRemoveSpiImpl& spi = command->spi();
        Session s;
        Events events("rm");
        Removals out;
        RemoveAnswers answers;
        set_session_listeners(spi, s);
        spi.set_event_listener(&events);
        spi.set_output_listener(&out);
        spi.set_confirmation_handler(&answers);
        spi.run();
        // The declined file ends the run with its reason, which krm's table maps as any other.
        check_after_run("rm", spi, s, 90, 0x2C03);
    }
    {
        // To the record, one target: "TARGET %ls", and a file that does not exist: exit 90. The run in its two
        // halves.
        kyv::command::KyvRemoveCommandProperties p;
        connect(p, port, user, password);
        p.operation_properties.targets = {L"gone/none.txt"};
        auto command = kyv::_mod::KyvLibraryManager::create_remove_command(p);
        Session s;
        set_session_listeners(command->spi(), s);
        command->spi().start();
        command->spi().complete();
        check_after_run("rm1", command->spi(), s, 90, 0xA001);
    }
    {
        auto spi = kyv::_spi::KyvSpiUtility::create_remove_spi(kyv::command::KyvRemoveCommandProperties());
        expect_refusal<ivra::IvraIllegalStateException>("rm: finish before the build", L"Transfer is not prepared yet.",
                                                        [&] { spi->finish(); });
    }
    for (std::uint16_t reason : {0x0000, 0x9004, 0x9009, 0x9FFD, 0xBFF8, 0xB002, 0xBFFC, 0xBFFB, 0xA002, 0x2C03}) {
        const int want = reason == 0                            ? 0
                         : reason == 0x9004                     ? 72
                         : reason == 0x9009 || reason == 0xBFF8 ? 79
                         : reason == 0x9FFD                     ? 99
                         : reason == 0xB002                     ? 71
                         : reason == 0xBFFC                     ? 73
                         : reason == 0xBFFB                     ? 91
                                                                : 90;
        check(kyv::_spi::KyvSpiUtility::exit_status_of(reason, false) == want,
              "rm: exit status of " + std::to_string(reason));
        const int link = reason == 0x2C03 ? 0 : reason == 0xA002 ? 1 : want;
        check(kyv::_spi::KyvSpiUtility::exit_status_of_link(reason) == link,
              "ln: exit status of " + std::to_string(reason));
    }
}

// ---- link --------------------------------------------------------------------------------------------------------

struct Links final : kyv::ops::link::KyvLinkOutputListener {
    void on_target(std::uint32_t index, const std::wstring& host, std::uint16_t port,
                   const std::wstring& path) override {
        say("ln", "heard on_target " + std::to_string(index) + " " + utf8(host) + " " + std::to_string(port) + " [" +
                      utf8(path) + "]");
    }
    void on_link_name(const std::wstring& host, std::uint16_t port, const std::wstring& name) override {
        say("ln", "heard on_link_name " + utf8(host) + " " + std::to_string(port) + " [" + utf8(name) + "]");
    }
    void write_completed(std::uint32_t index, std::uint32_t number, const std::wstring& status, std::uint16_t reason,
                         const std::wstring& path) override {
        say("ln", "heard completed " + std::to_string(index) + " " + std::to_string(number) + " " + utf8(status) + " " +
                      std::to_string(reason) + " [" + utf8(path) + "]");
    }
    void write_rejected(std::uint32_t index, std::uint32_t number, const std::wstring& status, std::uint16_t reason,
                        const std::wstring& path) override {
        say("ln", "heard rejected " + std::to_string(index) + " " + std::to_string(number) + " " + utf8(status) + " " +
                      std::to_string(reason) + " [" + utf8(path) + "]");
    }
};

struct LinkAnswers final : kyv::ops::link::KyvLinkConfirmationHandler {
    bool confirm(const std::wstring& spec, const std::wstring& name, bool into_dir) override {
        say("ln", "heard confirm [" + utf8(spec) + "] [" + utf8(name) + "] " + std::to_string(into_dir));
        return false;
    }
};

void run_link(std::uint16_t port, const std::wstring& user, const std::wstring& password) {
    kyv::command::KyvLinkCommandProperties fresh;
    const auto& f = fresh.operation_properties;
    check(f.physical == 1 && f.force == 0 && f.interactive == 0 && f.no_dereference == 0 && f.symbolic == 0 &&
              f.logical == 0,
          "ln: the switches' defaults");
    {
        // Two sources into a folder with the program's listeners; "taken" exists there, and the answer keeps it.
        kyv::command::KyvLinkCommandProperties p;
        connect(p, port, user, password);
        p.operation_properties.sources = {L"served/c.txt", L"links/taken"};
        p.operation_properties.link_name = L"links";
        p.operation_properties.symbolic = 1;
        p.operation_properties.interactive = 1;
        auto command = kyv::_mod::KyvLibraryManager::create_link_command(p);
        kyv::_spi::KyvLinkSpiImpl& spi = command->spi();
        Session s;
        Events events("ln");
        Links out;
        LinkAnswers answers;
        set_session_listeners(spi, s);
        spi.set_event_listener(&events);
        spi.set_output_listener(&out);
        spi.set_confirmation_handler(&answers);
        spi.run();
        check_after_run("ln", spi, s, 0, 0x2C03);
    }
    {
        // To the record: TARGET0, TARGET1, LINK_NAME/DIR; a name that exists fails with 0xA002 and exit 1.
        kyv::command::KyvLinkCommandProperties p;
        connect(p, port, user, password);
        p.operation_properties.sources = {L"served/c.txt", L"served/d.txt"};
        p.operation_properties.link_name = L"links";
        const auto copy = p.clone();
        auto command = kyv::_mod::KyvLibraryManager::create_link_command(
            dynamic_cast<const kyv::command::KyvLinkCommandProperties&>(*copy));
        Session s;
        Events events("ln2");
        set_session_listeners(command->spi(), s);
        command->spi().set_event_listener(&events);
        command->spi().run();
        check_after_run("ln2", command->spi(), s, 1, 0xA002);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const auto port = static_cast<std::uint16_t>(std::stoul(argv[1]));
    const std::wstring user = ivra::text::from_system(argv[2]);
    const std::wstring password = ivra::text::from_system(argv[3]);

    expect_refusal<ivra::IvraIllegalStateException>("a command before the library starts", L"", [&] {
        kyv::command::KyvRemoveCommandProperties p;
        (void)kyv::_mod::KyvLibraryManager::create_remove_command(p);
    });
    kyv::KyvLibrary::mark_loaded();
    kyv::KyvLibrary::configure_multi_run_logging(L"example.log", 3, {}, false, false, false);
    kyv::KyvLibrary::initialize(false);
    try {
        run_list(port, user, password);
        run_pwd(port, user, password);
        run_remove(port, user, password);
        run_link(port, user, password);
    } catch (const std::exception& e) {
        check(false, std::string("unexpected exception: ") + e.what());
    }
    kyv::KyvLibrary::finalize();
    return failures;
}
