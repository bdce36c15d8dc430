// A receiving side without a session: a manager over a real destination folder, its file responder, chunk receiver
// and chunk writer driven step by step from the test's thread, and a port that records every answer.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "driver/fakes.h"
#include "driver/transfer/responder/data_chunk_writer.h"
#include "driver/transfer/responder/digest_calculator.h"
#include "driver/transfer/responder/file_responder.h"
#include "platform/temp_dir.h"
#include "runtime/text.h"

namespace kyv_test {

using namespace kyv::driver::transfer::responder;
using kyv::driver::transfer::OutputSinks;

// One answer as the port received it. Tests read these in order, so the kind tells apart answers
// that share a sequence number.
struct Answer {
    char kind;  // 'P' pre-confirm, 'C' confirm, 'F' final, 'A' acknowledgement
    std::uint32_t seq;
    std::uint16_t code;
    std::int64_t position;
    ivra::Bytes analysis = {};  // the final answer's analysis record
};

// Stands in for the session: answers are stored and reported as taken, and the waiting and
// flushing calls return at once, so a test on a single thread cannot block here.
class RecordingPort : public KyvdtrSessionPort {
  public:
    bool offer_pre_confirm_resp(std::uint32_t seq, std::uint16_t code, std::int64_t position, const ivra::Bytes*,
                                std::uint16_t) override {
        answers.push_back({'P', seq, code, position});
        return true;
    }
    bool offer_confirm_resp(std::uint32_t seq, std::uint16_t code, std::int64_t position, std::uint16_t) override {
        answers.push_back({'C', seq, code, position});
        return true;
    }
    bool offer_final_file_resp(std::uint32_t seq, std::uint16_t code, std::int64_t position, const ivra::Bytes*,
                               const ivra::Bytes* analysis, bool wake) override {
        // The analysis is copied because the port gets just a pointer. A null pointer becomes an
        // empty record, so the two look the same to a test.
        answers.push_back({'F', seq, code, position, analysis != nullptr ? *analysis : ivra::Bytes{}});
        held = !wake;
        return true;
    }
    bool offer_progress_resp(std::uint32_t seq, std::int64_t position, bool wake) override {
        // An acknowledgement has no code, so 0 is stored; its position is what counts.
        answers.push_back({'A', seq, 0, position});
        held = !wake;
        return true;
    }
    void wake_session() override { held = false; }
    void wait_file_resp_space() override {}
    void flush_file_resps() override {}
    void set_response_limits(std::uint32_t, std::uint32_t bytes) override { response_bytes = bytes; }
    void offer_unit_size_range(std::uint32_t min, std::uint32_t max, std::uint8_t type) override {
        // A range note holds both limits. The note for a size in use below holds the size and a 0
        // in the last place.
        unit_sizes.push_back({'R', type, min, max});
    }
    void offer_unit_size_in_use(std::uint32_t size, std::uint8_t type) override {
        unit_sizes.push_back({'U', type, size, 0});
    }
    // Flushing and aborting set the same flag, so a test can see that the session was closed but
    // not in which way.
    void flush_and_close() override { closed = true; }
    void abort_and_close() override { closed = true; }
    void offer_signal(std::uint16_t) override {}
    void pause_peer(bool) override {}
    void push_pause_event(int) override {}
    bool offer_src(const std::wstring&) override { return true; }
    bool has_unsent_src_request() override { return false; }
    void mark_src_finished() override {}

