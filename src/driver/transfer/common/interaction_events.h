// The two questions of a transfer: whether an existing destination file may be overwritten (overwrite mode
// "CONFIRM") and whether a file is to be transferred at all (the file-filter question), with their answers, the
// handler interfaces that check event and answer classes exactly, and the console handler of the first.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/interaction.h"

namespace kyv::driver::transfer::interaction {

// A broken-down calendar time, its fields in this order.
struct CalendarTime {
    std::int32_t sec = 0;
    std::int32_t min = 0;
    std::int32_t hour = 0;
    std::int32_t mday = 0;
    std::int32_t mon = 0;   // from 0
    std::int32_t year = 0;  // since 1900
    std::int32_t wday = 0;
    std::int32_t yday = 0;
    std::int32_t isdst = 0;
    static CalendarTime from_tm(const std::tm& t) {
        return {t.tm_sec, t.tm_min, t.tm_hour, t.tm_mday, t.tm_mon, t.tm_year, t.tm_wday, t.tm_yday, t.tm_isdst};
    }
    bool operator==(const CalendarTime&) const = default;
};

// Who raised an event.
inline constexpr std::uint8_t side_responder = 0;
inline constexpr std::uint8_t side_initiator = 1;

class KyvdtOverwriteConfirmationEvent : public ivra::IvraConfirmationEvent {
  public:
    static constexpr std::wstring_view class_name =
        L"_kyv::driver::transfer::interaction::KyvdtOverwriteConfirmationEvent";

    virtual void set_side(std::uint8_t side) { side_ = side; }
    virtual void set_path(std::wstring path) { path_ = std::move(path); }
    virtual const std::wstring& get_path() const { return path_; }
    virtual void set_src_path(std::wstring path) { src_path_ = std::move(path); }
    virtual const std::wstring& get_src_path() const { return src_path_; }
    virtual void set_src_size(std::int64_t size) { src_size_ = size; }
    virtual std::int64_t get_src_size() const { return src_size_; }
    // Null: IvraNullPointerException.
    virtual void set_src_time(const CalendarTime* time);
    virtual const CalendarTime& get_src_time() const { return src_time_; }
    virtual void set_dst_path(std::wstring path) { dst_path_ = std::move(path); }
    virtual const std::wstring& get_dst_path() const { return dst_path_; }
    virtual void set_dst_size(std::int64_t size) { dst_size_ = size; }
    virtual std::int64_t get_dst_size() const { return dst_size_; }
    virtual void set_dst_time(const CalendarTime* time);
    virtual const CalendarTime& get_dst_time() const { return dst_time_; }

  private:
    std::uint8_t side_ = 0;
    std::wstring path_;
    std::wstring src_path_;
    std::int64_t src_size_ = 0;
    CalendarTime src_time_;
    std::wstring dst_path_;
    std::int64_t dst_size_ = 0;
    CalendarTime dst_time_;
};

class KyvdtOverwriteConfirmationEventResponse : public ivra::IvraConfirmationEventResponse {
  public:
    KyvdtOverwriteConfirmationEventResponse(bool yes, bool to_all)
        : IvraConfirmationEventResponse(yes, to_all), yes_(yes), to_all_(to_all) {}
    static std::unique_ptr<KyvdtOverwriteConfirmationEventResponse> create(bool yes, bool to_all) {
        return std::make_unique<KyvdtOverwriteConfirmationEventResponse>(yes, to_all);
    }
    virtual bool get_yes() const { return yes_; }
    // The answer stands for every later question of this transfer.
    virtual bool get_to_all() const { return to_all_; }

  private:
    bool yes_;
    bool to_all_;
};

// A file's kind in a file-filter event.
namespace file_kind {
inline constexpr std::uint8_t regular = 1;
inline constexpr std::uint8_t directory = 2;
inline constexpr std::uint8_t symlink = 4;
inline constexpr std::uint32_t exists = 0x1;
}  // namespace file_kind

class KyvdTransferFileFilterEvent : public ivra::IvraConfirmationEvent {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::transfer::interaction::KyvdTransferFileFilterEvent";

