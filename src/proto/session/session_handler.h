// The negotiation state machine of one session and, once it runs, the hub its messages pass through.
//
// Client: Welcome received -> Hello built -> Response to the Hello judged (version, the server's choices, checked
// against what was offered) -> secure filters -> Request (abort reason or authentication response) -> Response to
// the Request (transport word, authentication result) -> finished. Server: Welcome built -> Hello judged (version,
// cipher, digest and compression chosen) -> first Response -> Request -> final Response, whose completion ends
// the negotiation. Reasons that end a session are set once: the first wins.
//
// Threads: the negotiation steps run on the negotiating thread, one at a time, without a lock. abort() takes the
// abort mutex and may come from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/interaction_events.h"
#include "base/message_counters.h"
#include "base/shared_data.h"
#include "proto/msg/message_io_filter.h"
#include "proto/session/negotiation_port.h"
#include "proto/session/operation_handler.h"
#include "proto/session/operation_manager.h"
#include "proto/session/pause_handler.h"
#include "proto/session/pending_operation_starter.h"
#include "proto/session/privilege_separation.h"
#include "proto/session/session_properties.h"
#include "proto/session/session_security.h"
#include "proto/session/stage_session.h"

namespace kyv::proto {

class KyvpSessionChannelHandler;
class KyvpSessionChannelBondingFilter;
class KyvpSessionSecondaryChannel;
class KyvpSessionSecondaryChannelCluster;
class KyvpSessionIdentifier;

class KyvpSessionHandler : public NotSharedData<KyvpSessionHandler>, public KyvpStageSession {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::proto::KyvpSessionHandler";

    // A client over a network: `security` is required (IvraNullPointerException).
    static std::unique_ptr<KyvpSessionHandler> create_client(std::unique_ptr<KyvpSessionProperties> properties,
                                                             std::unique_ptr<KyvpSessionSecurity> security);
    // The two ends of an in-process transfer: no security objects, every security step settled at once.
    static std::unique_ptr<KyvpSessionHandler> create_local_client(std::unique_ptr<KyvpSessionProperties> properties);
    static std::unique_ptr<KyvpSessionHandler> create_local_server(std::unique_ptr<KyvpSessionProperties> properties);
    // The server end over a network (the test server): protected with what `security` holds.
    static std::unique_ptr<KyvpSessionHandler> create_server(std::unique_ptr<KyvpSessionProperties> properties,
                                                             std::unique_ptr<KyvpSessionSecurity> security);
    ~KyvpSessionHandler() override;

    KyvpSessionProperties& properties() noexcept { return *properties_; }
    bool is_server_role() const noexcept override { return server_role_; }
    bool is_auth_required() const noexcept override { return properties_->auth_required != 0; }
    // Told when authentication ends, with the host, the user and the pass phrase the login used; may be null.
    void set_authentication_listener(KyvpAuthenticationEventListener* listener) noexcept {
        auth_listener_ = listener;
        properties_->auth_listener = listener;  // the negotiation's driver side tells it of the start
    }
    // The transport negotiation runs over: binds protection to the connection and allows a forced PLAIN suite.
    void attach_port(KyvpNegotiationPort* port) noexcept { port_ = port; }

    // ---- client steps ------------------------------------------------------------------------------------------
    void notify_welcome_msg(const Msg& welcome);
    Msg next_hello_msg();
    // The negotiation Request (abort reason or authentication response); null once finished.
    Msg next_negotiation_request();
    void notify_resp_msg(const Msg& response);
    void complete_req(const msg::KyvpMessage& request);
    void fail_hello(const msg::KyvpMessage&);

    // ---- server steps ------------------------------------------------------------------------------------------
    Msg next_welcome_msg();
    void notify_hello_msg(const Msg& hello);
    // The negotiation Response; null once finished.
    Msg next_negotiation_response();
    void notify_req_msg(const Msg& request);
    void complete_resp(const msg::KyvpMessage& response);
    void fail_welcome(const msg::KyvpMessage&);

