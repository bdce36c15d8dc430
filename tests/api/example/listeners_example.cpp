// A program of the library that listens to everything. It makes its transfer command properties with create_inst
// and sets them through their named operations, then runs a local copy, a local copy refused by a size limit, a push
// (of a clone of its properties) and a pull against a server, a listing and the server's working directory. It
// writes one line for each event, output record, statistics record and question it hears, with every field of the
// record, on standard output:
//
//   RUN SIDE OPERATION name=value ...
//
// RUN is copy, limit, push, pull, ls or pwd; SIDE is ini (sending), rsp (receiving), session, stat, ask or op (a
// remote operation); texts are written between brackets. Usage: listeners_example PORT USER PASSWORD
// in a folder that holds "from" (the tree to send) and whose server holds "served" (the tree to pull).
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "api/command.h"
#include "api/events.h"
#include "api/library.h"
#include "api/properties.h"
#include "api/spi.h"
#include "ops/list/list_command.h"
#include "ops/pwd/pwd_command.h"
#include "runtime/text.h"

namespace {

using kyv::command::KyvTransferCommandProperties;
namespace transfer = kyv::evt::transfer;
namespace session = kyv::evt::session;
namespace stat = kyv::stat;

std::mutex out_mutex;  // the listeners are called on the library's threads, several at once

std::string text(std::wstring_view s) {
    return "[" + ivra::text::to_utf8(std::wstring(s)) + "]";
}

void line(const std::string& run, const char* side, const char* operation, const std::string& fields) {
    std::lock_guard lock(out_mutex);
    std::printf("%s %s %s%s%s\n", run.c_str(), side, operation, fields.empty() ? "" : " ", fields.c_str());
    std::fflush(stdout);
}

std::string number(const char* name, unsigned long long value) {
    return std::string(name) + "=" + std::to_string(value) + " ";
}

std::string named(const char* name, std::wstring_view value) {
    return std::string(name) + "=" + text(value) + " ";
}

template <class FileEvent>
std::string file_fields(const FileEvent& e) {
    return number("source_index", e.get_source_index()) + number("sequence", e.get_sequence()) +
           number("entry_kind", e.get_entry_kind()) + number("symlink", e.get_symlink() ? 1 : 0) +
           number("file_type", e.get_file_type()) + named("path", e.get_path()) +
           named("source_path", e.get_source_path()) + named("destination_path", e.get_destination_path()) +
           number("reason", e.get_reason()) + number("size", e.get_size()) + number("amount", e.get_amount()) +
           number("start_offset", e.get_start_offset());
}

#define KYV_TRANSFER_EVENT(side, op)                             \
    void op(const transfer::KyvTransferEvent& e) override {      \
        line(run_, side, #op, number("reason", e.get_reason())); \
    }
#define KYV_FILE_EVENT(side, record, op)          \
    void op(const transfer::record& e) override { \
        line(run_, side, #op, file_fields(e));    \
    }

// The sending side's events, each with its record.
class Sending : public transfer::KyvTransferInitiatorEventListener {
  public:
    explicit Sending(std::string run) : run_(std::move(run)) {}
    KYV_TRANSFER_EVENT("ini", on_begin)
    KYV_TRANSFER_EVENT("ini", on_listed)
    KYV_TRANSFER_EVENT("ini", on_completed)
    KYV_TRANSFER_EVENT("ini", on_failed)
#define KYV_INI_FILE(op) KYV_FILE_EVENT("ini", KyvTransferInitiatorFileEvent, op)
    KYV_INI_FILE(file_on_waiting)
    KYV_INI_FILE(file_on_pre_confirming)
    KYV_INI_FILE(file_on_pre_confirmed)
    KYV_INI_FILE(file_on_confirming)
    KYV_INI_FILE(file_on_accepted)
    KYV_INI_FILE(file_on_transfer)
    KYV_INI_FILE(file_on_read)
    KYV_INI_FILE(file_on_read_finished)
    KYV_INI_FILE(file_on_supply_finished)
    KYV_INI_FILE(file_on_write_start_received)
    KYV_INI_FILE(file_on_written_received)
    KYV_INI_FILE(file_on_write_fin_received)
    KYV_INI_FILE(file_on_completed)
    KYV_INI_FILE(file_on_rejected)
    KYV_INI_FILE(file_on_error)
#undef KYV_INI_FILE
#define KYV_SYNC_EVENT(op)                                                                                           \
    void op(const transfer::KyvTransferInitiatorFileSyncEvent& e) override {                                         \
        line(run_, "ini", #op,                                                                                       \
             number("sequence", e.get_sequence()) + named("path", e.get_path()) + number("reason", e.get_reason())); \
    }
    KYV_SYNC_EVENT(sync_file_on_waiting)
    KYV_SYNC_EVENT(sync_file_on_confirming)
    KYV_SYNC_EVENT(sync_file_on_confirmed)
    KYV_SYNC_EVENT(sync_file_on_completed)
    KYV_SYNC_EVENT(sync_file_on_rejected)
    KYV_SYNC_EVENT(sync_file_on_error)
#undef KYV_SYNC_EVENT

  private:
    std::string run_;
};

// The receiving side's events.
class Receiving : public transfer::KyvTransferResponderEventListener {
  public:
    explicit Receiving(std::string run) : run_(std::move(run)) {}
    KYV_TRANSFER_EVENT("rsp", on_begin)
    KYV_TRANSFER_EVENT("rsp", on_listed)
    KYV_TRANSFER_EVENT("rsp", on_completed)
    KYV_TRANSFER_EVENT("rsp", on_failed)
#define KYV_RSP_FILE(op) KYV_FILE_EVENT("rsp", KyvTransferResponderFileEvent, op)
    KYV_RSP_FILE(file_on_waiting)
    KYV_RSP_FILE(file_on_pre_confirming)
    KYV_RSP_FILE(file_on_pre_confirmed)
    KYV_RSP_FILE(file_on_confirming)
    KYV_RSP_FILE(file_on_accepted)
    KYV_RSP_FILE(file_on_transfer)
    KYV_RSP_FILE(file_on_written)
    KYV_RSP_FILE(file_on_fin_received)
    KYV_RSP_FILE(file_on_write_finished)
    KYV_RSP_FILE(file_on_completed)
    KYV_RSP_FILE(file_on_rejected)
    KYV_RSP_FILE(file_on_error)
#undef KYV_RSP_FILE
#define KYV_SYNC_EVENT(op)                                                                       \
    void op(const transfer::KyvTransferResponderFileSyncEvent& e) override {                     \
        line(run_, "rsp", #op,                                                                   \
             number("sequence", e.get_sequence()) + named("path", e.get_path()) +                \
                 number("deleted", e.get_deleted() ? 1 : 0) + number("reason", e.get_reason())); \
    }
    KYV_SYNC_EVENT(sync_file_on_waiting)
    KYV_SYNC_EVENT(sync_file_on_confirming)
    KYV_SYNC_EVENT(sync_file_on_accepted)
    KYV_SYNC_EVENT(sync_file_on_completed)
    KYV_SYNC_EVENT(sync_file_on_rejected)
    KYV_SYNC_EVENT(sync_file_on_error)
#undef KYV_SYNC_EVENT

  private:
    std::string run_;
};
#undef KYV_TRANSFER_EVENT
#undef KYV_FILE_EVENT

// The output operations with the same arguments on both sides.
template <class Base>
class Records : public Base {
  public:
    Records(std::string run, const char* side) : run_(std::move(run)), side_(side) {}
    void on_output1(std::uint32_t sources) override { line(run_, side_, "on_output1", number("sources", sources)); }
    void on_output2(std::uint32_t index, const std::wstring& host, std::uint16_t port,
                    const std::wstring& path) override {
        line(run_, side_, "on_output2",
             number("source_index", index) + named("host", host) + number("port", port) + named("path", path));
    }
    void on_output3(const std::wstring& host, std::uint16_t port, const std::wstring& path) override {
        line(run_, side_, "on_output3", named("host", host) + number("port", port) + named("path", path));
    }
    void on_file_rejected(std::uint32_t index, std::uint32_t sequence, const std::wstring& status, std::uint16_t reason,
                          const std::wstring& path, const std::wstring& normalized, const std::wstring& transfer_path,
                          const std::wstring& link_target, bool enter, bool exit) override {
        line(run_, side_, "on_file_rejected",
             head(index, sequence, status, reason, path, normalized, transfer_path, enter, exit) +
                 named("link_target", link_target));
    }
    void on_file_error(std::uint32_t index, std::uint32_t sequence, const std::wstring& status, std::uint16_t reason,
                       const std::wstring& path, const std::wstring& normalized, const std::wstring& transfer_path,
                       const std::wstring& link_target, bool enter, bool exit) override {
        line(run_, side_, "on_file_error",
             head(index, sequence, status, reason, path, normalized, transfer_path, enter, exit) +
                 named("link_target", link_target));
    }
    void on_file_unreported1(std::uint32_t index, std::uint32_t sequence, const std::wstring& status,
                             const std::wstring& path, const std::wstring& normalized,
                             const std::wstring& transfer_path, bool enter, bool exit) override {
        line(run_, side_, "on_file_unreported1",
             head(index, sequence, status, 0, path, normalized, transfer_path, enter, exit));
    }
    void on_file_unreported2(std::uint32_t index, std::uint32_t sequence, const std::wstring& status,
                             const std::wstring& path, const std::wstring& normalized,
                             const std::wstring& transfer_path, bool enter, bool exit) override {
        line(run_, side_, "on_file_unreported2",
             head(index, sequence, status, 0, path, normalized, transfer_path, enter, exit));
    }
    void on_files_omitted(std::uint64_t count) override {
        line(run_, side_, "on_files_omitted", number("count", count));
    }

  protected:
    std::string head(std::uint32_t index, std::uint32_t sequence, const std::wstring& status, std::uint16_t reason,
                     const std::wstring& path, const std::wstring& normalized, const std::wstring& transfer_path,
                     bool enter, bool exit) const {
        return number("source_index", index) + number("sequence", sequence) + named("status", status) +
               number("reason", reason) + named("path", path) + named("normalized_path", normalized) +
               named("transfer_path", transfer_path) + number("dir_enter", enter ? 1 : 0) +
               number("dir_exit", exit ? 1 : 0);
    }
    static std::string attributes(std::int64_t size, std::int64_t resume_offset, std::int64_t written, bool directory,
                                  bool symlink, bool device, bool special, std::uint32_t mode, std::int64_t mtime,
                                  std::uint32_t digest_length) {
        return number("size", static_cast<unsigned long long>(size)) +
               number("resume_offset", static_cast<unsigned long long>(resume_offset)) +
               number("written", static_cast<unsigned long long>(written)) + number("directory", directory) +
               number("symlink", symlink) + number("device", device) + number("special", special) +
               number("mode", mode) + number("mtime", mtime > 0 ? 1 : 0) + number("digest_length", digest_length);
    }
    std::string run_;
    const char* side_;
};

class SendingRecords : public Records<transfer::KyvTransferInitiatorOutputListener> {
  public:
    explicit SendingRecords(std::string run) : Records(std::move(run), "ini") {}
    void on_file_completed(std::uint32_t index, std::uint32_t sequence, const std::wstring& status,
                           std::uint16_t reason, const std::wstring& path, const std::wstring& normalized,
                           const std::wstring& transfer_path, const std::wstring& link_target, bool enter, bool exit,
                           std::int64_t size, std::int64_t resume_offset, std::int64_t written, bool directory,
                           bool symlink, bool device, bool special, std::uint32_t mode, std::uint32_t, std::uint32_t,
                           std::int64_t mtime, const std::uint8_t*, std::uint32_t digest_length,
                           const std::wstring& digest_name) override {
        line(run_, side_, "on_file_completed",
             head(index, sequence, status, reason, path, normalized, transfer_path, enter, exit) +
                 named("link_target", link_target) +
                 attributes(size, resume_offset, written, directory, symlink, device, special, mode, mtime,
                            digest_length) +
                 named("digest_name", digest_name));
    }
#define KYV_SYNC_RECORD(op)                                                                                            \
    void op(std::uint32_t sequence, const std::wstring& status, std::uint16_t reason, const std::wstring& path,        \
            std::uint8_t flag, std::uint32_t value) override {                                                         \
        line(run_, side_, #op,                                                                                         \
             number("sequence", sequence) + named("status", status) + number("reason", reason) + named("path", path) + \
                 number("flag", flag) + number("value", value));                                                       \
    }
    KYV_SYNC_RECORD(on_sync_file_completed)
    KYV_SYNC_RECORD(on_sync_file_rejected)
    KYV_SYNC_RECORD(on_sync_file_error)
#undef KYV_SYNC_RECORD
};

class ReceivingRecords : public Records<transfer::KyvTransferResponderOutputListener> {
  public:
    explicit ReceivingRecords(std::string run) : Records(std::move(run), "rsp") {}
    void on_file_completed(std::uint32_t index, std::uint32_t sequence, const std::wstring& status,
                           std::uint16_t reason, const std::wstring& path, const std::wstring& normalized,
                           const std::wstring& relative, const std::wstring& link_target, bool enter, bool exit,
                           std::int64_t size, std::int64_t resume_offset, std::int64_t written, bool directory,
                           bool symlink, bool device, bool special, std::uint32_t mode, std::uint32_t, std::uint32_t,
                           std::int64_t mtime, const std::uint8_t*, std::uint32_t digest_length,
                           std::span<const std::uint8_t> item_changes) override {
        line(run_, side_, "on_file_completed",
             head(index, sequence, status, reason, path, normalized, relative, enter, exit) +
                 named("link_target", link_target) +
                 attributes(size, resume_offset, written, directory, symlink, device, special, mode, mtime,
                            digest_length) +
                 number("item_changes", item_changes.size()));
    }
    void on_sync_file_completed(std::uint32_t sequence, const std::wstring& status, std::uint16_t reason,
                                const std::wstring& path, const std::wstring& normalized, const std::wstring& relative,
                                bool deleted) override {
        line(run_, side_, "on_sync_file_completed",
             sync(sequence, status, reason, path, normalized, relative) + number("deleted", deleted));
    }
    void on_sync_file_rejected(std::uint32_t sequence, const std::wstring& status, std::uint16_t reason,
                               const std::wstring& path, const std::wstring& normalized,
                               const std::wstring& relative) override {
        line(run_, side_, "on_sync_file_rejected", sync(sequence, status, reason, path, normalized, relative));
    }
    void on_sync_file_error(std::uint32_t sequence, const std::wstring& status, std::uint16_t reason,
                            const std::wstring& path, const std::wstring& normalized,
                            const std::wstring& relative) override {
        line(run_, side_, "on_sync_file_error", sync(sequence, status, reason, path, normalized, relative));
    }

  private:
    static std::string sync(std::uint32_t sequence, const std::wstring& status, std::uint16_t reason,
                            const std::wstring& path, const std::wstring& normalized, const std::wstring& relative) {
        return number("sequence", sequence) + named("status", status) + number("reason", reason) + named("path", path) +
               named("normalized_path", normalized) + named("relative_path", relative);
    }
};

// The session's events: resolution and connection, login, negotiation, the operations and their messages.
class Session : public session::KyvConnectionEventListener,
                public session::KyvAuthenticationEventListener,
                public session::KyvSessionEventListener,
                public session::KyvOperationEventListener {
  public:
    explicit Session(std::string run) : run_(std::move(run)) {}
#define KYV_CONNECTION(op)                                   \
    void op(const session::KyvConnectionEvent& e) override { \
        connection(#op, e);                                  \
    }
    KYV_CONNECTION(on_resolving)
    KYV_CONNECTION(on_resolved)
    KYV_CONNECTION(on_resolution_failed)
    KYV_CONNECTION(on_socket_creating)
    KYV_CONNECTION(on_socket_set_up)
    KYV_CONNECTION(on_connecting)
    KYV_CONNECTION(on_connected)
    KYV_CONNECTION(on_connect_failed)
    KYV_CONNECTION(on_reserved1)
    KYV_CONNECTION(on_reserved2)
#undef KYV_CONNECTION
    void on_started(const session::KyvAuthenticationEvent& e) override {
        authentication("auth_on_started", e);
    }
    void on_completed(const session::KyvAuthenticationEvent& e) override {
        authentication("auth_on_completed", e);
    }
    void on_failed(const session::KyvAuthenticationEvent& e) override {
        authentication("auth_on_failed", e);
    }
#define KYV_SESSION(op)                                   \
    void op(const session::KyvSessionEvent& e) override { \
        negotiation(#op, e);                              \
    }
    KYV_SESSION(on_negotiation_started)
    KYV_SESSION(on_negotiated)
    KYV_SESSION(on_negotiation_failed)
    KYV_SESSION(on_session_event4)
    KYV_SESSION(on_session_event5)
#undef KYV_SESSION
#define KYV_OPERATION(op)                                   \
    void op(const session::KyvOperationEvent& e) override { \
        operation(#op, e);                                  \
    }
    KYV_OPERATION(on_operation_event1)
    KYV_OPERATION(on_operation_event2)
    KYV_OPERATION(on_operation_event3)
    KYV_OPERATION(on_operation_event4)
    KYV_OPERATION(on_operation_event5)
    KYV_OPERATION(on_operation_event6)
    KYV_OPERATION(on_data_message1)
    KYV_OPERATION(on_data_message2)
    KYV_OPERATION(on_data_message3)
    KYV_OPERATION(on_data_message4)
    KYV_OPERATION(on_data_message5)
    KYV_OPERATION(on_text_message1)
    KYV_OPERATION(on_text_message2)
    KYV_OPERATION(on_text_message3)
    KYV_OPERATION(on_text_message4)
    KYV_OPERATION(on_text_message5)
#undef KYV_OPERATION

  private:
    void connection(const char* op, const session::KyvConnectionEvent& e) {
        line(run_, "session", op,
             named("host", e.get_host()) + number("port", e.get_port()) +
                 number("error", static_cast<unsigned>(e.get_error())) + named("cipher_name", e.get_cipher_name()) +
                 named("cipher_description", e.get_cipher_description()));
    }
    void authentication(const char* op, const session::KyvAuthenticationEvent& e) {
        line(run_, "session", op,
             named("host", e.get_host()) + named("user_name", e.get_user_name()) +
                 number("secret_length", e.get_secret().size()) + number("reason", e.get_reason()));
    }
    void negotiation(const char* op, const session::KyvSessionEvent& e) {
        line(run_, "session", op,
             number("state", e.get_state()) + named("text1", e.get_text1()) + named("text2", e.get_text2()) +
                 named("text3", e.get_text3()));
    }
    void operation(const char* op, const session::KyvOperationEvent& e) {
        line(run_, "session", op,
             number("operation", e.get_operation()) + number("kind", e.get_kind()) +
                 number("data_bytes", e.get_data_bytes()) + number("text_bytes", e.get_text_bytes()) +
                 number("code", e.get_code()));
    }
    std::string run_;
};

// The questions: the server's key is new at each start and is accepted; no file is asked about.
class Questions : public session::KyvSecurityHandler, public transfer::KyvTransferInteractionHandler {
  public:
    explicit Questions(std::string run) : run_(std::move(run)) {}
    bool confirm_host_key(const std::wstring& host, const std::wstring& algorithm, const std::wstring& fingerprint,
                          bool unknown_host, bool changed_key, std::wstring&) override {
        line(run_, "ask", "confirm_host_key",
             named("host", host) + named("algorithm", algorithm) + named("fingerprint", fingerprint) +
                 number("unknown_host", unknown_host) + number("changed_key", changed_key));
        return true;
    }
    bool handles_overwrite_confirmation() override { return true; }
    bool confirm_overwrite(const std::wstring& path, const std::wstring&, std::uint64_t, const kyv::LocalTime*,
                           const std::wstring&, std::uint64_t, const kyv::LocalTime*, bool*) override {
        line(run_, "ask", "confirm_overwrite", named("path", path));
        return true;
    }

  private:
    std::string run_;
};

// The statistics of the transports and of the run.
template <class Record>
std::string transport_fields(const Record& s) {
    return named("description", s.get_description()) + number("year", s.get_date_time().tm_year) +
           number("interval_usec", static_cast<unsigned long long>(s.get_interval_usec())) +
           number("tx_bytes", s.get_tx_bytes()) + number("rx_bytes", s.get_rx_bytes()) +
           number("total_tx_bytes", s.get_total_tx_bytes()) + number("total_rx_bytes", s.get_total_rx_bytes());
}

class Statistics : public stat::KyvTcpStatisticsListener,
                   public stat::KyvWsStatisticsListener,
                   public stat::KyvZulkStatisticsListener,
                   public stat::KyvApplicationStatisticsListener {
  public:
    explicit Statistics(std::string run) : run_(std::move(run)) {}
    const std::wstring& get_name() override { return name_; }
    bool begin_recording(const std::wstring& heading) override {
        line(run_, "stat", "begin_recording", named("heading", heading));
        return true;
    }
    void on_statistics(const stat::KyvTcpStatistics& s, bool forced) override {
        line(run_, "stat", "tcp_on_statistics", transport_fields(s) + number("forced", forced));
    }
    void on_statistics(const stat::KyvWsStatistics& s, bool forced) override {
        line(run_, "stat", "ws_on_statistics", transport_fields(s) + number("forced", forced));
    }
    void on_statistics(const stat::KyvZulkStatistics& s, bool forced) override {
        line(run_, "stat", "zulk_on_statistics", transport_fields(s) + number("forced", forced));
    }
    void on_statistics(const stat::KyvApplicationStatistics& s) override {
        line(run_, "stat", "application_on_statistics",
             named("application", s.get_application()) + number("exit_reason", s.get_exit_reason()) +
                 named("remote_host", s.get_remote_host()) + named("user", s.get_user()) +
                 number("payload_bytes", s.get_payload_bytes()) + number("files", s.get_files()) +
                 number("directories", s.get_directories()) + named("protocol", s.get_protocol()) +
                 number("start_year", s.get_start_time().tm_year) + number("end_year", s.get_end_time().tm_year));
    }

  private:
    std::string run_;
    std::wstring name_ = L"example";
};

// What every run shares: block sizes, file locking, temporary files, limits and the digest.
std::unique_ptr<KyvTransferCommandProperties> properties() {
    auto p = KyvTransferCommandProperties::create_inst();
    p->set_init_content_block_size(65536);
    p->set_max_content_block_size(1 << 20);
    p->set_max_request_file_entries(8);
    p->set_file_lock(true);
    p->set_file_lock_retries(1);
    p->set_temporary_file_settings(true, true, L".", L"RAND", 6, 6, L"", L"", 0, false, false);
    p->set_max_send_file_size(1 << 20);
    p->set_stop_after(600);
    p->set_transport_timeout(60);
    p->clear_digests();
    p->add_digest(KyvTransferCommandProperties::parse_digest(L"SHA256"));
    p->set_application_stat_log(true);
    p->set_transport_stat_log(true);
    p->transfer.recursive = true;
    return p;
}

// A remote end: the server and its login. With `ask`, the server's key is put to the security handler.
void login(kyv::command::KyvCommandProperties& p, std::uint16_t port, const std::wstring& user,
           const std::wstring& password, bool ask) {
    p.set_remote_host(L"127.0.0.1", port);
    p.set_strict_host_key_checking(ask ? 2 : 0);
    p.set_pubkey_authentication(false);
    p.session.user_name = user;
    p.session.password = password;
}

// Creates the provider, wraps it in the command the hosts ask for, registers it, sets every listener and runs it.
std::uint8_t run_transfer(const std::string& run, const KyvTransferCommandProperties& p) {
    auto provider = kyv::_spi::KyvSpiUtility::create_transfer_spi(p, nullptr);
    kyv::_spi::KyvTransferSpi& spi = *provider;
    std::unique_ptr<kyv::command::KyvCommand> command;
    if (!p.transfer.source_host.empty())
        command = kyv::command::KyvTransferCommandResponder::create_inst(std::move(provider));
    else if (!p.transfer.destination_host.empty())
        command = kyv::command::KyvTransferCommandInitiator::create_inst(std::move(provider));
    else
        command = kyv::command::KyvTransferCommandLocalLoopback::create_inst(std::move(provider));
    kyv::_mod::KyvLibraryManager::register_command(command.get());
    Sending sending(run);
    Receiving receiving(run);
    SendingRecords sending_records(run);
    ReceivingRecords receiving_records(run);
    Session session(run);
    Questions questions(run);
    Statistics statistics(run);
    spi.set_initiator_event_listener(&sending);
    spi.set_responder_event_listener(&receiving);
    spi.set_initiator_output_listener(&sending_records);
    spi.set_responder_output_listener(&receiving_records);
    spi.set_initiator_interaction_handler(&questions);
    spi.set_responder_interaction_handler(&questions);
    spi.set_security_handler(&questions);
    spi.set_connection_listener(&session);
    spi.set_authentication_listener(&session);
    spi.set_session_listener(&session);
    spi.set_operation_listener(&session);
    spi.set_tcp_statistics_listener(&statistics);
    spi.set_ws_statistics_listener(&statistics);
    spi.set_zulk_statistics_listener(&statistics);
    spi.set_application_statistics_listener(&statistics);
    spi.run();
    line(run, "run", "exit", number("status", spi.get_exit_status()) + number("reason", spi.get_reason()));
    return spi.get_exit_status();
}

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

class Listing : public kyv::evt::listraw::KyvListRawOutputListener {
  public:
    void on_target(std::uint32_t index, const std::wstring& host, std::uint16_t port,
                   const std::wstring& path) override {
        line("ls", "op", "on_target",
             number("index", index) + named("host", host) + number("port", port) + named("path", path));
    }
    void on_begin() override { line("ls", "op", "on_begin_output", ""); }
    void on_notice() override { line("ls", "op", "on_notice", ""); }
    void on_text(const std::wstring& t, bool ends_line) override {
        line("ls", "op", "on_text", named("text", t) + number("ends_line", ends_line));
    }
    void on_end() override { line("ls", "op", "on_end", ""); }
    void on_end_without_code() override { line("ls", "op", "on_end_without_code", ""); }
    void on_exit_code(std::uint16_t code) override { line("ls", "op", "on_exit_code", number("code", code)); }
};

class WorkingDirectory : public kyv::evt::pwd::KyvPrintWorkingDirectoryOutputListener {
  public:
    void on_text(const std::wstring& t) override { line("pwd", "op", "on_text", named("text", t)); }
};

// A remote operation through its command, made from its own command properties (`p`, the session's set through
// their operations): every listener, the run. `set_listeners` sets the operation's own on its provider.
template <class Command, class Properties, class SetListeners>
std::uint8_t run_operation(const std::string& run, Properties& p, SetListeners set_listeners, std::uint16_t port,
                           const std::wstring& user, const std::wstring& password) {
    p.set_transport_timeout(60);
    login(p, port, user, password, false);
    auto command = Command::create(p);
    Operation events(run);
    Session session(run);
    auto& spi = command->spi();
    spi.set_connection_listener(&session);
    spi.set_authentication_listener(&session);
    spi.set_session_listener(&session);
    spi.set_operation_listener(&session);
    set_listeners(spi, events);
    spi.run();
    line(run, "run", "exit", number("status", spi.get_exit_status()) + number("reason", spi.get_reason()));
    return spi.get_exit_status();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const auto port = static_cast<std::uint16_t>(std::stoul(argv[1]));
    const std::wstring user = ivra::text::from_system(argv[2]);
    const std::wstring password = ivra::text::from_system(argv[3]);
    kyv::KyvLibrary::mark_loaded();
    // The library's log goes to a file of its own: standard output is the records'.
    kyv::KyvLibrary::configure_multi_run_logging(L"example.log", 3, {}, false, false, false);
    kyv::KyvLibrary::initialize(false);
    int failures = 0;
    {
        auto copy = properties();
        copy->transfer.source_paths.push_back(L"from");
        copy->transfer.destination_path = L"copied";
        failures += run_transfer("copy", *copy) != 0;

        // A limit set through an operation reaches the run: a file above the largest size to send is refused.
        auto limit = properties();
        limit->set_max_send_file_size(4);
        limit->transfer.source_paths.push_back(L"from/a.txt");
        limit->transfer.destination_path = L"limited";
        failures += run_transfer("limit", *limit) == 0;

        auto push = properties();
        login(*push, port, user, password, true);
        push->transfer.destination_host = L"127.0.0.1";
        push->transfer.destination_port = port;
        push->transfer.source_paths.push_back(L"from");
        push->transfer.destination_path = L"pushed";
        const auto pushed = push->clone();  // a clone runs as its source would
        failures += run_transfer("push", dynamic_cast<const KyvTransferCommandProperties&>(*pushed)) != 0;

        auto pull = properties();
        login(*pull, port, user, password, false);
        pull->transfer.source_host = L"127.0.0.1";
        pull->transfer.source_port = port;
        pull->transfer.source_paths.push_back(L"served");
        pull->transfer.destination_path = L"pulled";
        failures += run_transfer("pull", *pull) != 0;

        auto list = kyv::command::KyvListRawCommandProperties::create();
        list->operation_properties.paths.push_back(L"served");
        Listing listing;
        failures += run_operation<kyv::command::KyvListRawCommand>(
                        "ls", *list,
                        [&](kyv::_spi::KyvListRawSpiImpl& spi, Operation& events) {
                            spi.set_responder_event_listener(&events);
                            spi.set_responder_output_listener(&listing);
                        },
                        port, user, password) != 0;
        auto pwd = kyv::command::KyvPrintWorkingDirectoryCommandProperties::create();  // physical, links resolved
        WorkingDirectory directory;
        failures += run_operation<kyv::command::KyvPrintWorkingDirectoryCommand>(
                        "pwd", *pwd,
                        [&](kyv::_spi::KyvPrintWorkingDirectorySpiImpl& spi, Operation& events) {
                            spi.set_event_listener(&events);
                            spi.set_output_listener(&directory);
                        },
                        port, user, password) != 0;
    }
    kyv::KyvLibrary::finalize();
    return failures;
}
