/*
 * Runs one client-side transfer from the connection to the closing statistics. create checks a
 * local destination, opens the session and negotiates the operation; after that the caller either
 * blocks in run or uses start, repeated poll calls and finish. Both ways set up an initiator or a
 * responder driver, which does the copying, and both meet in end_run, which closes the session
 * once under end_mutex_. Aborts are requests to the driver, or a recorded status when there is
 * none. The methods towards the end act directly on the session's channels and transports.
 */
#include "node/endpoint_transfer.h"

#include <algorithm>
#include <functional>
#include <thread>

#include "auth/client_security.h"
#include "base/exception.h"
#include "base/system.h"
#include "base/terminal_logger.h"
#include "driver/transfer/initiator/initiator_driver.h"
#include "driver/transfer/responder/responder_driver.h"
#include "driver/transfer/session/session_binding.h"
#include "driver/transfer/session/transfer_negotiation.h"
#include "driver/transfer/session/transfer_operation_handler.h"
#include "node/driver_hookup.h"
#include "node/transfer_event_forwarders.h"
#include "platform/host.h"
#include "platform/signals.h"
#include "proto/session/client_session.h"
#include "proto/session/secondary_channel.h"
#include "proto/session/session_channel.h"
#include "proto/session/session_description.h"
#include "proto/session/session_handler.h"
#include "runtime/log.h"
#include "runtime/system.h"
#include "transport/io_exception.h"
#include "transport/recorder.h"

