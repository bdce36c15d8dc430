#include "proto/session/bonding_filter.h"

#include <algorithm>
#include <thread>

#include "base/terminal_logger.h"
#include "proto/msg/message_kinds.h"
#include "proto/session/operation_manager.h"
#include "proto/session/session_channel.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "transport/end_point.h"
#include "transport/io_exception.h"

namespace kyv::proto {

namespace {

constexpr std::wstring_view thread_name = L"_kyv::proto::filter::KyvpSessionChannelBondingFilter_thread";
constexpr std::uint16_t reason_transport = 0xBFFC;
constexpr std::uint16_t reason_protocol = 0xFFFE;

}  // namespace

KyvpSessionChannelBondingFilter::KyvpSessionChannelBondingFilter(KyvpStageSession& session) : session_(session) {}

KyvpSessionChannelBondingFilter::~KyvpSessionChannelBondingFilter() {
    stopping_ = true;
    thread_.teardown();
}

void KyvpSessionChannelBondingFilter::add_channel(KyvpSessionChannel& channel) {
    {
        std::lock_guard lock(send_mutex_);
        channels_.push_back(&channel);
        determine_outbound_capacity();
    }
    channel.set_chbond_filter(this);
}

void KyvpSessionChannelBondingFilter::remove_channel(KyvpSessionChannel& channel) {
    std::lock_guard lock(send_mutex_);
    std::erase(channels_, &channel);
}

void KyvpSessionChannelBondingFilter::start_thread() {
    try {
        thread_.start(this, std::wstring(thread_name));
    } catch (const ivra::IvraException& e) {
        ivra::log_info(class_name, L"Starting a bonding filter thread was failed. %ls", e.message());
        throw;
    }
}

void KyvpSessionChannelBondingFilter::stop_thread() {
    stopping_ = true;
    thread_.stop();
    send_changed_.notify_all();
    thread_.join();
}

// ---- capacity ---------------------------------------------------------------------------------------------------

void KyvpSessionChannelBondingFilter::set_content_block_size(std::uint32_t size) {
    std::lock_guard lock(send_mutex_);
    block_size_ = size < 8 ? 0 : size;  // below 8 the weighted divisor would be 0
    determine_outbound_capacity();
}

void KyvpSessionChannelBondingFilter::set_buffer_total(std::uint64_t bytes) {
    {
        std::lock_guard lock(send_mutex_);
        buffer_total_ = bytes;
        determine_outbound_capacity();
    }
    const bool unlimited = bytes == 0 || bytes == ~std::uint64_t{0};
    queue_.set_byte_budget(unlimited ? default_byte_budget : bytes);
}

namespace {
std::atomic<std::uint32_t> capacity_ceiling{KyvpSessionChannelBondingFilter::max_capacity};
}  // namespace

void KyvpSessionChannelBondingFilter::set_outbound_capacity(std::uint64_t ceiling) {
    capacity_ceiling = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(ceiling, 1, max_capacity));
    ivra::log_info(class_name, L"set_outbound_capacity %llu", static_cast<unsigned long long>(ceiling));
}

std::uint32_t KyvpSessionChannelBondingFilter::outbound_capacity_ceiling() noexcept {
    return capacity_ceiling.load();
}

// Channels 0 and 1 count the buffer in units of block/8, channels 2 and 3 in block/4, the rest in block/2: the
// first connections carry the most messages in flight.
std::optional<std::uint32_t> KyvpSessionChannelBondingFilter::outbound_capacity(std::size_t channels,
                                                                                std::uint32_t block_size,
                                                                                std::uint64_t buffer_total) {
    if (block_size < 8 || buffer_total == 0) return std::nullopt;
    std::uint64_t sum = 0;
    std::uint32_t n = 3;
    for (std::size_t i = 0; i < channels; ++i) {
        sum = std::min<std::uint64_t>(sum + buffer_total / (block_size >> n), max_capacity);
        if (n > 1 && i % 2 == 1) --n;
    }
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(sum + 1, min_capacity, max_capacity));
}

