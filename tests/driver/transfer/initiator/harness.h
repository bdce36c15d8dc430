// A sending side without a session: the manager and the modules of a push, wired to a small peer that answers
// every request the way a receiving side would and records what it was sent.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/mode_modifier.h"
#include "base/protocol_version.h"
#include "driver/fakes.h"
#include "driver/transfer/common/filter_rules.h"
#include "driver/transfer/common/interaction_events.h"
#include "driver/transfer/common/transfer_session_driver.h"
#include "driver/transfer/initiator/data_chunk_generator.h"
#include "driver/transfer/initiator/file_digest_calculator.h"
#include "driver/transfer/initiator/file_finder.h"
#include "driver/transfer/initiator/file_requester.h"
#include "driver/transfer/initiator/initiator_manager.h"

#include "../common/fake_transfer_session.h"

namespace kyv::driver::transfer::initiator::test {

namespace fs = std::filesystem;

// A folder of its own for a test, removed with its content at the end. The process id keeps test
// programs apart, and the counter keeps several folders of one program apart.
class TempDir {
  public:
    TempDir() {
        static std::atomic<int> counter{0};
        path_ =
            fs::temp_directory_path() / ("kyv-init-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        // An earlier process with the same id may have left a folder of this name behind.
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        // A test may have taken permissions away, and a folder without write permission would keep
        // its entries from being removed. Each entry gets its owner's rights back before the walk
        // goes down into it, since that happens on the step to the next entry.
        for (auto& e : fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec)) {
            fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    std::wstring wpath() const { return path_.wstring(); }
    // Creates the folders on the way to the file and fills it in blocks of 64 KiB, so a large file
    // needs little memory. 150000 bytes, for example, go out as 65536, 65536 and 18928. Size 0
    // leaves an empty file.
    void write(const std::string& relative, std::size_t size, char fill = 'x') const {
        const fs::path p = path_ / relative;
        fs::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary);
        std::string block(64 * 1024, fill);
        while (size > 0) {
            const std::size_t n = std::min(size, block.size());
            out.write(block.data(), static_cast<std::streamsize>(n));
            size -= n;
        }
    }

  private:
    fs::path path_;
};

// The session of a push, whose user's home is the current folder.
struct FakeSessionDriver : kyv::test::FakeTransferSession {
    FakeSessionDriver() { user = L"tester"; }
    std::wstring get_home_dir() const override { return current_dir; }
};

// Keeps the log lines in memory. The modules write from their own threads, so a lock guards the
// list, and readers get a copy that later writes do not touch.
class LineLog : public KyvdOutputLog {
  public:
    void write_line(std::wstring_view line) override {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
    }
    std::vector<std::wstring> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Record lines only (no SRC/OPT headers).
    std::vector<std::wstring> records() const {
        std::vector<std::wstring> out;
        // This goes through lines(), which takes the lock. Locking here as well would block for
        // good, as the mutex is not recursive.
        for (const auto& l : lines()) {
            if (!l.starts_with(L"SRC") && !l.starts_with(L"OPT")) out.push_back(l);
        }
        return out;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::wstring> lines_;
};

// What is kept of a chunk after the peer has taken and released it. The numbers are copied, so a
// test can look at them after the run.
struct SentChunk {
    std::uint32_t seq = 0;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    bool final = false;
    bool file_operation = false;
    std::optional<std::uint32_t> direct_io_alignment;  // the receiver is asked for direct I/O with this unit
};

using kyv_test::UnitSizeNote;

struct SentRequest {
    std::uint32_t seq = 0;
    std::wstring path;
    std::uint16_t code = 0;
    bool dir_enter = false;
    bool dir_exit = false;
};

// Answers like a receiving side: pre-confirm and confirm with the code that `answer` picks (0 by default), and
// the final write report once a file's final chunk arrives. Answers go out on the peer's own thread.
class PeerPort : public KyvdtiSessionPort, public KyvdModuleControlHandler {
  public:
    using Answer = std::function<std::uint16_t(const SentRequest&, int attempt)>;

