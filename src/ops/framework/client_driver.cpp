#include "ops/framework/client_driver.h"

#include <chrono>
#include <type_traits>

#include "base/exception.h"
#include "base/item_failure.h"
#include "base/string_converter.h"
#include "cli/common/program.h"
#include "driver/transfer/session/wire_path.h"
#include "ops/framework/driver_table.h"
#include "ops/framework/op_negotiation.h"
#include "ops/framework/run_record.h"
#include "proto/session/operation_manager.h"
#include "proto/struct/exception.h"
#include "proto/struct/operation_bodies.h"
#include "runtime/console.h"
#include "runtime/log.h"

namespace kyv::ops {

using proto::msg::KyvpMessage;
using proto::msg::KyvpRequestMessage;
namespace wire = driver::transfer::session;

namespace {

constexpr std::wstring_view owner = KyvdRemoteResponder::class_name;
// A full answer queue is looked at again after at most this long.
constexpr auto producer_wait = std::chrono::milliseconds(16);
constexpr std::uint8_t step_idle = 0x11;
constexpr std::uint8_t header_block = 1;
// Every change that a module waits for wakes it (new items, the end of input, the responder's end, a failure or an
// abort), so an idle module, such as the monitor while the user answers a question, need not look often.
constexpr std::chrono::milliseconds idle_bound{64};

template <class Body>
std::int32_t guarded(void* context, proto::KyvpDriverError* error, Body&& body) {
    return driver_table::guarded<KyvdRemoteResponder>(context, error, std::forward<Body>(body));
}

}  // namespace

// ---- item queue ----------------------------------------------------------------------------------------------

void ClientItemQueue::push(ClientItemPtr item) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
}

ClientItemPtr ClientItemQueue::pop() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return nullptr;
    ClientItemPtr item = std::move(items_.front());
    items_.pop_front();
    return item;
}

bool ClientItemQueue::empty() const {
    std::lock_guard lock(mutex_);
    return items_.empty();
}

// ---- the driver ----------------------------------------------------------------------------------------------