    // A message sent by the session objects themselves (the Welcome, the Hello).
    void count_negotiation_msg() noexcept {
        if (!finished_) ++nego_msg_count_;
    }

    // ---- state -------------------------------------------------------------------------------------------------
    void set_abort_reason_on_nego(std::uint16_t reason);
    std::uint16_t get_abort_reason_on_nego() const noexcept { return nego_abort_reason_; }
    void finish_neg(bool success);
    void complete_neg_on_isolation();
    void finish_auth(bool performed);
    // Once per session; false with another reason already set or with reason 0.
    bool abort(std::uint16_t reason);
    bool is_aborted() const;
    // This side is about to abort: its signal is on the way and its drivers may already have stopped.
    void note_abort_coming() noexcept { abort_coming_.store(true); }
    bool is_abort_coming() const noexcept { return abort_coming_.load(); }
    std::uint16_t get_abort_reason() const;
    bool is_finished() const noexcept { return finished_; }
    bool is_established() override { return established_; }
    bool is_auth_finished() const noexcept { return auth_finished_; }
    bool is_auth_failed() const noexcept { return auth_finished_ && !auth_result_; }
    bool get_auth_result() const noexcept { return auth_result_; }
    bool is_app_iso_required() const noexcept { return app_iso_required_; }
    std::uint16_t nego_msg_count() const noexcept { return nego_msg_count_; }
    void set_negotiating_proto_ver(std::uint8_t version);
    void set_validated_proto_ver(std::uint8_t version);
    // The peer's versions as the negotiation fixed them, once it has.
    std::optional<std::uint8_t> negotiating_proto_ver() const noexcept { return negotiating_ver_; }
    std::optional<std::uint8_t> validated_proto_ver() const noexcept { return validated_ver_; }

    // ---- security ----------------------------------------------------------------------------------------------
    bool check_establishment();
    // Creates the encryption and decryption filters once a key-needing suite is in force; only one of them:
    // IvraRuntimeException.
    void setup_secure_msg_filter();
    msg::filter::KyvpMessageIOFilter* encryption_filter() noexcept override { return encryption_.get(); }
    msg::filter::KyvpMessageIOFilter* decryption_filter() noexcept override { return decryption_.get(); }
    ivra::Bytes get_conn_binding_info() const;
    // The session listener's texts: the cipher in force ("/" and the MAC when messages carry one) and what host trust
    // knows of the server's key. A failure while building them leaves them empty.
    void get_security_description(KyvpSessionEvent& event);
    ivra::SecureBytes get_shared_key() const;

    // ---- operations --------------------------------------------------------------------------------------------
    // The first operation negotiates with the session; it is registered once the session is established.
    void load_op(KyvpSessionOperationHandler& op);
    void reg_op(KyvpSessionOperationHandler& op);
    // The operation loaded to negotiate and not registered yet; null when none.
    KyvpSessionOperationHandler* negotiating_op();
    // Waits until no thread uses the operation's driver, takes the table away and unregisters it; an operation
    // that is not registered (a second unload) is left as it is.
    void unload_driver(KyvpSessionOperationHandler& op);
    // What may start a further operation while none is loaded (see KyvpPendingOperationStarter); null removes it.
    void set_pending_op_starter(std::unique_ptr<KyvpPendingOperationStarter> starter);
    // No further operation will be started: the pending operation starter goes, and the stages end once the
    // operations' FIN exchanges are complete.
    void mark_no_further_op();
    bool is_negotiating_op_done() override;

