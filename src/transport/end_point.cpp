#include "transport/end_point.h"

#include <algorithm>
#include <array>
#include <exception>
#include <functional>
#include <thread>

#include "base/shared_data.h"
#include "platform/signals.h"
#include "proto/msg/message_reader.h"
#include "runtime/log.h"
#include "transport/io_exception.h"
#include "transport/tcp_util.h"
#include "transport/ws_util.h"
#include "transport/zulk_util.h"

namespace kyv {

std::optional<KyvtMessageKind> kind_of_type(std::uint8_t type) noexcept {
    using K = KyvtMessageKind;
    if (type != 0 && (type & 0x80) == 0) return K::signal;
    switch (type) {
        case 0x81:
            return K::welcome;
        case 0x82:
            return K::hello;
        case 0x83:
            return K::request;
        case 0xA1:
            return K::response;
        case 0xC1:
        case 0xC2:
            return K::file_request;
        case 0xC3:
        case 0xC4:
            return K::file_sync_request;
        case 0xD1:
        case 0xD2:
            return K::data_chunk;
        case 0xD3:
        case 0xD4:
            return K::text_block;
        case 0xE1:
        case 0xE2:
            return K::file_response;
        case 0xE3:
        case 0xE4:
            return K::file_sync_response;
        case 0xF1:
            return K::nop;
        case 0xFE:
            return K::compressed;
        case 0xFF:
            return K::secure;
        default:
            return std::nullopt;
    }
}

namespace {

// The refusal of a received type byte whose kind was not asked for; the file sync kinds share the texts of the file
// request and file response kinds.
const wchar_t* refusal_text(std::uint8_t type) {
    switch (type) {
        case 0xFF:
            return L"A holder for a secure message is null.";
        case 0xFE:
            return L"A holder for a compressed message is null.";
        case 0xD1:
            return L"A holder for a data chunk message is null.";
        case 0xD2:
            return L"A holder for a data chunk message is null (multiple message).";
        case 0xD3:
            return L"A holder for a text block message is null.";
        case 0xD4:
            return L"A holder for a text block message is null (multiple message).";
        case 0xC1:
        case 0xC3:
            return L"A holder for a file request message is null.";
        case 0xC2:
        case 0xC4:
            return L"A holder for a file request message is null (multiple message).";
        case 0xE1:
        case 0xE3:
            return L"A holder for a file response message is null.";
        case 0xE2:
        case 0xE4:
            return L"A holder for a file response message is null (multiple message).";
        case 0x83:
            return L"A holder for a request message is null.";
        case 0xA1:
            return L"A holder for a response message is null.";
        case 0xF1:
            return L"A holder for a NOP message is null.";
        default:
            return L"A holder for a signal message is null.";
    }
}

// The kind of a type byte that receive_message may give: none for 0, the Welcome, the Hello and unknown types.
std::optional<KyvtMessageKind> received_kind(std::uint8_t type) {
    const std::optional<KyvtMessageKind> kind = kind_of_type(type);
    if (kind == KyvtMessageKind::welcome || kind == KyvtMessageKind::hello) return std::nullopt;
    return kind;
}

constexpr const wchar_t* opening_refusal(KyvtMessageKind kind) {
    return kind == KyvtMessageKind::welcome ? L"The receive message is not a welcome message."
                                            : L"The receive message is not a hello message.";
}

KyvtMessage make_signal(std::uint16_t code) {
    auto signal = std::make_shared<proto::msg::KyvpMessage>(proto::msg::KyvpMessage::create_signal(code, true));
    signal->prepare();
    return signal;
}

}  // namespace

void KyvtEndPoint::send_message(const KyvtMessage& m) {
    if (m == nullptr) throw ivra::IvraNullPointerException(L"_kyv::transport::KyvtEndPoint");
    const std::optional<KyvtMessageKind> kind = kind_of_type(m->header.type);
    if (!kind) throw KyvpMessageException(L"_kyv::transport::KyvtEndPoint", L"Unknown message.");
    send_kind(*kind, m);
}

void KyvtEndPoint::release_message(KyvtMessage& m) {
    if (m == nullptr) return;
    const std::optional<KyvtMessageKind> kind = kind_of_type(m->header.type);
    if (!kind) {
        m.reset();
        return;
    }
    release_kind(*kind, m);
}

// ---- network --------------------------------------------------------------------------------------------------

class KyvtTxCtrlEndPoint::Sink final : public proto::msg::ByteSink {
  public:
    explicit Sink(KyvtTxCtrlEndPointUtil& holder) : holder_(holder) {}
    void write(proto::msg::ByteView bytes) override { holder_.write(bytes); }

