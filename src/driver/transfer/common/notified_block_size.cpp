/*
 * Keeps only the latest notified size: a differing one overwrites the saved size even while that
 * still waits, so take() hands out the last and never the one between.
 */
#include "driver/transfer/common/notified_block_size.h"

#include "runtime/log.h"

namespace kyv::driver::transfer {

bool KyvdtNotifiedBlockSize::notify(std::uint32_t given, std::wstring_view owner) {
    if (given == size_) {
        ivra::log_debug(owner, L"notify_block_size skipped [same_block_size] (saved=%u, given=%u).", size_, given);
        return false;
    }
    if (pending_) ivra::log_debug(owner, L"notify_block_size already_notified (saved=%u, given=%u).", size_, given);
    size_ = given;
    pending_ = true;
    return true;
}

}  // namespace kyv::driver::transfer
