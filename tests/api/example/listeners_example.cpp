// A program of the library that listens to everything: it runs a local copy, a push and a pull against a server,
// then a listing and the server's working directory through their commands, and writes one line for each event
// and output record it hears, with every field of the record, on standard output:
//
//   RUN SIDE OPERATION name=value ...
//
// RUN is copy, push, pull, ls or pwd; SIDE is ini (sending), rsp (receiving) or op (a remote operation); texts are
// written between brackets. Usage: listeners_example PORT USER PASSWORD
// in a folder that holds "from" (the tree to send) and whose server holds "served" (the tree to pull).
#include <cstdio>
#include <mutex>
#include <string>

#include "api/command.h"
#include "api/events.h"
#include "api/library.h"
#include "ops/list/list_operation.h"
#include "ops/pwd/pwd_operation.h"
#include "runtime/text.h"

namespace {

namespace transfer = kyv::evt::transfer;
namespace session = kyv::evt::session;

std::mutex out_mutex;  // the listeners are called on the library's threads, several at once

std::string text(const std::wstring& s) {
    return "[" + ivra::text::to_utf8(s) + "]";
}

void line(const std::string& run, const char* side, const char* operation, const std::string& fields) {
    std::lock_guard lock(out_mutex);
    std::printf("%s %s %s%s%s\n", run.c_str(), side, operation, fields.empty() ? "" : " ", fields.c_str());
    std::fflush(stdout);
}

std::string number(const char* name, unsigned long long value) {
    return std::string(name) + "=" + std::to_string(value) + " ";
}

std::string file_fields(const transfer::KyvTransferFileEventFields& e) {
    return number("source_index", e.get_source_index()) + number("sequence", e.get_sequence()) +
           number("entry_kind", e.get_entry_kind()) + number("symlink", e.get_symlink() ? 1 : 0) +
           number("file_type", e.get_file_type()) + "path=" + text(e.get_path()) +
           " source_path=" + text(e.get_source_path()) + " destination_path=" + text(e.get_destination_path()) + " " +
           number("reason", e.get_reason()) + number("size", e.get_size()) + number("amount", e.get_amount()) +
           number("start_offset", e.get_start_offset());
}

// The sending side's events, each with its record.
class Sending : public transfer::KyvTransferInitiatorEventListener {
  public:
    explicit Sending(std::string run) : run_(std::move(run)) {}
#define KYV_TRANSFER_EVENT(op)                                    \
    void op(const transfer::KyvTransferEvent& e) override {       \
        line(run_, "ini", #op, number("reason", e.get_reason())); \
    }
#define KYV_FILE_EVENT(op)                      \
    void op(const FileEvent& e) override {      \
        line(run_, "ini", #op, file_fields(e)); \
    }
#define KYV_SYNC_EVENT(op)                                                               \
    void op(const SyncEvent& e) override {                                               \
        line(run_, "ini", #op,                                                           \
             number("sequence", e.get_sequence()) + "path=" + text(e.get_path()) + " " + \
                 number("reason", e.get_reason()));                                      \
    }
    KYV_TRANSFER_EVENT(on_begin)
    KYV_TRANSFER_EVENT(on_listed)
    KYV_TRANSFER_EVENT(on_completed)
    KYV_TRANSFER_EVENT(on_failed)
    KYV_FILE_EVENT(file_on_waiting)
    KYV_FILE_EVENT(file_on_pre_confirming)
    KYV_FILE_EVENT(file_on_pre_confirmed)
    KYV_FILE_EVENT(file_on_confirming)
    KYV_FILE_EVENT(file_on_accepted)
    KYV_FILE_EVENT(file_on_transfer)
    KYV_FILE_EVENT(file_on_read)
    KYV_FILE_EVENT(file_on_read_finished)
    KYV_FILE_EVENT(file_on_supply_finished)
    KYV_FILE_EVENT(file_on_write_start_received)
    KYV_FILE_EVENT(file_on_written_received)
    KYV_FILE_EVENT(file_on_write_fin_received)
    KYV_FILE_EVENT(file_on_completed)
    KYV_FILE_EVENT(file_on_rejected)
    KYV_FILE_EVENT(file_on_error)
    KYV_SYNC_EVENT(sync_file_on_waiting)
    KYV_SYNC_EVENT(sync_file_on_confirming)
    KYV_SYNC_EVENT(sync_file_on_confirmed)
    KYV_SYNC_EVENT(sync_file_on_completed)
    KYV_SYNC_EVENT(sync_file_on_rejected)
    KYV_SYNC_EVENT(sync_file_on_error)
#undef KYV_TRANSFER_EVENT
#undef KYV_FILE_EVENT
#undef KYV_SYNC_EVENT

  private:
    std::string run_;
};

// The receiving side's events.
class Receiving : public transfer::KyvTransferResponderEventListener {
  public:
    explicit Receiving(std::string run) : run_(std::move(run)) {}
#define KYV_TRANSFER_EVENT(op)                                    \
    void op(const transfer::KyvTransferEvent& e) override {       \
        line(run_, "rsp", #op, number("reason", e.get_reason())); \
    }
#define KYV_FILE_EVENT(op)                      \
    void op(const FileEvent& e) override {      \
        line(run_, "rsp", #op, file_fields(e)); \
    }
#define KYV_SYNC_EVENT(op)                                                                       \
    void op(const SyncEvent& e) override {                                                       \
        line(run_, "rsp", #op,                                                                   \
             number("sequence", e.get_sequence()) + "path=" + text(e.get_path()) + " " +         \
                 number("deleted", e.get_deleted() ? 1 : 0) + number("reason", e.get_reason())); \
    }
    KYV_TRANSFER_EVENT(on_begin)
    KYV_TRANSFER_EVENT(on_listed)
    KYV_TRANSFER_EVENT(on_completed)
    KYV_TRANSFER_EVENT(on_failed)
    KYV_FILE_EVENT(file_on_waiting)
    KYV_FILE_EVENT(file_on_pre_confirming)
    KYV_FILE_EVENT(file_on_pre_confirmed)
    KYV_FILE_EVENT(file_on_confirming)
    KYV_FILE_EVENT(file_on_accepted)
    KYV_FILE_EVENT(file_on_transfer)
    KYV_FILE_EVENT(file_on_written)
    KYV_FILE_EVENT(file_on_fin_received)
    KYV_FILE_EVENT(file_on_write_finished)
    KYV_FILE_EVENT(file_on_completed)
    KYV_FILE_EVENT(file_on_rejected)
    KYV_FILE_EVENT(file_on_error)
    KYV_SYNC_EVENT(sync_file_on_waiting)
    KYV_SYNC_EVENT(sync_file_on_confirming)
    KYV_SYNC_EVENT(sync_file_on_accepted)
    KYV_SYNC_EVENT(sync_file_on_completed)
    KYV_SYNC_EVENT(sync_file_on_rejected)
    KYV_SYNC_EVENT(sync_file_on_error)
#undef KYV_TRANSFER_EVENT
#undef KYV_FILE_EVENT
#undef KYV_SYNC_EVENT

  private:
    std::string run_;
};

// The header operations are alike on both sides.
template <class Base>
class Headers : public Base {
  public:
    Headers(std::string run, const char* side) : run_(std::move(run)), side_(side) {}
    void on_output1(std::uint32_t sources) override { line(run_, side_, "on_output1", number("sources", sources)); }
    void on_output2(std::uint32_t index, const std::wstring& host, std::uint16_t port,
                    const std::wstring& path) override {
        line(run_, side_, "on_output2",
             number("source_index", index) + "host=" + text(host) + " " + number("port", port) + "path=" + text(path));
    }
    void on_output3(const std::wstring& host, std::uint16_t port, const std::wstring& path) override {
        line(run_, side_, "on_output3", "host=" + text(host) + " " + number("port", port) + "path=" + text(path));
    }
    void on_files_omitted(std::uint64_t count) override {
        line(run_, side_, "on_files_omitted", number("count", count));
    }

  protected:
    std::string record(std::uint32_t index, std::uint32_t sequence, const std::wstring& status, std::uint16_t reason,
                       const std::wstring& path, const std::wstring& normalized, const std::wstring& transfer_path,
                       bool enter, bool exit) const {
        return number("source_index", index) + number("sequence", sequence) + "status=" + text(status) + " " +
               number("reason", reason) + "path=" + text(path) + " normalized_path=" + text(normalized) +
               " transfer_path=" + text(transfer_path) + " " + number("dir_enter", enter ? 1 : 0) +
               number("dir_exit", exit ? 1 : 0);
    }
    std::string run_;
    const char* side_;
};

class SendingRecords : public Headers<transfer::KyvTransferInitiatorOutputListener> {
  public:
    explicit SendingRecords(std::string run) : Headers(std::move(run), "ini") {}
    void on_file_completed(std::uint32_t index, std::uint32_t sequence, const std::wstring& status,
                           std::uint16_t reason, const std::wstring& path, const std::wstring& normalized,
                           const std::wstring& transfer_path, const std::wstring& link_target, bool enter, bool exit,
                           std::int64_t size, std::int64_t resume_offset, std::int64_t written, bool directory,
                           bool symlink, bool device, bool special, std::uint32_t mode, std::uint32_t, std::uint32_t,
                           std::int64_t mtime, const std::uint8_t*, std::uint32_t digest_length,
                           const std::wstring& digest_name) override {
        line(run_, side_, "on_file_completed",
             record(index, sequence, status, reason, path, normalized, transfer_path, enter, exit) +
                 "link_target=" + text(link_target) + " " + number("size", static_cast<unsigned long long>(size)) +
                 number("resume_offset", static_cast<unsigned long long>(resume_offset)) +
                 number("written", static_cast<unsigned long long>(written)) + number("directory", directory) +
                 number("symlink", symlink) + number("device", device) + number("special", special) +
                 number("mode", mode) + number("mtime", mtime > 0 ? 1 : 0) + number("digest_length", digest_length) +
                 "digest_name=" + text(digest_name));
    }
    void on_file_rejected(std::uint32_t index, std::uint32_t sequence, const std::wstring& status, std::uint16_t reason,
                          const std::wstring& path, const std::wstring& normalized, const std::wstring& transfer_path,
                          const std::wstring&, bool enter, bool exit) override {
        line(run_, side_, "on_file_rejected",
             record(index, sequence, status, reason, path, normalized, transfer_path, enter, exit));
    }
    void on_file_error(std::uint32_t index, std::uint32_t sequence, const std::wstring& status, std::uint16_t reason,
                       const std::wstring& path, const std::wstring& normalized, const std::wstring& transfer_path,
                       const std::wstring&, bool enter, bool exit) override {
        line(run_, side_, "on_file_error",
             record(index, sequence, status, reason, path, normalized, transfer_path, enter, exit));
    }
    void on_file_unreported1(std::uint32_t index, std::uint32_t sequence, const std::wstring& status,
                             const std::wstring& path, const std::wstring& normalized,
                             const std::wstring& transfer_path, bool enter, bool exit) override {
        line(run_, side_, "on_file_unreported1",
             record(index, sequence, status, 0, path, normalized, transfer_path, enter, exit));
    }
    void on_sync_file_completed(std::uint32_t sequence, const std::wstring& status, std::uint16_t reason,
                                const std::wstring& path, std::uint8_t found, std::uint32_t index) override {
        sync("on_sync_file_completed", sequence, status, reason, path, found, index);
    }
    void on_sync_file_rejected(std::uint32_t sequence, const std::wstring& status, std::uint16_t reason,
                               const std::wstring& path, std::uint8_t found, std::uint32_t index) override {
        sync("on_sync_file_rejected", sequence, status, reason, path, found, index);
    }

  private:
    void sync(const char* op, std::uint32_t sequence, const std::wstring& status, std::uint16_t reason,
              const std::wstring& path, std::uint8_t found, std::uint32_t index) {
        line(run_, side_, op,
             number("sequence", sequence) + "status=" + text(status) + " " + number("reason", reason) +
                 "path=" + text(path) + " " + number("source_found", found) + number("source_index", index));
    }
};

class ReceivingRecords : public Headers<transfer::KyvTransferResponderOutputListener> {
  public:
    explicit ReceivingRecords(std::string run) : Headers(std::move(run), "rsp") {}
    void on_file_completed(std::uint32_t index, std::uint32_t sequence, const std::wstring& status,
                           std::uint16_t reason, const std::wstring& path, const std::wstring& normalized,
                           const std::wstring& relative, const std::wstring& link_target, bool enter, bool exit,
                           std::int64_t size, std::int64_t resume_offset, std::int64_t written, bool directory,
                           bool symlink, bool device, bool special, std::uint32_t mode, std::uint32_t, std::uint32_t,
                           std::int64_t mtime, const std::uint8_t*, std::uint32_t digest_length,
                           std::span<const std::uint8_t> item_changes) override {
        line(run_, side_, "on_file_completed",
             record(index, sequence, status, reason, path, normalized, relative, enter, exit) +
                 "link_target=" + text(link_target) + " " + number("size", static_cast<unsigned long long>(size)) +
                 number("resume_offset", static_cast<unsigned long long>(resume_offset)) +
                 number("written", static_cast<unsigned long long>(written)) + number("directory", directory) +
                 number("symlink", symlink) + number("device", device) + number("special", special) +
                 number("mode", mode) + number("mtime", mtime > 0 ? 1 : 0) + number("digest_length", digest_length) +
                 number("item_changes", item_changes.size()));
    }
    void on_file_rejected(std::uint32_t index, std::uint32_t sequence, const std::wstring& status, std::uint16_t reason,
                          const std::wstring& path, const std::wstring& normalized, const std::wstring& relative,
                          const std::wstring&, bool enter, bool exit) override {
        line(run_, side_, "on_file_rejected",
             record(index, sequence, status, reason, path, normalized, relative, enter, exit));
    }
    void on_file_error(std::uint32_t index, std::uint32_t sequence, const std::wstring& status, std::uint16_t reason,
                       const std::wstring& path, const std::wstring& normalized, const std::wstring& relative,
                       const std::wstring&, bool enter, bool exit) override {
        line(run_, side_, "on_file_error",
             record(index, sequence, status, reason, path, normalized, relative, enter, exit));
    }
    void on_file_unreported1(std::uint32_t index, std::uint32_t sequence, const std::wstring& status,
                             const std::wstring& path, const std::wstring& normalized, const std::wstring& relative,
                             bool enter, bool exit) override {
        line(run_, side_, "on_file_unreported1",
             record(index, sequence, status, 0, path, normalized, relative, enter, exit));
    }
    void on_sync_file_completed(std::uint32_t sequence, const std::wstring& status, std::uint16_t reason,
                                const std::wstring& path, const std::wstring&, const std::wstring& relative,
                                bool deleted) override {
        line(run_, side_, "on_sync_file_completed",
             number("sequence", sequence) + "status=" + text(status) + " " + number("reason", reason) +
                 "path=" + text(path) + " relative_path=" + text(relative) + " " + number("deleted", deleted));
    }
};

// The session's events: the connection and the login, which every run against the server passes.
class Session : public session::KyvConnectionEventListener, public session::KyvAuthenticationEventListener {
  public:
    explicit Session(std::string run) : run_(std::move(run)) {}
    void on_connecting(const session::KyvConnectionEvent& e) override { connection("on_connecting", e); }
    void on_connected(const session::KyvConnectionEvent& e) override { connection("on_connected", e); }
    void on_connect_failed(const session::KyvConnectionEvent& e) override { connection("on_connect_failed", e); }
    void on_completed(const session::KyvAuthenticationEvent& e) override {
        line(run_, "session", "auth_on_completed",
             "host=" + text(e.get_host()) + " user_name=" + text(e.get_user_name()) + " " +
                 number("reason", e.get_reason()));
    }
    void on_failed(const session::KyvAuthenticationEvent& e) override {
        line(run_, "session", "auth_on_failed", number("reason", e.get_reason()));
    }

  private:
    void connection(const char* op, const session::KyvConnectionEvent& e) {
        line(run_, "session", op,
             "host=" + text(e.get_host()) + " " + number("port", e.get_port()) + number("error", e.get_error()));
    }
    std::string run_;
};

// A remote operation's events.
class Operation : public kyv::evt::remote::KyvRemoteEventListener {
  public:
    explicit Operation(std::string run) : run_(std::move(run)) {}
    void on_begin(const kyv::_mod::evt::KyvRemoteEventAPI& e) override {
        line(run_, "op", "on_begin", number("status", e.get_status()));
    }
    void on_completed(const kyv::_mod::evt::KyvRemoteEventAPI& e) override {
        line(run_, "op", "on_completed", number("status", e.get_status()));
    }
    void on_failed(const kyv::_mod::evt::KyvRemoteEventAPI& e) override {
        line(run_, "op", "on_failed", number("status", e.get_status()));
    }

  private:
    std::string run_;
};

class Listing : public kyv::ops::list::KyvListRawOutputListener {
  public:
    void on_target(std::uint32_t index, const std::wstring& host, std::uint16_t port,
                   const std::wstring& path) override {
        line("ls", "op", "on_target",
             number("index", index) + "host=" + text(host) + " " + number("port", port) + "path=" + text(path));
    }
    void on_begin() override { line("ls", "op", "on_begin_output", ""); }
    void on_text(const std::wstring& t, bool ends_line) override {
        line("ls", "op", "on_text", "text=" + text(t) + " " + number("ends_line", ends_line));
    }
    void on_end() override { line("ls", "op", "on_end", ""); }
    void on_end_without_code() override { line("ls", "op", "on_end_without_code", ""); }
    void on_exit_code(std::uint16_t code) override { line("ls", "op", "on_exit_code", number("code", code)); }
};

class WorkingDirectory : public kyv::ops::pwd::KyvPrintWorkingDirectoryOutputListener {
  public:
    void on_text(const std::wstring& t) override { line("pwd", "op", "on_text", "text=" + text(t)); }
};

// The settings every run shares: the server, the login, and a server key that is new each time.
void describe_server(kyv::command::KyvTransferCommandProperties& p, std::uint16_t port, const std::wstring& user,
                     const std::wstring& password) {
    p.settings.host = L"127.0.0.1";
    p.settings.port = port;
    p.settings.credentials.user_name = user;
    p.settings.credentials.password = ivra::SecretText(password);
    p.settings.strict_host_key_checking = kyv::StrictHostKeyChecking::no;
}

std::uint8_t run_transfer(const std::string& run, kyv::command::KyvTransferCommandProperties& p) {
    p.settings.transfer.selection.recursive = true;
    auto provider = kyv::_spi::KyvSpiUtility::create_transfer_spi(p);
    auto command = kyv::command::KyvTransferCommand::create_inst(p, std::move(provider));
    kyv::_mod::KyvLibraryManager::register_command(command.get());
    Sending sending(run);
    Receiving receiving(run);
    SendingRecords sending_records(run);
    ReceivingRecords receiving_records(run);
    Session session(run);
    auto& transfer = command->transfer();
    transfer.set_initiator_event_listener(&sending);
    transfer.set_responder_event_listener(&receiving);
    transfer.set_initiator_output_listener(&sending_records);
    transfer.set_responder_output_listener(&receiving_records);
    transfer.set_connection_listener(&session);
    transfer.set_authentication_listener(&session);
    transfer.run();
    line(run, "run", "exit", number("status", transfer.get_exit_status()) + number("reason", transfer.get_reason()));
    return transfer.get_exit_status();
}

template <class Create, class Output>
std::uint8_t run_operation(const std::string& run, Create create, Output set_output, std::uint16_t port,
                           const std::wstring& user, const std::wstring& password, std::vector<std::wstring> operands,
                           std::uint32_t option_word) {
    kyv::ops::KyvRemoteCommandProperties p;
    describe_server(*p.session, port, user, password);
    p.session->settings.dst_host = L"127.0.0.1";
    p.session->settings.dst_port = port;
    p.operation.host = L"127.0.0.1";
    p.operation.port = port;
    p.operation.operands = std::move(operands);
    p.operation.option_word = option_word;
    auto command = create(p);
    Operation events(run);
    Session session(run);
    command->operation().set_event_listener(&events);
    command->operation().set_connection_listener(&session);
    command->operation().set_authentication_listener(&session);
    set_output(*command);
    command->operation().run();
    line(
        run, "run", "exit",
        number("status", command->operation().get_exit_status()) + number("reason", command->operation().get_reason()));
    return command->operation().get_exit_status();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const auto port = static_cast<std::uint16_t>(std::stoul(argv[1]));
    const std::wstring user = ivra::text::from_system(argv[2]);
    const std::wstring password = ivra::text::from_system(argv[3]);
    kyv::KyvLibrary::mark_loaded();
    kyv::KyvLibrary::initialize(false);
    int failures = 0;
    {
        kyv::command::KyvTransferCommandProperties copy;
        copy.settings.src_paths = {L"from"};
        copy.settings.dst_path = L"copied";
        failures += run_transfer("copy", copy) != 0;

        kyv::command::KyvTransferCommandProperties push;
        describe_server(push, port, user, password);
        push.settings.dst_host = L"127.0.0.1";
        push.settings.dst_port = port;
        push.settings.src_paths = {L"from"};
        push.settings.dst_path = L"pushed";
        failures += run_transfer("push", push) != 0;

        kyv::command::KyvTransferCommandProperties pull;
        describe_server(pull, port, user, password);
        pull.settings.src_host = L"127.0.0.1";
        pull.settings.src_port = port;
        pull.settings.src_paths = {L"served"};
        pull.settings.dst_path = L"pulled";
        failures += run_transfer("pull", pull) != 0;

        Listing listing;
        failures += run_operation(
                        "ls", kyv::ops::list::create_list_command,
                        [&](kyv::ops::list::KyvListRawCommand& c) {
                            kyv::ops::list::set_responder_output_listener(c, &listing);
                        },
                        port, user, password, {L"served"}, 0) != 0;
        WorkingDirectory directory;
        failures += run_operation(
                        "pwd", kyv::ops::pwd::create_pwd_command,
                        [&](kyv::ops::pwd::KyvPrintWorkingDirectoryCommand& c) {
                            kyv::ops::pwd::set_output_listener(c, &directory);
                        },
                        port, user, password, {}, kyv::ops::pwd::physical) != 0;
    }
    kyv::KyvLibrary::finalize();
    return failures;
}
