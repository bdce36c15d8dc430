// The caller's objects that a transfer command hands the node layer: the listeners, which are told what happens,
// and the handlers, which are asked to decide. Both sets are plain holders made once before the end point and read
// only afterwards; neither owns a caller object. The listener set owns two event forwarders, which stand between
// each driver and the caller's event listener: every event goes to the driver's default (logging) listener when it
// is in use, then to the caller's, and the per-file outcomes leave the worst failure seen for the run's result.
//
// Threads: events arrive on the driver modules' threads; the forwarders' failure status is an atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "node/app_statistics.h"
#include "transport/recorder.h"

namespace ivra {
class IvraInteractiveEventHandler;
}

namespace kyv {

class KyvpAuthenticationEventListener;
class KyvpConnectionEventListener;
class KyvpHostnameResolutionEventListener;
class KyvpSessionEventListener;
class KyvpOperationEventListener;
class KyvpKnownHostsKeyConfirmationEventHandler;
class KyvpPassphraseInputEventHandler;
class KyvpUsernameInputEventHandler;
class KyvpWebSocketProxyAuthenticationEventHandler;
namespace driver::transfer {
class KyvdTransferOutputParser;
namespace initiator {
class KyvdtiEventListener;
class KyvdiTransferOutputListener;
}  // namespace initiator
namespace responder {
class KyvdtrEventListener;
class KyvdrTransferOutputListener;
}  // namespace responder
}  // namespace driver::transfer
using driver::transfer::initiator::KyvdiTransferOutputListener;
using driver::transfer::initiator::KyvdtiEventListener;
using driver::transfer::responder::KyvdrTransferOutputListener;
using driver::transfer::responder::KyvdtrEventListener;
class KyvnTransferInitiatorEventListener;
class KyvnTransferResponderEventListener;

// The worst per-file failure of a run, by one rule: a reason below 0x8000 is no failure, 0xA013 none either when
// the run is lenient (the sync modes), and the last failure replaces an earlier one, except that 0xAFFF never
// replaces another. Safe for concurrent use.
class KyvnFailureStatus {
  public:
    static constexpr std::uint16_t lenient_code = 0xA013;
    static constexpr std::uint16_t weakest_code = 0xAFFF;

    explicit KyvnFailureStatus(bool lenient_a013 = false) noexcept : lenient_a013_(lenient_a013) {}
    void record(std::uint16_t reason) noexcept;
    std::uint16_t get() const noexcept { return status_.load(); }

  private:
    const bool lenient_a013_;
    std::atomic<std::uint16_t> status_{0};
};

// The result of a transfer from its driver's result and the forwarder's worst file failure: the driver's own
// failure first, then the worst file; in the sync modes (`lenient`) 0xA013 counts as success.
std::uint16_t transfer_result(std::uint16_t driver_result, std::uint16_t failure_status, bool lenient) noexcept;

class KyvnListeners {
  public:
    virtual ~KyvnListeners() = default;
};

class KyvnTransferListeners : public KyvnListeners {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::node::KyvnTransferListeners";

    // The caller's listeners, each may be null.
    struct Callers {
        KyvdtiEventListener* initiator_events = nullptr;
        KyvdtrEventListener* responder_events = nullptr;
        KyvdiTransferOutputListener* initiator_output_listener = nullptr;
        KyvdrTransferOutputListener* responder_output_listener = nullptr;
        KyvpAuthenticationEventListener* authentication_listener = nullptr;
        KyvpConnectionEventListener* connection_listener = nullptr;
        KyvpHostnameResolutionEventListener* connection_listener_2 = nullptr;
        KyvpSessionEventListener* session_listener = nullptr;
        KyvpOperationEventListener* operation_listener = nullptr;
        KyvtSocketUtilStatisticsListener* socket_statistics_listener = nullptr;
        KyvtZulkUtilStatisticsListener* zulk_statistics_listener = nullptr;
        KyvtWebSocketUtilStatisticsListener* websocket_statistics_listener = nullptr;
        KyvnApplicationStatisticsListenerAPI* app_statistics_listener = nullptr;
    };

    // Makes the two forwarders: each hears the driver's default listener first unless `keep_*_default_off` is set
    // and a caller's listener is given.
    static std::unique_ptr<KyvnTransferListeners> create(bool lenient_a013, const Callers& callers,
                                                         bool keep_initiator_default_off = false,
                                                         bool keep_responder_default_off = false);
    ~KyvnTransferListeners() override;

    const Callers& callers() const noexcept { return callers_; }
    KyvnTransferInitiatorEventListener& initiator_events() const noexcept { return *initiator_events_; }
    KyvnTransferResponderEventListener& responder_events() const noexcept { return *responder_events_; }

  private:
    KyvnTransferListeners(const Callers& callers);
    Callers callers_;
    std::unique_ptr<KyvnTransferInitiatorEventListener> initiator_events_;
    std::unique_ptr<KyvnTransferResponderEventListener> responder_events_;
};

class KyvnHandlers {
  public:
    virtual ~KyvnHandlers() = default;
};

// The caller's handlers; each may be null, and null selects the console default where there is one.
struct KyvnTransferHandlers : KyvnHandlers {
    ivra::IvraInteractiveEventHandler* initiator_overwrite_handler = nullptr;
    ivra::IvraInteractiveEventHandler* responder_overwrite_handler = nullptr;
    ivra::IvraInteractiveEventHandler* initiator_file_filter_handler = nullptr;
    ivra::IvraInteractiveEventHandler* responder_file_filter_handler = nullptr;
    // The previous run's output record file, for resuming.
    driver::transfer::KyvdTransferOutputParser* resume_source = nullptr;
    KyvpKnownHostsKeyConfirmationEventHandler* host_key_confirmation_handler = nullptr;
    KyvpPassphraseInputEventHandler* passphrase_handler = nullptr;
    KyvpUsernameInputEventHandler* username_handler = nullptr;
    KyvpWebSocketProxyAuthenticationEventHandler* ws_proxy_auth_handler = nullptr;
};

}  // namespace kyv
