#include <sys/stat.h>

#include <atomic>
#include <cerrno>

#include <chrono>
#include <future>
#include <thread>

#include "base/exception.h"
#include "driver/transfer/session/wire_path.h"
#include "harness.h"
#include "platform/fault.h"
#include "proto/struct/security_bodies.h"

namespace kyv::driver::transfer::initiator::test {
namespace {

using namespace std::chrono_literals;

KyvdtiFilePtr make_file(std::uint32_t seq, std::uint64_t size = 10, std::wstring path = L"/tmp/x") {
    KyvdtiFile::Spec spec;
    spec.file_path = std::move(path);
    spec.seq = seq;
    spec.transfer_path = L"./x";
    spec.size = size;
    return KyvdtiFile::create(std::move(spec));
}

TEST(InitiatorFile, StatesMergeAndHoldAsTheSendingSideNeeds) {
    using namespace file_state;
    struct Case {
        std::uint8_t from;
        std::uint8_t to;
        std::uint8_t result;
    };
    const Case cases[] = {
        {supply_finished, written, completed},
        {written, supply_finished, completed},
        {supply_finished, supply_finished, supply_finished},
        {read_finished, transferring, read_finished},
        {supply_finished, transferring, supply_finished},
        {written, transferring, written},
        {supply_finished, read_finished, supply_finished},
        {written, read_finished, written},
        {accepted, transferring, transferring},
        {transferring, read_finished, read_finished},
    };
    for (const Case& c : cases) {
        auto file = make_file(1);
        file->set_state(c.from);
        std::uint8_t previous = 0;
        EXPECT_EQ(file->set_state(c.to, &previous), c.result) << int(c.from) << "->" << int(c.to);
        EXPECT_EQ(previous, c.from);
        EXPECT_EQ(file->get_state(), c.result);
    }
}

TEST(InitiatorFile, ReadingARejectedFileIsRefused) {
    auto file = make_file(1);
    file->inc_reading();
    EXPECT_EQ(file->reading_count(), 1);
    file->dec_reading();
    file->set_state_and_reason(file_state::rejected, 0x2C08);
    EXPECT_THROW(file->inc_reading(), KyvdException);
}

TEST(WorkingFileMap, BoundsByCountAndByWhatFilesStillCharge) {
    KyvdtiWorkingFileMap map;
    map.set_capacity(100);
    map.set_capacity_in_count(3);
    ASSERT_TRUE(map.put(1, make_file(1, 60)));
    ASSERT_TRUE(map.put(2, make_file(2, 60)));  // below the ceiling when it came
    EXPECT_FALSE(map.put(3, make_file(3, 1)));  // 120 bytes held
    auto file = map.get(1);
    map.remove_amount(file->account_supplied(60));  // its data went to the session
    EXPECT_EQ(map.used(), 60u);
    EXPECT_TRUE(map.put(3, make_file(3, 1)));
    EXPECT_FALSE(map.put(4, make_file(4, 0)));  // three files: the count bound
    EXPECT_EQ(map.remove(1), file);             // fully supplied: nothing more comes off
    EXPECT_EQ(map.used(), 61u);
    map.remove_amount(1000);  // more than held clamps to 0
    EXPECT_EQ(map.used(), 0u);
    EXPECT_EQ(map.remove(99), nullptr);
}

TEST(WorkingFileMap, EndCheckListsAThousandWaitingFilesThenCountsTheRest) {
    KyvdtiWorkingFileMap map;
    map.set_capacity(unbounded_capacity);
    map.set_capacity_in_count(10000);
    for (std::uint32_t seq = 1; seq <= 1500; ++seq) {
        auto file = make_file(seq);
        file->set_state(file_state::accepted);
        ASSERT_TRUE(map.put(seq, file));
    }
    // Its reader opened, and no report of the receiving side came back yet: its data may be there all the same.
    auto started = make_file(2000);
    started->set_state(file_state::transferring);
    map.put(2000, started);
    auto asked = make_file(2001);
    asked->set_state(file_state::confirming);  // no record, but the end is unexpected
    map.put(2001, asked);
    LineLog log;
    KyvdiTransferOutputListenerImpl writer;
    writer.setup(1, {.outlog = &log}, L"u", true, L"");
    EXPECT_EQ(map.check_unfinished(0, &writer), 0x9FFC);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1002u);
    EXPECT_EQ(lines[0], L"SW ---- FT 00000001 /tmp/x");
    EXPECT_EQ(lines[1000], L"ST ---- FT 000007D0 /tmp/x");
    EXPECT_EQ(lines[1001], L"SW ---- FT 500 FILES OMITTED");
    EXPECT_EQ(map.check_unfinished(0x9FFD, &writer), 0x9FFD);  // a result already set stands
}

// A resumed run goes on with a started file where the source folder's name led this run; so a file placed by that
// name is recorded as started only once the receiving side reported writing it, and any other file once its
// reader opened.
TEST(WorkingFileMap, AFilePlacedByItsFolderNameIsStartedOnceItsWritingWasReported) {
    KyvdtiWorkingFileMap map;
    map.set_capacity(unbounded_capacity);
    map.set_capacity_in_count(10);
    struct Row {
        bool prefixed;
        bool reported;
        const wchar_t* line;
    };
    const Row rows[] = {{true, false, L"SW ---- FT 00000001 /tmp/x"},
                        {true, true, L"ST ---- FT 00000002 /tmp/x"},
                        {false, false, L"ST ---- FT 00000003 /tmp/x"}};
    std::uint32_t seq = 0;
    for (const Row& row : rows) {
        auto file = make_file(++seq);
        file->set_state(file_state::transferring);
        file->prefix_modified = row.prefixed;
        file->write_started = row.reported;
        map.put(seq, file);
    }
    LineLog log;
    KyvdiTransferOutputListenerImpl writer;
    writer.setup(1, {.outlog = &log}, L"u", true, L"");
    map.check_unfinished(0, &writer);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(lines[i], rows[i].line);
}

TEST(SequenceGenerator, WrapsToOne) {
    KyvdtiFileSequenceGenerator generator;
    generator.reset(KyvdtiFileSequenceGenerator::limit, 0);
    EXPECT_EQ(generator.next(), 1u);
    for (std::uint32_t i = 2; i < 5; ++i) generator.next();
    KyvdtiFileSequenceGenerator wrapped;
    wrapped.reset(3, 0);
    EXPECT_EQ(wrapped.next(), 1u);
    EXPECT_EQ(wrapped.next(), 2u);
    EXPECT_EQ(wrapped.next(), 3u);
    EXPECT_EQ(wrapped.next(), 1u);
}

// A manager whose records go to a log, without modules.
struct BareManager {
    BareManager() {
        manager.default_output_writer().setup(1, {.outlog = &log}, L"u", true, L"");
        manager.working_map().set_capacity(unbounded_capacity);
    }
    KyvdtiFilePtr in_flight(std::uint32_t seq) {
        auto file = make_file(seq);
        manager.put_working_file(file);
        manager.notify_file_accepted(file);
        manager.notify_file_transfer(file);
        manager.notify_file_read_finished(file);
        return file;
    }
    LineLog log;
    KyvdtiManager manager;
};

// With the receiving half in this process, the files in flight are bounded by a window of their own, in bytes and
// in number, whatever the session's buffer: each file in flight is a record on both sides of one memory.
TEST(InitiatorManager, ALocalCopyKeepsFewFilesInFlight) {
    struct Case {
        bool in_process;
        std::uint64_t file_size;
        std::size_t admitted;
    };
    const Case cases[] = {
        {false, 1 << 20, 1024},  // the session's buffer of 1 GiB
        {true, 1 << 20, KyvdtiManager::in_process_window >> 20},
        {false, 0, KyvdtiWorkingFileMap::default_capacity_in_count},
        {true, 0, KyvdtiManager::in_process_files},
    };
    for (const Case& c : cases) {
        FakeSessionDriver session;
        KyvnProperties node;
        LineLog log;
        node.outlog_handler = &log;
        KyvdtiManager manager;
        manager.begin_load();
        KyvdtiManager::Setup s;
        s.session_driver = &session;
        s.node = &node;
        s.sources = {L"src"};
        s.in_process = c.in_process;
        manager.setup(s);
        std::size_t admitted = 0;
        while (manager.working_map().put(static_cast<std::uint32_t>(admitted + 1),
                                         make_file(static_cast<std::uint32_t>(admitted + 1), c.file_size))) {
            ++admitted;
        }
        EXPECT_EQ(admitted, c.admitted) << "in process " << c.in_process << ", files of " << c.file_size;
    }
}

TEST(InitiatorManager, AFileCompletesOnceWhicheverEndNoticeComesSecond) {
    struct Case {
        bool supply_first;
        std::uint16_t writer_reason;
        const wchar_t* record;
    };
    const Case cases[] = {
        {true, 0, L"OK 0000 FT 00000001 /tmp/x"},
        {false, 0, L"OK 0000 FT 00000001 /tmp/x"},
        {true, 0x2C0E, L"OK 2C0E FT 00000001 /tmp/x"},
        // A supply notice that arrives after the writer's report completes the file as sent.
        {false, 0x2C0E, L"OK 0000 FT 00000001 /tmp/x"},
    };
    for (const Case& c : cases) {
        BareManager b;
        auto file = b.in_flight(1);
        if (c.supply_first) b.manager.notify_file_supply_finished(file);
        b.manager.notify_file_write_fin_received(file, c.writer_reason);
        if (!c.supply_first) b.manager.notify_file_supply_finished(file);
        EXPECT_EQ(b.log.lines(), std::vector<std::wstring>{c.record});
        EXPECT_EQ(file->get_state(), file_state::completed);
        EXPECT_EQ(b.manager.working_map().size(), 0u);
        EXPECT_EQ(b.manager.counters().completed_files, c.writer_reason == 0 || !c.supply_first ? 1u : 0u);
    }
}

// Partial files are kept (and so resumed from, with a digest of their head) in the compatible mode, unless whole
// files are forced, when in-place writing or the temporary-file settings keep them.
TEST(InitiatorManager, KeepsPartialFilesOverItsTruthTable) {
    struct Case {
        bool varsk, whole_file, inplace, partial, keep_on_abort, part_dir, keep_on_part_dir;
        bool keeps;
    };
    const Case cases[] = {
        {false, false, true, false, false, false, true, false},  // not the compatible mode
        {true, true, true, false, false, false, true, false},    // whole files forced
        {true, false, false, false, false, false, false, false}, {true, false, true, false, false, false, false, true},
        {true, false, false, true, false, false, false, false},  // --partial alone keeps nothing here
        {true, false, false, false, true, false, false, false},  // kept on abort, but nowhere to keep them
        {true, false, false, false, true, true, false, true},    {true, false, false, false, false, true, false, false},
        {true, false, false, false, false, false, true, true},
    };
    for (const Case& c : cases) {
        FakeSessionDriver session;
        session.settings.varsk_compatible = c.varsk;
        session.settings.write.whole_file = c.whole_file;
        session.settings.write.inplace = c.inplace;
        session.settings.write.partial = c.partial;
        KyvnProperties node;
        LineLog log;
        node.outlog_handler = &log;
        node.als.keep_on_abort = c.keep_on_abort;
        if (c.part_dir) node.als.part_dir = L".partial";
        node.als.keep_on_part_dir = c.keep_on_part_dir;
        KyvdtiManager manager;
        manager.begin_load();
        KyvdtiManager::Setup s;
        s.session_driver = &session;
        s.node = &node;
        s.sources = {L"src"};
        manager.setup(s);
        EXPECT_EQ(manager.keeps_partial_files(), c.keeps)
            << c.varsk << c.whole_file << c.inplace << c.partial << c.keep_on_abort << c.part_dir << c.keep_on_part_dir;
    }
}

TEST(InitiatorManager, RejectionsAndErrorsAreRecordedByTheirReason) {
    BareManager b;
    b.manager.notify_file_rejected(b.in_flight(1), 0x2C0A);
    b.manager.notify_file_rejected(b.in_flight(2), 0x8005);
    b.manager.notify_file_error(b.in_flight(3), 0xA008, false, false);
    EXPECT_EQ(b.log.lines(), (std::vector<std::wstring>{L"OK 2C0A FT 00000001 /tmp/x", L"NG 8005 FT 00000002 /tmp/x",
                                                        L"NG A008 FT 00000003 /tmp/x"}));
    const auto counters = b.manager.counters();
    EXPECT_EQ(counters.rejected_files, 2u);
    EXPECT_EQ(counters.failed_files, 1u);
    EXPECT_THROW(b.manager.notify_file_waiting(nullptr), ivra::IvraNullPointerException);
}

TEST(OutputListener, RecordLinesCarrySourceIndexAndPrintableNames) {
    LineLog log;
    LineLog header;
    KyvdiTransferOutputListenerImpl writer;
    writer.setup(2, {.outlog = &log, .header = &header}, L"u", true, L"");
    writer.on_source(1, L"/s/b");
    KyvdtiFileInfo file;
    file.src_index = 1;
    file.seq = 0x1A;
    file.path = L"/s/b/new\nline\x01";
    file.dir_enter = true;
    writer.on_file_completed(RecordStatus::ok, 0, file);
    writer.on_sync_file_completed(RecordStatus::ok, 0x2C0C, {.seq = 0x80000001, .path = L"/s/gone"});
    EXPECT_EQ(header.lines(), std::vector<std::wstring>{L"SRC1 /s/b"});
    EXPECT_EQ(log.lines(),
              (std::vector<std::wstring>{L"OK 0000 DE 0000001A SRC1 /s/b/new?line?", L"OK 2C0C FS 80000001 /s/gone"}));
}

std::vector<SentChunk> chunks_of(PeerPort& port, std::uint32_t seq) {
    std::vector<SentChunk> out;
    for (const auto& c : port.chunks) {
        if (c.seq == seq) out.push_back(c);
    }
    return out;
}

const SentRequest* request_for(PeerPort& port, const std::wstring& path) {
    for (const auto& r : port.pre_confirms) {
        if (r.path == path && !r.dir_enter && !r.dir_exit) return &r;
    }
    return nullptr;
}

TEST(Push, ATreeGoesOutInChunksOfTheBlockSize) {
    TempDir dir;
    dir.write("src/a", 1048576);
    dir.write("src/empty", 0);
    dir.write("src/sub/b", 1500);
    ASSERT_EQ(::mkfifo((dir.path() / "src/fifo").c_str(), 0600), 0);
    Push push(dir, {L"src"});
    ASSERT_TRUE(push.run());

    const SentRequest* a = request_for(*push.port, L"./src/a");
    ASSERT_NE(a, nullptr);
    std::uint8_t separator = 0;
    EXPECT_EQ(session::to_wire_text(a->path, separator), L".\\src\\a");
    EXPECT_EQ(separator, 92);
    const auto a_chunks = chunks_of(*push.port, a->seq);
    ASSERT_EQ(a_chunks.size(), 2u);
    EXPECT_EQ(a_chunks[0].offset, 0u);
    EXPECT_EQ(a_chunks[0].length, 1048576u);
    EXPECT_FALSE(a_chunks[0].final);
    EXPECT_EQ(a_chunks[1].offset, 1048576u);
    EXPECT_EQ(a_chunks[1].length, 0u);
    EXPECT_TRUE(a_chunks[1].final);

    const SentRequest* empty = request_for(*push.port, L"./src/empty");
    ASSERT_NE(empty, nullptr);
    const auto e_chunks = chunks_of(*push.port, empty->seq);
    ASSERT_EQ(e_chunks.size(), 1u);
    EXPECT_EQ(e_chunks[0].offset, 0u);
    EXPECT_EQ(e_chunks[0].length, 0u);
    EXPECT_TRUE(e_chunks[0].final);

    // The FIFO is never opened: its request, named as any entry of its source is, carries 0x2C10 and it is
    // recorded as skipped.
    const SentRequest* fifo = request_for(*push.port, L"./src/fifo");
    ASSERT_NE(fifo, nullptr);
    EXPECT_EQ(fifo->code, 0x2C10);
    EXPECT_TRUE(chunks_of(*push.port, fifo->seq).empty());

    const auto records = push.log.records();
    auto has = [&](const std::wstring& line) {
        return std::find(records.begin(), records.end(), line) != records.end();
    };
    const std::wstring root = dir.wpath();
    EXPECT_TRUE(has(ivra::format_printf(L"OK 0000 FT %08X %ls/src/a", a->seq, root)));
    EXPECT_TRUE(has(ivra::format_printf(L"OK 2C10 FT %08X %ls/src/fifo", fifo->seq, root)));
    EXPECT_TRUE(request_for(*push.port, L"./src/sub/b") != nullptr);
    // Three files and two directory markers (src, sub) completed; nothing is left unfinished.
    EXPECT_EQ(push.manager.counters().completed_files, 3u);
    for (const auto& line : records) EXPECT_FALSE(line.starts_with(L"SW") || line.starts_with(L"ST")) << line;
    EXPECT_EQ(push.manager.get_result(), 0);
}

// A chunk asks the receiver for direct I/O, with the receiver's alignment unit, only when both ends use it; with
// dynamic direct I/O, not for what is left of a file below the threshold (a small file, a file's empty last chunk).
TEST(Push, ChunksAskTheReceiverForDirectIoOnlyWhereBothEndsUseIt) {
    using Asked = std::vector<std::optional<std::uint32_t>>;  // per chunk of a file, in order
    struct Case {
        const char* name;
        bool remote;
        bool dynamic;
        Asked big, small;
    };
    const Case cases[] = {
        {"both ends", true, false, {4096, 4096}, {4096, 4096}},
        {"this end only", false, false, {{}, {}}, {{}, {}}},
        {"dynamic", true, true, {4096, {}}, {{}, {}}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        dir.write("src/big", 1048576);  // one full chunk, then the empty final one
        dir.write("src/small", 1500);   // below the threshold of 2000 from its start
        Push push(dir, {L"src"}, [&](FakeSessionDriver& s) {
            s.settings.fio = {.direct = true,
                              .remote = c.remote,
                              .dynamic = c.dynamic,
                              .remote_align = 4096,
                              .align_io_threshold = 2000};
        });
        ASSERT_TRUE(push.run()) << c.name;
        const auto asked = [&](const wchar_t* path) {
            Asked out;
            const SentRequest* r = request_for(*push.port, path);
            if (r == nullptr) return out;
            for (const SentChunk& chunk : chunks_of(*push.port, r->seq)) out.push_back(chunk.direct_io_alignment);
            return out;
        };
        EXPECT_EQ(asked(L"./src/big"), c.big) << c.name;
        EXPECT_EQ(asked(L"./src/small"), c.small) << c.name;
    }
}

// The session hears the ranges at set-up and each size when a module applies it; a content size that came before
// the first chunk shapes every chunk.
TEST(Push, TheSessionHearsTheUnitSizesAndANewContentSizeShapesTheChunks) {
    TempDir dir;
    dir.write("src/a", 5 * 8192);
    Push push(dir, {L"src"}, {}, 4096, 16384);
    using Note = UnitSizeNote;
    EXPECT_EQ(push.port->unit_sizes, (std::vector<Note>{{'R', 1, 65536, 65536}, {'R', 2, 4096, 16384}}));
    push.generator.notify_block_size(4096);  // the same size: only logged
    push.generator.notify_block_size(8192);
    push.requester.notify_header_block_size(32768);
    ASSERT_TRUE(push.run());

    const auto notes = push.port->unit_sizes;
    EXPECT_EQ(std::count(notes.begin(), notes.end(), Note{'U', 1, 32768, 0}), 1);
    EXPECT_EQ(std::count(notes.begin(), notes.end(), Note{'U', 2, 8192, 0}), 1);
    EXPECT_EQ(notes.size(), 4u);
    const SentRequest* a = request_for(*push.port, L"./src/a");
    ASSERT_NE(a, nullptr);
    const auto chunks = chunks_of(*push.port, a->seq);
    ASSERT_EQ(chunks.size(), 6u);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(chunks[i].length, 8192u) << i;
    EXPECT_TRUE(chunks[5].final);
}

// A supplier whose thread has not taken its first step when the generator is done still has the generator's
// chunks to send: this side closes its requests only after them.
TEST(Push, ASupplierThatStartsLateStillSendsTheData) {
    TempDir dir;
    dir.write("src/a", 1500);
    Push push(dir, {L"src"});
    push.manager.notify_begin();
    for (KyvdRunner* r : std::initializer_list<KyvdRunner*>{&push.generator, &push.requester, &push.finder}) {
        r->start();
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!push.generator.is_finished() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_TRUE(push.generator.is_finished());
    EXPECT_FALSE(push.port->is_closed());
    push.supplier.start();
    ASSERT_TRUE(push.port->wait_closed());
    push.finish();
    const SentRequest* a = request_for(*push.port, L"./src/a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(chunks_of(*push.port, a->seq).size(), 2u);
}

// While the generator still runs but has handed on nothing more, the supplier lets the pending bundle leave
// instead of holding it until the generator ends.
TEST(Push, AnIdleSupplierFlushesThePendingBundle) {
    TempDir dir;
    dir.write("src/a", 1);
    Push push(dir, {L"src"});
    push.manager.notify_begin();
    push.supplier.start();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (push.port->flushes.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_GT(push.port->flushes.load(), 0);
    EXPECT_FALSE(push.generator.is_finished());
    EXPECT_FALSE(push.port->is_closed());
}

// A confirmed file whose hand-off to the generator has to wait for room keeps the requester from ending: were it
// to end first, the generator would end after it and the file would never be sent.
TEST(Push, TheRequesterOutlastsAConfirmedFileOnItsWayToTheGenerator) {
    TempDir dir;
    dir.write("f", 10);
    Push push(dir, {L"f"});
    push.requester.generator_queue().set_capacity(0);  // no room until the test gives it
    push.manager.notify_begin();
    push.finder.start();
    push.requester.start();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto confirmed = [&] {
        std::lock_guard lock(push.port->mutex_);
        return push.port->confirms == 1;
    };
    while (!confirmed() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_TRUE(confirmed());
    // The answer is on its way; three idle steps of the requester later it has long been taken.
    const int seen = push.port->request_flushes.load();
    while (push.port->request_flushes.load() < seen + 3 && !push.requester.is_finished() &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
    }
    EXPECT_FALSE(push.requester.is_finished());
    push.requester.generator_queue().set_capacity(unbounded_capacity);
    while (!push.requester.is_finished() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_TRUE(push.requester.is_finished());
    EXPECT_EQ(push.requester.generator_queue().size(), 1u);
}

TEST(Push, CompatibleModeRecordsEnterFileAndExitInOrder) {
    TempDir dir;
    dir.write("src/a", 3);
    Push push(dir, {L"src"}, [](FakeSessionDriver& s) { s.settings.varsk_compatible = true; });
    ASSERT_TRUE(push.run());
    const std::wstring root = dir.wpath();
    EXPECT_EQ(push.log.records(), (std::vector<std::wstring>{L"OK 0000 DE 00000001 " + root + L"/src",
                                                             L"OK 0000 FT 00000002 " + root + L"/src/a",
                                                             L"OK 0000 DX 00000003 " + root + L"/src"}));
}

TEST(Push, ARelativeSourceBringsItsImpliedDirectories) {
    TempDir dir;
    dir.write("a/b/c/d/f", 2);
    Push push(dir, {L"a/b/./c/d/f"}, [](FakeSessionDriver& s) {
        s.settings.varsk_compatible = true;
        s.settings.entries.relative = true;
    });
    ASSERT_TRUE(push.run());
    const std::wstring root = dir.wpath();
    EXPECT_EQ(push.log.records(), (std::vector<std::wstring>{
                                      L"OK 0000 DE 00000001 " + root + L"/a/b/c",
                                      L"OK 0000 DE 00000002 " + root + L"/a/b/c/d",
                                      L"OK 0000 FT 00000003 " + root + L"/a/b/./c/d/f",
                                      L"OK 0000 DX 00000004 " + root + L"/a/b/c/d",
                                      L"OK 0000 DX 00000005 " + root + L"/a/b/c",
                                  }));
    std::vector<std::wstring> paths;
    for (const auto& r : push.port->pre_confirms) paths.push_back(r.path);
    EXPECT_EQ(paths, (std::vector<std::wstring>{L"c", L"c/d", L"./c/d/f", L"c/d", L"c"}));
}

TEST(Push, MemoryStaysLevelForALargeFile) {
    TempDir dir;
    dir.write("src/big", 24 << 20);
    Push push(
        dir, {L"src"}, [](FakeSessionDriver& s) { s.buffer_size = 1 << 20; }, 256 << 10);
    std::uint64_t most = 0;
    push.port->hold_chunks = true;
    push.port->on_chunk = [&] { most = std::max(most, push.generator.chunk_queue().get_used()); };
    ASSERT_TRUE(push.run());
    // The chunk queue never holds more than its ceiling plus the one chunk it always admits.
    EXPECT_LE(most, (1u << 20) + (256u << 10) + KyvdtDataChunkQueue::chunk_overhead);
    std::uint64_t sent = 0;
    for (const auto& c : push.port->chunks) sent += c.length;
    EXPECT_EQ(push.manager.counters().completed_files, 1u);
}

TEST(Push, WrittenNoticesAdvanceTheWrittenPosition) {
    TempDir dir;
    dir.write("src/a", 3 << 20);
    Push push(
        dir, {L"src"}, [](FakeSessionDriver& s) { s.settings.notify_ack_seq = true; }, 256 << 10);
    push.port->report_written = true;
    std::vector<std::int64_t> written;
    struct Events : KyvdtiEventListenerImpl {
        std::mutex mutex;
        std::vector<std::int64_t>* amounts = nullptr;
        void file_on_written_received(const KyvdtiFileEvent& e) override {
            std::lock_guard lock(mutex);
            amounts->push_back(e.amount);
        }
    } events;
    events.amounts = &written;
    push.manager.set_event_listener(&events);
    ASSERT_TRUE(push.run());
    std::int64_t total = 0;
    for (auto n : written) total += n;
    EXPECT_EQ(total, 3 << 20);
    EXPECT_EQ(push.manager.counters().completed_files, 1u);
}

TEST(Push, FilesAskedAgainAreRequestedAgainAndComplete) {
    TempDir dir;
    for (int i = 0; i < 5; ++i) dir.write("src/f" + std::to_string(i), 10);
    Push push(dir, {L"src"});
    push.port->answer = [](const SentRequest& r, int attempt) -> std::uint16_t {
        return !r.dir_enter && attempt == 0 ? 0x9FFF : 0;
    };
    ASSERT_TRUE(push.run());
    int requests = 0;
    for (const auto& r : push.port->pre_confirms) requests += r.dir_enter ? 0 : 1;
    EXPECT_EQ(requests, 10);
    EXPECT_EQ(push.manager.counters().completed_files, 5u);
}

TEST(Push, DirectoriesThatCannotBeWalkedGetNgRecords) {
    TempDir dir;
    dir.write("src/ok", 1);
    // A directory path whose UTF-8 form is over 2047 bytes.
    std::string deep = "src";
    while (deep.size() < 2100) deep += "/" + std::string(200, 'd');
    std::error_code ec;
    fs::create_directories(dir.path() / deep, ec);
    const bool deep_made = !ec;
    dir.write("src/locked/x", 1);
    fs::permissions(dir.path() / "src/locked", fs::perms::none);
    const bool locked_effective = ::geteuid() != 0;
    Push push(dir, {L"src"}, [](FakeSessionDriver& s) { s.settings.fail_action = FailAction::skip; });
    ASSERT_TRUE(push.run());
    bool long_record = false;
    bool locked_record = false;
    for (const auto& line : push.log.records()) {
        if (line.starts_with(L"NG 9007 FT")) long_record = true;
        if (line.starts_with(L"NG A003 FT") && line.ends_with(L"/src/locked")) locked_record = true;
    }
    if (deep_made) {
        EXPECT_TRUE(long_record);
    }
    if (locked_effective) {
        EXPECT_TRUE(locked_record);
    }
    EXPECT_NE(request_for(*push.port, L"./src/ok"), nullptr);
}

// Checksum synchronisation: the receiving side asks for digests (0x2001 of the whole file, 0x2004 of the part
// before a resume offset), and they go out with the confirm requests.
TEST(Push, DigestsCoverTheWholeFileOrTheHeadBeforeTheResumeOffset) {
    TempDir dir;
    dir.write("src/whole", 3000, 'a');
    dir.write("src/resumed", 3000, 'a');
    dir.write("src/head", 1000, 'a');
    dir.write("src/other", 3000, 'b');
    dir.write("src/empty", 0);
    Push push(dir, {L"src"}, [](FakeSessionDriver& s) {
        s.settings.sync_ex = true;
        s.settings.sync.sync_checksum = true;
        s.settings.sync.min_size = s.settings.sync.max_size = -1;
        s.digest_index = *proto::digest_id(L"SHA256");
    });
    push.port->resume_at[L"./src/resumed"] = 1000;
    push.port->answer = [](const SentRequest& r, int) -> std::uint16_t {
        if (r.dir_enter || r.dir_exit) return 0;
        return r.path == L"./src/resumed" ? 0x2004 : 0x2001;
    };
    ASSERT_TRUE(push.run());
    auto& d = push.port->digests;
    ASSERT_FALSE(d[L"./src/whole"].empty());
    EXPECT_EQ(d[L"./src/resumed"], d[L"./src/head"]);  // only the first 1000 bytes
    EXPECT_NE(d[L"./src/resumed"], d[L"./src/whole"]);
    EXPECT_NE(d[L"./src/whole"], d[L"./src/other"]);
    EXPECT_EQ(d[L"./src/empty"].size(), d[L"./src/whole"].size());  // the digest of no bytes
    EXPECT_EQ(push.manager.counters().completed_files, 5u);
    EXPECT_EQ(push.manager.get_abort_status(), 0);
}

// A session that fails while files are still being negotiated: the driver unloads the manager and stops its
// modules, and the digest calculator, waiting for a file that will not come, must end too.
TEST(Push, WaitingForAFileToDigestEndsWhenTheManagerUnloads) {
    TempDir dir;
    dir.write("src/a", 100);
    Push push(dir, {L"src"}, [](FakeSessionDriver& s) {
        s.settings.sync_ex = true;
        s.settings.sync.sync_checksum = true;
        s.digest_index = *proto::digest_id(L"SHA256");
    });
    ASSERT_TRUE(push.requester.uses_digests());
    push.manager.notify_begin();
    push.manager.notify_session_failure(code(Reason::session_failure));
    std::promise<bool> polled;
    std::thread digest([&] { polled.set_value(push.requester.poll_file_to_digest() == nullptr); });
    push.finish();
    auto answer = polled.get_future();
    const bool ended = answer.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!ended) push.manager.abort(code(Reason::application_aborted));  // frees the thread, to report the fault
    digest.join();
    EXPECT_TRUE(ended);
    EXPECT_TRUE(answer.get());
}

// A file that cannot be read for its digest fails alone in a synchronisation; in a copy that halts on failures
// it ends the transfer with its reason.
TEST(Push, AFileWhoseDigestCannotBeReadFailsAlone) {
    for (const bool sync : {true, false}) {
        SCOPED_TRACE(sync ? "sync" : "copy");
        TempDir dir;
        dir.write("src/a", 100);
        dir.write("src/b", 100);
        Push push(dir, {L"src"}, [&](FakeSessionDriver& s) {
            s.settings.sync_ex = sync;
            s.settings.sync.sync_checksum = true;
            s.settings.sync.min_size = s.settings.sync.max_size = -1;
            if (!sync) s.settings.copy_mode = CopyMode::diff_strict;
            s.digest_index = *proto::digest_id(L"SHA256");
        });
        push.port->answer = [](const SentRequest& r, int) -> std::uint16_t {
            return r.dir_enter || r.dir_exit ? 0 : 0x2001;
        };
        // The first file opened is the first one digested.
        ivra::platform::ScopedFault fault(ivra::platform::Call::open, EIO);
        ASSERT_TRUE(push.run());
        int failed = 0;
        int sent = 0;
        for (const auto& line : push.log.records()) {
            failed += line.starts_with(L"NG") ? 1 : 0;
            sent += line.starts_with(L"OK 0000 FT") ? 1 : 0;
        }
        EXPECT_EQ(failed, 1) << testing::PrintToString(push.log.records());
        if (sync) {
            EXPECT_EQ(push.manager.get_abort_status(), 0);
            EXPECT_EQ(sent, 1);                       // the other file
            ASSERT_EQ(push.port->aborts.size(), 1u);  // the peer drops the file it pre-confirmed
        } else {
            EXPECT_NE(push.manager.get_abort_status(), 0);
            EXPECT_NE(push.manager.get_abort_status(), 0xFFFE);
        }
    }
}

// A file that cannot be read fails alone in a synchronisation, and the peer hears of it by a per-file abort notice
// however often the full request queue refuses that notice first, even when the transfer is aborted meanwhile.
TEST(Push, AFailedFileIsToldToThePeerUntilTheNoticeIsTaken) {
    TempDir dir;
    dir.write("src/a", 1000);
    Push push(dir, {L"src"}, [](FakeSessionDriver& s) {
        s.settings.sync_ex = true;
        s.settings.sync.min_size = s.settings.sync.max_size = -1;
    });
    push.port->refused_aborts = 3;
    push.port->on_abort_refused = [&] { push.manager.abort(0x9FFD); };
    ivra::platform::ScopedFault fault(ivra::platform::Call::read, EIO, 1000);
    ASSERT_TRUE(push.run());
    const auto* a = request_for(*push.port, L"./src/a");
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(push.port->aborts.size(), 1u);
    EXPECT_EQ(push.port->aborts[0].first, a->seq);
    EXPECT_EQ(push.port->refused_aborts, 0);
    std::vector<std::wstring> a_records;
    for (const auto& line : push.log.records()) {
        if (line.ends_with(L"/src/a")) a_records.push_back(line.substr(0, 2));
    }
    EXPECT_EQ(a_records, std::vector<std::wstring>{L"NG"});
}

// A generator whose chunks nobody takes waits for room; told to stop, it ends instead of waiting for ever, and the
// file it was reading fails.
TEST(Push, AGeneratorWaitingForRoomEndsWhenStopped) {
    TempDir dir;
    dir.write("src/a", 32 << 20);
    Push push(dir, {L"src"});
    push.manager.notify_begin();
    for (KyvdRunner* r : std::initializer_list<KyvdRunner*>{&push.generator, &push.requester, &push.finder}) r->start();
    const auto full = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (push.generator.chunk_queue().get_used() < (16u << 20) && std::chrono::steady_clock::now() < full) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_GE(push.generator.chunk_queue().get_used(), 16u << 20);
    std::atomic<bool> joined = false;
    std::thread stopper([&] {
        push.generator.stop();
        push.generator.join();
        joined = true;
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!joined && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const bool in_time = joined;
    if (!in_time) push.manager.abort(0x9FFD);  // frees the old waiting loop, so that the test ends
    stopper.join();
    EXPECT_TRUE(in_time);
    push.finish();
    std::vector<std::wstring> a_records;
    for (const auto& line : push.log.records()) {
        if (line.ends_with(L"/src/a")) a_records.push_back(line.substr(0, 7));
    }
    EXPECT_EQ(a_records, std::vector<std::wstring>{L"NG FFFE"});
}

// A directory that cannot be listed: with fail action SKIP (or in a synchronisation) it gets an "NG" record and the
// walk goes on; otherwise the transfer ends with 0x9007.
TEST(Push, ADirectoryThatCannotBeListedIsRecordedOrEndsTheTransfer) {
    for (const bool skip : {true, false}) {
        SCOPED_TRACE(skip ? "skip" : "halt");
        TempDir dir;
        dir.write("src/sub/x", 1);
        dir.write("other", 1);
        Push push(dir, {L"src", L"other"},
                  [&](FakeSessionDriver& s) { s.settings.fail_action = skip ? FailAction::skip : FailAction::halt; });
        ivra::platform::ScopedFault fault(ivra::platform::Call::opendir, EIO);  // the first listing: src
        ASSERT_TRUE(push.run());
        const auto records = push.log.records();
        bool recorded = false;
        for (const auto& line : records)
            recorded = recorded || (line.starts_with(L"NG 9007") && line.ends_with(L"/src"));
        if (skip) {
            EXPECT_TRUE(recorded) << testing::PrintToString(records);
            EXPECT_EQ(push.manager.get_abort_status(), 0);
            EXPECT_NE(request_for(*push.port, L"./other"), nullptr);
        } else {
            EXPECT_EQ(push.manager.get_abort_status(), 0x9007);
        }
    }
}

// Answers no for entries whose path ends with "/skip", yes for the rest, and remembers what it was asked.
class FilterHandler : public ivra::IvraInteractiveEventHandler {
  public:
    std::unique_ptr<ivra::IvraInteractiveEventResponse> handle(ivra::IvraInteractiveEvent& event) override {
        const auto& e = dynamic_cast<const interaction::KyvdTransferFileFilterEvent&>(event);
        std::lock_guard lock(mutex);
        asked.push_back(e.get_src_path());
        return std::make_unique<ivra::IvraConfirmationEventResponse>(!e.get_src_path().ends_with(L"/skip"));
    }
    std::mutex mutex;
    std::vector<std::wstring> asked;
};

TEST(Push, TheApplicationsFilterSkipsADirectoryWithEverythingInIt) {
    TempDir dir;
    dir.write("src/skip/x", 1);
    dir.write("src/skip/y", 1);
    dir.write("src/keep", 1);
    Push push(dir, {L"src"}, [](FakeSessionDriver& s) { s.file_filter = true; });
    FilterHandler handler;
    push.manager.set_file_filter_handler(&handler);
    ASSERT_TRUE(push.run());
    const std::wstring root = dir.wpath();
    for (const auto& path : handler.asked) {
        EXPECT_FALSE(path.ends_with(L"/x") || path.ends_with(L"/y")) << "asked about " << path;
    }
    int skipped = 0;
    bool kept = false;
    for (const auto& line : push.log.records()) {
        if (line.starts_with(L"OK 2FFF") && line.find(L"/src/skip") != std::wstring::npos) ++skipped;
        if (line.starts_with(L"OK 0000 FT") && line.ends_with(L"/src/keep")) kept = true;
    }
    EXPECT_EQ(skipped, 4);  // the enter marker, both files, the exit marker
    EXPECT_TRUE(kept);
}

TEST(Push, MissingSourcesAbortWithFileNotFound) {
    TempDir dir;
    Push push(dir, {L"nothing"});
    ASSERT_TRUE(push.run());
    EXPECT_EQ(push.manager.get_abort_status(), 0xA001);
    EXPECT_EQ(push.port->signals, std::vector<std::uint16_t>{0xA001});
}

}  // namespace
}  // namespace kyv::driver::transfer::initiator::test
