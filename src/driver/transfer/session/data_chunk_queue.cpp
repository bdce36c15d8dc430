#include "driver/transfer/session/data_chunk_queue.h"

#include "base/exception.h"
#include "runtime/log.h"

namespace kyv::driver::transfer::session {

using proto::msg::KyvpMessage;

namespace {

// The storages of a bundle's chunks, kept alive with the message.
struct StorageSet {
    std::vector<std::shared_ptr<const void>> storages;
};

proto::DataChunk wire_chunk(const KyvdtDataChunk& chunk) {
    proto::DataChunk wire{.file_sequence = chunk.get_file_seq(), .offset = chunk.get_content_offset()};
    const auto header = chunk.get_header_block();
    wire.set_header_block(chunk.get_header_block_type(), ivra::ByteView(header.data(), header.size()));
    const auto content = chunk.get_content();
    wire.content = ivra::ByteView(content.data(), content.size());
    return wire;
}

std::optional<proto::FileFinBody> file_fin(const KyvdtDataChunk& chunk) {
    if (!chunk.is_final()) return std::nullopt;
    proto::FileFinBody fin{.fin = chunk.get_end_position()};
    const auto digest = chunk.get_digest();
    if (!digest.empty())
        fin.set_digest(chunk.get_digest_method(), digest.size(), ivra::ByteView(digest.data(), digest.size()));
    return fin;
}

}  // namespace

void KyvpDataChunkMessageQueue::set_capacity(std::uint64_t bytes) {
    capacity_ = bytes;
    ivra::log_debug(owner, L"set_capacity done (%zu).", static_cast<std::size_t>(bytes));
}

void KyvpDataChunkMessageQueue::set_maxsize_dchunk(std::uint32_t bytes) {
    size_limit_ = bytes;
    ivra::log_debug(owner, L"set_maxsize_dchunk %u.", bytes);
}

std::optional<QueuedMessage> KyvpDataChunkMessageQueue::offer_dchunk(const KyvdtDataChunk& chunk,
                                                                     std::shared_ptr<const void> storage,
                                                                     bool flush_now, bool after_signal) {
    const std::uint64_t length = chunk.get_length();
    if (pending_) {
        if (length <= max_bundled_chunk && pending_length() + length <= size_limit_) {
            auto& bundle = *pending_->queued.message.get<proto::msg::KyvpMultipleDataChunkMessage>();
            proto::DataChunkSliceItem slice{.slice = {.chunk = wire_chunk(chunk)}};
            if (chunk.has_extra_info() && length != 0) {
                proto::DataChunkExtraInfo info;
                info.set(chunk.get_extra_info());
                slice.slice.extra_info = info;
            } else {
                slice.source_info = proto::DataChunkSourceInfoBody{.value = static_cast<std::uint32_t>(length)};
            }
            slice.file_fin = file_fin(chunk);
            if (chunk.has_file_operation()) slice.file_operation = proto::FileOperationBody{};
            const std::size_t grown = proto::item_length(slice);
            bundle.commit_item(std::move(slice));
            pending_->storages.push_back(std::move(storage));
            pending_->length += grown;
            bytes_ += grown;
            if (pending_length() >= size_limit_ || flush_now) flush_buffered();
            return std::nullopt;
        }
        flush_buffered();
    }
    if (length > max_bundled_chunk || length >= size_limit_ / 2 || flush_now) {
        proto::msg::KyvpSingleDataChunkMessage single{.chunk = wire_chunk(chunk)};
        if (chunk.has_extra_info()) {
            proto::DataChunkExtraInfo info;
            info.set(chunk.get_extra_info());
            single.bodies.emplace_back(proto::DataChunkExtraInfoBody{info});
        } else {
            single.bodies.emplace_back(proto::DataChunkSourceInfoBody{.value = static_cast<std::uint32_t>(length)});
        }
        if (auto fin = file_fin(chunk)) single.bodies.emplace_back(std::move(*fin));
        // The mark travels here too: without it a directory or link would arrive as file content.
        if (chunk.has_file_operation()) single.bodies.emplace_back(proto::FileOperationBody{});
        KyvpMessage message = KyvpMessage::create(std::move(single));
        message.storage = std::move(storage);
        const std::size_t encoded = message.get_encoded_length();
        bytes_ += encoded;
        return QueuedMessage{.message = std::move(message), .after_signal = after_signal, .length = encoded};
    }
    proto::msg::KyvpMultipleDataChunkMessage bundle;
    proto::DataChunkSliceItem slice{.slice = {.chunk = wire_chunk(chunk)}};
    if (chunk.has_extra_info() && length != 0) {
        proto::DataChunkExtraInfo info;
        info.set(chunk.get_extra_info());
        slice.slice.extra_info = info;
    } else {
        slice.source_info = proto::DataChunkSourceInfoBody{.value = static_cast<std::uint32_t>(length)};
    }
    slice.file_fin = file_fin(chunk);
    if (chunk.has_file_operation()) slice.file_operation = proto::FileOperationBody{};
    bundle.commit_item(std::move(slice));
    pending_ = Pending{.queued = {.message = KyvpMessage::create(std::move(bundle)), .after_signal = after_signal}};
    pending_->storages.push_back(std::move(storage));
    pending_->length = pending_->queued.message.get_encoded_length();
    bytes_ += pending_->length;
    return std::nullopt;
}

void KyvpDataChunkMessageQueue::append(QueuedMessage message) {
    // The byte total already holds the message (offer_dchunk counted it).
    finished_.push_back(std::move(message));
}

void KyvpDataChunkMessageQueue::flush_buffered() {
    if (!pending_) return;
    auto& bundle = *pending_->queued.message.get<proto::msg::KyvpMultipleDataChunkMessage>();
    pending_->queued.length = pending_length();
    ivra::log_debug(owner, L"flush_buffered %zu bytes/%zu chunks ...", pending_->queued.length,
                    bundle.get_item_count());
    auto storages = std::make_shared<StorageSet>(StorageSet{std::move(pending_->storages)});
    pending_->queued.message.storage = std::move(storages);
    finished_.push_back(std::move(pending_->queued));
    pending_.reset();
}

std::optional<QueuedMessage> KyvpDataChunkMessageQueue::poll() {
    if (finished_.empty()) return std::nullopt;
    QueuedMessage message = std::move(finished_.front());
    finished_.pop_front();
    bytes_ -= std::min<std::uint64_t>(bytes_, message.length);
    return message;
}

void KyvpDataChunkMessageQueue::abort() {
    flush_buffered();
    finished_.clear();
    bytes_ = 0;
}

}  // namespace kyv::driver::transfer::session