    // ---- the stages' view ------------------------------------------------------------------------------------------
    // Told of every message handed out, sent, failed, read and received; may be null. Set before the session starts.
    void set_message_listener(KyvpMessageEventListener* listener) noexcept { msg_listener_ = listener; }
    // Told of each operation loaded for negotiation, registered and unloaded; may be null. Set before the session
    // starts.
    void set_operation_listener(KyvpOperationEventListener* listener) noexcept { op_events_.listener = listener; }
    void raise_msg_event(MessageEvent event, const KyvpMessage& message) override;
    bool is_ready_to_stop(bool stuck) override;
    bool has_peer_ended() override;
    void on_stream_ended_after_fin() override;
    bool is_fin_exchange_over() override;
    void prepare_next_msgs(MessageSlots& slots, bool& short_recv_timeout) override;
    void on_msg_sent(Slot slot, const Msg& message, const SentFacts& facts) override;
    void on_msg_send_failed(Slot slot, const Msg& message, const SentFacts& facts) override;
    void notify_msg(Slot slot, const Msg& message) override;
    void on_transport_failure(Reason reason) override;
    KyvpChannelSettings channel_settings() override;
    ivra::SecureBytes shared_key() override { return get_shared_key(); }
    ivra::Bytes get_conn_binding_info(std::uint16_t) override { return get_conn_binding_info(); }
    KyvpSessionOperationManager& operation_manager() override { return operation_manager_; }
    KyvpSessionPauseHandler& pause_handler() override { return pause_handler_; }
    // The primary channel's end point while the session runs; null before and after.
    KyvtEndPoint* primary_endpoint() noexcept override { return primary_endpoint_.load(); }
    void set_primary_endpoint(KyvtEndPoint* endpoint) noexcept { primary_endpoint_.store(endpoint); }

    // What the session handed out, sent, received and delivered, per message kind.
    const SessionMessageCounters& message_counters() const noexcept { return counters_; }

    // ---- secondary channels ------------------------------------------------------------------------------------
    // Builds the bonding filter and the cluster of secondary channels from the Response's offer (both roles);
    // nothing without an offer. A second cluster: IvraIllegalStateException.
    void load_sch(const msg::KyvpResponseMessage& response);
    // Gives the session key to the cluster's proof; nothing without a cluster or a key.
    void release_sch_key();
    // Client: starts the secondary channels up to the connection limit; with wait_for_secondaries waits for the
    // started ones, each within the primary's transport time-out, and marks them all started. Server: only the key;
    // its channels start as their connections bind, and it may wait for them
    // (KyvpSessionSecondaryChannelCluster::wait_for_all_bound).
    void start_sch_cluster();
    // Server: offers a connection accepted for this session to each secondary channel in order; the first that takes
    // it owns it from then on. None takes it: KyvpSecondaryChannelBindException with the code of the last refusal
    // (1: that channel could not be acquired). No cluster: IvraIllegalStateException; a privilege-separated process
    // whose session has secondary channels: KyvInterProcessException.
    KyvpSessionSecondaryChannel& bind_sch_transport(std::unique_ptr<KyvtEndPoint>& endpoint, std::uint16_t port,
                                                    std::uint16_t channel_no, ivra::ByteView token, ivra::ByteView mac);
    // Server: sets up and starts the bound channel of `channel_no` (0: any bound one); returns its number. None
    // does: KyvpSecondaryChannelBindException with code 0. Refused as bind_sch_transport is.
    std::uint16_t setup_sch_bound_transport(std::uint16_t channel_no);
    // Refuses further binds, shuts every secondary channel down and stops its thread; then joins their stages.
    void stop_sch_cluster();
    void join_sch_cluster();
    KyvpSessionSecondaryChannelCluster* sch_cluster() noexcept { return cluster_.get(); }
    KyvpSessionChannelBondingFilter* bonding_filter() noexcept override { return bonding_.get(); }
    // Every channel of the session reports to it; the logging default unless the server set its own before
    // negotiating.
    KyvpSessionChannelHandler& channel_handler() noexcept { return *channel_handler_; }
    void set_channel_handler(std::unique_ptr<KyvpSessionChannelHandler> handler);

    KyvpSessionPrivilegeSeparationManager* privsep_manager() noexcept override { return &privsep_; }
    // Handing the primary channel to a separated process is not supported here: IvraStdException.
    [[noreturn]] void release_privsep_channel() { privsep_.release_privsep_channel(); }

