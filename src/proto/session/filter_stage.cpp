/*
 * Builds, links, starts, stops and ends the threads that carry a channel's messages between the
 * session and the end point. A chain begins with a sender or receiver from create, and each filter
 * stage is then hung on the side that faces the session, with plain pointers in both directions.
 * Those links are neither atomic nor locked, so the chain has to be complete, with the bonding
 * filter last, before the threads start. Each thread runs a loop chosen by role, turns what it
 * throws into a session reason and passes through finish_run, which tells its neighbours. Failures
 * of filter stages travel along the links to the end-point stage, which alone can signal the peer
 * or close the connection.
 */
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

// The two start_failed formats are not interchangeable: the wide one takes the exception's
// message() through %ls, the narrow one its what() through %hs.
struct RoleNames {
    std::wstring_view owner;
    std::wstring_view thread;
    std::wstring_view start_failed_wide;
    std::wstring_view start_failed_narrow;
};

// The entries stand in the order of StageRole, because names_of uses the role's number as an index
// without a range check: receiver is 3 and so takes the fourth entry. A role added or moved in the
// enum needs the same change here.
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

// The default for where is evaluated at the call, so a wrapper that wants its own caller in the
// log has to pass its location on, as KyvpFilterStage::log_exception does.
void log_stage_exception(std::wstring_view owner, const ivra::IvraException& e,
                         std::source_location where = std::source_location::current()) {
    // One line is written, not both: above debug level the message at INFO, otherwise the detail
    // at DEBUG.
    if (ivra::application_log_level() > ivra::LogLevel::debug) {
        ivra::log_info(owner, ivra::LogFormat(L"%ls", where), e.message());
    } else {
        ivra::log_debug(owner, ivra::LogFormat(L"%hs", where), e.what());
    }
}

// Runs `body`, logging what it throws in the standard forms; a failure here must not propagate.
template <class Body>
void guarded(std::wstring_view owner, Body&& body) {
    // Several callers run clean-up steps one after another, and finish_run works outside the try
    // block of run. Swallowing the exception here lets the next step go ahead and keeps the thread
    // function from ending by an exception.
    try {
        body();
    } catch (const ivra::IvraException& e) {
        log_stage_exception(owner, e);
    } catch (const std::exception& e) {
        ivra::log_info_always(owner, L"Unexpected std::exception was caught.%hs", e.what());
    } catch (...) {
        ivra::log_info_always(owner, L"Unexpected something as exception was caught.");
    }
}

}  // namespace

// The failure hook of a message whose send failed. What the send raised ends the loop and says why the session
// ends: a driver that refuses the failure in its turn (a remote operation answers 127) is only logged, so that a
// broken connection stays a transport failure.
void KyvpFilterStage::report_send_failed(Slot slot, const Msg& message, const SentFacts& facts) {
    guarded(class_name(), [&] { session_->on_msg_send_failed(slot, message, facts); });
}

std::wstring_view KyvpFilterStage::owner_of(StageRole role) noexcept {
    return names_of(role).owner;
}

// Zero starts the series: 0 gives 1000, then 2000, 4000 and so on to 32000 and 64000, where
// doubling to 128000 is cut back to 64000. The doubling cannot overflow as long as callers feed
// back only what this returned.
std::uint32_t KyvpFilterStage::next_backoff(std::uint32_t d) noexcept {
    return d == 0 ? 1000 : std::min<std::uint32_t>(d * 2, 64000);
}

void KyvpFilterStage::log_exception(std::wstring_view owner, const ivra::IvraException& e, std::source_location where) {
    log_stage_exception(owner, e, where);
}

// It does not return, so a caller such as put_msg can use the pointer it has just tested without
// an else branch.
void KyvpFilterStage::internal_error(std::wstring_view owner, std::source_location where) {
    ivra::log_info_always(owner, ivra::LogFormat(L"Internal error.", where));
    throw ivra::IvraStdException(std::wstring(owner), L"Internal error.", 0, where);
}

