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
    const auto on = [&](std::wstring_view name) { return cli.flag(name); };
    const auto text = [&](std::wstring_view name) -> const std::wstring& { return cli.text(name); };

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
        node.host = first.host;
        node.port = first.port;
    } else if (destination.remote) {
        node.dst_host = destination.host;
        node.dst_port = destination.port;
        node.host = destination.host;
        node.port = destination.port;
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
    out.quiet = on(L"quiet");
    out.info = text(L"info");
    out.debug = text(L"debug");
    out.human_readable = on(L"human-readable");
    out.stats = on(L"stats");
    out.progress = on(L"progress") || on(L"-P");
    t.compatible.compat_log_path = text(L"log-file");
    if (cli.out_format.assigned)
        t.compatible.out_format = cli.out_format.value;
    else if (on(L"itemize-changes"))
        t.compatible.out_format = L"%i " + cli.out_format.value;
    else
        t.compatible.out_format.clear();

    // A run without disk I/O.
    if (on(L"dry-run") || cli.dry_run_spec) {
        node.no_app_io.enabled = true;
        node.no_app_io.num_files = static_cast<std::uint32_t>(cli.dry_run_file_count());
        node.no_app_io.file_size = cli.dry_run_file_size();
        node.no_app_io.max_transfer_time = 0;
        node.no_app_io.flag2 = false;
        node.no_app_io.flag3 = false;
    }

    // Which files are compared how.
    auto& s = t.sync;
    const bool ignore_times = on(L"ignore-times");
    s.sync_m = {false, false, false};
    s.sync_s = {true, true};
    s.sync_and = false;
    s.sync_ex_ms = !ignore_times;
    if (on(L"update")) {
        s.sync_m[0] = s.sync_m[1] = true;
        s.sync_s[0] = false;
        if (ignore_times) {
            s.sync_s[1] = false;
        } else {
            s.ex_mt[2] = true;
            s.sync_checksum = on(L"checksum");
        }
    } else if (on(L"size-only")) {
        s.sync_ex_ms = false;
        s.sync_s[0] = false;
    } else if (!ignore_times) {
        s.sync_checksum = on(L"checksum");
    }
    s.mod_win = cli.modify_window.value;
    t.entries.one_file_system = static_cast<std::uint8_t>(cli.one_file_system.value);
    s.no_exist = on(L"ignore-existing");
    s.no_new = on(L"existing");
    s.max_size = cli.max_size ? cli.max_size->value : -1;
    s.min_size = cli.min_size ? cli.min_size->value : -1;
    t.selection.no_copy_empty_dir = on(L"prune-empty-dirs");

    // Deletion.
    const bool recursive = on(L"recursive") || (on(L"archive") && text(L"files-from").empty());
    if (on(L"delete")) {
        if (!recursive && !on(L"dirs"))
            throw ivra::IvraIllegalArgumentException(
                options_owner, L"--delete does not work without --recursive (-r) or --dirs (-d).");
        s.delete_extraneous = true;
        if (on(L"delete-during"))
            s.delete_during = true;
        else if (on(L"delete-before"))
            s.delete_before = true;
        else if (on(L"delete-after"))
            s.delete_after = true;
        else if (on(L"delete-delay"))
            s.delete_delay = true;
        else
            throw ivra::IvraIllegalArgumentException(options_owner);
    } else {
        s.delete_extraneous = false;
    }
    s.force = on(L"force");
    t.entries.max_delete = cli.max_delete ? std::max(cli.max_delete->value, 0) : -1;
    s.delete_excluded = on(L"delete-excluded");

    // Bandwidth and time.
    const std::int64_t bytes = cli.bwlimit ? cli.bwlimit->value : 0;
    if (bytes >= 1 && bytes <= (std::int64_t{1} << 60) - 1) {
        const std::int64_t bits = 8 * bytes;
        t.bwlimit = bits;
        if (node.rates.send < 0 || node.rates.send > bits) node.rates.send = bits;
        if (node.rates.recv < 0 || node.rates.recv > bits) node.rates.recv = bits;
    }
    // Minutes into seconds; a limit too large for the seconds field saturates at its largest value.
    const std::int32_t minutes = cli.stop_after.value;
    if (minutes >= 1)
        node.runtime_limit = minutes < std::numeric_limits<std::int32_t>::max() / 60
                                 ? minutes * 60
                                 : std::numeric_limits<std::int32_t>::max();
    else
        node.runtime_limit = minutes;
    if (!text(L"stop-at").empty()) {
        std::tm when{};
        KyvCLIDateAndTimeProperty::date_time(text(L"stop-at"), when);
        node.run_until = CalendarTime{when.tm_sec,  when.tm_min,  when.tm_hour, when.tm_mday, when.tm_mon,
                                      when.tm_year, when.tm_wday, when.tm_yday, when.tm_isdst};
    }

    // The tree and backups.
    t.selection.recursive = recursive;
    t.entries.dirs = on(L"dirs");
    t.entries.relative = on(L"relative");
    t.entries.no_implied_dirs = on(L"no-implied-dirs");
    t.write.backup = on(L"backup");
    t.write.backup_dir = text(L"backup-dir");
    t.write.backup_suffix = text(L"suffix");
    t.write.inplace = on(L"inplace");
    const bool partial = on(L"partial") || on(L"-P") || !text(L"partial-dir").empty();
    t.write.partial = partial;
    t.write.delay_updates = on(L"delay-updates");

    // Temporary files.
    if (on(L"inplace"))
        node.als = {.enabled = false,
                    .to_exchange = false,
                    .prefix = L"NONE",
                    .suffix = L"NONE",
                    .prefix_num = 0,
                    .suffix_num = 0,
                    .temp_dir = text(L"temp-dir"),
                    .part_dir = L"",
                    .threshold = 0,
                    .keep_on_abort = false,
                    .keep_on_part_dir = false,
                    .reject_ow_req = false};
    else
        node.als = {.enabled = true,
                    .to_exchange = true,
                    .prefix = L".",
                    .suffix = L"RAND",
                    .prefix_num = 6,
                    .suffix_num = 6,
                    .temp_dir = text(L"temp-dir"),
                    .part_dir = text(L"partial-dir"),
                    .threshold = 0,
                    .keep_on_abort = partial,
                    .keep_on_part_dir = on(L"delay-updates"),
                    .reject_ow_req = false};
    node.ow_temp_file = false;

    // Links, devices and the way files are written.
    t.write.whole_file = on(L"whole-file");
    t.write.sparse = on(L"sparse");
    t.entries.devices = on(L"devices") || on(L"-D") || on(L"archive");
    t.entries.specials = on(L"specials") || on(L"-D") || on(L"archive");
    t.write.links = t.write.links_2 = on(L"links") || on(L"archive");
    t.selection.copy_symlinks = on(L"copy-links");
    t.selection.follow_symlinks = on(L"copy-dirlinks") || on(L"copy-links");
    t.write.copy_unsafe_links = on(L"copy-unsafe-links");
    t.entries.safe_links = on(L"safe-links");
    t.write.keep_dirlinks = on(L"keep-dirlinks");

    // Filter rules in command-line order.
    if (cli.filters)
        for (const auto& rule : cli.filters->rules) properties.add_filter_rule(rule);
    t.files_from = text(L"files-from");

    // Owner and group maps.
    auto& mog = t.mode_owner_group;
    if (!text(L"chown").empty()) {
        const auto spec = KyvuUnixOwnerGroupSpecifier::create_from(text(L"chown"));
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
        KyvuUnixOwnerGroupMapsParser::validate(text(L"usermap"), true);
        KyvuUnixOwnerGroupMapsParser::validate(text(L"groupmap"), false);
        mog.owner_map = text(L"usermap");
        mog.group_map = text(L"groupmap");
    }

    // Preserved attributes.
    const bool archive = on(L"archive");
    const bool perms = on(L"perms") || archive;
    const bool times = on(L"times") || archive;
    const bool owner = on(L"owner") || archive || !mog.owner_map.empty();
    const bool group = on(L"group") || archive || !mog.group_map.empty();
    auto& p = t.preserve;
    t.preserve_permission = perms || on(L"executability") || owner || group || times || on(L"crtimes") || on(L"atimes");
    p.perms = perms;
    p.executability = on(L"executability");
    p.owner = owner;
    p.group = group;
    p.times = times;
    p.atimes = on(L"atimes");
    p.crtimes = on(L"crtimes");
    p.map_ids_by_name = !on(L"numeric-ids");
    p.times_any = times || on(L"atimes");
    p.omit_dir_times = on(L"omit-dir-times");
    p.omit_link_times = on(L"omit-link-times");
    p.open_noatime = on(L"open-noatime");
    t.entries.super = on(L"super");
    t.entries.no_super = on(L"no-super");
    KyvuUnixModeModifiersParser::validate(text(L"chmod"));
    mog.mode_modifiers = text(L"chmod");
    mog.copy_as = text(L"copy-as");

    // The options common to the client programs.
    load_transport_from_cli(properties, cli);
    load_credentials_from_cli(properties, cli);
    if (cli.stat_log_file.assigned) node.stat_output_path = cli.stat_log_file.value;
    if (on(L"compress")) {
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
