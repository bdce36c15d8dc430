/*
 * Builds and runs the chain of stages that moves one channel's messages over its transport.
 * Outbound data passes the compressor, encrypter and sender, inbound data the receiver, decrypter
 * and decompressor; only sender and receiver are required. A channel is set up, started, then
 * stopped or aborted, and joined, with the handler told of the steps. The bonding filter, when the
 * session has one, links the channel's fate to that of the others. The primary channel builds the
 * stages from the session's settings, holds the session-wide bandwidth contexts and, in the server
 * role, works with the separated child process.
 */
#include "proto/session/session_channel.h"

#include "base/terminal_logger.h"
#include "proto/session/bonding_filter.h"
#include "proto/session/operation_manager.h"
#include "proto/session/privilege_separation.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "transport/zulk_util.h"

#include <cstdio>
#include <typeinfo>

namespace kyv::proto {

namespace {
constexpr std::wstring_view channel_owner = L"_kyv::proto::KyvpSessionChannel";

}  // namespace

KyvpSessionChannel::KyvpSessionChannel(std::uint16_t channel_no, KyvpStageSession& session,
                                       KyvpSessionChannelHandler* handler, bool server_role)
    : channel_no_(channel_no), server_role_(server_role), session_(session), handler_(handler) {}

KyvpSessionChannel::~KyvpSessionChannel() {
    // Every stage has ended before any goes away: they use each other's queues.
    abort_threads();
    // abort_threads() only asks the stages to end; the join makes sure that no stage thread still
    // runs when the filter and the stages go away.
    join_threads();
    // Between the join and the resets: the head and tail stages hold this filter, so the channel
    // leaves it when they no longer run but still exist.
    if (chbond_filter_ != nullptr) chbond_filter_->remove_channel(*this);
    // Goes from the outer stages inwards, since a compressor is created from the encrypter or
    // sender below it, and an encrypter from the sender.
    for (auto* stage : {&decompressor_, &decrypter_, &receiver_, &compressor_, &encrypter_, &sender_}) stage->reset();
}

// The setup, start and shutdown methods call this first, so a channel without a handler fails
// before anything has changed. join() calls it last, when its threads have already ended.
KyvpSessionChannelHandler& KyvpSessionChannel::require_handler() const {
    if (handler_ == nullptr) throw ivra::IvraIllegalStateException(std::wstring(channel_owner), L"No channel handler.");
    return *handler_;
}

// The handler hears either on_setup_failed() or on_setup(), and a failure is rethrown unchanged
// after the report. start_channel() follows the same pattern.
void KyvpSessionChannel::setup_channel() {
    KyvpSessionChannelHandler& h = require_handler();
    try {
        setup();
    } catch (const ivra::IvraException& e) {
        h.on_setup_failed(*this, e);
        throw;
    }
    h.on_setup(*this);
}

void KyvpSessionChannel::start_channel() {
    KyvpSessionChannelHandler& h = require_handler();
    try {
        start();
    } catch (const ivra::IvraException& e) {
        h.on_start_failed(*this, e);
        throw;
    }
    h.on_started(*this);
}

// With close false the transport is left alone and only the handler's callbacks run. Unlike
// shutdown_transport(), this closes the endpoint in the server role too.
void KyvpSessionChannel::shutdown(bool close) {
    KyvpSessionChannelHandler& h = require_handler();
    h.on_shutting_down(*this);
    try {
        if (close && endpoint_ != nullptr) endpoint_->close_if(true, false, false);
    } catch (const ivra::IvraException& e) {
        h.on_shutdown_failed(*this, e);
        throw;
    }
    h.on_shutdown(*this);
}

// Waits for the stages without asking them to end, so they must finish by themselves or have been
// stopped or aborted. finished_ is set before the bonding filter and the handler are told, so both
// see a finished channel.
void KyvpSessionChannel::join() {
    join_threads();
    finished_ = true;
    if (chbond_filter_ != nullptr) {
        try {
            // Reason 0 marks an ordinary end, in contrast to the failure reason passed by
            // no_transport_work_anymore(). An exception here is only logged, so that on_joined()
            // still follows.
            chbond_filter_->shutdown(0);
        } catch (const ivra::IvraException& e) {
            ivra::log_debug(channel_owner, L"%hs", e.what());
        }
    }
    require_handler().on_joined(*this);
}

void KyvpSessionChannel::start() {
    if (!sender_ || !receiver_) throw ivra::IvraIllegalStateException(std::wstring(channel_owner), L"No stages.");
    // The receiver, which reads from the transport, starts last.
    for (auto* stage : {&sender_, &encrypter_, &compressor_, &decompressor_, &decrypter_, &receiver_}) {
        if (*stage) (*stage)->start();
    }
}

// Takes the stages in the direction the data flows, producers before consumers, as abort_threads()
// and join_threads() do. Missing stages are skipped, so all three also work on a channel that was
// never set up.
void KyvpSessionChannel::stop_threads() {
    for (auto* stage : {&compressor_, &encrypter_, &sender_, &receiver_, &decrypter_, &decompressor_}) {
        if (*stage) (*stage)->stop();
    }
}

void KyvpSessionChannel::abort_threads() {
    for (auto* stage : {&compressor_, &encrypter_, &sender_, &receiver_, &decrypter_, &decompressor_}) {
        if (*stage) (*stage)->abort();
    }
}

void KyvpSessionChannel::join_threads() {
    for (auto* stage : {&compressor_, &encrypter_, &sender_, &receiver_, &decrypter_, &decompressor_}) {
        if (*stage) (*stage)->join();
    }
}

void KyvpSessionChannel::shutdown_transport(bool abortive) {
    // In the server role this does nothing, so callers cannot count on the transport being closed
    // afterwards.
    if (server_role_ || endpoint_ == nullptr) return;
    endpoint_->close_if(true, abortive, false);
}

void KyvpSessionChannel::set_chbond_filter(KyvpSessionChannelBondingFilter* filter) {
    if (filter == nullptr) throw ivra::IvraNullPointerException(std::wstring(channel_owner));
    if (!sender_ || !receiver_) throw ivra::IvraIllegalStateException(std::wstring(channel_owner), L"No stages.");
    // Picks the outermost stage on each side, where messages enter and leave the channel. With
    // encryption but no compression these are the encrypter and decrypter; on loopback they are
    // the sender and receiver. The choice is made once, so all stages must exist before this call.
    KyvpFilterStage* head = compressor_ ? compressor_.get() : encrypter_ ? encrypter_.get() : sender_.get();
    KyvpFilterStage* tail = decompressor_ ? decompressor_.get() : decrypter_ ? decrypter_.get() : receiver_.get();
    head->set_chbond_filter(filter);
    tail->set_chbond_filter(filter);
    chbond_filter_ = filter;
}

// Has two callers' views: a channel pulled down by another one's failure ends itself here, while
// the channel that failed only reports the reason to the bonding filter. The first path joins this
// channel's stages, so it must not run on one of their threads, which would wait for itself.
void KyvpSessionChannel::no_transport_work_anymore(std::uint16_t reason, bool by_another_channel) {
    if (by_another_channel) {
        // Closing the transport before the join lets a client stage that is blocked in it return.
        // The bonding filter is not told on this path, since the failure came from another
        // channel.
        shutdown_transport(true);
        abort_threads();
        join_threads();
        set_finished();
        ivra::log_debug(channel_owner,
                        L"no_transport_work_anymore ch_shutdown [by_another_ch_fail] (channel=%u, reason=0x%04X).",
                        static_cast<unsigned>(channel_no_), static_cast<unsigned>(reason));
        return;
    }
    ivra::log_info(channel_owner,
                   L"A channel on session is not working by transport failure (channel=%u, reason=0x%04X).",
                   static_cast<unsigned>(channel_no_), static_cast<unsigned>(reason));
    // With a bonding filter the session's other channels end with this one: the session hears the reason once none
    // is left.
    if (chbond_filter_ != nullptr) chbond_filter_->shutdown(reason);
}

void KyvpSessionChannel::set_transport_timeout(std::uint32_t seconds) {
    KyvpSessionChannelHandler& h = require_handler();
    if (endpoint_ == nullptr) return;
    endpoint_->set_timeout(seconds, 0);
    // Only a client-role channel reports the new timeout to its handler.
    if (!server_role_) h.on_transport_timeout_set(*this, seconds);
}

void KyvpSessionChannel::set_short_recv_timeout() {
    // Before setup() there is no sender, and the call has no effect. Once a sender exists, a
    // missing endpoint counts as an internal error.
    if (!sender_) return;
    if (sender_->endpoint() == nullptr) {
        ivra::log_info_always(L"_kyv::proto::KyvpSessionSender", L"Internal error.");
        throw ivra::IvraStdException(L"_kyv::proto::KyvpSessionSender", L"Internal error.", 0);
    }
    sender_->endpoint()->set_short_recv_timeout();
}

void KyvpSessionChannel::setup_bwmgt(std::int64_t conn_send, std::int64_t conn_recv,
                                     KyvtBandwidthManagedChannelContext* session_send,
                                     KyvtBandwidthManagedChannelContext* session_recv, bool load_management,
                                     bool disable) {
    KyvpSessionChannelHandler& h = require_handler();
    ivra::log_debug(channel_owner, L"setup_bwmgt ch=%u, child=%d ...", static_cast<unsigned>(channel_no_), 1);
    // Kept even when there is no endpoint, because reapply_bwmgt() reads the settings back. The
    // two session contexts are stored as plain pointers and must outlive their use here; null
    // means no session-wide limit.
    bandwidth_ = BandwidthSettings{conn_send, conn_recv, session_send, session_recv, load_management, disable};
    if (endpoint_ != nullptr) {
        endpoint_->setup_bwmgt(conn_send, conn_recv, session_send, session_recv, load_management, disable);
        if (!server_role_ && !endpoint_->is_loopback()) {
            h.on_bwmgt_set(*this, conn_send, conn_recv, load_management, disable);
        }
    }
    ivra::log_debug(channel_owner, L"setup_bwmgt ch=%u, child=%d done.", static_cast<unsigned>(channel_no_), 1);
}

void KyvpSessionChannel::start_recording(std::uint32_t interval_sec,
                                         const KyvuStatisticsRecorderParameters& parameters) {
    KyvpSessionChannelHandler& h = require_handler();
    recording_interval_ = interval_sec;
    // Only the address is kept, so the caller's parameters must live as long as this channel may
    // use them.
    recording_ = &parameters;
    auto* network = dynamic_cast<KyvtTxCtrlEndPoint*>(endpoint_);
    if (network == nullptr) return;
    std::wstring output;
    // typeid compares the exact type: a class derived from the default parameters takes the other
    // branch and is passed on as it is, with no channel number and no output path.
    if (typeid(parameters) == typeid(KyvuStatisticsRecorderDefaultParameters)) {
        // The channel number is written into a copy, so other channels given the same parameters
        // are not affected.
        auto copy = static_cast<const KyvuStatisticsRecorderDefaultParameters&>(parameters).clone();
        copy->channel = channel_no_;
        network->start_recording(static_cast<std::int32_t>(interval_sec), recorder_settings(*copy));
        const wchar_t* kind = network->is_zulk()        ? L"transport.zulk"
                              : network->is_websocket() ? L"transport.ws"
                                                        : L"transport.tcp";
        std::wstring name = kind;
        // Channel 0 keeps the bare name and others add their number: over TCP, channel 0 gives
        // "transport.tcp" and channel 2 gives "transport.tcp2".
        if (channel_no_ != 0) name += std::to_wstring(channel_no_);
        try {
            // If no path can be made, output stays empty and the handler is still told about the
            // recording below.
            output = copy->get_output_path(name, false);
        } catch (const ivra::IvraException&) {
            // the listener already said why it records nothing
        }
    } else {
        network->start_recording(static_cast<std::int32_t>(interval_sec), recorder_settings(parameters));
    }
    if (!server_role_) h.on_transport_stat_recording_setup(*this, output);
}

std::uint32_t KyvpSessionChannel::get_interval_sec() const {
    // The cast gives null for a missing endpoint as well as for one of another type, so this one
    // test covers both, here and in the other methods that use it.
    auto* network = dynamic_cast<KyvtTxCtrlEndPoint*>(endpoint_);
    return network != nullptr ? network->get_interval_sec() : 0;
}

bool KyvpSessionChannel::record_if_due(std::chrono::microseconds* wait, bool forced) {
    if (wait == nullptr) throw ivra::IvraNullPointerException(std::wstring(channel_owner));
    auto* network = dynamic_cast<KyvtTxCtrlEndPoint*>(endpoint_);
    const bool recorded = network != nullptr && network->record_if_due(wait, forced);
    constexpr std::chrono::microseconds longest_wait{128'000};
    // Keeps the wait between 1 and 128,000 microseconds: 50,000 stays, while 0 and 200,000 both
    // become 128,000. A caller that sleeps for this time neither spins on zero nor sleeps too
    // long. Without a network endpoint the caller's own value is limited in the same way.
    if (*wait <= std::chrono::microseconds::zero() || *wait > longest_wait) *wait = longest_wait;
    return recorded;
}

TransportDescriptions KyvpSessionChannel::describe_transport() const {
    auto* network = dynamic_cast<KyvtTxCtrlEndPoint*>(endpoint_);
    return network != nullptr ? network->holder().get_descriptions() : TransportDescriptions{};
}

// Meant to be called for one channel after another on the same record. Bytes add up, so channels
// that sent 100 and 50 give 150, while the elapsed time and the averages come from the first
// channel with a positive value. The record should therefore start zeroed.
void KyvpSessionChannel::get_transport_settings(KyvpTransportStatistics& record) const {
    if (endpoint_ == nullptr) return;
    if (record.elapsed_usec <= 0) record.elapsed_usec = endpoint_->get_elapsed_usec();
    record.tx_bytes += static_cast<std::int64_t>(endpoint_->get_tx_bytes());
    record.rx_bytes += static_cast<std::int64_t>(endpoint_->get_rx_bytes());
    if (record.average_tx_bps <= 0) record.average_tx_bps = endpoint_->get_average_tx_bps();
    if (record.average_rx_bps <= 0) record.average_rx_bps = endpoint_->get_average_rx_bps();
    if (endpoint_->is_loopback()) {
        // Loopback overwrites the limits with -1, even if an earlier channel filled them in.
        record.send_limit = -1;
        record.receive_limit = -1;
        return;
    }
    auto* network = dynamic_cast<KyvtTxCtrlEndPoint*>(endpoint_);
    KyvtTransportUtil* util = network != nullptr ? network->holder().util() : nullptr;
    // A transport without a util gives -1. As that is not positive, a later channel may still
    // replace it with a real limit.
    if (record.send_limit <= 0) record.send_limit = util != nullptr ? util->stream().outbound().limit() : -1;
    if (record.receive_limit <= 0) record.receive_limit = util != nullptr ? util->stream().inbound().limit() : -1;
}

// A null pointer skips its value, and a missing stage leaves the caller's number as it was, so the
// caller should set defaults first.
void KyvpSessionChannel::get_stage_throughputs(float* send, float* encryption, float* compression) const {
    if (send != nullptr && sender_) *send = sender_->throughput();
    if (encryption != nullptr && encrypter_) *encryption = encrypter_->throughput();
    if (compression != nullptr && compressor_) *compression = compressor_->throughput();
}

// ---- primary ----------------------------------------------------------------------------------------------------

KyvpSessionPrimaryChannel::KyvpSessionPrimaryChannel(KyvtEndPoint* endpoint, KyvpStageSession& session,
                                                     KyvpSessionChannelHandler* handler, bool server_role)
    : KyvpSessionChannel(0, session, handler, server_role) {
    endpoint_ = endpoint;
}

std::unique_ptr<KyvpSessionPrimaryChannel> KyvpSessionPrimaryChannel::create(std::unique_ptr<KyvtEndPoint> endpoint,
                                                                             KyvpStageSession& session,
                                                                             KyvpSessionChannelHandler* handler,
                                                                             bool server_role) {
    if (endpoint == nullptr) throw ivra::IvraNullPointerException(std::wstring(class_name));
    std::unique_ptr<KyvpSessionPrimaryChannel> channel(
        new KyvpSessionPrimaryChannel(endpoint.get(), session, handler, server_role));
    channel->transport_report_pending_ = server_role && !endpoint->is_loopback();
    // Ownership moves in last because the line above still reads the endpoint. The object itself
    // does not move, so the raw pointer given to the constructor stays valid.
    channel->owned_endpoint_ = std::move(endpoint);
    return channel;
}

// The endpoint is borrowed: it must outlive the channel, whose destructor still waits for stages
// that use it.
std::unique_ptr<KyvpSessionPrimaryChannel> KyvpSessionPrimaryChannel::create_loopback(
    KyvtEndPoint& endpoint, KyvpStageSession& session, KyvpSessionChannelHandler* handler, bool server_role) {
    return std::unique_ptr<KyvpSessionPrimaryChannel>(
        new KyvpSessionPrimaryChannel(&endpoint, session, handler, server_role));
}

void KyvpSessionPrimaryChannel::write_shared_data() {
    refuse_shared_data(class_name);
}
void KyvpSessionPrimaryChannel::read_shared_data() {
    refuse_shared_data(class_name);
}

// Builds the stages from the transport outwards, each new one created from the stage below it. It
// starts none of them; that is left to start().
void KyvpSessionPrimaryChannel::setup() {
    if (endpoint_ == nullptr) throw ivra::IvraIllegalStateException(std::wstring(class_name), L"No transport.");
    sender_ = KyvpFilterStage::create(StageRole::sender, *endpoint_, session_, this);
    receiver_ = KyvpFilterStage::create(StageRole::receiver, *endpoint_, session_, this);
    // Loopback ends here with only a sender and a receiver: no encryption, no compression and no
    // place in the bonding filter.
    if (endpoint_->is_loopback()) return;

    const KyvpChannelSettings s = session_.channel_settings();
    apply_congestion_mode(s, class_name);
    // Filters that the session already has take precedence over building new ones from the shared
    // key, but only as a pair; with just one of them the key branch is tried.
    if (session_.encryption_filter() != nullptr && session_.decryption_filter() != nullptr) {
        encrypter_ = sender_->create_encrypter_with_filter(s.header_encryption, s.content_encryption,
                                                           session_.encryption_filter());
        decrypter_ = receiver_->create_decrypter_with_filter(s.header_encryption, s.content_encryption,
                                                             session_.decryption_filter());
    } else if (s.cipher != 0 && s.cipher != 1 && (s.header_encryption || s.content_encryption)) {
        ivra::SecureBytes key = session_.shared_key();
        // An empty key ends the setup, so a channel that was asked to encrypt does not go on
        // without doing so.
        if (key.empty()) {
            ivra::log_info_always(class_name, L"Internal error.");
            throw ivra::IvraRuntimeException(std::wstring(class_name), L"Internal error.");
        }
        try {
            encrypter_ = sender_->create_encrypter(s.header_encryption, s.content_encryption, s.cipher, key,
                                                   s.digest_alg, s.integrity_check_disabled);
            decrypter_ = receiver_->create_decrypter(s.header_encryption, s.content_encryption, s.cipher, key,
                                                     s.digest_alg, s.integrity_check_disabled);
        } catch (const ivra::IvraSecurityException& e) {
            // Wrapped so that callers get the protocol's exception type, with the security error
            // passed along.
            throw KyvpException(std::wstring(class_name), e);
        }
        // `key` wipes itself here: the filters keep what they need.
    }
    // Asking for compression without choosing headers or content is not an error: the user is told
    // on standard output and in the log, and setup goes on without a compressor.
    if (s.compress_alg == 0x80) {
        if (!s.header_compression && !s.content_compression) {
            static constexpr wchar_t text[] =
                L"Compression request will be ignored since neither header compression nor content compression are "
                L"specified.";
            std::printf("%s\n", ivra::text::to_utf8(text).c_str());
            ivra::log_info(class_name, text);
        } else {
            // Compression sits outside encryption: outbound data is compressed before it is
            // encrypted, and inbound data decrypted before it is decompressed. The other order
            // would gain little, as encrypted data hardly compresses.
            KyvpFilterStage& out = encrypter_ ? *encrypter_ : *sender_;
            KyvpFilterStage& in = decrypter_ ? *decrypter_ : *receiver_;
            compressor_ = out.create_compressor(s.header_compression, s.content_compression, s.compress_level);
            decompressor_ = in.create_decompressor(s.header_compression, s.content_compression);
        }
    }
    // Comes last, when the stages exist: set_chbond_filter() refuses a channel without sender and
    // receiver, and before the compressor was made it would choose the encrypter as head.
    if (KyvpSessionChannelBondingFilter* bonding = session_.bonding_filter()) bonding->add_channel(*this);
}

void KyvpSessionChannel::apply_congestion_mode(const KyvpChannelSettings& s, std::wstring_view owner) {
    auto* network = dynamic_cast<KyvtTxCtrlEndPoint*>(endpoint_);
    if (network == nullptr || !network->is_zulk()) return;
    const std::wstring actual = KyvtZulkUtil::congestion_mode_name(s.actual_congestion);
    const bool differ = s.requested_congestion != s.actual_congestion;
    if (differ) {
        const std::wstring requested = KyvtZulkUtil::congestion_mode_name(s.requested_congestion);
        constexpr const wchar_t* text =
            L"Your requested congestion mode of Zulk will not be used (requested=%ls, actual=%ls).";
        KyvTerminalLogger::print(false, text, requested, actual);
        ivra::log_info(owner, text, requested, actual);
    }
    // A mode of 0 is not set at all. Otherwise the server sets the actual mode each time, the
    // client only if it differs from the request: with 2 requested and 1 actual both set 1, with 1
    // and 1 only the server does. The handler may be null here.
    if (s.actual_congestion != 0 && (server_role_ || differ)) {
        network->set_congestion_mode(s.actual_congestion);
        if (handler_ != nullptr) handler_->on_zulk_cong_ctrl_modified(*this, actual);
    }
}

// Sets the session-wide limits on contexts that are members of this channel, then passes their
// addresses on, so whatever uses them depends on this channel staying alive.
void KyvpSessionPrimaryChannel::setup_bwmgt(std::int64_t conn_send, std::int64_t conn_recv, std::int64_t session_send,
                                            std::int64_t session_recv, bool load_management, bool disable) {
    ivra::log_debug(class_name, L"setup_bwmgt sess send=%lld, recv=%lld, load_mgt=%d, disable=%d",
                    static_cast<long long>(session_send), static_cast<long long>(session_recv), load_management ? 1 : 0,
                    disable ? 1 : 0);
    // Both contexts get or lose their manager before the new limits are set.
    for (KyvtBandwidthManagedChannelContext* c : {&send_bwmgt_ctx_, &recv_bwmgt_ctx_}) {
        if (load_management) {
            c->attach_manager();
        } else {
            c->set_manager(nullptr);
        }
    }
    send_bwmgt_ctx_.set_bwmgt(session_send);
    recv_bwmgt_ctx_.set_bwmgt(session_recv);
    auto limited = [](KyvtBandwidthManagedChannelContext& c) {
        // An unlimited context is passed as null, so the endpoint is given a session context only
        // where there is a limit to keep.
        return c.limit() == KyvtBandwidthManagedChannelContext::unlimited ? nullptr : &c;
    };
    KyvpSessionChannel::setup_bwmgt(conn_send, conn_recv, limited(send_bwmgt_ctx_), limited(recv_bwmgt_ctx_),
                                    load_management, disable);
}

void KyvpSessionPrimaryChannel::require_server_role() const {
    if (!server_role_) throw ivra::IvraIllegalStateException(std::wstring(class_name), L"Not in the server role.");
}

KyvpSessionPrivilegeSeparationManager& KyvpSessionPrimaryChannel::require_privsep_manager() const {
    KyvpSessionPrivilegeSeparationManager* manager = session_.privsep_manager();
    if (manager == nullptr) throw ivra::IvraIllegalStateException(std::wstring(class_name), L"No session handler.");
    return *manager;
}

void KyvpSessionPrimaryChannel::reapply_bwmgt() {
    require_server_role();
    // If no bandwidth was ever set, the default settings are used, so this may be called first.
    const BandwidthSettings b = bandwidth_.value_or(BandwidthSettings{});
    // The session limits are read from the contexts themselves, because the stored settings hold
    // only pointers to them, null when unlimited. The access rights are applied next, and the
    // response message is prepared last.
    setup_bwmgt(b.conn_send, b.conn_recv, send_bwmgt_ctx_.limit(), recv_bwmgt_ctx_.limit(), b.load_management,
                b.disable);
    KyvpSessionPrivilegeSeparationManager::apply_access_rights(session_.is_auth_required());
    session_.operation_manager().prepare_resp_msg();
}

void KyvpSessionPrimaryChannel::set_signal_handling(bool on) {
    if (endpoint_ == nullptr) throw ivra::IvraIllegalStateException(std::wstring(class_name), L"No transport.");
    endpoint_->set_signal_handling(on);
}

void KyvpSessionPrimaryChannel::disable_content_sending() {
    // Looked up before the flag changes, so without a handler content sending stays as it was.
    KyvpSessionChannelHandler& h = require_handler();
    content_msgs = false;
    h.on_can_send_content_disabled(*this);
}

void KyvpSessionPrimaryChannel::apply_access_rights() {
    require_server_role();
    KyvpSessionPrivilegeSeparationManager::apply_access_rights(session_.is_auth_required());
}

// Blocks until the child process ends and returns its code as an unsigned number, so a result of
// -1 reads as 4294967295. A missing child is an internal error, not a code.
std::uint32_t KyvpSessionPrimaryChannel::wait_for_child_proc() {
    require_server_role();
    ivra::log_info(class_name, L"Waiting a child process ...");
    ivra::platform::ChildProcess* child = require_privsep_manager().child_process();
    if (child == nullptr) {
        ivra::log_info(class_name, L"Invalid process handle.");
        ivra::log_info_always(class_name, L"Internal error.");
        throw ivra::IvraStdException(std::wstring(class_name), L"Internal error.", 0);
    }
    const auto code = static_cast<std::uint32_t>(child->wait());
    ivra::log_info(class_name, L"Child process done (%u).", code);
    return code;
}

void KyvpSessionPrimaryChannel::share_transport_with_separated_proc() {
    require_server_role();
    KyvpSessionPrivilegeSeparationManager& manager = require_privsep_manager();
    auto* network = dynamic_cast<KyvtTxCtrlEndPoint*>(endpoint_);
    // The endpoint is only checked here; the one effect of the method is the release below, which
    // does not happen unless there is a network transport.
    if (network == nullptr) throw ivra::IvraIllegalStateException(std::wstring(class_name), L"No network transport.");
    manager.release_privsep_channel();
}

void KyvpSessionChannel::set_zulk_congestion_name(std::wstring_view name) {
    auto* network = dynamic_cast<KyvtTxCtrlEndPoint*>(endpoint_);
    if (network == nullptr) return;
    // Any other kind of transport, or none, is passed over silently, since the cast then gives
    // null.
    if (auto* zulk = dynamic_cast<KyvtZulkUtil*>(network->holder().util())) zulk->set_congestion_name(name);
}

}  // namespace kyv::proto