namespace kyv {

namespace {

using SessionDriver = driver::transfer::session::KyvdtSessionDriver;

// The first two reasons are the ones check_destination can return; the last text covers other
// codes.
std::wstring destination_message(std::uint16_t reason) {
    if (reason == code(Reason::file_not_found)) return L"Destination dose not exist.";
    if (reason == code(Reason::not_a_directory)) return L"The parent of the destination is not directory.";
    return L"The input parameter is invalid.";
}

// The host is passed separately because create may connect to the source or to the destination
// host of the node.
auth::ClientSecuritySettings security_settings(const KyvnInitiatorTransferProperties& node, const std::wstring& host,
                                               const KyvnTransferHandlers* handlers) {
    auth::ClientSecuritySettings s{.host = host,
                                   .switches = node.auth,
                                   .certificate_checks = node.certificate_checks,
                                   .strict_host_key_checking = node.strict_host_key_checking,
                                   .credentials = node.credentials,
                                   .stores = node.trust_stores};
    s.host_key_handler = handlers != nullptr ? handlers->host_key_confirmation_handler : nullptr;
    s.home = ivra::IvraSystem::get_instance().get_home_directory();
    return s;
}

// Null when there is no endpoint or it is of another type, so callers have to test the result.
KyvtTxCtrlEndPoint* network_endpoint(const KyvnNodeSession& s) {
    return dynamic_cast<KyvtTxCtrlEndPoint*>(s.endpoint.get());
}

}  // namespace

// Takes ownership of the session, the interceptor and the operation handler, while the listeners
// and handlers are used through the caller's pointers until the end of the run and must live that
// long. lenient_a013_ is set when one of the three sync settings is on, and get_result hands it to
// transfer_result.
KyvnEndPointTransfer::KyvnEndPointTransfer(KyvnNodeSession session,
                                           std::unique_ptr<KyvdtSessionNegotiationIntercepter> interceptor,
                                           std::unique_ptr<KyvdTransferSessionOperationHandler> op_handler,
                                           const KyvnInitiatorTransferProperties& node,
                                           const KyvnTransferListeners* listeners, const KyvnTransferHandlers* handlers)
    : session_(std::move(session)),
      interceptor_(std::move(interceptor)),
      op_handler_(std::move(op_handler)),
      properties_(node),
      varsk_compatible_(node.transfer.varsk_compatible),
      lenient_a013_(node.transfer.sync_ex || node.transfer.copy_mode == CopyMode::sync ||
                    node.transfer.overwrite_mode == OverwriteMode::sync),
      listeners_(listeners),
      handlers_(handlers) {}

KyvnEndPointTransfer::~KyvnEndPointTransfer() {
    // The driver's table leaves the operation handler before the driver and its session driver go.
    if (session_.session && op_handler_) session_.session->handler().unload_driver(*op_handler_);
    // The drivers go first because they work on the session. The session goes before the
    // interceptor and the operation handler it was given, and the interceptor goes before the
    // operation handler it was built on.
    initiator_.reset();
    responder_.reset();
    session_.session.reset();
    interceptor_.reset();
    op_handler_.reset();
}

// Returns an end point whose session is negotiated but whose driver does not exist yet;
// setup_driver adds that at the start of the run.
std::unique_ptr<KyvnEndPointTransfer> KyvnEndPointTransfer::create(const KyvnInitiatorTransferProperties& node,
                                                                   const KyvnTransferListeners* listeners,
                                                                   const KyvnTransferHandlers* handlers) {
    // An empty destination host means that the files land on this machine. A result of 0 lets the
    // transfer go on; another code is wrapped as the cause of the exception.
    if (node.dst_host.empty()) {
        if (const std::uint16_t reason = check_destination(node.dst_path, node.transfer.sync_ex); reason != 0) {
            throw KyvnException(std::wstring(class_name), destination_message(reason),
                                KyvpException(std::wstring(class_name), Reason{reason}));
        }
    }

    auto properties = KyvnInitiatorSessionProperties::create(node, handlers);
    proto::KyvpSessionProperties& session_properties = *properties;  // lives on in the session handler
    auto op_handler = std::make_unique<KyvdTransferSessionOperationHandler>(false, session_properties, node);
    // This end sends unless it only pulls; a caller's file filter of that role takes part in the transfer.
    const bool to_destination = !node.dst_host.empty() || node.src_host.empty();
    // Passes on no more than whether a filter exists, since the negotiation needs to know that
    // early. The filter itself is joined to the driver later, by hook_initiator or hook_responder.
    if (handlers != nullptr) {
        op_handler->set_file_filter_callback((to_destination ? handlers->initiator_file_filter_handler
                                                             : handlers->responder_file_filter_handler) != nullptr);
    }
    // A named empty set, so that callers has something to refer to without listeners. It must live
    // to the end of the function, where callers is read again.
    const KyvnTransferListeners::Callers none;
    const auto& callers = listeners != nullptr ? listeners->callers() : none;
    const KyvuStatisticsRecorderDefaultParameters parameters =
        app_statistics::recorder_parameters(node, callers.socket_statistics_listener,
                                            callers.websocket_statistics_listener, callers.zulk_statistics_listener);
    // The interceptor is given the operation handler's object and not the smart pointer. Moving
    // op_handler into the end point later leaves that object at the same address.
    auto interceptor = std::make_unique<KyvdtSessionNegotiationIntercepter>(*op_handler, node, false);

    // Host and port must come from the same side. With nothing but a source host set,
    // to_destination is false and the connection goes to src_host and src_port; with both hosts
    // set, the destination wins.
    const std::wstring& host = to_destination ? node.dst_host : node.src_host;
    const std::uint16_t port = to_destination ? node.dst_port : node.src_port;
    KyvnNodeSession session = KyvnEndPointSessionFactory::create(
        host, port, node, listeners, handlers, std::move(properties),
        auth::KyvpClientSecurity::create(security_settings(node, host, handlers)), interceptor.get());
    auto& handler = session.session->handler();
    // Timeout, rates and recording are set before negotiate so that they already hold during the
    // exchange, and the operation is loaded before it so that it can take part. A throw here
    // destroys the locals in reverse order, session, interceptor, then operation handler, which is
    // the order the destructor keeps too.
    try {
        if (auto* network = network_endpoint(session)) network->set_timeout(node.transport_timeout, 0);
        // The rates of the whole session and of each connection, in bits per second (-1 unlimited).
        session.session->setup_bwmgt(node.rates.conn_send, node.rates.conn_recv, node.rates.send, node.rates.recv,
                                     false, node.rates.disabled);
        session.session->start_recording(app_statistics::transport_recording_interval_sec, parameters);
        handler.load_op(*op_handler);
        session.session->negotiate();
        // An operation whose own negotiation failed (on this side, with the session established) goes no further.
        session.session->finish_negotiating_op(*op_handler);
    } catch (const KyvtIOException& e) {
        throw KyvnException(std::wstring(class_name), e);
    } catch (const KyvpException& e) {
        throw KyvnException(std::wstring(class_name), e);
    }
    std::unique_ptr<KyvnEndPointTransfer> endpoint(new KyvnEndPointTransfer(
        std::move(session), std::move(interceptor), std::move(op_handler), node, listeners, handlers));
    endpoint->set_statistics(parameters);
    endpoint->set_app_statistics_listener(callers.app_statistics_listener);
    endpoint->set_runtime_limit(node.runtime_limit);
    if (node.run_until) endpoint->set_run_until(node.run_until);
    // Zero means no limit. The value is widened before it is multiplied: 5000 seconds make
    // 5,000,000,000 microseconds, which does not fit in 32 bits.
    if (node.no_app_io.max_transfer_time != 0) {
        endpoint->transfer_time_limit_usec_ = static_cast<std::int64_t>(node.no_app_io.max_transfer_time) * 1000000;
    }
    return endpoint;
}

// Joins the negotiated parts into a driver: the session driver's callbacks go into the operation
// handler, and the factory then turns the session driver into an initiator or a responder. It
// needs a finished negotiation, because the string converter comes from there.
void KyvnEndPointTransfer::setup_driver() {
    if (!session_.session || !interceptor_ || !op_handler_) {
        throw ivra::IvraIllegalStateException(std::wstring(class_name), L"The session is not negotiated.");
    }
    const auto* converter = interceptor_->string_converter();
    if (converter == nullptr) {
        throw ivra::IvraIllegalStateException(std::wstring(class_name), L"No string converter was negotiated.");
    }
    auto session_driver =
        SessionDriver::create({.intercepter = interceptor_.get(),
                               .handler = op_handler_.get(),
                               .session = &session_.session->handler().properties(),
                               .is_client = true,
                               .record_context = handlers_ != nullptr ? handlers_->resume_source : nullptr});
    // The table has to be loaded while session_driver still owns its object; the factory call
    // below moves it away.
    op_handler_->load_driver(session_driver->get_callback_table());
    driver::transfer::KyvdtDrivers drivers;
    try {
        drivers = driver::transfer::KyvdtFactory::create(std::move(session_driver), properties_, *converter);
    } catch (const KyvdException& e) {
        // The session is marked as failed before the exception leaves. The driver's own code is
        // kept here, whereas the handler below has no such code and reports internal_failure.
        fail_session(code(e.get_code()), session_.session.get());
        throw KyvnException(std::wstring(class_name), e);
    } catch (const ivra::IvraException& e) {
        fail_session(code(Reason::internal_failure), session_.session.get());
        throw KyvnException(std::wstring(class_name), e);
    }
    // The listeners are hooked in before the driver becomes visible to other threads, and the raw
    // pointer is stored before the move, after which drivers.initiator would be null. If the
    // factory returns neither kind, start_driver does nothing and poll returns false.
    if (drivers.initiator) {
        hook_initiator(*drivers.initiator, listeners_, handlers_);
        initiator_driver_.store(drivers.initiator.get());  // abort and add_source may look from another thread
        initiator_ = std::move(drivers.initiator);
    } else if (drivers.responder) {
        hook_responder(*drivers.responder, listeners_, handlers_);
        responder_driver_.store(drivers.responder.get());
        responder_ = std::move(drivers.responder);
    }
}

// Despite its name this does not start the driver; start_driver does, and run looks at the source
// list in between. The driver is set up before the session starts so that its callbacks are in
// place when messages arrive.
void KyvnEndPointTransfer::start_session_and_driver() {
    prepare();
    setup_driver();
    try {
        session_.session->start(*session_.endpoint);
    } catch (const KyvpException& e) {
        fail_session(code(e.get_code()), session_.session.get());
        throw KyvnException(std::wstring(class_name), e);
    } catch (const ivra::IvraException& e) {
        fail_session(code(Reason::internal_failure), session_.session.get());
        throw KyvnException(std::wstring(class_name), e);
    }
    // The time limit counts from here, so connecting and negotiating are not charged to it. If the
    // clock cannot be read the value is empty and the limit is not enforced.
    transfer_start_usec_ = wall_clock_usec();
}

void KyvnEndPointTransfer::start_driver() {
    begin_progress();
    if (initiator_driver() != nullptr) {
        initiator_driver()->start();
    } else if (responder_driver() != nullptr) {
        responder_driver()->start();
    }
}

// An initiator driver of another type has no such list and counts as closed.
bool KyvnEndPointTransfer::sources_left_open() const {
    auto* initiator = dynamic_cast<driver::transfer::initiator::KyvdtInitiator_*>(initiator_driver());
    return initiator != nullptr && !initiator->finder().source_list().is_closed();
}

void KyvnEndPointTransfer::begin_progress() {
    KyvTerminalLogger::start_display();
    progress_shown_ = true;
}

// May be called repeatedly: the flag is cleared first, so the display is stopped once for each
// begin_progress. Both abort_on_signal and end_run rely on that.
void KyvnEndPointTransfer::end_progress() {
    if (!progress_shown_) return;
    progress_shown_ = false;
    KyvTerminalLogger::stop_display();
}

// The abort code of the operation handler, not the outcome of the driver, which get_result
// returns.
std::uint16_t KyvnEndPointTransfer::get_op_status() const {
    if (!op_handler_) throw ivra::IvraIllegalStateException(std::wstring(class_name), L"No operation.");
    return op_handler_->get_abort_code();
}

// The blocking way through a transfer: start, watch until the driver has stopped, then end the
// run.
void KyvnEndPointTransfer::run() {
    start_session_and_driver();
    // Sources that the caller adds while the run goes on need start, poll and finish: a caller blocked in run
    // could never close the list.
    if (sources_left_open()) {
        abort(code(Reason::internal_failure), KyvnAbortOptions{.tell_peer = false});
        return;
    }
    start_driver();
    // When an initiator exists it decides alone, and poll follows the same rule.
    auto running = [&] {
        return (initiator_driver() != nullptr && initiator_driver()->is_running()) ||
               (initiator_driver() == nullptr && responder_driver() != nullptr && responder_driver()->is_running());
    };
    // The driver wakes this loop as soon as it may have ended; the statistics sample bounds the sleep.
    auto watch = [this](auto* driver) {
        if (driver != nullptr) driver->set_end_watcher([this] { wake_poll(); });
    };
    auto unwatch = [](auto* driver) {
        if (driver != nullptr) driver->set_end_watcher(nullptr);
    };
    // The watchers are set after the driver has started. A driver that ended before that is still
    // noticed, because the loop tests running before its first sleep.
    watch(initiator_driver());
    watch(responder_driver());
    // Clears the watchers on the way out, also when the loop throws. They capture this and call
    // wake_poll, so they must not stay behind in the driver. On the normal path this happens after
    // end_run has returned.
    struct Unwatch {
        std::function<void()> run;
        ~Unwatch() { run(); }
    } unwatch_all{[&] {
        unwatch(initiator_driver());
        unwatch(responder_driver());
    }};
    while (running()) {
        // Sleep until the next statistics sample is due, at most 128 ms; an abort request wakes it.
        std::chrono::microseconds wait = longest_poll_sleep;
        record_statistics_if_due(&wait, false);
        // The cast drops part of a millisecond, so a wait of 500 microseconds becomes 0 and the
        // sample is not overslept. A wait of 500,000 microseconds is cut to the upper bound, which
        // keeps the checks below regular.
        const auto sleep = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(wait),
                                      std::chrono::milliseconds(0), longest_poll_sleep);
        wait_for_poll(sleep);
        // The time limit and the signal check do not leave the loop. They request an abort, and
        // the loop goes on until the driver reports that it has stopped.
        check_transfer_time_limit();
        abort_on_signal();
        check_run_until();
    }
    end_run(std::nullopt);
}

