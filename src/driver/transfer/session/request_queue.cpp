#include "driver/transfer/session/request_queue.h"

#include "base/exception.h"
#include "runtime/exception.h"
#include "runtime/log.h"

namespace kyv::driver::transfer::session {

using proto::msg::KyvpMessage;
using proto::msg::KyvpRequestMessage;

bool KyvdTransferRequestMessageQueue::offer_module_finished(std::uint32_t module) {
    if (is_full()) return false;
    KyvpRequestMessage request;
    request.set_module_control_flag();
    request.set_module_control_code(static_cast<std::uint8_t>(module));
    KyvpMessage message = KyvpMessage::create(std::move(request));
    const std::size_t length = message.get_encoded_length();
    finished_.push_back({.message = std::move(message), .after_signal = signaled_, .length = length});
    bytes_ += length;
    return true;
}

bool KyvdTransferRequestMessageQueue::offer_src(std::wstring_view path) {
    ivra::log_debug(owner, L"offer_src %ls", std::wstring(path).c_str());
    if (converter_ == nullptr) throw ivra::IvraIllegalStateException(std::wstring(owner), L"No string converter.");
    const ivra::Bytes bytes = converter_->encode_for_transfer(path);
    if (!pending_)
        pending_ = QueuedMessage{.message = KyvpMessage::create(KyvpRequestMessage{}), .after_signal = signaled_};
    try {
        pending_->message.get<KyvpRequestMessage>()->add_source_path(bytes);
    } catch (const KyvpException&) {
        return false;
    } catch (const ivra::IvraException&) {
        return false;
    }
    return true;
}

void KyvdTransferRequestMessageQueue::mark_src_finished() {
    ivra::log_debug(owner, L"offer_src_finished ...");
    if (!pending_)
        pending_ = QueuedMessage{.message = KyvpMessage::create(KyvpRequestMessage{}), .after_signal = signaled_};
    pending_->message.get<KyvpRequestMessage>()->set_sources_supplied();
}

std::optional<QueuedMessage> KyvdTransferRequestMessageQueue::poll() {
    if (pending_) {
        QueuedMessage message = std::move(*pending_);
        pending_.reset();
        message.length = message.message.get_encoded_length();
        return message;
    }
    if (finished_.empty()) return std::nullopt;
    QueuedMessage message = std::move(finished_.front());
    finished_.pop_front();
    bytes_ -= std::min<std::uint64_t>(bytes_, message.length);
    return message;
}

void KyvdTransferRequestMessageQueue::abort() {
    ivra::log_debug(owner, L"abort");
    pending_.reset();
    finished_.clear();
    bytes_ = 0;
}

}  // namespace kyv::driver::transfer::session
