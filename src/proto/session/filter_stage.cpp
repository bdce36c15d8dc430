#include "proto/session/filter_stage.h"

#include <array>
#include <optional>
#include <thread>

#include "proto/msg/message_kinds.h"
#include "proto/session/bonding_filter.h"
#include "proto/session/operation_manager.h"
#include "proto/session/session_channel.h"
#include "proto/struct/exception.h"
#include "runtime/log.h"
#include "transport/io_exception.h"

namespace kyv::proto {

namespace {

using Clock = std::chrono::steady_clock;

struct RoleNames {
    std::wstring_view owner;
    std::wstring_view thread;
    std::wstring_view start_failed_wide;
    std::wstring_view start_failed_narrow;
};

constexpr std::array<RoleNames, 6> names = {{
    {L"_kyv::proto::KyvpSessionSender", L"_kyv::proto::KyvpSessionSender_thread",
     L"Starting a sender thread was failed. %ls", L"Starting a sender thread was failed. %hs"},
    {L"_kyv::proto::filter::KyvpSessionEncrypter", L"_kyv::proto::filter::KyvpSessionEncrypter_thread",
     L"Starting a encrypter thread was failed. %ls", L"Starting a encrypter thread was failed. %hs"},
    {L"_kyv::proto::filter::KyvpSessionCompressor", L"_kyv::proto::filter::KyvpSessionCompressor_thread",
     L"Starting a compressor thread was failed. %ls", L"Starting a compressor thread was failed. %hs"},
    {L"_kyv::proto::KyvpSessionReceiver", L"_kyv::proto::KyvpSessionReceiver_thread",
     L"Starting a session receiver thread was failed. %ls", L"Starting a session receiver thread was failed. %hs"},
    {L"_kyv::proto::filter::KyvpSessionDecrypter", L"_kyv::proto::filter::KyvpSessionDecrypter_thread",
     L"Starting a decrypter thread was failed. %ls", L"Starting a decrypter thread was failed. %hs"},
    {L"_kyv::proto::filter::KyvpSessionDecompressor", L"_kyv::proto::filter::KyvpSessionDecompressor_thread",
     L"Starting a decompressor thread was failed. %ls", L"Starting a decompressor thread was failed. %hs"},
}};

const RoleNames& names_of(StageRole role) {
    return names[static_cast<std::size_t>(role)];
}

// The order in which one round hands its slots on.
constexpr std::array<Slot, 12> send_order = {Slot::file_request, Slot::file_response,     Slot::data_chunk,
                                             Slot::text_block,   Slot::file_sync_request, Slot::file_sync_response,
                                             Slot::request,      Slot::response,          Slot::signal,
                                             Slot::nop,          Slot::compressed,        Slot::secure};
constexpr std::array<Slot, 11> transform_order = {
    Slot::data_chunk,   Slot::text_block,    Slot::request,           Slot::response,
    Slot::file_request, Slot::file_response, Slot::file_sync_request, Slot::file_sync_response,
    Slot::signal,       Slot::nop,           Slot::compressed};

std::uint32_t next_backoff(std::uint32_t d) {
    return d == 0 ? 1000 : std::min<std::uint32_t>(d * 2, 64000);
}

std::uint64_t usec_since(Clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
}

void log_exception(std::wstring_view owner, const ivra::IvraException& e,
                   std::source_location where = std::source_location::current()) {
    if (ivra::application_log_level() > ivra::LogLevel::debug) {
        ivra::log_info(owner, ivra::LogFormat(L"%ls", where), e.message());
    } else {
        ivra::log_debug(owner, ivra::LogFormat(L"%hs", where), e.what());
    }
}

// Runs `body`, logging what it throws in the standard forms; a failure here must not propagate.
template <class Body>
void guarded(std::wstring_view owner, Body&& body) {
    try {
        body();
    } catch (const ivra::IvraException& e) {
        log_exception(owner, e);
    } catch (const std::exception& e) {
        ivra::log_info_always(owner, L"Unexpected std::exception was caught.%hs", e.what());
    } catch (...) {
        ivra::log_info_always(owner, L"Unexpected something as exception was caught.");
    }
}

[[noreturn]] void internal_error(std::wstring_view owner,
                                 std::source_location where = std::source_location::current()) {
    ivra::log_info_always(owner, ivra::LogFormat(L"Internal error.", where));
    throw ivra::IvraStdException(std::wstring(owner), L"Internal error.", 0, where);
}

bool is_keep_alive(const KyvpMessage& m) {
    const auto* nop = m.get<msg::KyvpNopMessage>();
    return nop != nullptr && !m.header.message_sequence;
}

}  // namespace

SentFacts facts_of(const KyvpMessage& m, std::optional<std::size_t> encoded_length) {
    SentFacts facts;
    facts.type = m.header.type;
    facts.operation = m.header.operation_indicator ? m.header.operation_indicator->value : 0;
    facts.encoded_length = encoded_length ? *encoded_length : m.get_encoded_length();
    std::visit(
        [&]<class T>(const T& content) {
            if constexpr (msg::IsMultiple<T>) facts.items = content.items.size();
        },
        m.content);
    return facts;
}

// ---- construction and links -------------------------------------------------------------------------------------

KyvpFilterStage::KyvpFilterStage(StageRole role, KyvpStageSession& session, KyvpSessionChannel* channel)
    : role_(role), session_(&session), channel_(channel), session_bonding_(session.bonding_filter()) {
    if (role == StageRole::encrypter || role == StageRole::compressor || role == StageRole::decrypter ||
        role == StageRole::decompressor) {
        queue_ = std::make_unique<KyvpFilterMessageQueue>();
    }
}

std::unique_ptr<KyvpFilterStage> KyvpFilterStage::create(StageRole role, KyvtEndPoint& endpoint,
                                                         KyvpStageSession& session, KyvpSessionChannel* channel) {
    if (role != StageRole::sender && role != StageRole::receiver) {
        throw ivra::IvraIllegalArgumentException(std::wstring(names_of(role).owner), L"Not an end-point stage.");
    }
    std::unique_ptr<KyvpFilterStage> stage(new KyvpFilterStage(role, session, channel));
    stage->endpoint_ = &endpoint;
    return stage;
}

KyvpFilterStage::~KyvpFilterStage() {
    // The channel joins every stage before it destroys any; a stage alone wakes only what it owns.
    abort_ = true;
    {
        std::lock_guard lock(wake_mutex_);
        woken_ = true;
    }
    wake_cv_.notify_all();
    if (queue_) queue_->wake();
    thread_.teardown();
}

std::wstring_view KyvpFilterStage::class_name() const noexcept {
    return names_of(role_).owner;
}

KyvpFilterStage* KyvpFilterStage::sender() noexcept {
    KyvpFilterStage* s = this;
    while (s->consumer_ != nullptr) s = s->consumer_;
    return s->role_ == StageRole::sender ? s : nullptr;
}

KyvpFilterStage& KyvpFilterStage::reporter() noexcept {
    KyvpFilterStage* s = this;
    if (is_outbound()) {
        while (s->consumer_ != nullptr) s = s->consumer_;
    } else {
        while (s->producer_ != nullptr) s = s->producer_;
    }
    return *s;
}

std::unique_ptr<KyvpFilterStage> KyvpFilterStage::make_neighbour(StageRole role, bool header, bool content,
                                                                 std::unique_ptr<Filter> owned, Filter* filter) {
    const bool outbound = role <= StageRole::compressor;
    const bool taken = outbound ? upstream_ != nullptr : downstream_ != nullptr;
    const bool loopback = endpoint_ != nullptr && endpoint_->is_loopback();
    if (taken || loopback || bonding_ != nullptr || outbound != is_outbound()) {
        throw ivra::IvraIllegalStateException(std::wstring(class_name()), L"The stage has its neighbour already.");
    }
    std::unique_ptr<KyvpFilterStage> stage(new KyvpFilterStage(role, *session_, channel_));
    stage->header_flag_ = header;
    stage->content_flag_ = content;
    stage->owned_filter_ = std::move(owned);
    stage->filter_ = filter != nullptr ? filter : stage->owned_filter_.get();
    session_is_neighbour_ = false;
    if (outbound) {
        upstream_ = stage.get();
        stage->consumer_ = this;
    } else {
        downstream_ = stage.get();
        stage->producer_ = this;
    }
    return stage;
}

std::unique_ptr<KyvpFilterStage> KyvpFilterStage::create_encrypter(bool header, bool content, std::uint8_t suite,
                                                                   ByteView key, std::uint8_t digest,
                                                                   bool mac_disabled) {
    if (role_ != StageRole::sender) throw ivra::IvraIllegalStateException(std::wstring(class_name()));
    const ivra::Bytes binding = session_->get_conn_binding_info(channel_ ? channel_->get_channel_no() : 0);
    auto filter = std::make_unique<Filter>(Filter::create_encryption_filter(suite, key, digest, mac_disabled, binding));
    return make_neighbour(StageRole::encrypter, header, content, std::move(filter), nullptr);
}

std::unique_ptr<KyvpFilterStage> KyvpFilterStage::create_encrypter_with_filter(bool header, bool content,
                                                                               Filter* filter) {
    if (role_ != StageRole::sender) throw ivra::IvraIllegalStateException(std::wstring(class_name()));
    if (filter == nullptr) throw ivra::IvraNullPointerException(std::wstring(names_of(StageRole::encrypter).owner));
    return make_neighbour(StageRole::encrypter, header, content, nullptr, filter);
}

std::unique_ptr<KyvpFilterStage> KyvpFilterStage::create_decrypter(bool header, bool content, std::uint8_t suite,
                                                                   ByteView key, std::uint8_t digest,
                                                                   bool mac_disabled) {
    if (role_ != StageRole::receiver) throw ivra::IvraIllegalStateException(std::wstring(class_name()));
    const ivra::Bytes binding = session_->get_conn_binding_info(channel_ ? channel_->get_channel_no() : 0);
    auto filter = std::make_unique<Filter>(Filter::create_decryption_filter(suite, key, digest, mac_disabled, binding));
    return make_neighbour(StageRole::decrypter, header, content, std::move(filter), nullptr);
}

std::unique_ptr<KyvpFilterStage> KyvpFilterStage::create_decrypter_with_filter(bool header, bool content,
                                                                               Filter* filter) {
    if (role_ != StageRole::receiver) throw ivra::IvraIllegalStateException(std::wstring(class_name()));
    if (filter == nullptr) throw ivra::IvraNullPointerException(std::wstring(names_of(StageRole::decrypter).owner));
    return make_neighbour(StageRole::decrypter, header, content, nullptr, filter);
}

std::unique_ptr<KyvpFilterStage> KyvpFilterStage::create_compressor(bool header, bool content,
                                                                    std::uint16_t compression_code) {
    if (role_ != StageRole::sender && role_ != StageRole::encrypter) {
        throw ivra::IvraIllegalStateException(std::wstring(class_name()));
    }
    auto filter = std::make_unique<Filter>(Filter::create_compression_filter(compression_code));
    return make_neighbour(StageRole::compressor, header, content, std::move(filter), nullptr);
}

std::unique_ptr<KyvpFilterStage> KyvpFilterStage::create_decompressor(bool header, bool content) {
    if (role_ != StageRole::receiver && role_ != StageRole::decrypter) {
        throw ivra::IvraIllegalStateException(std::wstring(class_name()));
    }
    auto filter = std::make_unique<Filter>(Filter::create_decompression_filter());
    return make_neighbour(StageRole::decompressor, header, content, std::move(filter), nullptr);
}

void KyvpFilterStage::set_chbond_filter(KyvpSessionChannelBondingFilter* filter) {
    if (filter == nullptr) throw ivra::IvraNullPointerException(std::wstring(class_name()));
    const bool loopback = endpoint_ != nullptr && endpoint_->is_loopback();
    if (bonding_ != nullptr || !session_is_neighbour_ || loopback) {
        throw ivra::IvraIllegalStateException(std::wstring(class_name()), L"The stage has its neighbour already.");
    }
    bonding_ = filter;
    session_is_neighbour_ = false;
    static constexpr std::array<std::wstring_view, 6> words = {L"sender",   L"encrypter", L"compressor",
                                                               L"receiver", L"decrypter", L"decompressor"};
    ivra::log_debug(class_name(), L"set_chbond_filter done (%p, %ls=%p).", static_cast<void*>(filter),
                    std::wstring(words[static_cast<std::size_t>(role_)]), static_cast<void*>(this));
}

// ---- thread control ---------------------------------------------------------------------------------------------

void KyvpFilterStage::start() {
    try {
        thread_.start(this, std::wstring(names_of(role_).thread));
    } catch (const ivra::IvraException& e) {
        if (ivra::application_log_level() > ivra::LogLevel::debug) {
            ivra::log_info(class_name(), ivra::LogFormat(names_of(role_).start_failed_wide), e.message());
        } else {
            ivra::log_debug(class_name(), ivra::LogFormat(names_of(role_).start_failed_narrow), e.what());
        }
        throw;
    }
}

void KyvpFilterStage::stop() {
    thread_.stop();
    wake();
}

void KyvpFilterStage::join() {
    thread_.join();
}

void KyvpFilterStage::abort() {
    abort_ = true;
    stop();
}

void KyvpFilterStage::wake() {
    {
        std::lock_guard lock(wake_mutex_);
        woken_ = true;
    }
    wake_cv_.notify_all();
    if (queue_) queue_->wake();
    if (role_ == StageRole::receiver && endpoint_ != nullptr) endpoint_->interrupt_wait();
    if (upstream_ != nullptr && upstream_->queue_) upstream_->queue_->wake();
    if (is_outbound() && session_is_neighbour_) session_->operation_manager().wake();
}

void KyvpFilterStage::wake_self() {
    {
        std::lock_guard lock(wake_mutex_);
        woken_ = true;
    }
    wake_cv_.notify_all();
}

void KyvpFilterStage::idle_wait(std::uint32_t usec) {
    std::unique_lock lock(wake_mutex_);
    if (!woken_) wake_cv_.wait_for(lock, std::chrono::microseconds(usec == 0 ? 1000 : usec));
    woken_ = false;
}

bool KyvpFilterStage::give_up_put() const noexcept {
    return thread_.is_stop_requested() || abort_.load() || failed_.load();
}

void KyvpFilterStage::put_msg(const Msg& message) {
    if (!queue_) internal_error(class_name());
    queue_->put_until(message, [this] { return give_up_put(); });
}

// ---- run --------------------------------------------------------------------------------------------------------

void KyvpFilterStage::run() {
    ivra::log_debug(class_name(), L"run ...");
    try {
        switch (role_) {
            case StageRole::sender:
            case StageRole::encrypter:
            case StageRole::compressor:
                dispatch_outbound();
                break;
            case StageRole::receiver:
                dispatch_receiver();
                break;
            case StageRole::decrypter:
            case StageRole::decompressor:
                dispatch_inbound_queue();
                break;
        }
    } catch (const KyvtIOException& e) {
        log_exception(class_name(), e);
        // A receiver whose session was ending anyway saw the connection end with it.
        bool ending = false;
        if (role_ == StageRole::receiver) guarded(class_name(), [&] { ending = receiver_to_stop(); });
        // A bonded sender may still carry a keep-alive when the peer, its part done, closes this connection.
        if (role_ == StageRole::sender && is_bonded())
            guarded(class_name(), [&] { ending = session_->has_peer_ended(); });
        if (!ending) fail(reason_transport_failure, true);
    } catch (const ivra::IvraRuntimeException& e) {  // protocol, message, internal and security failures
        log_exception(class_name(), e);
        fail(reason_protocol_failure, false);
    } catch (const KyvException& e) {  // KyvpException and the other product exceptions
        log_exception(class_name(), e);
        fail(reason_protocol_failure, false);
    } catch (const ivra::IvraException& e) {
        log_exception(class_name(), e);
        fail(reason_other_failure, false);
    } catch (const std::exception& e) {
        ivra::log_info_always(class_name(), L"Unexpected std::exception was caught.%hs", e.what());
        fail(reason_other_failure, false);
    } catch (...) {
        ivra::log_info_always(class_name(), L"Unexpected something as exception was caught.");
        fail(reason_other_failure, false);
    }
    finish_run();
}

void KyvpFilterStage::fail(Reason reason, bool transport) {
    if (role_ == StageRole::sender || role_ == StageRole::receiver) {
        guarded(class_name(), [&] { on_stage_failure(reason, transport); });
    } else {
        KyvpFilterStage& r = reporter();
        guarded(class_name(), [&] { r.on_stage_failure(reason, transport); });
        failed_ = true;
    }
}

void KyvpFilterStage::on_stage_failure(Reason reason, bool transport) {
    notify_transport_unavailable(reason);
    if (transport) {
        close_transport();
    } else {
        send_abort_signal(reason);
    }
    failed_ = true;
    wake();
}

void KyvpFilterStage::notify_transport_unavailable(Reason reason) {
    if (role_ == StageRole::sender && endpoint_ != nullptr) {
        guarded(class_name(), [&] { endpoint_->set_sender_finished(); });
    }
    if (is_bonded() && channel_ != nullptr) {
        guarded(class_name(), [&] { channel_->no_transport_work_anymore(code(reason), false); });
    } else {
        session_->on_transport_failure(reason);
    }
    if (role_ == StageRole::sender) {
        // The outbound queues close, which ends every pending put.
        for (KyvpFilterStage* s = upstream_; s != nullptr; s = s->upstream_) {
            if (s->queue_) s->queue_->close();
        }
        if (upstream_ != nullptr && channel_ != nullptr) channel_->on_outbound_queues_closed();
    }
}

void KyvpFilterStage::send_abort_signal(Reason reason) {
    if (endpoint_ == nullptr) return;
    guarded(class_name(), [&] {
        Msg signal = endpoint_->send_signal(code(reason));
        if (signal) {
            const SentFacts facts = facts_of(*signal);
            session_->on_msg_sent(Slot::signal, signal, facts);
        }
    });
}

void KyvpFilterStage::close_transport() {
    if (endpoint_ == nullptr) return;
    guarded(class_name(), [&] { endpoint_->close(); });
}

void KyvpFilterStage::finish_run() {
    finished_ = true;
    switch (role_) {
        case StageRole::sender:
            if (endpoint_ != nullptr) guarded(class_name(), [&] { endpoint_->set_sender_finished(); });
            ivra::log_debug(class_name(), L"run done.");
            break;
        case StageRole::receiver:
            if (downstream_ != nullptr) downstream_->queue_->finish_producing();
            guarded(class_name(), [&] {
                if (!session_->is_established()) return;
                // The session hears why a connection ended before its operations hear that nothing more comes. A
                // bonded connection that failed, or was ended by another one's failure, leaves that news to the
                // bonding filter, which gives it once the session has the reason.
                if (is_bonded() && (failed_.load() || abort_.load())) return;
                int status = driver_status::done;
                session_->operation_manager().notify_no_more_msgs(status);
                if (driver_status::failed(status)) {
                    throw KyvpException(L"_kyv::proto::KyvpSessionHandler", Reason::none);
                }
            });
            ivra::log_debug(class_name(), L"run finished.");
            break;
        case StageRole::encrypter:
        case StageRole::compressor:
            queue_->finish_producing();
            ivra::log_debug(class_name(), L"run done.");
            break;
        case StageRole::decrypter:
            if (downstream_ != nullptr) downstream_->queue_->finish_producing();
            reporter().wake_self();  // a receiver at the end of its stream may wait for this end
            ivra::log_debug(class_name(), L"run done.");
            break;
        case StageRole::decompressor:
            reporter().wake_self();
            ivra::log_debug(class_name(), L"run done.");
            break;
    }
}

// ---- outbound ---------------------------------------------------------------------------------------------------

bool KyvpFilterStage::source_done() {
    const bool produced_taken = !queue_ || queue_->count() == 0;
    if (upstream_ != nullptr) return upstream_->finished_.load() && upstream_->queue_->count() == 0;
    if (bonding_ != nullptr) return bonding_->is_outbound_done() && produced_taken;
    if (session_is_neighbour_) return session_->is_ready_to_stop(false) && produced_taken;
    internal_error(class_name());
}

void KyvpFilterStage::fetch(MessageSlots& slots) {
    if (upstream_ != nullptr) {
        Msg m = upstream_->queue_->take_msg();
        if (!m) return;
        const std::optional<Slot> slot = slot_of(*m);
        if (slot == Slot::secure && upstream_->role_ == StageRole::compressor) {
            throw KyvpException(std::wstring(upstream_->class_name()), L"Unexpected secure message.", Reason::none);
        }
        if (!slot) throw KyvpException(std::wstring(upstream_->class_name()), L"Unknown type message.", Reason::none);
        slots[*slot] = std::move(m);
        return;
    }
    if (bonding_ != nullptr) {
        const bool header = channel_ == nullptr || channel_->header_msgs.load();
        const bool content = channel_ == nullptr || channel_->content_msgs.load();
        if (header || content) {
            bonding_->prepare_next_msgs(channel_ ? channel_->get_channel_no() : 0, slots, header, content);
        }
        return;
    }
    if (!session_is_neighbour_) internal_error(class_name());
    bool short_recv = false;
    session_->prepare_next_msgs(slots, short_recv);
    if (short_recv) {
        KyvpFilterStage* s = sender();
        if (s == nullptr) throw ivra::IvraIllegalStateException(std::wstring(class_name()));
        if (s->endpoint_ == nullptr) internal_error(names_of(StageRole::sender).owner);
        s->endpoint_->set_short_recv_timeout();
    }
}

void KyvpFilterStage::dispatch_outbound() {
    std::uint32_t d = 0;
    MessageSlots slots;
    for (;;) {
        if (abort_.load() || failed_.load()) return;
        if (source_done()) return;
        slots.clear();
        fetch(slots);
        if (role_ == StageRole::sender && pending_keep_alive_) {
            if (slots[Slot::nop]) {
                ivra::log_debug(class_name(), L"run keep_alive_multi_cvonn discarded (%p).",
                                static_cast<void*>(pending_keep_alive_.get()));
            } else {
                ivra::log_debug(class_name(), L"run keep_alive_multi_cvonn set (%p).",
                                static_cast<void*>(pending_keep_alive_.get()));
                slots[Slot::nop] = pending_keep_alive_;
            }
            pending_keep_alive_.reset();
        }
        if (process_outbound(slots) > 0) {
            d = 1000;
            continue;
        }
        if (role_ == StageRole::sender && endpoint_ != nullptr && !endpoint_->is_loopback()) {
            Msg ka = session_->pause_handler().check_keep_alive(endpoint_->get_timeout(), is_bonded() ? this : nullptr);
            if (ka) {
                ivra::log_debug(class_name(), L"run keep_alive_multi_conn created (%p).", static_cast<void*>(ka.get()));
                pending_keep_alive_ = std::move(ka);
            }
        }
        const auto idle_start = Clock::now();
        idle_wait_outbound(d);
        idle_usec_ += usec_since(idle_start);
        ++idle_rounds_;
        d = next_backoff(d);
    }
}

void KyvpFilterStage::idle_wait_outbound(std::uint32_t usec) {
    if (upstream_ != nullptr) {
        upstream_->queue_->wait_for_msg(usec);
        return;
    }
    if (session_is_neighbour_ || bonding_ != nullptr) {
        int status = driver_status::done;
        session_->operation_manager().wait_for_msgs(usec, status);
        // With no driver to wait on (none loaded, or one leaving) the manager has waited on its own wake-ups,
        // which the end of the session's operations gives; a second wait here would outlast that end.
        if (driver_status::failed(status) && status != driver_status::missing_callback) idle_wait(usec);
        return;
    }
    idle_wait(usec);
}

std::size_t KyvpFilterStage::process_outbound(MessageSlots& slots) {
    std::size_t n = 0;
    if (role_ == StageRole::sender) {
        for (Slot s : send_order) {
            Msg m = std::move(slots[s]);
            if (!m) continue;
            if (s == Slot::compressed || s == Slot::secure) {
                send_wrapper(m);
            } else {
                send_plain(s, m);
            }
            ++n;
        }
        return n;
    }
    for (Slot s : transform_order) {
        Msg m = std::move(slots[s]);
        if (!m) continue;
        transform_and_queue(s, m);
        ++n;
    }
    if (slots[Slot::secure]) internal_error(class_name());
    return n;
}

void KyvpFilterStage::send_plain(Slot slot, const Msg& message) {
    const SentFacts facts = facts_of(*message, message->prepare());  // read before the hand-over
    const bool network = !endpoint_->is_loopback();
    try {
        const auto start = Clock::now();
        endpoint_->send_message(message);
        if (network) {
            const std::uint64_t spent = usec_since(start);
            if (slot == Slot::data_chunk) {
                data_bytes_ += facts.encoded_length;
                data_usec_ += spent;
            } else {
                other_bytes_ += facts.encoded_length;
                other_usec_ += spent;
            }
            session_->raise_msg_event(KyvpStageSession::MessageEvent::sent, *message);
        }
        if (slot == Slot::nop) {
            if (network && is_bonded() && !message->header.message_sequence) {
                ivra::log_debug(class_name(), L"run keep_alive_multi_conn sent (%p).",
                                static_cast<void*>(message.get()));
            }
        } else {
            session_->on_msg_sent(slot, message, facts);
        }
    } catch (...) {
        if (network) session_->raise_msg_event(KyvpStageSession::MessageEvent::send_failed, *message);
        if (slot != Slot::nop) session_->on_msg_send_failed(slot, message, facts);
        throw;
    }
}

void KyvpFilterStage::send_wrapper(const Msg& wrapper) {
    if (endpoint_->is_loopback()) internal_error(class_name());
    Msg inner;
    if (auto* c = wrapper->get<msg::KyvpCompressedMessage>()) inner = c->take_plain_msg();
    if (auto* s = wrapper->get<msg::KyvpSecureMessage>()) inner = s->take_plain_msg();
    if (!inner) throw ivra::IvraNullPointerException(std::wstring(class_name()));
    const std::optional<Slot> slot = slot_of(*inner);
    if (!slot || *slot == Slot::compressed || *slot == Slot::secure) {
        throw KyvpException(std::wstring(class_name()), L"Unknown type of message.", Reason::none);
    }
    const SentFacts facts = facts_of(*inner);
    const std::uint8_t inner_kind = wrapper->header.body_encoding ? wrapper->header.body_encoding->inner_kind : 0;
    try {
        const auto start = Clock::now();
        endpoint_->send_message(wrapper);
        const std::uint64_t spent = usec_since(start);
        const std::uint64_t length = wrapper->get_encoded_length();
        if (is_data_chunk_kind(inner_kind)) {
            data_bytes_ += length;
            data_usec_ += spent;
        } else {
            other_bytes_ += length;
            other_usec_ += spent;
        }
    } catch (const ivra::IvraException& e) {
        log_exception(class_name(), e);
        session_->raise_msg_event(KyvpStageSession::MessageEvent::send_failed, *inner);
        if (*slot != Slot::nop) session_->on_msg_send_failed(*slot, inner, facts);
        throw;
    }
    session_->raise_msg_event(KyvpStageSession::MessageEvent::sent, *inner);
    if (*slot != Slot::nop) session_->on_msg_sent(*slot, inner, facts);
}

bool KyvpFilterStage::flag_for(Slot slot) const noexcept {
    return is_content(slot) ? content_flag_ : header_flag_;
}

void KyvpFilterStage::transform_and_queue(Slot slot, const Msg& message) {
    if (slot != Slot::compressed) message->prepare();
    Msg out = message;
    if (flag_for(slot)) {
        if (filter_ == nullptr) throw ivra::IvraIllegalStateException(std::wstring(class_name()));
        const bool timed = slot == Slot::data_chunk || (slot == Slot::compressed && role_ == StageRole::encrypter &&
                                                        message->header.body_encoding &&
                                                        is_data_chunk_kind(message->header.body_encoding->inner_kind));
        const auto start = Clock::now();
        out = filter_->send(message);
        if (!out) {
            throw KyvpMessageException(std::wstring(class_name()),
                                       role_ == StageRole::encrypter
                                           ? L"No message encrypted is taken from encryption filter."
                                           : L"No message compressed is taken from compression filter.");
        }
        if (timed) {
            data_bytes_ += message->get_encoded_length();
            data_usec_ += usec_since(start);
        }
    }
    queue_->put_until(out, [this] { return give_up_put(); });
}

// ---- inbound ----------------------------------------------------------------------------------------------------

bool KyvpFilterStage::receiver_to_stop() {
    if (thread_.is_stop_requested() || abort_.load()) return true;
    const bool stuck = is_bonded() && session_bonding_->is_stuck();
    return session_->is_ready_to_stop(stuck) || failed_.load();
}

void KyvpFilterStage::dispatch_receiver() {
    std::uint32_t h = 0;
    for (;;) {
        if (receiver_to_stop()) return;
        bool end_of_stream = false;
        Msg m;
        try {
            m = receive_one(end_of_stream);
        } catch (const KyvtTimeoutException&) {
            continue;  // no message yet: look at the stop test and read again
        }
        if (end_of_stream) wait_on_eos();
        if (m) {
            handle_inbound(m, false);
            endpoint_->release_message(m);
            h = 1000;
            continue;
        }
        if (endpoint_->is_loopback()) {
            endpoint_->wait_for_message();  // wakes as soon as the peer queues one
        } else {
            idle_wait(h);
        }
        h = next_backoff(h);
    }
}

Msg KyvpFilterStage::receive_one(bool& end_of_stream) {
    Msg request, response, file_request, file_response, file_sync_request, file_sync_response, data_chunk, text_block,
        signal, nop, compressed, secure;
    endpoint_->receive_message({&request, &response, &file_request, &file_response, &file_sync_request,
                                &file_sync_response, &data_chunk, &text_block, &signal, &nop, &compressed, &secure},
                               &end_of_stream);
    if (signal) signal_received_ = true;
    for (Msg* m : {&data_chunk, &text_block, &file_request, &file_response, &file_sync_request, &file_sync_response,
                   &request, &response, &signal, &nop, &secure, &compressed}) {
        if (*m) return std::move(*m);
    }
    return nullptr;
}

void KyvpFilterStage::wait_on_eos() {
    if (receiver_to_stop() || endpoint_ == nullptr || endpoint_->is_loopback()) return;
    const std::uint32_t t = endpoint_->get_timeout();
    // A peer that ended its part closes after the FIN exchange, and the end only waits for this side to finish. A
    // stream that ends before that is a dropped connection, unless what came before its end says why: a peer that
    // aborted closes right after its signal. A wrapped signal shows its kind only in a later stage, so a client
    // judges the end once those stages handed on what the stream delivered, within the end point's time-out. On a
    // bonded connection they hand on into the stream order, which may wait on a gap that only the failure closes.
    if (!session_->has_peer_ended() && !signal_received_ && downstream_ != nullptr && !is_bonded() &&
        channel_ != nullptr && !channel_->is_server_role() && !finished_.exchange(true)) {
        downstream_->queue_->finish_producing();
        const auto start = Clock::now();
        const auto later_stages_done = [this] {
            for (KyvpFilterStage* s = downstream_; s != nullptr; s = s->downstream_)
                if (!s->finished_.load()) return false;
            return true;
        };
        while (!later_stages_done()) {
            if (thread_.is_stop_requested() || abort_.load()) return;
            const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
            if (t != 0 && elapsed >= t) {
                throw KyvtIOException(L"_kyv::proto::KyvpSessionReceiver",
                                      L"Transport timeout is detected in waiting on end of stream (" +
                                          std::to_wstring(elapsed) + L" sec).");
            }
            idle_wait(64000);  // a later stage's end wakes it
        }
    }
    if (!session_->has_peer_ended() && !signal_received_) {
        throw KyvtIOException(L"_kyv::proto::KyvpSessionReceiver",
                              L"The connection was closed by the peer before the session ended.");
    }
    if (t == 0) return;
    const auto now = Clock::now();
    if (!eos_wait_started_) {
        eos_wait_start_ = now;
        eos_wait_started_ = true;
        ivra::log_debug(class_name(), L"wait_on_eos started (%u sec, ch=%u).", t,
                        static_cast<unsigned>(channel_ ? channel_->get_channel_no() : 0));
        if (is_bonded()) session_bonding_->set_end_of_stream();
        return;
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - eos_wait_start_).count();
    if (elapsed >= t) {
        throw KyvtIOException(
            L"_kyv::proto::KyvpSessionReceiver",
            L"Transport timeout is detected in waiting on end of stream (" + std::to_wstring(elapsed) + L" sec).");
    }
}

bool KyvpFilterStage::inbound_finished() {
    if (abort_.load()) return true;
    if (producer_ == nullptr) internal_error(class_name());
    return producer_->finished_.load() && queue_->count() == 0;
}

void KyvpFilterStage::dispatch_inbound_queue() {
    std::uint32_t a = 0;
    for (;;) {
        if (inbound_finished()) return;
        Msg m = queue_->take_msg();
        if (!m) {
            queue_->wait_for_msg(a);
            a = next_backoff(a);
            continue;
        }
        handle_inbound(m, false);
        a = 1000;
    }
}

bool KyvpFilterStage::refuses_plain(Slot slot, const KyvpMessage& m) const {
    if (role_ != StageRole::decrypter || !flag_for(slot)) return false;
    if (slot == Slot::signal) return false;
    if (slot == Slot::nop && is_keep_alive(m) && m.get<msg::KyvpNopMessage>()->code == 0) return false;
    if (slot == Slot::response) {
        const auto* r = m.get<msg::KyvpResponseMessage>();
        if ((r->flags & msg::KyvpResponseMessage::flag_negotiation) != 0 && m.get_abort_reason()) return false;
    }
    return true;
}

void KyvpFilterStage::handle_inbound(const Msg& message, bool unwrapped) {
    const std::optional<Slot> slot = slot_of(*message);
    if (!slot) throw KyvpException(std::wstring(class_name()), L"Unknown type message.", Reason::none);
    const bool receiver = role_ == StageRole::receiver;
    if (*slot == Slot::secure || *slot == Slot::compressed) {
        const StageRole wanted = *slot == Slot::secure ? StageRole::decrypter : StageRole::decompressor;
        if (role_ == wanted) {
            unwrap(message);
            return;
        }
        if (role_ == StageRole::decompressor) {
            throw KyvpException(std::wstring(class_name()), L"Unexpected secure message.", Reason::none);
        }
        if (downstream_ != nullptr && downstream_->role_ == wanted) {
            downstream_->put_msg(message);
            return;
        }
        if (downstream_ == nullptr && bonding_ == nullptr && !session_is_neighbour_) internal_error(class_name());
        ivra::log_info_always(class_name(), L"Internal error.");
        if (receiver) throw KyvpException(std::wstring(class_name()), L"Internal error.", reason_wrong_wrapper);
        throw ivra::IvraIllegalStateException(std::wstring(class_name()), L"Internal error.");
    }
    if (receiver && !endpoint_->is_loopback()) {
        session_->raise_msg_event(KyvpStageSession::MessageEvent::read, *message);
    }
    if (*slot == Slot::nop && is_bonded() && is_keep_alive(*message)) {
        ivra::log_debug(class_name(), L"notify_nop_msg keep_alive_multi_conn_received.");
        return;
    }
    if (!unwrapped && refuses_plain(*slot, *message)) {
        throw KyvpException(std::wstring(class_name()), L"A message that must be encrypted arrived in clear.",
                            Reason::none);
    }
    pass_on(*slot, message);
}

void KyvpFilterStage::pass_on(Slot slot, const Msg& message) {
    if (bonding_ != nullptr) {
        bonding_->put_received_msg(message);
    } else if (session_is_neighbour_) {
        session_->notify_msg(slot, message);
    } else if (downstream_ != nullptr) {
        downstream_->put_msg(message);
    } else {
        internal_error(class_name());
    }
}

void KyvpFilterStage::unwrap(const Msg& wrapper) {
    if (filter_ == nullptr) throw ivra::IvraIllegalStateException(std::wstring(class_name()));
    const bool decrypting = role_ == StageRole::decrypter;
    Msg inner;
    try {
        inner = std::make_shared<KyvpMessage>(filter_->unwrap(*wrapper));
    } catch (const KyvtIOException& e) {
        throw KyvpException(std::wstring(class_name()), e);
    } catch (const KyvpMessageException& e) {
        throw KyvpException(std::wstring(class_name()), e);
    }
    const std::optional<Slot> slot = slot_of(*inner);
    const bool nested = !slot || *slot == Slot::secure || (!decrypting && *slot == Slot::compressed);
    if (nested) {
        throw KyvpException(std::wstring(class_name()),
                            decrypting ? L"Unknown type of message is found in decryption."
                                       : L"Unknown type of message is found in decompression.",
                            Reason::none);
    }
    if (*slot == Slot::compressed) {
        if (downstream_ == nullptr) throw ivra::IvraIllegalStateException(std::wstring(class_name()));
        downstream_->put_msg(inner);
        return;
    }
    session_->raise_msg_event(KyvpStageSession::MessageEvent::read, *inner);
    handle_inbound(inner, true);
}

// ---- keep-alive and statistics ----------------------------------------------------------------------------------

Msg KyvpFilterStage::transport_idling(std::uint32_t timeout_sec, Clock::time_point now) {
    const KeepAliveTimer::Step step = keep_alive_.check(timeout_sec, now, last_idle_check_);
    last_idle_check_ = now;
    if (step == KeepAliveTimer::Step::restarted) {
        ivra::log_debug(class_name(), L"transport_idling keep_alive_waiting reset.");
    }
    if (step != KeepAliveTimer::Step::due) return nullptr;
    auto nop = std::make_shared<KyvpMessage>(KyvpMessage::create(msg::KyvpNopMessage{}, true));
    nop->prepare();
    ivra::log_debug(class_name(), L"transport_idling keep_alive_waiting set.");
    return nop;
}

float KyvpFilterStage::throughput() const noexcept {
    const std::uint64_t usec = data_usec_.load();
    if (usec == 0) return 0;
    return static_cast<float>(static_cast<double>(data_bytes_.load()) * 8 * 1000 / (static_cast<double>(usec) / 1000));
}

}  // namespace kyv::proto
