// Adapters from the session's, the connection's, the login's and the transports' internal listeners and questions
// to a program's public listeners and handlers (api/events.h). The provider owns them; they keep no state.
#pragma once

#include <memory>
#include <string>

#include "api/adapter.h"
#include "api/events.h"
#include "base/interaction_events.h"
#include "proto/msg/message.h"
#include "transport/recorder.h"

namespace kyv::_mod {

class KyvpAuthenticationEventListenerAPI final
    : public KyvListenerAdapter<kyv::evt::session::KyvAuthenticationEventListener, KyvpAuthenticationEventListener> {
  public:
    static constexpr std::wstring_view class_name = L"kyv::_mod::KyvpAuthenticationEventListenerAPI";
    using KyvListenerAdapter::KyvListenerAdapter;
    void on_auth_started(KyvpAuthenticationEvent* event) override;
    void on_auth_succeeded(KyvpAuthenticationEvent* event) override;
    void on_auth_failed(KyvpAuthenticationEvent* event) override;

  private:
    void forward(const KyvpAuthenticationEvent* event, void (kyv::evt::session::KyvAuthenticationEventListener::*slot)(
                                                           const kyv::evt::session::KyvAuthenticationEvent&));
};

class KyvpConnectionEventListenerAPI final
    : public KyvListenerAdapter<kyv::evt::session::KyvConnectionEventListener, KyvpConnectionEventListener,
                                KyvpHostnameResolutionEventListener> {
  public:
    static constexpr std::wstring_view class_name = L"kyv::_mod::KyvpConnectionEventListenerAPI";
    using KyvListenerAdapter::KyvListenerAdapter;
    void on_resolving(KyvpHostnameResolutionEvent* event) override;
    void on_resolved(KyvpHostnameResolutionEvent* event) override;  // an error number: resolution failed
    void on_socket_creating(KyvpConnectionEvent* event) override;
    void on_socket_set_up(KyvpConnectionEvent* event) override;
    void on_connecting(KyvpConnectionEvent* event) override;
    void on_connected(KyvpConnectionEvent* event) override;
    void on_connect_failed(KyvpConnectionEvent* event) override;

  private:
    void forward(const KyvpConnectionEvent* event, void (kyv::evt::session::KyvConnectionEventListener::*slot)(
                                                       const kyv::evt::session::KyvConnectionEvent&));
};

class KyvpSessionEventListenerAPI final
    : public KyvListenerAdapter<kyv::evt::session::KyvSessionEventListener, KyvpSessionEventListener> {
  public:
    static constexpr std::wstring_view class_name = L"kyv::_mod::KyvpSessionEventListenerAPI";
    using KyvListenerAdapter::KyvListenerAdapter;
    void on_session_negotiating(KyvpSessionEvent* event) override;
    void on_session_established(KyvpSessionEvent* event) override;
    void on_session_failed(KyvpSessionEvent* event) override;

  private:
    void forward(const KyvpSessionEvent* event,
                 void (kyv::evt::session::KyvSessionEventListener::*slot)(const kyv::evt::session::KyvSessionEvent&));
};

// Operation events pass the user's exceptions on; message events count the data and text bytes a message carries.
class KyvpOperationEventListenerAPI final
    : public KyvListenerAdapter<kyv::evt::session::KyvOperationEventListener, KyvpOperationEventListener,
                                KyvpMessageEventListener> {
  public:
    static constexpr std::wstring_view class_name = L"kyv::_mod::KyvpOperationEventListenerAPI";
    using KyvListenerAdapter::KyvListenerAdapter;
    void on_negotiating_op_loaded(KyvpOperationEvent* event) override;
    void on_op_registered(KyvpOperationEvent* event) override;
    void on_negotiating_op_unloaded(KyvpOperationEvent* event) override;
    void on_op_ready(KyvpOperationEvent* event) override;
    void on_op_unregistered(KyvpOperationEvent* event) override;
    void on_msg_prepared(KyvpMessageEvent* event) override { message(1, event); }
    void on_msg_sent(KyvpMessageEvent* event) override { message(2, event); }
    void on_msg_send_failed(KyvpMessageEvent* event) override { message(3, event); }
    void on_msg_read(KyvpMessageEvent* event) override { message(4, event); }
    void on_msg_received(KyvpMessageEvent* event) override { message(5, event); }

    // The operation number, file-data bytes and text bytes of a message, read without touching it.
    static evt::KyvOperationEventAPI count_message(const proto::msg::KyvpMessage& message);

  private:
    void operation(const KyvpOperationEvent* event, void (kyv::evt::session::KyvOperationEventListener::*slot)(
                                                        const kyv::evt::session::KyvOperationEvent&));
    void message(int slot, const KyvpMessageEvent* event);
};

// The three questions of a session, answered by one security handler.
class KyvpKnownHostsKeyConfirmationEventAPIHandler final : public KyvpKnownHostsKeyConfirmationEventHandler {
  public:
    static constexpr std::wstring_view class_name = L"kyv::_mod::KyvpKnownHostsKeyConfirmationEventAPIHandler";
    explicit KyvpKnownHostsKeyConfirmationEventAPIHandler(kyv::evt::session::KyvSecurityHandler* user) : user_(user) {}
    std::unique_ptr<KyvpKnownHostsKeyConfirmationEventResponse> respond(
        KyvpKnownHostsKeyConfirmationEvent& event) override;