// Collects what the sent and failed hooks need to know about a message. A message without an
// operation indicator reports operation 0. A caller that already knows the encoded length passes
// it in, which saves working it out again.
SentFacts facts_of(const KyvpMessage& m, std::optional<std::size_t> encoded_length) {
    SentFacts facts;
    facts.type = m.header.type;
    facts.operation = m.header.operation_indicator ? m.header.operation_indicator->value : 0;
    facts.encoded_length = encoded_length ? *encoded_length : m.get_encoded_length();
    // Only content types that hold several items have an items member, so the test must be made at
    // compile time for the others to build. Content with three items gives facts.items = 3; for
    // other content the field keeps its default.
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
    // Only filter stages own a queue: an outbound one puts its results there, an inbound one takes
    // its input from it. A sender or receiver works on the end point and keeps queue_ null, which
    // is why shared code tests the pointer.
    if (role == StageRole::encrypter || role == StageRole::compressor || role == StageRole::decrypter ||
        role == StageRole::decompressor) {
        queue_ = std::make_unique<KyvpFilterMessageQueue>();
    }
}

std::unique_ptr<KyvpFilterStage> KyvpFilterStage::create(StageRole role, KyvtEndPoint& endpoint,
                                                         KyvpStageSession& session, KyvpSessionChannel* channel) {
    // Filter stages come from the create_ methods of an existing stage instead, since they need a
    // neighbour and have no end point of their own.
    if (role != StageRole::sender && role != StageRole::receiver) {
        throw ivra::IvraIllegalArgumentException(std::wstring(names_of(role).owner), L"Not an end-point stage.");
    }
    // The constructor is private, so std::make_unique could not call it.
    std::unique_ptr<KyvpFilterStage> stage(new KyvpFilterStage(role, session, channel));
    stage->endpoint_ = &endpoint;
    return stage;
}

KyvpFilterStage::~KyvpFilterStage() {
    // The channel joins every stage before it destroys any; a stage alone wakes only what it owns.
    abort_ = true;
    {
        // The flag is set under the mutex that idle_wait holds while it tests it. Without the lock
        // the notification could fall between that test and the wait, and be lost.
        std::lock_guard lock(wake_mutex_);
        woken_ = true;
    }
    wake_cv_.notify_all();
    if (queue_) queue_->wake();
    // The thread has to be gone before the filter loses its callback and before members such as
    // queue_ and owned_filter_ are destroyed, because the running stage uses them.
    thread_.teardown();
    // A filter that the session lent outlives this stage: it asks nobody any more.
    if (filter_ != nullptr && !owned_filter_ && !is_outbound()) filter_->set_callback(nullptr);
}

std::wstring_view KyvpFilterStage::class_name() const noexcept {
    return names_of(role_).owner;
}

// Follows the outbound links to their end, for example compressor to encrypter to sender. Inbound
// stages have no consumer_, so for them the walk stays where it is and the result is null.
KyvpFilterStage* KyvpFilterStage::sender() noexcept {
    KyvpFilterStage* s = this;
    while (s->consumer_ != nullptr) s = s->consumer_;
    return s->role_ == StageRole::sender ? s : nullptr;
}

// Finds the stage at the end-point side of the chain, whichever direction the chain runs; a sender
// or receiver finds itself.
KyvpFilterStage& KyvpFilterStage::reporter() noexcept {
    KyvpFilterStage* s = this;
    if (is_outbound()) {
        while (s->consumer_ != nullptr) s = s->consumer_;
    } else {
        while (s->producer_ != nullptr) s = s->producer_;
    }
    return *s;
}

