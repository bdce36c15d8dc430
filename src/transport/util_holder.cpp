#include "transport/util_holder.h"

namespace kyv {

void KyvtTxCtrlEndPointUtil::write(std::span<const std::uint8_t> data) {
    if (util_) util_->stream().write(data);
}

void KyvtTxCtrlEndPointUtil::flush() {
    if (util_) util_->stream().flush();
}

std::size_t KyvtTxCtrlEndPointUtil::read(std::span<std::uint8_t> buffer, bool first_read_of_message) {
    if (!util_) return 0;
    return util_->stream().read(buffer, first_read_of_message);
}

std::size_t KyvtTxCtrlEndPointUtil::read_some(std::span<std::uint8_t> buffer) {
    return util_ ? util_->stream().read_some(buffer) : 0;
}

void KyvtTxCtrlEndPointUtil::set_timeout(std::uint32_t t, std::uint32_t specified) {
    if (util_) util_->set_timeout(t, specified);
}

void KyvtTxCtrlEndPointUtil::set_short_recv_timeout() {
    if (util_) util_->set_short_recv_timeout();
}

void KyvtTxCtrlEndPointUtil::just_close() {
    if (util_) util_->stream().just_close();
}

bool KyvtTxCtrlEndPointUtil::is_closed() const {
    return util_ ? util_->stream().is_closed() : false;
}

TransportDescriptions KyvtTxCtrlEndPointUtil::get_descriptions() {
    return util_ ? util_->descriptions() : TransportDescriptions{};
}

void KyvtTxCtrlEndPointUtil::start_recording(std::int32_t interval_sec, const TransportRecorderSettings& settings) {
    if (util_) util_->recorder().start_recording(interval_sec, settings);
}

std::uint32_t KyvtTxCtrlEndPointUtil::get_interval_sec() const {
    return util_ ? util_->recorder().get_interval_sec() : 0;
}

bool KyvtTxCtrlEndPointUtil::record_if_due(std::chrono::microseconds* wait, bool forced) {
    return util_ ? util_->recorder().record_if_due(wait, forced) : false;
}

}  // namespace kyv
