#include "driver/transfer/session/bundling_queue.h"

#include "runtime/exception.h"
#include "runtime/log.h"

namespace kyv::driver::transfer::session {

using proto::msg::KyvpMessage;

template <class Bundle>
void KyvdBundlingMessageQueue<Bundle>::flush_buffered() {
    if (!pending_) return;
    pending_->length = pending_->message.get_encoded_length();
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
void KyvdBundlingMessageQueue<Bundle>::add(Item item, bool flush_now) {
    if (pending_ && pending_length() < max_bytes_ && bundle().get_item_count() < max_items_) {
        const std::size_t before = pending_length();
        bundle().commit_item(std::move(item));
        const std::size_t after = pending_length();
        bytes_ += after - before;
        if (after >= max_bytes_ || bundle().get_item_count() >= max_items_ || flush_now) flush_buffered();
        return;
    }
    flush_buffered();
    Bundle fresh;
    fresh.commit_item(std::move(item));
    pending_ = QueuedMessage{.message = KyvpMessage::create(std::move(fresh)), .after_signal = signaled_};
    bytes_ += pending_length();
}

template <class Bundle>
void KyvdBundlingMessageQueue<Bundle>::append_finished(KyvpMessage message) {
    const std::size_t length = message.get_encoded_length();
    finished_.push_back({.message = std::move(message), .after_signal = signaled_, .length = length});
    bytes_ += length;
}

template class KyvdBundlingMessageQueue<proto::msg::KyvpMultipleFileSyncResponseMessage>;
template class KyvdBundlingMessageQueue<proto::msg::KyvpMultipleFileSyncRequestMessage>;

bool KyvdTransferFileSyncResponseMessageQueue::offer(std::uint32_t file_seq, std::uint16_t code) {
    if (is_full()) return false;
    if (file_seq == 0) return true;
    proto::FileSyncResponseItem item{.indicator = {.value = file_seq}};
    if (code != 0) item.error = proto::ErrorBody{.code = code};
    add(std::move(item));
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
