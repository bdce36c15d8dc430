#include "ops/framework/text_driver.h"

#include <chrono>

#include "base/exception.h"
#include "base/string_converter.h"
#include "driver/transfer/session/wire_path.h"
#include "ops/framework/driver_table.h"
#include "ops/framework/op_negotiation.h"
#include "proto/struct/exception.h"
#include "proto/struct/operation_bodies.h"
#include "proto/struct/session_bodies.h"
#include "runtime/log.h"

namespace kyv::ops {

using proto::msg::KyvpMessage;
using proto::msg::KyvpRequestMessage;
namespace wire = driver::transfer::session;

namespace {

constexpr std::wstring_view owner = KyvdTextResponder::class_name;
constexpr std::uint8_t module_receiver = 1;
constexpr std::uint8_t module_supplier = 2;
constexpr std::uint8_t step_idle = 0x11;
constexpr auto room_recheck = std::chrono::milliseconds(64);

template <class Body>
std::int32_t guarded(void* context, proto::KyvpDriverError* error, Body&& body) {
    return driver_table::guarded<KyvdTextResponder>(context, error, std::forward<Body>(body));
}

}  // namespace

KyvdTextResponder::KyvdTextResponder(const ClientOperation& operation, KyvdRemoteSessionOperationHandler& handler,
                                     const KyvdStringConverter& converter, KyvdrrEventListener* events,
                                     TextPrinter* output)
    : KyvdRespondingDriver(operation, handler, converter), printer_(output), events_(events) {
    if (printer_ == nullptr) {
        if (!operation.make_printer)
            throw ivra::IvraIllegalStateException(std::wstring(owner), L"A text operation without a printer.");
        own_printer_ = operation.make_printer(handler.option_word());
        printer_ = own_printer_.get();
    }
    if (events_ == nullptr) {
        own_events_ = std::make_unique<KyvdrrEventListenerImpl>(operation);
        events_ = own_events_.get();
    }
    driver_table::bind_common_entries(table_, *this);
    table_.next_event = [](void* c, std::unique_ptr<proto::evt::KyvpEvent>* event, proto::KyvpDriverError* e) {
        if (event == nullptr) return proto::driver_status::null_argument;
        return guarded(c, e, [&](KyvdTextResponder&) { event->reset(); });
    };
    // Session slot order: Request 0, Response 1 ... text block 7, signal 8.
    table_.notify[0] = driver_table::message_entry<KyvdTextResponder, &KyvdTextResponder::request_received>;
    table_.notify[7] = driver_table::message_entry<KyvdTextResponder, &KyvdTextResponder::text_received>;
    table_.notify[8] = driver_table::signal_entry<KyvdTextResponder>;
    table_.notify_tx_unit_size = driver_table::unit_size_ignored<KyvdTextResponder>;

    const std::wstring& scope = operation.responder_scope;
    receiver_ = std::make_unique<Module>(scope + operation.responder_class, *this, [this] {
        return guarded_step(operation_.responder_scope + operation_.responder_class, operation_.receiver_security_text,
                            [this] { return receiver_step(); });
    });
    if (!handler.targets_complete()) {
        supplier_done_ = false;
        supplier_ = std::make_unique<Module>(scope + operation.supplier_class, *this, [this] {
            return guarded_step(operation_.responder_scope + operation_.supplier_class,
                                operation_.supplier_security_text, [this] { return supplier_step(); });
        });
    }
    begin_load();
    end_load();
}

KyvdTextResponder::~KyvdTextResponder() {
    finish();
}

void KyvdTextResponder::start() {
    started_ = true;
    events_->on_begin(KyvdrrEvent{});
    if (supplier_) supplier_->start();
    receiver_->start();
}

bool KyvdTextResponder::stopping() const {
    return failed_.load() || KyvdRespondingDriver::stopping();
}

void KyvdTextResponder::finish() {
    for (Module* m : {receiver_.get(), supplier_.get()}) {
        if (m == nullptr) continue;
        m->stop();
        m->join();
    }
    if (started_ && !ended_.exchange(true)) {
        if (failed_.load())
            events_->on_failed(KyvdrrEvent{.status = result()});
        else
            events_->on_completed(KyvdrrEvent{});
    }
}

bool KyvdTextResponder::perform_abort(std::uint16_t status) {
    failure_.store(status);
    set_result(status);
    // The server hears the reason as a signal.
    handler_.abort(status);
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    failed_ = true;
    changed_.notify_all();
    room_.notify_all();
    return true;
}

std::uint16_t KyvdTextResponder::result() const {
    if (const std::uint16_t f = failure_.load(); f != 0) return f;
    return get_result();
}

void KyvdTextResponder::fail(std::uint16_t reason) {
    if (failed_.exchange(true)) return;
    failure_.store(reason);
    if (reason != 0) set_result_once(reason);
    close();
    room_.notify_all();
}

// ---- the session's side --------------------------------------------------------------------------------------

bool KyvdTextResponder::is_send_finished() {
    std::lock_guard lock(mutex_);
    if (!closed_) return false;
    if (transport_failed_) return true;
    return requests_.empty() && !pending_request_;
}

void KyvdTextResponder::set_completed() {
    completed_ = true;
    changed_.notify_all();
    room_.notify_all();
}

void KyvdTextResponder::on_transport_failure() {
    {
        std::lock_guard lock(mutex_);
        transport_failed_ = true;
    }
    // A server that signalled its failure may close the connection at once; its reason stands (the first wins).
    if (!completed_.load()) fail(code(Reason::session_failure));
}

void KyvdTextResponder::next_msgs(proto::Msg* slots) {
    std::lock_guard lock(mutex_);
    if (slots[0]) return;
    if (!requests_.empty()) {
        slots[0] = std::move(requests_.front());
        requests_.pop_front();
    } else if (pending_request_) {
        slots[0] = std::move(pending_request_);
        pending_request_.reset();
    } else {
        return;
    }
    changed_.notify_all();
}

void KyvdTextResponder::wait_for_msgs(std::uint32_t usec) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::microseconds(usec),
                      [this] { return !requests_.empty() || pending_request_ || closed_ || completed_.load(); });
}

