// The part of a transfer driver's manager that both sides share: the session's hash algorithms and the wrappers
// made from them, the file-I/O alignment unit, and the two questions that may be put during a transfer (may an
// existing file be overwritten, is a file to be transferred at all) with the handlers that answer them.
//
// The questions are asked from one worker thread of each side (the initiator's file requester, the responder's
// file responder); yes_to_all and no_to_all are therefore plain flags. The hash manager is read-only after set-up.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "driver/manager.h"
#include "driver/transfer/common/file_reader.h"
#include "driver/transfer/common/interaction_events.h"
#include "runtime/security/hash_wrapper.h"

namespace kyv {

class KyvdtProperties;

class KyvdtManager : public KyvdManager {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::transfer::KyvdtManager";
    using CalendarTime = driver::transfer::interaction::CalendarTime;

    // Kind 2 asks for the data-integrity algorithm, every other kind for the file digest.
    static constexpr int data_integrity_kind = 2;

    KyvdtManager();
    ~KyvdtManager() override;

    virtual bool uses_checksum() const = 0;
    virtual std::wstring get_digest_method_name(std::wstring& out) const = 0;
    virtual bool get_driver_flag() const = 0;
    virtual std::uint32_t get_driver_value_a() const = 0;
    virtual std::uint32_t get_driver_value_b() const = 0;

    // Null restores the console handler.
    void set_interaction_handler(ivra::IvraInteractiveEventHandler* handler);
    void set_file_filter_handler(ivra::IvraInteractiveEventHandler* handler) noexcept { filter_handler_ = handler; }
    bool has_file_filter_handler() const noexcept { return filter_handler_ != nullptr; }

    // Picks the algorithms for a negotiated digest name; an unknown name leaves no hash manager.
    void setup_hash_manager(std::wstring_view name);
    const security::KyvsHashManager* get_hash_manager() const noexcept { return hash_manager_.get(); }
    // A new wrapper, or none when the chosen algorithm is empty; `method` receives the digest method number.
    // No hash manager: IvraIllegalStateException.
    std::unique_ptr<util::KyvuHashWrapper> new_hash_wrapper(int kind, std::uint8_t* method = nullptr) const;

    void setup_fio_ext(const KyvdtProperties& properties);
    // The disk read limit of this side (`max_read_rate`), shared by its file readers and digest calculators.
    void setup_read_rate(const KyvdtProperties& properties);
    driver::transfer::KyvdtRateLimiter& read_limiter() noexcept { return read_limiter_; }
    std::int32_t get_align_unit() const noexcept { return align_unit_; }
    // The size rounded up to whole alignment units, keeping the last result while it still fits. No unit:
    // IvraIllegalStateException.
    std::uint64_t calc_fio_aligned_size(std::uint64_t size);

    // Whether to overwrite; side 1 the initiator, 0 the responder. An answer for all files is remembered.
    bool req_confirm_ui(std::uint8_t side, const std::wstring& path, const std::wstring& src_path,
                        std::int64_t src_size, const CalendarTime* src_time, const std::wstring& dst_path,
                        std::int64_t dst_size, const CalendarTime* dst_time);

    // The four flags of an entry: exists, regular file, directory, symbolic link.
    struct EntryKind {
        bool exists = false;
        bool regular = false;
        bool directory = false;
        bool symlink = false;
    };
    // Whether to transfer a file; the handler's answer (0 when it gives none).
    std::uint8_t req_confirm_ff(std::uint8_t side, EntryKind src, std::uint32_t src_index, const std::wstring& src_path,
                                std::int64_t src_size, const CalendarTime* src_time, EntryKind dst,
                                const std::wstring& dst_path, std::int64_t dst_size, const CalendarTime* dst_time);

  protected:
    // Tests may set a unit; nothing in these programs does, so users of aligned sizes take their unaligned path.
    void set_align_unit(std::int32_t unit) noexcept { align_unit_ = unit; }

  private:
    std::unique_ptr<security::KyvsHashManager> hash_manager_;
    ivra::IvraInteractiveEventHandler* interaction_handler_;
    ivra::IvraInteractiveEventHandler* filter_handler_ = nullptr;
    bool yes_to_all_ = false;
    bool no_to_all_ = false;
    std::int32_t align_unit_ = 0;
    driver::transfer::KyvdtReadRateLimiter read_limiter_;
    std::uint64_t aligned_size_ = 0;
};

}  // namespace kyv
