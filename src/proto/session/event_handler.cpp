#include "proto/session/event_handler.h"

#include "base/exception.h"
#include "proto/session/bonding_filter.h"
#include "proto/session/operation_manager.h"
#include "proto/session/pause_handler.h"
#include "runtime/log.h"
#include "transport/end_point.h"

namespace kyv::proto {

namespace {
constexpr std::wstring_view owner = KyvpSessionEventHandler::class_name;
}

KyvpSessionEventHandler::KyvpSessionEventHandler(KyvpStageSession& session) : session_(&session) {
    for (auto* e : {&header_event_, &content_event_}) {
        e->opseq = 0;
        e->direction = evt::KyvpEvent::to_driver;
    }
    header_event_.block_type = evt::header_unit;
    content_event_.block_type = evt::content_unit;
}

KyvpSessionEventHandler::~KyvpSessionEventHandler() {
    stop();
    thread_.teardown();
}

void KyvpSessionEventHandler::start() {
    try {
        thread_.start(this, L"_kyv::proto::KyvpSessionEventHandler_thread");
    } catch (const ivra::IvraException& e) {
        if (ivra::application_log_level() > ivra::LogLevel::debug) {
            ivra::log_info(owner, L"Starting a thread for handling events in a session was failed. %ls", e.message());
        } else {
            ivra::log_debug(owner, L"Starting a thread for handling events in a session was failed. %hs", e.what());
        }
        throw;
    }
}

void KyvpSessionEventHandler::stop() {
    thread_.stop();
    {
        std::lock_guard lock(wait_mutex_);
        woken_ = true;
    }
    wait_cv_.notify_all();
}

void KyvpSessionEventHandler::join() {
    thread_.join();
}

void KyvpSessionEventHandler::run() {
    ivra::log_debug(owner, L"run...");
    try {
        while (!thread_.is_stop_requested()) {
            if (session_->is_negotiating_op_done()) break;
            if (session_->is_aborted_and_idle()) {
                int status = driver_status::done;
                const bool can = session_->operation_manager().can_shutdown(status);
                if (status == driver_status::no_table) break;
                if ((status == driver_status::done || status == driver_status::raised) && can) break;
            }
            perform_evt_round();
            std::unique_lock lock(wait_mutex_);
            if (!woken_) wait_cv_.wait_for(lock, std::chrono::milliseconds(64));
            woken_ = false;
        }
    } catch (const ivra::IvraException& e) {
        // The event thread ends; the session's own threads decide how the session ends.
        ivra::log_info(owner, L"%ls", e.message());
    } catch (const std::exception& e) {
        ivra::log_info_always(owner, L"Unexpected std::exception was caught.%hs", e.what());
    }
    ivra::log_debug(owner, L"run done.");
}

void KyvpSessionEventHandler::perform_evt_round() {
    KyvpSessionOperationManager& manager = session_->operation_manager();
    std::unique_ptr<evt::KyvpEvent> event;
    int status = driver_status::done;
    manager.next_event(event, status);
    if (status != driver_status::done && status != driver_status::raised && status != driver_status::no_table) {
        throw KyvpException(std::wstring(owner), Reason::none);
    }
    if (event) {
        perform_evt(*event);
        status = driver_status::done;
        manager.on_event_completed(*event, status);
        if (driver_status::failed(status)) throw KyvpException(std::wstring(owner), Reason::none);
    }
    bool covered = false;
    double bps = 0;
    if (KyvtEndPoint* endpoint = session_->primary_endpoint()) {
        bps = endpoint->get_current_tx_bps(throughput_window_usec, &covered);
    }
    step_optimizer(bps, covered, steady_now());
}

void KyvpSessionEventHandler::step_optimizer(double bps, bool covered, SteadyTime now) {
    bool changed = false;
    std::uint32_t next_h = 0;
    std::uint32_t next_c = 0;
    {
        std::lock_guard lock(optimizer_.mutex);
        optimizer_.perf_indicator = bps;
        optimizer_.perf_valid = covered;
        changed = optimizer_.perform_usize_evt(now);
        next_h = optimizer_.next_h;
        next_c = optimizer_.next_c;
    }
    if (changed) {
        notify_usize(evt::header_unit, next_h, last_header_size_, header_event_);
        notify_usize(evt::content_unit, next_c, last_content_size_, content_event_);
    }
}

void KyvpSessionEventHandler::notify_usize(std::uint8_t block_type, std::uint32_t next, std::uint32_t& last,
                                           evt::KyvpTxUnitSizeEvent& e) {
    if (next == 0) return;
    if (next == last) {
        // The drivers already use this size and report only a new one: it is in use for the next measurement,
        // which would otherwise never start again once one of the two sizes stays.
        std::lock_guard lock(optimizer_.mutex);
        optimizer_.notify_used_size(next, block_type);
        return;
    }
    ivra::log_debug(owner,
                    block_type == evt::header_unit ? L"notify_usize_header_evt done (size=%u)."
                                                   : L"notify_usize_content_evt done (size=%u).",
                    next);
    e.size = next;
    int status = driver_status::done;
    session_->operation_manager().notify_usize_evt(e, status);
    if (status != driver_status::done && status != driver_status::raised && status != driver_status::no_table) {
        throw KyvpException(std::wstring(owner), Reason::none);
    }
    last = next;
}

void KyvpSessionEventHandler::perform_evt(evt::KyvpEvent& event) {
    if (event.direction != evt::KyvpEvent::from_driver) {
        ivra::log_info(owner, L"Unexpected direction of the given event being performed (id=%u, dir=%u).",
                       static_cast<unsigned>(event.kind), static_cast<unsigned>(event.direction));
        return;
    }
    switch (event.kind) {
        case evt::KyvpTxUnitSizeEvent::id: {
            auto& e = static_cast<evt::KyvpTxUnitSizeEvent&>(event);
            {
                std::lock_guard lock(optimizer_.mutex);
                optimizer_.notify_used_size(e.size, e.block_type);
            }
            // The size the drivers use is what the next notification compares with.
            if (e.block_type == evt::header_unit) last_header_size_ = e.size;
            if (e.block_type == evt::content_unit) last_content_size_ = e.size;
            if (e.block_type == evt::content_unit && bonding_ != nullptr) bonding_->set_content_block_size(e.size);
            ivra::log_debug(owner, L"perform_usize_evt done (size=%u, type=%u, notified_to_optimizer).", e.size,
                            static_cast<unsigned>(e.block_type));
            break;
        }
        case evt::KyvpTxUnitSizeSetupEvent::id: {
            auto& e = static_cast<evt::KyvpTxUnitSizeSetupEvent&>(event);
            if (e.block_type != evt::header_unit && e.block_type != evt::content_unit) {
                throw ivra::IvraIllegalArgumentException(L"_kyv::transport::KyvtThroughputBasedOptimizer",
                                                         L"Unknown block type.");
            }
            {
                std::lock_guard lock(optimizer_.mutex);
                if (e.block_type == evt::header_unit) {
                    optimizer_.setup_header_range(e.min, e.max);
                } else {
                    optimizer_.setup_content_range(e.min, e.max);
                }
            }
            ivra::log_debug(owner, L"perform_usize_setup_evt done (min=%u, max=%u, type=%u, notified_to_optimizer).",
                            e.min, e.max, static_cast<unsigned>(e.block_type));
            break;
        }
        case evt::KyvpPauseEvent::id: {
            auto& e = static_cast<evt::KyvpPauseEvent&>(event);
            if (e.pause != 0) {
                session_->pause_handler().pause(true);
            } else {
                session_->pause_handler().unpause(true);
            }
            break;
        }
        default:
            ivra::log_info(owner, L"Unknown event was received (id=%u, dir=%u).", static_cast<unsigned>(event.kind),
                           1u);
    }
}

}  // namespace kyv::proto
