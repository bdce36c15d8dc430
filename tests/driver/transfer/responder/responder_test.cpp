/*
 * Drives the receiving side of a transfer through the harness's Receiver and checks the answers
 * that go back to the peer, the records written and what is left on disk. A file passes through
 * announce, which brings the 'P' answer, then confirm with the 'C' answer, then chunk, which hands
 * data to the writer and brings 'A' and 'F' answers. That order counts: data for a file that was
 * not accepted is answered with unexpected_file. The manager holds the files still at work and the
 * result of the run, and ScopedFault makes chosen system calls fail for a while.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "../common/capture_console.h"
#include "driver/transfer/common/compatible_log.h"
#include "driver/transfer/common/open_sources.h"
#include "driver/transfer/responder/noio_destination.h"
#include "driver/transfer/responder/sync_file.h"
#include "harness.h"
#include "platform/fault.h"
#include "runtime/file_attributes.h"

namespace kyv_test {
namespace {

using kyv::Reason;
namespace pf = ivra::platform;

// Returns the entry names without "." and "..", sorted because readdir promises no order and the
// callers compare whole vectors. A directory that cannot be opened gives an empty list, the same
// as an empty one; the resume test counts on that where no "bk" was made.
std::vector<std::string> listing(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (auto* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Uses lstat, so a symbolic link reports its own mode and not its target's. The mask 07777 drops
// the file-type bits and keeps the permissions with setuid, setgid and sticky.
unsigned mode_of(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// umask returns the old mask only while setting a new one, so it is set to 0 and put back at once.
// In between the whole process runs with mask 0: a file created then by another thread would get
// wider permissions than expected.
unsigned umask_now() {
    const mode_t m = ::umask(0);
    ::umask(m);
    return m;
}

bool has_line(const Lines& lines, const std::wstring& start) {
    for (const auto& l : lines.lines) {
        if (l.starts_with(start)) return true;
    }
    return false;
}

// Makes the serialized attributes that a peer would send with a file or directory. The mode
// carries the type bits as well: 040500 is a directory with 0500, 0100600 a regular file with
// 0600.
ivra::Bytes mode_record(std::uint16_t mode) {
    ivra::AttributeFields fields;
    fields.mode = mode;
    return ivra::IvraFileAttributes(fields).to_bytes();
}

TEST(ResponderTransfer, NewFileArrivesWithDefaultModeAndOneRecord) {
    Receiver r;
    auto file = r.send("a", "hello");
    EXPECT_EQ(read_file(r.at("a")), "hello");
    // Nothing was sent about the mode, so the file gets 0666 less the process's mask, for instance
    // 0644 under a mask of 022.
    EXPECT_EQ(mode_of(r.at("a")), 0666u & ~umask_now());
    EXPECT_EQ(r.last_code('P'), 0);
    EXPECT_EQ(r.last_code('C'), 0);
    EXPECT_EQ(r.port.answers.back().kind, 'F');
    EXPECT_EQ(r.port.answers.back().position, 5);
    EXPECT_EQ(file->state(), FileState::completed);
    EXPECT_TRUE(has_line(r.records, L"OK 0000 FT 00000001 " + wide(r.at("a"))));
    EXPECT_EQ(r.manager.working_map().size(), 0u);
}

TEST(ResponderTransfer, ModulesCountWhatTheyHandle) {
    namespace k = kyv;
    Receiver r;
    r.send("a", "hello");
    r.send("b", "");
    write_file(r.at("c"), "old");
    // The preset status makes the request fail at its first answer, so "c" counts among the
    // requests answered but gets no second answer.
    r.announce("c", 3, [](KyvdtrFile& f) { f.preset_status = 0xA003; });
    const auto answered = r.responder.copy_statistics().counters;
    EXPECT_EQ(answered[k::requester_counter::pre_conf_sent], 3u);
    EXPECT_EQ(answered[k::requester_counter::pre_conf_ok], 2u);
    EXPECT_EQ(answered[k::requester_counter::pre_conf_err], 1u);
    EXPECT_EQ(answered[k::requester_counter::conf_sent], 2u);
    EXPECT_EQ(answered[k::requester_counter::conf_ok], 2u);
    // The announced sizes are counted whether or not the file is accepted: 5 for "a", 0 for "b"
    // and 3 for the refused "c". The byte counters of the receiver and the writer below stop at 5,
    // as only "hello" was sent.
    EXPECT_EQ(answered[k::requester_counter::pre_conf_bytes], 5u + 3u);
    const auto received = r.receiver.copy_statistics().counters;
    EXPECT_EQ(received[k::receiver_counter::chunks], 4u);
    EXPECT_EQ(received[k::receiver_counter::bytes], 5u);
    EXPECT_EQ(received[k::receiver_counter::notify_bytes], 5u);
    const auto written = r.writer.copy_statistics().counters;
    EXPECT_EQ(written[k::writer_counter::chunks], 4u);
    EXPECT_EQ(written[k::writer_counter::bytes], 5u);
    EXPECT_EQ(written[k::writer_counter::write_bytes], 5u);
    EXPECT_EQ(written[k::writer_counter::queries], 4u);
}

// Without acknowledgement notices only a file's first chunk is acknowledged, with the position after it.
TEST(ResponderTransfer, OnlyTheFirstChunkIsAcknowledgedWithoutNotices) {
    Receiver r;
    auto file = r.announce("a", 6);
    r.confirm(file);
    r.chunk(file->file_seq, 0, "abc", false);
    r.chunk(file->file_seq, 3, "def", false);
    r.chunk(file->file_seq, 6, "", true);
    std::vector<std::int64_t> acknowledged;
    for (const auto& a : r.port.answers) {
        if (a.kind == 'A') acknowledged.push_back(a.position);
    }
    EXPECT_EQ(acknowledged, std::vector<std::int64_t>{3});
    EXPECT_EQ(read_file(r.at("a")), "abcdef");
}

// Chunks already waiting for the writer: the answers to them are offered without waking the session, in the same
// order and with the same values as one at a time, and the session is woken once the writer runs out of chunks.
TEST(ResponderTransfer, AnswersToChunksAlreadyWaitingWakeTheSessionOnceTheWriterRunsOut) {
    Receiver r;
    std::vector<KyvdtrFilePtr> files;
    for (const char* name : {"a", "b", "c"}) {
        files.push_back(r.announce(name, 2));
        r.confirm(files.back());
    }
    r.port.answers.clear();
    // A chunk holds only a pointer to its data, and here the chunks wait in the queue until the
    // writer is stepped. The strings are therefore kept alive for the whole test, each behind a
    // shared_ptr so that its bytes stay put when the vector grows.
    std::vector<std::shared_ptr<std::string>> kept;
    const auto queue = [&](std::uint32_t seq, std::uint64_t offset, const std::string& data, bool final) {
        auto c = std::make_unique<KyvdtrDataChunk>();
        kept.push_back(std::make_shared<std::string>(data));
        c->file_seq = seq;
        c->offset = offset;
        c->content = reinterpret_cast<const std::uint8_t*>(kept.back()->data());
        c->length = data.size();
        if (final) c->set_final(offset + data.size());
        r.receiver.notify_dchunk(std::move(c));
    };
    for (const auto& file : files) {
        queue(file->file_seq, 0, "xy", false);
        queue(file->file_seq, 2, "", true);
    }
    // Three files with two chunks each make six in the queue. Each of the first five steps leaves
    // at least one behind, so the port must stay held until the sixth.
    for (int chunk = 0; chunk < 5; ++chunk) {
        r.writer.step();
        EXPECT_TRUE(r.port.held) << "answers to chunks with more behind them";
    }
    r.writer.step();  // the last chunk: nothing behind it
    EXPECT_FALSE(r.port.held);
    std::vector<std::pair<char, std::int64_t>> got;
    for (const auto& a : r.port.answers) got.emplace_back(a.kind, a.position);
    const std::vector<std::pair<char, std::int64_t>> expected = {{'A', 2}, {'F', 2}, {'A', 2},
                                                                 {'F', 2}, {'A', 2}, {'F', 2}};
    EXPECT_EQ(got, expected);
    for (const char* name : {"a", "b", "c"}) EXPECT_EQ(read_file(r.at(name)), "xy");
}

// The final answer tells the sender what changed: a new file has every change digit set, a rewritten one only
// those that differ (here the size).
TEST(ResponderTransfer, FinalAnswerCarriesTheChangeDigits) {
    Receiver r;
    r.send("a", "abc");
    EXPECT_EQ(r.port.answers.back().analysis, (ivra::Bytes{0x00, 0xFF, 0x00, 0x10, 0x40, 0x00, 0x00, 0x00, 0x80, 0x00,
                                                           0x11, 0x11, 0x11, 0x11, 0x10, 0x00}));
    Receiver sync([](KyvdtrProperties& p) { p.options.varsk_compatible = true; });
    write_file(sync.at("b"), "old content");
    sync.send("b", "new");
    const ivra::Bytes& info = sync.port.answers.back().analysis;
    // An answer of another length must end the test here, since the two reads below could go past
    // the end of a shorter one.
    ASSERT_EQ(info.size(), 16u);
    EXPECT_EQ(info[8], 0x80);
    EXPECT_EQ(info[10], 0xF2);  // checksum not asked, size changed
}

TEST(ResponderTransfer, ReplacedFileKeepsItsModeAndNoTemporaryFileRemains) {
    Receiver r([](KyvdtrProperties& p) { p.als.enabled = true; });
    write_file(r.at("a"), "old content");
    ::chmod(r.at("a").c_str(), 0640);
    // The file already there has 0640, which is not what a new file would get under a mask of 022
    // (0644). The check below therefore tells a mode carried over from a fresh default.
    r.send("a", "new");
    EXPECT_EQ(read_file(r.at("a")), "new");
    EXPECT_EQ(mode_of(r.at("a")), 0640u);
    EXPECT_EQ(listing(r.dst()), std::vector<std::string>{"a"});
}

// A hostile sender: whatever it names or sends, nothing outside the destination is touched.
TEST(ResponderTransfer, HostileSendersTouchNothingOutsideTheDestination) {
    // act plays the sender; expected is the code of the last answer of the given kind after it.
    // 'P' stands in the cases refused when the file is announced, 'F' in those refused when its
    // data arrives.
    struct Case {
        const char* name;
        std::function<void(Receiver&, const std::string& outside)> act;
        std::uint16_t expected;
        char kind;
    };
    const std::vector<Case> cases = {
        {"dot-dot",
         [](Receiver& r, const std::string&) { r.announce(wide(r.dst() + "/../outside/evil"), L"../outside/evil", 4); },
         kyv::code(Reason::access_denied), 'P'},
        {"absolute",
         [](Receiver& r, const std::string& outside) {
             r.announce(wide(outside + "/evil"), wide(outside + "/evil"), 4);
         },
         kyv::code(Reason::access_denied), 'P'},
        {"link then file through it",
         [](Receiver& r, const std::string& outside) {
             // The link itself is accepted and made, although it points outside the destination.
             // What has to be refused is the next name, because the path to l/evil leads through
             // that link.
             auto link = r.announce("l", 0, [&](KyvdtrFile& f) {
                 f.is_link = true;
                 f.link_target = wide(outside);
             });
             r.confirm(link);
             r.chunk(link->file_seq, 0, "", true, true);
             ASSERT_TRUE(exists(r.at("l")));
             r.send("l/evil", "evil");
         },
         kyv::code(Reason::access_denied), 'P'},
        {"file accepted, then a link on its way, then its data",
         [](Receiver& r, const std::string& outside) {
             // When this file is announced there is no "l", so the name passes and the file is
             // accepted. The link is made only afterwards, which is why the path has to be checked
             // again when the data arrives and the refusal is an 'F' answer and not a 'P'.
             auto file = r.announce("l/evil", 4);
             r.confirm(file);
             ASSERT_EQ(file->state(), FileState::accepted);
             auto link = r.announce("l", 0, [&](KyvdtrFile& f) {
                 f.is_link = true;
                 f.link_target = wide(outside);
             });
             r.confirm(link);
             r.chunk(link->file_seq, 0, "", true, true);
             ASSERT_TRUE(exists(r.at("l")));
             r.chunk(file->file_seq, 0, "evil", true);
         },
         kyv::code(Reason::access_denied), 'F'},
        {"chunk for a refused file",
         [](Receiver& r, const std::string&) {
             write_file(r.at("keep"), "kept");
             // The run copies in update mode, and a source time of 1 is older than the file just
             // written, so the request is refused. The chunk is sent all the same, without a
             // confirm.
             auto file = r.announce("keep", 4, [](KyvdtrFile& f) { f.src_mtime = 1; });
             r.chunk(file->file_seq, 0, "evil", true);
         },
         kyv::code(Reason::unexpected_file), 'F'},
        {"wrong offset",
         [](Receiver& r, const std::string&) {
             auto file = r.announce("a", 8);
             r.confirm(file);
             // The file is accepted from its start, so its first chunk has to be at offset 0 and
             // 4096 is refused.
             r.chunk(file->file_seq, 4096, "evil", false);
         },
         kyv::code(Reason::unexpected_file), 'F'},
        {"unknown file", [](Receiver& r, const std::string&) { r.chunk(77, 0, "evil", true); },
         kyv::code(Reason::unexpected_file), 'F'},
        {"operation chunk for a regular file",
         [](Receiver& r, const std::string&) {
             auto file = r.announce("a", 4);
             r.confirm(file);
             ASSERT_EQ(file->state(), FileState::accepted);
             // The last argument marks the chunk as an operation, the form in which links and
             // directories are finished. A regular file takes data only, so this chunk must not
             // leave an empty "a" behind.
             r.chunk(file->file_seq, 0, "", true, true);
             EXPECT_FALSE(exists(r.at("a")));
         },
         kyv::code(Reason::unexpected_file), 'F'},
        {"data chunk for a directory",
         [](Receiver& r, const std::string&) {
             auto dir = r.announce("d", 0, [](KyvdtrFile& f) { f.is_dir = true; });
             r.confirm(dir);
             ASSERT_EQ(dir->state(), FileState::accepted);
             r.chunk(dir->file_seq, 0, "evil", true);
             EXPECT_FALSE(exists(r.at("d")));
         },
         kyv::code(Reason::unexpected_file), 'F'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Receiver r([](KyvdtrProperties& p) {
            p.options.copy_mode = kyv::CopyMode::update;
            p.options.fail_action = kyv::FailAction::skip;
        });
        const std::string outside = r.folder / "outside";
        ::mkdir(outside.c_str(), 0755);
        // A file known beforehand: the listing shows whether something was added or removed
        // outside, and the content whether this file was written over.
        write_file(outside + "/sentinel", "sentinel");
        c.act(r, outside);
        EXPECT_EQ(r.last_code(c.kind), c.expected);
        EXPECT_EQ(listing(outside), std::vector<std::string>{"sentinel"});
        EXPECT_EQ(read_file(outside + "/sentinel"), "sentinel");
        if (exists(r.at("keep"))) {
            EXPECT_EQ(read_file(r.at("keep")), "kept");
        }
    }
}

// A chunk that its file does not expect ends that file with one error answer and one "NG" record; what the sender
// still had in flight for it is dropped unanswered, and the end of the run does not report the file again.
TEST(ResponderTransfer, AFileRefusedByItsChunkEndsOnce) {
    struct Case {
        const char* name;
        std::function<void(KyvdtrFile&)> fill;
        std::uint64_t offset;
        bool operation;
    };
    const Case cases[] = {
        {"wrong offset", {}, 4096, false},
        {"operation chunk for a regular file", {}, 0, true},
        {"data chunk for a directory", [](KyvdtrFile& f) { f.is_dir = true; }, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Receiver r([](KyvdtrProperties& p) { p.options.fail_action = kyv::FailAction::skip; });
        auto file = r.announce("a", 8, c.fill);
        r.confirm(file);
        ASSERT_EQ(file->state(), FileState::accepted);
        // The first chunk breaks what the file expects and ends it. The second plays the data
        // already on its way, for instance 4096 and then 4100, and must bring neither an answer
        // nor a record.
        r.chunk(file->file_seq, c.offset, "evil", false, c.operation);
        r.chunk(file->file_seq, c.offset + 4, "more", true, c.operation);
        // The end of the run goes through the files still in the working map, so a refused file
        // left there would come out a second time, as unfinished.
        r.manager.begin_unload();
        r.manager.end_unload();
        std::vector<std::uint16_t> finals;
        for (const auto& a : r.port.answers) {
            if (a.kind == 'F' && a.seq == file->file_seq) finals.push_back(a.code);
        }
        EXPECT_EQ(finals, std::vector<std::uint16_t>{kyv::code(Reason::unexpected_file)});
        std::size_t failed = 0;
        for (const auto& line : r.records.lines) failed += line.starts_with(L"NG ") ? 1 : 0;
        EXPECT_EQ(failed, 1u);
        EXPECT_NE(r.manager.get_result(), kyv::code(Reason::unfinished_files));
        EXPECT_EQ(r.manager.working_map().size(), 0u);
    }
}

// A write-rate limit of 0 grants a byte a slice; a transfer told to stop does not wait for the rest.
TEST(ResponderTransfer, WriteRateWaitEndsOnAbort) {
    Receiver r([](KyvdtrProperties& p) { p.max_write_rate = 0; });
    KyvdtrFileWriter writer(wide(r.at("slow")), r.manager.writer_request().settings);
    // The abort is set before the write, so the test needs no second thread. Three bytes at one
    // byte a slice cannot go out at once, so _write must reach its wait, notice the abort and
    // throw.
    r.manager.abort(kyv::code(Reason::unfinished_files));
    const std::uint8_t data[] = {'a', 'b', 'c'};
    try {
        writer._write(data);
        ADD_FAILURE() << "the write went on after the abort";
    } catch (const kyv::KyvdException& e) {
        EXPECT_TRUE(e.is_aborted());
    }
}

// A file still in flight when the user interrupts the run is the interrupt's, not an unexpected end.
TEST(ResponderTransfer, FilesLeftByAnAbortEndTheTransferAsAborted) {
    Receiver r;
    auto file = r.announce("a", 8);
    r.confirm(file);
    // The file is accepted but no data has come, so it is still in the working map when the run is
    // unloaded. The reason given here must stand as the result and not be replaced by
    // unfinished_files.
    r.manager.abort(kyv::code(Reason::application_aborted));
    r.manager.begin_unload();
    r.manager.end_unload();
    EXPECT_EQ(r.manager.get_result(), kyv::code(Reason::application_aborted));
}

TEST(ResponderTransfer, FullDiskFailsTheFileAndKeepsTheOldContent) {
    Receiver r([](KyvdtrProperties& p) {
        p.als.enabled = true;
        p.options.fail_action = kyv::FailAction::skip;
    });
    write_file(r.at("a"), "old content");
    auto file = r.announce("a", 9);
    r.confirm(file);
    {
        // The fault lives in this block only, so it meets the write of the data chunk and is gone
        // before the checks read the files.
        pf::ScopedFault full(pf::Call::write, ENOSPC, 1);
        r.chunk(file->file_seq, 0, "new bytes", false);
    }
    EXPECT_EQ(read_file(r.at("a")), "old content");
    EXPECT_EQ(listing(r.dst()), std::vector<std::string>{"a"});
    EXPECT_TRUE(has_line(r.records, L"NG "));
    EXPECT_EQ(r.port.answers.back().kind, 'F');
    EXPECT_NE(r.port.answers.back().code & 0x8000, 0);
}

// The temporary file replaces the destination in one rename: when that rename fails, the old file is still there.
TEST(ResponderTransfer, FailedRenameKeepsTheOldFile) {
    Receiver r([](KyvdtrProperties& p) {
        p.als.enabled = true;
        p.options.fail_action = kyv::FailAction::skip;
    });
    write_file(r.at("a"), "old content");
    auto file = r.announce("a", 3);
    r.confirm(file);
    // The data goes into the temporary file and the rename comes with the end chunk, so the fault
    // is set around that chunk alone. The temporary copy must go too, as the listing shows.
    r.chunk(file->file_seq, 0, "new", false);
    {
        pf::ScopedFault refused(pf::Call::rename, EIO, 1);
        r.chunk(file->file_seq, 3, "", true);
    }
    EXPECT_EQ(r.last_code('F'), kyv::code(Reason::temp_file_not_placed));
    EXPECT_EQ(read_file(r.at("a")), "old content");
    EXPECT_EQ(listing(r.dst()), std::vector<std::string>{"a"});
}

TEST(ResponderTransfer, CopyOntoItselfFailsWithoutTruncating) {
    // Both ways of writing are tried: without a temporary file, opening the destination for
    // writing could empty the very file being read.
    for (bool als : {false, true}) {
        SCOPED_TRACE(als);
        Receiver r([&](KyvdtrProperties& p) {
            p.als.enabled = als;
            p.options.fail_action = kyv::FailAction::skip;
        });
        write_file(r.at("a"), "source bytes");
        // The mark stands for the sending half that is reading the file, and it lasts until the
        // end of the loop's pass, so over the whole send.
        kyv::driver::transfer::KyvdtOpenSources::Mark reading(wide(r.at("a")));
        r.send("a", "source bytes");
        ASSERT_FALSE(r.port.answers.empty());
        const auto first_final =
            std::find_if(r.port.answers.begin(), r.port.answers.end(), [](const Answer& a) { return a.kind == 'F'; });
        ASSERT_NE(first_final, r.port.answers.end());
        EXPECT_EQ(first_final->code, kyv::code(Reason::same_file));
        EXPECT_EQ(read_file(r.at("a")), "source bytes");
    }
}

// Resuming in place keeps the head of the file, so the backup is a copy; like a renamed file, it replaces an older
// backup of its name.
TEST(ResponderTransfer, ResumedFileWithBackupKeepsItsHead) {
    struct Case {
        const char* name;
        std::function<void(KyvdtrProperties&)> configure;
        const char* older_backup;  // where an older backup lies, or null
    };
    const Case cases[] = {
        {"renaming", [](KyvdtrProperties& p) { p.options.overwrite_mode = kyv::OverwriteMode::rename; }, nullptr},
        {"compatible suffix",
         [](KyvdtrProperties& p) {
             p.options.varsk_compatible = true;
             p.options.write.backup = true;
         },
         "a~"},
        {"compatible directory",
         [](KyvdtrProperties& p) {
             p.options.varsk_compatible = true;
             p.options.write.backup = true;
             p.options.write.backup_dir = L"bk";
         },
         "bk/a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Receiver r([&](KyvdtrProperties& p) {
            p.options.resuming = true;
            c.configure(p);
        });
        write_file(r.at("a"), "0123456789");
        if (c.older_backup != nullptr) {
            if (std::string(c.older_backup).starts_with("bk/")) ::mkdir(r.at("bk").c_str(), 0755);
            write_file(r.at(c.older_backup), "older");
        }
        // The 10 bytes on disk can be the head of the 20 announced, so the answer confirms the
        // resume with position 10. The data then starts at offset 10 and ends at 10 + 10 = 20.
        auto file = r.announce("a", 20, [](KyvdtrFile& f) { f.resume_request = true; });
        EXPECT_EQ(r.last_code('P'), kyv::code(Reason::resume_confirmed));
        EXPECT_EQ(r.port.answers.back().position, 10);
        r.confirm(file);
        EXPECT_EQ(r.last_code('C'), kyv::code(Reason::resume_data_follows));
        r.chunk(file->file_seq, 10, "ABCDEFGHIJ", false);
        r.chunk(file->file_seq, 20, "", true);
        EXPECT_EQ(read_file(r.at("a")), "0123456789ABCDEFGHIJ");
        std::string backup;
        if (c.older_backup != nullptr) {
            backup = r.at(c.older_backup);
        } else {
            // The renamed backup's name is not fixed, so it is found as the one entry beside "a".
            // The size is asserted first, since names[1] is read.
            const auto names = listing(r.dst());
            ASSERT_EQ(names.size(), 2u);
            backup = r.at(names[0] == "a" ? names[1] : names[0]);
        }
        EXPECT_EQ(read_file(backup), "0123456789");
        if (c.older_backup != nullptr) {
            // Nothing is left beside either of them.
            const std::string top = std::string(c.older_backup).substr(0, std::string(c.older_backup).find('/'));
            // For "a~" find gives npos and substr returns the whole name; for "bk/a" top is "bk".
            // One entry beside "a" is therefore expected in both cases.
            EXPECT_EQ(listing(r.dst()), (std::vector<std::string>{"a", top}));
            EXPECT_EQ(listing(r.at("bk")).size(), top == "bk" ? 1u : 0u);
        }
    }
}

// The run's backup directory is named only when a backup by moving is made: a time-stamped name may wait for a
// fresh second, which a run that replaces nothing does not wait for.
TEST(ResponderTransfer, BackupDirectoryIsNamedOnlyWhenABackupIsMovedIntoIt) {
    struct Case {
        const char* name;
        std::function<void(KyvdtrProperties&)> configure;
        // Length of the expected directory name, 0 where none may be set. The length is compared
        // and not the text because the moving case names its directory by the time.
        std::size_t length;
    };
    const Case cases[] = {
        {"compatible mode without backups", [](KyvdtrProperties& p) { p.options.varsk_compatible = true; }, 0},
        {"renaming backups", [](KyvdtrProperties& p) { p.options.overwrite_mode = kyv::OverwriteMode::rename; }, 0},
        {"moving backups", [](KyvdtrProperties& p) { p.options.overwrite_mode = kyv::OverwriteMode::move; }, 15},
        {"compatible backups into a directory",
         [](KyvdtrProperties& p) {
             p.options.varsk_compatible = true;
             p.options.write.backup = true;
             p.options.write.backup_dir = L"bk";
         },
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Receiver r(c.configure);
        // This file replaces nothing, so no directory may be named yet, not even in the cases that
        // move backups.
        EXPECT_EQ(r.send("new", "new")->backup_dir, L"");
        write_file(r.at("old"), "old content");
        auto replaced = r.send("old", "new");
        EXPECT_EQ(replaced->state(), FileState::completed);
        EXPECT_EQ(replaced->backup_dir.size(), c.length);
        if (c.length > 0) {
            EXPECT_EQ(read_file(r.at(ivra::text::to_utf8(replaced->backup_dir) + "/old")), "old content");
        }
    }
}

TEST(ResponderTransfer, DestinationLongerThanSourceIsSentWhole) {
    Receiver r([](KyvdtrProperties& p) { p.options.resuming = true; });
    // The destination has 10 bytes and the source only 5, so resuming at 10 would start past the
    // source's end. The request is accepted with plain 0 and offset 0, which means a copy from the
    // beginning.
    write_file(r.at("a"), "0123456789");
    auto file = r.announce("a", 5, [](KyvdtrFile& f) { f.resume_request = true; });
    EXPECT_EQ(r.last_code('P'), 0);
    EXPECT_EQ(file->resume_offset, 0);
}

TEST(ResponderTransfer, FinalSizeThatDiffersFromTheDataDiscardsThePartialCopy) {
    Receiver r([](KyvdtrProperties& p) {
        p.als.enabled = true;
        p.als.keep_on_abort = true;
        p.options.fail_action = kyv::FailAction::skip;
    });
    write_file(r.at("a"), "old");
    auto file = r.announce("a", 100);
    r.confirm(file);
    r.chunk(file->file_seq, 0, "new data", false);
    // The end chunk is at the right offset, 8, but gives a final size of 100. keep_on_abort is on
    // and would keep an interrupted copy; one whose size contradicts its end must be dropped
    // instead.
    r.chunk(file->file_seq, 8, "", true, false, 100);
    EXPECT_EQ(r.last_code('F'), kyv::code(Reason::unexpected_file));
    r.writer.step();  // the next file's first step drops the failed one
    EXPECT_EQ(read_file(r.at("a")), "old");
    EXPECT_EQ(listing(r.dst()), std::vector<std::string>{"a"});
}

// Two sessions may write the same destination, the first one cut off and ending only after the second began. Its
// unfinished copy stays in the partial directory only while the destination is still the one it began over, and a
// file placed whole outdates the partial copy: in whichever order the two end, nothing partial is left.
TEST(ResponderTransfer, AnInterruptedWriterEndingAfterANewerOneLeavesNoPartialCopy) {
    const auto bytes = [](const std::string& text) {
        return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    };
    // Without a partial directory an unfinished copy is kept over the destination, and must not be laid over the
    // newer file.
    for (const std::wstring part_dir : {L".kyv-partial", L""})
        for (const bool newer_ends_first : {true, false}) {
            SCOPED_TRACE(std::string(part_dir.empty() ? "over the destination" : "in a partial directory") +
                         (newer_ends_first ? ", the newer writer ends first" : ", the cut one ends first"));
            Receiver r([&](KyvdtrProperties& p) {
                p.als.enabled = true;
                p.als.keep_on_abort = true;
                p.als.part_dir = part_dir;
            });
            write_file(r.at("a"), "old content");
            const auto settings = r.manager.writer_request().settings;
            // Both writers begin over "old content" before either of them ends. This one is held
            // by a pointer so that its end, without _close or set_completed, can be placed before
            // or after the other's by reset.
            auto cut = std::make_unique<KyvdtrFileWriter>(wide(r.at("a")), settings);
            cut->_write(bytes("half"));
            KyvdtrFileWriter newer(wide(r.at("a")), settings);
            newer._write(bytes("new content"));
            // The orderly end of a writer: the data is closed, the copy marked completed and then
            // its temporary file dealt with. What sets it apart from cut is that cut is destroyed
            // without these calls.
            const auto place_newer = [&] {
                newer._close();
                newer.set_completed();
                newer.remove_temp_file(true, false);
            };
            if (newer_ends_first) place_newer();
            cut.reset();
            if (!newer_ends_first) place_newer();
            EXPECT_EQ(read_file(r.at("a")), "new content");
            // Only "a" may remain, so the partial directory has to be gone too and not merely
            // empty.
            EXPECT_EQ(listing(r.dst()), std::vector<std::string>{"a"});
        }
    // Alone, an interrupted writer keeps its copy for the next run to take up.
    Receiver r([](KyvdtrProperties& p) {
        p.als.enabled = true;
        p.als.keep_on_abort = true;
        p.als.part_dir = L".kyv-partial";
    });
    write_file(r.at("a"), "old content");
    // The writer is a temporary and is destroyed at the end of this statement, which is the
    // interruption. With the destination unchanged its four bytes are kept under part_dir.
    KyvdtrFileWriter(wide(r.at("a")), r.manager.writer_request().settings)._write(bytes("half"));
    EXPECT_EQ(read_file(r.at("a")), "old content");
    EXPECT_EQ(read_file(r.at(".kyv-partial/a")), "half");
}

TEST(ResponderTransfer, DirectoryModeArrivesAtItsClosingRecordAndEntriesStillFitIn) {
    Receiver r([](KyvdtrProperties& p) { p.options.preserve_permission = true; });
    auto pending = KyvdtrDirectory::create_inst(wide(r.dst()), L"d");
    // The directory does not exist yet; its attributes are put aside for when the file below makes
    // it. Mode 0500 gives the owner no write permission, so applying it at that point would keep
    // an ordinary user from creating d/x.
    pending->attr_type = 0x80;
    pending->attr_bytes = mode_record(040500);
    r.manager.directory_modifier().put(std::move(pending));
    r.send("d/x", "inside");
    EXPECT_EQ(read_file(r.at("d/x")), "inside");
    auto exit = r.announce(wide(r.at("d")), L"d", 0, [](KyvdtrFile& f) {
        f.is_dir = true;
        f.recv_attr_type = 0x80;
        f.recv_attr_bytes = mode_record(040500);
    });
    // The closing record for the directory. Its contents are done by now, so the mode from the
    // peer can be applied without shutting out a file.
    exit->dir_exit = true;
    r.confirm(exit);
    r.chunk(exit->file_seq, 0, "", true, true);
    // An ordinary user cannot remove entries from a directory of mode 0500, so the chmod below
    // gives the write permission back once the mode has been checked.
    EXPECT_EQ(mode_of(r.at("d")), 0500u);
    ::chmod(r.at("d").c_str(), 0700);
}

// A directory made on the way to a file whose attributes cannot be applied keeps what it has: the file lands.
TEST(ResponderTransfer, AFolderWhoseAttributesFailStillTakesItsFile) {
    Receiver r([](KyvdtrProperties& p) { p.options.preserve_permission = true; });
    ivra::AttributeFields fields;
    fields.mode = 040750;
    // The time is here so that applying the attributes needs utimens, the call made to fail below.
    fields.mtime = ivra::FileTime{1583280000, 0};
    auto pending = KyvdtrDirectory::create_inst(wide(r.dst()), L"d");
    pending->attr_type = ivra::attr::posix_type;
    pending->attr_bytes = ivra::IvraFileAttributes(fields).to_bytes();
    r.manager.directory_modifier().put(std::move(pending));
    {
        pf::ScopedFault failed(pf::Call::utimens, EIO);
        auto file = r.send("d/x", "inside");
        EXPECT_EQ(file->state(), FileState::completed);
    }
    EXPECT_EQ(read_file(r.at("d/x")), "inside");
    EXPECT_EQ(r.manager.get_abort_status(), 0);
}

// In the compatible mode without empty directories, a directory made on entering and still empty on leaving goes
// again; one that was there stays. Leaving a directory whose entering left no result (it was refused) takes
// nothing from the enclosing directory's result.
TEST(ResponderTransfer, EmptyDirectoryMadeOnEnteringIsRemovedOnLeaving) {
    Receiver r([](KyvdtrProperties& p) {
        p.options.varsk_compatible = true;
        p.options.selection.no_copy_empty_dir = true;
    });
    ::mkdir(r.at("kept").c_str(), 0755);
    // Sends one record for a directory, either its entering or its leaving, and takes it through
    // to completed. An ASSERT that fails in here ends only the lambda and not the test, so
    // relative is printed to tell which record it was.
    auto dir_record = [&](const std::string& relative, bool enter) {
        auto file = r.announce(relative, 0, [&](KyvdtrFile& f) {
            f.is_dir = true;
            f.dir_enter = enter;
            f.dir_exit = !enter;
        });
        r.confirm(file);
        ASSERT_EQ(file->state(), FileState::accepted) << relative;
        r.chunk(file->file_seq, 0, "", true, true);
        EXPECT_EQ(file->state(), FileState::completed) << relative;
    };
    dir_record("made", true);
    EXPECT_TRUE(exists(r.at("made")));
    // This directory is left without having been entered, so there is no result for it. Were the
    // result of "made" used up here instead, the leaving of "made" below would not know that the
    // directory is new and would let it stay.
    dir_record("made/refused", false);
    EXPECT_TRUE(exists(r.at("made")));
    dir_record("made", false);
    EXPECT_FALSE(exists(r.at("made")));
    dir_record("kept", true);
    dir_record("kept", false);
    EXPECT_TRUE(exists(r.at("kept")));
}

TEST(ResponderTransfer, WritersReasonSurvivesWhenTheDataEndComesSecond) {
    Receiver r;
    auto file = r.manager.register_file(wide(r.at("d")), L"d", 5, 0, 0, false, false);
    file->is_dir = true;
    // The writer ends first, with a reason of its own; the end of the data then comes without one.
    // The file is completed only by the second notice, and its record must still show the writer's
    // code, 2C0E, and not 0000.
    r.manager.notify_write_finished(file, kyv::code(Reason::already_exists));
    r.manager.notify_file_fin_received(file);
    EXPECT_EQ(file->state(), FileState::completed);
    EXPECT_TRUE(has_line(r.records, L"OK 2C0E FT 00000005"));
}

// The receiving side itemizes what it received with the verb "recv"; the in-process half of a local copy shows
// nothing, as its sending half shows the copy.
TEST(ResponderRecords, ReceivedFilesAreItemizedUnlessInProcess) {
    using Logger = kyv::driver::transfer::log::KyvdTransferVarskCompatibleLogger;
    for (bool in_process : {false, true}) {
        SCOPED_TRACE(in_process);
        kyv::driver::transfer::CaptureConsole console;
        Logger::Settings settings;
        settings.info_mask = Logger::parse_info_flags(0, L"name");
        // The logger is reached through static calls and shared by the process, so it is created
        // for one pass and destroyed after it. The Receiver sits in an inner block and is gone by
        // then.
        ASSERT_TRUE(Logger::create(settings));
        {
            Receiver r([&](KyvdtrProperties& p) {
                p.options.varsk_compatible = true;
                p.options.compatible.out_format = L"%o %i %n %l";
                p.in_process = in_process;
            });
            r.send("a\x1b", "hello");
        }
        Logger::destroy();
        std::vector<std::wstring> lines;
        for (const auto& e : console.entries) lines.push_back(e.text);
        if (in_process) {
            EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
        } else {
            // The four parts follow the format: the verb, the change digits, the name and the
            // length. "hello" has 5 bytes, and the escape character in the name comes out as "?".
            EXPECT_EQ(lines, std::vector<std::wstring>{L"recv <f+++++++++ a? 5"});
        }
    }
}

TEST(ResponderRecords, ControlCharactersInNamesAreReplaced) {
    Receiver r;
    // A newline written as it is would split one record into two lines, the second of them chosen
    // by the sender. Both control characters become "?", so a, newline, b, escape is shown as
    // a?b?.
    r.send("a\nb\x1b", "x");
    EXPECT_TRUE(has_line(r.records, L"OK 0000 FT 00000001 " + wide(r.at("a?b?"))));
}

TEST(ResponderRecords, EndCheckListsAThousandUnfinishedFilesAndCountsTheRest) {
    Receiver r;
    for (std::uint32_t i = 1; i <= 1500; ++i) {
        auto f = r.manager.register_file(wide(r.at("f" + std::to_string(i))), L"f", i, 0, 1, false, false);
        f->set_state_merged(FileState::accepted);
    }
    const auto reason = r.manager.working_map().end_check(0, r.manager.output_listener());
    EXPECT_EQ(reason, kyv::code(Reason::unfinished_files));
    std::size_t sw = 0;
    // Counts the lines for single files only: their numbers are padded with zeros, so up to 1500
    // they begin with 0, while the line for the omitted 1500 - 1000 files begins with 500.
    for (const auto& l : r.records.lines) sw += l.starts_with(L"SW ---- FT 0") ? 1 : 0;
    EXPECT_EQ(sw, 1000u);
    EXPECT_TRUE(has_line(r.records, L"SW ---- FT 500 FILES OMITTED"));
}

TEST(ResponderRecords, SyncFileLineRoundTrips) {
    KyvdtrSyncFile file(L"p", 0x80000001, L"r");
    file.set_state_and_status_locked(18, 0x2C0C);
    EXPECT_EQ(file.record_bytes().size(), 14u);
    std::stringstream list;
    file.export_to(list);
    // The line is 20 bytes of content and then CR LF, which the next check finds at offset 20.
    EXPECT_EQ(list.str().size(), 22u);
    EXPECT_EQ(list.str().substr(20), "\r\n");
    auto back = KyvdtrSyncFile::create_inst_by_import(list);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->sync_seq, 0x80000001u);
    EXPECT_EQ(back->get_op_state(), 18);
    EXPECT_EQ(back->get_op_status(), 0x2C0C);
    EXPECT_EQ(back->path(), L"p");
    EXPECT_EQ(back->relative_path, L"r");
    EXPECT_EQ(KyvdtrSyncFile::create_inst_by_import(list), nullptr);
}

TEST(ResponderRecords, StateMergeCompletesOnceInEitherOrder) {
    // The end of the data and the end of the writing are reported separately and may come in
    // either order. A late transferring must not undo the one that came first, and the second of
    // the two, whichever it is, gives completed.
    for (auto [first, second] : {std::pair{FileState::data_end_received, FileState::writing_finished},
                                 std::pair{FileState::writing_finished, FileState::data_end_received}}) {
        KyvdtrFile file(L"/x", L"x", 1, 1, 0, false, false);
        file.set_state_merged(first);
        EXPECT_EQ(file.set_state_merged(FileState::transferring), first);
        EXPECT_EQ(file.set_state_merged(second), FileState::completed);
    }
}

}  // namespace
}  // namespace kyv_test

namespace kyv_test {
namespace {

// Hashes with a manager of its own, so nothing of the tested run is touched. The buffer of 64
// bytes has more room than the 32 that SHA-256 needs; digest returns the length it wrote and the
// result is cut to that.
ivra::Bytes sha256_of(const std::string& data) {
    KyvdtrManager manager;
    manager.setup_hash_manager(L"SHA256");
    auto hash = manager.new_hash_wrapper(0);
    hash->update(ivra::ByteView(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    ivra::Bytes out(64);
    out.resize(hash->digest(out));
    return out;
}

// Plays the arrival of the peer's digest. The copy has no bounds check, so digest.bytes must have
// room for the given bytes; length tells how many of them count.
void set_digest(Digest& digest, const ivra::Bytes& bytes, std::uint8_t method) {
    std::copy(bytes.begin(), bytes.end(), digest.bytes.begin());
    digest.length = bytes.size();
    digest.algorithm = method;
}

TEST(ResponderDigests, StrictDifferenceComparesDigestsBeforeSkipping) {
    for (const char* source : {"same text", "diff text"}) {
        SCOPED_TRACE(source);
        Receiver r([](KyvdtrProperties& p) { p.options.copy_mode = kyv::CopyMode::diff_strict; });
        write_file(r.at("a"), "same text");
        struct stat st {};
        ::stat(r.at("a").c_str(), &st);
        // A partial directory is set, but nothing is resumed: the destination itself is compared.
        auto file = r.announce("a", 9, [&](KyvdtrFile& f) {
            // Size and time are made equal, both texts being 9 bytes long, so only the digests can
            // tell the files apart.
            f.src_mtime = st.st_mtime;
            f.set_partial_path(L".partial");
        });
        ASSERT_TRUE(file->partial_file);
        EXPECT_EQ(r.last_code('P'), kyv::code(Reason::accepted_compare_digests));
        auto work = r.responder.poll_digest_request();
        ASSERT_EQ(work, file);
        // The digest calculator's work is done by hand: the destination is hashed and handed back
        // by digest_done. The sender's digest is given the algorithm of dst_digest, as digests of
        // different algorithms could not be compared. The answer is checked only after the step
        // that follows both.
        r.digest.calculate(*work);
        set_digest(file->src_digest, sha256_of(source), file->dst_digest.algorithm);
        r.responder.hand_over_to_confirming(file);  // the sender's digest arrives first
        r.responder.digest_done(work);
        r.responder.step();
        EXPECT_EQ(r.last_code('C'), std::string(source) == "same text" ? kyv::code(Reason::skipped_identical) : 0);
    }
}

// The peer's last request can be on its way to a digest while every queue is empty: the calculator ends only
// after the file responder has, or that file would wait for its digest for ever.
TEST(ResponderDigests, TheCalculatorWaitsForTheLastRequestBeingAnswered) {
    using namespace std::chrono_literals;
    Receiver r([](KyvdtrProperties& p) { p.options.copy_mode = kyv::CopyMode::diff_strict; });
    write_file(r.at("a"), "same text");
    struct stat st {};
    ::stat(r.at("a").c_str(), &st);
    // From here on no request is to come and nothing is queued, yet the file is announced only
    // further down. The poll must therefore block for as long as the file responder has not
    // finished; a timeout is the wanted result.
    r.responder.set_no_further_requests();
    auto polled = std::async(std::launch::async, [&] { return r.responder.poll_digest_request(); });
    EXPECT_EQ(polled.wait_for(100ms), std::future_status::timeout);
    auto file = r.announce("a", 9, [&](KyvdtrFile& f) { f.src_mtime = st.st_mtime; });
    EXPECT_EQ(r.last_code('P'), kyv::code(Reason::accepted_compare_digests));
    // If the poll hangs, the abort is there to release it, so that get below returns and the test
    // fails instead of standing still.
    if (polled.wait_for(10s) != std::future_status::ready) r.manager.abort(kyv::code(Reason::internal_failure));
    auto work = polled.get();
    ASSERT_TRUE(work == file) << "the request's digest was not handed out";
    r.digest.calculate(*work);
    set_digest(file->src_digest, sha256_of("same text"), file->dst_digest.algorithm);
    r.responder.hand_over_to_confirming(file);
    r.responder.digest_done(work);
    r.responder.step();
    EXPECT_EQ(r.last_code('C'), kyv::code(Reason::skipped_identical));
    EXPECT_EQ(r.responder.step(), 127);  // nothing is left: the file responder finishes
    auto last = std::async(std::launch::async, [&] { return r.responder.poll_digest_request(); });
    if (last.wait_for(10s) != std::future_status::ready) r.manager.abort(kyv::code(Reason::internal_failure));
    EXPECT_TRUE(last.get() == nullptr);
    EXPECT_EQ(r.manager.get_abort_status(), 0);
}

TEST(ResponderDigests, DamagedCopyNeverReplacesTheDestinationEvenWhenPartialFilesAreKept) {
    Receiver r([](KyvdtrProperties& p) {
        p.options.selection.verify_payload = true;
        p.secure_session = true;
        p.als.enabled = true;
        p.als.keep_on_abort = true;
        p.options.fail_action = kyv::FailAction::skip;
    });
    write_file(r.at("a"), "old");
    auto file = r.announce("a", 8);
    r.confirm(file);
    r.chunk(file->file_seq, 0, "new data", false);
    auto last = std::make_unique<KyvdtrDataChunk>();
    last->file_seq = file->file_seq;
    last->offset = 8;
    last->set_final(8);
    // The final size of 8 matches the data, but the file digest is that of another text. Though
    // keep_on_abort is set, a copy known to be damaged must not be kept.
    const auto wrong = sha256_of("other");
    std::uint8_t method = 0;
    // Called only for the method number, which the end chunk has to name beside the digest; the
    // hash itself is discarded.
    r.manager.new_hash_wrapper(0, &method);
    last->set_file_digest(method, wrong);
    r.receiver.notify_dchunk(std::move(last));
    r.writer.step();
    EXPECT_EQ(r.last_code('F'), kyv::code(Reason::digest_mismatch));
    EXPECT_EQ(read_file(r.at("a")), "old");
    EXPECT_EQ(listing(r.dst()), std::vector<std::string>{"a"});
}

// With SKIP a failed file gets one error answer: what the sender still had in flight for it is dropped unanswered,
// and the next file arrives.
TEST(ResponderDigests, ChunksOfAFailedFileAreDroppedAfterItsOneErrorAnswer) {
    Receiver r([](KyvdtrProperties& p) {
        p.options.selection.verify_payload = true;
        p.options.fail_action = kyv::FailAction::skip;
    });
    auto bad = r.announce("a", 8);
    r.confirm(bad);
    r.chunk(bad->file_seq, 0, "no d", false);  // carries no chunk digest
    r.chunk(bad->file_seq, 4, "gest", false);
    r.chunk(bad->file_seq, 8, "", true);
    auto next = r.announce("b", 0);
    r.confirm(next);
    // The empty second file gets an end chunk built by hand, because with verify_payload on it has
    // to carry a digest, here that of no data.
    auto last = std::make_unique<KyvdtrDataChunk>();
    last->file_seq = next->file_seq;
    last->set_final(0);
    std::uint8_t method = 0;
    r.manager.new_hash_wrapper(0, &method);
    last->set_file_digest(method, sha256_of(""));
    r.receiver.notify_dchunk(std::move(last));
    r.writer.step();
    std::vector<std::uint16_t> finals;
    for (const auto& a : r.port.answers) {
        if (a.kind == 'F' && a.seq == bad->file_seq) finals.push_back(a.code);
    }
    EXPECT_EQ(finals, std::vector<std::uint16_t>{kyv::code(Reason::digest_mismatch)});
    EXPECT_EQ(r.last_code('F'), 0);
    EXPECT_EQ(next->state(), FileState::completed);
    EXPECT_FALSE(exists(r.at("a")));
    EXPECT_EQ(r.manager.working_map().size(), 0u);
}

// The session hears the header range at set-up (and an empty content range: this side sends no data) and the
// header size after the answer that applies it; that size is the byte limit of an answer message.
TEST(ResponderModules, TheFileResponderTellsTheSessionTheHeaderSizeItApplies) {
    Receiver r([](KyvdtrProperties& p) {
        p.block_sizes.initial_header = 51200;
        p.block_sizes.max_header = 102400;
    });
    using Note = RecordingPort::UnitSizeNote;
    // An 'R' note gives a range for a kind of unit, 1 for headers and 2 for content; a 'U' note
    // further down gives a size in use.
    EXPECT_EQ(r.port.unit_sizes, (std::vector<Note>{{'R', 1, 51200, 102400}, {'R', 2, 0, 0}}));
    EXPECT_EQ(r.port.response_bytes, 51200u);
    r.send("a", "x");
    r.responder.notify_block_size(51200);  // the same size: only logged
    r.responder.notify_block_size(76800);
    r.send("b", "y");
    // Two 'U' notes are expected and no more: 51200 from the first file, with nothing added when
    // the same size is notified again, and 76800 from the second.
    EXPECT_EQ(r.port.unit_sizes,
              (std::vector<Note>{{'R', 1, 51200, 102400}, {'R', 2, 0, 0}, {'U', 1, 51200, 0}, {'U', 1, 76800, 0}}));
    EXPECT_EQ(r.port.response_bytes, 76800u);
}

TEST(ResponderModules, ThreadsFinishOnceThePeerHasNoMoreAndCloseTheAdapter) {
    Receiver r;
    r.responder.start();
    r.writer.start();
    auto file = r.manager.register_file(ivra::text::from_utf8(r.at("t")), L"t", 1, 0, 3, false, false);
    file->not_loaded = false;
    r.responder.offer_pre_confirm(file, 0);
    r.responder.offer_confirm(file);
    while (file->state() != FileState::accepted) std::this_thread::yield();
    auto c = std::make_unique<KyvdtrDataChunk>();
    // The chunk holds a pointer and the writer's thread reads through it later, so the bytes are
    // static and outlive both.
    static const std::string data = "abc";
    c->file_seq = 1;
    c->content = reinterpret_cast<const std::uint8_t*>(data.data());
    c->length = 3;
    c->set_final(3);
    r.receiver.notify_dchunk(std::move(c));
    // Both sides have to be told: the receiver that no more chunks come and the responder that no
    // more requests do. Without that the threads would go on waiting and the joins below would not
    // return.
    r.receiver.notify_fin();
    r.responder.set_no_further_requests();
    r.writer.join();
    r.responder.join();
    EXPECT_EQ(read_file(r.at("t")), "abc");
    EXPECT_EQ(r.writer.state().get(), kyv::KyvdModuleState::state_3);
    EXPECT_EQ(r.responder.state().get(), kyv::KyvdModuleState::state_3);
    EXPECT_TRUE(r.port.closed);
    EXPECT_EQ(r.manager.counters().completed_files, 1u);
}

}  // namespace
}  // namespace kyv_test

namespace kyv_test {
namespace {

TEST(ResponderTransfer, TemporaryFileOnAnotherFileSystemIsCopiedBesideThenRenamed) {
    Receiver r([](KyvdtrProperties& p) { p.als.enabled = true; });
    write_file(r.at("a"), "old content");
    auto file = r.announce("a", 3);
    r.confirm(file);
    r.chunk(file->file_seq, 0, "new", false);
    {
        // EXDEV is what rename gives across file systems. Only the first rename fails, so the copy
        // made beside the destination can still be renamed into place.
        ivra::platform::ScopedFault other_device(ivra::platform::Call::rename, EXDEV, 1);
        r.chunk(file->file_seq, 3, "", true);
    }
    EXPECT_EQ(r.last_code('F'), 0);
    EXPECT_EQ(read_file(r.at("a")), "new");
    EXPECT_EQ(listing(r.dst()), std::vector<std::string>{"a"});
}

// A random temporary name is not looked for before its exclusive creation: a taken one is drawn again, and a name
// that is not random is never replaced.
TEST(ResponderTransfer, TakenRandomTemporaryNameIsDrawnAgain) {
    for (const bool random : {true, false}) {
        SCOPED_TRACE(random);
        Receiver r([&](KyvdtrProperties& p) {
            p.als.enabled = true;
            // With RAND a part of the temporary name is drawn, so another can be tried when it is
            // taken. With "." the name is fixed, and the same collision has to fail the file.
            p.als.prefix = random ? L"RAND" : L".";
            p.als.suffix = L"NONE";
        });
        auto file = r.announce("a", 3);
        r.confirm(file);
        {
            // The open that creates the temporary file comes with the first data chunk, so one
            // EEXIST there looks like a name already taken.
            ivra::platform::ScopedFault taken(ivra::platform::Call::open, EEXIST, 1);
            r.chunk(file->file_seq, 0, "new", false);
        }
        r.chunk(file->file_seq, 3, "", true);
        if (random) {
            EXPECT_EQ(r.last_code('F'), 0);
            EXPECT_EQ(read_file(r.at("a")), "new");
        } else {
            EXPECT_TRUE(std::any_of(r.port.answers.begin(), r.port.answers.end(), [](const Answer& a) {
                return a.kind == 'F' && a.code == kyv::code(Reason::temp_file_conflict);
            }));
        }
        EXPECT_EQ(listing(r.dst()), random ? std::vector<std::string>{"a"} : std::vector<std::string>{});
    }
}

// A temporary name's random part: the length asked for, letters and digits only, no character twice in a row, and
// a new draw each time; a length of 0 is refused.
TEST(ResponderTransfer, RandomTextIsOfLettersAndDigitsWithNoCharacterTwiceInARow) {
    using kyv::driver::transfer::responder::KyvdtrFileWriter;
    const std::wstring alphabet = L"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::set<std::wstring> drawn;
    std::set<wchar_t> seen;
    // 200 draws of 40 give 8000 characters, so it is practically out of the question that one of
    // the 62 is missing by chance, or that two texts are equal.
    for (int i = 0; i < 200; ++i) {
        const std::wstring text = KyvdtrFileWriter::random_string(40);
        ASSERT_EQ(text.size(), 40U);
        for (std::size_t k = 0; k < text.size(); ++k) {
            ASSERT_NE(alphabet.find(text[k]), std::wstring::npos) << k;
            if (k > 0) {
                ASSERT_NE(text[k], text[k - 1]) << k;
            }
            seen.insert(text[k]);
        }
        drawn.insert(text);
    }
    EXPECT_EQ(drawn.size(), 200U);
    EXPECT_EQ(seen.size(), alphabet.size());
    EXPECT_THROW(KyvdtrFileWriter::random_string(0), ivra::IvraIllegalArgumentException);
}

// The directory that the last file went into is not looked at again for the next one; when it has gone meanwhile it
// is made again.
TEST(ResponderTransfer, DirectoryRemovedBetweenTwoFilesIsMadeAgain) {
    for (const bool als : {true, false}) {
        SCOPED_TRACE(als);
        Receiver r([&](KyvdtrProperties& p) { p.als.enabled = als; });
        r.send("d/x", "one");
        // rmdir takes only an empty directory, so the file is moved out first. What the writer
        // remembers of d is now out of date.
        ASSERT_EQ(::rename(r.at("d/x").c_str(), r.at("x").c_str()), 0);
        ASSERT_EQ(::rmdir(r.at("d").c_str()), 0);
        r.send("d/y", "two");
        EXPECT_EQ(r.last_code('F'), 0);
        EXPECT_EQ(read_file(r.at("d/y")), "two");
    }
}

// The look that answers a request is carried to the next answer and to the writer, but not past what the run
// itself did to the entry meanwhile: here a first record of the same name written between the two answers.
TEST(ResponderTransfer, ALookCarriedBetweenAnswersSeesWhatTheRunWroteMeanwhile) {
    struct Case {
        const char* name;
        std::function<void(KyvdtrProperties&)> configure;
        std::function<void(KyvdtrFile&)> first;
        std::function<void(Receiver&, const KyvdtrFilePtr& second)> check;
    };
    const std::vector<Case> cases = {
        {"update mode: the copy written meanwhile is not older",
         [](KyvdtrProperties& p) { p.options.copy_mode = kyv::CopyMode::update; },
         {},
         [](Receiver& r, const KyvdtrFilePtr& second) {
             r.confirm(second);
             // With the earlier look the destination would still seem to be missing and "second"
             // would be let through over the file just written.
             EXPECT_EQ(r.last_code('C'), kyv::code(Reason::skipped_not_newer));
             EXPECT_EQ(read_file(r.at("a")), "first");
         }},
        {"the file replaced keeps the mode that the run gave it",
         [](KyvdtrProperties& p) {
             p.als.enabled = true;
             p.options.preserve_permission = true;
         },
         [](KyvdtrFile& f) {
             f.recv_attr_type = 0x80;
             f.recv_attr_bytes = mode_record(0100600);
         },
         [](Receiver& r, const KyvdtrFilePtr& second) {
             r.confirm(second);
             ASSERT_EQ(second->state(), FileState::accepted);
             r.chunk(second->file_seq, 0, "second", false);
             r.chunk(second->file_seq, 6, "", true);
             EXPECT_EQ(r.last_code('F'), 0);
             EXPECT_EQ(read_file(r.at("a")), "second");
             // The second record has no attributes of its own, so 0600 can only come from the file
             // it replaces. A new file would have 0644 under a mask of 022.
             EXPECT_EQ(mode_of(r.at("a")), 0600u);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Receiver r(c.configure);
        auto first = r.announce("a", 5, c.first);
        // Both records are announced before either is written, so the look taken for the second
        // one still finds no "a". By the time it is confirmed the first has made the file.
        auto second = r.announce("a", 6);
        ASSERT_EQ(r.last_code('P'), 0);
        r.confirm(first);
        ASSERT_EQ(first->state(), FileState::accepted);
        r.chunk(first->file_seq, 0, "first", false);
        r.chunk(first->file_seq, 5, "", true);
        ASSERT_EQ(read_file(r.at("a")), "first");
        c.check(r, second);
    }
}

TEST(ResponderTransfer, ReceiverHoldsToItsOwnLinkOptions) {
    struct Case {
        const char* name;
        bool file_links, safe_links;
        const char* target;
        std::uint16_t expected;
    };
    // The target "b" is accepted in the last case, so in the first one it is the links option that
    // refuses and not the target.
    const Case cases[] = {
        {"links not wanted", false, false, "b", kyv::code(Reason::skipped_by_application)},
        {"unsafe link refused", true, true, "../../etc", kyv::code(Reason::skipped_by_application)},
        {"absolute target refused", true, true, "/etc", kyv::code(Reason::skipped_by_application)},
        {"safe link accepted", true, true, "b", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Receiver r([&](KyvdtrProperties& p) {
            p.options.sync_ex = true;
            // Newer, same and older are all let through, so a refusal in these cases comes from
            // the link options and not from a time.
            p.options.sync.include_time = {.newer = true, .same = true, .older = true};
            p.options.write.links = c.file_links;
            p.options.entries.safe_links = c.safe_links;
        });
        r.announce("l", 0, [&](KyvdtrFile& f) {
            f.is_link = true;
            f.link_target = ivra::text::from_utf8(c.target);
        });
        EXPECT_EQ(r.last_code('P'), c.expected);
    }
}

}  // namespace
}  // namespace kyv_test

namespace kyv_test {
namespace {

TEST(ResponderRecords, NoIoDestinationListsNumberedFilesWithoutTheDisk) {
    // The arguments are the path, the number of files in it and the length of each. With 3 it acts
    // as a directory whose entries are made up by number from 0; with 0, as in the last check, it
    // is a file.
    auto dir = KyvdtrNoApplicationIODestination::create_inst(L"/nowhere/d", 3, 42);
    EXPECT_TRUE(dir->is_dir());
    dir->reset_dir_it();
    std::vector<std::wstring> names;
    while (dir->has_next_file()) {
        auto child = dir->next_file();
        EXPECT_TRUE(child->is_file());
        EXPECT_EQ(child->length(), 42);
        names.push_back(child->get_path());
    }
    EXPECT_EQ(names, (std::vector<std::wstring>{L"/nowhere/d/file_nodiskio_0", L"/nowhere/d/file_nodiskio_1",
                                                L"/nowhere/d/file_nodiskio_2"}));
    EXPECT_TRUE(KyvdtrNoApplicationIODestination::create_inst(L"/nowhere/f", 0, 7)->is_file());
}

}  // namespace
}  // namespace kyv_test
