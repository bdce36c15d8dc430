// The transfer provider behind every transfer command: node settings made once from the command properties, the
// adapters around the program's listeners, the node (a network end point when one side is remote, an in-process
// point for a local copy), the header and EXIT lines of the output record, and the result as a reason and an exit
// status. Only the first reason counts.
//
// Threads: the lock serialises building the node against every setter, so a listener is either in the node's set
// or refused. abort, request_abort, poll and the getters take no lock and may come from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "api/interaction_adapters.h"
#include "api/node_settings.h"
#include "api/record_context.h"
#include "api/retired_adapters.h"
#include "api/session_adapters.h"
#include "api/spi.h"
#include "api/transfer_adapters.h"
#include "node/point.h"
#include "node/transfer_listeners.h"

namespace ivra {
class IvraException;
}

namespace kyv {
class KyvnEndPointTransfer;
class KyvnException;
}  // namespace kyv

namespace kyv::_spi {

class KyvTransferSpiImpl final : public KyvTransferSpi {
  public:
    static constexpr std::wstring_view class_name = L"kyv::_spi::KyvTransferSpiImpl";

    // See KyvSpiUtility::create_transfer_spi.
    KyvTransferSpiImpl(const command::KyvTransferCommandProperties& properties, KyvRecordContext* context);
    ~KyvTransferSpiImpl() override;

    std::uint16_t get_op_status() const override;
    void run() override;
    bool start() override;
    void finish() override;
    bool poll(std::chrono::milliseconds timeout) override;
    bool is_finished() const override { return finished_.load(); }
    std::uint8_t get_exit_status() const override { return exit_status_.load(); }
    std::uint16_t get_reason() const override { return reason_.load(); }
    void request_abort(std::uint16_t reason, const KyvAbortOptionsSpi& options) override;
    void abort(std::uint16_t reason, const KyvAbortOptionsSpi& options) override;

    void set_security_handler(evt::session::KyvSecurityHandler* handler) override;
    void set_authentication_listener(evt::session::KyvAuthenticationEventListener* listener) override;
    void set_connection_listener(evt::session::KyvConnectionEventListener* listener) override;
    void set_session_listener(evt::session::KyvSessionEventListener* listener) override;
    void set_operation_listener(evt::session::KyvOperationEventListener* listener) override;
    void set_tcp_statistics_listener(stat::KyvTcpStatisticsListener* listener) override;
    void set_zulk_statistics_listener(stat::KyvZulkStatisticsListener* listener) override;
    void set_ws_statistics_listener(stat::KyvWsStatisticsListener* listener) override;
    void set_application_statistics_listener(stat::KyvApplicationStatisticsListener* listener) override;

    void add_source(const std::wstring& path) override;
    void close_sources() override;
    void set_initiator_event_listener(evt::transfer::KyvTransferInitiatorEventListener* listener) override;
    void set_responder_event_listener(evt::transfer::KyvTransferResponderEventListener* listener) override;
    void set_initiator_output_listener(evt::transfer::KyvTransferInitiatorOutputListener* listener) override;
    void set_responder_output_listener(evt::transfer::KyvTransferResponderOutputListener* listener) override;
    void set_initiator_interaction_handler(evt::transfer::KyvTransferInteractionHandler* handler) override;
    void set_responder_interaction_handler(evt::transfer::KyvTransferInteractionHandler* handler) override;

    const KyvnInitiatorTransferProperties& node_properties() const noexcept { return setup_.node; }

  private:
    void build_node();
    void write_headers();
    void finish_run();
    // Takes the built node through its last step (a whole run, or the finish of a started one) and records how the
    // run ended: a failure becomes its reason; the statistics are printed and the record is closed either way.
    void conclude(void (KyvnPoint::*last_step)());
    void set_reason_from_exception(const KyvnException& e);
    void set_reason(std::uint16_t reason);
    void store_reason(std::uint16_t reason);
    void close_record();
    // The node as a network end point; none, or a local copy: IvraIllegalStateException.
    KyvnEndPointTransfer& running_endpoint() const;

    std::mutex lock_;  // guards the node's creation and every adapter slot
    NodeSetup setup_;
    std::unique_ptr<KyvnPoint> node_;
    std::atomic<KyvnPoint*> point_{nullptr};  // node_, for the lock-free callers
    std::atomic<std::uint8_t> exit_status_{0};
    std::atomic<std::uint16_t> reason_{0};
    std::atomic<bool> finished_{false};
    bool sync_ = false;
    KyvRecordContextImpl* context_ = nullptr;
    std::unique_ptr<KyvRecordContextImpl> owned_context_;

    std::unique_ptr<_mod::KyvdtiEventListenerAPI> initiator_events_;
    std::unique_ptr<_mod::KyvdtrEventListenerAPI> responder_events_;
    std::unique_ptr<_mod::KyvdiTransferOutputListenerAPI> initiator_output_;
    std::unique_ptr<_mod::KyvdrTransferOutputListenerAPI> responder_output_;
    std::unique_ptr<_mod::KyvpSecurityHandler> security_;
    std::unique_ptr<_mod::KyvdtOverwriteConfirmationEventAPIHandler> initiator_overwrite_;
    std::unique_ptr<_mod::KyvdtOverwriteConfirmationEventAPIHandler> responder_overwrite_;
    std::unique_ptr<_mod::KyvdTransferFileFilterEventHandlerAPI> initiator_filter_;
    std::unique_ptr<_mod::KyvdTransferFileFilterEventHandlerAPI> responder_filter_;
    std::unique_ptr<_mod::KyvpAuthenticationEventListenerAPI> authentication_;
    std::unique_ptr<_mod::KyvpConnectionEventListenerAPI> connection_;
    std::unique_ptr<_mod::KyvpSessionEventListenerAPI> session_;
    std::unique_ptr<_mod::KyvpOperationEventListenerAPI> operation_;
    std::unique_ptr<_mod::KyvtSocketStatisticsListenerAPI> tcp_statistics_;
    std::unique_ptr<_mod::KyvtZulkStatisticsListenerAPI> zulk_statistics_;
    std::unique_ptr<_mod::KyvtWebSocketStatisticsListenerAPI> ws_statistics_;
    std::unique_ptr<_mod::KyvApplicationStatisticsAdapter> app_statistics_;
    std::unique_ptr<KyvnTransferListeners> listeners_;
    KyvnTransferHandlers handlers_;
    RetiredAdapters retired_;

    template <class Adapter>
    void replace(std::unique_ptr<Adapter>& slot, std::unique_ptr<Adapter> next) {
        retired_.replace(slot, std::move(next), node_ != nullptr);
    }
};

}  // namespace kyv::_spi
