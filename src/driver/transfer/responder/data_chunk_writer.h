// The content of received files on its way to the disk, after the receiver. The writer module takes the chunks in
// order on its own thread: it checks chunk digests, writes data through the file's writer, acknowledges
// progress, and at a file's final chunk checks the whole-file digest and the final size, puts the file in place
// and sends the file's final answer. The entries that operation chunks make (directories, links, devices and
// special files) are in operation_entries.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/module_state.h"
#include "driver/runner.h"
#include "driver/transfer/common/data_chunk.h"
#include "driver/transfer/common/driver_statistics.h"
#include "driver/transfer/responder/data_chunk_receiver.h"
#include "driver/transfer/responder/responder_manager.h"
#include "driver/transfer/responder/working_file_map.h"

namespace kyv::driver::transfer::responder {

class KyvdtrDataChunkWriter : public KyvdRunner {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::responder::KyvdrDataChunkWriter";

    KyvdtrDataChunkWriter();
    ~KyvdtrDataChunkWriter() override;

    void set_manager(KyvdtrManager* manager);
    void set_receiver(KyvdtrDataChunkReceiver* receiver) noexcept { receiver_ = receiver; }
    void setup();
    KyvdModuleState& state() noexcept { return state_; }
    // Chunks and bytes written, the time spent writing and looking files up (writer_counter).
    KyvdtRecordCopy copy_statistics() const { return statistics_.copy(); }

  protected:
    std::uint8_t step() override;
    void on_run_end() override;

  private:
    std::uint8_t perform_dchunk();
    // The next chunk of the current run, taking a new run from the receiver's queue when it is done; null when
    // none waits.
    std::unique_ptr<KyvdtDataChunk> next_chunk();
    std::uint8_t write_dchunk(const KyvdtrFilePtr& file, KyvdtrDataChunk& chunk);
    std::uint8_t write_data(const KyvdtrFilePtr& file, KyvdtrDataChunk& chunk);
    std::uint8_t perform_op(const KyvdtrFilePtr& file);
    void perform_op_as_create_dir(const KyvdtrFilePtr& file, const std::wstring& directory);
    // The place of the entry that `file` names, reached from the destination's own directory one element at a
    // time and never through a link that the destination would not follow; the folders missing on the way are
    // made (after the access check) and given their attributes. The destination itself, named by the user, is
    // reached from its parent by that name, and its missing parents are made by it. Reason::access_denied for a
    // link on the way or a path that no checked path below the destination names; Reason::file_not_found when
    // the way cannot be walked (the entry is then not made at all); a failure to make a folder aborts the file.
    Reason reach_entry(const KyvdtrFile& file, KyvdtrDestination::Place& place);
    // Whether `path` is a link to a directory that keep-dirlinks keeps as that directory.
    bool keeps_as_directory(const std::wstring& path) const;
    // Makes the directory that `file` names; whether a directory is there now.
    bool make_directory_at(const KyvdtrFile& file);
    void perform_op_as_create_symlink(const KyvdtrFilePtr& file);
    void perform_op_as_create_node(const KyvdtrFilePtr& file, bool device);
    void delete_empty_dir_on_dir_exit(const KyvdtrFile& file);
    bool validate_dchunk_and_respond_error(const KyvdtrFilePtr& file, const KyvdtrDataChunk& chunk);
    void respond_file_error(std::uint32_t seq, std::uint16_t reason, const KyvdtrFilePtr& file);
    void respond_final(std::uint32_t seq, std::uint16_t code, std::int64_t position, const ivra::Bytes* attributes,
                       const ivra::Bytes* analysis = nullptr);
    void write_finished_and_respond(const KyvdtrFilePtr& file, std::uint16_t code);
    void acknowledge(const KyvdtrFile& file, std::uint64_t offset, std::uint64_t position);
    void remove_skipping_file();
    std::uint8_t finish(std::uint8_t code);
    // Whether the answers to the chunk at hand may be kept back: more chunks wait already, the chunk is small and
    // few answers are kept. wake_held hands the kept ones to the session and wakes it.
    bool may_hold_answers(const KyvdtrDataChunk& chunk) const;
    // True when the answer at hand is to be kept back (and counted); otherwise the kept ones leave first.
    bool holds_answer();
    void wake_held();

    KyvdtrManager* manager_ = nullptr;
    KyvdtrDataChunkReceiver* receiver_ = nullptr;
    KyvdModuleState state_;
    std::uint32_t skipping_seq_ = 0;
    KyvdtrFilePtr skipping_file_;
    std::unique_ptr<util::KyvuHashWrapper> chunk_digest_;
    std::uint8_t chunk_digest_method_ = 0;
    std::unique_ptr<util::KyvuHashWrapper> file_digest_;
    std::uint8_t file_digest_method_ = 0;
    bool notify_ack_ = false;
    std::chrono::steady_clock::time_point last_ack_time_{};
    std::uint64_t last_ack_position_ = 0;
    std::chrono::steady_clock::time_point chunk_since_{};  // when the chunk in hand was found, for the statistics
    std::vector<KyvdrTransferFileResult> dir_results_;
    KnownDirectory known_directory_;  // the directory that the last file was written into
    // How every file of the run is written, taken from the settings at the first data chunk (which comes after
    // the options are agreed); each file's writer takes its own copy.
    std::optional<WriterRequest> writer_request_;
    // Chunks taken from the receiver's queue in one run and not yet written, oldest first.
    std::deque<std::unique_ptr<KyvdtDataChunk>> run_;
    bool holding_ = false;            // the answers to the chunk at hand may leave the session asleep
    std::uint32_t held_answers_ = 0;  // answers kept back since the session was last woken
    KyvdtModuleRecord statistics_;
};

}  // namespace kyv::driver::transfer::responder