void KyvpSessionChannelBondingFilter::determine_outbound_capacity() {
    const std::optional<std::uint32_t> c = outbound_capacity(channels_.size(), block_size_, buffer_total_);
    if (!c) return;
    const std::uint32_t previous = capacity_;
    capacity_ = std::min(*c, outbound_capacity_ceiling());
    const std::uint32_t shift = channels_.size() <= 2 ? 3 : channels_.size() <= 4 ? 2 : 1;
    ivra::log_debug(
        class_name,
        L"determine_outbound_capacity updated (bs=%u[weighted=%u], bufs=%llu, channels=%zu, cap=%u[prev=%u])",
        block_size_, block_size_ >> shift, static_cast<unsigned long long>(buffer_total_), channels_.size(), capacity_,
        previous);
}

std::uint32_t KyvpSessionChannelBondingFilter::capacity() const {
    std::lock_guard lock(send_mutex_);
    return capacity_;
}
std::uint32_t KyvpSessionChannelBondingFilter::next_send_sequence() const {
    std::lock_guard lock(send_mutex_);
    return next_send_;
}
std::uint32_t KyvpSessionChannelBondingFilter::acknowledged() const {
    std::lock_guard lock(send_mutex_);
    return acked_;
}
std::uint16_t KyvpSessionChannelBondingFilter::shutdown_reason() const {
    std::lock_guard lock(send_mutex_);
    return shutdown_reason_;
}
std::size_t KyvpSessionChannelBondingFilter::channel_count() const {
    std::lock_guard lock(send_mutex_);
    return channels_.size();
}

// ---- outbound ---------------------------------------------------------------------------------------------------

const Msg& withheld_slot() {
    static const Msg marker = std::make_shared<KyvpMessage>(KyvpMessage::create(msg::KyvpNopMessage{}, false));
    return marker;
}

void KyvpSessionChannelBondingFilter::prepare_next_msgs(std::uint16_t /*channel_no*/, MessageSlots& slots,
                                                        bool header_msgs, bool content_msgs) {
    if (!running_.load() || (!header_msgs && !content_msgs)) return;
    // A channel that takes no content is offered every slot but the data chunk's; one that takes only content,
    // only that slot.
    std::array<bool, plain_slot_count> withheld{};
    for (std::size_t i = 0; i < plain_slot_count; ++i) {
        const bool content = static_cast<Slot>(i) == Slot::data_chunk;
        if ((content ? content_msgs : header_msgs) || slots.slots[i]) continue;
        slots.slots[i] = withheld_slot();
        withheld[i] = true;
    }
    const auto release = [&] {
        for (std::size_t i = 0; i < plain_slot_count; ++i) {
            if (withheld[i] && is_withheld(slots.slots[i])) slots.slots[i].reset();
        }
    };
    try {
        update_seq(slots);
    } catch (...) {
        release();
        throw;
    }
    release();
}

void KyvpSessionChannelBondingFilter::stamp(KyvpMessage& message, std::uint32_t ack) {
    max_window_ = std::max(max_window_, next_send_ - acked_);
    message.header.set_sequence(next_send_);
    message.header.set_ack(ack);
    ++next_send_;
    if (slot_of(message) == Slot::data_chunk) ++data_chunks_out_;
}

bool KyvpSessionChannelBondingFilter::make_nop_if_due(MessageSlots& slots, std::uint32_t ack) {
    if (slots[Slot::nop]) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_nop_ < nop_interval) return false;
    auto nop = std::make_shared<KyvpMessage>(KyvpMessage::create(msg::KyvpNopMessage{}, true));
    stamp(*nop, ack);
    slots[Slot::nop] = std::move(nop);
    last_nop_ = now;
    return true;
}