    virtual void set_side(std::uint8_t side) { side_ = side; }
    // At most one of the three kinds; "exists" needs one. No flag at all leaves the kind as it was.
    virtual void set_src_kind(bool regular, bool directory, bool symlink, bool exists);
    // The flags in the low bits, the kind in the top byte.
    virtual std::uint32_t get_src_kind() const { return std::uint32_t{src_kind_} << 24 | src_flags_; }
    virtual void set_src_index(std::uint32_t index) { src_index_ = index; }
    virtual std::uint32_t get_src_index() const { return src_index_; }
    virtual void set_src_path(std::wstring path) { src_path_ = std::move(path); }
    virtual const std::wstring& get_src_path() const { return src_path_; }
    virtual void set_src_size(std::int64_t size) { src_size_ = size; }
    virtual std::int64_t get_src_size() const { return src_size_; }
    virtual void set_src_time(const CalendarTime* time);
    virtual const CalendarTime& get_src_time() const { return src_time_; }
    virtual void set_dst_kind(bool regular, bool directory, bool symlink, bool exists);
    virtual std::uint32_t get_dst_kind() const { return std::uint32_t{dst_kind_} << 24 | dst_flags_; }
    virtual void set_dst_path(std::wstring path) { dst_path_ = std::move(path); }
    virtual const std::wstring& get_dst_path() const { return dst_path_; }
    virtual void set_dst_size(std::int64_t size) { dst_size_ = size; }
    virtual std::int64_t get_dst_size() const { return dst_size_; }
    virtual void set_dst_time(const CalendarTime* time);
    virtual const CalendarTime& get_dst_time() const { return dst_time_; }

  private:
    std::uint8_t side_ = 0;
    std::uint8_t src_kind_ = 0;
    std::uint32_t src_flags_ = 0;
    std::uint32_t src_index_ = 0;
    std::wstring src_path_;
    std::int64_t src_size_ = 0;
    CalendarTime src_time_;
    std::uint8_t dst_kind_ = 0;
    std::uint32_t dst_flags_ = 0;
    std::wstring dst_path_;
    std::int64_t dst_size_ = 0;
    CalendarTime dst_time_;
};

class KyvdTransferFileFilterEventResponse : public ivra::IvraConfirmationEventResponse {
  public:
    explicit KyvdTransferFileFilterEventResponse(bool accept) : IvraConfirmationEventResponse(accept) {}
    static std::unique_ptr<KyvdTransferFileFilterEventResponse> create(bool accept) {
        return std::make_unique<KyvdTransferFileFilterEventResponse>(accept);
    }
};

// handle() checks that the event is exactly of the interface's class (else IvraIllegalArgumentException), calls
// respond, and checks that an answer is exactly of the matching class (else IvraInteractionException). No answer
// means no.
class KyvdtOverwriteConfirmationEventHandler
    : public ivra::IvraTypedEventHandler<KyvdtOverwriteConfirmationEvent, KyvdtOverwriteConfirmationEventResponse> {
  protected:
    KyvdtOverwriteConfirmationEventHandler()
        : IvraTypedEventHandler(L"_kyv::driver::transfer::interaction::KyvdtOverwriteConfirmationEventHandler") {}
};

class KyvdTransferFileFilterEventHandler
    : public ivra::IvraTypedEventHandler<KyvdTransferFileFilterEvent, KyvdTransferFileFilterEventResponse> {
  protected:
    KyvdTransferFileFilterEventHandler()
        : IvraTypedEventHandler(L"_kyv::driver::transfer::interaction::KyvdTransferFileFilterEventHandler") {}
};

// Asks on the console: "Overwrite a file of PATH ? : [yes/no] "; an answer beginning with "y" or "Y" is yes.
class KyvdtOverwriteConfirmationEventDefaultHandler : public KyvdtOverwriteConfirmationEventHandler {
  public:
    static constexpr std::size_t max_answer = 99;

    std::unique_ptr<KyvdtOverwriteConfirmationEventResponse> respond(KyvdtOverwriteConfirmationEvent& event) override;
    static bool is_yes(std::wstring_view answer);

  protected:
    // Writes the question and reads one answer line; none at the end of input.
    virtual std::optional<std::wstring> ask(const std::wstring& question);
};

}  // namespace kyv::driver::transfer::interaction
