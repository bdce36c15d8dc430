// The receiving side's session adapter: the bridge between the responder's modules and the session.
//
// Outgoing, the modules offer file responses (bundled, or alone when they must leave at once, as the final answer
// of a written file does), sync queries about the destination's entries, source paths (for a pull) and
// module-control Requests, and signals. Incoming, the adapter decodes file requests with their directory
// requests, data chunks, file sync responses and Requests and hands them to the attached transfer driver through
// KyvdtResponderPort, paths already in host form.
//
// An offer on a closed adapter is logged and reported as done. A full queue answers false; the producer then
// calls the matching wait (one wait of at most 16 ms) and offers again.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/transfer/session/request_queue.h"
#include "driver/transfer/session/transfer_adapter.h"

namespace kyv::driver::transfer::session {

// One file request item as it arrived; paths in host form ("/"), not yet checked.
struct ReceivedFileRequest {
    static constexpr std::uint8_t flag_not_directory = 0x80;
    static constexpr std::uint8_t flag_directory = 0x40;
    static constexpr std::uint8_t flag_second_path = 0x20;
    static constexpr std::uint8_t flag_path_1 = 0x10;
    static constexpr std::uint8_t flag_path_2 = 0x08;
    static constexpr std::uint8_t flag_mtime = 0x02;
    static constexpr std::uint16_t extra_dir_enter = 0x8000;
    static constexpr std::uint16_t extra_dir_exit = 0x4000;
    static constexpr std::uint16_t extra_prefix = 0x2000;
    static constexpr std::uint16_t extra_device = 0x0800;
    static constexpr std::uint16_t extra_special = 0x0400;

    std::uint32_t file_seq = 0;
    std::uint32_t source_index = 0;
    std::uint8_t request_type = 0;  // 1 pre-confirm, 2 confirm, 4 abort
    std::uint8_t separator = 92;    // as sent
    std::optional<std::wstring> path;
    std::optional<std::wstring> second_path;  // the link target
    std::uint8_t flags = 0;                   // the FileRequest flag byte
    std::uint16_t extra_bits = 0;
    std::uint8_t digest_method = 0;
    ivra::Bytes digest;
    std::uint64_t file_size = 0;  // pre-confirm only
    std::uint8_t attribute_kind = 0;
    ivra::Bytes attribute;
    std::optional<std::int64_t> modification_time;
    bool resume_requested = false;
    std::uint16_t abort_reason = 0;
};

// One directory request of a file request item.
struct ReceivedDirectoryRequest {
    std::uint8_t attribute_kind = 0;
    ivra::Bytes attribute;
    std::wstring path;    // host form, not yet checked
    bool prefix = false;  // the item's extra-option bit 0x2000
};

// One data chunk as it arrived. `storage` keeps the received buffer alive; content and header point into it.
struct ReceivedChunk {
    std::uint32_t file_seq = 0;
    std::shared_ptr<const void> storage;
    std::uint64_t offset = 0;
    ivra::ByteView content;
    std::uint64_t aligned_length = 0;
    std::uint64_t source_info = 0;
    std::uint8_t header_type = 0;
    ivra::ByteView header;
    bool final = false;
    std::uint64_t end_position = 0;
    std::uint8_t digest_method = 0;
    ivra::ByteView digest;
    bool file_operation = false;
};

// What the responder adapter calls on its transfer driver (KyvdtResponder_). All calls come on the session's
// receiving thread, after the driver has attached itself; none holds an adapter lock.
class KyvdtResponderPort {
  public:
    virtual ~KyvdtResponderPort() = default;
    virtual KyvdManager& port_manager() = 0;
    virtual std::wstring port_to_host_string(ivra::ByteView bytes) = 0;
    // The peer's module `module` has finished (2 the chunk supplier: no further data; 5 the file requester).
    virtual void notify_peer_module_finished(std::uint32_t module) = 0;
    // The peer sends no further Requests: the chunk receiver's notify_fin, the file responder's completion mark,
    // then the manager's notify_fin_received.
    virtual void notify_peer_fin() = 0;
    // The negotiated header unit: the file responder's block size and the digest calculator's.
    virtual void notify_header_block_size(std::uint32_t size) = 0;
    // A signal of this side left (its reason, never 0x9FFA): the manager's reaction to it.
    virtual void notify_signal_sent(std::uint16_t reason) = 0;
    // The session's input (directory requests of an item come before the item).
    virtual void notify_freq(ReceivedFileRequest request) = 0;
    virtual void notify_dreq(ReceivedDirectoryRequest request) = 0;
    virtual void notify_dchunk(ReceivedChunk chunk) = 0;
    virtual void notify_fsync_resp(std::uint32_t file_seq, std::uint16_t code) = 0;
};

class KyvpSessionResponder_ : public KyvdtSessionAdapter {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::proto::KyvpSessonResponder";