  private:
    KyvtTxCtrlEndPointUtil& holder_;
};

namespace {

// Where the type byte sits in the first bytes of a message: after the 4-byte protocol header.
constexpr std::size_t type_byte_at = 4;

// Thrown by a receive's gate to refuse a message by its type byte, before the rest of it is read; the receive
// rethrows the refusal that it carries.
struct Refusal {
    std::exception_ptr error;
};

template <class Exception>
[[noreturn]] void refuse(Exception e) {
    throw Refusal{std::make_exception_ptr(std::move(e))};
}

}  // namespace

class KyvtTxCtrlEndPoint::Source final : public proto::msg::ByteSource {
  public:
    explicit Source(KyvtTxCtrlEndPointUtil& holder) : holder_(holder) {}
    bool read_exact(proto::msg::MutableByteView out, bool message_start) override {
        if (out.empty()) return true;
        if (holder_.read(out, message_start) == 0) return false;
        if (message_start && gate && out.size() > type_byte_at) gate(out[type_byte_at]);
        return true;
    }
    std::size_t read_some(proto::msg::MutableByteView out) override { return holder_.read_some(out); }

    // Sees the type byte of the message being received, and may refuse it there.
    std::function<void(std::uint8_t)> gate;

  private:
    KyvtTxCtrlEndPointUtil& holder_;
};

std::unique_ptr<KyvtTxCtrlEndPoint> KyvtTxCtrlEndPoint::create_tcp(ivra::platform::Socket socket) {
    return std::make_unique<KyvtTxCtrlEndPoint>(std::make_unique<KyvtSocketUtil>(std::move(socket)));
}

std::unique_ptr<KyvtTxCtrlEndPoint> KyvtTxCtrlEndPoint::create_zulk(std::int32_t handle, void* zulk_context) {
    return std::make_unique<KyvtTxCtrlEndPoint>(std::make_unique<KyvtZulkUtil>(handle, zulk_context));
}

std::unique_ptr<KyvtTxCtrlEndPoint> KyvtTxCtrlEndPoint::create_websocket(std::int32_t session, bool secure) {
    return std::make_unique<KyvtTxCtrlEndPoint>(std::make_unique<KyvtWebSocketUtil>(session, secure));
}

KyvtTxCtrlEndPoint::KyvtTxCtrlEndPoint(std::unique_ptr<KyvtTransportUtil> util)
    : holder_(std::move(util)), sink_(std::make_unique<Sink>(holder_)), source_(std::make_unique<Source>(holder_)) {
    if (holder_.util() == nullptr) throw ivra::IvraNullPointerException(owner);
}

KyvtTxCtrlEndPoint::~KyvtTxCtrlEndPoint() = default;

KyvtTransportUtil& KyvtTxCtrlEndPoint::util() const {
    auto* u = const_cast<KyvtTxCtrlEndPointUtil&>(holder_).util();
    if (u == nullptr) throw ivra::IvraIllegalStateException(owner);
    return *u;
}

void KyvtTxCtrlEndPoint::setup_bwmgt(std::int64_t send_limit, std::int64_t receive_limit,
                                     KyvtBandwidthManagedChannelContext* session_send,
                                     KyvtBandwidthManagedChannelContext* session_receive, bool load_management,
                                     bool disable) {
    util().stream().setup_bwmgt(send_limit, receive_limit, session_send, session_receive, load_management, disable);
}

void KyvtTxCtrlEndPoint::get_bwmgt(KyvtBandwidthSettings& out) const {
    const KyvtTransportUtil* u = holder_.util();
    if (u == nullptr) return;
    const TransportStream::BandwidthSettings b = u->stream().bandwidth();
    out = {b.send_limit, b.receive_limit, b.load_management, b.disabled};
}

void KyvtTxCtrlEndPoint::set_timeout(std::uint32_t t, std::uint32_t specified) {
    util();
    holder_.set_timeout(t, specified);
}

std::uint32_t KyvtTxCtrlEndPoint::get_timeout() const {
    const KyvtTransportUtil* u = holder_.util();
    return u != nullptr ? u->stream().timeout() : 0;
}

void KyvtTxCtrlEndPoint::set_short_recv_timeout() {
    util();
    if (short_timeout_applied_) return;
    holder_.set_short_recv_timeout();
    short_timeout_applied_ = true;
}

void KyvtTxCtrlEndPoint::set_congestion_mode(std::int32_t mode_bit) {
    auto* zulk = dynamic_cast<KyvtZulkUtil*>(&util());
    if (zulk == nullptr) return;
    const std::wstring name = KyvtZulkUtil::congestion_mode_name(static_cast<std::uint32_t>(mode_bit));
    if (!name.empty()) {
        int error = 0;
        if (KyvtZulkUtil::apply_congestion_option(zulk->handle(), name, L"for transfer", error) == -1) {
            ivra::log_info_always(KyvtZulkUtil::owner, L"Internal error.");
            throw ivra::IvraStdException(KyvtZulkUtil::owner, L"Internal error.", error);
        }
    }
    zulk->set_congestion_name(name);
}

void* KyvtTxCtrlEndPoint::get_zulk_context() const {
    auto* zulk = dynamic_cast<KyvtZulkUtil*>(&util());
    if (zulk == nullptr) throw ivra::IvraIllegalStateException(KyvtTxCtrlEndPointUtil::owner);
    return zulk->zulk_context();
}

void KyvtTxCtrlEndPoint::lift_budget(KyvtAbortClose close) {
    if (auto* u = holder_.util()) u->stream().lift_budget(close);
}

void KyvtTxCtrlEndPoint::note_peer_progress() {
    if (auto* u = holder_.util()) u->stream().note_peer_progress();
}

bool KyvtTxCtrlEndPoint::drains_after_abort() const {
    const auto* u = holder_.util();
    return u != nullptr && u->stream().is_budget_lifted();
}

void KyvtTxCtrlEndPoint::set_timeout_monitor_sending(bool on) {
    util().stream().set_timeout_monitor_sending(on);
}

bool KyvtTxCtrlEndPoint::is_timeout_monitor_sending() const {
    const KyvtTransportUtil* u = holder_.util();
    return u != nullptr && u->stream().is_timeout_monitor_sending();
}

void KyvtTxCtrlEndPoint::set_signal_handling(bool on) {
    util().stream().set_signal_handling(on);
}

bool KyvtTxCtrlEndPoint::get_signal_handling() const {
    const KyvtTransportUtil* u = holder_.util();
    return u != nullptr && u->stream().signal_handling();
}

void KyvtTxCtrlEndPoint::close() {
    KyvtTransportUtil* u = holder_.util();
    if (u == nullptr) {
        ivra::log_warning(owner, L"Closing transport which is unavailable could not be performed.");
        return;
    }
    u->stream().close(true, false);
}

void KyvtTxCtrlEndPoint::close_if(bool condition, bool abort, bool verbose) {
    if (!condition) return;
    util().stream().close(abort, verbose);
}

KyvtMessage KyvtTxCtrlEndPoint::send_signal(std::uint16_t code) {
    KyvtMessage signal = make_signal(code);
    try {
        send_signal_message(signal);
    } catch (const ivra::IvraStdException& e) {
        ivra::log_info(owner, L"Sending a signal message in aborting at transport was failed. %hs", e.what());
        return nullptr;
    }
    return signal;
}

void KyvtTxCtrlEndPoint::send_kind(KyvtMessageKind, const KyvtMessage& m) {
    if (m == nullptr) throw ivra::IvraNullPointerException(owner);
    util();
    // One whole message under the holder's send lock, flushed before the lock goes: a signal from another thread
    // never lands inside it.
    holder_.send_message([&] { m->write(*sink_); });
}

void KyvtTxCtrlEndPoint::release_kind(KyvtMessageKind, KyvtMessage& m) {
    m.reset();
}

std::optional<proto::msg::KyvpMessage> KyvtTxCtrlEndPoint::read_one(std::function<void(std::uint8_t)> gate) {
    util();
    struct GateScope {
        Source& source;
        ~GateScope() { source.gate = nullptr; }
    } scope{*source_};
    source_->gate = std::move(gate);
    try {
        return proto::msg::read_message(*source_);
    } catch (const Refusal& refusal) {
        std::rethrow_exception(refusal.error);
    }
}

KyvtMessage KyvtTxCtrlEndPoint::receive_opening(KyvtMessageKind kind) {
    std::optional<proto::msg::KyvpMessage> m = read_one([kind](std::uint8_t type) {
        if (kind_of_type(type) != kind) refuse(ivra::IvraIllegalArgumentException(owner, opening_refusal(kind)));
    });
    if (!m) return nullptr;  // the peer closed first
    return std::make_shared<proto::msg::KyvpMessage>(std::move(*m));
}

KyvtMessage KyvtTxCtrlEndPoint::receive_welcome() {
    return receive_opening(KyvtMessageKind::welcome);
}

KyvtMessage KyvtTxCtrlEndPoint::receive_hello() {
    return receive_opening(KyvtMessageKind::hello);
}

KyvtMessage KyvtTxCtrlEndPoint::receive_message(bool& end_of_stream, KyvtMessageKinds accepted) {
    // The kind is refused by its header, before its body is read.
    std::optional<proto::msg::KyvpMessage> m = read_one([accepted](std::uint8_t type) {
        const std::optional<KyvtMessageKind> kind = received_kind(type);
        if (!kind) refuse(KyvpMessageException(owner, L"Unknown message."));
        if (!accepted.contains(*kind)) refuse(ivra::IvraNullPointerException(owner, refusal_text(type)));
        // A type byte below 0x80 is a signal's; the signal class takes only the odd ones.
        if ((type & 0x81) == 0) {
            refuse(ivra::IvraIllegalArgumentException(std::wstring(proto::msg::KyvpSignalMessage::owner)));
        }
    });
    if (!m) {
        end_of_stream = true;
        return nullptr;
    }
    return std::make_shared<proto::msg::KyvpMessage>(std::move(*m));
}

std::int64_t KyvtTxCtrlEndPoint::get_elapsed_usec() const {
    auto* u = const_cast<KyvtTxCtrlEndPointUtil&>(holder_).util();
    return u != nullptr ? u->statistics().get_elapsed_usec() : 0;
}

std::uint64_t KyvtTxCtrlEndPoint::get_tx_bytes() const {
    auto* u = const_cast<KyvtTxCtrlEndPointUtil&>(holder_).util();
    return u != nullptr ? u->statistics().tx_bytes_locked() : 0;
}

std::uint64_t KyvtTxCtrlEndPoint::get_rx_bytes() const {
    auto* u = const_cast<KyvtTxCtrlEndPointUtil&>(holder_).util();
    return u != nullptr ? u->statistics().rx_bytes_locked() : 0;
}

double KyvtTxCtrlEndPoint::get_average_tx_bps() const {
    auto* u = const_cast<KyvtTxCtrlEndPointUtil&>(holder_).util();
    return u != nullptr ? u->statistics().get_average_tx_bps() : 0.0;
}

double KyvtTxCtrlEndPoint::get_average_rx_bps() const {
    auto* u = const_cast<KyvtTxCtrlEndPointUtil&>(holder_).util();
    return u != nullptr ? u->statistics().get_average_rx_bps() : 0.0;
}

double KyvtTxCtrlEndPoint::get_current_tx_bps(std::int32_t window_usec, bool* covered) const {
    auto* u = const_cast<KyvtTxCtrlEndPointUtil&>(holder_).util();
    return u != nullptr ? u->stream().outbound().throughput().compute_throughput(window_usec, covered) : 0.0;
}

double KyvtTxCtrlEndPoint::get_current_rx_bps(std::int32_t window_usec, bool* covered) const {
    auto* u = const_cast<KyvtTxCtrlEndPointUtil&>(holder_).util();
    return u != nullptr ? u->stream().inbound().throughput().compute_throughput(window_usec, covered) : 0.0;
}

void KyvtTxCtrlEndPoint::start_recording(std::int32_t interval_sec, const TransportRecorderSettings& settings) {
    util();
    holder_.start_recording(interval_sec, settings);
}

std::uint32_t KyvtTxCtrlEndPoint::get_interval_sec() const {
    util();
    return holder_.get_interval_sec();
}

bool KyvtTxCtrlEndPoint::record_if_due(std::chrono::microseconds* wait, bool forced) {
    util();
    return holder_.record_if_due(wait, forced);
}

void KyvtTxCtrlEndPoint::set_abort_answered() {
    if (auto* u = holder_.util()) u->stream().set_abort_answered();
}

void KyvtTxCtrlEndPoint::set_sender_finished() {
    util().stream().set_sender_finished();
}

std::int64_t KyvtTxCtrlEndPoint::get_tcp_socket() const {
    KyvtTransportUtil& u = util();
    return u.kind() == TransportKind::tcp ? u.stream().handle() : -1;
}

bool KyvtTxCtrlEndPoint::is_zulk() const {
    return util().kind() == TransportKind::zulk;
}

std::int32_t KyvtTxCtrlEndPoint::get_zulk_socket() const {
    KyvtTransportUtil& u = util();
    return u.kind() == TransportKind::zulk ? static_cast<std::int32_t>(u.stream().handle()) : -1;
}

bool KyvtTxCtrlEndPoint::is_websocket() const {
    return util().kind() == TransportKind::websocket;
}

std::int32_t KyvtTxCtrlEndPoint::get_websocket_socket() const {
    auto* ws = dynamic_cast<KyvtWebSocketUtil*>(&util());
    return ws != nullptr ? ws->session() : -1;
}

void KyvtTxCtrlEndPoint::set_close_on_destroy() {
    util().stream().set_close_on_destroy();
}

void KyvtTxCtrlEndPoint::write_statistics_shared_data() {
    const TransportKind kind = util().kind();
    refuse_shared_data(kind == TransportKind::tcp    ? L"_kyv::transport::KyvtSocketUtilStatistics"
                       : kind == TransportKind::zulk ? L"_kyv::transport::KyvtZulkUtilStatistics"
                                                     : L"_kyv::transport::KyvtWebSocketUtilStatistics");
}

// ---- loopback -------------------------------------------------------------------------------------------------

namespace {

// Type bytes that travel through a loopback queue: the signals and the plain messages, never the wrappers.
bool loopback_accepts(std::uint8_t type) noexcept {
    const std::optional<KyvtMessageKind> kind = kind_of_type(type);
    return kind && *kind != KyvtMessageKind::compressed && *kind != KyvtMessageKind::secure;
}

constexpr auto longest_queue_wait = std::chrono::milliseconds(16);

// Data chunks and text blocks: what an aborted transfer no longer needs.
bool is_file_data(std::uint8_t type) noexcept {
    return type >= 0xD1 && type <= 0xD4;
}

[[noreturn]] void loopback_internal_error() {
    ivra::log_info_always(KyvtLocalLoopback::owner, L"Internal error.");
    throw ivra::IvraStdException(KyvtLocalLoopback::owner, L"Internal error.", 0);
}

}  // namespace

void KyvtLocalLoopbackQueue::set_capacity(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    capacity_ = bytes;
}

bool KyvtLocalLoopbackQueue::push(const KyvtMessage& message) {
    if (message == nullptr) throw ivra::IvraNullPointerException(owner);
    return push(message, message->get_encoded_length());
}

bool KyvtLocalLoopbackQueue::push(const KyvtMessage& message, std::uint64_t length) {
    if (message == nullptr) throw ivra::IvraNullPointerException(owner);
    if (!loopback_accepts(message->header.type)) throw ivra::IvraIllegalArgumentException(owner, L"Unknown message.");
    {
        std::lock_guard lock(mutex_);
        if (aborted_ && is_file_data(message->header.type)) return true;
        if (total_ >= capacity_ && !aborted_) return false;
        messages_.emplace_back(message, length);
        total_ += length;
    }
    changed_.notify_all();
    return true;
}

KyvtMessage KyvtLocalLoopbackQueue::pop() {
    KyvtMessage m;
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        if (messages_.empty()) return nullptr;
        auto [message, length] = std::move(messages_.front());
        messages_.pop_front();
        if (message == nullptr) {
            throw ivra::IvraIllegalStateException(
                owner, L"A null pointer for a message was returned, but the queue for them is not empty.");
        }
        m = std::move(message);
        // A sender that found the queue full is woken once half of it is free (or it is empty), and then
        // refills it in one run, rather than once for every message taken.
        const std::uint64_t mark = capacity_ / 2;
        const bool crossed = total_ > mark && total_ - length <= mark;
        total_ -= length;
        wake = crossed || messages_.empty();
    }
    if (wake) changed_.notify_all();
    if (!loopback_accepts(m->header.type)) throw KyvpMessageException(owner, L"Unknown message.");
    return m;
}