    // The thread starts at once and waits for answers. The manager is kept by reference and has to
    // outlive the port.
    explicit PeerPort(KyvdtiManager& manager) : manager_(manager) {
        thread_ = std::thread([this] { run(); });
    }
    ~PeerPort() override {
        {
            // The flag is set under the lock, so the thread cannot miss it between its check and
            // its wait. Answers still queued are dropped, and the join makes sure the thread no
            // longer uses the members when they go.
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        cond_.notify_all();
        thread_.join();
    }
    // Has to be set before the first request comes in: an answer that finds no requester is thrown
    // away.
    void set_requester(KyvdtiFileRequester* requester) { requester_ = requester; }

    bool offer_pre_confirm_req(const KyvdtiFile& file, std::uint16_t code_value, bool) override {
        SentRequest r{file.file_seq, file.name, code_value, file.dir_enter, file.dir_exit};
        std::lock_guard lock(mutex_);
        pre_confirms.push_back(r);
        // Attempts are counted for each sequence number from 0, so `answer` can refuse a file at
        // first and accept it when it is asked about again.
        const int attempt = attempts_[file.file_seq]++;
        // A code that the sender has set itself comes back unchanged, and `answer` is asked just
        // when that code is 0. It runs with mutex_ held and must not lock it.
        std::uint16_t reply = code_value != 0 ? code_value : (answer ? answer(r, attempt) : 0);
        const auto at = resume_at.find(file.name);
        answers_.push_back(
            {.seq = file.file_seq, .code = reply, .resume_offset = at == resume_at.end() ? 0 : at->second});
        cond_.notify_all();
        return true;
    }
    bool offer_confirm_req(const KyvdtiFile& file, bool, bool) override {
        std::lock_guard lock(mutex_);
        ++confirms;
        // Just the first digest_length bytes of the buffer are valid, so no more are copied. A
        // later request for the same path replaces the digest.
        digests[file.name].assign(file.digest_bytes.begin(), file.digest_bytes.begin() + file.digest_length);
        answers_.push_back({.seq = file.file_seq, .code = 0});
        cond_.notify_all();
        return true;
    }
    bool offer_abort_req(std::uint32_t seq, std::uint16_t reason) override {
        std::lock_guard lock(mutex_);
        // With refused_aborts at 2, the first two notices get false and leave no entry, and the
        // third is recorded. The callback runs with mutex_ held.
        if (refused_aborts > 0) {  // a full request queue
            --refused_aborts;
            if (on_abort_refused) on_abort_refused();
            return false;
        }
        aborts.emplace_back(seq, reason);
        return true;
    }
    // The chunk comes by reference because it may be refused: on false the caller still owns it
    // and can offer it again; on true it has been released here.
    bool offer_data_chunk(std::unique_ptr<KyvdtiDataChunk>& chunk, bool) override {
        std::lock_guard lock(mutex_);
        // Under hold_chunks the list also stands for what the session still holds, so one entry
        // makes it full until wait_data_chunk_space empties it. After such a run the list does not
        // show everything that was sent.
        if (hold_chunks && !chunks.empty()) return false;  // a slow session: one chunk at a time
        if (on_chunk) on_chunk();
        SentChunk c{chunk->file_seq, chunk->offset, chunk->length, chunk->is_final(), chunk->has_file_operation()};
        // The alignment is read just when the chunk carries it; otherwise the field stays empty,
        // which a test can tell from 0.
        if (chunk->has_extra_info()) c.direct_io_alignment = chunk->get_extra_info();
        chunks.push_back(c);
        // The notice names the end of the chunk: offset 65536 with length 4096 reports 69632. A
        // final chunk is left out here because it gets its own answer below.
        if (report_written && !c.final && !c.file_operation) {
            answers_.push_back({.seq = c.seq, .written = static_cast<std::int64_t>(c.offset + c.length)});
        }
        // The final report gives the offset of this chunk as the position written; its length is
        // not added.
        if (c.final) answers_.push_back({.seq = c.seq, .final = true, .written = static_cast<std::int64_t>(c.offset)});
        chunk.reset();
        cond_.notify_all();
        return true;
    }
    void flush_pre_confirm_requests() override {}
    void flush_confirm_requests() override {}
    void flush_abort_requests() override { ++request_flushes; }
    void flush_data_chunks() override { ++flushes; }
    // A short sleep paces a caller that tries again after a refusal, so it does not spin.
    void wait_request_space() override { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }
    void wait_data_chunk_space(std::uint32_t) override {
        std::lock_guard lock(mutex_);
        // Making room means forgetting the chunk that was held, after which the next offer is
        // taken.
        if (hold_chunks) chunks.clear();  // the session took what it held
    }
    void wait_file_requests_sent(bool) override {}
    void wait_data_chunks_sent() override {}
    void apply_header_unit_size(std::uint32_t, std::uint32_t) override {}
    void set_data_chunk_capacity(std::uint64_t) override {}
    void set_data_chunk_size_limit(std::uint32_t) override {}
    void offer_unit_size_range(std::uint32_t min, std::uint32_t max, std::uint8_t type) override {
        std::lock_guard lock(mutex_);
        // The letter tells the two kinds of note apart. A range fills both numbers; a size in use
        // fills the first and leaves the last at 0.
        unit_sizes.push_back({'R', type, min, max});
    }
    void offer_unit_size_in_use(std::uint32_t size, std::uint8_t type) override {
        std::lock_guard lock(mutex_);
        unit_sizes.push_back({'U', type, size, 0});
    }
    void close() override {
        // The exchange lets just the first call through, so the manager hears of each end once,
        // however often and from whichever thread this is called. The peer's end is reported right
        // along with this side's, as no real peer will send one.
        if (closed_.exchange(true)) return;
        manager_.notify_fin_sent();
        manager_.notify_fin_received();
    }
    bool is_closed() override { return closed_.load(); }
    bool is_transport_failed() override { return false; }
    bool offer_signal(std::uint16_t reason) override {
        signals.push_back(reason);
        return true;
    }
    void abort_queues() override {}
    void set_paused(bool) override {}
    bool send_module_control(std::uint8_t) override { return true; }

    // Waits until this side closed its requests and every answer went out.
    bool wait_closed(std::chrono::seconds limit = std::chrono::seconds(30)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            // An abort counts as an end too, because an aborted transfer may never close its
            // requests.
            if (closed_.load() || manager_.get_abort_status() != 0) {
                std::unique_lock lock(mutex_);
                // An empty queue is not enough: the thread removes an answer before it delivers
                // it. Until the requester has returned, busy_ shows that one is still on its way.
                // Both are read under the same lock.
                if (answers_.empty() && !busy_) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    // When this is empty, each request that comes with code 0 is answered with 0. It gets the
    // request and the number of earlier attempts for the same file.
    Answer answer;
    std::map<std::wstring, std::uint64_t> resume_at;            // the resume offset answered with a path's request
    std::map<std::wstring, std::vector<std::uint8_t>> digests;  // sent with the confirm requests
    std::function<void()> on_chunk;
    bool hold_chunks = false;
    bool report_written = false;  // a written notice after every chunk
    std::vector<SentRequest> pre_confirms;
    int confirms = 0;
    std::vector<SentChunk> chunks;
    std::vector<UnitSizeNote> unit_sizes;  // what the modules told the session's unit-size optimizer
    std::vector<std::pair<std::uint32_t, std::uint16_t>> aborts;
    int refused_aborts = 0;  // per-file abort notices refused before one is taken
    std::function<void()> on_abort_refused;
    std::vector<std::uint16_t> signals;
    std::atomic<int> flushes{0};
    std::atomic<int> request_flushes{0};  // the requester does this at each idle step and when it ends
    std::mutex mutex_;                    // guards the records above and the answers

  private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            cond_.wait(lock, [this] { return stop_ || !answers_.empty(); });
            // Checked before the queue, so on the way out the thread does not call the requester
            // again.
            if (stop_) return;
            KyvdtiFileResponse r = answers_.front();
            answers_.pop_front();
            busy_ = true;
            // The answer is delivered without the lock. The offers take mutex_, so holding it here
            // would block the requester's threads and could deadlock if the requester offers
            // something while it handles the answer.
            lock.unlock();
            if (requester_ != nullptr) requester_->notify_fresp(r);
            lock.lock();
            busy_ = false;
        }
    }

    KyvdtiManager& manager_;
    KyvdtiFileRequester* requester_ = nullptr;
    std::condition_variable cond_;
    std::deque<KyvdtiFileResponse> answers_;
    std::map<std::uint32_t, int> attempts_;
    bool stop_ = false;
    bool busy_ = false;
    std::atomic<bool> closed_{false};
    std::thread thread_;
};

// One push: the manager set up over the sources, the four modules running on their threads.
class Push {
  public:
    // `block`: the initial content block size, and the maximum unless `max_block` is given.
    Push(const TempDir& dir, std::vector<std::wstring> sources, std::function<void(FakeSessionDriver&)> configure = {},
         std::uint64_t block = 1 << 20, std::uint64_t max_block = 0) {
        // Wires the whole push but starts no thread. The session and node settings come first
        // because the manager's setup is given both, and the queues are connected before the
        // modules are set up.
        session.current_dir = dir.wpath();
        session.settings.proper_cp_and_sync = true;
        session.settings.selection.recursive = true;
        // Runs after the defaults and before the manager's setup, so a test can override them in
        // time.
        if (configure) configure(session);
        node.block_sizes = {.initial_header = 65536,
                            .initial_content = block,
                            .max_header = 65536,
                            .max_content = max_block != 0 ? max_block : block};
        node.outlog_handler = &log;
        port = std::make_unique<PeerPort>(manager);
        // The same object serves as the session port and as the event handler, so what the manager
        // sends to either ends up at the peer.
        manager.set_session_port(port.get());
        manager.set_event_handler(port.get());
        manager.begin_load();
        KyvdtiManager::Setup s;
        s.session_driver = &session;
        s.node = &node;
        s.sources = std::move(sources);
        manager.setup(s);
        // The modules form a chain: the finder fills the requester's found queue, the generator
        // draws on the requester's queue, and the supplier takes the generator's chunks to the
        // port. Each module also gets the state of the one before it. They are attached in no such
        // order, which is fine while no thread runs.
        generator.attach(manager);
        generator.set_port(port.get());
        generator.set_source(&requester.generator_queue(), &requester.state());
        supplier.attach(manager);
        supplier.set_port(port.get());
        supplier.set_source(&generator.chunk_queue(), &generator.state());
        finder.attach(manager);
        finder.set_found_queue(&requester.found_queue());
        requester.attach(manager);
        requester.set_port(port.get());
        requester.set_finder_state(&finder.state());
        port->set_requester(&requester);
        finder.setup();
        requester.setup();
        generator.setup();
        // Asked after the requester's setup. Without digests the calculator is neither attached
        // nor started, and run() asks the same question again.
        if (requester.uses_digests()) {
            digest.attach(manager);
            digest.set_requester(&requester);
            digest.setup();
        }
        manager.end_load();
    }
    // Covers a test that ends without run(), or leaves it early: the modules are stopped while the
    // queues they share still exist.
    ~Push() { finish(); }

