// The receiving side's transfer driver: it builds the manager and the modules of this transfer, wires them to each
// other and to the responder session adapter, and hands every checked request, directory request and data chunk
// that the session delivers to the module that deals with it.
//
// Modules: chunk receiver (no thread), chunk writer, file responder, the digest calculator when digests are
// compared, and the source supplier when the sources of a pull did not fit into the negotiation. The destination
// walk of a synchronisation (finder, sync requester, sync deleter) plugs into the module table and the start order
// the same way.
#pragma once

#include <memory>
#include <optional>

#include "driver/transfer/responder/data_chunk_writer.h"
#include "driver/transfer/responder/digest_calculator.h"
#include "driver/transfer/responder/file_responder.h"
#include "driver/transfer/responder/requested_names.h"
#include "driver/transfer/responder/source_supplier.h"
#include "driver/transfer/responder/sync_deletion.h"
#include "driver/transfer/session/transfer_driver.h"

namespace kyv::driver::transfer::responder {

// What the session adapter offers the receiving side's modules.
class KyvdtrAdapterPort : public KyvdtrSessionPort {
  public:
    explicit KyvdtrAdapterPort(session::KyvpSessionResponder_& adapter) : adapter_(adapter) {}

    bool offer_pre_confirm_resp(std::uint32_t seq, std::uint16_t code, std::int64_t position,
                                const ivra::Bytes* attributes, std::uint16_t carried) override;
    bool offer_confirm_resp(std::uint32_t seq, std::uint16_t code, std::int64_t position,
                            std::uint16_t carried) override;
    bool offer_final_file_resp(std::uint32_t seq, std::uint16_t code, std::int64_t position,
                               const ivra::Bytes* attributes, const ivra::Bytes* analysis, bool wake) override;
    bool offer_progress_resp(std::uint32_t seq, std::int64_t position, bool wake) override;
    void wake_session() override { adapter_.wake_for_held_responses(); }
    void hold_final_file_resp(std::uint32_t seq, std::uint16_t code, std::int64_t position,
                              const ivra::Bytes* attributes, const ivra::Bytes* analysis) override;
    void hold_progress_resp(std::uint32_t seq, std::int64_t position) override;
    bool send_held() override { return held_.empty() || adapter_.offer_file_resps(held_); }
    void wait_file_resp_space() override { adapter_.wait_file_resp_space(); }
    void flush_file_resps() override { adapter_.flush_file_responses(); }
    void set_response_limits(std::uint32_t items, std::uint32_t bytes) override {
        adapter_.set_file_response_limits(items, bytes);
        adapter_.set_file_sync_request_limits(items, bytes);
    }
    void offer_unit_size_range(std::uint32_t min, std::uint32_t max, std::uint8_t block_type) override {
        adapter_.offer_unit_size_range(min, max, block_type);
    }
    void offer_unit_size_in_use(std::uint32_t size, std::uint8_t block_type) override {
        adapter_.offer_unit_size_in_use(size, block_type);
    }
    void flush_and_close() override { adapter_.close(); }
    void abort_and_close() override { adapter_.abort(); }
    void offer_signal(std::uint16_t code) override { adapter_.offer_signal(code); }
    void pause_peer(bool pause) override { adapter_.hold_pause(pause); }
    void push_pause_event(int value) override { adapter_.hold_pause(value != 0); }
    bool offer_src(const std::wstring& path) override { return adapter_.offer_source_request(path); }
    bool has_unsent_src_request() override { return adapter_.has_unsent_source_request(); }
    void mark_src_finished() override { adapter_.mark_sources_finished(); }

  private:
    session::KyvpSessionResponder_& adapter_;
    std::vector<session::FileResponseOffer> held_;  // the writer's answers kept back, oldest first
};

class KyvdtResponder_ : public KyvdtResponderDriverBase {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::KyvdResponder";

    // A loaded driver (its manager set up and its modules wired); null session driver: IvraNullPointerException.
    static std::unique_ptr<KyvdtResponder_> create(std::unique_ptr<session::KyvdtSessionDriver> session_driver,
                                                   const KyvnInitiatorTransferProperties& node,
                                                   const KyvdStringConverter& converter);
    ~KyvdtResponder_() override;