void KyvdTextResponder::text_received(const KyvpMessage& message) {
    const auto take = [&](const proto::TextBlock& block) {
        // A block of length 0 is an empty text; its line-end marks decide how it is printed.
        push_text({.text = block.text.empty() ? std::wstring() : converter_.decode_from_transfer(block.text),
                   .ends_line = block.ends_line()});
    };
    if (const auto* single = message.get<proto::msg::KyvpSingleTextBlockMessage>()) {
        take(single->block);
    } else if (const auto* multiple = message.get<proto::msg::KyvpMultipleTextBlockMessage>()) {
        for (const proto::TextBlockItem& item : multiple->items) take(item.text.block);
    }
}

void KyvdTextResponder::push_text(Text text) {
    std::unique_lock lock(texts_mutex_);
    // Wait for room; an abort or the end of the operation ends the wait, and the text is then dropped.
    while (held_ >= max_held_chars) {
        if (stopping() || completed_.load()) return;
        room_.wait_for(lock, room_recheck);
    }
    held_ += std::max<std::size_t>(text.text.size(), 1);
    texts_.push_back(std::move(text));
    lock.unlock();
    receiver_->wake();
}

void KyvdTextResponder::set_end_mark() {
    {
        std::lock_guard lock(texts_mutex_);
        end_mark_ = true;
    }
    receiver_->wake();
}

void KyvdTextResponder::request_received(const KyvpMessage& message) {
    const auto* request = message.get<KyvpRequestMessage>();
    if (request == nullptr) throw KyvpException(std::wstring(owner), L"Not a request.", Reason::none);
    const bool fin = (request->flags & KyvpRequestMessage::flag_fin) != 0;
    bool end = fin;
    for (const proto::Body& b : request->bodies) {
        if (const auto* control = std::get_if<proto::OperationModuleControlBody>(&b)) {
            if (control->code == 0) throw KyvpException(std::wstring(owner), L"A module control without a code.");
            if ((control->flags & proto::OperationModuleControlBody::flag_finished) == 0) continue;
            ivra::log_debug(operation_.driver_class, L"notify_req_module_finished responder mod_num=%u",
                            unsigned{control->code});
            if (control->code == operation_.server_input_module) end = true;
        } else if (const auto* body = std::get_if<proto::FinBody>(&b); body != nullptr) {
            if ((body->value8 & proto::FinBody::flag_exit_code) == 0) continue;
            if (fin) throw KyvpException(std::wstring(owner), L"An exit code on the final request.", Reason::none);
            std::lock_guard lock(texts_mutex_);
            if (exit_code_) throw KyvpException(std::wstring(owner), L"A second exit code.", Reason::none);
            exit_code_ = body->value16;
        }
    }
    if (end) set_end_mark();
}

void KyvdTextResponder::signal_received(std::uint16_t reason) {
    if (reason == code(Reason::peer_finished)) {
        set_completed();
        return;
    }
    // The server failed: the operation ends with its reason, and what it sent before and is still held goes
    // unprinted.
    fail(reason);
    receiver_->wake();
}