// The way for callers that keep control: it returns once the driver is started, and they must then
// call poll until it is false and finish after that.
void KyvnEndPointTransfer::start() {
    start_session_and_driver();
    start_driver();
}

// One round of the checks in run, without a sleep; the time until the next sample is dropped, so
// the caller sets the pace. False means that no driver is running, and the run still has to be
// closed with finish.
bool KyvnEndPointTransfer::poll() {
    if (!session_.session) throw ivra::IvraIllegalStateException(std::wstring(class_name), L"No session.");
    std::chrono::microseconds wait{};
    record_statistics_if_due(&wait, false);
    check_transfer_time_limit();
    abort_on_signal();
    check_run_until();
    if (initiator_driver() != nullptr) return initiator_driver()->is_running();
    if (responder_driver() != nullptr) return responder_driver()->is_running();
    return false;
}

// Closes a run begun with start. A second call returns from end_run without doing anything.
void KyvnEndPointTransfer::finish() {
    if (!session_.session) throw ivra::IvraIllegalStateException(std::wstring(class_name), L"No session.");
    end_run(std::nullopt);
}

// The single closing sequence for run, finish and abort. The order counts: the driver finishes,
// the operation goes idle, its callbacks are unloaded, the statistics are taken, and then the
// session is closed. abort_status matters when the run failed before a driver existed.
void KyvnEndPointTransfer::end_run(std::optional<std::uint16_t> abort_status) {
    // Shared with add_source and close_sources, so a source cannot be added while the run is
    // ending.
    std::lock_guard lock(end_mutex_);
    if (ended_) return;
    // Set before the work and not after it, so a step that throws does not let a later call repeat
    // the sequence.
    ended_ = true;
    const bool had_driver = initiator_driver() != nullptr || responder_driver() != nullptr;
    if (initiator_driver() != nullptr) initiator_driver()->finish();
    if (responder_driver() != nullptr) responder_driver()->finish();
    end_progress();
    auto* session = session_.session.get();
    if (session == nullptr) return;
    session->wait_for_op_idle(*op_handler_);  // the operation's closing exchange, unless the session aborted
    // Has to follow the wait above, because the closing exchange may still call back into the
    // driver.
    session->handler().unload_driver(*op_handler_);
    // The last sample needs the primary channel and the row needs the session's byte counters, so
    // both come before the shutdown. Bytes sent by the closing calls below are therefore not in
    // the row.
    record_final_statistics();
    update_statistics();
    session->handler().mark_no_further_op();
    try {
        // Without a driver nothing has carried the abort to the peer, so the session has to do it.
        // A driver that existed has handled its own abort, and the session closes in the normal
        // way.
        if (abort_status && !had_driver && session->primary_channel() != nullptr) {
            session->abort(*abort_status);
        } else {
            session->no_further_op(true);
        }
    } catch (const KyvpException& e) {
        // A failed goodbye is logged and the channels are still shut down.
        ivra::log_caught(class_name, e);
    }
    session->shutdown_channels();
}

