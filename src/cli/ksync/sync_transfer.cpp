#include "cli/ksync/sync_transfer.h"

#include <cwchar>
#include <limits>

#include "base/mode_modifier.h"
#include "base/owner_group_map.h"
#include "cli/common/command_loaders.h"
#include "cli/common/config_transfer.h"
#include "cli/common/date_time.h"
#include "cli/common/reports.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/system.h"
#include "runtime/text.h"

namespace kyv::ksync {
namespace {

using command::KyvTransferCommandProperties;

constexpr std::int64_t unlimited_rate_bits = std::int64_t{1} << 60;

// A path up to its first NUL character.
std::wstring up_to_nul(const std::wstring& path) {
    return path.substr(0, std::wcslen(path.c_str()));
}

}  // namespace

void load_transfer_configuration(const KyvCLISynchronizeConfigurationProperties& config,
                                 KyvTransferCommandProperties& properties) {
    properties.settings.transfer.proper_cp_and_sync = true;
    copy_common_configuration(config, properties, configuration_owner);
    copy_transport_tuning(config, properties);
}

void load_transfer_properties(const KyvCLISynchronizeCommandProperties& cli, KyvTransferCommandProperties& properties) {
    auto& node = properties.settings;
    auto& t = node.transfer;
    auto& out = properties.transfer;

    // Operands.
    if (!cli.sources || !cli.destination) throw ivra::IvraIllegalStateException(options_owner);
    if (!cli.sources->has_first())
        throw ivra::IvraIllegalArgumentException(options_owner, L"Source path was not found.");
    const TargetFilePath& first = cli.sources->first();
    const TargetFilePath& destination = *cli.destination;
    if (first.remote) {
        if (destination.remote)
            throw ivra::IvraIllegalArgumentException(options_owner,
                                                     L"Both source path and destination path is remote.");
        node.src_host = first.host;
        node.src_port = first.port;
        properties.set_remote_host(first.host, first.port);
    } else if (destination.remote) {
        node.dst_host = destination.host;
        node.dst_port = destination.port;
        properties.set_remote_host(destination.host, destination.port);
    }
    // A local copy: both ends work from this process's working directory.
    if (!first.remote && !destination.remote)
        node.local_working_dir = ivra::IvraSystem::get_instance().get_current_directory();
    auto& list = *cli.sources;
    node.src_paths.clear();
    list.rewind();
    while (list.has_next()) node.src_paths.push_back(up_to_nul(list.next().path));
    node.dst_path = up_to_nul(destination.path);
    if (t.integrity_check_on_resume) throw ivra::IvraIllegalArgumentException(L"kyv::_prop::KyvTransferProperties");

    // What is printed.
    t.sync_ex = true;
    t.varsk_compatible = true;
    t.compatible.verbosity = cli.verbose ? static_cast<std::uint8_t>(cli.verbose->value & 0xFF) : 0;
    out.quiet = cli.quiet.value;
    out.info = cli.info.value;
    out.debug = cli.debug.value;
    out.human_readable = cli.human_readable.value;
    out.stats = cli.stats.value;
    out.progress = cli.progress.value || cli.letters_P.value;
    t.compatible.compat_log_path = cli.log_file.value;
    if (cli.out_format.assigned)
        t.compatible.out_format = cli.out_format.value;
    else if (cli.itemize_changes.value)
        t.compatible.out_format = L"%i " + cli.out_format.value;
    else
        t.compatible.out_format.clear();

    // A run without disk I/O.
    if (cli.dry_run.value || cli.dry_run_spec) {
        node.no_app_io.enabled = true;
        node.no_app_io.num_files = static_cast<std::uint32_t>(cli.dry_run_file_count());
        node.no_app_io.file_size = cli.dry_run_file_size();
        node.no_app_io.max_transfer_time = 0;
        node.no_app_io.flag2 = false;
        node.no_app_io.flag3 = false;
    }

    // Which files are compared how.
    auto& s = t.sync;
    const bool ignore_times = cli.ignore_times.value;
    s.include_time = {};
    s.include_size = {.same = true, .different = true};
    s.sync_and = false;
    s.sync_ex_ms = !ignore_times;
    if (cli.update.value) {
        s.include_time.newer = s.include_time.same = true;
        s.include_size.same = false;
        if (ignore_times) {
            s.include_size.different = false;
        } else {
            s.exclude_time.older = true;
            s.sync_checksum = cli.checksum.value;
        }
    } else if (cli.size_only.value) {
        s.sync_ex_ms = false;
        s.include_size.same = false;
    } else if (!ignore_times) {
        s.sync_checksum = cli.checksum.value;
    }
    s.mod_win = cli.modify_window.value;
    t.entries.one_file_system = static_cast<std::uint8_t>(cli.one_file_system.value);
    s.no_exist = cli.ignore_existing.value;
    s.no_new = cli.existing.value;
    s.max_size = cli.max_size ? cli.max_size->value : -1;
    s.min_size = cli.min_size ? cli.min_size->value : -1;
    t.selection.no_copy_empty_dir = cli.prune_empty_dirs.value;

    // Deletion.
    const bool recursive = cli.recursive.value || (cli.archive.value && cli.files_from.value.empty());
    if (cli.delete_extraneous.value) {
        if (!recursive && !cli.dirs.value)
            throw ivra::IvraIllegalArgumentException(
                options_owner, L"--delete does not work without --recursive (-r) or --dirs (-d).");
        s.delete_extraneous = true;
        if (cli.delete_during.value)
            s.delete_during = true;
        else if (cli.delete_before.value)
            s.delete_before = true;
        else if (cli.delete_after.value)
            s.delete_after = true;
        else if (cli.delete_delay.value)
            s.delete_delay = true;
        else
            throw ivra::IvraIllegalArgumentException(options_owner);
    } else {
        s.delete_extraneous = false;
    }
    s.force = cli.force.value;
    t.entries.max_delete = cli.max_delete ? std::max(cli.max_delete->value, 0) : -1;
    s.delete_excluded = cli.delete_excluded.value;

    // Bandwidth and time.
    const std::int64_t bytes = cli.bwlimit ? cli.bwlimit->value : 0;
    if (bytes >= 1 && bytes <= (std::int64_t{1} << 60) - 1) {
        const std::int64_t bits = 8 * bytes;
        t.bwlimit = bits;
        if (properties.get_max_send_rate() < 0 || properties.get_max_send_rate() > bits)
            properties.set_max_send_rate(bits);
        if (properties.get_max_receive_rate() < 0 || properties.get_max_receive_rate() > bits)
            properties.set_max_receive_rate(bits);
    }
    // Minutes into seconds; a limit too large for the seconds field saturates at its largest value.
    const std::int32_t minutes = cli.stop_after.value;
    if (minutes >= 1)
        properties.set_stop_after(minutes < std::numeric_limits<std::int32_t>::max() / 60
                                      ? minutes * 60
                                      : std::numeric_limits<std::int32_t>::max());
    else
        properties.set_stop_after(minutes);
    if (!cli.stop_at.value.empty()) {
        std::tm when{};
        KyvCLIDateAndTimeProperty::date_time(cli.stop_at.value, when);
        properties.set_stop_at(&when);
    }

    // The tree and backups.
    t.selection.recursive = recursive;
    t.entries.dirs = cli.dirs.value;
    t.entries.relative = cli.relative.value;
    t.entries.no_implied_dirs = cli.no_implied_dirs.value;
    t.write.backup = cli.backup.value;
    t.write.backup_dir = cli.backup_dir.value;
    t.write.backup_suffix = cli.suffix.value;
    t.write.inplace = cli.inplace.value;
    const bool partial = cli.partial.value || cli.letters_P.value || !cli.partial_dir.value.empty();
    t.write.partial = partial;
    t.write.delay_updates = false;  // ksync has no option for delayed updates, sparse files or the other times

    // Temporary files.
    if (cli.inplace.value)
        properties.set_temporary_file_settings(false, false, L"NONE", L"NONE", 0, 0, cli.temp_dir.value, L"", 0, false,
                                               false);
    else
        properties.set_temporary_file_settings(true, true, L".", L"RAND", 6, 6, cli.temp_dir.value,
                                               cli.partial_dir.value, 0, partial, false);
    properties.set_operation_flag(false);

    // Links, devices and the way files are written.
    t.write.whole_file = cli.whole_file.value;
    t.write.sparse = false;
    t.entries.devices = cli.devices.value || cli.letters_D.value || cli.archive.value;
    t.entries.specials = cli.specials.value || cli.letters_D.value || cli.archive.value;
    t.write.links = t.write.links_2 = cli.links.value || cli.archive.value;
    t.selection.copy_symlinks = cli.copy_links.value;
    t.selection.follow_symlinks = cli.copy_dirlinks.value || cli.copy_links.value;
    t.write.copy_unsafe_links = cli.copy_unsafe_links.value;
    t.entries.safe_links = cli.safe_links.value;
    t.write.keep_dirlinks = cli.keep_dirlinks.value;

    // Filter rules in command-line order.
    if (cli.filters)
        for (const auto& rule : cli.filters->rules) properties.transfer.add_filter_rule(rule);
    t.files_from = cli.files_from.value;

    // Owner and group maps.
    auto& mog = t.mode_owner_group;
    if (!cli.chown.value.empty()) {
        const auto spec = KyvuUnixOwnerGroupSpecifier::create_from(cli.chown.value);
        if (!spec.owner.empty()) {
            mog.owner_map = L"*:" + spec.owner;
            KyvuUnixOwnerGroupMapsParser::validate(mog.owner_map, true);
            ivra::log_debug(options_owner, L"--chown set a usermap (%ls).", mog.owner_map);
        }
        if (!spec.group.empty()) {
            mog.group_map = L"*:" + spec.group;
            KyvuUnixOwnerGroupMapsParser::validate(mog.group_map, false);
            ivra::log_debug(options_owner, L"--chown set a groupmap (%ls).", mog.group_map);
        }
    } else {
        KyvuUnixOwnerGroupMapsParser::validate(cli.usermap.value, true);
        KyvuUnixOwnerGroupMapsParser::validate(cli.groupmap.value, false);
        mog.owner_map = cli.usermap.value;
        mog.group_map = cli.groupmap.value;
    }

    // Preserved attributes.
    const bool archive = cli.archive.value;
    const bool perms = cli.perms.value || archive;
    const bool times = cli.times.value || archive;
    const bool owner = cli.owner.value || archive || !mog.owner_map.empty();
    const bool group = cli.group.value || archive || !mog.group_map.empty();
    auto& p = t.preserve;
    t.preserve_permission = perms || cli.executability.value || owner || group || times;
    p.perms = perms;
    p.executability = cli.executability.value;
    p.owner = owner;
    p.group = group;
    p.times = times;
    p.atimes = false;
    p.crtimes = false;
    p.map_ids_by_name = !cli.numeric_ids.value;
    p.times_any = times;
    p.omit_dir_times = cli.omit_dir_times.value;
    p.omit_link_times = cli.omit_link_times.value;
    p.open_noatime = false;
    t.entries.super = cli.super.value;
    t.entries.no_super = cli.no_super.value;
    KyvuUnixModeModifiersParser::validate(cli.chmod.value);
    mog.mode_modifiers = cli.chmod.value;
    mog.copy_as.clear();

    // The options common to the client programs.
    properties.load_transport_from_cli(cli);
    load_credentials_from_cli(properties, cli);
    if (cli.stat_log_file.assigned) properties.set_statistics_log_path(cli.stat_log_file.value);
    if (cli.compress.value) {
        node.compression.enabled = node.compression.header = node.compression.content = true;
        node.compression.deflate_level = cli.compress_level.value;
    }
    node.mcd = cli.mcd.assigned ? cli.mcd.value : -1;
    node.no_earlier_server_compat = cli.no_earlier_serv_compat.value;

    // The file I/O extension (no ksync option turns it on).
    const bool extended = cli.fio_direct.value || cli.fio_async_linux.value || cli.fio_extension.value;
    auto& fio = t.fio;
    fio.direct = extended;
    fio.laio =
        (cli.fio_direct.value || cli.fio_async_linux.value) ? cli.fio_async_linux.value : cli.fio_extension.value;
    if (fio.direct || fio.laio) {
        fio.local = !cli.fio_no_extension_local.value;
        fio.remote = !cli.fio_no_extension_remote.value;
        fio.dynamic = !cli.fio_extension_always.value;
        fio.local_align = cli.fio_direct_align_local.value;
        fio.remote_align = cli.fio_direct_align_remote.value;
        fio.align_io_threshold = cli.fio_direct_threshold.assigned ? cli.fio_direct_threshold.value : 1073741824;
        fio.max_events = static_cast<std::uint32_t>(cli.fio_async_max_events.value);
        const std::wstring& word = cli.fio_fallocate.value;
        if (ivra::text::iequals_ascii(word, L"none"))
            fio.pre_alloc = 0;
        else if (ivra::text::iequals_ascii(word, L"native"))
            fio.pre_alloc = 1;
        else if (ivra::text::iequals_ascii(word, L"standard"))
            fio.pre_alloc = 2;
        else
            throw ivra::IvraIllegalArgumentException(L"kyv::command::KyvTransferCommandProperties");
        fio.pre_alloc_unit = cli.fio_fallocate_unit.value;
    } else {
        fio = FileIoExtensions{.direct = fio.direct, .laio = fio.laio};
    }
}

}  // namespace kyv::ksync