void KyvtLocalLoopbackQueue::wait_for_space() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, longest_queue_wait, [&] { return total_ < capacity_ || aborted_; });
}

void KyvtLocalLoopbackQueue::abort() {
    std::deque<std::pair<KyvtMessage, std::uint64_t>> dropped;  // released outside the lock
    {
        std::lock_guard lock(mutex_);
        aborted_ = true;
        std::erase_if(messages_, [&](auto& entry) {
            if (!is_file_data(entry.first->header.type)) return false;
            total_ -= entry.second;
            dropped.push_back(std::move(entry));
            return true;
        });
    }
    changed_.notify_all();
}

void KyvtLocalLoopbackQueue::wait_for_message() {
    std::unique_lock lock(mutex_);
    const std::uint64_t seen = wakeups_;
    changed_.wait_for(lock, longest_queue_wait, [&] { return !messages_.empty() || wakeups_ != seen; });
}

void KyvtLocalLoopbackQueue::wake() {
    {
        std::lock_guard lock(mutex_);
        ++wakeups_;
    }
    changed_.notify_all();
}

bool KyvtLocalLoopbackQueue::is_aborted() const {
    std::lock_guard lock(mutex_);
    return aborted_;
}

std::uint64_t KyvtLocalLoopbackQueue::total() const {
    std::lock_guard lock(mutex_);
    return total_;
}

