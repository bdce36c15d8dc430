// The sending side's session adapter: the bridge between the initiator's modules and the session.
//
// Outgoing, the modules offer file requests (pre-confirm, confirm, abort), data chunks, answers to the receiver's
// sync queries, module-control Requests and signals; the session pulls them round robin (file requests: abort,
// confirm, pre-confirm, pre-confirm over four pulls). Incoming, the adapter decodes Requests (sources, module
// control, fin), file responses, file sync requests and block-size notices and hands them to the attached
// transfer driver through KyvdtInitiatorPort.
//
// An offer on a closed adapter is logged and reported as done. A full queue answers false; the producer then
// calls the matching wait (one wait of at most 16 ms, or the given time) and offers again.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "driver/transfer/common/data_chunk.h"
#include "driver/transfer/session/data_chunk_queue.h"
#include "driver/transfer/session/file_request_queue.h"
#include "driver/transfer/session/request_queue.h"
#include "driver/transfer/session/transfer_adapter.h"

namespace kyv::driver::transfer::session {

// One answer of the receiving side to a file request, decoded.
struct FileResponseNotice {
    std::uint32_t file_seq = 0;
    std::uint16_t code = 0;                                         // 0 accepted
    std::uint64_t resume_position = 0;                              // errors only
    bool mark = false;                                              // flag 0x80 (accepted only)
    std::uint64_t value = 0;                                        // accepted only
    std::optional<std::pair<std::uint8_t, ivra::Bytes>> attribute;  // FileStat: the destination's attributes
    std::optional<std::uint16_t> stat_value;
    std::optional<std::pair<std::uint8_t, ivra::Bytes>> analysis;
};

// What the initiator adapter calls on its transfer driver (KyvdtInitiator_). All calls come on the session's
// receiving thread, after the driver has attached itself; none holds an adapter lock.
class KyvdtInitiatorPort {
  public:
    virtual ~KyvdtInitiatorPort() = default;
    virtual KyvdManager& port_manager() = 0;
    virtual std::wstring port_to_host_string(ivra::ByteView bytes) = 0;
    // A data chunk message left: the payload bytes it carried, for the manager's sent-data counter.
    virtual void add_sent_data(std::uint64_t bytes) = 0;
    // Sources that the receiving side supplies (a pull from this side's point of view): to the file finder and,
    // when there is one, to the sync responder; then the end of the list.
    virtual void add_source(const std::wstring& path) = 0;
    virtual void complete_sources() = 0;
    // The peer's module `module` has finished (7 the sync requester, 6 the sync deleter, others only logged).
    virtual void notify_peer_module_finished(std::uint32_t module) = 0;
    // The peer sends no further Requests: the sync responder's first completion mark, then the manager's
    // notify_fin_received.
    virtual void notify_peer_fin() = 0;
    // To the file requester (notify_fresp), only while the manager is loaded.
    virtual void notify_file_response(const FileResponseNotice& notice) = 0;
    // The negotiated header unit (the file requester's block size) and content unit (the generator's and the
    // digest calculator's block size). Equal to the saved size: only logged as skipped.
    virtual void notify_header_block_size(std::uint32_t size) = 0;
    virtual void notify_content_block_size(std::uint32_t size) = 0;
    // A signal of this side left (its reason, never 0x9FFA): the manager's reaction to it.
    virtual void notify_signal_sent(std::uint16_t reason) = 0;
    // One sync query of the receiving side; `path` in host form ("/").
    virtual void notify_fsync_req(std::uint32_t file_seq, const std::wstring& path, std::uint16_t code, bool flag) = 0;
};

class KyvpSessionInitiator_ : public KyvdtSessionAdapter {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::proto::KyvpSessionInitiator_";

    KyvpSessionInitiator_(AdapterSettings settings, std::uint32_t source_count);
    ~KyvpSessionInitiator_() override;

    // The transfer driver attaches itself at the end of its set-up; the converter turns host paths into protocol
    // strings for the pre-confirm queue.
    void attach(KyvdtInitiatorPort* driver, const KyvdStringConverter* converter);