  private:
    std::atomic<KyvtEndPoint*> primary_endpoint_{nullptr};
    void prepare_resp_msg_sch(msg::KyvpResponseMessage& response);
    KyvpSessionHandler(bool server_role, bool local, std::unique_ptr<KyvpSessionProperties> properties,
                       std::unique_ptr<KyvpSessionSecurity> security);
    void record_peer_version(const msg::KyvpMessage& message);
    void collect_server_cert_and_chain(const msg::KyvpWelcomeMessage& welcome);
    void set_username(msg::KyvpHelloMessage& hello);
    void make_auth_response(msg::KyvpRequestMessage& request);
    // The steps of a negotiation Response, which notify_resp_msg then tells the message listener of.
    void judge_resp_msg(const msg::KyvpMessage& message);
    // A negotiation message this side has handled, to the message listener (on_msg_received).
    void notify_msg_event(const msg::KyvpMessage& message);
    // The first Response's choices against the offer; false (reason 0x9009 set) when they are not acceptable.
    bool apply_server_choices(const msg::KyvpResponseMessage& response);
    void decide_cipher(const BlockCipherBody* offer);
    void decide_digest(const MessageDigestBody* offer);
    void decide_compression(const CompressorOfferBody* offer);
    bool establishment_holds(bool log);
    void perform_auth_on_req_notified();
    void determine_curdir_client();
    // Server: the user's home and current directory, once the user is authenticated.
    void determine_dirs_on_auth();
    void determine_dirs_server(std::uint32_t operation_word);
    void fill_negotiation_response(msg::KyvpResponseMessage& response);

    const bool server_role_;
    const bool local_;
    std::unique_ptr<KyvpSessionProperties> properties_;
    std::unique_ptr<KyvpSessionSecurity> security_;
    KyvpNegotiationPort* port_ = nullptr;

    mutable std::mutex abort_mutex_;  // guards aborted_ and abort_reason_
    bool aborted_ = false;
    std::uint16_t abort_reason_ = 0;

    bool finished_ = false;
    bool kex_configured_ = false;
    bool kex_pending_ = false;
    bool username_protection_ = false;
    bool auth_required_ = false;
    bool challenge_loaded_ = false;
    bool auth_finished_ = false;
    bool auth_result_ = false;
    bool app_iso_required_ = false;
    std::int32_t failed_auth_trials_ = 0;
    KyvpAuthenticationEventListener* auth_listener_ = nullptr;
    KyvpMessageEventListener* msg_listener_ = nullptr;
    // The operation manager's events as operation events: sequence number, type byte and, when unloaded, a status.
    struct OperationEvents final : KyvpOperationManagerListener {
        KyvpOperationEventListener* listener = nullptr;
        void on_negotiating_op_loaded(std::uint16_t seq, std::uint8_t type) override {
            raise(&KyvpOperationEventListener::on_negotiating_op_loaded, seq, type, 0);
        }
        void on_op_registered(std::uint16_t seq, std::uint8_t type) override {
            raise(&KyvpOperationEventListener::on_op_registered, seq, type, 0);
        }
        void on_negotiating_op_unloaded(std::uint16_t seq, std::uint8_t type, std::uint16_t code) override {
            raise(&KyvpOperationEventListener::on_negotiating_op_unloaded, seq, type, code);
        }
        void on_op_ready(std::uint16_t seq, std::uint8_t type) override {
            raise(&KyvpOperationEventListener::on_op_ready, seq, type, 0);
        }
        void on_op_unregistered(std::uint16_t seq, std::uint8_t type, std::uint16_t code) override {
            raise(&KyvpOperationEventListener::on_op_unregistered, seq, type, code);
        }
        void raise(void (KyvpOperationEventListener::*slot)(KyvpOperationEvent*), std::uint16_t seq, std::uint8_t type,
                   std::uint16_t code) const {
            if (listener == nullptr) return;
            KyvpOperationEvent event;
            event.opseq = seq;
            event.optype = type;
            event.reason = code;
            (listener->*slot)(&event);
        }
    } op_events_;
    void deliver(Slot slot, const Msg& message);
    // The stages' hooks of a Request, a Response and a signal (see session_dispatch.cpp).
    void complete_req(const Msg& message, const SentFacts& facts);
    void complete_resp(const Msg& message, const SentFacts& facts);
    void complete_signal(const Msg& message, const SentFacts& facts);
    void fail_req(const Msg& message, const SentFacts& facts);
    void fail_resp(const Msg& message, const SentFacts& facts);
    void notify_req(const Msg& message, std::uint16_t seq);
    void notify_resp(const Msg& message, std::uint16_t seq);
    void notify_signal(const Msg& message, std::uint16_t seq);
    bool ended_by_abort(std::uint16_t seq, const KyvpMessage& message);
    // The negotiation message of a negotiating operation or of the pending operation starter into its slot; false
    // when neither is there, and the registered operations are asked instead.
    bool prepare_negotiation_msg(MessageSlots& slots);
    void announce_prepared(const KyvpMessage& message);
    std::shared_ptr<KyvpPendingOperationStarter> pending_op_starter();
    std::mutex starter_mutex_;  // guards starter_; a call in progress keeps its own reference
    std::shared_ptr<KyvpPendingOperationStarter> starter_;
    std::optional<ivra::SecretText> passphrase_cache_;  // the pass phrase of the last round, for auth_listener_
    ivra::SecretText given_passphrase_;  // a pass phrase known before authentication started, kept until it ends
    std::uint16_t nego_abort_reason_ = 0;
    std::optional<bool> establishment_memo_;
    bool established_ = false;
    std::uint16_t nego_msg_count_ = 0;
    std::optional<std::uint8_t> negotiating_ver_;
    std::optional<std::uint8_t> validated_ver_;