KyvdRemoteResponder::KyvdRemoteResponder(const ClientOperation& operation, KyvdRemoteSessionOperationHandler& handler,
                                         const KyvdStringConverter& converter, KyvdrDriverListeners listeners)
    : KyvdRespondingDriver(operation, handler, converter),
      listener_(listeners.events),
      output_(listeners.output),
      confirmation_(listeners.confirmation),
      operands_(static_cast<std::uint32_t>(std::max<std::size_t>(handler.operand_count(), 1))) {
    if (listener_ == nullptr) {
        own_events_ = std::make_unique<KyvdrrEventListenerImpl>(operation);
        listener_ = own_events_.get();
    }
    if (output_ == nullptr) {
        own_output_ = std::make_unique<KyvdrOutputListenerImpl>(operation, operands_);
        output_ = own_output_.get();
    }
    if (confirmation_ == nullptr) {
        own_confirmation_ = std::make_unique<KyvdrConfirmationEventDefaultHandler>();
        confirmation_ = own_confirmation_.get();
    }
    if (operation.exchange == Exchange::text_stream)
        throw ivra::IvraUnsupportedOperationException(std::wstring(owner), L"Text streams are not answered here.");
    if (operation.make_destination_decider)
        decider_ = operation.make_destination_decider(handler.option_word(), handler.destination());
    else if (operation.make_decider)
        decider_ = operation.make_decider(handler.option_word());
    driver_table::bind_common_entries(table_, *this);
    table_.next_event = [](void* c, std::unique_ptr<proto::evt::KyvpEvent>* event, proto::KyvpDriverError* e) {
        if (event == nullptr) return proto::driver_status::null_argument;
        return guarded(c, e, [&](KyvdRemoteResponder& d) { *event = d.next_event(); });
    };
    // An answer that could not be sent is not sent again.
    table_.fail[4] = [](void* c, const proto::Msg* m, proto::KyvpDriverError* e) {
        if (m == nullptr || !*m) return proto::driver_status::null_argument;
        return guarded(c, e, [](KyvdRemoteResponder&) { ivra::log_info(owner, L"A file response was failed."); });
    };
    // Session slot order: Request 0, Response 1, file request 2, data chunk 3, file response 4 ... signal 8.
    table_.notify[0] = driver_table::message_entry<KyvdRemoteResponder, &KyvdRemoteResponder::request_received>;
    table_.notify[2] = driver_table::message_entry<KyvdRemoteResponder, &KyvdRemoteResponder::file_request_received>;
    table_.notify[8] = driver_table::signal_entry<KyvdRemoteResponder>;
    table_.notify_tx_unit_size = [](void* c, const proto::evt::KyvpTxUnitSizeEvent* event, proto::KyvpDriverError* e) {
        if (event == nullptr) return proto::driver_status::null_argument;
        return guarded(c, e, [&](KyvdRemoteResponder& d) {
            // A notice of one header block size: to the driver, kind 1, block type 1.
            const bool heeded = d.operation_.follows_block_size || d.operation_.echoes_block_size;
            if (heeded && event->direction == proto::evt::KyvpEvent::to_driver &&
                event->kind == proto::evt::KyvpTxUnitSizeEvent::id && event->block_type == header_block)
                d.block_size_notified(event->size);
        });
    };

    const std::wstring& scope = operation.responder_scope;
    monitor_ = std::make_unique<Module>(
        scope + operation.monitor_class, *this, [this] { return monitor_step(); }, idle_bound);
    if (operation.exchange == Exchange::notify_only) {
        responder_done_ = true;
    } else {
        responder_ = std::make_unique<Module>(
            scope + operation.responder_class, *this, [this] { return responder_step(); }, idle_bound);
    }
    if (!handler.targets_complete()) {
        supplier_done_ = false;
        supplier_ = std::make_unique<Module>(
            scope + operation.supplier_class, *this, [this] { return supplier_step(); }, idle_bound);
    }
    // The configuration's defaults, until the run's settings are given. Unbundled answers keep both limits at 0.
    if (operation.bundles_answers) set_response_limits(50, 51200);
    begin_load();
    end_load();
}

KyvdRemoteResponder::~KyvdRemoteResponder() {
    finish();
}

void KyvdRemoteResponder::set_response_limits(std::uint32_t items, std::uint32_t bytes) {
    std::lock_guard lock(mutex_);
    responses_.set_maxnum_msg_once(items);
    responses_.set_maxsize_msg_once(bytes);
}