// Does the linking for all the create_ methods. Everything is checked before any link changes, so
// a refusal leaves the chain as it was. Afterwards both stages hold raw pointers to each other
// while the caller owns the new one, so neither may be destroyed while the other still runs.
std::unique_ptr<KyvpFilterStage> KyvpFilterStage::make_neighbour(StageRole role, bool header, bool content,
                                                                 std::unique_ptr<Filter> owned, Filter* filter) {
    // Relies on the enum listing the three outbound roles first.
    const bool outbound = role <= StageRole::compressor;
    const bool taken = outbound ? upstream_ != nullptr : downstream_ != nullptr;
    const bool loopback = endpoint_ != nullptr && endpoint_->is_loopback();
    // A bonding filter also counts as a neighbour, so filter stages have to be added before
    // set_chbond_filter. The loopback test takes effect at the sender or receiver, where each
    // chain begins; filter stages have no endpoint_.
    if (taken || loopback || bonding_ != nullptr || outbound != is_outbound()) {
        throw ivra::IvraIllegalStateException(std::wstring(class_name()), L"The stage has its neighbour already.");
    }
    std::unique_ptr<KyvpFilterStage> stage(new KyvpFilterStage(role, *session_, channel_));
    stage->header_flag_ = header;
    stage->content_flag_ = content;
    stage->owned_filter_ = std::move(owned);
    // Callers pass either a filter to own or a lent one. Later code reads filter_ alone, and
    // owned_filter_ only tells whether the stage owns it.
    stage->filter_ = filter != nullptr ? filter : stage->owned_filter_.get();
    // The new stage starts with this flag true, so exactly one stage of the chain remains next to
    // the session.
    session_is_neighbour_ = false;
    if (outbound) {
        upstream_ = stage.get();
        stage->consumer_ = this;
    } else {
        downstream_ = stage.get();
        stage->producer_ = this;
        // Only inbound filters ask back, through is_app_finished, and they must ask the stage
        // whose queue feeds them.
        if (stage->filter_ != nullptr) stage->filter_->set_callback(stage.get());
    }
    return stage;
}

// The encrypter has to be made before any compressor: a compressor hung on the sender first would
// already hold the place, and make_neighbour would refuse. This keeps compression ahead of
// encryption, as encrypted bytes hardly compress.
std::unique_ptr<KyvpFilterStage> KyvpFilterStage::create_encrypter(bool header, bool content, std::uint8_t suite,
                                                                   ByteView key, std::uint8_t digest,
                                                                   bool mac_disabled) {
    if (role_ != StageRole::sender) throw ivra::IvraIllegalStateException(std::wstring(class_name()));
    // The binding information belongs to one connection, so it is asked for by channel number; a
    // stage without a channel uses 0.
    const ivra::Bytes binding = session_->get_conn_binding_info(channel_ ? channel_->get_channel_no() : 0);
    auto filter = std::make_unique<Filter>(Filter::create_encryption_filter(suite, key, digest, mac_disabled, binding));
    return make_neighbour(StageRole::encrypter, header, content, std::move(filter), nullptr);
}

std::unique_ptr<KyvpFilterStage> KyvpFilterStage::create_encrypter_with_filter(bool header, bool content,
                                                                               Filter* filter) {
    if (role_ != StageRole::sender) throw ivra::IvraIllegalStateException(std::wstring(class_name()));
    if (filter == nullptr) throw ivra::IvraNullPointerException(std::wstring(names_of(StageRole::encrypter).owner));
    // Checked before linking, so a filter without encryption never becomes part of the chain.
    if (!filter->holds_encryption()) {
        const std::wstring_view owner = names_of(StageRole::encrypter).owner;
        ivra::log_info_always(owner, L"Internal error.");
        throw ivra::IvraIllegalArgumentException(
            std::wstring(owner),
            L"No encryption message filter was not found in an I/O filter supposed to be holding it.");
    }
    // With no owned filter passed, the stage only borrows this one, and the lender has to keep it
    // alive as long as the stage uses it.
    return make_neighbour(StageRole::encrypter, header, content, nullptr, filter);
}

std::unique_ptr<KyvpFilterStage> KyvpFilterStage::create_decrypter(bool header, bool content, std::uint8_t suite,
                                                                   ByteView key, std::uint8_t digest,
                                                                   bool mac_disabled) {
    // The mirror of the encrypter: the decrypter sits directly after the receiver, so it must be
    // created before a decompressor takes that place.
    if (role_ != StageRole::receiver) throw ivra::IvraIllegalStateException(std::wstring(class_name()));
    const ivra::Bytes binding = session_->get_conn_binding_info(channel_ ? channel_->get_channel_no() : 0);
    auto filter = std::make_unique<Filter>(Filter::create_decryption_filter(suite, key, digest, mac_disabled, binding));
    return make_neighbour(StageRole::decrypter, header, content, std::move(filter), nullptr);
}