    // Server role: the client's offers and what was chosen.
    std::uint8_t chosen_cipher_ = 0;
    std::uint8_t chosen_cipher_flags_ = 0;
    std::uint8_t chosen_cipher_flags2_ = 0;
    std::uint8_t chosen_digest_ = 0;
    std::uint16_t chosen_digest_bits_ = 0;
    std::uint8_t chosen_compress_alg_ = 0;
    std::uint16_t chosen_compress_level_ = 0;
    std::uint8_t chosen_compress_flags_ = 0;

    KyvpSessionOperationHandler* find_operation(std::uint16_t seq);
    // One event of a message into both blocks of a side; `length` spares measuring a message measured already.
    void count_sender(Slot slot, const KyvpMessage& message, std::size_t counter,
                      std::optional<std::size_t> length = std::nullopt);
    void count_receiver(Slot slot, const KyvpMessage& message, std::size_t counter);

    SessionMessageCounters counters_;

    KyvpSessionPauseHandler pause_handler_;
    KyvpSessionOperationManager operation_manager_;
    std::mutex ops_mutex_;  // guards operations_ and ended_ops_
    std::vector<KyvpSessionOperationHandler*> operations_;
    std::vector<std::uint16_t> ended_ops_;  // the sequence numbers of the operations whose driver was unloaded
    bool has_ended(std::uint16_t seq);
    std::atomic<bool> no_further_op_{false};
    std::atomic<bool> abort_coming_{false};
    std::mutex nop_mutex_;  // guards pending_nop_, filled by the inbound stage and taken by the outbound one
    Msg pending_nop_;

    std::unique_ptr<msg::filter::KyvpMessageIOFilter> encryption_;
    std::unique_ptr<msg::filter::KyvpMessageIOFilter> decryption_;

    std::unique_ptr<KyvpSessionChannelHandler> channel_handler_;
    KyvpSessionPrivilegeSeparationManager privsep_;
    void refuse_sch_binding_if_separated();
    // Declared last, destroyed first: the secondary channels' stages use the bonding filter, and both use the rest.
    std::unique_ptr<KyvpSessionIdentifier> session_id_;  // server: the identifier it generated
    std::unique_ptr<KyvpSessionChannelBondingFilter> bonding_;
    std::unique_ptr<KyvpSessionSecondaryChannelCluster> cluster_;
};

}  // namespace kyv::proto