void KyvdRemoteResponder::offer_unit_size_range(std::uint32_t min, std::uint32_t max) {
    auto event = std::make_unique<proto::evt::KyvpTxUnitSizeSetupEvent>();
    event->block_type = header_block;
    event->min = min;
    event->max = max;
    {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    changed_.notify_all();
}

void KyvdRemoteResponder::start() {
    started_ = true;
    listener_->on_begin(KyvdrrEvent{});
    if (supplier_) supplier_->start();
    monitor_->start();
    if (responder_) responder_->start();
}

void KyvdRemoteResponder::finish() {
    for (Module* m : {responder_.get(), monitor_.get(), supplier_.get()}) {
        if (m == nullptr) continue;
        m->stop();
        m->join();
    }
    if (started_ && !ended_.exchange(true)) {
        if (failed_.load())
            listener_->on_failed(KyvdrrEvent{.status = result()});
        else
            listener_->on_completed(KyvdrrEvent{});
    }
}

void KyvdRemoteResponder::fire(void (KyvdrrEventListener::*event)(const KyvdrrFileEvent&), const OpItem& item,
                               std::uint16_t reason) {
    const auto [deleted, parent_deleted] =
        operation_.item_deleted ? operation_.item_deleted(item) : std::pair<bool, bool>{false, false};
    (listener_->*event)(KyvdrrFileEvent{.target_index = item.target_index,
                                        .file_number = item.file_number,
                                        .path = item.path,
                                        .deleted = static_cast<std::uint8_t>(deleted),
                                        .parent_deleted = static_cast<std::uint8_t>(parent_deleted),
                                        .reason = reason});
}

bool KyvdRemoteResponder::perform_abort(std::uint16_t status) {
    failure_.store(status);
    set_result(status);
    // The server hears the reason as a signal; the session ends with it.
    handler_.abort(status);
    {
        // An aborted operation sends its signal alone: what it had queued would never leave, and the session,
        // which ends once nothing is left to send, would wait for it until the close gives up.
        std::lock_guard lock(mutex_);
        closed_ = true;
        responses_.abort();
        requests_.clear();
        pending_request_.reset();
    }
    changed_.notify_all();
    failed_ = true;
    return true;
}

std::uint16_t KyvdRemoteResponder::result() const {
    if (const std::uint16_t f = failure_.load(); f != 0) return f;
    if (const std::uint16_t r = get_result(); r != 0) return r;
    std::lock_guard lock(reason_mutex_);
    return kept_reason_;
}

void KyvdRemoteResponder::keep_reason(std::uint16_t reason) {
    std::lock_guard lock(reason_mutex_);
    kept_reason_ = operation_.keep_reason ? operation_.keep_reason(kept_reason_, reason)
                                          : (kept_reason_ == 0 || (reason & 0x8000) != 0 ? reason : kept_reason_);
}

void KyvdRemoteResponder::fail(std::uint16_t reason) {
    if (failed_.exchange(true)) return;
    failure_.store(reason);
    set_result_once(reason);
    close();
    wake_all();  // the modules end at once
    if (reason != 0) {
        if (auto notice = operation_.failure_notice(reason)) {
            ivra::console_write(ivra::ConsoleStream::out, *notice + L"\n");
            ivra::log_info(owner, L"%ls", notice->c_str());
        }
    }
}

void KyvdRemoteResponder::notify_completed() {
    completed_ = true;
}

void KyvdRemoteResponder::notify_failed(std::uint16_t status) {
    fail(status);
}

// ---- the session's side --------------------------------------------------------------------------------------

bool KyvdRemoteResponder::is_send_finished() {
    std::lock_guard lock(mutex_);
    if (!closed_) return false;
    if (transport_failed_) return true;
    return responses_.is_empty() && !responses_.has_pending() && requests_.empty() && !pending_request_;
}

void KyvdRemoteResponder::set_completed() {
    completed_ = true;
    changed_.notify_all();
}

void KyvdRemoteResponder::on_transport_failure() {
    {
        std::lock_guard lock(mutex_);
        transport_failed_ = true;
    }
    if (!completed_.load()) fail(code(Reason::session_failure));
}

void KyvdRemoteResponder::next_msgs(proto::Msg* slots) {
    std::lock_guard lock(mutex_);
    bool taken = false;
    // Driver order: Request 0, Response 1, file request 2, file response 3 ... signal 8.
    if (!slots[3]) {
        if (responses_.is_empty() && closed_) responses_.flush_buffered();
        if (auto queued = responses_.poll()) {
            slots[3] = std::make_shared<KyvpMessage>(std::move(queued->message));
            taken = true;
        }
    }
    if (!slots[0]) {
        if (!requests_.empty()) {
            slots[0] = std::move(requests_.front());
            requests_.pop_front();
            taken = true;
            if (supplier_) supplier_->wake();
        } else if (pending_request_) {
            slots[0] = std::move(pending_request_);
            pending_request_.reset();
            taken = true;
        }
    }
    if (taken) changed_.notify_all();
}

void KyvdRemoteResponder::wait_for_msgs(std::uint32_t usec) {
    std::unique_lock lock(mutex_);
    // The close and the completion wake the session once; a state that stayed "ready" would have it spin until the
    // session ends.
    const bool closed_before = closed_;
    const bool completed_before = completed_.load();
    changed_.wait_for(lock, std::chrono::microseconds(usec), [&] {
        return !responses_.is_empty() || !requests_.empty() || pending_request_ || (closed_ && !closed_before) ||
               (completed_.load() && !completed_before);
    });
}

void KyvdRemoteResponder::file_request_received(const KyvpMessage& message) {
    for (const WireItem& w : read_file_request(message)) {
        OpItem item{.target_index = w.target_index,
                    .file_number = w.file_number,
                    .request_type = w.request_type,
                    .option = w.option,
                    .option2 = w.option2,
                    .reason = w.reason};
        if (!w.path.empty()) item.path = wire::from_wire_path(w.path, w.separator, converter_);
        // A name ends at its first NUL, as the peer's text would.
        if (const auto nul = item.path.find(L'\0'); nul != std::wstring::npos) item.path.resize(nul);

        const bool results_only = operation_.exchange == Exchange::notify_only;
        if (results_only && operation_.result_kind != 0 && item.request_type != operation_.result_kind)
            throw KyvdException(std::wstring(owner), L"Not a result of the operation.", Reason::none);
        // With results only, every item is a result notification: its first arrival makes the record.
        const bool confirmation = !results_only && item.request_type == 1;
        const bool notification = results_only || item.request_type == 2;
        ClientItemPtr record;
        std::uint8_t entered = item_state::waiting;  // the state the item entered here, when it entered one
        std::uint16_t refusal = 0;    // the answer to an item that makes no record, given outside the map's lock
        bool accepted_first = false;  // a result that made its record: accepted before anything else
        {
            std::lock_guard lock(items_mutex_);
            auto found = items_.find(item.file_number);
            if (confirmation || (results_only && found == items_.end())) {
                if (found != items_.end()) {
                    // A repeated number: the item in flight stays as it is and is not queued again.
                    ivra::log_info(owner, L"A repeated request for the file (%u) was ignored.", item.file_number);
                    continue;
                }
                if (items_.size() >= max_client_items) {
                    ivra::log_info(owner, L"File map full (%u).", item.file_number);
                    record = nullptr;
                } else {
                    record = std::make_shared<ClientItem>(ClientItem{.item = item});
                    items_.emplace(item.file_number, record);
                }
                if (!record) {
                    refusal = code(Reason::ask_again);
                } else if (confirmation) {
                    if (item.reason == 0) entered = record->state = item_state::confirming;
                } else {
                    // A result is accepted first; one without the server's reason then waits for its answer.
                    record->state = item.reason == 0 ? item_state::notifying : item_state::accepted;
                    accepted_first = true;
                    if (item.reason == 0) entered = item_state::notifying;
                }
            } else if (results_only) {
                // A repeated number: the record in flight stays as it is and is not queued again.
                ivra::log_info(owner, L"A repeated request for the file (%u) was ignored.", item.file_number);
                continue;
            } else if (notification) {
                if (found == items_.end() || found->second->state != item_state::accepted) {
                    record = nullptr;
                } else {
                    record = found->second;
                    record->item.option = item.option;
                    record->item.option2 = item.option2;
                    record->item.reason = item.reason;
                    if (item.reason == 0) entered = record->state = item_state::notifying;
                }
                if (!record) refusal = code(Reason::unexpected_file);
            } else {
                throw KyvdException(std::wstring(owner), L"Unknown request type.", Reason::none);
            }
        }
        if (refusal != 0) {
            // The answer may wait for room in the queue; the modules keep using the map meanwhile.
            answer(item.file_number, refusal);
            continue;
        }
        if (accepted_first) fire(&KyvdrrEventListener::file_on_accepted, record->item, 0);
        if (entered == item_state::confirming) fire(&KyvdrrEventListener::file_on_confirming, record->item, 0);
        if (entered == item_state::notifying) fire(&KyvdrrEventListener::file_on_notifying, record->item, 0);
        if (confirmation) {
            if (item.reason != 0) {
                end_item(record, ItemEnd::rejected, item.reason);
            } else {
                confirm_queue_.push(record);
                responder_->wake();
            }
        } else {
            if (item.reason != 0) {
                // A result that carries the server's reason is not answered.
                end_item(record, results_only ? ItemEnd::rejected : ItemEnd::failed, item.reason);
            } else {
                notify_queue_.push(record);
                monitor_->wake();
            }
        }
    }
}

void KyvdRemoteResponder::request_received(const KyvpMessage& message) {
    const auto* request = message.get<KyvpRequestMessage>();
    if (request == nullptr) throw KyvpException(std::wstring(owner), L"Not a request.", Reason::none);
    for (const proto::Body& b : request->bodies) {
        const auto* control = std::get_if<proto::OperationModuleControlBody>(&b);
        if (control == nullptr) continue;
        if (control->code == 0) throw KyvpException(std::wstring(owner), L"A module control without a code.");
        if ((control->flags & proto::OperationModuleControlBody::flag_finished) == 0) continue;
        ivra::log_debug(operation_.driver_class, L"notify_req_module_finished responder mod_num=%u",
                        unsigned{control->code});
        if (control->code == operation_.server_last_module) input_finished_ = true;
    }
    if ((request->flags & KyvpRequestMessage::flag_fin) != 0) input_finished_ = true;
    if (responder_) responder_->wake();
    monitor_->wake();
}

// The server's signal fails the run with its reason; 0x9FFA (the server sends nothing more, as it does when it
// aborts) then also marks the operation completed. After completion a signal changes nothing.
void KyvdRemoteResponder::signal_received(std::uint16_t reason) {
    if (completed_.load()) return;
    fail(reason);
    if (reason == code(Reason::peer_finished)) set_completed();
}

std::unique_ptr<proto::evt::KyvpEvent> KyvdRemoteResponder::next_event() {
    std::lock_guard lock(mutex_);
    if (events_.empty()) return nullptr;
    auto event = std::move(events_.front());
    events_.pop_front();
    return event;
}

void KyvdRemoteResponder::block_size_notified(std::uint32_t size) {
    const std::wstring responder = operation_.responder_scope + operation_.responder_class;
    std::lock_guard lock(mutex_);
    if (size == block_size_) {
        ivra::log_debug(responder, L"notify_block_size skipped [same_block_size] (saved=%u, given=%u).", block_size_,
                        size);
        return;
    }
    if (block_size_pending_)
        ivra::log_debug(responder, L"notify_block_size already_notified (saved=%u, given=%u).", block_size_, size);
    block_size_ = size;
    block_size_pending_ = true;
}

// After an answer: the notified size becomes the byte limit of one answer message where the operation follows it,
// and the session hears of it as the size in use.
void KyvdRemoteResponder::apply_block_size() {
    {
        std::lock_guard lock(mutex_);
        if (!block_size_pending_) return;
        block_size_pending_ = false;
        if (operation_.follows_block_size) responses_.set_maxsize_msg_once(block_size_);
        auto event = std::make_unique<proto::evt::KyvpTxUnitSizeEvent>();
        event->size = block_size_;
        event->block_type = header_block;
        events_.push_back(std::move(event));
    }
    changed_.notify_all();
}

void KyvdRemoteResponder::push_pause(bool pause) {
    auto event = std::make_unique<proto::evt::KyvpPauseEvent>();
    event->pause = pause ? 1 : 0;
    {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    changed_.notify_all();
}

// ---- outgoing ------------------------------------------------------------------------------------------------

// An answer that finds the queue full waits for the sender: dropped, it would leave the server waiting for ever.
// A closed adapter (the run ended or was aborted) takes nothing more, and the answer counts as done.
void KyvdRemoteResponder::answer(std::uint32_t file_number, std::uint16_t reason) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (closed_) {
            ivra::log_debug(owner, L"offer_req could_not_be_performed (%ls:L%d).", std::wstring(owner).c_str(),
                            __LINE__);
            return;
        }
        if (responses_.offer_resp(file_number, reason)) break;
        changed_.wait_for(lock, producer_wait);
    }
    changed_.notify_all();
}