    // ---- offers of the modules -------------------------------------------------------------------------------
    bool offer_pre_confirm_req(const FileRequestOffer& offer);
    bool offer_confirm_req(const FileRequestOffer& offer);
    bool offer_abort_req(std::uint32_t file_seq, std::uint16_t reason);
    // The chunk's blocks stay valid while `storage` lives; the message keeps it. False at the byte limit.
    bool offer_data_chunk(const KyvdtDataChunk& chunk, std::shared_ptr<const void> storage, bool flush_now = false);
    bool offer_file_sync_resp(std::uint32_t file_seq, std::uint16_t code);
    void flush_pre_confirm_requests();
    void flush_confirm_requests();
    void flush_abort_requests();
    void flush_data_chunks();
    void flush_file_sync_responses();

    // A module-control Request naming a module of this side that has finished (flag 0x40).
    bool offer_request(std::uint8_t module) override;

    // ---- waits for room ---------------------------------------------------------------------------------------
    void wait_pre_confirm_queue_space();
    void wait_confirm_queue_space();
    void wait_abort_queue_space();
    void wait_file_sync_resp_space();
    // 0 means 16000 microseconds.
    void wait_data_chunk_space(std::uint32_t usec = 0);
    // Flushes the three file-request queues; with `wait`, waits in 16 ms steps until they are empty or the
    // transport failed.
    void wait_file_requests_sent(bool wait);

    // ---- limits -----------------------------------------------------------------------------------------------
    // The file requester's limits: files per bundle, and the header block size as the byte limit of the four
    // bundling queues and the total file size limit of the three file-request queues.
    void apply_header_unit_size(std::uint32_t max_files, std::uint32_t header_block_size);
    // The data chunk generator's limits.
    void set_data_chunk_capacity(std::uint64_t bytes);
    void set_data_chunk_size_limit(std::uint32_t bytes);
    // Written by the file requester; the adapter does not read them.
    std::uint32_t unit_size_copy[2] = {0, 0};

    // ---- session side -----------------------------------------------------------------------------------------
    void on_sent(std::size_t group, const Msg& message) override;
    void notify(std::size_t group, const Msg& message) override;
    void on_transport_failure() override;
    void on_signal_sent(std::uint16_t reason) override;

    // Incoming handlers, also reachable on their own for tests.
    void notify_req_module_finished(const proto::msg::KyvpMessage& message);
    void notify_file_response(const proto::msg::KyvpMessage& message);
    void notify_file_sync_request(const proto::msg::KyvpMessage& message);
    void notify_block_size(const proto::evt::KyvpTxUnitSizeEvent& event);
    void notify_tx_unit_size(const proto::evt::KyvpTxUnitSizeEvent& event) override { notify_block_size(event); }
    void count_sent_data(const proto::msg::KyvpMessage& message);

  protected:
    void pack_pending_locked() override;
    void mark_signaled_locked() override;
    void discard_all_locked() override;
    bool queues_empty_locked() const override;
    bool has_ready_locked() const override;
    void take_locked(Msg* slots, bool& pre_signal) override;
    KyvdManager* attached_manager() const override;
    bool has_driver() const override { return driver_.load() != nullptr; }

  private:
    bool offer_file_request(KyvdTransferFileRequestMessageQueue& queue, const FileRequestOffer& offer);
    void wait_space(const KyvdTransferFileRequestMessageQueue& queue);
    std::optional<QueuedMessage> take_file_request_locked();

    std::atomic<KyvdtInitiatorPort*> driver_{nullptr};
    const std::uint32_t source_count_;
    std::uint32_t file_request_turn_ = 0;
    bool sources_complete_ = false;  // the peer's list of sources ended; it is not reopened
    KyvdTransferPreConfirmMessageQueue pre_confirm_queue_;
    KyvdTransferConfirmMessageQueue confirm_queue_;
    KyvdTransferAbortMessageQueue abort_queue_;
    KyvdTransferFileSyncResponseMessageQueue file_sync_response_queue_;
    KyvdTransferRequestMessageQueue request_queue_;
    KyvpDataChunkMessageQueue data_chunk_queue_;
};

}  // namespace kyv::driver::transfer::session
