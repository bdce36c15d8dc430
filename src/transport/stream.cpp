#include "transport/stream.h"

#include <algorithm>
#include <thread>

#include "base/exception.h"
#include "platform/signals.h"
#include "runtime/log.h"
#include "transport/io_exception.h"

namespace kyv {

using ivra::log_debug;
using ivra::log_info;

TransportStream::TransportStream(std::unique_ptr<StreamSocket> socket, std::int64_t handle,
                                 TransportStatistics& statistics)
    : socket_(std::move(socket)), texts_(socket_->texts()), statistics_(statistics), handle_(handle) {}

TransportStream::~TransportStream() {
    if (close_on_destroy_) just_close();
}

std::int64_t TransportStream::handle() const {
    std::lock_guard lock(share_mutex_);
    return handle_;
}

bool TransportStream::is_closed() const {
    std::lock_guard lock(share_mutex_);
    return handle_ == -1 && closing_handle_ == -1;
}

std::int64_t TransportStream::lock_shared_socket() {
    std::unique_lock lock(share_mutex_);
    share_changed_.wait(lock, [&] { return exclusive_users_ == 0; });
    ++shared_users_;
    return handle_;
}

void TransportStream::unlock_shared_socket() {
    {
        std::lock_guard lock(share_mutex_);
        --shared_users_;
    }
    share_changed_.notify_all();
}

namespace {

// Stores the time now into a begin field of the statistics, under the mutex of its half.
SteadyTime stamp(std::mutex& mutex, SteadyTime& field) {
    const SteadyTime now = steady_now();
    std::lock_guard lock(mutex);
    field = now;
    return now;
}

}  // namespace

void TransportStream::wait_for_budget(KyvtBandwidthManagedChannelContext& context) {
    // A closing stream waits for no more budget. (A stop signal does not end the wait: the program's abort lifts
    // the budget, so that the message in progress is completed and the abort's signal still leaves.)
    if (handle() == -1) throw KyvtIOException(texts_.owner, L"A transport on a socket was closed.");
    const auto wait = context.time_to_refill();
    if (wait.count() > 0) {
        std::this_thread::sleep_for(wait);
    } else {
        std::this_thread::yield();
    }
}

std::size_t TransportStream::send(std::span<const std::uint8_t> data) {
    std::size_t length = data.size();
    if (!bandwidth_off_.load() && !budget_lifted_.load()) {
        const auto wanted = static_cast<std::int32_t>(std::min<std::size_t>(length, 0x7FFFFFFF));
        const SteadyTime acquire_begin = stamp(statistics_.tx_mutex, statistics_.tx_acquire_begin);
        std::int32_t granted = outbound_.acquire(wanted);
        while (granted == 0 && wanted > 0) {
            wait_for_budget(outbound_);
            // Lifted meanwhile (an aborted transfer): the rest of the message goes at once.
            granted = budget_lifted_.load() ? wanted : outbound_.acquire(wanted);
        }
        const auto waited = usec_between(acquire_begin, steady_now());
        {
            std::lock_guard lock(statistics_.tx_mutex);
            statistics_.tx_acquire_wait_usec += static_cast<std::uint64_t>(waited);
            statistics_.tx_acquired_bytes += static_cast<std::uint64_t>(granted);
        }
        length = static_cast<std::size_t>(granted);
    }
    std::size_t sent = 0;
    while (sent < length) {
        MonitorState monitor;
        int error = 0;
        const long r = raw_send(data.subspan(sent, length - sent), monitor, error);
        if (r == -1) {
            const bool timed_out = check_timeout(error, monitor, sent, false, true);
            const bool retrying = monitor.armed || monitor.progress;
            if (!retrying || (monitor.count > 1 && !short_active_.load())) {
                log_info(texts_.owner, L"Error in sending on a socket (sock=%d, errno=%d, buf=%p)",
                         static_cast<int>(handle()), error, static_cast<const void*>(data.data()));
            }
            if (timed_out) throw KyvtIOException(texts_.owner, L"A transport on a socket was timed out.");
            if (!retrying) throw KyvtIOException(texts_.owner, L"Socket error in sending on a socket.", error);
            continue;
        }
        if (r < 0) {
            log_info(texts_.owner, L"Unexpected error in sending on a socket (sock=%d, errno=%d, return=%d)",
                     static_cast<int>(handle()), error, static_cast<int>(r));
            throw KyvtIOException(texts_.owner, L"Unexpected value returned from sending on a socket.");
        }
        sent += static_cast<std::size_t>(r);
    }
    return sent;
}

long TransportStream::raw_send(std::span<const std::uint8_t> data, MonitorState& monitor, int& error) {
    SharedUse use(*this);
    if (use.handle == -1) throw KyvtIOException(texts_.owner, texts_.unbound_send);
    stamp(statistics_.tx_mutex, statistics_.tx_begin);
    const long r = socket_->send(use.handle, data.data(), data.size(), error);
    statistics_.add_tx(r < 0 ? 0 : static_cast<std::uint64_t>(r));
    if (!send_monitoring_off_.load()) update_timeout_monitor(r, error, L"_send", monitor);
    return r;
}

void TransportStream::write(std::span<const std::uint8_t> data) {
    std::lock_guard lock(send_buffer_mutex_);
    while (!data.empty()) {
        if (send_buffer_.empty() && data.size() >= KyvtBuffer::capacity) {
            // A large block leaves straight from the caller's memory.
            while (!data.empty()) data = data.subspan(send(data));
            return;
        }
        const std::size_t n = send_buffer_.put(data);
        if (n > data.size()) throw ivra::IvraIllegalStateException(texts_.owner);
        if (n < data.size()) flush_buffer();
        data = data.subspan(n);
    }
}

void TransportStream::flush() {
    std::lock_guard lock(send_buffer_mutex_);
    flush_buffer();
}

void TransportStream::flush_buffer() {
    const std::span<const std::uint8_t> pending = send_buffer_.waiting();
    std::size_t sent = 0;
    try {
        while (sent < pending.size()) sent += send(pending.subspan(sent));
    } catch (const ivra::IvraRuntimeException&) {
        send_buffer_.advance(sent);
        throw;
    }
    send_buffer_.advance(sent);
}

std::size_t TransportStream::read(std::span<std::uint8_t> buffer, bool idle_wait) {
    return read_until(buffer, idle_wait, true);
}

std::size_t TransportStream::read_some(std::span<std::uint8_t> buffer) {
    return read_until(buffer, false, false);
}

std::size_t TransportStream::read_until(std::span<std::uint8_t> buffer, bool idle_wait, bool exact) {
    if (buffer.empty()) return 0;
    std::size_t got = 0;
    while (got < buffer.size() && (exact || got == 0)) {
        MonitorState monitor;
        int error = 0;
        const long r = raw_receive(buffer.subspan(got), monitor, error);
        if (r == -1) {
            const bool timed_out = check_timeout(error, monitor, got, idle_wait, false);
            const bool retrying = monitor.armed || monitor.progress;
            if (!retrying || (monitor.count > 1 && !short_active_.load())) {
                log_info(texts_.owner, L"Error in receiving on a socket (sock=%d, errno=%d, buf=%p)",
                         static_cast<int>(handle()), error, static_cast<const void*>(buffer.data()));
            }
            if (timed_out) throw KyvtIOException(texts_.owner, L"A transport on a socket was timed out.");
            if (!retrying) {
                mark_receive_ended();
                throw KyvtIOException(texts_.owner, texts_.receive_error, error);
            }
            continue;
        }
        if (r < 0) {
            mark_receive_ended();
            log_info(texts_.owner, L"Unexpected error in receiving on a socket (sock=%d, errno=%d, return=%d)",
                     static_cast<int>(handle()), error, static_cast<int>(r));
            throw KyvtIOException(texts_.owner, L"Unexpected value returned from receiving on a socket.");
        }
        if (r == 0) {
            mark_receive_ended();
            if (got == 0) return 0;
            log_info(texts_.owner, L"unexpected end of stream.");
            throw KyvtIOException(texts_.owner, L"Unexpected end of stream in receiving on a socket.");
        }
        got += static_cast<std::size_t>(r);
    }
    return got;
}

long TransportStream::raw_receive(std::span<std::uint8_t> buffer, MonitorState& monitor, int& error) {
    if (!receive_buffer_.empty()) {
        const auto waiting = receive_buffer_.waiting();
        const std::size_t n = std::min(buffer.size(), waiting.size());
        std::copy_n(waiting.data(), n, buffer.data());
        receive_buffer_.advance(n);
        return static_cast<long>(n);
    }
    // A large read goes straight into the caller's memory; a small one fills the receive buffer.
    const bool direct = buffer.size() >= KyvtBuffer::capacity;
    const std::size_t wanted = direct ? std::min<std::size_t>(buffer.size(), 0x7FFFFFFF) : KyvtBuffer::capacity;
    const std::size_t size = acquire_recv_budget(wanted);
    long result;
    {
        SharedUse use(*this);
        if (use.handle == -1) {
            inbound_budget_left_ += static_cast<std::int64_t>(size);
            throw KyvtIOException(texts_.owner, texts_.unbound_recv);
        }
        std::uint8_t* target = direct ? buffer.data() : receive_buffer_.prepare().data();
        stamp(statistics_.rx_mutex, statistics_.rx_begin);
        const long r = socket_->receive(use.handle, target, size, error);
        if (r < 0) {
            statistics_.add_rx(0);
            inbound_budget_left_ += static_cast<std::int64_t>(size);
            result = r;
        } else {
            statistics_.add_rx(static_cast<std::uint64_t>(r));
            inbound_budget_left_ += static_cast<std::int64_t>(size) - r;
            error = 0;
            if (direct) {
                result = r;
            } else {
                receive_buffer_.commit(static_cast<std::size_t>(r));
                const std::size_t n = std::min(buffer.size(), static_cast<std::size_t>(r));
                std::copy_n(target, n, buffer.data());
                receive_buffer_.advance(n);
                result = static_cast<long>(n);
            }
        }
        update_timeout_monitor(result, error, L"_recv", monitor);
    }
    return result;
}

std::size_t TransportStream::acquire_recv_budget(std::size_t wanted) {
    if (bandwidth_off_.load() || budget_lifted_.load()) return wanted;
    const auto want = static_cast<std::int64_t>(wanted);
    if (inbound_budget_left_ >= want) {
        inbound_budget_left_ -= want;
        return wanted;
    }
    const SteadyTime acquire_begin = stamp(statistics_.rx_mutex, statistics_.rx_acquire_begin);
    const auto ask = static_cast<std::int32_t>(want - inbound_budget_left_);
    std::int32_t granted = inbound_.acquire(ask);
    while (granted == 0) {
        wait_for_budget(inbound_);
        granted = budget_lifted_.load() ? ask : inbound_.acquire(ask);
    }
    const auto waited = usec_between(acquire_begin, steady_now());
    {
        std::lock_guard lock(statistics_.rx_mutex);
        statistics_.rx_acquire_wait_usec += static_cast<std::uint64_t>(waited);
        statistics_.rx_acquired_bytes += static_cast<std::uint64_t>(granted);
    }
    const std::int64_t result = granted + inbound_budget_left_;
    inbound_budget_left_ = 0;
    if (result > want) throw ivra::IvraIllegalStateException(texts_.owner);
    return static_cast<std::size_t>(result);
}

void TransportStream::update_timeout_monitor(long result, int error, const wchar_t* call, MonitorState& out) {
    const bool timed_out = result == -1 && socket_->is_timeout_error(error);
    const bool progress = timed_out && socket_->progressed(handle());
    std::lock_guard lock(monitor_mutex_);
    if (progress) {
        out.armed = false;
        out.progress = true;
        out.count = monitor_count_;
        return;
    }
    if (timed_out) {
        if (!monitor_armed_) {
            monitor_armed_ = true;
            monitor_start_ = steady_now();
        }
        if (monitor_count_ == 1 && !short_active_.load()) {
            log_info(texts_.owner, L"A transport timeout monitor was setup (sock=%d, %ls). Monitoring the timeout ...",
                     static_cast<int>(handle_), call);
        }
        ++monitor_count_;
    } else if (monitor_armed_) {
        monitor_armed_ = false;
        if (monitor_count_ > 1 && !short_active_.load()) {
            log_info(texts_.owner, L"A transport timeout monitor becomes disabled (sock=%d, ret=%d, errno=%d, %ls).",
                     static_cast<int>(handle_), static_cast<int>(result), error, call);
        }
        monitor_count_ = 0;
    }
    out.armed = monitor_armed_;
    out.count = monitor_count_;
}

bool TransportStream::check_timeout(int error, const MonitorState& monitor, std::size_t progressed, bool idle_wait,
                                    bool is_send) {
    if (socket_->is_timeout_error(error) && signal_handling_.load() && !is_send) {
        if (const int signal_number = ivra::platform::stop_signal(); signal_number > 0) {
            log_info(texts_.owner, texts_.signal_stop, static_cast<int>(handle()), error, signal_number);
            throw KyvpException(texts_.owner, Reason::application_aborted);
        }
    }
    std::uint32_t timeout;
    SteadyTime start;
    {
        std::lock_guard lock(monitor_mutex_);
        timeout = timeout_;
        start = monitor_start_;
    }
    if (!monitor.armed || timeout == 0) return false;
    const long long elapsed = std::chrono::duration_cast<std::chrono::seconds>(steady_now() - start).count();
    if (elapsed >= timeout || (is_send && socket_->send_timeout_is_final())) {
        log_info(texts_.owner, L"A transport was timed out (sock=%d, elapsed=%lld sec).", static_cast<int>(handle()),
                 elapsed);
        return true;
    }
    if (progressed == 0 && short_active_.load() && idle_wait) throw KyvtTimeoutException(texts_.owner);
    return false;
}

std::uint32_t TransportStream::receive_timeout_seconds(std::uint32_t t, std::uint32_t specified) noexcept {
    if (t == 0) return 0;
    if (specified != 0) return std::min(specified, t);
    return std::max<std::uint32_t>(t, 8) / 8;
}

int TransportStream::set_timeout(std::uint32_t t, std::uint32_t specified, std::wstring_view kind_text) {
    const std::uint32_t d = receive_timeout_seconds(t, specified);
    if (t != 0) {
        const std::int64_t h = handle();
        if (int e = socket_->apply_timeouts(h, t, d); e != 0) return e;
    }
    log_debug(texts_.owner, L"set_timeout timeout %ls : %u sec, RCVTIMEO/SNDTIMEO=%u sec, TIMEO_SPECIFIED=%u sec",
              std::wstring(kind_text), t, d, specified);
    return 0;
}

std::uint32_t TransportStream::timeout() const {
    std::lock_guard lock(monitor_mutex_);
    return timeout_;
}

void TransportStream::store_timeout(std::uint32_t t) {
    std::lock_guard lock(monitor_mutex_);
    timeout_ = t;
}

void TransportStream::set_short_recv_timeout_active() {
    short_active_.store(true);
}

void TransportStream::setup_bwmgt(std::int64_t conn_send, std::int64_t conn_recv,
                                  KyvtBandwidthManagedChannelContext* session_send,
                                  KyvtBandwidthManagedChannelContext* session_recv, bool load_management,
                                  bool disable) {
    log_debug(texts_.owner,
              L"setup_bwmgt conn send=%lld, recv=%lld, sess[send=%lld, recv=%lld], load_mgt=%d, disable=%d",
              static_cast<long long>(conn_send), static_cast<long long>(conn_recv),
              static_cast<long long>(session_send != nullptr ? session_send->limit() : -1),
              static_cast<long long>(session_recv != nullptr ? session_recv->limit() : -1), load_management ? 1 : 0,
              disable ? 1 : 0);
    if (load_management) {
        outbound_.attach_manager();
        inbound_.attach_manager();
    } else {
        outbound_.set_manager(nullptr);
        inbound_.set_manager(nullptr);
    }
    outbound_.set_parent(session_send);
    inbound_.set_parent(session_recv);
    outbound_.set_bwmgt(conn_send);
    inbound_.set_bwmgt(conn_recv);
    std::lock_guard lock(settings_mutex_);
    bandwidth_ = {
        .send_limit = conn_send, .receive_limit = conn_recv, .load_management = load_management, .disabled = disable};
    bandwidth_off_.store(disable);
}

TransportStream::BandwidthSettings TransportStream::bandwidth() const {
    std::lock_guard lock(settings_mutex_);
    return bandwidth_;
}

void TransportStream::lift_budget(KyvtAbortClose close) {
    abort_close_.store(close);
    budget_lifted_.store(true);
}

void TransportStream::note_peer_progress() {
    {
        std::lock_guard lock(finished_mutex_);
        peer_progress_ = steady_now();
    }
    finished_changed_.notify_all();
}

void TransportStream::wait_for_answer() {
    std::unique_lock lock(finished_mutex_);
    const SteadyTime start = steady_now();
    const auto done = [&] { return receive_ended_ || abort_answered_; };
    while (!done()) {
        const SteadyTime until = std::max(start, peer_progress_) + orderly_close_limit;
        if (steady_now() >= until) {
            log_info(texts_.owner, L"The peer did not close; the connection closes without it.");
            return;
        }
        finished_changed_.wait_until(lock, until);
    }
}

void TransportStream::mark_receive_ended() {
    {
        std::lock_guard lock(finished_mutex_);
        receive_ended_ = true;
    }
    finished_changed_.notify_all();
}

void TransportStream::set_abort_answered() {
    if (!budget_lifted_.load()) return;  // no abort of this side is under way
    {
        std::lock_guard lock(finished_mutex_);
        abort_answered_ = true;
    }
    finished_changed_.notify_all();
    log_debug(texts_.owner, L"The peer answered the abort signal.");
}

void TransportStream::set_sender_finished() {
    {
        std::lock_guard lock(finished_mutex_);
        sender_finished_ = true;
    }
    finished_changed_.notify_all();
}

void TransportStream::set_signal_handling(bool on) {
    signal_handling_.store(on);
    log_debug(texts_.owner, L"set_signal_handling %d", on ? 1 : 0);
}

void TransportStream::set_timeout_monitor_sending(bool on) {
    send_monitoring_off_.store(!on);
    const bool shown = socket_->logs_stored_monitoring_flag() ? !on : on;
    log_debug(texts_.owner, L"set_timeout_monitor_sending %d", shown ? 1 : 0);
}

// Sends what the buffer holds; a failure only goes to the log, as the connection is closing anyway.
void TransportStream::flush_quietly() {
    try {
        flush();
    } catch (const ivra::IvraException& e) {
        if (ivra::application_log_level() > ivra::LogLevel::debug) {
            log_info(texts_.owner, L"%ls", e.full_message());
        } else {
            log_debug(texts_.owner, L"%hs", e.what());
        }
    } catch (const std::exception& e) {
        ivra::log_info_always(texts_.owner, L"Unexpected std::exception was caught.%hs", e.what());
    } catch (...) {
        ivra::log_info_always(texts_.owner, L"Unexpected something as exception was caught.");
    }
}

void TransportStream::close(bool abort, bool verbose) {
    {
        SharedUse use(*this);
        if (use.handle == -1) return;
        if (!abort) {
            if (verbose) log_info(texts_.owner, L"senderFinished=%d", sender_finished_ ? 1 : 0);
            bool finished = false;
            {
                // Bounded: a sender that never finishes must not keep the program from ending.
                std::unique_lock lock(finished_mutex_);
                finished = finished_changed_.wait_for(lock, orderly_close_limit, [&] { return sender_finished_; });
            }
            if (!finished) log_info(texts_.owner, L"The sender did not finish; the connection closes without it.");
            if (verbose && finished) log_info(texts_.owner, L"Flushing sending buffer ...");
            if (finished) flush_quietly();
            if (finished && budget_lifted_.load()) {
                switch (abort_close_.load()) {
                    case KyvtAbortClose::answer_after_end:
                        socket_->finish_sending(use.handle);
                        wait_for_answer();
                        break;
                    case KyvtAbortClose::answer_before_end:
                        wait_for_answer();
                        break;
                    case KyvtAbortClose::no_wait:
                        break;
                }
            }
        }
        if (int e = socket_->finish(use.handle); e != 0) {
            log_debug(texts_.owner, L"close in_error (sock=%d, errno=%d)", static_cast<int>(use.handle), e);
        }
    }
    just_close();
}

void TransportStream::just_close() {
    std::int64_t h;
    {
        std::unique_lock lock(share_mutex_);
        log_debug(texts_.owner, texts_.close_log, static_cast<int>(handle_), shared_users_, exclusive_users_);
        if (handle_ == -1) return;
        // This thread alone closes: later users see no socket, and no second closer gets the handle.
        h = handle_;
        handle_ = -1;
        closing_handle_ = h;
    }
    socket_->interrupt(h);
    log_debug(texts_.owner, L"just_close close_performed");
    {
        std::unique_lock lock(share_mutex_);
        share_changed_.wait(lock, [&] { return shared_users_ == 0; });
        ++exclusive_users_;
    }
    const int error = socket_->release(h);
    {
        std::lock_guard lock(share_mutex_);
        --exclusive_users_;
        closing_handle_ = -1;
    }
    share_changed_.notify_all();
    if (error != 0)
        log_info(texts_.owner, L"Error in closing a socket (sock=%d, errno=%d)", static_cast<int>(h), error);
    log_debug(texts_.owner, L"just_close done (%d).", static_cast<int>(h));
}

}  // namespace kyv