void KyvdRemoteResponder::flush_responses() {
    std::lock_guard lock(mutex_);
    responses_.flush_buffered();
    changed_.notify_all();
}

void KyvdRemoteResponder::close() {
    {
        std::lock_guard lock(mutex_);
        responses_.flush_buffered();
        closed_ = true;
    }
    changed_.notify_all();
}

void KyvdRemoteResponder::end_item(const ClientItemPtr& record, ItemEnd end, std::uint16_t reason) {
    {
        std::lock_guard lock(items_mutex_);
        const std::uint8_t state = end == ItemEnd::completed  ? item_state::completed
                                   : end == ItemEnd::rejected ? item_state::rejected
                                                              : item_state::error;
        if (record->state == item_state::completed || record->state == item_state::rejected ||
            record->state == item_state::error)
            return;  // ended already
        record->state = state;
        items_.erase(record->item.file_number);
    }
    // Reason 0xAFFE (outside the document roots) ends an item without a line.
    if (reason != code(Reason::document_root_refused)) {
        if (end == ItemEnd::completed) output_->write_completed(record->item, reason);
        if (end == ItemEnd::rejected) output_->write_rejected(record->item, reason);
        if (end == ItemEnd::failed) output_->write_failed(record->item, reason);
        // A failed item also says so on the console, with what its reason means, as a failed file of a copy does.
        if (item_failed(end, reason)) {
            program::error(ivra::format_printf(L"\"%ls\" failed : %ls (NG %04X)", printable(record->item.path),
                                               item_failure_text(reason), unsigned{reason}));
        }
    }
    keep_reason(reason);
    {
        std::lock_guard lock(reason_mutex_);
        if (end == ItemEnd::completed) {
            ++counts_.completed;
            if (operation_.item_is_directory && operation_.item_is_directory(record->item)) ++counts_.directories;
        }
        if (end == ItemEnd::rejected) ++counts_.rejected;
        if (end == ItemEnd::failed) ++counts_.failed;
    }
    if (end == ItemEnd::completed) fire(&KyvdrrEventListener::file_on_completed, record->item, 0);
    if (end == ItemEnd::rejected) fire(&KyvdrrEventListener::file_on_rejected, record->item, reason);
    if (end == ItemEnd::failed) fire(&KyvdrrEventListener::file_on_error, record->item, reason);
}