void* KyvtLocalLoopback::get_zulk_context() const {
    throw ivra::IvraRuntimeException(owner);
}

KyvtMessage KyvtLocalLoopback::send_signal(std::uint16_t code) {
    KyvtMessage signal = make_signal(code);
    send_signal_message(signal);
    return signal;
}

void KyvtLocalLoopback::setup_bwmgt(std::int64_t send_limit, std::int64_t receive_limit,
                                    KyvtBandwidthManagedChannelContext* session_send,
                                    KyvtBandwidthManagedChannelContext* session_receive, bool load_management,
                                    bool disable) {
    ivra::log_debug(owner,
                    L"setup_bwmgt conn send=%lld, recv=%lld, sess[send=%lld, recv=%lld], load_mgt=%d, disable=%d",
                    static_cast<long long>(send_limit), static_cast<long long>(receive_limit),
                    static_cast<long long>(session_send != nullptr ? session_send->limit() : -1),
                    static_cast<long long>(session_receive != nullptr ? session_receive->limit() : -1),
                    load_management ? 1 : 0, disable ? 1 : 0);
    // The process-wide budgets carry no limit in these programs and, as they are configured, grant nothing: load
    // management is recorded but attaches neither.
    send_budget_.set_parent(session_send);
    receive_budget_.set_parent(session_receive);
    send_budget_.set_bwmgt(send_limit);
    receive_budget_.set_bwmgt(receive_limit);
    std::lock_guard lock(settings_mutex_);
    settings_ = KyvtBandwidthSettings{.send_limit = send_limit,
                                      .receive_limit = receive_limit,
                                      .load_management = load_management,
                                      .disabled = disable};
    budget_off_.store(disable);
}

