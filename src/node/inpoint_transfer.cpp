#include "node/inpoint_transfer.h"

#include <chrono>
#include <exception>
#include <functional>
#include <thread>
#include <utility>

#include "base/exception.h"
#include "base/terminal_logger.h"
#include "driver/negotiation_tables.h"
#include "driver/transfer/session/session_binding.h"
#include "driver/transfer/session/transfer_negotiation.h"
#include "driver/transfer/session/transfer_operation_handler.h"
#include "node/driver_hookup.h"
#include "node/endpoint_transfer.h"
#include "node/session_creation.h"
#include "node/transfer_event_forwarders.h"
#include "platform/signals.h"
#include "proto/session/session_handler.h"
#include "runtime/log.h"
#include "runtime/system.h"
#include "runtime/thread.h"

namespace kyv {

namespace {

using SessionDriver = driver::transfer::session::KyvdtSessionDriver;

// A negotiation port that the other end can close: once closed, a port with nothing queued reads as the end of the
// stream, so a negotiation whose peer failed ends instead of waiting for messages that never come. What the peer
// queued before it closed (its refusal, say) is still read.
class ClosablePort final : public proto::KyvpNegotiationPort {
  public:
    explicit ClosablePort(KyvtEndPoint& endpoint) : inner_(endpoint, proto::BindingKind::none, 0) {}
    bool is_loopback() const noexcept override { return true; }
    void send(const proto::Msg& message) override { inner_.send(message); }
    proto::Msg receive(bool& end_of_stream) override {
        const bool closed = closed_.load();  // read before looking, as the end point does
        proto::Msg m = inner_.receive(end_of_stream);
        if (m == nullptr && closed) end_of_stream = true;
        return m;
    }
    proto::Msg receive_opening(std::uint8_t type, bool& end_of_stream) override {
        return inner_.receive_opening(type, end_of_stream);
    }
    void close() noexcept {
        closed_.store(true);
        inner_.endpoint().close();
    }

  private:
    proto::KyvpEndPointPort inner_;
    std::atomic<bool> closed_{false};
};

template <class Convert>
auto mapped(Convert&& convert) {
    try {
        return convert();
    } catch (const ivra::IvraIllegalArgumentException& e) {
        throw KyvnException(std::wstring(KyvnInPointTransfer::class_name), e);
    }
}

// What both ends offer of the node's lists; an empty list offers what every peer accepts.
void offer_lists(proto::KyvpSessionProperties& p, const KyvnInitiatorTransferProperties& node) {
    p.encodings.clear();
    p.digest_algs.clear();
    p.ciphers.clear();
    for (const auto& name : node.transport_encodings) {
        p.encodings.push_back(mapped([&] { return negotiation::parse_encoding(name); }));
    }
    for (const auto& name : node.digest_methods) {
        p.digest_algs.push_back(mapped([&] { return negotiation::parse_digest_method(name); }));
    }
    for (const auto& name : node.crypt_methods) {
        p.ciphers.push_back(mapped([&] { return negotiation::parse_crypt_method(name); }));
    }
    if (p.encodings.empty()) p.encodings.push_back(negotiation::parse_encoding(L"UTF8"));
    if (p.digest_algs.empty()) p.digest_algs.push_back(negotiation::parse_digest_method(L"NONE"));
    if (p.ciphers.empty()) p.ciphers.push_back(negotiation::parse_crypt_method(L"PLAIN"));
    p.cipher_flags = 0xC0;
}

std::uint64_t buffer_size_of(std::int64_t session_value) {
    if (session_value == 0) return 0;
    return session_value < 0 ? ~std::uint64_t{0} : static_cast<std::uint64_t>(session_value);
}

}  // namespace

// One end of the in-process transfer. Destroyed session first, then its interceptor and operation handler.
struct KyvnInPointTransfer::End {
    KyvtEndPoint& endpoint;
    std::unique_ptr<ClosablePort> port;
    std::unique_ptr<KyvdTransferSessionOperationHandler> op_handler;
    std::unique_ptr<KyvdtSessionNegotiationIntercepter> interceptor;
    std::unique_ptr<proto::KyvpSession> session;

    // The operation handler and the interceptor over the session's properties.
    void make_negotiators(proto::KyvpSessionProperties& properties, const KyvnInitiatorTransferProperties& node,
                          bool answering) {
        op_handler = std::make_unique<KyvdTransferSessionOperationHandler>(answering, properties, node);
        interceptor = std::make_unique<KyvdtSessionNegotiationIntercepter>(*op_handler, node, true);
    }

