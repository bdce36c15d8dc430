// The sending side's transfer driver: it owns the manager and the modules, wires them to each other and, through
// a small binding, to the initiator session adapter, and hands everything the session delivers (file responses,
// block sizes, sources, the peer's end) to the module it belongs to.
#pragma once

#include <memory>
#include <string_view>

#include "driver/transfer/initiator/data_chunk_generator.h"
#include "driver/transfer/initiator/file_digest_calculator.h"
#include "driver/transfer/initiator/file_finder.h"
#include "driver/transfer/initiator/file_requester.h"
#include "driver/transfer/initiator/initiator_manager.h"
#include "driver/transfer/initiator/sync_responder.h"
#include "driver/transfer/session/transfer_driver.h"

namespace kyv::driver::transfer::initiator {

// The modules' view of the session adapter.
class KyvdtiAdapterPort : public KyvdtiSessionPort {
  public:
    KyvdtiAdapterPort(session::KyvpSessionInitiator_& adapter, KyvdtiManager& manager)
        : adapter_(adapter), manager_(manager) {}

    bool offer_pre_confirm_req(const KyvdtiFile& file, std::uint16_t code, bool compare) override;
    bool offer_confirm_req(const KyvdtiFile& file, bool compare, bool with_attributes) override;
    bool offer_abort_req(std::uint32_t file_seq, std::uint16_t reason) override;
    bool offer_data_chunk(std::unique_ptr<KyvdtiDataChunk>& chunk, bool flush_now) override;
    void flush_pre_confirm_requests() override { adapter_.flush_pre_confirm_requests(); }
    void flush_confirm_requests() override { adapter_.flush_confirm_requests(); }
    void flush_abort_requests() override { adapter_.flush_abort_requests(); }
    void flush_data_chunks() override { adapter_.flush_data_chunks(); }
    void wait_request_space() override { adapter_.wait_pre_confirm_queue_space(); }
    void wait_data_chunk_space(std::uint32_t usec) override { adapter_.wait_data_chunk_space(usec); }
    void wait_file_requests_sent(bool wait) override { adapter_.wait_file_requests_sent(wait); }
    void wait_data_chunks_sent() override { adapter_.flush_data_chunks(); }
    void apply_header_unit_size(std::uint32_t max_files, std::uint32_t size) override {
        adapter_.apply_header_unit_size(max_files, size);
    }
    void set_data_chunk_capacity(std::uint64_t bytes) override { adapter_.set_data_chunk_capacity(bytes); }
    void set_data_chunk_size_limit(std::uint32_t bytes) override { adapter_.set_data_chunk_size_limit(bytes); }
    void offer_unit_size_range(std::uint32_t min, std::uint32_t max, std::uint8_t block_type) override {
        adapter_.offer_unit_size_range(min, max, block_type);
    }
    void offer_unit_size_in_use(std::uint32_t size, std::uint8_t block_type) override {
        adapter_.offer_unit_size_in_use(size, block_type);
    }
    // Closing the requests is this side's end notice.
    void close() override;
    bool is_closed() override { return closed_.load(); }
    bool is_transport_failed() override { return adapter_.is_transport_failed(); }
    bool offer_signal(std::uint16_t reason) override { return adapter_.offer_signal(reason); }
    void abort_queues() override { adapter_.abort(); }
    void set_paused(bool paused) override { adapter_.hold_pause(paused); }

    // The request as the queues take it.
    static session::FileRequestOffer pre_confirm_offer(const KyvdtiFile& file, std::uint16_t code, bool compare);

  private:
    session::KyvpSessionInitiator_& adapter_;
    KyvdtiManager& manager_;
    std::atomic<bool> closed_{false};
};

class KyvdtInitiator_ : public KyvdtInitiatorDriverBase {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::KyvdInitiator";

    // A loaded driver. Construction and wiring faults raise IvraNullPointerException or
    // IvraIllegalStateException.
    static std::unique_ptr<KyvdtInitiator_> create(std::unique_ptr<session::KyvdtSessionDriver> session_driver,
                                                   const KyvnInitiatorTransferProperties& node,
                                                   const KyvdStringConverter& converter);
    ~KyvdtInitiator_() override;

    KyvdtiManager& initiator_manager() noexcept { return manager_; }
    KyvdtiFileFinder& finder() noexcept { return finder_; }
    KyvdtiFileRequester& requester() noexcept { return requester_; }
    KyvdtiDataChunkGenerator& generator() noexcept { return generator_; }
    KyvdtiDataChunkSupplier& supplier() noexcept { return supplier_; }
    KyvdtiFileDigestCalculator* digest_calculator() noexcept { return digest_calculator_.get(); }
    // Only in the sync modes.
    KyvdtiFileSyncResponder* sync_responder() noexcept { return sync_responder_.get(); }

    // ---- what the session adapter delivers --------------------------------------------------------------------
    void add_sent_data(std::uint64_t bytes) override;
    void add_source(const std::wstring& path) override;
    void complete_sources() override;
    void notify_peer_module_finished(std::uint32_t module) override;
    void notify_peer_fin() override;
    void notify_file_response(const session::FileResponseNotice& notice) override;
    void notify_header_block_size(std::uint32_t size) override;
    void notify_content_block_size(std::uint32_t size) override;
    void notify_signal_sent(std::uint16_t reason) override;
    void notify_fsync_req(std::uint32_t file_seq, const std::wstring& path, std::uint16_t code, bool flag) override;

  protected:
    explicit KyvdtInitiator_(std::unique_ptr<session::KyvdtSessionDriver> session_driver);
    KyvdManager& manager() override { return manager_; }
    const KyvdManager& manager() const override { return manager_; }
    void setup_modules(const KyvnInitiatorTransferProperties& node, const KyvdStringConverter& converter) override;

  private:
    KyvdtiManager manager_;
    KyvdtiFileFinder finder_;
    KyvdtiFileRequester requester_;
    KyvdtiDataChunkGenerator generator_;
    KyvdtiDataChunkSupplier supplier_;
    std::unique_ptr<KyvdtiFileDigestCalculator> digest_calculator_;
    std::unique_ptr<KyvdtiFileSyncResponder> sync_responder_;
    std::unique_ptr<KyvdtiAdapterPort> port_;
    std::atomic<std::uint64_t> sent_data_{0};
};

// Whether the receiving side asks about its entries: extraneous ones are deleted.
bool deletes_extraneous(const TransferSettings& options);

// Whether a transfer with these settings needs the digest calculator.
bool needs_digest_calculator(const KyvdtiManager& manager);

}  // namespace kyv::driver::transfer::initiator