void KyvtLocalLoopback::get_bwmgt(KyvtBandwidthSettings& out) const {
    std::lock_guard lock(settings_mutex_);
    if (settings_) out = *settings_;
}

void KyvtLocalLoopback::take_budget(std::uint64_t bytes) {
    if (budget_off_.load()) return;
    // Both budgets are drawn at once, slice by slice, so that the slower limit sets the pace.
    struct Draw {
        KyvtBandwidthManagedChannelContext* context;
        std::uint64_t left;
    };
    std::array<Draw, 2> draws{Draw{&send_budget_, bytes},
                              Draw{peer_ != nullptr ? &peer_->receive_budget_ : nullptr, 0}};
    if (draws[1].context != nullptr) draws[1].left = bytes;
    for (;;) {
        auto wait = longest_queue_wait;
        bool done = true;
        for (Draw& d : draws) {
            if (d.left == 0) continue;
            const auto wanted = static_cast<std::int32_t>(std::min<std::uint64_t>(d.left, 0x7FFFFFFF));
            d.left -= static_cast<std::uint64_t>(std::max(d.context->acquire(wanted), 0));
            if (d.left == 0) continue;
            done = false;
            wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(d.context->time_to_refill()));
        }
        if (done) return;
        if (outbound_.is_aborted() || closed_.load() || ivra::platform::stop_signal() > 0) return;
        std::this_thread::sleep_for(std::max(wait, std::chrono::milliseconds(1)));
    }
}

