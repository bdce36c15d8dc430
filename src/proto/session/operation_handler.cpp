#include "proto/session/operation_handler.h"

#include <chrono>
#include <thread>
#include <utility>

#include "base/exception.h"
#include "base/file.h"
#include "base/protocol_version.h"
#include "base/shared_data.h"
#include "base/unique_file.h"
#include "proto/session/session_handler.h"
#include "proto/session/session_properties.h"
#include "runtime/exception.h"
#include "runtime/log.h"

namespace kyv::proto {

namespace {
constexpr std::wstring_view owner = KyvpSessionOperationHandler::class_name;
constexpr std::uint16_t reason_no_more_msgs = 0x9FFA;

// The driver's order of next_msgs: the data chunk moves behind the file sync response.
constexpr Slot driver_order[msg_group_size] = {Slot::request,       Slot::response,          Slot::file_request,
                                               Slot::file_response, Slot::file_sync_request, Slot::file_sync_response,
                                               Slot::data_chunk,    Slot::text_block,        Slot::signal};

std::uint16_t code_of(const msg::KyvpMessage& m) {
    return m.header.reset ? static_cast<std::uint16_t>(m.header.reset->value) : 0;
}

// A callback file of a name no other operation or process holds, in `directory`: ten tries 16 ms apart.
std::wstring claim_callback_file(const std::wstring& directory, std::wstring_view suffix, std::wstring_view purpose) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(16));
        const std::wstring name = KyvuUniqueFileGenerator::generate(directory, L"kyv.cb.", suffix, purpose, true);
        if (name.empty()) continue;
        return directory.empty() ? name : KyvFile::create_child(directory, name)->get_path();
    }
    ivra::log_info_always(owner, L"Internal error.");
    throw KyvException(std::wstring(owner), L"Generating a file for " + std::wstring(purpose) +
                                                L" was failed. You could not create a lock file after tries in 10 "
                                                L"times (at=" +
                                                directory + L").");
}

// A sink appending to a callback file; the console names "-" and "!" are no file.
std::unique_ptr<ivra::OutputSink> open_callback_output(const std::wstring& path, std::wstring_view label) {
    if (path.empty()) {
        throw ivra::IvraIllegalArgumentException(std::wstring(owner),
                                                 L"No path of " + std::wstring(label) + L" output is given.");
    }
    std::unique_ptr<ivra::OutputSink> sink;
    if (path != L"-" && path != L"!") sink = ivra::output_open(path);
    if (!sink) {
        const std::wstring text =
            L"Creating log handler for " + std::wstring(label) + L" output was failed (path=" + path + L").";
        ivra::log_info(owner, L"%ls", text);
        throw ivra::IvraIOException(std::wstring(owner), text);
    }
    return sink;
}
}  // namespace

KyvpSessionOperationHandler::KyvpSessionOperationHandler(std::uint8_t role, KyvpSessionProperties& properties,
                                                         std::uint16_t opseq)
    : opseq_(opseq), optype_(properties.app_type), role_(role), properties_(properties) {}

KyvpSessionOperationHandler::~KyvpSessionOperationHandler() = default;

void KyvpSessionOperationHandler::write_shared_data() {
    refuse_shared_data(owner);
}
void KyvpSessionOperationHandler::read_shared_data() {
    refuse_shared_data(owner);
}

void KyvpSessionOperationHandler::set_session_handler(KyvpSessionHandler& handler) {
    if (session_handler_ != nullptr)
        throw ivra::IvraIllegalStateException(std::wstring(owner), L"A session handler is set already.");
    session_handler_ = &handler;
}

bool KyvpSessionOperationHandler::is_session_established() const {
    if (session_handler_ == nullptr)
        throw ivra::IvraIllegalStateException(std::wstring(owner), L"No session handler is set.");
    return session_handler_->is_established() || session_handler_->negotiating_proto_ver() ||
           session_handler_->validated_proto_ver();
}

std::uint8_t KyvpSessionOperationHandler::get_peer_proto_ver() const {
    if (session_handler_ == nullptr)
        throw ivra::IvraIllegalStateException(std::wstring(owner), L"No session handler is set.");
    if (session_handler_->is_established()) return properties_.negotiated_proto_ver;
    if (const auto v = session_handler_->validated_proto_ver()) return *v;
    if (const auto v = session_handler_->negotiating_proto_ver()) return *v;
    throw ivra::IvraIllegalStateException(std::wstring(owner), L"No protocol version of the peer is known yet.");
}

void KyvpSessionOperationHandler::stamp_opseq(msg::KyvpMessage& message) const {
    stamp_operation_id(message, opseq_);
}

