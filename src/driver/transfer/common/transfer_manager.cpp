#include "driver/transfer/common/transfer_manager.h"

#include <array>
#include <utility>

#include "base/exception.h"
#include "driver/negotiation_tables.h"
#include "driver/runner.h"
#include "driver/transfer/common/transfer_properties.h"
#include "runtime/log.h"

namespace kyv {

namespace {
constexpr std::wstring_view owner = KyvdtManager::class_name;
namespace ia = driver::transfer::interaction;

struct Algorithms {
    std::wstring_view negotiated;
    std::wstring_view data_integrity;
    std::wstring_view file_digest;
};
constexpr std::array<Algorithms, 12> algorithms{{{L"MD5", L"MD5", L"MD5"},
                                                 {L"SHA160", L"SHA-1", L"SHA-1"},
                                                 {L"SHA224", L"SHA-224", L"SHA-224"},
                                                 {L"SHA256", L"SHA-256", L"SHA-256"},
                                                 {L"SHA384", L"SHA-384", L"SHA-384"},
                                                 {L"SHA512", L"SHA-512", L"SHA-512"},
                                                 {L"MM32", L"", L"MM-32"},
                                                 {L"MM128", L"", L"MM-128"},
                                                 {L"XXH3", L"", L"XXH-3"},
                                                 {L"XXH128", L"", L"XXH-128"},
                                                 {L"XXH64", L"", L"XXH-64"},
                                                 {L"XXH32", L"", L"XXH-32"}}};

ia::KyvdtOverwriteConfirmationEventDefaultHandler& console_handler() {
    static ia::KyvdtOverwriteConfirmationEventDefaultHandler handler;
    return handler;
}
}  // namespace

KyvdtManager::KyvdtManager() : interaction_handler_(&console_handler()) {}
KyvdtManager::~KyvdtManager() = default;

void KyvdtManager::set_interaction_handler(ivra::IvraInteractiveEventHandler* handler) {
    interaction_handler_ = handler != nullptr ? handler : &console_handler();
}

void KyvdtManager::setup_hash_manager(std::wstring_view name) {
    for (const auto& entry : algorithms) {
        if (entry.negotiated == name) {
            hash_manager_ =
                security::KyvsHashManager::create(std::wstring(entry.data_integrity), std::wstring(entry.file_digest));
            ivra::log_debug(owner,
                            L"setup_hash_manager done (data_integrity=%ls, file_digest=%ls, data_error_detection=%ls)",
                            entry.data_integrity, entry.file_digest, entry.file_digest);
            return;
        }
    }
    ivra::log_debug(owner, L"setup_hash_manager skipped [unknown_alg].");
}

std::unique_ptr<util::KyvuHashWrapper> KyvdtManager::new_hash_wrapper(int kind, std::uint8_t* method) const {
    if (!hash_manager_) {
        throw ivra::IvraIllegalStateException(std::wstring(owner), L"No hash manager is set up.");
    }
    const auto& name = kind == data_integrity_kind ? hash_manager_->data_integrity() : hash_manager_->file_digest();
    auto wrapper = security::KyvsHashManager::create_wrapper(name);
    if (!wrapper) {
        return nullptr;
    }
    std::wstring_view negotiated;
    for (const auto& entry : algorithms) {
        if (entry.file_digest == wrapper->algorithm()) {
            negotiated = entry.negotiated;
            break;
        }
    }
    if (negotiated.empty()) {
        throw ivra::IvraIllegalArgumentException(std::wstring(owner), L"The algorithm has no negotiated name.");
    }
    if (method != nullptr) {
        try {
            *method = negotiation::parse_digest_method(negotiated);
        } catch (const ivra::IvraIllegalArgumentException& e) {
            throw KyvdException(std::wstring(owner), e, Reason::none);
        }
    }
    return wrapper;
}

void KyvdtManager::setup_fio_ext(const KyvdtProperties& properties) {
    ivra::log_debug(owner, L"setup_fio_ext ...");
    if (!properties.options.fio.direct) {
        ivra::log_debug(owner, L"setup_fio_ext skipped [no_direct].");
        return;
    }
    ivra::log_debug(owner, L"setup_fio_ext done (align_unit %ld).", static_cast<long>(align_unit_));
}

void KyvdtManager::setup_read_rate(const KyvdtProperties& properties) {
    read_limiter_.set_limit(properties.max_read_rate);
}

std::uint64_t KyvdtManager::calc_fio_aligned_size(std::uint64_t size) {
    ivra::log_trace(owner, L"calc_fio_aligned_size size=%zu ...", size);
    if (align_unit_ <= 0) {
        ivra::log_trace(owner, L"calc_fio_aligned_size aborted [illegal_arg_exception].");
        throw ivra::IvraIllegalStateException(std::wstring(owner), L"No alignment unit is set.");
    }
    const auto unit = static_cast<std::uint64_t>(align_unit_);
    if (aligned_size_ != 0 && aligned_size_ >= size && aligned_size_ - size < unit) {
        ivra::log_trace(owner, L"calc_fio_aligned_size done (%zu, keep_cur).", aligned_size_);
        return aligned_size_;
    }
    aligned_size_ = (size + unit - 1) / unit * unit;
    ivra::log_trace(owner, L"calc_fio_aligned_size done (%zu).", aligned_size_);
    return aligned_size_;
}

bool KyvdtManager::req_confirm_ui(std::uint8_t side, const std::wstring& path, const std::wstring& src_path,
                                  std::int64_t src_size, const CalendarTime* src_time, const std::wstring& dst_path,
                                  std::int64_t dst_size, const CalendarTime* dst_time) {
    if (interaction_handler_ == nullptr) {
        throw ivra::IvraIllegalStateException(std::wstring(owner), L"No interaction handler is set.");
    }
    if (yes_to_all_) {
        return true;
    }
    if (no_to_all_) {
        return false;
    }
    ia::KyvdtOverwriteConfirmationEvent event;
    event.set_side(side);
    event.set_path(path);
    event.set_src_path(src_path);
    event.set_src_size(src_size);
    event.set_src_time(src_time);
    event.set_dst_path(dst_path);
    event.set_dst_size(dst_size);
    event.set_dst_time(dst_time);
    const auto response = [&] {
        const KyvdOpenQuestion question;
        return interaction_handler_->handle(event);
    }();
    if (!response) {
        ivra::log_info(owner, L"The response of confirmation about overwriting a file (%ls was not found.", path);
        return false;
    }
    const auto* answer = dynamic_cast<const ivra::IvraConfirmationEventResponse*>(response.get());
    const bool yes = answer != nullptr && answer->is_yes();
    if (answer != nullptr && answer->is_for_all()) {
        yes_to_all_ = yes;
        no_to_all_ = !yes;
        ivra::log_debug(owner, L"req_confirm_ui to_all_set (yes=%d, no=%d).", yes_to_all_, no_to_all_);
    }
    return yes;
}

std::uint8_t KyvdtManager::req_confirm_ff(std::uint8_t side, EntryKind src, std::uint32_t src_index,
                                          const std::wstring& src_path, std::int64_t src_size,
                                          const CalendarTime* src_time, EntryKind dst, const std::wstring& dst_path,
                                          std::int64_t dst_size, const CalendarTime* dst_time) {
    if (filter_handler_ == nullptr) {
        throw ivra::IvraIllegalStateException(std::wstring(owner), L"No file filter handler is set.");
    }
    ia::KyvdTransferFileFilterEvent event;
    event.set_side(side);
    event.set_src_kind(src.regular, src.directory, src.symlink, src.exists);
    event.set_src_index(src_index);
    event.set_src_path(src_path);
    event.set_src_size(src_size);
    event.set_src_time(src_time);
    event.set_dst_kind(dst.regular, dst.directory, dst.symlink, dst.exists);
    event.set_dst_path(dst_path);
    if (dst.exists) {
        event.set_dst_size(dst_size);
        event.set_dst_time(dst_time);
    }
    const auto response = [&] {
        const KyvdOpenQuestion question;
        return filter_handler_->handle(event);
    }();
    if (!response) {
        ivra::log_info(owner,
                       L"The response of confirmation about overwriting a file (src=%ls, dst=%ls) was not found.",
                       src_path, dst_path);
        return 0;
    }
    const auto* answer = dynamic_cast<const ivra::IvraConfirmationEventResponse*>(response.get());
    return answer != nullptr && answer->is_yes() ? 1 : 0;
}

}  // namespace kyv
