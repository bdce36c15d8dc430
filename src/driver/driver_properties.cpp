#include "driver/driver_properties.h"

#include "driver/session_driver.h"
#include "runtime/exception.h"
#include "runtime/log.h"

namespace kyv {

namespace {
constexpr std::wstring_view owner = KyvdProperties::class_name;

// Lowers `value` to `limit` with a warning naming what it was rounded to.
void round_down(std::uint64_t& value, std::uint64_t limit, ivra::LogFormat warning) {
    if (value > limit) {
        ivra::log_warning(owner, warning, value, limit);
        value = limit;
    }
}
}  // namespace

void KyvdProperties::setup(KyvdSessionDriver* session_driver, const KyvnProperties& node) {
    if (session_driver == nullptr) {
        throw ivra::IvraNullPointerException(std::wstring(owner), L"No session driver is given.");
    }
    block_sizes = node.block_sizes;
    max_num_files = node.max_num_files;
    avail_interaction = session_driver->is_interaction_available();
    file_locking = node.file_locking;
    als.reject_ow_req = node.als.reject_ow_req;
    update_als(node.als);
    session_flag_a = session_driver->get_session_flag_a();
    session_flag_b = session_driver->get_session_flag_b();
    outlog_handler = node.outlog_handler;
    if (session_driver->offers_session_handles()) {
        session_driver->prepare_session_handles();
        session_handle_a = session_driver->get_session_handle_a();
        session_handle_b = session_driver->get_session_handle_b();
    }

    const std::uint64_t buffer = session_driver->get_buffer_size();
    auto& b = block_sizes;
    round_down(b.initial_content, buffer,
               L"Rounding the initial content block size (%llu bytes) to %llu bytes of the buffer size.");
    round_down(b.max_content, buffer,
               L"Rounding the maximum content block size (%llu bytes) to %llu bytes of the buffer size.");
    round_down(b.initial_header, buffer,
               L"Rounding the initial header block size (%llu bytes) to %llu bytes of the buffer size.");
    round_down(b.max_header, buffer,
               L"Rounding the maximum header block size (%llu bytes) to %llu bytes of the buffer size.");
    round_down(
        b.initial_content, b.max_content,
        L"Rounding the initial content block size (%llu bytes) to %llu bytes of the maximum content block size.");
    round_down(b.initial_header, b.max_header,
               L"Rounding the initial header block size (%llu bytes) to %llu bytes of the maximum header block size.");
    ivra::log_debug(owner,
                    L"setup init_block=%llu/%llu, max_block=%llu/%llu, max_num_files=%u, avail_interaction=%d, "
                    L"outlog_handler=%p",
                    b.initial_header, b.initial_content, b.max_header, b.max_content, max_num_files, avail_interaction,
                    static_cast<const void*>(outlog_handler));
}

void KyvdProperties::update_als(const TemporaryFiles& given) {
    const bool reject = als.reject_ow_req;
    als = given;
    als.reject_ow_req = reject;
    if (als.prefix_num == 0) {
        als.prefix_num = 6;
    }
    if (als.suffix_num == 0) {
        als.suffix_num = 6;
    }
    ivra::log_debug(owner,
                    L"update_als %d, prefix=%ls(%lu), suffix=%ls(%lu), temp_dir=%ls, part_dir=%ls, threshold=%lld, "
                    L"keep_on_abort=%d, keep_on_part_dir=%d, reject_ow_req=%d.",
                    als.enabled, als.prefix, als.prefix_num, als.suffix, als.suffix_num, als.temp_dir, als.part_dir,
                    als.threshold, als.keep_on_abort, als.keep_on_part_dir, als.reject_ow_req);
}

}  // namespace kyv