bool KyvpSessionOperationHandler::has_next_msg(std::uint32_t) const {
    return false;
}
void KyvpSessionOperationHandler::on_next_msg(msg::KyvpMessage&, std::uint32_t) {}
void KyvpSessionOperationHandler::on_msg_complete(const msg::KyvpMessage&, std::uint32_t) {}
void KyvpSessionOperationHandler::on_msg_completed(const msg::KyvpMessage&, std::uint32_t) {}
void KyvpSessionOperationHandler::on_msg_fail(const msg::KyvpMessage&, std::uint32_t) {}
void KyvpSessionOperationHandler::on_msg_failed(const msg::KyvpMessage&, std::uint32_t) {}
void KyvpSessionOperationHandler::on_msg_notify(const msg::KyvpMessage&, std::uint32_t) {}
void KyvpSessionOperationHandler::on_msg_notified(const msg::KyvpMessage&, std::uint32_t) {}

void KyvpSessionOperationHandler::name_in_request(msg::KyvpMessage& message, std::uint32_t option_word) const {
    auto* request = message.get<msg::KyvpRequestMessage>();
    if (request == nullptr) return;
    message.header.set_operation_id(get_seq());
    request->set_op_seq(get_seq());
    request->set_op_type(get_type());
    if (is_feature_supported(Feature::operation_options, get_peer_proto_ver())) request->set_op_options(option_word);
}

void KyvpSessionOperationHandler::on_negotiated(bool success, std::uint16_t reason) {
    {
        std::lock_guard lock(driver_mutex_);
        result_ = success;
        negotiation_reason_ = reason;
        negotiated_ = true;
    }
    driver_changed_.notify_all();
}

// ---- references ----------------------------------------------------------------------------------------------------

bool KyvpSessionOperationHandler::retain() {
    std::lock_guard lock(ref_mutex_);
    if (gate_) return false;
    ++refs_;
    ivra::log_investigation(owner, L"retain done (opseq=%u, ref=%u)", unsigned(opseq_), unsigned(refs_));
    return true;
}

void KyvpSessionOperationHandler::release() {
    {
        std::lock_guard lock(ref_mutex_);
        if (refs_ == 0) throw ivra::IvraIllegalStateException(std::wstring(owner), L"Internal error.");
        --refs_;
        ivra::log_investigation(owner, L"release done (opseq=%u, ref=%u)", unsigned(opseq_), unsigned(refs_));
        if (refs_ != 0) return;
    }
    refs_zero_.notify_all();
}

void KyvpSessionOperationHandler::close_gate() {
    std::lock_guard lock(ref_mutex_);
    gate_ = true;
}

void KyvpSessionOperationHandler::wait_for_zero_refs() {
    std::unique_lock lock(ref_mutex_);
    gate_ = true;
    refs_zero_.wait(lock, [&] { return refs_ == 0; });
}

// ---- driver --------------------------------------------------------------------------------------------------------

void KyvpSessionOperationHandler::load_driver(KyvpDriverCallbackTable* table) {
    if (table == nullptr) throw ivra::IvraNullPointerException(std::wstring(owner), L"No driver table.");
    {
        std::lock_guard lock(driver_mutex_);
        if (table_.load() != nullptr)
            throw ivra::IvraIllegalStateException(std::wstring(owner), L"A driver is already loaded.");
        table_ = table;
    }
    driver_changed_.notify_all();
    ivra::log_debug(owner, L"load_driver done (opseq=%u, driver=%p).", unsigned(opseq_), static_cast<void*>(table));
}

void KyvpSessionOperationHandler::unload_driver() {
    // A session thread may hold a reference while it sleeps in the driver's wait for messages: with the gate
    // closed no thread enters the driver again, and the last wake ends that wait, so the thread lets go at once
    // instead of at the end of its back-off. The driver is still alive here; its waker is gone once this returns.
    close_gate();
    {
        std::lock_guard lock(waker_mutex_);
        if (auto waker = std::exchange(driver_waker_, nullptr)) waker();
    }
    wait_for_zero_refs();
    KyvpDriverCallbackTable* table = nullptr;
    {
        std::lock_guard lock(driver_mutex_);
        table = table_.exchange(nullptr);
    }
    if (table != nullptr && table->context != nullptr) {
        ivra::log_debug(owner, L"unload_driver done (opseq=%u, driver=%p).", unsigned(opseq_),
                        static_cast<void*>(table));
    }
    driver_changed_.notify_all();
}