std::unique_ptr<KyvpFilterStage> KyvpFilterStage::create_decrypter_with_filter(bool header, bool content,
                                                                               Filter* filter) {
    if (role_ != StageRole::receiver) throw ivra::IvraIllegalStateException(std::wstring(class_name()));
    if (filter == nullptr) throw ivra::IvraNullPointerException(std::wstring(names_of(StageRole::decrypter).owner));
    if (!filter->holds_decryption()) {
        const std::wstring_view owner = names_of(StageRole::decrypter).owner;
        ivra::log_info_always(owner, L"Internal error.");
        throw ivra::IvraIllegalArgumentException(
            std::wstring(owner),
            L"No decryption message filter was not found in an I/O filter supposed to be holding it.");
    }
    // The destructor still calls set_callback on a lent inbound filter, so the filter must outlive
    // the stage object itself and not just its thread.
    return make_neighbour(StageRole::decrypter, header, content, nullptr, filter);
}

std::unique_ptr<KyvpFilterStage> KyvpFilterStage::create_compressor(bool header, bool content,
                                                                    std::uint16_t compression_code) {
    // Call this on the stage that is next to the session at the time. Once a sender has an
    // encrypter, the role test here still accepts the sender, but make_neighbour refuses because
    // the place is taken.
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

// Works once, and only on the stage still next to the session: when a sender has an encrypter and
// no compressor, the filter must be set on the encrypter. This sets the link for messages; whether
// the channel counts as bonded was settled at construction by session_bonding_.
void KyvpFilterStage::set_chbond_filter(KyvpSessionChannelBondingFilter* filter) {
    if (filter == nullptr) throw ivra::IvraNullPointerException(std::wstring(class_name()));
    const bool loopback = endpoint_ != nullptr && endpoint_->is_loopback();
    if (bonding_ != nullptr || !session_is_neighbour_ || loopback) {
        throw ivra::IvraIllegalStateException(std::wstring(class_name()), L"The stage has its neighbour already.");
    }
    bonding_ = filter;
    session_is_neighbour_ = false;
    // In the order of StageRole, like the names table.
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
        // The caller has to learn of this: no thread runs, so finish_run will not set finished_
        // and waiting for it would be in vain.
        throw;
    }
}

// The request comes before the wake-up. In the other order the thread could wake, find nothing to
// stop for and go back to sleep for a full back-off.
void KyvpFilterStage::stop() {
    thread_.stop();
    wake();
}

void KyvpFilterStage::join() {
    thread_.join();
}

// abort_ is set before stop wakes the thread, so that the woken thread already sees an abort and
// not a plain stop.
void KyvpFilterStage::abort() {
    abort_ = true;
    stop();
}

// On any other role and on a bonded channel this does nothing, without an error.
void KyvpFilterStage::discard_unsent() {
    if (role_ != StageRole::sender || is_bonded()) return;
    discarding_ = true;
    wake();
}

// Which wait the thread is in is not known here, so each possible one is ended: its own idle wait,
// its own queue, the end point, the output queue it reads from and the operation manager. A new
// kind of wait in the stage needs its own line here, or stop and abort are noticed late.
void KyvpFilterStage::wake() {
    {
        std::lock_guard lock(wake_mutex_);
        woken_ = true;
    }
    wake_cv_.notify_all();
    if (queue_) queue_->wake();
    // A receiver may be waiting inside the end point, where the condition variable does not reach
    // it.
    if (role_ == StageRole::receiver && endpoint_ != nullptr) endpoint_->interrupt_wait();
    if (upstream_ != nullptr && upstream_->queue_) upstream_->queue_->wake();
    // Only the outbound stage next to the session takes its work from the operation manager.
    if (is_outbound() && session_is_neighbour_) session_->operation_manager().wake();
}

