#include "driver/driver_base.h"

#include <chrono>

#include "base/string_converter.h"
#include "base/terminal_logger.h"
#include "runtime/exception.h"
#include "runtime/log.h"

namespace kyv {

namespace {
std::int64_t wall_clock_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}
}  // namespace

void KyvdConversionStatistics::add(Direction direction, std::int64_t started_us, std::int64_t ended_us) {
    std::lock_guard lock(mutex_);
    auto& started = direction == Direction::to_transfer ? conv_started_ : inv_started_;
    auto& totals = direction == Direction::to_transfer ? conv_ : inv_;
    started = started_us;
    ++totals.count;
    // The wall clock may be set back during a call: such a call counts, but adds no time.
    totals.usec += ended_us > started_us ? static_cast<std::uint64_t>(ended_us - started_us) : 0;
}

KyvdConversionStatistics::Totals KyvdConversionStatistics::totals(Direction direction) const {
    std::lock_guard lock(mutex_);
    return direction == Direction::to_transfer ? conv_ : inv_;
}

void KyvdConversionStatistics::copy_from(const KyvdConversionStatistics& other) {
    if (this == &other) return;
    std::scoped_lock lock(mutex_, other.mutex_);
    conv_started_ = other.conv_started_;
    conv_ = other.conv_;
    inv_started_ = other.inv_started_;
    inv_ = other.inv_;
}

void KyvdConversionStatistics::print() const {
    const auto conv = totals(Direction::to_transfer);
    const auto inv = totals(Direction::to_host);
    auto line = ivra::format_printf(format_, conv.usec, conv.count, inv.usec, inv.count);
    if (line.ends_with(L'\n')) {
        line.pop_back();  // the console writer ends the line
    }
    KyvTerminalLogger::print_text(false, line);
}

ivra::Bytes KyvdCountingStringConverter::encode_for_transfer(std::wstring_view text) const {
    const auto started = wall_clock_us();
    auto bytes = KyvdStringConverter::encode_for_transfer(text);
    statistics_.add(KyvdConversionStatistics::Direction::to_transfer, started, wall_clock_us());
    return bytes;
}

std::wstring KyvdCountingStringConverter::decode_from_transfer(ivra::ByteView bytes) const {
    const auto started = wall_clock_us();
    auto text = KyvdStringConverter::decode_from_transfer(bytes);
    statistics_.add(KyvdConversionStatistics::Direction::to_host, started, wall_clock_us());
    return text;
}

template <class Statistics>
void KyvdDriverBase<Statistics>::set_string_converter(const KyvdStringConverter* converter) {
    if (converter)
        string_converter_.emplace(*converter, statistics_);
    else
        string_converter_.reset();
}

template <class Statistics>
ivra::Bytes KyvdDriverBase<Statistics>::to_transfer_string(std::wstring_view text) {
    if (!string_converter_) {
        throw ivra::IvraIllegalStateException(L"_kyv::driver::KyvdDriver", L"A string converter is not loaded yet.");
    }
    return string_converter_->encode_for_transfer(text);
}

template <class Statistics>
std::wstring KyvdDriverBase<Statistics>::to_host_string(ivra::ByteView bytes) {
    if (!string_converter_) {
        throw ivra::IvraIllegalStateException(L"_kyv::driver::KyvdDriver", L"A string converter is not loaded yet.");
    }
    return string_converter_->decode_from_transfer(bytes);
}

template class KyvdDriverBase<KyvdInitiatorStatistics>;
template class KyvdDriverBase<KyvdResponderStatistics>;

}  // namespace kyv
