#include "driver/transfer/session/file_request_queue.h"

#include "driver/transfer/session/wire_path.h"
#include "runtime/exception.h"
#include "runtime/log.h"

namespace kyv::driver::transfer::session {

proto::FileRequestItem KyvdTransferFileRequestMessageQueue::fill(const FileRequestOffer& offer) const {
    proto::FileRequestItem item{.indicator = {.value = offer.file_seq}};
    proto::FileRequestBody body{.request_type = static_cast<std::uint8_t>(kind_)};
    switch (kind_) {
        case FileRequestKind::pre_confirm: {
            if (converter_ == nullptr)
                throw ivra::IvraIllegalStateException(std::wstring(owner), L"No string converter is set.");
            WirePath path = to_wire_path(offer.path, *converter_);
            body.set_path(std::move(path.bytes), !offer.is_directory, offer.is_directory, offer.path_flag_1,
                          offer.path_flag_2);
            body.separator = path.separator;
            body.attribute_type = offer.attribute_kind;
            body.attribute = offer.attribute;
            body.set_file_size(offer.size);
            if (offer.modification_time) body.set_mtime(static_cast<std::uint64_t>(*offer.modification_time));
            if (offer.link_target) {
                std::uint8_t separator = 0;
                body.set_second_path(converter_->encode_for_transfer(to_wire_text(*offer.link_target, separator)));
            }
            if (source_count_ != 0) item.source = proto::SourceIndicatorBody{.value = offer.source_index};
            for (const DirectoryEntryOffer& dir : offer.directories) {
                std::uint8_t separator = 0;
                item.directories.push_back({.flags = proto::DirectoryRequestBody::flag_request,
                                            .attribute_type = dir.attribute_kind,
                                            .path = converter_->encode_for_transfer(to_wire_text(dir.name, separator)),
                                            .attribute = dir.attribute});
            }
            if (offer.extra_bits != 0)
                item.extra_options.push_back({.option_word = static_cast<std::uint16_t>(offer.extra_bits)});
            break;
        }
        case FileRequestKind::confirm:
            body.attribute_type = offer.attribute_kind;
            body.attribute = offer.attribute;
            body.set_file_size(offer.size);
            if (offer.modification_time) body.set_mtime(static_cast<std::uint64_t>(*offer.modification_time));
            if (!offer.digest.empty())
                body.set_digest(offer.digest_method, static_cast<std::uint8_t>(offer.digest.size() - 1), offer.digest);
            break;
        case FileRequestKind::abort:
            break;
    }
    item.main = std::move(body);
    if (offer.resume && kind_ != FileRequestKind::abort) item.resume = proto::FileResumeRequestBody{};
    if (offer.reason != 0 && kind_ != FileRequestKind::confirm) item.abort = proto::AbortBody{.code = offer.reason};
    return item;
}

bool KyvdTransferFileRequestMessageQueue::offer(const FileRequestOffer& offer) {
    if (is_full()) return false;
    proto::FileRequestItem item = fill(offer);
    const std::uint64_t size = kind_ == FileRequestKind::abort ? 0 : offer.size;
    const auto total = [this] { return pending_bundle() ? pending_bundle()->get_total_file_size() : std::uint64_t{0}; };
    if (has_pending()) {
        if (has_room() && total() + size < total_size_limit_) {
            add(std::move(item));
            if (has_pending() && total() >= total_size_limit_) flush_buffered();
            return true;
        }
        flush_buffered();
    }
    add(std::move(item));
    return true;
}

}  // namespace kyv::driver::transfer::session