// The gate for changes to the source list: it throws unless the initiator is of the expected type,
// the run has not ended and the list is still open. It reads ended_, so callers hold end_mutex_,
// as add_source and close_sources do.
driver::transfer::initiator::KyvdtiFileFinder& KyvnEndPointTransfer::open_finder() {
    using driver::transfer::initiator::KyvdtiFileFinder;
    if (initiator_driver() == nullptr) {
        throw ivra::IvraIllegalStateException(std::wstring(class_name), L"No initiator driver.");
    }
    auto* initiator = dynamic_cast<driver::transfer::initiator::KyvdtInitiator_*>(initiator_driver());
    if (initiator == nullptr || ended_ || initiator->finder().source_list().is_closed()) {
        throw ivra::IvraIllegalStateException(std::wstring(KyvdtiFileFinder::class_name),
                                              L"The file finder takes no more sources.");
    }
    return initiator->finder();
}

void KyvnEndPointTransfer::add_source(const std::wstring& path) {
    std::lock_guard lock(end_mutex_);
    // Called for its checks; the finder it returns is not needed here.
    open_finder();
    initiator_driver()->add_source(path);  // the finder's list, and the sync responder's in the sync modes
}

// Once the list is closed, open_finder makes a further add_source or close_sources throw.
void KyvnEndPointTransfer::close_sources() {
    std::lock_guard lock(end_mutex_);
    open_finder();
    initiator_driver()->complete_sources();
    wake_poll();
}

