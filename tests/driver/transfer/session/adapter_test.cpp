// The two session adapters against the session's pull and a recording transfer driver.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "base/exception.h"
#include "base/string_converter.h"
#include "driver/manager.h"
#include "driver/module_state.h"
#include "driver/transfer/common/notified_block_size.h"
#include "driver/transfer/session/initiator_adapter.h"
#include "driver/transfer/session/responder_adapter.h"

namespace kyv::driver::transfer::session {
namespace {

using proto::msg::KyvpMessage;
namespace msg = proto::msg;

// Shared by the adapters, which get its address through attach, and by the recording drivers,
// which decode received bytes with it. Its static lifetime outlasts the adapters, which are
// fixture members or test locals.
const KyvdStringConverter converter(L"UTF-8", 65001);

// A manager that is loaded and records what reaches it.
class LoadedManager : public KyvdManager {
  public:
    // Runs the load from begin to end at construction, so a driver that has this manager as a
    // member starts with loading already over.
    LoadedManager() {
        begin_load();
        end_load();
    }
    void notify_begin() override {}
    void notify_completed() override {}
    void notify_failed(std::uint16_t) override {}
    void on_module_finished(std::uint32_t, std::uint16_t, const KyvdModuleState&) override {}
    std::uint64_t get_initial_header_block_size() const override { return 0; }
    std::uint64_t get_max_header_block_size() const override { return 0; }
    bool is_interaction_available() const override { return false; }
    bool get_session_flag_a() const override { return false; }
    bool get_session_flag_b() const override { return false; }
    std::vector<std::uint16_t> aborts;