void KyvpFilterStage::wake_self() {
    {
        std::lock_guard lock(wake_mutex_);
        woken_ = true;
    }
    wake_cv_.notify_all();
}

// A wake-up that came before the wait is remembered in woken_, and the call then returns at once.
// Clearing the flag lets one wake-up end one wait. A spurious return from wait_for merely shortens
// the pause, and a wait of 0 is taken as 1000 microseconds.
void KyvpFilterStage::idle_wait(std::uint32_t usec) {
    std::unique_lock lock(wake_mutex_);
    if (!woken_) wake_cv_.wait_for(lock, std::chrono::microseconds(usec == 0 ? 1000 : usec));
    woken_ = false;
}

bool KyvpFilterStage::give_up_put() const noexcept {
    return thread_.is_stop_requested() || abort_.load() || failed_.load();
}

// Runs on the producer's thread but tests the flags of this stage, the consumer, so that a
// producer facing a full queue can give up once its reader has stopped or failed.
void KyvpFilterStage::put_msg(const Msg& message) {
    if (!queue_) internal_error(class_name());
    queue_->put_until(message, [this] { return give_up_put(); });
}

// ---- run --------------------------------------------------------------------------------------------------------

void KyvpFilterStage::run() {
    ivra::log_debug(class_name(), L"run ...");
    // The first handler that fits is used, so the general IvraException handler stands below those
    // that give a more particular reason. No handler rethrows, so finish_run is reached after a
    // failure as well as after a normal end.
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
        // If the question itself throws, guarded logs it and ending stays false, so the failure is
        // reported rather than hidden. The same holds for the two questions below.
        if (role_ == StageRole::receiver) guarded(class_name(), [&] { ending = receiver_to_stop(); });
        // A bonded sender may still carry a keep-alive when the peer, its part done, closes this connection. Any
        // other message lost with the connection leaves the session unable to end well: the bond fails with it.
        if (role_ == StageRole::sender && is_bonded() && !lost_message_)
            guarded(class_name(), [&] { ending = session_->has_peer_ended(); });
        // Once this side's part of the FIN exchange is done the peer may close at once: a keep-alive or a pause
        // note lost then is no loss, and the receiver still takes what the peer sent last.
        if (role_ == StageRole::sender && !ending)
            guarded(class_name(), [&] { ending = session_->is_fin_exchange_over(); });
        // When the end was expected, failed_ stays false, and finish_run then treats the stage
        // like one that ended normally.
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

// Filter stages have no end point, so the stage found by reporter acts for them, on the thread of
// the stage that failed. If a compressor fails, the sender's on_stage_failure runs on the
// compressor's thread; on_stage_failure must therefore not assume it is on its own stage's thread.
void KyvpFilterStage::fail(Reason reason, bool transport) {
    if (role_ == StageRole::sender || role_ == StageRole::receiver) {
        guarded(class_name(), [&] { on_stage_failure(reason, transport); });
    } else {
        KyvpFilterStage& r = reporter();
        guarded(class_name(), [&] { r.on_stage_failure(reason, transport); });
        failed_ = true;
    }
}

// The session gets the reason first, so that what follows from the close or the signal does not
// reach it ahead of the cause. failed_ is set before wake, so that a woken thread sees it.
void KyvpFilterStage::on_stage_failure(Reason reason, bool transport) {
    notify_transport_unavailable(reason);
    // A broken connection can carry no signal, so it is only closed. After other failures it still
    // works, and the peer can be told the reason.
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
    // On a bonded channel the news goes to the channel, as other connections may still serve the
    // session; otherwise the session hears of it directly.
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
        // Told only when there were outbound queues to close, and after the last of them is
        // closed.
        if (upstream_ != nullptr && channel_ != nullptr) channel_->on_outbound_queues_closed();
    }
}