    // Runs the modules until this side has closed its requests; false on a time-out.
    bool run() {
        // The manager is told of the start before a module can report anything to it.
        manager.notify_begin();
        // Started from the sending end backwards, so the reader of each queue is running before
        // its writer puts something in.
        for (KyvdRunner* r : std::initializer_list<KyvdRunner*>{&supplier, &generator, &requester, &finder}) r->start();
        if (requester.uses_digests()) digest.start();
        const bool done = port->wait_closed();
        if (manager.get_abort_status() != 0) {
            // As a driver does, the modules end by themselves on an abort before they are stopped.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            // Waits up to 30 seconds for the four modules. The digest calculator is not waited for
            // here; finish() stops it with the others.
            while (!(generator.is_finished() && supplier.is_finished() && requester.is_finished() &&
                     finder.is_finished()) &&
                   std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        // The result was taken before this, so a time-out is still reported although the modules
        // are stopped in either case.
        finish();
        return done;
    }
    void finish() {
        // run() calls this and the destructor calls it again, so the second call must do nothing.
        if (finished_) return;
        finished_ = true;
        manager.begin_unload();
        // Stopped from the finder onwards, the reverse of the start, so the source of new work
        // goes first. The digest calculator is in the list whether or not it was started.
        for (KyvdRunner* r : std::initializer_list<KyvdRunner*>{&finder, &requester, &digest, &generator, &supplier}) {
            r->stop();
            r->join();
        }
        manager.end_unload();
    }

    // Members are destroyed in reverse order, so the session, the node, the log and the manager
    // declared here outlive the modules that use them.
    FakeSessionDriver session;
    KyvnProperties node;
    LineLog log;
    KyvdtiManager manager;
    KyvdtiFileFinder finder;
    KyvdtiFileRequester requester;
    KyvdtiDataChunkGenerator generator;
    KyvdtiDataChunkSupplier supplier;
    KyvdtiFileDigestCalculator digest;  // started when the requester uses digests
    std::unique_ptr<PeerPort> port;     // destroyed first: its thread calls the requester

  private:
    bool finished_ = false;
};

}  // namespace kyv::driver::transfer::initiator::test