  private:
    kyv::evt::session::KyvSecurityHandler* user_;
};

class KyvpPassphraseInputEventAPIHandler final : public KyvpPassphraseInputEventHandler {
  public:
    static constexpr std::wstring_view class_name = L"kyv::_mod::KyvpPassphraseInputEventAPIHandler";
    explicit KyvpPassphraseInputEventAPIHandler(kyv::evt::session::KyvSecurityHandler* user) : user_(user) {}
    std::unique_ptr<KyvpPassphraseInputEventResponse> respond(KyvpPassphraseInputEvent& event) override;

  private:
    kyv::evt::session::KyvSecurityHandler* user_;
};

class KyvpUsernameInputEventAPIHandler final : public KyvpUsernameInputEventHandler {
  public:
    static constexpr std::wstring_view class_name = L"kyv::_mod::KyvpUsernameInputEventAPIHandler";
    explicit KyvpUsernameInputEventAPIHandler(kyv::evt::session::KyvSecurityHandler* user) : user_(user) {}
    std::unique_ptr<KyvpUsernameInputEventResponse> respond(KyvpUsernameInputEvent& event) override;

  private:
    kyv::evt::session::KyvSecurityHandler* user_;
};

struct KyvpSecurityHandler {
    explicit KyvpSecurityHandler(kyv::evt::session::KyvSecurityHandler* user)
        : known_hosts(user), passphrase(user), user_name(user) {}
    KyvpKnownHostsKeyConfirmationEventAPIHandler known_hosts;
    KyvpPassphraseInputEventAPIHandler passphrase;
    KyvpUsernameInputEventAPIHandler user_name;
};

// A transport's statistics samples, one record a sample; the previous sample is not used.
template <class Internal, class Public>
class KyvtStatisticsListenerAPI final
    : public KyvListenerAdapter<kyv::stat::KyvTransportStatisticsListener<Public>, StatisticsListener<Internal>> {
  public:
    using Base = KyvListenerAdapter<kyv::stat::KyvTransportStatisticsListener<Public>, StatisticsListener<Internal>>;
    using Base::Base;
    static constexpr std::wstring_view class_name =
        std::is_same_v<Internal, KyvtZulkUtilStatistics>        ? L"kyv::_mod::KyvtZulkStatisticsListner"
        : std::is_same_v<Internal, KyvtWebSocketUtilStatistics> ? L"kyv::_mod::KyvtWebSocketStatisticsListner"
                                                                : L"kyv::_mod::KyvtSocketStatisticsListner";
    std::wstring get_file_path() const override { return this->user_ ? this->user_->get_name() : std::wstring{}; }
    bool open(const TransportRecorderSettings& settings, const std::wstring& description) override;
    void on_statistics(const std::tm* local_time, std::int32_t usec, const Internal& current, const Internal& previous,
                       std::uint64_t interval_usec, bool forced) override;

    // The public record of one sample.
    static stat::KyvStatisticsFilling<Public> make_record(const std::tm& local_time, std::int32_t usec,
                                                          const Internal& current, std::uint64_t interval_usec);
};

using KyvtSocketStatisticsListenerAPI =
    KyvtStatisticsListenerAPI<KyvtSocketUtilStatistics, kyv::stat::KyvTcpStatistics>;
using KyvtWebSocketStatisticsListenerAPI =
    KyvtStatisticsListenerAPI<KyvtWebSocketUtilStatistics, kyv::stat::KyvWsStatistics>;
using KyvtZulkStatisticsListenerAPI = KyvtStatisticsListenerAPI<KyvtZulkUtilStatistics, kyv::stat::KyvZulkStatistics>;

extern template class KyvtStatisticsListenerAPI<KyvtSocketUtilStatistics, kyv::stat::KyvTcpStatistics>;
extern template class KyvtStatisticsListenerAPI<KyvtWebSocketUtilStatistics, kyv::stat::KyvWsStatistics>;
extern template class KyvtStatisticsListenerAPI<KyvtZulkUtilStatistics, kyv::stat::KyvZulkStatistics>;

}  // namespace kyv::_mod