// Asks for an abort and returns without waiting for the driver to stop, which makes it usable from
// the polling checks. abort is the form that waits.
void KyvnEndPointTransfer::request_abort(std::uint16_t status, KyvnAbortOptions options) {
    // An abort waits for no rate limit, and what is still queued behind its signal stays unsent.
    if (session_.session) {
        // Both calls come before the drivers abort. Discarding afterwards could throw away the
        // abort signal along with the old data.
        session_.session->handler().note_abort_coming();
        session_.session->discard_unsent();
    }
    bool any = false;
    if (initiator_driver() != nullptr) {
        initiator_driver()->abort(status, options.tell_peer);
        any = true;
    }
    if (responder_driver() != nullptr) {
        responder_driver()->abort(status, options.tell_peer);
        any = true;
    }
    // With no driver to hold a result, the status is kept here and get_result returns it.
    if (!any) record_status(status);
    wake_poll();
}

// Requests the abort, waits until the drivers have stopped and then ends the run. If the run was
// not started there is nothing to close, and the recorded status is what remains.
void KyvnEndPointTransfer::abort(std::uint16_t status, KyvnAbortOptions options) {
    request_abort(status, options);
    auto running = [&] {
        return (initiator_driver() != nullptr && initiator_driver()->is_running()) ||
               (responder_driver() != nullptr && responder_driver()->is_running());
    };
    while (running()) {
        std::this_thread::sleep_for(abort_wait_step);
        // A stop signal still has to be noticed during the wait, since the loop in run is not
        // turning meanwhile.
        abort_on_signal();
    }
    if (is_started()) end_run(status);
}

// Combines the driver's own result with the failure status that the listeners of the same role
// have seen, or 0 without listeners. Before a driver exists the answer is the status recorded by a
// failed start or an early abort.
std::uint16_t KyvnEndPointTransfer::get_result() const {
    if (initiator_driver() != nullptr) {
        return transfer_result(initiator_driver()->get_result(),
                               listeners_ != nullptr ? listeners_->initiator_events().get_failure_status() : 0,
                               lenient_a013_);
    }
    if (responder_driver() != nullptr) {
        return transfer_result(responder_driver()->get_result(),
                               listeners_ != nullptr ? listeners_->responder_events().get_failure_status() : 0,
                               lenient_a013_);
    }
    return recorded_status();
}

void KyvnEndPointTransfer::check_transfer_time_limit() {
    if (transfer_time_limit_usec_ <= 0 || !transfer_start_usec_) return;
    const auto now = wall_clock_usec();
    // The limit itself already counts as reached: with 10 seconds, 9,999,999 elapsed microseconds
    // go on and 10,000,000 request the abort. Both readings are wall-clock time, so a change of
    // the system clock shifts the limit.
    if (!now || *now - *transfer_start_usec_ < transfer_time_limit_usec_) return;
    request_abort(code(Reason::application_aborted), KyvnAbortOptions{.tell_peer = true});
}

// Called on each round of run, poll and the wait in abort. It must use request_abort and not
// abort, whose waiting loop calls this method again.
void KyvnEndPointTransfer::abort_on_signal() {
    const int signal = ivra::platform::stop_signal();
    // On POSIX systems these are SIGINT and SIGTERM; other values are ignored.
    if (signal != 2 && signal != 15) return;
    end_progress();
    if (take_signal_abort()) request_abort(code(Reason::application_aborted));
}

// Sets wait to the time until the next sample, or leaves it alone when there is no session or
// primary channel. That is why run fills in its longest sleep beforehand. forced writes a sample
// that is not due yet.
void KyvnEndPointTransfer::record_statistics_if_due(std::chrono::microseconds* wait, bool forced) {
    if (!session_.session || session_.session->primary_channel() == nullptr) return;
    try {
        session_.session->record_if_due(wait, forced);
    } catch (const ivra::IvraException& e) {
        ivra::log_caught(class_name, e);  // a statistics row is worth no failed transfer
    }
}

// Forces one last sample so that the time since the previous one is covered. The wait it returns
// has no use any more.
void KyvnEndPointTransfer::record_final_statistics() {
    std::chrono::microseconds wait{};
    record_statistics_if_due(&wait, true);
    mark_statistics_recorded();
}

// The row is saved before it is logged, because log_app_stat reads the counts from app_stat_, and
// the callback step comes last. It runs inside end_run, while the session still exists.
void KyvnEndPointTransfer::update_statistics() {
    if (!session_.session) throw ivra::IvraIllegalStateException(std::wstring(class_name), L"No session.");
    mark_finished();
    save_app_stat(false);
    if (should_log_app_stat()) log_app_stat();
    const auto& p = session_.session->handler().properties();
    run_callback(p.username, p.home_dir, p.curdir);
}

