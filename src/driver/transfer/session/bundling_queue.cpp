#include "driver/transfer/session/bundling_queue.h"

#include "runtime/exception.h"
#include "runtime/log.h"

namespace kyv::driver::transfer::session {

using proto::msg::KyvpMessage;

template <class Bundle>
void KyvdBundlingMessageQueue<Bundle>::flush_buffered() {
    if (!pending_) return;
    pending_->length = pending_length_;
    ivra::log_debug(owner_, L"flush_buffered %zu bytes/%zu requests ...", pending_->length, bundle().get_item_count());
    finished_.push_back(std::move(*pending_));  // the byte total holds it already
    pending_.reset();
}

template <class Bundle>
std::optional<QueuedMessage> KyvdBundlingMessageQueue<Bundle>::poll() {
    if (finished_.empty()) return std::nullopt;
    QueuedMessage message = std::move(finished_.front());
    finished_.pop_front();
    bytes_ -= std::min<std::uint64_t>(bytes_, message.length);
    return message;
}

template <class Bundle>
bool KyvdBundlingMessageQueue<Bundle>::has_room() const {
    return pending_ && pending_length() < max_bytes_ &&
           pending_->message.template get<Bundle>()->get_item_count() < max_items_;
}

template <class Bundle>
void KyvdBundlingMessageQueue<Bundle>::add(Item item, bool flush_now) {
    if (has_room()) {
        const std::size_t grown = proto::item_length(item);
        bundle().commit_item(std::move(item));
        pending_length_ += grown;
        bytes_ += grown;
        if (pending_length_ >= max_bytes_ || bundle().get_item_count() >= max_items_ || flush_now) flush_buffered();
        return;
    }
    flush_buffered();
    Bundle fresh;
    fresh.commit_item(std::move(item));
    pending_ = QueuedMessage{.message = KyvpMessage::create(std::move(fresh)), .after_signal = signaled_};
    pending_length_ = pending_->message.get_encoded_length();
    bytes_ += pending_length_;
}

template <class Bundle>
void KyvdBundlingMessageQueue<Bundle>::append_finished(KyvpMessage message) {
    const std::size_t length = message.get_encoded_length();
    finished_.push_back({.message = std::move(message), .after_signal = signaled_, .length = length});
    bytes_ += length;
}

template class KyvdBundlingMessageQueue<proto::msg::KyvpMultipleFileResponseMessage>;
template class KyvdBundlingMessageQueue<proto::msg::KyvpMultipleFileSyncResponseMessage>;
template class KyvdBundlingMessageQueue<proto::msg::KyvpMultipleFileSyncRequestMessage>;
template class KyvdBundlingMessageQueue<proto::msg::KyvpMultipleFileRequestMessage>;

bool KyvdTransferFileResponseMessageQueue::offer(FileResponseOffer offer) {
    if (is_full()) return false;
    if (offer.file_seq == 0) return true;
    proto::FileResponseItem item{.indicator = {.value = offer.file_seq}};
    if (offer.code != 0) {
        item.response.response.flags = proto::FileResponse::flag_refused;
        item.error = proto::ErrorBody{.code = offer.code};
        if (offer.code == 0x2003 || offer.code == 0x2004 || offer.code == 0x2401)
            item.resume = proto::FileResumeSpecBody{.position = offer.resume_position};
    } else {
        item.response.response.flags = proto::FileResponse::flag_accepted;
        item.response.response.value = offer.value;
    }
    if (offer.on_request) item.response.response.flags |= proto::FileResponse::flag_mark;
    if (offer.attribute || offer.stat_value != 0 || offer.analysis) {
        proto::FileStatBody stat;
        if (offer.attribute) stat.set_file_attribute(offer.attribute->first, std::move(offer.attribute->second));
        if (offer.stat_value != 0) stat.set_value(offer.stat_value);
        if (offer.analysis) stat.set_analysis_info(offer.analysis->first, std::move(offer.analysis->second));
        item.stat = std::move(stat);
    }
    if (offer.immediate && !has_room()) {
        // Alone, in a single file response message.
        flush_buffered();
        proto::msg::KyvpSingleFileResponseMessage single{.file_sequence = offer.file_seq,
                                                         .record = item.response.response};
        if (item.error) single.bodies.emplace_back(*item.error);
        if (item.resume) single.bodies.emplace_back(*item.resume);
        if (item.stat) single.bodies.emplace_back(std::move(*item.stat));
        append_finished(KyvpMessage::create(std::move(single)));
        return true;
    }
    add(std::move(item), offer.immediate);
    return true;
}

bool KyvdTransferFileSyncResponseMessageQueue::offer(std::uint32_t file_seq, std::uint16_t code) {
    if (is_full()) return false;
    if (file_seq == 0) return true;
    proto::FileSyncResponseItem item{.indicator = {.value = file_seq}};
    if (code != 0) item.error = proto::ErrorBody{.code = code};
    add(item);
    return true;
}

bool KyvdTransferFileSyncRequestMessageQueue::offer_item(std::uint32_t file_seq, std::wstring_view path,
                                                         std::uint16_t status, bool notice) {
    if (is_full()) return false;
    if (converter_ == nullptr) throw ivra::IvraIllegalStateException(std::wstring(owner), L"No string converter.");
    proto::FileSyncRequestItem item{.indicator = {.value = file_seq}};
    item.request.path = converter_->encode_for_transfer(path);
    if (notice) item.request.set_marker(1);
    if (status != 0) item.abort = proto::AbortBody{.code = status};
    add(std::move(item));
    return true;
}

}  // namespace kyv::driver::transfer::session