bool KyvpSessionOperationHandler::has_driver() const noexcept {
    const KyvpDriverCallbackTable* table = table_.load();
    return table != nullptr && table->context != nullptr;
}

void KyvpSessionOperationHandler::wait_for_driver() {
    std::unique_lock lock(driver_mutex_);
    driver_changed_.wait(lock, [&] { return table_.load() != nullptr || (negotiated_.load() && !result_.load()); });
}

// ---- abort ---------------------------------------------------------------------------------------------------------

bool KyvpSessionOperationHandler::abort(std::uint16_t reason) {
    try {
        {
            std::lock_guard lock(abort_mutex_);
            if (pending_abort_ || pending_final_) return false;
            auto signal = std::make_shared<msg::KyvpMessage>(msg::KyvpMessage::create_signal(reason, false));
            Msg final_signal;
            if (opseq_ != 0)
                final_signal =
                    std::make_shared<msg::KyvpMessage>(msg::KyvpMessage::create_signal(reason_no_more_msgs, false));
            pending_abort_ = std::move(signal);
            pending_final_ = std::move(final_signal);
            if (abort_set_.load() || final_signal_sent_.load()) {
                ivra::log_info(owner, L"Abort signal set : 0x%04X", unsigned(reason));
            } else {
                abort_code_ = reason;
                abort_set_ = true;
                ivra::log_info(owner, L"Abort set : 0x%04X", unsigned(reason));
            }
        }
        wake();
        return true;
    } catch (const IvraException& e) {
        ivra::log_caught(owner, e);
    } catch (const std::exception& e) {
        ivra::log_info_always(owner, L"Unexpected std::exception was caught.%hs", e.what());
    } catch (...) {
        ivra::log_info_always(owner, L"Unexpected something as exception was caught.");
    }
    return false;
}

Msg KyvpSessionOperationHandler::take_abort_signal() {
    std::lock_guard lock(abort_mutex_);
    if (pending_abort_) return std::exchange(pending_abort_, nullptr);
    return std::exchange(pending_final_, nullptr);
}

// ---- dispatch ------------------------------------------------------------------------------------------------------

// 254 without a table or context; 127 for a null entry; a driver's 128 is raised as KyvpException.
template <class Call>
int KyvpSessionOperationHandler::dispatch(Call&& call) {
    KyvpDriverCallbackTable* table = table_.load();
    if (table == nullptr || table->context == nullptr) return driver_status::no_table;
    KyvpDriverError error = nullptr;
    const int status = call(*table, &error);
    if (status == driver_status::raised) {
        std::unique_ptr<ivra::IvraException> cause(error);
        if (cause) throw KyvpException(std::wstring(owner), *cause);
        throw KyvpException(std::wstring(owner), Reason::none);
    }
    return status;
}

int KyvpSessionOperationHandler::is_send_finished(bool& finished) {
    return dispatch([&](KyvpDriverCallbackTable& t, KyvpDriverError* e) {
        return t.is_send_finished ? t.is_send_finished(t.context, &finished, e) : driver_status::missing_callback;
    });
}

int KyvpSessionOperationHandler::next_msgs(MessageSlots& slots, bool& short_recv_timeout) {
    return dispatch([&](KyvpDriverCallbackTable& t, KyvpDriverError* e) {
        if (!t.next_msgs) return driver_status::missing_callback;
        Msg driver_slots[msg_group_size];
        for (std::size_t i = 0; i < msg_group_size; ++i) driver_slots[i] = slots[driver_order[i]];
        const int status = t.next_msgs(t.context, driver_slots, &short_recv_timeout, e);
        for (std::size_t i = 0; i < msg_group_size; ++i) slots[driver_order[i]] = std::move(driver_slots[i]);
        return status;
    });
}

int KyvpSessionOperationHandler::wait_for_msgs(std::uint32_t usec) {
    return dispatch([&](KyvpDriverCallbackTable& t, KyvpDriverError* e) {
        return t.wait_for_msgs ? t.wait_for_msgs(t.context, usec, e) : driver_status::missing_callback;
    });
}

int KyvpSessionOperationHandler::next_event(std::unique_ptr<evt::KyvpEvent>& event) {
    return dispatch([&](KyvpDriverCallbackTable& t, KyvpDriverError* e) {
        return t.next_event ? t.next_event(t.context, &event, e) : driver_status::missing_callback;
    });
}