    explicit KyvpSessionResponder_(AdapterSettings settings);
    ~KyvpSessionResponder_() override;

    // The transfer driver attaches itself at the end of its set-up; the converter serves the sync request and
    // transfer request queues.
    void attach(KyvdtResponderPort* driver, const KyvdStringConverter* converter);

    // ---- offers of the modules -------------------------------------------------------------------------------
    // `wake` false queues the answer without waking the session: its caller wakes it later for all such answers
    // (wake_for_held_responses), as a producer that knows more is coming at once.
    bool offer_file_resp(FileResponseOffer offer, bool wake = true);
    // The final answer of a written file: alone, with flag 0x80, the value and the analysis information.
    bool offer_final_file_resp(std::uint32_t file_seq, std::uint16_t code, std::uint64_t value,
                               std::optional<std::pair<std::uint8_t, ivra::Bytes>> attribute,
                               std::optional<std::pair<std::uint8_t, ivra::Bytes>> analysis, bool wake = true);
    void wake_for_held_responses();
    // Answers held back by their producer, queued in their order under one lock, and the session woken for them.
    // False when the queue filled first: what it took leaves `offers`, the rest stays there to be offered again.
    bool offer_file_resps(std::vector<FileResponseOffer>& offers);
    // `path` in host form ("/").
    bool offer_file_sync_req(std::uint32_t file_seq, const std::wstring& path, std::uint16_t status);
    bool offer_file_sync_req_notice(std::uint32_t file_seq, const std::wstring& path, std::uint16_t status);
    bool offer_source_request(const std::wstring& path);
    bool has_unsent_source_request();
    // The sources of the pull are all offered: the last Request of them carries the end mark.
    void mark_sources_finished();
    void flush_file_sync_requests();
    void flush_file_responses();

    // A module-control Request naming a module of this side that has finished (flag 0x40).
    bool offer_request(std::uint8_t module) override;

    // ---- waits for room ---------------------------------------------------------------------------------------
    void wait_file_resp_space();
    void wait_file_sync_req_space();
    // Flushes the sync requests and waits in 16 ms steps until the session has taken them all (or the adapter
    // closed, is aborting or lost its transport): what follows them cannot overtake them.
    void wait_file_sync_requests_sent();

    // ---- limits (set by the file responder) ------------------------------------------------------------------
    void set_file_response_limits(std::uint32_t items, std::uint32_t bytes);
    void set_file_sync_request_limits(std::uint32_t items, std::uint32_t bytes);

    // ---- session side -----------------------------------------------------------------------------------------
    void notify(std::size_t group, const Msg& message) override;
    void on_transport_failure() override;
    void on_signal_sent(std::uint16_t reason) override;

    void notify_req_module_finished(const proto::msg::KyvpMessage& message);
    void notify_file_request(const proto::msg::KyvpMessage& message);
    void notify_data_chunk(const Msg& message);
    void notify_file_sync_response(const proto::msg::KyvpMessage& message);
    void notify_block_size(const proto::evt::KyvpTxUnitSizeEvent& event);
    void notify_tx_unit_size(const proto::evt::KyvpTxUnitSizeEvent& event) override { notify_block_size(event); }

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
    void wait_space(bool sync_requests);

    std::atomic<KyvdtResponderPort*> driver_{nullptr};
    KyvdTransferFileResponseMessageQueue file_response_queue_;
    bool responses_held_ = false;  // under mutex_: answers were queued without waking the session
    KyvdTransferFileSyncRequestMessageQueue file_sync_request_queue_;
    KyvdTransferRequestMessageQueue transfer_request_queue_;
};

}  // namespace kyv::driver::transfer::session
