#include <gtest/gtest.h>

#include <stdexcept>

#include "api/interaction_adapters.h"
#include "api/session_adapters.h"
#include "api/transfer_adapters.h"

namespace kyv {
namespace {

using namespace evt::session;
using namespace evt::transfer;

struct Connections : KyvConnectionEventListener {
    std::vector<std::string> calls;
    void on_resolving(const KyvConnectionEvent&) override { calls.push_back("resolving"); }
    void on_resolved(const KyvConnectionEvent&) override { calls.push_back("resolved"); }
    void on_resolution_failed(const KyvConnectionEvent& e) override {
        calls.push_back("failed " + std::to_string(e.error));
    }
    void on_socket_creating(const KyvConnectionEvent&) override { calls.push_back("creating"); }
    void on_connected(const KyvConnectionEvent& e) override { calls.push_back("connected " + std::to_string(e.port)); }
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
    void on_completed(const KyvAuthenticationEvent& e) override { secret = std::wstring(e.secret.view()); }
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
    void on_operation_event3(const KyvOperationEvent& e) override { calls.push_back("3/" + std::to_string(e.code)); }
    void on_operation_event6(const KyvOperationEvent& e) override { calls.push_back("6/" + std::to_string(e.code)); }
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
    EXPECT_EQ(counted.operation, 3u);
    EXPECT_EQ(counted.data_bytes, 150u);
    EXPECT_EQ(counted.text_bytes, 0u);
    // Counting twice gives the same: nothing of the message moved.
    EXPECT_EQ(_mod::KyvpOperationEventListenerAPI::count_message(message).data_bytes, 150u);
    const auto empty_text = msg::KyvpMessage::create(msg::KyvpSingleTextBlockMessage{});
    EXPECT_EQ(_mod::KyvpOperationEventListenerAPI::count_message(empty_text).text_bytes, 0u);
}

struct Security : KyvSecurityHandler {
    bool confirm_host_key(const std::wstring&, const std::wstring& algorithm, const std::wstring&, bool unknown,
                          bool) override {
        return algorithm == L"SHA256" && unknown;
    }
    ivra::SecretText input_passphrase(const std::wstring&, const std::wstring&, const std::wstring&,
                                      const std::wstring&) override {
        throw std::runtime_error("no terminal");
    }
    std::wstring input_user_name(const std::wstring& host) override { return L"user@" + host; }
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
    EXPECT_DOUBLE_EQ(user.records[0].tx_bps, 8000.0);
    EXPECT_EQ(user.records[0].rtt_usec, 250u);
    EXPECT_EQ(user.records[1].tx_bps, 0.0);
    _mod::KyvtSocketStatisticsListenerAPI silent(nullptr);
    EXPECT_FALSE(silent.open({}, L""));
    EXPECT_EQ(silent.get_file_path(), L"");
}

struct Questions : KyvTransferInteractionHandler {
    bool filter = true;
    bool handles_overwrite_confirmation() override { return true; }
    bool confirm_overwrite(const std::wstring&, const KyvFileSide& source, const KyvFileSide&, bool& to_all) override {
        to_all = true;
        return source.size == 5;
    }
    bool handles_file_filter() override { return filter; }
    bool filter_file(std::uint32_t, const KyvFileSide&, const KyvFileSide&) override {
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

struct Events : KyvTransferResponderEventListener {
    std::vector<std::string> calls;
    void file_on_accepted(const KyvTransferFileEvent& e) override {
        calls.push_back("accepted " + std::to_string(e.size) + "@" + std::to_string(e.start_offset));
    }
    void file_on_completed(const KyvTransferFileEvent& e) override {
        calls.push_back("completed " + std::to_string(static_cast<int>(e.entry_kind)));
    }
    void sync_file_on_completed(const KyvTransferFileSyncEvent& e) override {
        calls.push_back(e.deleted ? "deleted" : "kept");
    }
};

struct Outputs : KyvTransferOutputListener {
    std::vector<std::wstring> records;
    void on_file_completed(const KyvTransferOutputRecord& r) override { records.push_back(r.status + L" " + r.path); }
    void on_sync_file_rejected(const KyvTransferOutputRecord& r) override {
        records.push_back(r.kind + L" " + std::to_wstring(r.sequence) + L" " + r.path);
    }
};

TEST(Adapters, AFileEventNamesTheLocalPathAsTheSourceWhenSendingAndAsTheDestinationWhenReceiving) {
    namespace ini = _mod::ini;
    ini::KyvdtiFileInfo info{.src_index = 2,
                             .seq = 9,
                             .path = L"/src/d",
                             .normalized_path = L"/src/d",
                             .transfer_path = L"./d",
                             .dir_exit = true};
    info.kind.directory = true;
    const auto sent = _mod::file_record(ini::file_event(info, 0x2C0A, 5, 3, 1), true);
    EXPECT_EQ(sent.source_index, 2u);
    EXPECT_EQ(sent.sequence, 9u);
    EXPECT_EQ(sent.entry_kind, EntryKind{3});
    EXPECT_EQ(sent.file_type, FileType{2});
    EXPECT_EQ(sent.path, L"/src/d");
    EXPECT_EQ(sent.source_path, L"/src/d");
    EXPECT_EQ(sent.destination_path, L"./d");
    EXPECT_EQ(sent.reason, 0x2C0A);
    EXPECT_EQ(sent.size, 5u);
    EXPECT_EQ(sent.amount, 3u);
    EXPECT_EQ(sent.start_offset, 1u);

    _mod::rsp::KyvdtrFileEvent arrived;
    arrived.local_path = L"/dst/d";
    arrived.transfer_path = L"./d";
    arrived.size = -1;
    const auto received = _mod::file_record(arrived, false);
    EXPECT_EQ(received.source_path, L"./d");
    EXPECT_EQ(received.destination_path, L"/dst/d");
    EXPECT_EQ(received.size, 0u);  // an unknown size is none
}

TEST(Adapters, TransferEventsAndOutputRecords) {
    Events events;
    _mod::KyvdtrEventListenerAPI event_adapter(&events);
    _mod::rsp::KyvdtrFileEvent file;
    file.size = 10;
    file.resume_offset = 4;
    event_adapter.file_on_accepted(file);
    file.entry_kind = _mod::rsp::KyvdtrFileEvent::EntryKind::dir_enter;
    event_adapter.file_on_completed(file);  // directory markers reach the event listener
    _mod::rsp::KyvdtrSyncFileEvent sync;
    sync.deleted = 1;
    event_adapter.sync_file_on_syncing(sync);  // reaches nothing
    event_adapter.sync_file_on_completed(sync);
    EXPECT_EQ(events.calls, (std::vector<std::string>{"accepted 10@4", "completed 2", "deleted"}));

    Outputs outputs;
    _mod::KyvdiTransferOutputListenerAPI sending(&outputs);
    _mod::ini::KyvdtiFileInfo entry{.path = L"a b"};
    sending.on_file_completed(driver::transfer::RecordStatus::ok, 0, entry);
    entry.dir_enter = true;
    sending.on_file_completed(driver::transfer::RecordStatus::ok, 0, entry);  // a marker: no record
    sending.on_sync_file_rejected(driver::transfer::RecordStatus::ok, 0, {.seq = 7, .queried_path = L"P"});
    _mod::KyvdrTransferOutputListenerAPI receiving(&outputs);
    receiving.on_file_completed({.path = L"r"}, L"NG", 0xA001);
    EXPECT_EQ(outputs.records, (std::vector<std::wstring>{L"OK a b", L"FS 7 P", L"NG r"}));
}

}  // namespace
}  // namespace kyv
