#include "driver/transfer/session/source_backlog.h"

#include "runtime/exception.h"
#include "runtime/log.h"

namespace kyv::driver::transfer::session {

std::size_t fill_source_body(proto::SourceBody& body, std::span<const std::wstring> paths,
                             const KyvdStringConverter& converter) {
    std::size_t added = 0;
    for (const std::wstring& path : paths) {
        ivra::Bytes bytes = converter.encode_for_transfer(path);
        if (body.raw_length() + bytes.size() > proto::SourceBody::limit) {
            ivra::log_info(SourceBacklog::owner,
                           L"A size of source paths might be over limitation each message. Remaining paths will be "
                           L"sent on other trailing messages during operation.");
            break;
        }
        body.add_path(std::move(bytes));
        ++added;
    }
    return added;
}

void SourceBacklog::hold(std::vector<std::wstring> paths, std::size_t first_unsent, bool then_node) {
    held_ = std::move(paths);
    next_ = std::min(first_unsent, held_.size());
    then_node_ = then_node;
}

std::wstring SourceBacklog::next(KyvnInitiatorTransferProperties& node) {
    if (next_ < held_.size()) return held_[next_++];
    if (!then_node_ || !node.has_next_src_path())
        throw ivra::IvraIllegalStateException(std::wstring(owner), L"No more source.");
    return node.next_src_path();
}

}  // namespace kyv::driver::transfer::session