int KyvpSessionOperationHandler::on_sent(Slot slot, const Msg& message, const SentFacts& facts) {
    const auto position = group_position(slot);
    if (!position) return driver_status::done;
    // Once aborted, the driver hears no more of its signals; the last one tells that the operation said its
    // last word.
    if (slot == Slot::signal && abort_set_.load()) {
        ivra::log_info(owner, L"Signal on aborting : 0x%04X", unsigned(code_of(*message)));
        if (code_of(*message) == reason_no_more_msgs) final_signal_sent_ = true;
        (void)facts;
        return driver_status::done;
    }
    return dispatch([&](KyvpDriverCallbackTable& t, KyvpDriverError* e) {
        auto callback = t.complete[*position];
        return callback ? callback(t.context, &message, e) : driver_status::missing_callback;
    });
}

int KyvpSessionOperationHandler::on_send_failed(Slot slot, const Msg& message, const SentFacts&) {
    const auto position = group_position(slot);
    if (!position) return driver_status::done;
    return dispatch([&](KyvpDriverCallbackTable& t, KyvpDriverError* e) {
        auto callback = t.fail[*position];
        return callback ? callback(t.context, &message, e) : driver_status::missing_callback;
    });
}

int KyvpSessionOperationHandler::notify(Slot slot, const Msg& message) {
    const auto position = group_position(slot);
    if (!position) return driver_status::done;
    if (final_signal_sent_.load()) return driver_status::done;
    if (table_.load() == nullptr) wait_for_driver();
    return dispatch([&](KyvpDriverCallbackTable& t, KyvpDriverError* e) {
        auto callback = t.notify[*position];
        return callback ? callback(t.context, &message, e) : driver_status::missing_callback;
    });
}

int KyvpSessionOperationHandler::complete_event(evt::KyvpEvent& event) {
    return dispatch([&](KyvpDriverCallbackTable& t, KyvpDriverError* e) {
        return t.complete_event ? t.complete_event(t.context, &event, e) : driver_status::missing_callback;
    });
}

int KyvpSessionOperationHandler::notify_tx_unit_size(const evt::KyvpTxUnitSizeEvent& event) {
    if (final_signal_sent_.load()) return driver_status::done;
    if (table_.load() == nullptr) wait_for_driver();
    return dispatch([&](KyvpDriverCallbackTable& t, KyvpDriverError* e) {
        return t.notify_tx_unit_size ? t.notify_tx_unit_size(t.context, &event, e) : driver_status::missing_callback;
    });
}

int KyvpSessionOperationHandler::no_transport_work_anymore() {
    return dispatch([&](KyvpDriverCallbackTable& t, KyvpDriverError* e) {
        return t.no_transport_work_anymore ? t.no_transport_work_anymore(t.context, e)
                                           : driver_status::missing_callback;
    });
}

int KyvpSessionOperationHandler::finish_op() {
    return dispatch([&](KyvpDriverCallbackTable& t, KyvpDriverError* e) {
        return t.finish_op ? t.finish_op(t.context, e) : driver_status::missing_callback;
    });
}

void KyvpSessionOperationHandler::wake() {
    driver_changed_.notify_all();
    std::lock_guard lock(waker_mutex_);
    if (driver_waker_) driver_waker_();
}

void KyvpSessionOperationHandler::set_driver_waker(std::function<void()> waker) {
    std::lock_guard lock(waker_mutex_);
    driver_waker_ = std::move(waker);
}

void KyvpSessionOperationHandler::prepare_callback_files() {
    prepare_callback_resources();
    prepare_callback_output();
}

void KyvpSessionOperationHandler::prepare_callback_resources() {
    if (properties_.privsep_switch == 0) return;
    const std::wstring& directory = properties_.privsep_dir;
    callback_param_path_ = claim_callback_file(directory, L".param", L"parameter file of callback");
    callback_result_path_ = claim_callback_file(directory, L".out", L"result file of callback");
    ivra::log_debug(owner, L"prepare_callback_resources done (p=%ls, o=%ls).", callback_param_path_,
                    callback_result_path_);
}

void KyvpSessionOperationHandler::prepare_callback_output() {
    if (properties_.privsep_switch == 0) return;
    auto parameter = open_callback_output(callback_param_path_, L"parameter");
    ivra::log_debug(owner, L"prepare_callback_output log_handler (parameter_output, %p, path=%ls).",
                    static_cast<void*>(parameter.get()), callback_param_path_);
    auto result = open_callback_output(callback_result_path_, L"result");
    ivra::log_debug(owner, L"prepare_callback_output log_handler (result_output, %p, path=%ls).",
                    static_cast<void*>(result.get()), callback_result_path_);
    callback_param_output_ = std::move(parameter);
    callback_result_output_ = std::move(result);
}

}  // namespace kyv::proto