void KyvpFilterStage::send_abort_signal(Reason reason) {
    if (endpoint_ == nullptr) return;
    guarded(class_name(), [&] {
        // The signal goes straight to the end point, past the queues and the normal send path, so
        // the sent hook has to be called here. A null result leaves nothing to report.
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
    // Set before the queues are finished and the neighbours woken below, so that a neighbour that
    // wakes finds the stage finished.
    finished_ = true;
    switch (role_) {
        case StageRole::sender:
            // After a failure of the sender this is the second call, as
            // notify_transport_unavailable has made it already.
            if (endpoint_ != nullptr) guarded(class_name(), [&] { endpoint_->set_sender_finished(); });
            ivra::log_debug(class_name(), L"run done.");
            break;
        case StageRole::receiver:
            // Needs no test of the queue: a downstream stage is a decrypter or decompressor, and
            // those are built with one.
            if (downstream_ != nullptr) downstream_->queue_->finish_producing();
            guarded(class_name(), [&] {
                // Before the session is established nothing is announced to the operations.
                if (!session_->is_established()) return;
                // The session hears why a connection ended before its operations hear that nothing more comes. A
                // bonded connection that failed, or was ended by another one's failure, leaves that news to the
                // bonding filter, which gives it once the session has the reason.
                if (is_bonded() && (failed_.load() || abort_.load())) return;
                int status = driver_status::done;
                session_->operation_manager().notify_no_more_msgs(status);
                if (driver_status::failed(status)) {
                    // Thrown inside guarded, so it only brings the failed status into the log and
                    // does not change how the stage ends.
                    throw KyvpException(L"_kyv::proto::KyvpSessionHandler", Reason::none);
                }
            });
            ivra::log_debug(class_name(), L"run finished.");
            break;
        case StageRole::encrypter:
        case StageRole::compressor:
            // An outbound stage closes off its own output queue, while an inbound one closes off
            // the next stage's input queue. In both cases it is the queue this stage fills, and
            // its reader can then drain it and end.
            queue_->finish_producing();
            ivra::log_debug(class_name(), L"run done.");
            break;
        case StageRole::decrypter:
            if (downstream_ != nullptr) downstream_->queue_->finish_producing();
            reporter().wake_self();  // a receiver at the end of its stream may wait for this end
            ivra::log_debug(class_name(), L"run done.");
            break;
        case StageRole::decompressor:
            // The last inbound stage has no queue to finish, so only the receiver at the head of
            // the chain needs waking.
            reporter().wake_self();
            ivra::log_debug(class_name(), L"run done.");
            break;
    }
}

// ---- keep-alive and statistics ----------------------------------------------------------------------------------

Msg KyvpFilterStage::transport_idling(std::uint32_t timeout_sec, Clock::time_point now) {
    const KeepAliveTimer::Step step = keep_alive_.check(timeout_sec, now, last_idle_check_);
    // Updated after the check, which needs the time of the previous call to judge how long the
    // idling was interrupted.
    last_idle_check_ = now;
    if (step == KeepAliveTimer::Step::restarted) {
        ivra::log_debug(class_name(), L"transport_idling keep_alive_waiting reset.");
    }
    // Null tells the caller that there is nothing to send this time, also when the timer was just
    // restarted.
    if (step != KeepAliveTimer::Step::due) return nullptr;
    auto nop = std::make_shared<KyvpMessage>(KyvpMessage::create(msg::KyvpNopMessage{}, true));
    nop->prepare();
    ivra::log_debug(class_name(), L"transport_idling keep_alive_waiting set.");
    return nop;
}

// The result is in bits per second: 1,000,000 bytes in 2,000,000 microseconds give 8,000,000,000 /
// 2000 = 4,000,000. The product is formed in double, so large byte counts do not overflow. The two
// counters are read one after the other, so while the stage works the value is approximate.
float KyvpFilterStage::throughput() const noexcept {
    const std::uint64_t usec = data_usec_.load();
    if (usec == 0) return 0;
    return static_cast<float>(static_cast<double>(data_bytes_.load()) * 8 * 1000 / (static_cast<double>(usec) / 1000));
}

}  // namespace kyv::proto