// Fills app_stat_ from the clock, the driver and the session. If a time cannot be read or
// converted it returns early without setting saved, and app_statistics::record skips a row with
// that flag unset.
void KyvnEndPointTransfer::save_app_stat(bool /*failure*/) {
    if (start_time_failed()) return;
    const auto now = wall_clock_usec();
    if (!now) return;
    const auto start = app_statistics::local_time_of(start_time_usec());
    const auto end = app_statistics::local_time_of(*now);
    if (!start || !end) return;
    KyvnApplicationStatistics& r = app_stat_;
    r.start_tm = *start;
    r.end_tm = *end;
    r.elapsed_usec = *now - start_time_usec();
    auto* session = session_.session.get();
    auto* network = network_endpoint(session_);
    if (initiator_driver() != nullptr) {
        KyvdtInitiatorStatistics s;
        copy_initiator_statistics(*initiator_driver(), s);
        r.payload_bytes = s.files[initiator_files::bytes];
        r.directories = s.files[initiator_files::directories];
        // The completed count includes directories, so 12 completed with 2 directories gives 10
        // files. print_summary adds the two again for its line about created files.
        r.files = s.files[initiator_files::completed] - r.directories;
        // A sender counts the bytes transmitted and a receiver, below, the bytes received, so
        // traffic in the opposite direction does not appear in the row.
        r.total_bytes =
            session != nullptr ? static_cast<std::uint64_t>(session->get_transport_statistics().tx_bytes) : 0;
    } else if (responder_driver() != nullptr) {
        KyvdtResponderStatistics s;
        copy_responder_statistics(*responder_driver(), s);
        r.payload_bytes = s.files[responder_files::bytes];
        r.directories = s.files[responder_files::directories];
        r.files = s.files[responder_files::completed] - r.directories;
        r.total_bytes =
            session != nullptr ? static_cast<std::uint64_t>(session->get_transport_statistics().rx_bytes) : 0;
    }
    r.application = varsk_compatible_ ? L"ksync" : L"kyv";
    r.exit_status = get_result();
    r.pid = ivra::platform::process_id();
    app_statistics::describe_session(r, session, network, app_statistics::Side::client, digests_in_use());
    // Set last, so a throw from one of the steps above does not mark a half-filled row as
    // complete.
    r.saved = true;
}

// Chunks carry digests when file digests are asked for and no cipher protects the messages already.
app_statistics::DigestsInUse KyvnEndPointTransfer::digests_in_use() {
    // In a session whose cipher already protects the messages, file digests give chunk false and
    // file true, and the Security column then names the file digest alone. A driver of neither
    // type reports no digests.
    if (auto* i = dynamic_cast<driver::transfer::initiator::KyvdtInitiator_*>(initiator_driver())) {
        const auto& m = i->initiator_manager();
        return {.chunk = m.uses_file_digest() && !m.is_secure_session(), .file = m.uses_file_digest()};
    }
    if (auto* r = dynamic_cast<driver::transfer::responder::KyvdtResponder_*>(responder_driver())) {
        auto& m = r->responder_manager();
        return {.chunk = m.uses_file_digest() && !m.properties().secure_session, .file = m.uses_file_digest()};
    }
    return {};
}

// The file counts, elapsed time and payload come from app_stat_, but sent and received are read
// from the session, because the row holds the bytes of one direction.
void KyvnEndPointTransfer::log_app_stat() {
    log_app_stat_row();
    if (!session_.session) throw ivra::IvraIllegalStateException(std::wstring(class_name), L"No session.");
    const proto::KyvpTransportStatistics moved = session_.session->get_transport_statistics();
    const auto sent = static_cast<std::uint64_t>(moved.tx_bytes);
    const auto received = static_cast<std::uint64_t>(moved.rx_bytes);
    // The summary is printed once, with the row; a second end of the run finds both done.
    if (!is_app_stat_logged()) {
        print_summary(sent, received, app_stat_.files, app_stat_.directories, app_stat_.elapsed_usec,
                      app_stat_.payload_bytes);
    }
    // Set after the row and the summary, so the test above still sees the state from before this
    // call.
    mark_app_stat_logged();
    if (transfer_time_limit_usec_ > 0 && transfer_start_usec_) {
        ivra::log_info(class_name, L"Application statistics saved in memory performance measuring mode in time.");
    }
}

// A record of another type is left untouched. Sections whose source is absent, such as the
// responder's in a sending run, keep what the caller put there.
void KyvnEndPointTransfer::get_statistics(KyvnPointStatistics& record) {
    auto* r = dynamic_cast<KyvnEndPointTransferStatistics*>(&record);
    if (r == nullptr) return;
    if (session_.session) {
        r->transport = session_.session->get_transport_statistics();
        session_.session->handler().message_counters().copy_to(r->sender, r->receiver, r->sender_multiple,
                                                               r->receiver_multiple);
    }
    if (initiator_driver() != nullptr) copy_initiator_statistics(*initiator_driver(), r->initiator);
    if (responder_driver() != nullptr) copy_responder_statistics(*responder_driver(), r->responder);
}

