#include "ops/framework/file_response_queue.h"

#include "proto/struct/items.h"
#include "runtime/log.h"

namespace kyv::ops {

bool KyvdSimpleFileResponseMessageQueue::offer_resp(std::uint32_t file_number, std::uint16_t reason) {
    if (is_full()) return false;
    ivra::log_debug(owner, L"create_resp_msg seq=%u, reason=%u, flush=%d ...", file_number, unsigned{reason}, 0);
    if (file_number == 0) {
        ivra::log_debug(owner, L"create_resp_msg done [push_into_multi].");
        return true;
    }
    proto::FileResponseItem item{.indicator = {.value = file_number}};
    if (reason == 0) {
        item.response.response.flags = proto::FileResponse::flag_accepted;
    } else {
        item.response.response.flags = proto::FileResponse::flag_refused;
        item.error = proto::ErrorBody{.code = reason};
    }
    const bool joins = has_room();
    add(std::move(item));
    ivra::log_debug(owner, joins ? L"create_resp_msg done [push_into_multi]." : L"create_resp_msg done [new_multi].");
    return true;
}

}  // namespace kyv::ops
