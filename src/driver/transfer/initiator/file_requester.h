// The negotiation of every found file with the receiving side before any data moves. Each record of the finder
// gets a pre-confirm request; the answer skips, rejects, resumes or accepts it. An accepted file (after its digest,
// when the answer asks for one) gets a confirm request, and once that is accepted too it goes to the data chunk
// generator. Later answers for files in transfer (write started, amounts written, the final write) come here too.
//
// Answers 0x9FFF ("ask again") are collected: a batch waits 100 ms once and is then requested again file by file.
//
// Threads: the requester's own thread steps; the session's receiving thread delivers answers (notify_fresp); the
// digest calculator's thread takes and returns files. Every queue and map locks itself; a file record is shared,
// so an answer that ends a file never frees what another module still holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "driver/transfer/common/notified_block_size.h"
#include "driver/transfer/initiator/file_finder.h"
#include "driver/transfer/initiator/initiator_module.h"
#include "runtime/bytes.h"

namespace kyv::driver::transfer::initiator {

// One answer of the receiving side.
struct KyvdtiFileResponse {
    std::uint32_t seq = 0;
    std::uint16_t code = 0;
    std::uint64_t resume_offset = 0;
    bool final = false;
    std::int64_t written = 0;
    std::optional<std::pair<std::uint8_t, ivra::Bytes>> attributes;  // the destination's
    std::uint16_t carried_status = 0;                                // a deletion on the receiving side
    std::optional<std::pair<std::uint8_t, ivra::Bytes>> analysis;    // kind and encoded record
};

class KyvdtiFileRequester : public KyvdtiModule {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::initiator::KyvdiFileRequester";
    static constexpr std::chrono::milliseconds retry_delay{100};

    KyvdtiFileRequester();

    void set_port(KyvdtiSessionPort* port) noexcept { port_ = port; }
    void set_finder_state(const KyvdModuleState* finder) noexcept { finder_state_ = finder; }
    KyvdtiFileQueue& found_queue() noexcept { return found_; }
    KyvdtiFileQueue& generator_queue() noexcept { return generator_; }
    void setup();

    // One answer; an unknown sequence number is logged and ignored. Runs on the session's thread.
    void notify_fresp(const KyvdtiFileResponse& response);
    // A header block size the session chose; applied after the next step that handles a file.
    void notify_header_block_size(std::uint32_t size);
    // For the digest calculator: the next file to digest (waiting in 16 ms steps), none when no more will come,
    // on abort or once the manager unloads; and the file back once digested.
    KyvdtiFilePtr poll_file_to_digest();
    void offer_digested_file();
    // The file in digest left the transfer, or failed with `reason` (which the peer is told where it can be):
    // it is not confirmed.
    void drop_digested_file(std::uint16_t reason = 0);
    bool uses_digests() const noexcept { return digests_; }

  protected:
    std::uint8_t perform() override;

  private:
    // The reason that the file is not sent for, 0 when it is; `why` takes what the reason alone does not say.
    std::uint16_t validate_file(const KyvdtiFile& file, std::wstring_view& why);
    void make_freq_to_pre_confirm(const KyvdtiFilePtr& file);
    KyvdtiFilePtr take_file_to_confirm();
    void post_freq_to_confirm(const KyvdtiFilePtr& file);
    void notify_fresp_on_pre_confirm(const KyvdtiFilePtr& file, const KyvdtiFileResponse& response);
    void notify_fresp_on_confirm(const KyvdtiFilePtr& file, const KyvdtiFileResponse& response);
    void notify_fresp_on_accepted(const KyvdtiFilePtr& file, const KyvdtiFileResponse& response);
    void set_counter_file_stat(KyvdtiFile& file, const KyvdtiFileResponse& response);
    bool request_confirm_ui(const KyvdtiFile& file);
    bool request_confirm_ff(const KyvdtiFile& file);
    // The application's file filter: the code to go on with (0x2FFF skips); a skipped directory skips everything
    // up to its exit marker.
    std::uint16_t notify_fresp_on_pre_confirm_app_skip(const KyvdtiFile& file, std::uint16_t code);
    void maybe_abort(std::uint16_t code);
    void push(KyvdtiFileQueue& queue, const KyvdtiFilePtr& file);
    void offer_abort_request(std::uint32_t seq, std::uint16_t reason);
    void check_abort() const;
    bool finder_finished() const;
    void apply_header_block_size();
    std::uint8_t finish_requests(std::uint8_t result);
    KyvdtiSessionPort& port() const;

    KyvdtiSessionPort* port_ = nullptr;
    const KyvdModuleState* finder_state_ = nullptr;
    KyvdtiFileQueue found_;
    KyvdtiWorkingFileMap pre_confirm_map_;
    KyvdtiFileQueue retry_;
    std::deque<KyvdtiFilePtr> retry_batch_;  // the requester's thread only
    KyvdtiFileQueue pre_confirmed_;
    KyvdtiFileQueue digest_;
    KyvdtiFileQueue ready_;
    KyvdtiWorkingFileMap confirm_map_;
    KyvdtiFileQueue generator_;
    std::wstring dir_skip_path_;  // the session's receiving thread only
    bool digests_ = false;
    bool notify_file_written_ = false;
    std::mutex digest_mutex_;  // guards in_digest_ and the step from digest_ into it
    KyvdtiFilePtr in_digest_;
    std::mutex size_mutex_;  // guards header_block_size_
    KyvdtNotifiedBlockSize header_block_size_;
};

}  // namespace kyv::driver::transfer::initiator