void KyvtLocalLoopback::send_kind(KyvtMessageKind kind, const KyvtMessage& m) {
    if (kind == KyvtMessageKind::compressed || kind == KyvtMessageKind::secure) loopback_internal_error();
    if (m == nullptr) throw ivra::IvraNullPointerException(owner);
    const std::uint64_t length = m->get_encoded_length();  // read before the peer may hold it
    take_budget(length);
    while (!outbound_.push(m, length)) outbound_.wait_for_space();
    std::lock_guard lock(send_mutex_);
    bytes_sent_ += length;
}

void KyvtLocalLoopback::release_kind(KyvtMessageKind kind, KyvtMessage& m) {
    if (kind == KyvtMessageKind::compressed || kind == KyvtMessageKind::secure) loopback_internal_error();
    m.reset();
}

void KyvtLocalLoopback::count_received(const KyvtMessage& m) {
    std::lock_guard lock(receive_mutex_);
    bytes_received_ += m->get_encoded_length();
}

void KyvtLocalLoopback::close() {
    closed_.store(true);
    inbound_.wake();
}

KyvtMessage KyvtLocalLoopback::receive_opening(KyvtMessageKind kind) {
    KyvtMessage m;
    for (;;) {
        // Read before looking: what was queued before the close is still taken.
        const bool closed = closed_.load();
        m = inbound_.pop();
        if (m != nullptr) break;
        if (closed) return nullptr;
        inbound_.wait_for_message();
    }
    if (kind_of_type(m->header.type) != kind) throw ivra::IvraIllegalArgumentException(owner, opening_refusal(kind));
    count_received(m);
    return m;
}