ItemCounts KyvdRemoteResponder::counts() const {
    std::lock_guard lock(reason_mutex_);
    return counts_;
}

// The module's notice is queued and the module counts as done in one step, so that the last module to end, which
// closes the adapter once, closes it behind every other module's notice.
void KyvdRemoteResponder::module_finished(std::uint8_t module, std::atomic<bool>& done) {
    proto::Msg request = module_notice(module);
    bool last = false;
    {
        std::lock_guard lock(mutex_);
        if (request) {
            ivra::log_debug(owner, ivra::LogFormat(operation_.module_finished_text), unsigned{module});
            if (!closed_) requests_.push_back(std::move(request));
        }
        done = true;
        last = responder_done_.load() && monitor_done_.load() && supplier_done_.load();
    }
    if (last) {
        ivra::log_debug(owner, L"on_module_finished no_further_requests.");
        close();
    }
}

std::uint8_t KyvdRemoteResponder::supplier_step() {
    if (handler_.request_form() == RequestForm::destination_and_sources) return supply<proto::SourceBody>();
    return supply<proto::DestinationListBody>();
}

// The operands that did not fit into the negotiation's Request, in trailing Requests of the same list body; the
// last list is flagged complete.
template <class List>
std::uint8_t KyvdRemoteResponder::supply() {
    std::unique_lock lock(mutex_);
    for (;;) {
        std::optional<std::wstring> operand = handler_.next_operand();
        if (!operand) break;
        const wire::WirePath path = wire::to_wire_path(*operand, converter_);
        if (!pending_request_)
            pending_request_ = std::make_shared<KyvpMessage>(KyvpMessage::create(KyvpRequestMessage{}));
        auto& list = proto::msg::body_of<List>(pending_request_->get<KyvpRequestMessage>()->bodies);
        try {
            list.add_path(path.bytes);
        } catch (const KyvpStructException&) {
            // Full: this Request goes as it is and the operand opens the next one. An operand that even an empty
            // Request refuses would never leave: the operation fails.
            if (list.paths.empty()) {
                throw KyvdException(std::wstring(owner), L"A target is too long for any request.",
                                    Reason::internal_failure);
            }
            requests_.push_back(std::move(pending_request_));
            pending_request_ = std::make_shared<KyvpMessage>(KyvpMessage::create(KyvpRequestMessage{}));
            proto::msg::body_of<List>(pending_request_->get<KyvpRequestMessage>()->bodies).add_path(path.bytes);
        }
        ivra::log_debug(operation_.request_queue_class, L"%ls %ls", operation_.supplier_offer.c_str(),
                        printable(*operand).c_str());
        if (requests_.size() > 4) {
            // Enough is waiting for the sender, which wakes this module as it takes a Request.
            changed_.notify_all();
            return step_idle;
        }
    }
    if (closed_) {
        ivra::log_debug(owner, L"offer_req could_not_be_performed (%ls:L%d).", std::wstring(owner).c_str(), __LINE__);
    } else {
        ivra::log_debug(operation_.request_queue_class, L"%ls_finished ...", operation_.supplier_offer.c_str());
        if (!pending_request_)
            pending_request_ = std::make_shared<KyvpMessage>(KyvpMessage::create(KyvpRequestMessage{}));
        proto::msg::body_of<List>(pending_request_->get<KyvpRequestMessage>()->bodies).flags |= List::flag_complete;
        // The completed list leaves before the supplier's module-finished notice that follows it.
        requests_.push_back(std::move(pending_request_));
        pending_request_.reset();
    }
    changed_.notify_all();
    lock.unlock();
    module_finished(operation_.supplier_module, supplier_done_);
    return KyvdRunner::step_finished;
}

