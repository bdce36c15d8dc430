#include "driver/transfer/common/transfer_properties.h"

#include "base/exception.h"
#include "driver/negotiation_tables.h"
#include "driver/transfer/common/transfer_session_driver.h"
#include "runtime/log.h"

namespace kyv {

namespace {
constexpr std::wstring_view owner = KyvdtProperties::class_name;
}

const KyvuUnixOwnerMapList& KyvdtProperties::get_owner_map() const {
    if (!owner_map) {
        throw ivra::IvraIllegalStateException(std::wstring(owner), L"No owner map list is set.");
    }
    return *owner_map;
}

const KyvuUnixGroupMapList& KyvdtProperties::get_group_map() const {
    if (!group_map) {
        throw ivra::IvraIllegalStateException(std::wstring(owner), L"No group map list is set.");
    }
    return *group_map;
}

void KyvdtProperties::setup(KyvdtSessionDriver* session, const KyvnProperties& node) {
    if (session == nullptr) {
        throw ivra::IvraNullPointerException(std::wstring(owner), L"No session driver is given.");
    }
    KyvdProperties::setup(session, node);

    initiator_role = session->is_initiator();
    num_of_sources = session->get_source_count();
    options = session->get_transfer_settings();
    const auto& o = options;
    ivra::log_debug(owner, L"setup modes : %d, %d, %d", static_cast<int>(o.copy_mode),
                    static_cast<int>(o.overwrite_mode), static_cast<int>(o.fail_action));

    fix_current_amount_on_resume = session->is_fix_current_amount_on_resume();
    no_app_io = session->get_no_app_io();

    node_value_1 = node.node_value_1;
    node_value_2 = node.node_value_2;
    node_value_3 = node.node_value_3;
    max_write_rate = node.max_write_rate;
    max_read_rate = node.max_read_rate;
    ivra::log_debug(owner, L"setup w/r rate : %lld, %lld", max_write_rate, max_read_rate);
    ivra::log_debug(owner, L"setup preserve_win32_ro %d", o.selection.preserve_win32_ro);
    ivra::log_debug(owner, L"setup copy_sl=%d follow_sl=%d deref_src=%d", o.selection.copy_symlinks,
                    o.selection.follow_symlinks, o.selection.dereference_source);

    const auto digest_index = session->get_digest_method_index();
    digest_method_name = digest_index > 1 ? negotiation::digest_method_name(digest_index) : std::wstring{};

    ivra::log_debug(owner,
                    L"setup proper_cp_and_sync=%d, no_cdir_by_sdir_name=%d, skip_kyv_file=%d, "
                    L"integrity_check_on_resume=%d, fix_current_amount_on_resume=%d",
                    o.proper_cp_and_sync, o.no_cdir_by_sdir_name, o.skip_kyv_file, o.integrity_check_on_resume,
                    fix_current_amount_on_resume);
    notify_fstat_on_fin = session->is_notify_fstat_on_fin();
    ivra::log_debug(owner, L"setup notify_ack_seq=%d, notify_fstat_on_fin=%d", o.notify_ack_seq, notify_fstat_on_fin);
    ivra::log_debug(owner, L"setup preserve_timestamp %d, %d", o.preserve.how_opt_2, o.preserve.times_any);

    mode_modifiers.clear();
    for (const auto& modifier : session->get_mode_modifiers()) {
        mode_modifiers.add(modifier);
    }
    const auto* owners = session->get_owner_map_list();
    owner_map = owners ? std::make_unique<KyvuUnixOwnerMapList>(*owners) : nullptr;
    const auto* groups = session->get_group_map_list();
    group_map = groups ? std::make_unique<KyvuUnixGroupMapList>(*groups) : nullptr;
    const auto& m = o.mode_owner_group;
    ivra::log_debug(owner,
                    L"setup mode_owner_group props [mode[%d, %d, %d, %d, %o, %o, %o, %o], owner[%d, %d, %u, %ls], "
                    L"group[%d, %d, %u, %ls]]",
                    m.mode_switches[0], m.mode_switches[1], m.mode_switches[2], m.mode_switches[3], m.mode_values[0],
                    m.mode_values[1], m.mode_values[2], m.mode_values[3], m.owner.by_id, m.owner.by_name, m.owner.id,
                    m.owner.name, m.group.by_id, m.group.by_name, m.group.id, m.group.name);
    file_filter_handler = session->has_file_filter_handler();

    if (session->is_als_exchanged()) {
        update_als(session->get_exchanged_als());
        ivra::log_debug(owner, L"setup exchange_als set.");
    }

    filter_list.clear();
    for (const auto& rule : session->get_file_filter_list()) {
        filter_list.add(rule);
    }
    ivra::log_debug(owner, L"setup sync_ex_dest_ensure_only %d", o.sync_ex_dest_ensure_only);

    no_content_tx = session->is_no_content_tx();
    ivra::log_debug(owner, L"setup no_content_tx %d", no_content_tx);
    ivra::log_debug(owner, L"setup ahead_listing %d", o.ahead_listing);

    const auto& f = o.fio;
    ivra::log_debug(owner,
                    L"setup fio_ext[direct %d, laio %d[max_events %ld], local %d, remote %d, dynamic %d, local_align "
                    L"%lu, remote_align %lu, align_io_threshold %lld, pre_alloc %d[unit %lld]]",
                    f.direct, f.laio, f.max_events, f.local, f.remote, f.dynamic, f.local_align, f.remote_align,
                    f.align_io_threshold, f.pre_alloc, f.pre_alloc_unit);

    user_privileged = session->is_user_privileged();
    if (session->get_cipher_flag_low_bit() && session->get_cipher_suite() != 0) {
        throw KyvdException(std::wstring(owner), L"The cipher specification conflicts with the cipher suite.",
                            Reason::none);
    }
}

}  // namespace kyv