bool KyvpSessionChannelBondingFilter::update_seq(MessageSlots& slots) {
    const std::uint32_t ack = queue_.next_sequence();
    std::unique_lock lock(send_mutex_);
    // Once the filter stops, a waiting fetcher gets nothing and its stage ends with its channel: raising here would
    // fail the stage with a reason of its own and send it to the peer ahead of the one that stopped the session.
    const auto wait_once = [&](std::uint64_t& counter) {
        ++counter;
        send_changed_.wait_for(lock, std::chrono::milliseconds(16));
        return thread_.is_stop_requested() || stopping_.load();
    };
    if (stopping_.load()) return true;
    if (fetching_) return wait_once(fetch_waits_);
    if (next_send_ - acked_ < capacity_) {
        fetching_ = true;
        bool short_recv = false;
        try {
            // The session is asked without the send mutex: the other fetchers wait on the flag, the receivers
            // still slide the window meanwhile.
            lock.unlock();
            session_.prepare_next_msgs(slots, short_recv);
            lock.lock();
        } catch (...) {
            if (!lock.owns_lock()) lock.lock();
            fetching_ = false;
            send_changed_.notify_all();
            throw;
        }
        if (short_recv) {
            for (KyvpSessionChannel* c : channels_) c->set_short_recv_timeout();
        }
        bool any = false;
        for (std::size_t i = 0; i < slot_count; ++i) {
            if (Msg& m = slots[static_cast<Slot>(i)]; m && !is_withheld(m)) {
                stamp(*m, ack);
                any = true;
            }
        }
        if (!any) make_nop_if_due(slots, ack);
        fetching_ = false;
        send_changed_.notify_all();
        return true;
    }
    if (receiver_ended_) {
        static constexpr wchar_t text[] =
            L"An end of stream on a receiver and full of a sending window for multiple connections were detected. So "
            L"aborting the running application ...";
        if (!end_reported_) {
            end_reported_ = true;
            KyvTerminalLogger::print(false, L"%ls", std::wstring(text));
            ivra::log_info(class_name, text);
        }
        throw KyvtIOException(std::wstring(class_name), text);
    }
    if (make_nop_if_due(slots, ack)) {
        ivra::log_debug(class_name, L"update_seq win_full send[%lu/%lu, seq=%lu, ack=%lu], recv[ack=%lu], nop",
                        static_cast<unsigned long>(next_send_ - 1 - acked_), static_cast<unsigned long>(capacity_),
                        static_cast<unsigned long>(next_send_), static_cast<unsigned long>(acked_),
                        static_cast<unsigned long>(ack));
        return true;
    }
    return wait_once(window_waits_);
}

bool KyvpSessionChannelBondingFilter::is_outbound_done() {
    return session_.is_ready_to_stop(is_stuck());
}

bool KyvpSessionChannelBondingFilter::is_stuck() {
    std::lock_guard lock(send_mutex_);
    return receiver_ended_ && next_send_ - acked_ >= capacity_;
}

void KyvpSessionChannelBondingFilter::set_end_of_stream() {
    std::lock_guard lock(send_mutex_);
    receiver_ended_ = true;
}

// ---- inbound ----------------------------------------------------------------------------------------------------

void KyvpSessionChannelBondingFilter::put_received_msg(const Msg& message) {
    if (message == nullptr) throw ivra::IvraNullPointerException(std::wstring(class_name));
    if (!message->header.message_sequence) {
        // An end point's own abort signal bypasses the stream order: it carries the reason the peer ended with.
        if (slot_of(*message) == Slot::signal) {
            session_.notify_msg(Slot::signal, message);
            return;
        }
    }
    const std::uint32_t ack = message->header.message_sequence ? message->header.message_sequence->ack : 0;
    const auto stopping = [this] { return thread_.is_stop_requested() || stopping_.load(); };
    try {
        queue_.put_msg(message, stopping, class_name);
    } catch (const ivra::IvraIllegalStateException&) {
        // The session's channels are being ended, for the reason that stopped the filter: the message goes with them.
        if (stopping() || closed_.load()) return;
        throw;
    }
    {
        std::lock_guard lock(send_mutex_);
        // Only a newer acknowledgement of messages that were sent counts.
        const std::uint32_t step = ack - acked_;
        if (ack == acked_ || step >= max_ack_step_ || step > next_send_ - acked_) return;
        acked_ = ack;
        send_changed_.notify_all();
    }
    // An aborted session's close waits for the peer while it still takes what came before the signal.
    if (KyvtEndPoint* endpoint = session_.primary_endpoint()) endpoint->note_peer_progress();
}