std::uint8_t KyvdRemoteResponder::responder_step() {
    if (ClientItemPtr record = confirm_queue_.pop()) {
        // The session pauses while the user answers, so that no time-out runs out meanwhile.
        bool interrupted = false;
        const auto ask = [this, &record, &interrupted](const std::wstring& question) {
            push_pause(true);
            const std::optional<bool> yes = confirmation_->answer(KyvdrConfirmationEvent{record->item, question});
            push_pause(false);
            interrupted = program::received_signal() != 0;
            return yes.value_or(false);
        };
        const std::uint16_t reason = decider_ ? decider_->decide(record->item, ask) : 0;
        if (interrupted) {
            // A stop signal ended the question: the file stays unanswered and without a result line, and the run
            // ends aborted.
            request_abort(code(Reason::application_aborted));
            return KyvdRunner::step_worked;
        }
        // The item is accepted (or ended), and its event fired, before the answer leaves: the server's
        // notification may come at once.
        if (reason == 0) {
            std::optional<OpItem> accepted;  // a notification may change the record once it is accepted
            {
                std::lock_guard lock(items_mutex_);
                if (record->state == item_state::confirming) {
                    record->state = item_state::accepted;
                    accepted = record->item;
                }
            }
            if (accepted) fire(&KyvdrrEventListener::file_on_accepted, *accepted, 0);
        } else {
            end_item(record, ItemEnd::rejected, reason);
        }
        answer(record->item.file_number, reason);
        apply_block_size();
        return KyvdRunner::step_worked;
    }
    flush_responses();
    if (input_finished_.load() && confirm_queue_.empty()) {
        module_finished(operation_.responder_module, responder_done_);
        monitor_->wake();  // the monitor ends after the responder
        return KyvdRunner::step_finished;
    }
    return step_idle;
}

std::uint8_t KyvdRemoteResponder::monitor_step() {
    if (ClientItemPtr record = notify_queue_.pop()) {
        answer(record->item.file_number, 0);
        const std::uint16_t implied = operation_.notified_reason(record->item);
        const bool completed = implied == 0 || (operation_.completes_with && operation_.completes_with(implied));
        end_item(record, completed ? ItemEnd::completed : ItemEnd::failed, implied);
        return KyvdRunner::step_worked;
    }
    flush_responses();
    if (input_finished_.load() && notify_queue_.empty() && confirm_queue_.empty() && responder_done_.load()) {
        module_finished(operation_.monitor_module, monitor_done_);
        return KyvdRunner::step_finished;
    }
    return step_idle;
}

}  // namespace kyv::ops
