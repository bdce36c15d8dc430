/*
 * Turns the grouped transfer options into numbered yes/no answers and fills the receiving side's
 * settings from the session. The four lookups read the options afresh on each call and keep
 * nothing of their own, so their answers hold only once setup() has run. An index outside a
 * lookup's range answers false instead of failing, so a mistyped index looks like an option that
 * is switched off.
 */
#include "driver/transfer/responder/responder_properties.h"

#include "base/exception.h"
#include "driver/transfer/common/transfer_session_driver.h"
#include "runtime/log.h"

namespace kyv::driver::transfer::responder {

namespace {
constexpr std::wstring_view owner = KyvdtrProperties::class_name;
constexpr std::uint8_t supported_cipher_suite = 0x80;
}  // namespace

bool KyvdtrProperties::del(int index) const noexcept {
    const auto& s = options.sync;
    switch (index) {
        case 0:
            return s.delete_during;
        case 1:
            return s.delete_before;
        case 2:
            return s.delete_delay;
        case 3:
            return s.delete_after;
        case 4:
            return s.delete_excluded;
        case 5:
            return s.force;
        case 6:
            return s.del_6;
        case 7:
            return s.del_7;
        case 8:
            return s.del_8;
        default:
            return false;
    }
}

// The numbers follow neither a severity nor an exclusive choice: several can be true at once,
// since each case reads its own field.
bool KyvdtrProperties::rw(int index) const noexcept {
    const auto& w = options.write;
    switch (index) {
        case 0:
            return w.inplace;
        case 1:
            return w.partial;
        case 2:
            return w.whole_file;
        case 3:
            return w.delay_updates;
        case 4:
            return w.rw_4;
        case 5:
            return w.rw_5;
        case 6:
            return w.sparse;
        default:
            return false;
    }
}

bool KyvdtrProperties::link(int index) const noexcept {
    const auto& w = options.write;
    switch (index) {
        case 0:
            return w.links;
        case 1:
            return w.links_2;
        case 2:
            return w.copy_unsafe_links;
        case 3:
            return w.keep_dirlinks;
        default:
            return false;
    }
}

bool KyvdtrProperties::how(int index) const noexcept {
    const auto& p = options.preserve;
    switch (index) {
        case 0:
            return p.times_any;
        case 1:
            return p.how_opt_2;
        case 2:
            return p.omit_dir_times;
        case 3:
            return p.omit_link_times;
        default:
            return false;
    }
}

void KyvdtrProperties::setup(KyvdtSessionDriver* session, const KyvnProperties& node) {
    // Checked before the base runs, so a null session leaves every setting untouched.
    if (session == nullptr) {
        throw ivra::IvraNullPointerException(std::wstring(owner), L"No session driver is given.");
    }
    KyvdtProperties::setup(session, node);
    // The suite matters only when the low bit is set: with the bit clear any suite passes, with it
    // set 0x80 passes and 0x00 throws. By then the base's set-up has already run, but none of the
    // responder's own values below are assigned.
    if (session->get_cipher_flag_low_bit() && session->get_cipher_suite() != supported_cipher_suite) {
        throw KyvdException(std::wstring(owner), L"The compression algorithm of the session is not supported.");
    }
    buffering_capacity_in_session = session->get_buffer_size();
    ow_temp_file = session->is_ow_temp_file();
    const auto noio = session->get_no_app_io();
    // All three conditions must hold. With flag2 set, num_files 3 and enabled false the limit
    // becomes the largest 64-bit value; with num_files 0 the field keeps what it had, by default
    // -1.
    if (noio.flag2 && noio.num_files != 0 && !noio.enabled) {
        maximum_file_size = std::numeric_limits<std::int64_t>::max();
    }
    ivra::log_debug(owner, L"setup maximumFileSize=%lld, syncEx=%d, varsk=%d, noappio=%d/%d/%u, max=%lld",
                    maximum_file_size, options.sync_ex, options.varsk_compatible, noio.enabled, noio.flag2,
                    noio.num_files, maximum_file_size);
    ivra::log_debug(owner, L"setup als ow_temp_file=%d, eaccess_check=%d", ow_temp_file, eaccess_check);
}

}  // namespace kyv::driver::transfer::responder
