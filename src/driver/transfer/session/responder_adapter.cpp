#include "driver/transfer/session/responder_adapter.h"

#include "base/exception.h"
#include "driver/manager.h"
#include "driver/transfer/session/wire_path.h"
#include "runtime/log.h"

namespace kyv::driver::transfer::session {

using proto::msg::KyvpMessage;

namespace {

[[noreturn]] void session_error(const std::wstring& message) {
    throw KyvpException(std::wstring(KyvpSessionResponder_::class_name), message);
}

// Runs a driver call, carrying its failure as a session exception.
template <class Call>
void to_driver(Call&& call) {
    try {
        call();
    } catch (const KyvpException&) {
        throw;
    } catch (const ivra::IvraException& e) {
        throw KyvpException(std::wstring(KyvpSessionResponder_::class_name), e);
    }
}

}  // namespace

KyvpSessionResponder_::KyvpSessionResponder_(AdapterSettings settings) : KyvdtSessionAdapter(class_name, settings) {}

KyvpSessionResponder_::~KyvpSessionResponder_() = default;

void KyvpSessionResponder_::attach(KyvdtResponderPort* driver, const KyvdStringConverter* converter) {
    std::lock_guard lock(mutex_);
    file_sync_request_queue_.set_converter(converter);
    transfer_request_queue_.set_converter(converter);
    driver_.store(driver);
    driver_attached_locked();
}

KyvdManager* KyvpSessionResponder_::attached_manager() const {
    KyvdtResponderPort* driver = driver_.load();
    return driver != nullptr ? &driver->port_manager() : nullptr;
}

// ---- offers --------------------------------------------------------------------------------------------------

bool KyvpSessionResponder_::offer_file_resp(FileResponseOffer offer, bool wake) {
    std::unique_lock lock(mutex_);
    if (refused_closed_locked()) return true;
    if (!file_response_queue_.offer(std::move(offer))) {
        // A full queue: whatever was held back goes now, so that the session makes room.
        responses_held_ = false;
        release_and_wake(lock, true);
        return false;
    }
    if (wake) {
        responses_held_ = false;
        release_and_wake(lock, session_has_work_locked());
    } else {
        responses_held_ = true;
    }
    return true;
}

bool KyvpSessionResponder_::offer_final_file_resp(std::uint32_t file_seq, std::uint16_t code, std::uint64_t value,
                                                  std::optional<std::pair<std::uint8_t, ivra::Bytes>> attribute,
                                                  std::optional<std::pair<std::uint8_t, ivra::Bytes>> analysis,
                                                  bool wake) {
    return offer_file_resp(FileResponseOffer{.file_seq = file_seq,
                                             .code = code,
                                             .attribute = std::move(attribute),
                                             .analysis = std::move(analysis),
                                             .value = value,
                                             .on_request = true,
                                             .immediate = true},
                           wake);
}

void KyvpSessionResponder_::wake_for_held_responses() {
    std::unique_lock lock(mutex_);
    if (!responses_held_) return;
    responses_held_ = false;
    release_and_wake(lock, session_has_work_locked());
}

bool KyvpSessionResponder_::offer_file_resps(std::vector<FileResponseOffer>& offers) {
    std::unique_lock lock(mutex_);
    if (refused_closed_locked()) {
        offers.clear();
        return true;
    }
    std::size_t taken = 0;
    while (taken < offers.size() && file_response_queue_.offer(std::move(offers[taken]))) ++taken;
    const bool all = taken == offers.size();
    offers.erase(offers.begin(), offers.begin() + static_cast<std::ptrdiff_t>(taken));
    responses_held_ = false;
    release_and_wake(lock, !all || session_has_work_locked());
    return all;
}

bool KyvpSessionResponder_::offer_file_sync_req(std::uint32_t file_seq, const std::wstring& path,
                                                std::uint16_t status) {
    std::unique_lock lock(mutex_);
    if (refused_closed_locked()) return true;
    std::uint8_t separator = 0;
    if (!file_sync_request_queue_.offer(file_seq, to_wire_text(path, separator), status)) return false;
    release_and_wake(lock, session_has_work_locked());
    return true;
}

bool KyvpSessionResponder_::offer_file_sync_req_notice(std::uint32_t file_seq, const std::wstring& path,
                                                       std::uint16_t status) {
    std::unique_lock lock(mutex_);
    if (refused_closed_locked()) return true;
    std::uint8_t separator = 0;
    if (!file_sync_request_queue_.offer_notice(file_seq, to_wire_text(path, separator), status)) return false;
    release_and_wake(lock, session_has_work_locked());
    return true;
}

bool KyvpSessionResponder_::offer_source_request(const std::wstring& path) {
    std::unique_lock lock(mutex_);
    if (refused_closed_locked()) return true;
    if (!transfer_request_queue_.offer_src(path)) return false;
    release_and_wake(lock, session_has_work_locked());
    return true;
}

bool KyvpSessionResponder_::has_unsent_source_request() {
    std::lock_guard lock(mutex_);
    return transfer_request_queue_.has_pending_src();
}

void KyvpSessionResponder_::mark_sources_finished() {
    std::unique_lock lock(mutex_);
    if (refused_closed_locked()) return;
    transfer_request_queue_.mark_src_finished();
    release_and_wake(lock, session_has_work_locked());
}

bool KyvpSessionResponder_::offer_request(std::uint8_t module) {
    std::unique_lock lock(mutex_);
    if (refused_closed_locked()) return true;
    if (!transfer_request_queue_.offer_module_finished(module)) return false;
    release_and_wake(lock, session_has_work_locked());
    return true;
}

void KyvpSessionResponder_::flush_file_sync_requests() {
    std::unique_lock lock(mutex_);
    if (refused_closed_locked()) return;
    file_sync_request_queue_.flush_buffered();
    release_and_wake(lock, session_has_work_locked());
}

void KyvpSessionResponder_::flush_file_responses() {
    std::unique_lock lock(mutex_);
    if (refused_closed_locked()) return;
    file_response_queue_.flush_buffered();
    release_and_wake(lock, session_has_work_locked());
}

void KyvpSessionResponder_::wait_space(bool sync_requests) {
    std::unique_lock lock(mutex_);
    const bool full = sync_requests ? file_sync_request_queue_.is_full() : file_response_queue_.is_full();
    if (full) changed_.wait_for(lock, producer_wait);
}

void KyvpSessionResponder_::wait_file_resp_space() {
    wait_space(false);
}
void KyvpSessionResponder_::wait_file_sync_req_space() {
    wait_space(true);
}

void KyvpSessionResponder_::wait_file_sync_requests_sent() {
    std::unique_lock lock(mutex_);
    if (refused_closed_locked()) return;
    file_sync_request_queue_.flush_buffered();
    changed_.notify_all();
    while (!closed_flag_ && !aborting_ && !transport_failed_flag_ &&
           !(file_sync_request_queue_.is_empty() && !file_sync_request_queue_.has_pending())) {
        changed_.wait_for(lock, producer_wait);
    }
}

void KyvpSessionResponder_::set_file_response_limits(std::uint32_t items, std::uint32_t bytes) {
    std::lock_guard lock(mutex_);
    file_response_queue_.set_maxnum_msg_once(items);
    file_response_queue_.set_maxsize_msg_once(bytes);
}

void KyvpSessionResponder_::set_file_sync_request_limits(std::uint32_t items, std::uint32_t bytes) {
    std::lock_guard lock(mutex_);
    file_sync_request_queue_.set_maxnum_msg_once(items);
    file_sync_request_queue_.set_maxsize_msg_once(bytes);
}

// ---- queues under the mutex ----------------------------------------------------------------------------------

void KyvpSessionResponder_::pack_pending_locked() {
    file_response_queue_.flush_buffered();
    file_sync_request_queue_.flush_buffered();
}

void KyvpSessionResponder_::mark_signaled_locked() {
    file_response_queue_.set_signaled();
    file_sync_request_queue_.set_signaled();
    transfer_request_queue_.set_signaled();
}

void KyvpSessionResponder_::discard_all_locked() {
    file_response_queue_.abort();
    file_sync_request_queue_.abort();
    transfer_request_queue_.abort();
}

bool KyvpSessionResponder_::queues_empty_locked() const {
    return file_response_queue_.is_empty() && !file_response_queue_.has_pending() &&
           file_sync_request_queue_.is_empty() && !file_sync_request_queue_.has_pending() &&
           transfer_request_queue_.is_empty();
}

bool KyvpSessionResponder_::has_ready_locked() const {
    return !file_response_queue_.is_empty() || !file_sync_request_queue_.is_empty() ||
           !transfer_request_queue_.is_empty();
}

void KyvpSessionResponder_::take_locked(Msg* slots, bool& pre_signal) {
    const auto put = [&](OutSlot slot, std::optional<QueuedMessage> message) {
        if (!message) return;
        if (!message->after_signal) pre_signal = true;
        slots[static_cast<std::size_t>(slot)] = to_msg(std::move(*message));
    };
    const auto empty = [&](OutSlot slot) { return slots[static_cast<std::size_t>(slot)] == nullptr; };
    if (empty(OutSlot::file_response)) put(OutSlot::file_response, file_response_queue_.poll());
    if (empty(OutSlot::file_sync_request)) put(OutSlot::file_sync_request, file_sync_request_queue_.poll());
    if (empty(OutSlot::request)) put(OutSlot::request, transfer_request_queue_.poll());
}

// ---- session side --------------------------------------------------------------------------------------------

void KyvpSessionResponder_::notify(std::size_t group, const Msg& message) {
    if (!message) return;
    switch (group) {
        case 0:
            notify_req_module_finished(*message);
            break;
        case 2:
            notify_file_request(*message);
            break;
        case 3:
            notify_data_chunk(message);
            break;
        case 6:
            notify_file_sync_response(*message);
            break;
        default:
            break;
    }
}

void KyvpSessionResponder_::on_transport_failure() {
    if (has_driver()) {
        wait_for_manager_loaded();
        attached_manager()->notify_session_failure(code(Reason::session_failure));
    }
    std::lock_guard lock(mutex_);
    transport_failed_flag_ = true;
    changed_.notify_all();
}

void KyvpSessionResponder_::notify_req_module_finished(const KyvpMessage& message) {
    const auto* request = message.get<proto::msg::KyvpRequestMessage>();
    if (request == nullptr) session_error(L"The given message is not a request.");
    if (!wait_for_driver()) return;
    KyvdtResponderPort& driver = *driver_.load();
    to_driver([&] {
        for (const proto::Body& body : request->bodies) {
            if (const auto* control = std::get_if<proto::OperationModuleControlBody>(&body)) {
                if (control->code == 0) session_error(L"A module number 0 was received.");
                if ((control->flags & proto::OperationModuleControlBody::flag_finished) != 0 &&
                    driver.port_manager().is_loaded()) {
                    ivra::log_debug(L"_kyv::driver::KyvdResponder", L"notify_req_module_finished responder mod_num=%u",
                                    unsigned{control->code});
                    driver.notify_peer_module_finished(control->code);
                }
            }
        }
        wait_for_manager_loaded();
        if ((request->flags & proto::msg::KyvpRequestMessage::flag_fin) != 0) driver.notify_peer_fin();
    });
}

void KyvpSessionResponder_::notify_file_request(const KyvpMessage& message) {
    std::vector<const proto::FileRequestItem*> items;
    proto::FileRequestItem single_item;
    if (const auto* single = message.get<proto::msg::KyvpSingleFileRequestMessage>()) {
        single_item.indicator.value = single->file_sequence;
        for (const proto::Body& body : single->bodies) {
            if (const auto* b = std::get_if<proto::SourceIndicatorBody>(&body)) single_item.source = *b;
            if (const auto* b = std::get_if<proto::FileRequestBody>(&body)) single_item.main = *b;
            if (const auto* b = std::get_if<proto::FileResumeRequestBody>(&body)) single_item.resume = *b;
            if (const auto* b = std::get_if<proto::FileStatBody>(&body)) single_item.stat = *b;
            if (const auto* b = std::get_if<proto::DirectoryRequestBody>(&body)) single_item.directories.push_back(*b);
            if (const auto* b = std::get_if<proto::FileRequestExtraOptionsBody>(&body))
                single_item.extra_options.push_back(*b);
            if (const auto* b = std::get_if<proto::AbortBody>(&body)) single_item.abort = *b;
        }
        items.push_back(&single_item);
    } else if (const auto* multiple = message.get<proto::msg::KyvpMultipleFileRequestMessage>()) {
        for (const auto& item : multiple->items) items.push_back(&item);
    } else {
        session_error(L"The given message is not a file request.");
    }
    if (!wait_for_driver()) return;
    KyvdtResponderPort& driver = *driver_.load();
    for (const proto::FileRequestItem* item : items) {
        const proto::FileRequestBody* body = item->main ? std::get_if<proto::FileRequestBody>(&*item->main) : nullptr;
        if (body == nullptr) session_error(L"A file request item carries no file request.");
        ReceivedFileRequest request{.file_seq = item->indicator.value,
                                    .source_index = item->source ? item->source->value : 0,
                                    .request_type = body->request_type,
                                    .separator = body->separator,
                                    .flags = body->flags};
        if (!body->path.empty()) request.path = from_wire_text(driver.port_to_host_string(body->path), body->separator);
        if ((body->flags & proto::FileRequestBody::flag_second_path) != 0)
            request.second_path = from_wire_text(driver.port_to_host_string(body->second_path), body->separator);
        for (const auto& extra : item->extra_options) {
            if (extra.option_word) {
                request.extra_bits = *extra.option_word & 0xEC00;
                break;
            }
        }
        if (body->digest_algorithm > 1 && !body->digest.empty()) {
            request.digest_method = body->digest_algorithm;
            request.digest = body->digest;
        }
        if (body->request_type == proto::FileRequestBody::pre_confirm) request.file_size = body->file_size;
        request.attribute_kind = body->attribute_type;
        request.attribute = body->attribute;
        if ((body->flags & proto::FileRequestBody::flag_mtime) != 0)
            request.modification_time = static_cast<std::int64_t>(body->mtime);
        request.resume_requested = item->resume && (item->resume->flags & proto::FileResumeRequestBody::flag_resume);
        request.abort_reason = item->abort ? item->abort->code : 0;
        // Directory requests belong to the offer of a file; with a confirmation they mean nothing.
        const bool directories_apply = body->request_type != proto::FileRequestBody::confirm;
        if (!directories_apply && !item->directories.empty()) {
            ivra::log_warning(L"_kyv::driver::KyvdResponder",
                              L"Some requests for directories are found, but they are ignored.");
        }
        to_driver([&] {
            for (const proto::DirectoryRequestBody& dir : item->directories) {
                if (!directories_apply) break;
                driver.notify_dreq({.attribute_kind = dir.attribute_type,
                                    .attribute = dir.attribute,
                                    .path = from_wire_text(driver.port_to_host_string(dir.path), body->separator),
                                    .prefix = (request.extra_bits & ReceivedFileRequest::extra_prefix) != 0});
            }
            driver.notify_freq(std::move(request));
        });
    }
}

void KyvpSessionResponder_::notify_data_chunk(const Msg& message) {
    const std::shared_ptr<const void> keep = message;
    std::vector<ReceivedChunk> chunks;
    const auto fill_fin = [](ReceivedChunk& chunk, const std::optional<proto::FileFinBody>& fin) {
        if (!fin) return;
        chunk.final = true;
        chunk.end_position = fin->fin;
        if (fin->digest_algorithm > 1 && !fin->digest.empty()) {
            chunk.digest_method = fin->digest_algorithm;
            chunk.digest = fin->digest;
        }
    };
    if (const auto* single = message->get<proto::msg::KyvpSingleDataChunkMessage>()) {
        ReceivedChunk chunk{.file_seq = single->chunk.file_sequence,
                            .storage = keep,
                            .offset = single->chunk.offset,
                            .content = single->chunk.content,
                            .header_type = single->chunk.header_type,
                            .header = single->chunk.header_block};
        std::optional<proto::FileFinBody> fin;
        for (const proto::Body& body : single->bodies) {
            if (const auto* b = std::get_if<proto::DataChunkSourceInfoBody>(&body)) chunk.source_info = b->value;
            if (const auto* b = std::get_if<proto::FileFinBody>(&body)) fin = *b;
            if (std::holds_alternative<proto::FileOperationBody>(body)) chunk.file_operation = true;
        }
        fill_fin(chunk, fin);
        chunks.push_back(std::move(chunk));
    } else if (const auto* multiple = message->get<proto::msg::KyvpMultipleDataChunkMessage>()) {
        for (const auto& slice : multiple->items) {
            ReceivedChunk chunk{.file_seq = slice.slice.chunk.file_sequence,
                                .storage = keep,
                                .offset = slice.slice.chunk.offset,
                                .content = slice.slice.chunk.content,
                                .source_info = slice.source_info ? slice.source_info->value : 0,
                                .header_type = slice.slice.chunk.header_type,
                                .header = slice.slice.chunk.header_block,
                                .file_operation = slice.file_operation.has_value()};
            fill_fin(chunk, slice.file_fin);
            chunks.push_back(std::move(chunk));
        }
    } else {
        session_error(L"The given message is not a data chunk.");
    }
    if (!wait_for_driver()) return;
    KyvdtResponderPort& driver = *driver_.load();
    for (ReceivedChunk& chunk : chunks) to_driver([&] { driver.notify_dchunk(std::move(chunk)); });
}

void KyvpSessionResponder_::notify_file_sync_response(const KyvpMessage& message) {
    std::vector<std::pair<std::uint32_t, std::uint16_t>> answers;
    if (const auto* single = message.get<proto::msg::KyvpSingleFileSyncResponseMessage>()) {
        std::uint16_t code = 0;
        for (const proto::Body& body : single->bodies) {
            if (const auto* e = std::get_if<proto::ErrorBody>(&body)) code = e->code;
        }
        answers.emplace_back(single->file_sequence, code);
    } else if (const auto* multiple = message.get<proto::msg::KyvpMultipleFileSyncResponseMessage>()) {
        for (const auto& item : multiple->items)
            answers.emplace_back(item.indicator.value, item.error ? item.error->code : std::uint16_t{0});
    } else {
        session_error(L"The given message is not a file sync response.");
    }
    if (!wait_for_driver()) return;
    KyvdtResponderPort& driver = *driver_.load();
    for (const auto& answer : answers) to_driver([&] { driver.notify_fsync_resp(answer.first, answer.second); });
}

void KyvpSessionResponder_::notify_block_size(const proto::evt::KyvpTxUnitSizeEvent& event) {
    if (event.direction != proto::evt::KyvpEvent::to_driver || event.kind != proto::evt::KyvpTxUnitSizeEvent::id ||
        event.block_type != 1)
        return;
    if (!wait_for_driver()) return;
    wait_for_manager_loaded();
    driver_.load()->notify_header_block_size(event.size);
}

void KyvpSessionResponder_::on_signal_sent(std::uint16_t reason) {
    if (reason == code(Reason::peer_finished)) return;
    auto* driver = driver_.load();
    if (driver != nullptr && driver->port_manager().is_loaded()) driver->notify_signal_sent(reason);
}

}  // namespace kyv::driver::transfer::session