    KyvdtrManager& responder_manager() noexcept { return manager_; }
    ResponderCounters copy_statistics() const { return manager_.counters(); }
    KyvdtRecordCopy copy_receiver_statistics() const { return receiver_.copy_statistics(); }
    KyvdtRecordCopy copy_writer_statistics() const { return writer_.copy_statistics(); }
    // The records of the modules that this transfer has; those of the modules it lacks are left as they are.
    void copy_module_statistics(KyvdtRecordCopy& file_responder, KyvdtRecordCopy& digest_calculator,
                                KyvdtRecordCopy& finder, KyvdtRecordCopy& sync_requester,
                                KyvdtRecordCopy& sync_deleter) const {
        file_responder = file_responder_.copy_statistics();
        if (digest_calculator_) digest_calculator = digest_calculator_->copy_statistics();
        if (sync_finder_) finder = sync_finder_->copy_statistics();
        if (sync_requester_) sync_requester = sync_requester_->copy_statistics();
        if (sync_deleter_) sync_deleter = sync_deleter_->copy_statistics();
    }

    // Keeps the peer's view of a requested file (the size it reports and its attributes) on the file, where the
    // peer's version exchanges file-stat records and a file filter, the compatible mode or an overwrite question
    // put to this side may ask about it.
    static void set_counter_fstat(const KyvdtrProperties& properties, std::uint8_t peer_version, KyvdtrFile& file,
                                  std::uint64_t size, const std::optional<ivra::IvraFileAttributes>& decoded,
                                  std::uint8_t kind, ivra::ByteView raw);

    // ---- the session's notices ------------------------------------------------------------------------------
    void notify_peer_module_finished(std::uint32_t module) override;
    void notify_peer_fin() override;
    void notify_header_block_size(std::uint32_t size) override;
    void notify_signal_sent(std::uint16_t reason) override;

  protected:
    explicit KyvdtResponder_(std::unique_ptr<session::KyvdtSessionDriver> session_driver);

    KyvdManager& manager() override { return manager_; }
    const KyvdManager& manager() const override { return manager_; }
    void setup_modules(const KyvnInitiatorTransferProperties& node, const KyvdStringConverter& converter) override;

    void on_pre_confirm(FileRequestInput input) override;
    void on_confirm(session::ReceivedFileRequest request) override;
    void on_abort(session::ReceivedFileRequest request) override;
    void on_directory_request(session::ReceivedDirectoryRequest request, session::KyvdPeerPath path) override;
    void on_data_chunk(session::ReceivedChunk chunk) override;
    void on_fsync_resp(std::uint32_t file_seq, std::uint16_t code) override;

    bool has_destination() const override { return manager_.destination() != nullptr; }
    const std::wstring& destination_path() const override { return manager_.properties().destination_path; }
    bool destination_exists() const override;
    bool destination_is_directory() const override;
    bool strips_first_element(const session::KyvdPeerPath& path) override;
    std::uint32_t known_source_count() const override { return manager_.properties().num_of_sources; }

  private:
    bool needs_digest_calculator() const;

    KyvdtrAdapterPort port_;
    KyvdtrManager manager_;
    KyvdtrFileResponder file_responder_;
    KyvdtrDataChunkReceiver receiver_;
    KyvdtrDataChunkWriter writer_;
    std::unique_ptr<KyvdtrFileDigestCalculator> digest_calculator_;
    std::unique_ptr<KyvdtrSourceSupplier> source_supplier_;
    // The destination walk of the sync modes.
    std::unique_ptr<KyvdtrFileFinder> sync_finder_;
    std::unique_ptr<KyvdtrFileSyncRequester> sync_requester_;
    std::unique_ptr<KyvdtrFileSyncDeleter> sync_deleter_;
    std::unique_ptr<KyvdtOutputRecordFinder> record_finder_;
};

}  // namespace kyv::driver::transfer::responder