// ---- modules -------------------------------------------------------------------------------------------------

// A security error in a module's work (a listener of the program's may raise one) aborts the operation with
// 0xA003; the first such abort is logged.
std::uint8_t KyvdTextResponder::guarded_step(const std::wstring& module, const wchar_t* text,
                                             const std::function<std::uint8_t()>& step) {
    try {
        return step();
    } catch (const ivra::IvraSecurityException& e) {
        if (abort(code(Reason::access_denied)) && text != nullptr)
            ivra::log_info(module, ivra::LogFormat(text), e.what());
        return KyvdRunner::step_worked;
    }
}

std::uint8_t KyvdTextResponder::receiver_step() {
    if (failed_.load()) return 254;
    std::optional<Text> text;
    bool end = false;
    std::optional<std::uint16_t> exit_code;
    {
        std::lock_guard lock(texts_mutex_);
        if (!texts_.empty()) {
            text = std::move(texts_.front());
            texts_.pop_front();
            held_ -= std::max<std::size_t>(text->text.size(), 1);
        } else {
            end = end_mark_;
            if (end) exit_code = exit_code_;
        }
    }
    if (text) {
        room_.notify_all();
        if (!began_) {
            began_ = true;
            printer_->begin();
        }
        printer_->text(text->text, text->ends_line);
        return KyvdRunner::step_worked;
    }
    if (!end) return step_idle;
    printer_->end(exit_code);
    receiver_done_ = true;
    module_finished(module_receiver, receiver_done_);
    return KyvdRunner::step_finished;
}

// The module's notice is queued and the module counts as done in one step; the adapter closes once, when both
// modules are done, behind both notices.
void KyvdTextResponder::module_finished(std::uint8_t module, std::atomic<bool>& done) {
    proto::Msg request = module_notice(module);
    bool last = false;
    {
        std::lock_guard lock(mutex_);
        if (request) {
            ivra::log_debug(owner, ivra::LogFormat(operation_.module_finished_text), unsigned{module});
            // The notice follows the Request being filled, which may hold the supplier's last operands.
            if (pending_request_) requests_.push_back(std::move(pending_request_));
            if (!closed_) requests_.push_back(std::move(request));
        }
        done = true;
        last = receiver_done_.load() && supplier_done_.load() && !no_further_;
        if (last) no_further_ = true;
    }
    if (last) {
        ivra::log_debug(owner, L"on_module_finished no_further_requests.");
        close();
    }
    changed_.notify_all();
}

void KyvdTextResponder::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
}

// Sends the operands that the negotiation's Request could not hold, as many per Request as fit; the last list is
// flagged complete.
std::uint8_t KyvdTextResponder::supplier_step() {
    std::unique_lock lock(mutex_);
    const auto new_request = [] { return std::make_shared<KyvpMessage>(KyvpMessage::create(KyvpRequestMessage{})); };
    const auto request_of = [](const proto::Msg& m) -> KyvpRequestMessage& { return *m->get<KyvpRequestMessage>(); };
    for (;;) {
        std::optional<std::wstring> operand = handler_.next_operand();
        if (!operand) break;
        const wire::WirePath path = wire::to_wire_path(*operand, converter_);
        if (!pending_request_) pending_request_ = new_request();
        try {
            request_of(pending_request_).add_destination_path(path.bytes);
        } catch (const KyvpMessageException&) {
            // Full: this Request goes as it is, and the operand opens the next one. An operand that an empty
            // Request refuses can never be sent: the operation fails.
            const auto* full = proto::find_body<proto::DestinationListBody>(request_of(pending_request_).bodies);
            if (full == nullptr || full->paths.empty()) {
                lock.unlock();
                request_abort(code(Reason::internal_failure));
                return 254;
            }
            requests_.push_back(std::move(pending_request_));
            pending_request_ = new_request();
            try {
                request_of(pending_request_).add_destination_path(path.bytes);
            } catch (const KyvpMessageException&) {
                lock.unlock();
                request_abort(code(Reason::internal_failure));
                return 254;
            }
        }
        if (requests_.size() > 4) {
            changed_.notify_all();
            return KyvdRunner::step_worked;
        }
    }
    if (!closed_) {
        if (!pending_request_) pending_request_ = new_request();
        request_of(pending_request_).set_destination_complete();
    }
    changed_.notify_all();
    lock.unlock();
    module_finished(module_supplier, supplier_done_);
    return KyvdRunner::step_finished;
}

}  // namespace kyv::ops
