#include "driver/transfer/session/initiator_adapter.h"

#include "base/exception.h"
#include "driver/manager.h"
#include "driver/transfer/session/option_exchange.h"
#include "driver/transfer/session/wire_path.h"
#include "runtime/log.h"

namespace kyv::driver::transfer::session {

using proto::msg::KyvpMessage;

namespace {

[[noreturn]] void session_error(const std::wstring& message) {
    throw KyvpException(std::wstring(KyvpSessionInitiator_::class_name), message);
}

}  // namespace

KyvpSessionInitiator_::KyvpSessionInitiator_(AdapterSettings settings, std::uint32_t source_count)
    : KyvdtSessionAdapter(class_name, settings), source_count_(source_count) {
    pre_confirm_queue_.set_source_count(source_count);
    confirm_queue_.set_source_count(source_count);
    abort_queue_.set_source_count(source_count);
}

KyvpSessionInitiator_::~KyvpSessionInitiator_() = default;

void KyvpSessionInitiator_::attach(KyvdtInitiatorPort* driver, const KyvdStringConverter* converter) {
    std::lock_guard lock(mutex_);
    pre_confirm_queue_.set_converter(converter);
    request_queue_.set_converter(converter);
    driver_.store(driver);
    driver_attached_locked();
}

KyvdManager* KyvpSessionInitiator_::attached_manager() const {
    KyvdtInitiatorPort* driver = driver_.load();
    return driver != nullptr ? &driver->port_manager() : nullptr;
}

// ---- offers --------------------------------------------------------------------------------------------------

bool KyvpSessionInitiator_::offer_file_request(KyvdTransferFileRequestMessageQueue& queue,
                                               const FileRequestOffer& offer) {
    std::unique_lock lock(mutex_);
    if (refused_closed_locked()) return true;
    if (!queue.offer(offer)) return false;
    release_and_wake(lock, session_has_work_locked());
    return true;
}

bool KyvpSessionInitiator_::offer_pre_confirm_req(const FileRequestOffer& offer) {
    return offer_file_request(pre_confirm_queue_, offer);
}

bool KyvpSessionInitiator_::offer_confirm_req(const FileRequestOffer& offer) {
    return offer_file_request(confirm_queue_, offer);
}

bool KyvpSessionInitiator_::offer_abort_req(std::uint32_t file_seq, std::uint16_t reason) {
    return offer_file_request(abort_queue_, FileRequestOffer{.file_seq = file_seq, .reason = reason});
}

bool KyvpSessionInitiator_::offer_data_chunk(const KyvdtDataChunk& chunk, std::shared_ptr<const void> storage,
                                             bool flush_now) {
    std::unique_lock lock(mutex_);
    if (refused_closed_locked()) return true;
    if (!data_chunk_queue_.has_space()) return false;
    if (auto single = data_chunk_queue_.offer_dchunk(chunk, std::move(storage), flush_now, signal_queued_))
        data_chunk_queue_.append(std::move(*single));
    release_and_wake(lock, session_has_work_locked());
    return true;
}

bool KyvpSessionInitiator_::offer_file_sync_resp(std::uint32_t file_seq, std::uint16_t code) {
    std::unique_lock lock(mutex_);
    if (refused_closed_locked()) return true;
    if (!file_sync_response_queue_.offer(file_seq, code)) return false;
    release_and_wake(lock, session_has_work_locked());
    return true;
}

bool KyvpSessionInitiator_::offer_request(std::uint8_t module) {
    std::unique_lock lock(mutex_);
    if (refused_closed_locked()) return true;
    if (!request_queue_.offer_module_finished(module)) return false;
    release_and_wake(lock, session_has_work_locked());
    return true;
}

void KyvpSessionInitiator_::flush_pre_confirm_requests() {
    std::unique_lock lock(mutex_);
    if (refused_closed_locked()) return;
    pre_confirm_queue_.flush_buffered();
    release_and_wake(lock, session_has_work_locked());
}

void KyvpSessionInitiator_::flush_confirm_requests() {
    std::unique_lock lock(mutex_);
    if (refused_closed_locked()) return;
    confirm_queue_.flush_buffered();
    release_and_wake(lock, session_has_work_locked());
}

void KyvpSessionInitiator_::flush_abort_requests() {
    std::unique_lock lock(mutex_);
    if (refused_closed_locked()) return;
    abort_queue_.flush_buffered();
    release_and_wake(lock, session_has_work_locked());
}

void KyvpSessionInitiator_::flush_file_sync_responses() {
    std::unique_lock lock(mutex_);
    if (refused_closed_locked()) return;
    file_sync_response_queue_.flush_buffered();
    release_and_wake(lock, session_has_work_locked());
}

void KyvpSessionInitiator_::flush_data_chunks() {
    std::unique_lock lock(mutex_);
    if (refused_closed_locked()) return;
    data_chunk_queue_.flush_buffered();
    release_and_wake(lock, session_has_work_locked());
}

// ---- waits ---------------------------------------------------------------------------------------------------

void KyvpSessionInitiator_::wait_space(const KyvdTransferFileRequestMessageQueue& queue) {
    std::unique_lock lock(mutex_);
    if (queue.is_full()) changed_.wait_for(lock, producer_wait);
}

void KyvpSessionInitiator_::wait_pre_confirm_queue_space() {
    wait_space(pre_confirm_queue_);
}
void KyvpSessionInitiator_::wait_confirm_queue_space() {
    wait_space(confirm_queue_);
}
void KyvpSessionInitiator_::wait_abort_queue_space() {
    wait_space(abort_queue_);
}

void KyvpSessionInitiator_::wait_file_sync_resp_space() {
    std::unique_lock lock(mutex_);
    if (file_sync_response_queue_.is_full()) changed_.wait_for(lock, producer_wait);
}

void KyvpSessionInitiator_::wait_data_chunk_space(std::uint32_t usec) {
    std::unique_lock lock(mutex_);
    if (data_chunk_queue_.has_space()) return;
    changed_.wait_for(lock, std::chrono::microseconds(usec == 0 ? 16000 : usec));
}

void KyvpSessionInitiator_::wait_file_requests_sent(bool wait) {
    std::unique_lock lock(mutex_);
    pre_confirm_queue_.flush_buffered();
    confirm_queue_.flush_buffered();
    abort_queue_.flush_buffered();
    changed_.notify_all();
    if (!wait) return;
    while (!transport_failed_flag_ &&
           !(pre_confirm_queue_.is_empty() && confirm_queue_.is_empty() && abort_queue_.is_empty()))
        changed_.wait_for(lock, producer_wait);
}

// ---- limits --------------------------------------------------------------------------------------------------

void KyvpSessionInitiator_::apply_header_unit_size(std::uint32_t max_files, std::uint32_t header_block_size) {
    std::lock_guard lock(mutex_);
    unit_size_copy[0] = unit_size_copy[1] = header_block_size;
    for (KyvdTransferFileRequestMessageQueue* q :
         {static_cast<KyvdTransferFileRequestMessageQueue*>(&pre_confirm_queue_),
          static_cast<KyvdTransferFileRequestMessageQueue*>(&confirm_queue_),
          static_cast<KyvdTransferFileRequestMessageQueue*>(&abort_queue_)}) {
        q->set_maxnum_msg_once(max_files);
        q->set_maxsize_msg_once(header_block_size);
        q->set_total_file_size_limit(header_block_size);
    }
    file_sync_response_queue_.set_maxnum_msg_once(max_files);
    file_sync_response_queue_.set_maxsize_msg_once(header_block_size);
}

void KyvpSessionInitiator_::set_data_chunk_capacity(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    data_chunk_queue_.set_capacity(bytes);
}

void KyvpSessionInitiator_::set_data_chunk_size_limit(std::uint32_t bytes) {
    std::lock_guard lock(mutex_);
    data_chunk_queue_.set_maxsize_dchunk(bytes);
}

// ---- queues under the mutex ----------------------------------------------------------------------------------

void KyvpSessionInitiator_::pack_pending_locked() {
    pre_confirm_queue_.flush_buffered();
    confirm_queue_.flush_buffered();
    abort_queue_.flush_buffered();
    file_sync_response_queue_.flush_buffered();
    data_chunk_queue_.flush_buffered();
}

void KyvpSessionInitiator_::mark_signaled_locked() {
    pre_confirm_queue_.set_signaled();
    confirm_queue_.set_signaled();
    abort_queue_.set_signaled();
    file_sync_response_queue_.set_signaled();
    request_queue_.set_signaled();
    data_chunk_queue_.flush_buffered();
}

void KyvpSessionInitiator_::discard_all_locked() {
    pre_confirm_queue_.abort();
    confirm_queue_.abort();
    abort_queue_.abort();
    file_sync_response_queue_.abort();
    request_queue_.abort();
    data_chunk_queue_.abort();
}

bool KyvpSessionInitiator_::queues_empty_locked() const {
    return data_chunk_queue_.is_empty() && !data_chunk_queue_.has_pending() && pre_confirm_queue_.is_empty() &&
           !pre_confirm_queue_.has_pending() && confirm_queue_.is_empty() && !confirm_queue_.has_pending() &&
           abort_queue_.is_empty() && !abort_queue_.has_pending() && file_sync_response_queue_.is_empty() &&
           !file_sync_response_queue_.has_pending() && request_queue_.is_empty();
}

std::optional<QueuedMessage> KyvpSessionInitiator_::take_file_request_locked() {
    if (pre_confirm_queue_.is_empty() && confirm_queue_.is_empty() && abort_queue_.is_empty()) return std::nullopt;
    KyvdTransferFileRequestMessageQueue* order[3];
    switch (file_request_turn_ % 4) {
        case 0:
            order[0] = &abort_queue_, order[1] = &confirm_queue_, order[2] = &pre_confirm_queue_;
            break;
        case 1:
            order[0] = &confirm_queue_, order[1] = &pre_confirm_queue_, order[2] = &abort_queue_;
            break;
        default:
            order[0] = &pre_confirm_queue_, order[1] = &confirm_queue_, order[2] = &abort_queue_;
            break;
    }
    for (KyvdTransferFileRequestMessageQueue* queue : order) {
        if (auto message = queue->poll()) {
            ++file_request_turn_;
            return message;
        }
    }
    return std::nullopt;
}

bool KyvpSessionInitiator_::has_ready_locked() const {
    return !data_chunk_queue_.is_empty() || !pre_confirm_queue_.is_empty() || !confirm_queue_.is_empty() ||
           !abort_queue_.is_empty() || !file_sync_response_queue_.is_empty() || !request_queue_.is_empty();
}

void KyvpSessionInitiator_::take_locked(Msg* slots, bool& pre_signal) {
    const auto put = [&](OutSlot slot, std::optional<QueuedMessage> message) {
        if (!message) return;
        if (!message->after_signal) pre_signal = true;
        slots[static_cast<std::size_t>(slot)] = to_msg(std::move(*message));
    };
    const auto empty = [&](OutSlot slot) { return slots[static_cast<std::size_t>(slot)] == nullptr; };
    if (empty(OutSlot::file_request)) put(OutSlot::file_request, take_file_request_locked());
    if (empty(OutSlot::file_sync_response)) put(OutSlot::file_sync_response, file_sync_response_queue_.poll());
    if (empty(OutSlot::data_chunk)) put(OutSlot::data_chunk, data_chunk_queue_.poll());
    // A module-control Request says that a module has finished; the peer takes "data module finished" as the end
    // of the data. A round hands the Request on before the data chunk, so it waits until no data is left to go.
    const bool data_left =
        !empty(OutSlot::data_chunk) || !data_chunk_queue_.is_empty() || data_chunk_queue_.has_pending();
    if (empty(OutSlot::request) && !data_left) put(OutSlot::request, request_queue_.poll());
}

// ---- session side --------------------------------------------------------------------------------------------

void KyvpSessionInitiator_::on_sent(std::size_t group, const Msg& message) {
    if (message && group == 3) count_sent_data(*message);
}

void KyvpSessionInitiator_::count_sent_data(const KyvpMessage& message) {
    KyvdtInitiatorPort* driver = driver_.load();
    if (driver == nullptr || !driver->port_manager().is_loaded()) return;
    if (const auto* single = message.get<proto::msg::KyvpSingleDataChunkMessage>()) {
        driver->add_sent_data(single->chunk.content.size());
    } else if (const auto* multiple = message.get<proto::msg::KyvpMultipleDataChunkMessage>()) {
        std::uint64_t bytes = 0;
        for (const auto& slice : multiple->items) bytes += slice.slice.chunk.content.size();
        driver->add_sent_data(bytes);
    }
}

void KyvpSessionInitiator_::notify(std::size_t group, const Msg& message) {
    if (!message) return;
    switch (group) {
        case 0:
            notify_req_module_finished(*message);
            break;
        case 4:
            notify_file_response(*message);
            break;
        case 5:
            notify_file_sync_request(*message);
            break;
        default:
            break;
    }
}

void KyvpSessionInitiator_::on_transport_failure() {
    KyvdtSessionAdapter::on_transport_failure();
}

void KyvpSessionInitiator_::notify_req_module_finished(const KyvpMessage& message) {
    const auto* request = message.get<proto::msg::KyvpRequestMessage>();
    if (request == nullptr) session_error(L"The given message is not a request.");
    if (!wait_for_driver()) return;
    KyvdtInitiatorPort& driver = *driver_.load();
    for (const proto::Body& body : request->bodies) {
        if (const auto* sources = std::get_if<proto::SourceBody>(&body)) {
            if (settings_.peer_sources == AdapterSettings::PeerSources::refused || sources_complete_) {
                ivra::log_info(class_name, L"Source paths from the peer were refused.");
                throw KyvpException(std::wstring(class_name), L"Source paths from the peer were refused.",
                                    Reason::negotiation_failed);
            }
            std::vector<std::wstring> paths;
            paths.reserve(sources->paths.size());
            for (const ivra::Bytes& bytes : sources->paths)
                paths.push_back(from_wire_text(driver.port_to_host_string(bytes), wire_separator_backslash));
            if (settings_.peer_sources == AdapterSettings::PeerSources::relative_only)
                paths = accept_response_sources(true, std::move(paths));
            for (const std::wstring& path : paths) driver.add_source(path);
            if ((sources->flags & proto::SourceBody::flag_complete) != 0) {
                sources_complete_ = true;
                driver.complete_sources();
            }
        }
    }
    for (const proto::Body& body : request->bodies) {
        if (const auto* control = std::get_if<proto::OperationModuleControlBody>(&body)) {
            if (control->code == 0) session_error(L"A module number 0 was received.");
            if ((control->flags & proto::OperationModuleControlBody::flag_finished) != 0 &&
                driver.port_manager().is_loaded()) {
                ivra::log_debug(L"_kyv::driver::KyvdInitiator", L"notify_req_module_finished initiator mod_num=%u",
                                unsigned{control->code});
                driver.notify_peer_module_finished(control->code);
            }
        }
    }
    if (driver.port_manager().is_loaded() && (request->flags & proto::msg::KyvpRequestMessage::flag_fin) != 0)
        driver.notify_peer_fin();
}

void KyvpSessionInitiator_::notify_file_response(const KyvpMessage& message) {
    const auto decode =
        [](std::uint32_t seq, const proto::FileResponse& record, const std::optional<proto::ErrorBody>& error,
           const std::optional<proto::FileResumeSpecBody>& resume, const std::optional<proto::FileStatBody>& stat) {
            FileResponseNotice notice{.file_seq = seq};
            if (stat) {
                if ((stat->flags & proto::FileStatBody::flag_attribute) != 0)
                    notice.attribute = std::make_pair(stat->items[2].type, stat->items[2].bytes);
                if ((stat->flags & proto::FileStatBody::flag_value) != 0) notice.stat_value = stat->value;
                if ((stat->flags & proto::FileStatBody::flag_analysis) != 0)
                    notice.analysis = std::make_pair(stat->items[3].type, stat->items[3].bytes);
            }
            if ((record.flags & proto::FileResponse::flag_refused) != 0) {
                notice.code = error ? error->code : 0;
                notice.resume_position = resume ? resume->position : 0;
            } else {
                if ((record.flags & proto::FileResponse::flag_accepted) == 0)
                    session_error(L"A file response is neither accepted nor refused.");
                notice.mark = (record.flags & proto::FileResponse::flag_mark) != 0;
                notice.value = record.value;
            }
            return notice;
        };
    std::vector<FileResponseNotice> notices;
    if (const auto* single = message.get<proto::msg::KyvpSingleFileResponseMessage>()) {
        std::optional<proto::ErrorBody> error;
        std::optional<proto::FileResumeSpecBody> resume;
        std::optional<proto::FileStatBody> stat;
        for (const proto::Body& body : single->bodies) {
            if (const auto* e = std::get_if<proto::ErrorBody>(&body)) error = *e;
            if (const auto* r = std::get_if<proto::FileResumeSpecBody>(&body)) resume = *r;
            if (const auto* s = std::get_if<proto::FileStatBody>(&body)) stat = *s;
        }
        notices.push_back(decode(single->file_sequence, single->record, error, resume, stat));
    } else if (const auto* multiple = message.get<proto::msg::KyvpMultipleFileResponseMessage>()) {
        for (const auto& item : multiple->items)
            notices.push_back(decode(item.indicator.value, item.response.response, item.error, item.resume, item.stat));
    } else {
        session_error(L"The given message is not a file response.");
    }
    if (!wait_for_driver()) return;
    KyvdtInitiatorPort& driver = *driver_.load();
    if (!driver.port_manager().is_loaded()) return;
    for (const FileResponseNotice& notice : notices) {
        try {
            driver.notify_file_response(notice);
        } catch (const KyvpException&) {
            throw;
        } catch (const ivra::IvraException& e) {
            throw KyvpException(std::wstring(class_name), e);
        }
    }
}

void KyvpSessionInitiator_::notify_file_sync_request(const KyvpMessage& message) {
    struct Query {
        std::uint32_t seq;
        std::optional<proto::FileSyncRequestBody> body;
        std::uint16_t reason;
    };
    std::vector<Query> queries;
    if (const auto* single = message.get<proto::msg::KyvpSingleFileSyncRequestMessage>()) {
        Query q{.seq = single->file_sequence, .body = std::nullopt, .reason = 0};
        for (const proto::Body& body : single->bodies) {
            if (const auto* b = std::get_if<proto::FileSyncRequestBody>(&body)) q.body = *b;
        }
        if (auto reason = message.get_abort_reason()) q.reason = *reason;
        queries.push_back(std::move(q));
    } else if (const auto* multiple = message.get<proto::msg::KyvpMultipleFileSyncRequestMessage>()) {
        for (const auto& item : multiple->items)
            queries.push_back({.seq = item.indicator.value,
                               .body = item.request,
                               .reason = item.abort ? item.abort->code : std::uint16_t{0}});
    } else {
        session_error(L"The given message is not a file sync request.");
    }
    if (!wait_for_driver()) return;
    KyvdtInitiatorPort& driver = *driver_.load();
    for (const Query& q : queries) {
        std::wstring path;
        bool flag = false;
        if (q.body) {
            flag = (q.body->flags & proto::FileSyncRequestBody::flag_marker) != 0 && q.body->marker == 1;
            path = from_wire_text(driver.port_to_host_string(q.body->path), q.body->separator);
        }
        try {
            driver.notify_fsync_req(q.seq, path, q.reason, flag);
        } catch (const KyvpException&) {
            throw;
        } catch (const ivra::IvraException& e) {
            throw KyvpException(std::wstring(class_name), e);
        }
    }
}

void KyvpSessionInitiator_::notify_block_size(const proto::evt::KyvpTxUnitSizeEvent& event) {
    if (event.direction != proto::evt::KyvpEvent::to_driver || event.kind != proto::evt::KyvpTxUnitSizeEvent::id)
        return;
    if (!wait_for_driver()) return;
    KyvdtInitiatorPort& driver = *driver_.load();
    if (event.block_type == 1) driver.notify_header_block_size(event.size);
    if (event.block_type == 2) driver.notify_content_block_size(event.size);
}

void KyvpSessionInitiator_::on_signal_sent(std::uint16_t reason) {
    if (reason == code(Reason::peer_finished)) return;
    auto* driver = driver_.load();
    if (driver != nullptr && driver->port_manager().is_loaded()) driver->notify_signal_sent(reason);
}

}  // namespace kyv::driver::transfer::session