KyvtMessage KyvtLocalLoopback::receive_welcome() {
    return receive_opening(KyvtMessageKind::welcome);
}

KyvtMessage KyvtLocalLoopback::receive_hello() {
    return receive_opening(KyvtMessageKind::hello);
}

KyvtMessage KyvtLocalLoopback::receive_message(bool&, KyvtMessageKinds accepted) {
    KyvtMessage m = inbound_.pop();
    if (m == nullptr) return nullptr;
    const std::uint8_t type = m->header.type;
    if (type == 0xFE || type == 0xFF) {
        ivra::log_info_always(owner, L"Internal error.");
        throw KyvpMessageException(owner, L"Unexpected message of secure or compressed.");
    }
    const std::optional<KyvtMessageKind> kind = received_kind(type);
    if (!kind) throw KyvpMessageException(owner, L"Unknown message.");
    if (!accepted.contains(*kind)) throw ivra::IvraNullPointerException(owner);
    count_received(m);
    return m;
}

std::int64_t KyvtLocalLoopback::get_elapsed_usec() const {
    return usec_between(start_, steady_now());
}

std::uint64_t KyvtLocalLoopback::get_tx_bytes() const {
    std::lock_guard lock(send_mutex_);
    return bytes_sent_;
}

std::uint64_t KyvtLocalLoopback::get_rx_bytes() const {
    std::lock_guard lock(receive_mutex_);
    return bytes_received_;
}

double KyvtLocalLoopback::average(std::uint64_t bytes) const {
    const std::int64_t elapsed = get_elapsed_usec();
    if (elapsed <= 0) return 0.0;
    return static_cast<double>(bytes) * 8 * 1000 / (static_cast<double>(elapsed) / 1000.0);
}

KyvtLocalLoopbackPair::KyvtLocalLoopbackPair() {
    a_to_b.set_capacity(queue_capacity);
    b_to_a.set_capacity(queue_capacity);
    a.set_peer(&b);
    b.set_peer(&a);
}

void KyvtLocalLoopbackPair::abort() {
    a_to_b.abort();
    b_to_a.abort();
}

}  // namespace kyv