    using UnitSizeNote = kyv_test::UnitSizeNote;
    std::vector<Answer> answers;
    bool held = false;  // the last answer was offered without waking the session, and no wake came since
    std::vector<UnitSizeNote> unit_sizes;
    std::uint32_t response_bytes = 0;  // the byte limit of one answer message
    bool closed = false;
};

class Lines : public kyv::KyvdOutputLog {
  public:
    void write_line(std::wstring_view line) override { lines.emplace_back(line); }
    std::vector<std::wstring> lines;
};

// Makes step() callable from outside, so a test runs one turn at a time on its own thread and the
// order of events stays fixed. The chunk writer below gets the same treatment.
struct TestFileResponder : KyvdtrFileResponder {
    using KyvdtrFileResponder::step;
};
struct TestChunkWriter : KyvdtrDataChunkWriter {
    using KyvdtrDataChunkWriter::step;
};

inline std::wstring wide(const std::string& s) {
    return ivra::text::from_utf8(s);
}

inline void write_file(const std::string& path, const std::string& content) {
    // The stream is a temporary and closes at the end of the statement, so the content is in the
    // file when the function returns. An existing file is replaced.
    std::ofstream(path, std::ios::binary) << content;
}

// A file that cannot be opened gives an empty text, so use exists() to tell it from an empty file.
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline bool exists(const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so a link whose target is missing still counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

// One receiving side over `dst` below a fresh folder.
class Receiver {
  public:
    // Wires the modules up in a fixed order: properties first, then port, hash and sinks, then the
    // links between the modules, their registration and setup, and last the load phase.
    explicit Receiver(const std::function<void(KyvdtrProperties&)>& configure = {}) {
        ::mkdir(dst().c_str(), 0755);
        auto& p = manager.properties();
        p.destination_path = wide(dst());
        p.num_of_sources = 1;
        p.max_write_rate = -1;
        // Runs after the defaults, so a test can override them, and before the manager is
        // configured, so its changes are in place by then.
        if (configure) configure(p);
        manager.set_session_port(&port);
        manager.setup_hash_manager(L"SHA256");
        OutputSinks sinks;
        sinks.record = &records;
        manager.configure(sinks);
        responder.set_manager(&manager);
        receiver.set_manager(&manager);
        writer.set_manager(&manager);
        // The writer takes its chunks from this receiver's queue, which chunk() below fills and
        // drains.
        writer.set_receiver(&receiver);
        manager.register_module(ResponderModule::chunk_receiver, &receiver.state());
        manager.register_module(ResponderModule::chunk_writer, &writer.state());
        manager.register_module(ResponderModule::file_responder, &responder.state());
        digest.set_manager(&manager);
        digest.set_file_responder(&responder);
        manager.register_module(ResponderModule::digest_calculator, &digest.state());
        digest.setup();
        responder.setup();
        receiver.setup();
        writer.setup();
        manager.begin_load();
        manager.end_load();
    }

    std::string dst() const { return folder / "dst"; }
    std::string at(const std::string& relative) const { return dst() + "/" + relative; }

    // Announces an entry at `path` (absolute) and answers its pre-confirm request; the record.
    KyvdtrFilePtr announce(const std::wstring& path, const std::wstring& relative, std::int64_t size,
                           const std::function<void(KyvdtrFile&)>& fill = {}) {
        // The number is raised before use, so the first entry gets 1, and a test can foretell the
        // numbers of later ones.
        auto file = manager.register_file(path, relative, ++seq, 0, size, false, false);
        file->not_loaded = false;
        file->src_time_present = true;
        // A fixed time, so that a test can compare the written file's time with a known value.
        file->src_mtime = 1700000000;
        // Changes to the record must come before the request is offered, or the answer would be
        // worked out without them.
        if (fill) fill(*file);
        responder.offer_pre_confirm(file, 0);
        responder.step();
        return file;
    }
    KyvdtrFilePtr announce(const std::string& relative, std::int64_t size,
                           const std::function<void(KyvdtrFile&)>& fill = {}) {
        // Places the entry below dst. The overload above takes the path as given, so a test can
        // also announce one outside.
        return announce(wide(at(relative)), wide(relative), size, fill);
    }
    void confirm(const KyvdtrFilePtr& file) {
        // Needs an entry that was announced before; offering queues the request and the single
        // step answers it.
        responder.offer_confirm(file);
        responder.step();
    }
    void chunk(std::uint32_t file_seq, std::uint64_t offset, const std::string& data, bool final,
               bool operation = false, std::uint64_t end = ~0ull) {
        auto c = std::make_unique<KyvdtrDataChunk>();
        // The chunk holds a bare pointer into this text, so the shared buffer is also kept in
        // storage and lives as long as the chunk does.
        auto buffer = std::make_shared<std::string>(data);
        c->storage = buffer;
        c->file_seq = file_seq;
        c->offset = offset;
        c->content = reinterpret_cast<const std::uint8_t*>(buffer->data());
        c->length = buffer->size();
        // An end of ~0 means "work it out": offset plus data length, so an empty final chunk at
        // offset 5 ends at 5. A test can pass another value to announce an end that does not match
        // the data.
        if (final) c->set_final(end == ~0ull ? offset + data.size() : end);
        if (operation) c->set_file_operation();
        // Ownership passes to the receiver here. The loop after it steps the writer until the
        // queue is empty, so the chunk has been taken up when this returns.
        receiver.notify_dchunk(std::move(c));
        while (receiver.queue().size() > 0) writer.step();
    }
    // Sends a regular file whole: announce, confirm, one data chunk and an empty final chunk.
    KyvdtrFilePtr send(const std::string& relative, const std::string& content) {
        auto file = announce(relative, static_cast<std::int64_t>(content.size()));
        confirm(file);
        // Data follows only for an accepted entry. If it was refused or skipped, the record comes
        // back as it is, so callers should look at its state.
        if (file->state() != FileState::accepted) return file;
        chunk(file->file_seq, 0, content, false);
        // For the content "hello" this sends five bytes at offset 0 and then an empty final chunk
        // at offset 5, which sets the end of the file to 5.
        chunk(file->file_seq, content.size(), "", true);
        return file;
    }
    std::uint16_t last_code(char kind) const {
        // Searches from the newest answer backwards, so an earlier answer of the same kind is
        // passed over. 0xFFFF is returned if there was none.
        for (auto it = port.answers.rbegin(); it != port.answers.rend(); ++it) {
            if (it->kind == kind) return it->code;
        }
        return 0xFFFF;
    }

    // Members are destroyed in reverse order, so the folder goes last, and the port and record
    // sink outlive the manager that was given pointers to them. Keep this order when adding
    // members.
    TempDir folder;
    RecordingPort port;
    Lines records;
    KyvdtrManager manager;
    TestFileResponder responder;
    KyvdtrDataChunkReceiver receiver;
    TestChunkWriter writer;
    KyvdtrFileDigestCalculator digest;
    std::uint32_t seq = 0;
};

}  // namespace kyv_test