  protected:
    // Records the status and reports success, so an abort that gets here is not refused.
    bool perform_abort(std::uint16_t status) override {
        aborts.push_back(status);
        return true;
    }
    void on_peer_abort() override {}
    void on_session_failure() override {}
};

// What one pull hands out, with one slot per message kind. A slot the adapter leaves untouched
// stays null, and the tests read null as "nothing of this kind to send".
struct Pull {
    Msg slots[proto::msg_group_size];
    // Uses the enumerator's value as the array index without a bounds check, so it has to be below
    // msg_group_size.
    Msg& operator[](OutSlot s) { return slots[static_cast<std::size_t>(s)]; }
};

// Calls next_msgs once and returns what it filled in. Pulled messages leave the adapter, so
// repeated calls walk through its queues and the number of calls in a test matters. The timeout
// hint is dropped.
Pull pull(KyvdtSessionAdapter& adapter) {
    Pull p;
    bool short_timeout = false;
    adapter.next_msgs(p.slots, short_timeout);
    return p;
}

// Looks at the first item alone, so it suits bundles whose items share one type. The message must
// be a multiple file request with at least one item, because neither the pointer nor the list is
// checked here.
std::uint8_t request_type(const Msg& m) {
    const auto& bundle = *m->get<msg::KyvpMultipleFileRequestMessage>();
    return std::get<proto::FileRequestBody>(*bundle.items.front().main).request_type;
}

struct InitiatorFixture : ::testing::Test {
    KyvpSessionInitiator_ adapter{AdapterSettings{.in_process = false, .supports_no_more_msg = true}, 1};
    // The driver is null because these tests exercise what the adapter sends and deliver nothing
    // to it. The converter is still needed to encode paths.
    InitiatorFixture() {
        adapter.attach(nullptr, &converter);
        adapter.apply_header_unit_size(16, 65536);
        // Sixteen times the chunk limit set below, so the few chunks a fixture test offers are
        // accepted without waiting for room.
        adapter.set_data_chunk_capacity(1 << 20);
        // The chunk tests are built around half of this value, 32768: a chunk of that size gets a
        // message of its own, a smaller one can share a bundle.
        adapter.set_data_chunk_size_limit(65536);
    }
    FileRequestOffer file(std::uint32_t seq) { return {.file_seq = seq, .path = L"src/a", .size = 10}; }
};

// Pre-confirms have type 1, confirms 2 and aborts 4. With two pre-confirm messages and one of each
// other kind waiting, the turns go abort, confirm, pre-confirm, and the second pre-confirm comes
// last because the other kinds have run out.
TEST_F(InitiatorFixture, FileRequestsLeaveRoundRobin) {
    for (std::uint32_t seq : {1u, 2u}) {
        ASSERT_TRUE(adapter.offer_pre_confirm_req(file(seq)));
        // Flushing inside the loop closes a bundle per file. With one flush after the loop, both
        // files could share a message and the count of four below would not hold.
        adapter.flush_pre_confirm_requests();
    }
    ASSERT_TRUE(adapter.offer_confirm_req(file(3)));
    ASSERT_TRUE(adapter.offer_abort_req(4, 0x9FFD));
    adapter.flush_confirm_requests();
    adapter.flush_abort_requests();
    std::vector<std::uint8_t> order;
    for (int i = 0; i < 4; ++i) order.push_back(request_type(pull(adapter)[OutSlot::file_request]));
    EXPECT_EQ(order, (std::vector<std::uint8_t>{4, 2, 1, 1}));
    EXPECT_FALSE(pull(adapter)[OutSlot::file_request]);
}

// A file that can't be read is still announced: the offer's reason becomes the item's abort code,
// and the size that was never set goes out as 0.
TEST_F(InitiatorFixture, PreConfirmCarriesPathSourceIndexAndAbortReason) {
    FileRequestOffer missing{.file_seq = 7, .path = L"src/gone", .source_index = 0, .reason = 0xA001};
    ASSERT_TRUE(adapter.offer_pre_confirm_req(missing));
    adapter.flush_pre_confirm_requests();
    // Copying the message out of the temporary Pull keeps it alive, since item and body below are
    // references into it.
    const Msg m = pull(adapter)[OutSlot::file_request];
    const auto& item = m->get<msg::KyvpMultipleFileRequestMessage>()->items.at(0);
    const auto& body = std::get<proto::FileRequestBody>(*item.main);
    // The path is offered with a forward slash and sent with a backslash, and the separator field
    // carries that character's code, 92.
    EXPECT_EQ(std::string(body.path.begin(), body.path.end()), "src\\gone");
    EXPECT_EQ(body.separator, 92);
    EXPECT_EQ(body.file_size, 0u);
    // Source index 0 is a real index, so the source part must be there. It depends on the index
    // being set, not on its being nonzero.
    ASSERT_TRUE(item.source);
    ASSERT_TRUE(item.abort);
    EXPECT_EQ(item.abort->code, 0xA001);
}

// A 32-byte digest is sent with length field 31. The offer made by file() has the path src/a, yet
// the confirm leaves it out.
TEST_F(InitiatorFixture, ConfirmCarriesTheDigestLengthMinusOne) {
    FileRequestOffer confirm = file(9);
    confirm.digest_method = 5;
    confirm.digest = ivra::Bytes(32, 0xAB);
    ASSERT_TRUE(adapter.offer_confirm_req(confirm));
    adapter.flush_confirm_requests();
    const Msg m = pull(adapter)[OutSlot::file_request];
    const auto& body = std::get<proto::FileRequestBody>(*m->get<msg::KyvpMultipleFileRequestMessage>()->items[0].main);
    EXPECT_EQ(body.digest_length_m1, 31);
    EXPECT_TRUE(body.path.empty());
}

// A chunk whose content lives in `data`.
struct Chunk : KyvdtDataChunk {
    // Points at the vector's bytes without copying them, so the vector must outlive the chunk and
    // must not be resized meanwhile. The length is that of the whole vector.
    Chunk(std::uint32_t seq, std::vector<std::uint8_t>& data, std::uint64_t offset) {
        file_seq = seq;
        content = data.data();
        length = data.size();
        // The parameter hides the inherited field of the same name, so this-> is needed to reach
        // the field.
        this->offset = offset;
    }
};

// Tests both sides of the boundary at half of 65536. The chunk of 32768 bytes travels alone, while
// 32767 and 100 bytes, together 32867, share one bundle.
TEST_F(InitiatorFixture, ChunksBundleBelowHalfTheLimitAndTravelAloneAbove) {
    std::vector<std::uint8_t> half(32768, 1), small(32767, 2), tiny(100, 3);
    ASSERT_TRUE(adapter.offer_data_chunk(Chunk(1, half, 0), nullptr));
    ASSERT_TRUE(adapter.offer_data_chunk(Chunk(2, small, 0), nullptr));
    // Starts at 32767, where the previous chunk of file 2 ends, so the bundle holds two
    // consecutive pieces of one file.
    ASSERT_TRUE(adapter.offer_data_chunk(Chunk(2, tiny, 32767), nullptr));
    adapter.flush_data_chunks();
    const Msg first = pull(adapter)[OutSlot::data_chunk];
    ASSERT_TRUE(first && first->get<msg::KyvpSingleDataChunkMessage>());
    const Msg second = pull(adapter)[OutSlot::data_chunk];
    ASSERT_TRUE(second && second->get<msg::KyvpMultipleDataChunkMessage>());
    EXPECT_EQ(second->get<msg::KyvpMultipleDataChunkMessage>()->items.size(), 2u);
}

// "Data module finished" ends the peer's data: its Request leaves only once every chunk queued before it has left.
TEST_F(InitiatorFixture, AModuleFinishedRequestWaitsForTheQueuedChunks) {
    // Both chunks are exactly half the limit, so they become two messages and the request has two
    // pulls to wait for.
    std::vector<std::uint8_t> half(32768, 1), more(32768, 2);
    ASSERT_TRUE(adapter.offer_data_chunk(Chunk(1, half, 0), nullptr));
    ASSERT_TRUE(adapter.offer_data_chunk(Chunk(1, more, 32768), nullptr));
    adapter.flush_data_chunks();
    ASSERT_TRUE(adapter.offer_request(2));
    std::vector<std::string> order;
    // Runs one round more than the three expected messages, so a repeated one would show up. The
    // chunk slot is read first, so a request pulled together with a chunk is recorded after it.
    for (int round = 0; round < 4; ++round) {
        Pull p = pull(adapter);
        if (p[OutSlot::data_chunk]) order.push_back("chunk");
        if (p[OutSlot::request]) order.push_back("request");
    }
    EXPECT_EQ(order, (std::vector<std::string>{"chunk", "chunk", "request"}));
}

// The chunk has no content, so the file operation mark and the final mark are all it tells the
// peer. Both must appear among the message's bodies, in whatever order.
TEST_F(InitiatorFixture, SingleChunkMessageKeepsTheFileOperationMark) {
    std::vector<std::uint8_t> none;
    Chunk directory(5, none, 0);
    directory.set_file_operation();
    directory.set_final(0);
    // There is no flush before the pull, so an offer made with this last argument set has to be
    // ready to leave at once.
    ASSERT_TRUE(adapter.offer_data_chunk(directory, nullptr, true));
    const Msg m = pull(adapter)[OutSlot::data_chunk];
    ASSERT_TRUE(m);
    const auto* single = m->get<msg::KyvpSingleDataChunkMessage>();
    ASSERT_TRUE(single);
    bool mark = false, fin = false;
    for (const proto::Body& b : single->bodies) {
        mark = mark || std::holds_alternative<proto::FileOperationBody>(b);
        fin = fin || std::holds_alternative<proto::FileFinBody>(b);
    }
    EXPECT_TRUE(mark);
    EXPECT_TRUE(fin);
}

// The chunk is offered first and never flushed by the test, yet it must leave in the first pull.
// The signal is held back to the second, so the peer doesn't see it ahead of data queued earlier.
TEST_F(InitiatorFixture, SignalLeavesAfterEverythingBuiltBeforeIt) {
    std::vector<std::uint8_t> tiny(100, 3);
    ASSERT_TRUE(adapter.offer_data_chunk(Chunk(1, tiny, 0), nullptr));  // a partly built bundle
    ASSERT_TRUE(adapter.offer_signal(0x9FFD));
    Pull first = pull(adapter);
    EXPECT_TRUE(first[OutSlot::data_chunk]);
    EXPECT_FALSE(first[OutSlot::signal]);
    Pull second = pull(adapter);
    ASSERT_TRUE(second[OutSlot::signal]);
    EXPECT_FALSE(second[OutSlot::data_chunk]);
}

// After close an offer returns true although nothing is queued: file 2 is never sent, and the
// second pull is empty. This lets a producer that repeats its offer until it succeeds finish
// instead of waiting for room forever.
TEST_F(InitiatorFixture, ClosedAdapterReportsOffersDoneAndDrains) {
    ASSERT_TRUE(adapter.offer_pre_confirm_req(file(1)));
    adapter.close();
    EXPECT_FALSE(adapter.is_drained());  // the bundle packed by close is still to leave
    EXPECT_TRUE(adapter.offer_pre_confirm_req(file(2)));
    EXPECT_TRUE(pull(adapter)[OutSlot::file_request]);
    EXPECT_FALSE(pull(adapter)[OutSlot::file_request]);
    EXPECT_TRUE(adapter.is_drained());
}

TEST(InitiatorAdapter, AProducerWaitsForRoomWhileTheSessionPulls) {
    KyvpSessionInitiator_ adapter({}, 0);
    adapter.attach(nullptr, &converter);
    // Room for three chunks of 40000 bytes against 200 to send, so the producer has to depend on
    // the pulls for space. At more than half of 65536, the chunks also travel singly, as the loop
    // below assumes when it reads them.
    adapter.set_data_chunk_capacity(3 * 40000);
    adapter.set_data_chunk_size_limit(65536);
    constexpr int count = 200;
    std::vector<std::uint8_t> data(40000, 7);
    std::thread producer([&] {
        for (int i = 0; i < count; ++i) {
            // The offset is the chunk's number times 40000. All chunks share the same bytes, so
            // the offset is what reveals a lost, repeated or reordered one.
            Chunk chunk(1, data, static_cast<std::uint64_t>(i) * data.size());
            while (!adapter.offer_data_chunk(chunk, nullptr)) adapter.wait_data_chunk_space();
        }
        // The pulling loop runs until the adapter is drained, so the producer has to close it
        // after the last chunk.
        adapter.close();
    });
    std::vector<std::uint64_t> offsets;
    while (!adapter.is_drained()) {
        Pull p = pull(adapter);
        if (const Msg& m = p[OutSlot::data_chunk]) {
            offsets.push_back(m->get<msg::KyvpSingleDataChunkMessage>()->chunk.offset);
        } else {
            // Waits when a pull brings no chunk, instead of spinning. The time is in microseconds,
            // so this is at most 16 ms before the loop checks again.
            adapter.wait_for_msgs(16000);
        }
    }
    producer.join();
    // Stops the test on a wrong count, because the loop below indexes offsets up to count.
    ASSERT_EQ(offsets.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) EXPECT_EQ(offsets[i], static_cast<std::uint64_t>(i) * data.size());
}

// The session's wait on an adapter with nothing to hand out ends as soon as the session is woken for work of its
// own, and the wake does not cut the next wait short.
TEST(InitiatorAdapter, ASessionWakeEndsTheSessionsWaitAtOnce) {
    KyvpSessionInitiator_ adapter({}, 0);
    adapter.attach(nullptr, &converter);
    using Clock = std::chrono::steady_clock;
    const auto begun = Clock::now();
    std::thread waker([&] {
        // Gives the main thread time to enter its wait, so that the wake meets a wait already in
        // progress.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        adapter.wake_session_wait();
    });
    // Ten seconds unless woken. The wake comes after about 50 ms, so the five-second bound below
    // tells a wake from a timeout with room for a slow machine.
    adapter.wait_for_msgs(10'000'000);
    waker.join();
    EXPECT_LT(Clock::now() - begun, std::chrono::seconds(5));
    const auto second = Clock::now();
    adapter.wait_for_msgs(100'000);
    // A wake that was still remembered would end this 100 ms wait at once. The bound of 90 ms
    // leaves a little slack for timer precision.
    EXPECT_GE(Clock::now() - second, std::chrono::milliseconds(90));
}

// Abort throws away the confirm that was offered but not yet sent. With supports_no_more_msg set,
// a signal takes its place, and in both cases one pull leaves the adapter drained.
TEST(InitiatorAdapter, AbortQueuesTheEndSignalOnlyWhenThePeerTakesIt) {
    for (bool supported : {true, false}) {
        KyvpSessionInitiator_ adapter({.supports_no_more_msg = supported}, 0);
        adapter.attach(nullptr, &converter);
        adapter.apply_header_unit_size(16, 65536);
        ASSERT_TRUE(adapter.offer_confirm_req({.file_seq = 1}));
        adapter.abort();
        Pull p = pull(adapter);
        EXPECT_FALSE(p[OutSlot::file_request]);
        EXPECT_EQ(p[OutSlot::signal] != nullptr, supported);
        EXPECT_TRUE(adapter.is_drained());
    }
}

// Keeps the sources a peer supplies and whether the list was completed. The other notices are
// ignored.
class RecordingInitiator : public KyvdtInitiatorPort {
  public:
    KyvdManager& port_manager() override { return manager; }
    std::wstring port_to_host_string(ivra::ByteView bytes) override { return converter.decode_from_transfer(bytes); }
    void add_sent_data(std::uint64_t) override {}
    void add_source(const std::wstring& path) override { sources.push_back(path); }
    void complete_sources() override { complete = true; }
    void notify_peer_module_finished(std::uint32_t) override {}
    void notify_peer_fin() override {}
    void notify_file_response(const FileResponseNotice&) override {}
    void notify_header_block_size(std::uint32_t) override {}
    void notify_content_block_size(std::uint32_t) override {}
    void notify_signal_sent(std::uint16_t) override {}
    void notify_fsync_req(std::uint32_t, const std::wstring&, std::uint16_t, bool) override {}
    LoadedManager manager;
    std::vector<std::wstring> sources;
    bool complete = false;
};

// Builds a request that carries the paths in order and marks the source list as supplied in full,
// which makes the adapter complete the driver's list.
KyvpMessage source_request(std::vector<std::string> paths) {
    msg::KyvpRequestMessage request;
    for (const std::string& p : paths) request.add_source_path(ivra::Bytes(p.begin(), p.end()));
    request.set_sources_supplied();
    return KyvpMessage::create(std::move(request));
}

// Refused rejects even a plain name. Relative-only accepts a\b but neither an absolute path nor
// one that climbs out with "..", and any accepts absolute paths as well.
TEST(InitiatorAdapter, PeerSourcesOnlyWhereThisSideTakesThem) {
    using Sources = AdapterSettings::PeerSources;
    struct Case {
        Sources rule;
        std::vector<std::string> paths;
        bool accepted;
    };
    for (const Case& c : {Case{Sources::refused, {"a"}, false}, Case{Sources::relative_only, {"a", "..\\x"}, false},
                          Case{Sources::relative_only, {"/etc/passwd"}, false},
                          Case{Sources::relative_only, {"a\\b"}, true}, Case{Sources::any, {"/srv/a"}, true}}) {
        KyvpSessionInitiator_ adapter({.peer_sources = c.rule}, 0);
        RecordingInitiator driver;
        adapter.attach(&driver, &converter);
        if (c.accepted) {
            adapter.notify_req_module_finished(source_request(c.paths));
            EXPECT_EQ(driver.sources.size(), c.paths.size());
            EXPECT_TRUE(driver.complete);
            // A completed list is not reopened.
            EXPECT_THROW(adapter.notify_req_module_finished(source_request({"later"})), KyvpException);
        } else {
            EXPECT_THROW(adapter.notify_req_module_finished(source_request(c.paths)), KyvpException);
            // In the case of "a" followed by "..\x" the first path is acceptable by itself, yet it
            // must not reach the driver either: one bad path rejects the whole list.
            EXPECT_TRUE(driver.sources.empty());
        }
    }
}

// A size set by reset can be taken once, then nothing is pending. Notifying 65536 again returns
// false, while 131072 followed by 98304 leaves just 98304 to take.
TEST(NotifiedBlockSize, AnEqualSizeChangesNothingAndANewOneWaitsToBeApplied) {
    KyvdtNotifiedBlockSize size;
    size.reset(65536);
    EXPECT_EQ(size.take(), 65536u);
    EXPECT_EQ(size.take(), std::nullopt);
    EXPECT_FALSE(size.notify(65536, L"test"));
    EXPECT_FALSE(size.is_pending());
    EXPECT_TRUE(size.notify(131072, L"test"));
    EXPECT_TRUE(size.notify(98304, L"test"));  // before it was applied: the later size wins
    EXPECT_EQ(size.take(), 98304u);
    EXPECT_FALSE(size.is_pending());
}

// ---- responder -----------------------------------------------------------------------------------------------

class RecordingResponder : public KyvdtResponderPort {
  public:
    KyvdManager& port_manager() override { return manager; }
    std::wstring port_to_host_string(ivra::ByteView bytes) override { return converter.decode_from_transfer(bytes); }
    void notify_peer_module_finished(std::uint32_t module) override {
        // Different kinds of notice go into one list as text, so a test can compare their order
        // across kinds.
        events.push_back(L"module " + std::to_wstring(module));
    }
    void notify_peer_fin() override { events.push_back(L"fin"); }
    void notify_header_block_size(std::uint32_t size) override { events.push_back(L"block " + std::to_wstring(size)); }
    void notify_signal_sent(std::uint16_t) override {}
    void notify_freq(ReceivedFileRequest r) override {
        // Reads the path before the next line moves the request away. A request without a path is
        // recorded as "-".
        events.push_back(L"freq " + r.path.value_or(L"-"));
        requests.push_back(std::move(r));
    }
    void notify_dreq(ReceivedDirectoryRequest r) override { events.push_back(L"dreq " + r.path); }
    // Moves the chunk into the list with whatever it holds on to, so its content can be read after
    // the delivery has returned.
    void notify_dchunk(ReceivedChunk c) override { chunks.push_back(std::move(c)); }
    void notify_fsync_resp(std::uint32_t seq, std::uint16_t code) override {
        events.push_back(L"sync " + std::to_wstring(seq) + L" " + std::to_wstring(code));
    }
    LoadedManager manager;
    std::vector<std::wstring> events;
    std::vector<ReceivedFileRequest> requests;
    std::vector<ReceivedChunk> chunks;
};

ivra::Bytes bytes_of(std::string_view text) {
    return ivra::Bytes(text.begin(), text.end());
}

// A confirmation that carries a directory request gets no directory: directories come with the offer of a file.
TEST(ResponderAdapter, FileRequestItemsArriveInOrderAfterTheirDirectories) {
    KyvpSessionResponder_ adapter({});
    RecordingResponder driver;
    adapter.attach(&driver, &converter);
    msg::KyvpMultipleFileRequestMessage bundle;
    for (std::uint32_t seq : {1u, 2u, 3u, 4u}) {
        proto::FileRequestItem item{.indicator = {.value = seq}};
        // Files 1 to 3 are offers of type 1, and file 4 is a confirmation of type 2.
        proto::FileRequestBody body{.request_type = static_cast<std::uint8_t>(seq == 4 ? 2 : 1), .separator = 92};
        // File 2 is sent as d\f2 and reaches the driver as d/f2, with the host's separator.
        body.path = bytes_of(seq == 2 ? "d\\f2" : "f" + std::to_string(seq));
        // The second argument is the digest length minus one: 19 for 20 bytes.
        body.set_digest(5, 19, ivra::Bytes(20, 7));
        item.main = body;
        // Files 2 and 4 both carry directory d, but the expected events have a single "dreq d",
        // placed just before file 2.
        if (seq == 2 || seq == 4) item.directories.push_back({.flags = 0x80, .path = bytes_of("d")});
        bundle.commit_item(std::move(item));
    }
    adapter.notify(2, std::make_shared<KyvpMessage>(KyvpMessage::create(std::move(bundle))));
    EXPECT_EQ(driver.events, (std::vector<std::wstring>{L"freq f1", L"dreq d", L"freq d/f2", L"freq f3", L"freq f4"}));
    ASSERT_EQ(driver.requests.size(), 4u);
    EXPECT_EQ(driver.requests[0].digest.size(), 20u);
}

// The driver gets sequence and code in decimal: 0x80000001 with 0xA001 becomes "sync 2147483649
// 40961". The second item has no error part and is reported with code 0.
TEST(ResponderAdapter, SyncResponsesHandEachItemItsOwnCode) {
    KyvpSessionResponder_ adapter({});
    RecordingResponder driver;
    adapter.attach(&driver, &converter);
    msg::KyvpMultipleFileSyncResponseMessage bundle;
    bundle.commit_item({.indicator = {.value = 0x80000001}, .error = proto::ErrorBody{.code = 0xA001}});
    bundle.commit_item({.indicator = {.value = 0x80000002}});
    adapter.notify(6, std::make_shared<KyvpMessage>(KyvpMessage::create(std::move(bundle))));
    EXPECT_EQ(driver.events, (std::vector<std::wstring>{L"sync 2147483649 40961", L"sync 2147483650 0"}));
}

TEST(ResponderAdapter, ChunksKeepTheirMessageAlive) {
    KyvpSessionResponder_ adapter({.in_process = true});
    RecordingResponder driver;
    adapter.attach(&driver, &converter);
    auto storage = std::make_shared<std::vector<std::uint8_t>>(4096, 9);
    msg::KyvpSingleDataChunkMessage single{.chunk = {.file_sequence = 4, .offset = 8192}};
    // A view of the storage and not a copy, so the bytes last only as long as something owns the
    // vector.
    single.chunk.content = ivra::ByteView(storage->data(), storage->size());
    single.bodies.emplace_back(proto::FileOperationBody{});
    auto message = std::make_shared<KyvpMessage>(KyvpMessage::create(std::move(single)));
    // Makes the message a co-owner of the bytes its chunk points to.
    message->storage = storage;
    adapter.notify(3, message);
    // Gives up the test's own references to message and storage. From here on the bytes survive
    // only through what the driver's chunk holds.
    message.reset();
    storage.reset();
    ASSERT_EQ(driver.chunks.size(), 1u);
    const ReceivedChunk& chunk = driver.chunks[0];
    EXPECT_EQ(chunk.offset, 8192u);
    EXPECT_TRUE(chunk.file_operation);
    EXPECT_EQ(chunk.content.size(), 4096u);
    EXPECT_EQ(chunk.content[4095], 9);  // still readable: the chunk holds the message
}

// Two ways to fail: a message of another kind than the called method expects, and a module control
// flag whose code was never set.
TEST(ResponderAdapter, WrongKindsAreSessionErrors) {
    KyvpSessionResponder_ adapter({});
    RecordingResponder driver;
    adapter.attach(&driver, &converter);
    EXPECT_THROW(adapter.notify_file_request(KyvpMessage::create(msg::KyvpRequestMessage{})), KyvpException);
    msg::KyvpRequestMessage zero;
    zero.set_module_control_flag();
    EXPECT_THROW(adapter.notify_req_module_finished(KyvpMessage::create(std::move(zero))), KyvpException);
}

// One request can carry both a module control code and the fin flag. The module notice must come
// first, so the driver learns which module finished before the peer's end.
TEST(ResponderAdapter, ModuleControlAndFinReachTheDriver) {
    KyvpSessionResponder_ adapter({});
    RecordingResponder driver;
    adapter.attach(&driver, &converter);
    msg::KyvpRequestMessage request;
    request.set_module_control_flag();
    request.set_module_control_code(2);
    request.flags |= msg::KyvpRequestMessage::flag_fin;
    adapter.notify(0, std::make_shared<KyvpMessage>(KyvpMessage::create(std::move(request))));
    EXPECT_EQ(driver.events, (std::vector<std::wstring>{L"module 2", L"fin"}));
}

Msg fin_request() {
    msg::KyvpRequestMessage request;
    request.flags |= msg::KyvpRequestMessage::flag_fin;
    return std::make_shared<KyvpMessage>(KyvpMessage::create(std::move(request)));
}

// The driver ends the deliveries before it checks its files: the end waits for a delivery still inside the driver,
// and what comes after it never reaches the driver.
TEST(ResponderAdapter, EndingTheDeliveriesWaitsForOneInProgressAndDropsTheRest) {
    struct HeldResponder : RecordingResponder {
        // Set once the delivery is inside the driver. A promise can be set just once, so a second
        // delivery that got this far would throw.
        std::promise<void> entered;
        std::shared_future<void> release;
        void notify_peer_fin() override {
            entered.set_value();
            release.wait();
            RecordingResponder::notify_peer_fin();
        }
    } driver;
    std::promise<void> release;
    // The future must be in place before the session thread starts, because notify_peer_fin waits
    // on it.
    driver.release = release.get_future().share();
    KyvpSessionResponder_ adapter({});
    adapter.attach(&driver, &converter);
    std::thread session([&] { adapter.deliver(0, fin_request()); });
    // Makes sure the delivery is inside the driver before the end is requested. Otherwise the end
    // could come first and the delivery would be dropped.
    driver.entered.get_future().wait();
    // Runs on another thread because the call is expected to block until the held delivery
    // returns, and this thread is the one that releases it.
    auto ended = std::async(std::launch::async, [&] { adapter.end_deliveries(); });
    // Still waiting after 100 ms shows that end_deliveries has not returned while the driver is
    // held.
    EXPECT_EQ(ended.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    release.set_value();
    ended.get();
    session.join();
    EXPECT_EQ(driver.events, (std::vector<std::wstring>{L"fin"}));
    // Comes after the end, so the list of events must stay as it was.
    adapter.deliver(0, fin_request());
    EXPECT_EQ(driver.events, (std::vector<std::wstring>{L"fin"}));
}

// A driver that ends the deliveries from inside one does not wait for itself.
TEST(ResponderAdapter, EndingTheDeliveriesFromInsideOneReturns) {
    struct EndingResponder : RecordingResponder {
        KyvpSessionResponder_* adapter = nullptr;
        void notify_peer_fin() override {
            // Ends the deliveries while its own delivery is still running. The fin is recorded
            // afterwards, which shows that the current delivery carries on to its end.
            adapter->end_deliveries();
            RecordingResponder::notify_peer_fin();
        }
    } driver;
    KyvpSessionResponder_ adapter({});
    // Set after construction because the driver is declared before the adapter, and before attach
    // so that the pointer is valid when a delivery arrives.
    driver.adapter = &adapter;
    adapter.attach(&driver, &converter);
    // A separate thread lets the test put a time limit on a delivery that might otherwise wait for
    // itself.
    auto delivered = std::async(std::launch::async, [&] { adapter.deliver(0, fin_request()); });
    ASSERT_EQ(delivered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(driver.events, (std::vector<std::wstring>{L"fin"}));
}

// The final response can be pulled without a flush and comes as a single message, not in a bundle.
// It carries the value 1234 and has flag_mark set.
TEST(ResponderAdapter, FinalFileResponseTravelsAlone) {
    KyvpSessionResponder_ adapter({});
    adapter.set_file_response_limits(16, 65536);
    ASSERT_TRUE(adapter.offer_final_file_resp(3, 0, 1234, std::nullopt, std::nullopt));
    Pull p = pull(adapter);
    ASSERT_TRUE(p[OutSlot::file_response]);
    const auto* single = p[OutSlot::file_response]->get<msg::KyvpSingleFileResponseMessage>();
    ASSERT_TRUE(single);
    EXPECT_EQ(single->record.value, 1234u);
    EXPECT_NE(single->record.flags & proto::FileResponse::flag_mark, 0);
}

// Answers kept back by the writer are queued together, each as it would have been alone, in their order.
TEST(ResponderAdapter, KeptBackAnswersLeaveInTheirOrder) {
    KyvpSessionResponder_ adapter({});
    adapter.set_file_response_limits(16, 65536);
    std::vector<FileResponseOffer> kept;
    for (std::uint32_t seq : {5u, 6u}) {
        kept.push_back({.file_seq = seq, .value = 4096, .immediate = true});
        // The value differs from the plain answer by the file's number, 4101 for file 5 and 4102
        // for file 6, so a swapped pair would be noticed. These on-request answers are the ones
        // expected to carry flag_mark.
        kept.push_back({.file_seq = seq, .value = 4096 + seq, .on_request = true, .immediate = true});
    }
    ASSERT_TRUE(adapter.offer_file_resps(kept));
    // An accepted offer empties the caller's list, so the same answers can't be offered twice by
    // accident.
    EXPECT_TRUE(kept.empty());
    std::vector<std::pair<std::uint32_t, std::uint64_t>> sent;
    std::vector<bool> marked;
    for (int i = 0; i < 4; ++i) {
        Pull p = pull(adapter);
        ASSERT_TRUE(p[OutSlot::file_response]);
        const auto* single = p[OutSlot::file_response]->get<msg::KyvpSingleFileResponseMessage>();
        ASSERT_TRUE(single);
        sent.emplace_back(single->file_sequence, single->record.value);
        marked.push_back((single->record.flags & proto::FileResponse::flag_mark) != 0);
    }
    EXPECT_EQ(sent, (std::vector<std::pair<std::uint32_t, std::uint64_t>>{{5, 4096}, {5, 4101}, {6, 4096}, {6, 4102}}));
    EXPECT_EQ(marked, (std::vector<bool>{false, true, false, true}));
    EXPECT_FALSE(pull(adapter)[OutSlot::file_response]);
}

// Both offers are made before the first pull, so they end up as two paths in one source body of
// one request, with no flush needed.
TEST(ResponderAdapter, SourceRequestsCollectInOneRequest) {
    KyvpSessionResponder_ adapter({});
    adapter.attach(nullptr, &converter);
    ASSERT_TRUE(adapter.offer_source_request(L"a"));
    ASSERT_TRUE(adapter.offer_source_request(L"b"));
    Pull p = pull(adapter);
    ASSERT_TRUE(p[OutSlot::request]);
    const auto* request = p[OutSlot::request]->get<msg::KyvpRequestMessage>();
    const auto& sources = std::get<proto::SourceBody>(request->bodies.at(0));
    EXPECT_EQ(sources.paths.size(), 2u);
}

}  // namespace
}  // namespace kyv::driver::transfer::session
