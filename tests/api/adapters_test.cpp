#include <gtest/gtest.h>

#include <stdexcept>

#include "api/interaction_adapters.h"
#include "api/session_adapters.h"
#include "api/transfer_adapters.h"
#include "runtime/text.h"

namespace kyv {
namespace {

using namespace evt::session;
using namespace evt::transfer;

struct Connections : KyvConnectionEventListener {
    std::vector<std::string> calls;
    void on_resolving(const KyvConnectionEvent&) override { calls.push_back("resolving"); }
    void on_resolved(const KyvConnectionEvent&) override { calls.push_back("resolved"); }
    void on_resolution_failed(const KyvConnectionEvent& e) override {
        calls.push_back("failed " + std::to_string(e.get_error()));
    }
    void on_socket_creating(const KyvConnectionEvent&) override { calls.push_back("creating"); }
    void on_connected(const KyvConnectionEvent& e) override {
        calls.push_back("connected " + std::to_string(e.get_port()));
    }
};

TEST(Adapters, ConnectionEventsReachTheirOperations) {
    Connections user;
    _mod::KyvpConnectionEventListenerAPI adapter(&user);
    KyvpHostnameResolutionEvent resolution;
    resolution.host = L"h";
    resolution.port = 874;
    adapter.on_resolving(&resolution);
    adapter.on_resolved(&resolution);
    resolution.error = 11001;
    adapter.on_resolved(&resolution);
    KyvpConnectionEvent connection;
    connection.host = L"h";
    connection.port = 874;
    adapter.on_socket_creating(&connection);
    adapter.on_socket_created(&connection);  // reaches nothing
    adapter.on_socket_setting_up(&connection);
    adapter.on_connected(&connection);
    EXPECT_EQ(user.calls,
              (std::vector<std::string>{"resolving", "resolved", "failed 11001", "creating", "connected 874"}));
    _mod::KyvpConnectionEventListenerAPI silent(nullptr);
    silent.on_connected(&connection);  // no listener: nothing is built, nothing fails
}

struct Authentications : KyvAuthenticationEventListener {
    std::wstring secret;
    void on_completed(const KyvAuthenticationEvent& e) override { secret = std::wstring(e.get_secret()); }
    void on_failed(const KyvAuthenticationEvent&) override { throw std::runtime_error("listener fault"); }
};

TEST(Adapters, AuthenticationCarriesTheSecretAndSurvivesAThrowingListener) {
    Authentications user;
    _mod::KyvpAuthenticationEventListenerAPI adapter(&user);
    KyvpAuthenticationEvent event;
    event.host = L"h";
    event.user = L"u";
    event.set_secret_text(L"pass phrase");
    adapter.on_auth_succeeded(&event);
    EXPECT_EQ(user.secret, L"pass phrase");
    EXPECT_NO_THROW(adapter.on_auth_failed(&event));
}

struct Operations : KyvOperationEventListener {
    std::vector<std::string> calls;
    void on_operation_event3(const KyvOperationEvent& e) override {
        calls.push_back("3/" + std::to_string(e.get_code()));
    }
    void on_operation_event6(const KyvOperationEvent& e) override {
        calls.push_back("6/" + std::to_string(e.get_code()));
    }
    void on_data_message1(const KyvOperationEvent& e) override { message("data1", e); }
    void on_data_message4(const KyvOperationEvent& e) override { message("data4", e); }
    void on_text_message1(const KyvOperationEvent& e) override { message("text1", e); }
    void message(const std::string& name, const KyvOperationEvent& e) {
        calls.push_back(name + " " + std::to_string(e.get_operation()) + "/" + std::to_string(e.get_data_bytes()) +
                        "/" + std::to_string(e.get_text_bytes()));
    }
};

TEST(Adapters, OperationEventsAndMessageCounts) {
    Operations user;
    _mod::KyvpOperationEventListenerAPI adapter(&user);
    KyvpOperationEvent event;
    event.opseq = 2;
    event.optype = 1;
    event.reason = 7;
    adapter.on_negotiating_op_unloaded(&event);
    adapter.on_op_unregistered(&event);
    EXPECT_EQ(user.calls, (std::vector<std::string>{"3/7", "6/7"}));

    namespace msg = proto::msg;
    const std::uint8_t data[150] = {};
    msg::KyvpMultipleDataChunkMessage chunks;
    for (std::size_t length : {100u, 50u}) {
        proto::DataChunkSliceItem item;
        item.slice.chunk.content = ivra::ByteView(data, length);
        chunks.commit_item(item);
    }
    auto message = msg::KyvpMessage::create(chunks);
    message.header.set_operation_id(3);
    const auto counted = _mod::KyvpOperationEventListenerAPI::count_message(message);
    EXPECT_EQ(counted.get_operation(), 3u);
    EXPECT_EQ(counted.get_data_bytes(), 150u);
    EXPECT_EQ(counted.get_text_bytes(), 0u);
    // Counting twice gives the same: nothing of the message moved.
    EXPECT_EQ(_mod::KyvpOperationEventListenerAPI::count_message(message).get_data_bytes(), 150u);
    const auto empty_text = msg::KyvpMessage::create(msg::KyvpSingleTextBlockMessage{});
    EXPECT_EQ(_mod::KyvpOperationEventListenerAPI::count_message(empty_text).get_text_bytes(), 0u);

    // Message event n reaches data message n, or text message n; a message with neither reaches nothing.
    user.calls.clear();
    KyvpMessageEvent sent;
    sent.message = reinterpret_cast<const KyvpMessage*>(&message);
    adapter.on_msg_prepared(&sent);
    adapter.on_msg_read(&sent);
    msg::KyvpSingleTextBlockMessage block;
    block.block.text = ivra::Bytes{'a', 'b'};
    const auto text = msg::KyvpMessage::create(block);
    sent.message = reinterpret_cast<const KyvpMessage*>(&text);
    adapter.on_msg_prepared(&sent);
    sent.message = reinterpret_cast<const KyvpMessage*>(&empty_text);
    adapter.on_msg_prepared(&sent);
    EXPECT_EQ(user.calls, (std::vector<std::string>{"data1 3/150/0", "data4 3/150/0", "text1 0/0/2"}));
}

struct Security : KyvSecurityHandler {
    bool confirm_host_key(const std::wstring&, const std::wstring& algorithm, const std::wstring&, bool unknown, bool,
                          std::wstring&) override {
        return algorithm == L"SHA256" && unknown;
    }
    std::wstring input_passphrase(const std::wstring&, const std::wstring&, const std::wstring&, const std::wstring&,
                                  std::wstring&) override {
        throw std::runtime_error("no terminal");
    }
    std::wstring input_user_name(const std::wstring& host, std::wstring&) override { return L"user@" + host; }
};

TEST(Adapters, SecurityQuestionsAndAThrowingAnswer) {
    Security user;
    _mod::KyvpSecurityHandler handler(&user);
    KyvpKnownHostsKeyConfirmationEvent key;
    key.host = L"h";
    key.fingerprint = L"SHA256:x";
    key.unknown = true;
    auto accepted = handler.known_hosts.respond(key);
    ASSERT_NE(accepted, nullptr);
    EXPECT_TRUE(accepted->is_accepted());
    KyvpPassphraseInputEvent passphrase;
    passphrase.host = L"h";
    EXPECT_EQ(handler.passphrase.respond(passphrase), nullptr);
    KyvpUsernameInputEvent name;
    name.host = L"h";
    EXPECT_EQ(handler.user_name.respond(name)->get_value(), L"user@h");
    _mod::KyvpSecurityHandler none(nullptr);
    EXPECT_EQ(none.user_name.respond(name), nullptr);
}

// A program answers with a plain text, as a program of the library writes it; the answer arrives whole.
TEST(Adapters, APassPhraseAnsweredAsTextArrives) {
    struct Answering : KyvSecurityHandler {
        std::wstring input_passphrase(const std::wstring& host, const std::wstring& user, const std::wstring& prompt,
                                      const std::wstring&, std::wstring&) override {
            return prompt + L" " + user + L"@" + host;
        }
    } user;
    _mod::KyvpSecurityHandler handler(&user);
    KyvpPassphraseInputEvent passphrase;
    passphrase.host = L"h";
    passphrase.user = L"alice";
    passphrase.prompt = L"key";
    const auto answer = handler.passphrase.respond(passphrase);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->get_value().view(), L"key alice@h");
}

struct Tcp : stat::KyvTcpStatisticsListener {
    std::vector<stat::KyvTcpStatistics> records;
    bool begin_recording(const std::wstring&) override { return true; }
    void on_statistics(const stat::KyvTcpStatistics& r, bool) override { records.push_back(r); }
};

TEST(Adapters, TransportStatisticsThroughput) {
    Tcp user;
    _mod::KyvtSocketStatisticsListenerAPI adapter(&user);
    EXPECT_TRUE(adapter.open({}, L"PID 1"));
    KyvtSocketUtilStatistics sample;
    sample.interval_tx_bytes = 1000;
    sample.rtt_usec = 250;
    std::tm now{};
    adapter.on_statistics(&now, 0, sample, sample, 1'000'000, false);
    adapter.on_statistics(&now, 0, sample, sample, 0, true);
    adapter.on_statistics(nullptr, 0, sample, sample, 1'000'000, false);  // no time: nothing
    ASSERT_EQ(user.records.size(), 2u);
    EXPECT_DOUBLE_EQ(user.records[0].get_tx_bps(), 8000.0);
    EXPECT_EQ(user.records[0].get_rtt_usec(), 250u);
    EXPECT_EQ(user.records[1].get_tx_bps(), 0.0);
    _mod::KyvtSocketStatisticsListenerAPI silent(nullptr);
    EXPECT_FALSE(silent.open({}, L""));
    EXPECT_EQ(silent.get_file_path(), L"");
}

struct Questions : KyvTransferInteractionHandler {
    bool filter = true;
    bool handles_overwrite_confirmation() override { return true; }
    bool confirm_overwrite(const std::wstring&, const std::wstring&, std::uint64_t source_size,
                           const LocalTime* source_time, const std::wstring&, std::uint64_t, const LocalTime*,
                           bool* to_all) override {
        *to_all = true;
        return source_size == 5 && source_time != nullptr;
    }
    bool handles_file_filter() override { return filter; }
    bool filter_file(std::uint32_t, std::uint32_t, const std::wstring&, std::uint64_t, const LocalTime*, std::uint32_t,
                     const std::wstring&, std::uint64_t, const LocalTime*) override {
        throw std::runtime_error("cannot decide");
    }
};

TEST(Adapters, TransferQuestions) {
    Questions user;
    _mod::KyvdtOverwriteConfirmationEventAPIHandler overwrite(&user, _mod::initiator_overwrite_owner);
    _mod::interaction::KyvdtOverwriteConfirmationEvent question;
    question.set_src_size(5);
    auto answer = overwrite.respond(question);
    ASSERT_NE(answer, nullptr);
    EXPECT_TRUE(answer->get_yes());
    EXPECT_TRUE(answer->get_to_all());

    _mod::KyvdTransferFileFilterEventHandlerAPI filter(&user, _mod::responder_filter_owner);
    _mod::interaction::KyvdTransferFileFilterEvent file;
    EXPECT_EQ(filter.respond(file), nullptr);  // a throwing answer skips the file
    user.filter = false;
    EXPECT_THROW(filter.respond(file), ivra::IvraIllegalStateException);
}

// Every file event as "slot size/amount/offset/reason", every sync-file event as "slot reason deleted".
template <class Listener>
struct FileFields : Listener {
    std::vector<std::string> calls;
    void add(const char* slot, const evt::transfer::KyvTransferFileEventFields& e) {
        calls.push_back(std::string(slot) + " " + std::to_string(e.get_size()) + "/" + std::to_string(e.get_amount()) +
                        "/" + std::to_string(e.get_start_offset()) + "/" + std::to_string(e.get_reason()));
    }
    template <class Sync>
    void add_sync(const char* slot, const Sync& e) {
        std::string line = std::string(slot) + " " + std::to_string(e.get_reason());
        if constexpr (requires { e.get_deleted(); }) line += e.get_deleted() ? " deleted" : " kept";
        calls.push_back(line);
    }
};

struct Sending : FileFields<KyvTransferInitiatorEventListener> {
    void file_on_waiting(const FileEvent& e) override { add("waiting", e); }
    void file_on_accepted(const FileEvent& e) override { add("accepted", e); }
    void file_on_transfer(const FileEvent& e) override { add("transfer", e); }
    void file_on_read(const FileEvent& e) override { add("read", e); }
    void file_on_read_finished(const FileEvent& e) override { add("read_finished", e); }
    void file_on_write_start_received(const FileEvent& e) override { add("write_start", e); }
    void file_on_written_received(const FileEvent& e) override { add("written", e); }
    void file_on_completed(const FileEvent& e) override { add("completed", e); }
    void file_on_rejected(const FileEvent& e) override { add("rejected", e); }
    void file_on_error(const FileEvent& e) override { add("error", e); }
    void sync_file_on_confirmed(const SyncEvent& e) override { add_sync("sync_confirmed", e); }
    void sync_file_on_completed(const SyncEvent& e) override { add_sync("sync_completed", e); }
    void sync_file_on_rejected(const SyncEvent& e) override { add_sync("sync_rejected", e); }
    void sync_file_on_error(const SyncEvent& e) override { add_sync("sync_error", e); }
};

struct Receiving : FileFields<KyvTransferResponderEventListener> {
    void file_on_confirming(const FileEvent& e) override { add("confirming", e); }
    void file_on_accepted(const FileEvent& e) override { add("accepted", e); }
    void file_on_transfer(const FileEvent& e) override { add("transfer", e); }
    void file_on_written(const FileEvent& e) override { add("written", e); }
    void file_on_write_finished(const FileEvent& e) override { add("write_finished", e); }
    void file_on_completed(const FileEvent& e) override { add("completed", e); }
    void file_on_rejected(const FileEvent& e) override { add("rejected", e); }
    void file_on_error(const FileEvent& e) override { add("error", e); }
    void sync_file_on_accepted(const SyncEvent& e) override { add_sync("sync_accepted", e); }
    void sync_file_on_completed(const SyncEvent& e) override { add_sync("sync_completed", e); }
    void sync_file_on_rejected(const SyncEvent& e) override { add_sync("sync_rejected", e); }
};

// An internal event that carries every figure: size 10, amount 3, resume offset 4, reason 0xA001 (40961).
driver::transfer::KyvdtFileEvent full_event() {
    driver::transfer::KyvdtFileEvent e;
    e.size = 10;
    e.amount = 3;
    e.resume_offset = 4;
    e.reason = 0xA001;
    return e;
}

// Each slot fills only the figures its row names; the others stay 0.
TEST(Adapters, EachFileEventSlotFillsOnlyItsOwnFigures) {
    const auto e = full_event();
    driver::transfer::KyvdtSyncFileEvent sync{.seq = 1, .relative_path = L"x", .deleted = 1, .reason = 0x2C0C};
    Sending sending;
    _mod::KyvdtiEventListenerAPI ini(&sending);
    ini.file_on_waiting(e);
    ini.file_on_accepted(e);
    ini.file_on_transfer(e);
    ini.file_on_read(e);
    ini.file_on_read_finished(e);
    ini.file_on_write_start_received(e);
    ini.file_on_written_received(e);
    ini.file_on_completed(e);
    ini.file_on_rejected(e);
    ini.file_on_error(e);
    ini.sync_file_on_confirmed(sync);
    ini.sync_file_on_syncing(sync);  // reaches nothing
    ini.sync_file_on_completed(sync);
    ini.sync_file_on_rejcected(sync);
    ini.sync_file_on_error(sync);
    EXPECT_EQ(sending.calls, (std::vector<std::string>{"waiting 0/0/0/0", "accepted 10/0/4/0", "transfer 10/0/4/0",
                                                       "read 0/3/0/0", "read_finished 0/0/0/0", "write_start 10/0/0/0",
                                                       "written 0/3/0/0", "completed 0/0/0/0", "rejected 0/0/0/40961",
                                                       "error 0/0/0/40961", "sync_confirmed 0", "sync_completed 0",
                                                       "sync_rejected 11276", "sync_error 11276"}));

    Receiving receiving;
    _mod::KyvdtrEventListenerAPI rsp(&receiving);
    rsp.file_on_confirming(e);
    rsp.file_on_accepted(e);
    rsp.file_on_transfer(e);
    rsp.file_on_written(e);
    rsp.file_on_write_finished(e);
    rsp.file_on_completed(e);
    rsp.file_on_rejected(e);
    rsp.file_on_error(e);
    rsp.sync_file_on_accepted(sync);
    rsp.sync_file_on_syncing(sync);  // reaches nothing
    rsp.sync_file_on_completed(sync);
    rsp.sync_file_on_rejected(sync);
    EXPECT_EQ(receiving.calls,
              (std::vector<std::string>{"confirming 0/0/0/0", "accepted 10/0/4/0", "transfer 10/0/4/0",
                                        "written 0/3/0/0", "write_finished 0/0/0/0", "completed 0/0/0/0",
                                        "rejected 0/0/0/40961", "error 0/0/0/40961", "sync_accepted 0 kept",
                                        "sync_completed 0 deleted", "sync_rejected 11276 kept"}));
}

struct Paths : KyvTransferResponderEventListener {
    std::vector<std::wstring> calls;
    void file_on_completed(const FileEvent& e) override {
        calls.push_back(e.get_source_path() + L" > " + e.get_destination_path() + L" " +
                        std::to_wstring(e.get_entry_kind()) + L"/" + std::to_wstring(e.get_file_type()) +
                        (e.get_symlink() ? L" link" : L""));
    }
};

TEST(Adapters, AFileEventNamesTheLocalPathAsTheSourceWhenSendingAndAsTheDestinationWhenReceiving) {
    struct Sent : KyvTransferInitiatorEventListener {
        std::wstring line;
        void file_on_completed(const FileEvent& e) override {
            line = e.get_source_path() + L" > " + e.get_destination_path() + L" " + std::to_wstring(e.get_sequence());
        }
    } sent;
    driver::transfer::KyvdtFileEvent e;
    e.seq = 9;
    e.local_path = L"/src/d";
    e.transfer_path = L"./d";
    _mod::KyvdtiEventListenerAPI(&sent).file_on_completed(e);
    EXPECT_EQ(sent.line, L"/src/d > ./d 9");
    Paths received;
    e.local_path = L"/dst/d";
    e.set_kind({.dir_enter = true, .symlink = true, .directory = true});
    _mod::KyvdtrEventListenerAPI(&received).file_on_completed(e);  // a directory marker reaches the listener
    EXPECT_EQ(received.calls, (std::vector<std::wstring>{L"./d > /dst/d 2/2 link"}));
    _mod::KyvdtrEventListenerAPI silent(nullptr);
    silent.file_on_completed(e);  // no listener: nothing is built, nothing fails
}

struct SendingRecords : KyvTransferInitiatorOutputListener {
    std::vector<std::wstring> records;
    void on_file_completed(std::uint32_t index, std::uint32_t seq, const std::wstring& status, std::uint16_t reason,
                           const std::wstring& path, const std::wstring&, const std::wstring& transfer_path,
                           const std::wstring&, bool, bool, std::int64_t size, std::int64_t, std::int64_t, bool, bool,
                           bool, bool, std::uint32_t mode, std::uint32_t, std::uint32_t, std::int64_t,
                           const std::uint8_t*, std::uint32_t digest_length, const std::wstring& digest) override {
        records.push_back(ivra::format_printf(L"%ls %04X %u/%u %ls %ls %lld %o %u %ls", status, reason, index, seq,
                                              path, transfer_path, static_cast<long long>(size), mode, digest_length,
                                              digest));
    }
    void on_file_unreported1(std::uint32_t, std::uint32_t seq, const std::wstring& status, const std::wstring& path,
                             const std::wstring&, const std::wstring&, bool, bool) override {
        records.push_back(ivra::format_printf(L"1 %ls %u %ls", status, seq, path));
    }
    void on_file_unreported2(std::uint32_t, std::uint32_t seq, const std::wstring& status, const std::wstring& path,
                             const std::wstring&, const std::wstring&, bool, bool) override {
        records.push_back(ivra::format_printf(L"2 %ls %u %ls", status, seq, path));
    }
    void on_sync_file_rejected(std::uint32_t seq, const std::wstring& status, std::uint16_t reason,
                               const std::wstring& path, std::uint8_t found, std::uint32_t index) override {
        records.push_back(ivra::format_printf(L"FS %u %ls %u %ls %u %u", seq, status, reason, path, found, index));
    }
};

struct ReceivingRecords : KyvTransferResponderOutputListener {
    std::vector<std::wstring> records;
    void on_file_error(std::uint32_t, std::uint32_t seq, const std::wstring& status, std::uint16_t reason,
                       const std::wstring& path, const std::wstring&, const std::wstring& relative,
                       const std::wstring& link, bool, bool) override {
        records.push_back(ivra::format_printf(L"%ls %04X %u %ls %ls [%ls]", status, reason, seq, path, relative, link));
    }
    void on_sync_file_completed(std::uint32_t seq, const std::wstring& status, std::uint16_t reason,
                                const std::wstring& path, const std::wstring&, const std::wstring& relative,
                                bool deleted) override {
        records.push_back(
            ivra::format_printf(L"FS %u %ls %04X %ls %ls %d", seq, status, reason, path, relative, deleted ? 1 : 0));
    }
};

// The output operations take the arguments of the record's line; directory markers reach none of them.
TEST(Adapters, OutputRecordsPassTheirArgumentsOn) {
    SendingRecords sending;
    _mod::KyvdiTransferOutputListenerAPI ini(&sending);
    const std::uint8_t digest[4] = {1, 2, 3, 4};
    _mod::ini::KyvdtiFileInfo entry{.src_index = 1,
                                    .seq = 5,
                                    .path = L"/s/a b",
                                    .transfer_path = L"./a b",
                                    .size = 12,
                                    .mode = 0644,
                                    .digest = digest,
                                    .digest_name = L"SHA256"};
    ini.on_file_completed(driver::transfer::RecordStatus::ok, 0, entry);
    ini.on_file_unfinished(driver::transfer::RecordStatus::sw, entry);
    ini.on_file_unfinished2(driver::transfer::RecordStatus::st, entry);
    entry.dir_enter = true;
    ini.on_file_completed(driver::transfer::RecordStatus::ok, 0, entry);  // a marker: no record
    ini.on_file_unfinished(driver::transfer::RecordStatus::sw, entry);
    // The sync record goes with its sequence, status, reason and path, then the flag byte and the 32-bit value.
    ini.on_sync_file_rejected(driver::transfer::RecordStatus::ok, 0,
                              {.seq = 7, .path = L"P", .queried_path = L"Q", .src_found = true, .src_index = 5});
    EXPECT_EQ(sending.records, (std::vector<std::wstring>{L"OK 0000 1/5 /s/a b ./a b 12 644 4 SHA256", L"1 SW 5 /s/a b",
                                                          L"2 ST 5 /s/a b", L"FS 7 OK 0 P 1 5"}));

    ReceivingRecords receiving;
    _mod::KyvdrTransferOutputListenerAPI rsp(&receiving);
    rsp.on_file_error({.seq = 3, .path = L"/d/r", .relative_path = L"r", .link_target = L"t"}, L"NG", 0xA001);
    rsp.on_file_error({.seq = 4, .path = L"/d/e", .dir_exit = true}, L"NG", 0xA001);  // a marker: no record
    rsp.on_sync_file_completed(8, L"OK", 0x2C0C, L"/d/x", L"x", true);
    EXPECT_EQ(receiving.records, (std::vector<std::wstring>{L"NG A001 3 /d/r r [t]", L"FS 8 OK 2C0C /d/x x 1"}));
    _mod::KyvdrTransferOutputListenerAPI silent(nullptr);
    silent.on_sync_file_completed(8, L"OK", 0, L"/d/x", L"x", true);
}

}  // namespace
}  // namespace kyv