void KyvpSessionChannelBondingFilter::deliver(const Msg& message) {
    const std::uint8_t type = message->header.type;
    const std::optional<Slot> slot = slot_of(*message);
    if (type == 0 || !slot || *slot == Slot::secure || *slot == Slot::compressed) {
        throw KyvpException(std::wstring(class_name), L"Unknown type message.", Reason::none);
    }
    if (*slot == Slot::data_chunk) ++data_chunks_in_;
    session_.notify_msg(*slot, message);
}

void KyvpSessionChannelBondingFilter::run() {
    running_ = true;
    ivra::log_debug(class_name, L"run ...");
    try {
        std::chrono::milliseconds pause{0};
        while (!closed_.load() && !thread_.is_stop_requested()) {
            if (Msg m = queue_.take_next_msg()) {
                deliver(m);
                pause = std::chrono::milliseconds(1);
                continue;
            }
            std::this_thread::sleep_for(pause);
            pause = std::min(std::max(pause * 2, std::chrono::milliseconds(1)), std::chrono::milliseconds(64));
        }
    } catch (const KyvtIOException& e) {
        ivra::log_info(class_name, L"%ls", e.message());
        fail_receivers(reason_transport);
    } catch (const ivra::IvraException& e) {
        ivra::log_info(class_name, L"%ls", e.message());
        fail_receivers(reason_protocol);
    } catch (const std::exception& e) {
        ivra::log_info_always(class_name, L"Unexpected std::exception was caught.%hs", e.what());
        fail_receivers(reason_protocol);
    }
    finished_ = true;
    {
        std::lock_guard lock(send_mutex_);
        ivra::log_debug(class_name,
                        L"run finished (seq=%lu, ack=%lu, maxWin=%u, waitCountOnWin=%llu, waitCountOnUpdatingSeq=%llu, "
                        L"dataChunk[%llu, %llu]).",
                        static_cast<unsigned long>(next_send_), static_cast<unsigned long>(acked_), max_window_,
                        static_cast<unsigned long long>(window_waits_), static_cast<unsigned long long>(fetch_waits_),
                        static_cast<unsigned long long>(data_chunks_out_),
                        static_cast<unsigned long long>(data_chunks_in_));
    }
    ivra::log_debug(class_name, L"run done.");
}

void KyvpSessionChannelBondingFilter::fail_receivers(std::uint16_t reason) {
    std::vector<KyvpSessionChannel*> channels;
    {
        std::lock_guard lock(send_mutex_);
        channels = channels_;
    }
    for (KyvpSessionChannel* c : channels) {
        if (KyvpFilterStage* r = c->receiver()) {
            try {
                r->on_stage_failure(static_cast<Reason>(reason), reason == reason_transport);
            } catch (const ivra::IvraException& e) {
                ivra::log_debug(class_name, L"%hs", e.what());
            }
        }
    }
}

// ---- shutdown ---------------------------------------------------------------------------------------------------

void KyvpSessionChannelBondingFilter::shutdown(std::uint16_t reason) {
    bool recorded = false;
    std::vector<KyvpSessionChannel*> channels;
    {
        std::lock_guard lock(send_mutex_);
        if (reason != 0 && shutdown_reason_ == 0) {
            shutdown_reason_ = reason;
            recorded = true;
        }
        channels = channels_;
    }
    if (recorded) {
        stopping_ = true;
        thread_.stop();
        send_changed_.notify_all();
    }
    bool alive = false;
    try {
        for (KyvpSessionChannel* c : channels) {
            if (c == nullptr || c->is_finished()) continue;
            if (recorded) c->no_transport_work_anymore(reason, true);
            if (!c->is_finished()) alive = true;
        }
    } catch (...) {
        alive = true;
        throw;
    }
    {
        std::lock_guard lock(send_mutex_);
        if (alive) return;
        if (recorded) {
            session_.on_transport_failure(static_cast<Reason>(reason));
            queue_.shutdown();
        }
        closed_ = true;
    }
    // The receivers of a failed bond leave the end of input to this report: the operations hear it after the reason.
    if (recorded && session_.is_established()) {
        int status = driver_status::done;
        session_.operation_manager().notify_no_more_msgs(status);
    }
}

}  // namespace kyv::proto
