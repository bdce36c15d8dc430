// The bases of the two kinds of driver: the side that sends (initiator) and the side that receives (responder).
// Besides the driver operations that the transfer drivers supply, they convert texts between the host's wide form
// and the protocol's byte strings through the session's string converter, counting and timing each conversion.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/string_converter.h"
#include "runtime/bytes.h"

namespace kyv {

// Counts and times the conversions of one driver. Several modules convert at once: each call measures its own
// interval, and the mutex guards the fields.
class KyvdConversionStatistics {
  public:
    enum class Direction { to_transfer, to_host };
    struct Totals {
        std::uint64_t count = 0;
        std::uint64_t usec = 0;
    };

    virtual ~KyvdConversionStatistics() = default;
    // Records one conversion that began and ended at these wall-clock times (microseconds since 1970).
    void add(Direction direction, std::int64_t started_us, std::int64_t ended_us);
    Totals totals(Direction direction) const;
    // Takes over the other's figures (a record of a driver's statistics).
    void copy_from(const KyvdConversionStatistics& other);
    // One line on standard output: the sums and counts of both directions.
    virtual void print() const;

  protected:
    // `format` takes the two sums and counts: conversions to the wire, then back.
    explicit KyvdConversionStatistics(const wchar_t* format) : format_(format) {}

  private:
    const wchar_t* format_;
    mutable std::mutex mutex_;
    std::int64_t conv_started_ = 0;
    Totals conv_;
    std::int64_t inv_started_ = 0;
    Totals inv_;
};

class KyvdInitiatorStatistics : public KyvdConversionStatistics {
  public:
    KyvdInitiatorStatistics()
        : KyvdConversionStatistics(L"Initiator statistics : conv %llu usec/%llu times, inv %llu usec/%llu times\n") {}
};

class KyvdResponderStatistics : public KyvdConversionStatistics {
  public:
    KyvdResponderStatistics()
        : KyvdConversionStatistics(L"Responder statistics : conv %llu usec/%llu times, inv %llu usec/%llu times\n") {}
};

// The session's converter as one driver uses it: each conversion is counted and timed in the driver's statistics.
// A driver hands it to its modules and queues, so that whatever they convert for it is counted as the driver's;
// the converter's own failures propagate and are not counted.
class KyvdCountingStringConverter final : public KyvdStringConverter {
  public:
    KyvdCountingStringConverter(const KyvdStringConverter& converter, KyvdConversionStatistics& statistics)
        : KyvdStringConverter(converter), statistics_(statistics) {}
    ivra::Bytes encode_for_transfer(std::wstring_view text) const override;
    std::wstring decode_from_transfer(ivra::ByteView bytes) const override;

  private:
    KyvdConversionStatistics& statistics_;
};

// What both kinds of driver offer. Statistics is KyvdInitiatorStatistics or KyvdResponderStatistics.
template <class Statistics>
class KyvdDriverBase {
  public:
    virtual ~KyvdDriverBase() = default;

    virtual void start() = 0;
    virtual void abort(std::uint16_t status, bool tell_peer) = 0;
    virtual void finish() = 0;
    virtual bool is_running() const = 0;
    virtual std::uint16_t get_result() const = 0;

    // No converter yet: IvraIllegalStateException "A string converter is not loaded yet."; the converter's own
    // failures propagate and are not counted.
    ivra::Bytes to_transfer_string(std::wstring_view text);
    std::wstring to_host_string(ivra::ByteView bytes);

    // The driver converts through a counting copy of `converter`; null unloads it.
    void set_string_converter(const KyvdStringConverter* converter);
    // The counting converter for the driver's modules; null before one is set.
    const KyvdStringConverter* string_converter() const noexcept {
        return string_converter_ ? &*string_converter_ : nullptr;
    }
    Statistics& statistics() noexcept { return statistics_; }

  private:
    Statistics statistics_;
    std::optional<KyvdCountingStringConverter> string_converter_;
};

class KyvdInitiator : public KyvdDriverBase<KyvdInitiatorStatistics> {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::KyvdInitiator";
};

class KyvdResponder : public KyvdDriverBase<KyvdResponderStatistics> {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::KyvdResponder";
};

extern template class KyvdDriverBase<KyvdInitiatorStatistics>;
extern template class KyvdDriverBase<KyvdResponderStatistics>;

}  // namespace kyv