void KyvnEndPointTransfer::print_stats() {
    KyvnEndPointTransferStatistics record;
    // When publish_statistics returns false and a driver exists, the counters are read live. The
    // profile lines below are therefore not printed from an empty record while a driver is there.
    if (!publish_statistics(record) && (initiator_driver() != nullptr || responder_driver() != nullptr)) {
        get_statistics(record);
    }
    if (initiator_driver() != nullptr) {
        const auto& g = record.initiator.generator.counters;
        const auto& s = record.initiator.supplier.counters;
        ivra::log_debug(class_name,
                        L"print_stats transfer_performance_profile[src, read=%f bps, buf_alloc=%f bps, queuing=%f "
                        L"bps, sink=%f bps]",
                        rate_bps(g[generator_counter::read_bytes], g[generator_counter::read_usec]),
                        rate_bps(g[generator_counter::malloc_bytes], g[generator_counter::malloc_usec]),
                        rate_bps(g[generator_counter::offer_bytes], g[generator_counter::offer_usec]),
                        rate_bps(s[supplier_counter::req_bytes], s[supplier_counter::req_usec]));
    }
    if (responder_driver() != nullptr) {
        const auto& rc = record.responder.receiver.counters;
        const auto& w = record.responder.writer.counters;
        ivra::log_debug(class_name, L"print_stats transfer_performance_profile[dst, absorb=%f bps, write=%f bps]",
                        rate_bps(rc[receiver_counter::notify_bytes], rc[receiver_counter::notify_usec]),
                        rate_bps(w[writer_counter::write_bytes], w[writer_counter::write_usec]));
    }
}

// Prints both driver sections, although a run uses one of them; the other shows the values the
// record came with.
void KyvnEndPointTransferStatistics::print() const {
    KyvTerminalLogger::print_text(false, ivra::format_printf(L"Transport statistics : tx/rx %llu bytes/%llu bytes",
                                                             static_cast<unsigned long long>(transport.tx_bytes),
                                                             static_cast<unsigned long long>(transport.rx_bytes)));
    sender.print();
    sender_multiple.print(", multiple aware");
    receiver.print();
    receiver_multiple.print(", multiple aware");
    initiator.print();
    responder.print();
}

// ---- session-level operations ---------------------------------------------------------------------------------

proto::KyvpSession& KyvnEndPointTransfer::require_session() const {
    if (!session_.session) throw ivra::IvraIllegalStateException(std::wstring(class_name), L"No session.");
    return *session_.session;
}

// The guard for operations on the primary connection. It tells a missing session from a missing
// channel by the class named in the exception. The reference belongs to the session and must not
// be kept beyond it.
proto::KyvpSessionPrimaryChannel& KyvnEndPointTransfer::require_primary_channel() const {
    proto::KyvpSessionPrimaryChannel* channel = require_session().primary_channel();
    if (channel == nullptr)
        throw ivra::IvraIllegalStateException(std::wstring(proto::KyvpSession::class_name), L"No primary channel.");
    return *channel;
}

namespace {

// Null for a channel without an endpoint or with one of another type.
KyvtTxCtrlEndPoint* network_of(const proto::KyvpSessionChannel& channel) {
    return dynamic_cast<KyvtTxCtrlEndPoint*>(channel.get_endpoint());
}

// The secondary channels of a session that started them; a channel's transport is its own once it started.
template <class Use>
void for_each_secondary(proto::KyvpSession& session, Use use) {
    proto::KyvpSessionSecondaryChannelCluster* cluster = session.handler().sch_cluster();
    // A session without a cluster has no secondary channels, so use is not called and callers need
    // no test of their own.
    if (cluster == nullptr) return;
    for (std::size_t i = 0; i < cluster->size(); ++i) use(cluster->channel(i));
}

}  // namespace

void KyvnEndPointTransfer::set_congestion_name(const std::wstring& name) {
    require_primary_channel().set_zulk_congestion_name(name);
}

void KyvnEndPointTransfer::reapply_bwmgt() {
    require_primary_channel().reapply_bwmgt();
    // Reached after the call has returned, so a throw leaves the mark unset.
    mark_bwmgt_reapplied();
}

void KyvnEndPointTransfer::negotiate_after_privilege_separation() {
    require_session();
    // Both conditions are needed: the server must be split into processes and this must be the
    // parent. Otherwise the call is an error; when they hold, a log line is the whole effect.
    if (!KyvSystem::is_proc_sep() || !KyvSystem::is_parent_process()) {
        throw ivra::IvraUnsupportedOperationException(std::wstring(class_name),
                                                      L"Only a privilege-separated server negotiates after it.");
    }
    // No session handler here leaves a negotiation for a separated process.
    ivra::log_debug(class_name, L"negotiate_after_privilege_separation skipped [not_required].");
}

void KyvnEndPointTransfer::apply_access_rights() {
    require_primary_channel().apply_access_rights();
    on_access_rights_applied();
}

void KyvnEndPointTransfer::share_transport_with_separated_proc() {
    require_session().share_transport_with_separated_proc();
}