    End(KyvtLocalLoopbackPair& pair, bool side_a)
        : endpoint(side_a ? static_cast<KyvtEndPoint&>(pair.a) : pair.b),
          port(std::make_unique<ClosablePort>(endpoint)) {}
    ~End() {
        session.reset();
        interceptor.reset();
        op_handler.reset();
        port.reset();
    }
    // Takes the table away from the operation handler, once.
    void unload() {
        if (session && op_handler) session->handler().unload_driver(*op_handler);
    }
};

KyvnInPointTransfer::KyvnInPointTransfer(const KyvnInitiatorTransferProperties& node,
                                         const KyvnTransferListeners* listeners, const KyvnTransferHandlers* handlers)
    : properties_(node),
      lenient_a013_(node.transfer.sync_ex || node.transfer.copy_mode == CopyMode::sync ||
                    node.transfer.overwrite_mode == OverwriteMode::sync),
      listeners_(listeners),
      handlers_(handlers),
      client_(std::make_unique<End>(loopback_, true)),
      server_(std::make_unique<End>(loopback_, false)) {}

KyvnInPointTransfer::~KyvnInPointTransfer() {
    // The drivers' callback tables leave the operation handlers before the drivers and their session drivers go.
    client_->unload();
    server_->unload();
    initiator_.reset();
    responder_.reset();
    client_.reset();
    server_.reset();
}

std::unique_ptr<KyvnInPointTransfer> KyvnInPointTransfer::create(const KyvnInitiatorTransferProperties& node,
                                                                 const KyvnTransferListeners* listeners,
                                                                 const KyvnTransferHandlers* handlers) {
    std::unique_ptr<KyvnInPointTransfer> point(new KyvnInPointTransfer(node, listeners, handlers));
    point->set_runtime_limit(node.runtime_limit);
    if (node.run_until) point->set_run_until(node.run_until);

    // The server end's properties: the node's offers, its directories or the process's.
    auto server_properties = std::make_unique<proto::KyvpSessionProperties>();
    offer_lists(*server_properties, node);
    server_properties->force_plain = 1;
    server_properties->requested_buffer_size = buffer_size_of(node.session_value);
    auto& system = ivra::IvraSystem::get_instance();
    server_properties->curdir =
        node.local_working_dir.empty() ? system.get_current_directory() : node.local_working_dir;
    server_properties->home_dir = node.local_home_dir.empty() ? system.get_home_directory() : node.local_home_dir;

    // The client end's: what a network client offers, with the same lists.
    auto client_properties = KyvnInitiatorSessionProperties::create(node, handlers);
    offer_lists(*client_properties, node);

    End& client = *point->client_;
    auto client_handler = proto::KyvpSessionHandler::create_local_client(std::move(client_properties));
    client.make_negotiators(client_handler->properties(), node, false);
    client_handler->load_op(*client.op_handler);

    struct ServerSide final : ivra::IvraRunnable {
        KyvnInPointTransfer& point;
        std::unique_ptr<proto::KyvpSessionProperties> properties;
        ServerSide(KyvnInPointTransfer& p, std::unique_ptr<proto::KyvpSessionProperties> sp)
            : point(p), properties(std::move(sp)) {}
        void run() override { point.run_server_side(std::move(properties)); }
    } server_side(*point, std::move(server_properties));
    auto server_thread = ivra::IvraThread::create(server_side, std::wstring(thread_name));
    server_thread->start();
    // Whatever happens to the client end, the server thread is stopped and joined before create returns.
    bool joined = false;
    auto join_server = [&] {
        if (joined) return;
        joined = true;
        if (!point->server_done_.load()) point->server_->port->close();
        server_thread->join();
    };
    try {
        client.session = std::make_unique<proto::KyvpSession>(std::move(client_handler), *client.port,
                                                              client.interceptor.get(), nullptr);
        const RateLimits& r = point->properties_.rates;
        client.session->setup_bwmgt(r.conn_send, r.conn_recv, r.send, r.recv, false, r.disabled);
        client.session->negotiate();
        client.session->finish_negotiating_op(*client.op_handler);
    } catch (const KyvpException& e) {
        join_server();
        throw KyvnException(std::wstring(class_name), e);
    } catch (...) {
        join_server();
        throw;
    }
    // The server thread says when its end is set up, whatever the outcome.
    point->server_done_.wait(false);
    join_server();
    if (!point->server_->session) {
        throw KyvnException(std::wstring(class_name), L"No server session was initialized.");
    }
    try {
        const auto* converter = client.interceptor->string_converter();
        if (converter == nullptr) {
            throw ivra::IvraIllegalStateException(std::wstring(class_name), L"No string converter was negotiated.");
        }
        auto session_driver =
            SessionDriver::create({.intercepter = client.interceptor.get(),
                                   .handler = client.op_handler.get(),
                                   .session = &client.session->handler().properties(),
                                   .in_process = true,
                                   .is_client = true,
                                   .record_context = handlers != nullptr ? handlers->resume_source : nullptr,
                                   .failure_notes = &point->failure_notes_});
        point->setup_driver(client, std::move(session_driver), converter);
    } catch (const KyvnException&) {
        throw;
    } catch (const ivra::IvraException& e) {
        throw KyvnException(std::wstring(class_name), e);
    }
    return point;
}

void KyvnInPointTransfer::run_server_side(std::unique_ptr<proto::KyvpSessionProperties> properties) {
    End& server = *server_;
    // Whatever ends this thread, the client end stops waiting for it.
    struct Done {
        KyvnInPointTransfer& point;
        ~Done() {
            if (!point.server_->session) point.client_->port->close();
            point.server_done_.store(true);
            point.server_done_.notify_all();
        }
    } done{*this};
    auto step = [](const wchar_t* failure, auto&& action) {
        try {
            action();
            return true;
        } catch (const std::exception& e) {
            ivra::log_info(class_name, ivra::LogFormat(failure), e.what());
            return false;
        }
    };
    std::unique_ptr<proto::KyvpSessionHandler> handler;
    if (!step(L"Creating a negotiation intercepter at server side was failed (%hs).", [&] {
            handler = proto::KyvpSessionHandler::create_local_server(std::move(properties));
            server.make_negotiators(handler->properties(), properties_, true);
            handler->load_op(*server.op_handler);
        })) {
        return;
    }
    std::unique_ptr<proto::KyvpServerSession> negotiation;
    if (!step(L"Creating a session for local loop-back at server side was failed (%hs).", [&] {
            negotiation =
                std::make_unique<proto::KyvpServerSession>(std::move(handler), *server.port, server.interceptor.get());
        })) {
        return;
    }
    std::unique_ptr<proto::KyvpSession> session;
    if (!step(L"Negotiation at server side was failed (%hs).", [&] {
            session = negotiation->negotiate();
            session->handler().reg_op(*server.op_handler);
        })) {
        return;
    }
    if (!step(L"Setting limits for bandwidth consumed on transport at server side was failed (%hs).", [&] {
            const RateLimits& r = properties_.rates;
            session->setup_bwmgt(r.conn_send, r.conn_recv, r.send, r.recv, true, r.disabled);
        })) {
        return;
    }
    negotiation.reset();  // the negotiated session lives on
    if (!step(L"Loading a file transfer driver at server side was failed (%hs).", [&] {
            const auto* converter = server.interceptor->string_converter();
            if (converter == nullptr) {
                throw ivra::IvraIllegalStateException(std::wstring(class_name), L"No string converter was negotiated.");
            }
            auto session_driver = SessionDriver::create({.intercepter = server.interceptor.get(),
                                                         .handler = server.op_handler.get(),
                                                         .session = &session->handler().properties(),
                                                         .in_process = true,
                                                         .is_client = false,
                                                         .failure_notes = &failure_notes_});
            server.session = std::move(session);
            setup_driver(server, std::move(session_driver), converter);
        })) {
        server.unload();
        server.session.reset();
        return;
    }
}

void KyvnInPointTransfer::setup_driver(End& end, std::unique_ptr<SessionDriver> session_driver,
                                       const KyvdStringConverter* converter) {
    if (!end.session) throw ivra::IvraNullPointerException(std::wstring(class_name));
    end.op_handler->load_driver(session_driver->get_callback_table());
    driver::transfer::KyvdtDrivers drivers;
    try {
        drivers = driver::transfer::KyvdtFactory::create(std::move(session_driver), properties_, *converter);
    } catch (const KyvdException& e) {
        throw KyvnException(std::wstring(class_name), e);
    }
    std::lock_guard lock(mutex_);
    if (drivers.initiator) {
        if (initiator_) {
            throw ivra::IvraIllegalStateException(std::wstring(class_name),
                                                  L"An initiator to transfer is already setup.");
        }
        hook_initiator(*drivers.initiator, listeners_, handlers_);
        initiator_driver_ = drivers.initiator.get();
        initiator_ = std::move(drivers.initiator);
    } else if (drivers.responder) {
        if (responder_) {
            throw ivra::IvraIllegalStateException(std::wstring(class_name),
                                                  L"A responder to transfer is already setup.");
        }
        hook_responder(*drivers.responder, listeners_, handlers_);
        responder_driver_ = drivers.responder.get();
        responder_ = std::move(drivers.responder);
    } else {
        throw KyvnException(std::wstring(class_name), L"Neither initiator nor responder to transfer is setup.");
    }
}

std::uint16_t KyvnInPointTransfer::get_op_status() const {
    throw ivra::IvraUnsupportedOperationException(std::wstring(class_name));
}

void KyvnInPointTransfer::start_sessions_and_drivers() {
    if (!client_->session || !server_->session) {
        throw ivra::IvraIllegalStateException(std::wstring(class_name), L"The sessions are not negotiated.");
    }
    try {
        server_->session->start(server_->endpoint);
        client_->session->start(client_->endpoint);
    } catch (const KyvpException& e) {
        throw KyvnException(std::wstring(class_name), e);
    }
    if (initiator_driver_ == nullptr || responder_driver_ == nullptr) {
        throw KyvException(std::wstring(class_name), L"The drivers of both ends are not loaded.");
    }
    // A local copy shows its progress line as a network transfer does: from before the drivers start to their end.
    KyvTerminalLogger::start_display();
    run_start_ = std::chrono::steady_clock::now();
    initiator_driver_->start();
    responder_driver_->start();
}

bool KyvnInPointTransfer::drivers_running() const {
    return (initiator_driver_ != nullptr && initiator_driver_->is_running()) ||
           (responder_driver_ != nullptr && responder_driver_->is_running());
}

void KyvnInPointTransfer::check_limits_and_signals() {
    const int signal = ivra::platform::stop_signal();
    if ((signal == 2 || signal == 15) && take_signal_abort()) request_abort(code(Reason::application_aborted));
    check_run_until();
    // A side that aborted on its own reads no more file data: the other side must not wait for room.
    if ((initiator_driver_ != nullptr && initiator_driver_->abort_status() != 0) ||
        (responder_driver_ != nullptr && responder_driver_->abort_status() != 0)) {
        loopback_.abort();
    }
}

void KyvnInPointTransfer::run() {
    start_sessions_and_drivers();
    // Either driver wakes the loop as soon as it may have ended; the signal and time checks bound the sleep.
    const auto watch = [this](bool on) {
        const auto wake = on ? std::function<void()>([this] { wake_poll(); }) : nullptr;
        if (initiator_driver_ != nullptr) initiator_driver_->set_end_watcher(wake);
        if (responder_driver_ != nullptr) responder_driver_->set_end_watcher(wake);
    };
    watch(true);
    struct Unwatch {
        const decltype(watch)& run;
        ~Unwatch() { run(false); }
    } unwatch{watch};
    while (drivers_running()) {
        wait_for_poll(poll_step);
        check_limits_and_signals();
    }
    end_run();
}

void KyvnInPointTransfer::start() {
    start_sessions_and_drivers();
}

bool KyvnInPointTransfer::poll() {
    if (initiator_driver_ == nullptr || responder_driver_ == nullptr) {
        throw ivra::IvraIllegalStateException(std::wstring(class_name), L"The drivers of both ends are not loaded.");
    }
    check_limits_and_signals();
    return drivers_running();
}

void KyvnInPointTransfer::finish() {
    if (initiator_driver_ == nullptr || responder_driver_ == nullptr) {
        throw ivra::IvraIllegalStateException(std::wstring(class_name), L"The drivers of both ends are not loaded.");
    }
    end_run();
}

void KyvnInPointTransfer::end_run() {
    std::lock_guard lock(end_mutex_);
    if (ended_) return;
    ended_ = true;
    if (initiator_driver_ != nullptr) initiator_driver_->finish();
    if (responder_driver_ != nullptr) responder_driver_->finish();
    KyvTerminalLogger::stop_display();
    print_summary();
    // The operations leave their sessions first: a session's stages wait for the FIN exchange of every operation
    // it holds, and after an abort that exchange never ends. Neither end is joined before both were told.
    for (End* end : {client_.get(), server_.get()}) {
        if (!end->session) continue;
        end->unload();
        end->session->no_further_op(false);
    }
    for (End* end : {client_.get(), server_.get()}) {
        if (end->session) end->session->shutdown_channels();
    }
}

void KyvnInPointTransfer::print_summary() {
    if (initiator_driver_ == nullptr || !run_start_) return;
    // The sending half counts the files and their content, as the client end of a push does; the bytes are those
    // that crossed the loopback from it and back.
    KyvdtInitiatorStatistics s;
    copy_initiator_statistics(*initiator_driver_, s);
    proto::KyvpTransportStatistics transport;
    if (client_->session && client_->session->primary_channel() != nullptr) {
        client_->session->primary_channel()->get_transport_settings(transport);
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - *run_start_);
    const std::uint64_t directories = s.files[initiator_files::directories];
    KyvnEndPointTransfer::print_summary(static_cast<std::uint64_t>(transport.tx_bytes),
                                        static_cast<std::uint64_t>(transport.rx_bytes),
                                        s.files[initiator_files::completed] - directories, directories, elapsed.count(),
                                        s.files[initiator_files::bytes]);
}

std::uint16_t KyvnInPointTransfer::get_result() const {
    // The network end point's rule for each side, the sending side first.
    std::uint16_t r = 0;
    if (initiator_driver_ != nullptr) {
        r = transfer_result(initiator_driver_->get_result(),
                            listeners_ != nullptr ? listeners_->initiator_events().get_failure_status() : 0,
                            lenient_a013_);
    }
    if (r == 0 && responder_driver_ != nullptr) {
        r = transfer_result(responder_driver_->get_result(),
                            listeners_ != nullptr ? listeners_->responder_events().get_failure_status() : 0,
                            lenient_a013_);
    }
    return r != 0 ? r : recorded_status();
}

void KyvnInPointTransfer::request_abort(std::uint16_t status, KyvnAbortOptions options) {
    bool any = false;
    if (initiator_driver_ != nullptr) {
        initiator_driver_->abort(status, options.tell_peer);
        any = true;
    }
    if (responder_driver_ != nullptr) {
        responder_driver_->abort(status, options.tell_peer);
        any = true;
    }
    if (!any) record_status(status);
    loopback_.abort();
    wake_poll();
}

void KyvnInPointTransfer::abort(std::uint16_t status, KyvnAbortOptions options) {
    request_abort(status, options);
    if (initiator_driver_ == nullptr && responder_driver_ == nullptr) return;
    while (drivers_running()) std::this_thread::sleep_for(poll_step);
    end_run();
}

void KyvnInPointTransfer::get_statistics(KyvnPointStatistics& record) {
    auto* r = dynamic_cast<KyvnInPointTransferStatistics*>(&record);
    if (r == nullptr) return;
    for (auto [end, side] : {std::pair{client_.get(), &r->client}, std::pair{server_.get(), &r->server}}) {
        if (!end->session) continue;
        side->transport = end->session->get_transport_statistics();
        end->session->handler().message_counters().copy_to(side->sender, side->receiver, side->sender_multiple,
                                                           side->receiver_multiple);
    }
    if (initiator_driver_ != nullptr) copy_initiator_statistics(*initiator_driver_, r->initiator);
    if (responder_driver_ != nullptr) copy_responder_statistics(*responder_driver_, r->responder);
}

void KyvnInPointTransfer::print_stats() {
    KyvnInPointTransferStatistics record;
    publish_statistics(record);
}

void KyvnInPointTransferStatistics::print() const {
    for (auto [title, side] :
         {std::pair{L"Client session statistics:", &client}, std::pair{L"Server session statistics:", &server}}) {
        KyvTerminalLogger::print_text(false, title);
        KyvTerminalLogger::print_text(false,
                                      ivra::format_printf(L"Transport statistics : tx/rx %llu bytes/%llu bytes",
                                                          static_cast<unsigned long long>(side->transport.tx_bytes),
                                                          static_cast<unsigned long long>(side->transport.rx_bytes)));
        side->sender.print();
        side->sender_multiple.print(", multiple aware");
        side->receiver.print();
        side->receiver_multiple.print(", multiple aware");
    }
    initiator.print();
    responder.print();
}

}  // namespace kyv