// For the server role of a privilege-separated process. On success it returns false; a wrong role
// or a missing session or channel is reported by an exception.
bool KyvnEndPointTransfer::close_io_handle() {
    proto::KyvpSessionPrimaryChannel& channel = require_primary_channel();
    if (!channel.is_server_role()) {
        throw ivra::IvraIllegalStateException(std::wstring(proto::KyvpSessionPrimaryChannel::class_name),
                                              L"Not in the server role.");
    }
    proto::KyvpSessionPrivilegeSeparationManager& manager = *require_session().handler().privsep_manager();
    // The pipe may be gone already, and then the close is skipped.
    if (const int pipe = manager.pipe_handle(); pipe != proto::KyvpSessionPrivilegeSeparationManager::invalid_handle) {
        ivra::log_debug(class_name, L"close_io_handle %d, UN socket=%d ...", pipe, manager.socket_handle());
        manager.close_pipe_handle();
    }
    // Comes after the pipe is closed, so that handle is released even if this call throws, in
    // which case the mark below is not set.
    if (manager.has_sch_cluster()) manager.raise_close_io_handle_error();
    mark_io_handle_closed();
    return false;
}

std::uint32_t KyvnEndPointTransfer::wait_for_child_proc() {
    return require_primary_channel().wait_for_child_proc();
}

// Does nothing without a session, unlike the methods that go through require_session, so it can be
// called during cleanup.
void KyvnEndPointTransfer::unbind_sch_transports() {
    if (!session_.session) return;
    for_each_secondary(*session_.session, [](proto::KyvpSessionSecondaryChannel& c) { c.unbind_transport(); });
}

// Closes the connections at once, with none of the goodbye that end_run performs. Without a
// primary channel the transport is taken from the session itself.
void KyvnEndPointTransfer::close_transports_now() {
    if (!session_.session) return;
    proto::KyvpSession& session = *session_.session;
    proto::KyvpSessionPrimaryChannel* primary = session.primary_channel();
    KyvtTxCtrlEndPoint* network =
        primary != nullptr ? network_of(*primary) : dynamic_cast<KyvtTxCtrlEndPoint*>(session.endpoint());
    if (network != nullptr) network->holder().just_close();
    for_each_secondary(session, [](proto::KyvpSessionSecondaryChannel& c) {
        // Before it starts, a secondary channel has no transport of its own to close.
        if (!c.is_started()) return;
        if (KyvtTxCtrlEndPoint* n = network_of(c)) n->holder().just_close();
    });
}

// Reports true when the primary transport and those of the secondary channels are known to be
// closed. Whatever cannot be checked, such as an absent session or transport, counts as not
// closed.
bool KyvnEndPointTransfer::are_transports_closed() {
    if (!session_.session) return false;
    proto::KyvpSession& session = *session_.session;
    proto::KyvpSessionPrimaryChannel* primary = session.primary_channel();
    KyvtTxCtrlEndPoint* network =
        primary != nullptr ? network_of(*primary) : dynamic_cast<KyvtTxCtrlEndPoint*>(session.endpoint());
    if (network == nullptr || network->holder().util() == nullptr || !network->holder().is_closed()) return false;
    bool closed = true;
    for_each_secondary(session, [&](proto::KyvpSessionSecondaryChannel& c) {
        // A secondary channel that has not started yields null here and so makes the answer false,
        // whereas close_transports_now passes over it.
        KyvtTxCtrlEndPoint* n = c.is_started() ? network_of(c) : nullptr;
        if (n == nullptr || n->holder().util() == nullptr || !n->holder().is_closed()) closed = false;
    });
    return closed;
}

// Null for a session without secondary channels. The identifier lives inside the cluster, so the
// pointer is valid for as long as the session keeps that cluster.
const proto::KyvpSessionIdentifier* KyvnEndPointTransfer::get_session_identifier() {
    proto::KyvpSessionSecondaryChannelCluster* cluster = require_session().handler().sch_cluster();
    return cluster != nullptr ? &cluster->identifier() : nullptr;
}

// Returns at once when there are no secondary channels or when a child process exists.
void KyvnEndPointTransfer::wait_for_sch_bound() {
    proto::KyvpSessionHandler& handler = require_session().handler();
    proto::KyvpSessionSecondaryChannelCluster* cluster = handler.sch_cluster();
    if (cluster == nullptr || handler.privsep_manager()->child_process() != nullptr) return;
    // The wait gets the cluster's own transport timeout. The channels are marked as started after
    // it, so a throw from the wait leaves them unmarked.
    cluster->wait_for_all_bound(cluster->get_transport_timeout());
    cluster->mark_all_started();
}

// The endpoint comes as a reference to the caller's smart pointer, so ownership changes hands if
// the handler takes it and otherwise stays with the caller. An empty pointer is rejected before
// the session is looked at.
void KyvnEndPointTransfer::bind_sch_transport(std::unique_ptr<KyvtEndPoint>& endpoint, std::uint16_t port,
                                              std::uint16_t channel_no, ivra::ByteView token, ivra::ByteView mac) {
    if (!endpoint) throw ivra::IvraNullPointerException(std::wstring(class_name), L"No transport.");
    require_session().handler().bind_sch_transport(endpoint, port, channel_no, token, mac);
}

std::uint16_t KyvnEndPointTransfer::setup_sch_bound_transport(std::uint16_t channel_no) {
    return require_session().handler().setup_sch_bound_transport(channel_no);
}

}  // namespace kyv
