#include "cli/kyv/copy_transfer.h"

#include <cwchar>

#include <algorithm>

#include "base/exception.h"
#include "cli/common/command_loaders.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/system.h"

namespace kyv::kyvcopy {
namespace {

std::wstring up_to_nul(const std::wstring& path) {
    return path.substr(0, std::wcslen(path.c_str()));
}

}  // namespace

void set_resume_file(const KyvCLITransferCommandProperties& cli, command::KyvTransferCommandProperties& properties,
                     const std::wstring& path) {
    auto& t = properties.settings.transfer;
    t.resuming = true;
    t.output_file = path;
    t.integrity_check_on_resume = !cli.no_integrity_on_resume.value;
}

void copy_to_command_properties(const KyvCLITransferCommandProperties& cli,
                                command::KyvTransferCommandProperties& properties) {
    auto& node = properties.settings;
    auto& t = node.transfer;

    if (!cli.sources || !cli.destination) throw ivra::IvraIllegalStateException(options_owner);
    if (!cli.sources->has_first())
        throw ivra::IvraIllegalArgumentException(options_owner, L"Source path was not found.");
    const TargetFilePath& first = cli.sources->first();
    const TargetFilePath& destination = *cli.destination;
    if (first.remote && destination.remote)
        throw ivra::IvraIllegalArgumentException(options_owner, L"Both source path and destination path is remote.");
    if (first.remote) {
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
    node.src_paths.clear();
    cli.sources->rewind();
    while (cli.sources->has_next()) node.src_paths.push_back(up_to_nul(cli.sources->next().path));
    node.dst_path = up_to_nul(destination.path);

    auto& sel = t.selection;
    t.preserve_permission = cli.permission.value;
    sel.follow_symlinks = cli.follow_linkdir.value;
    sel.copy_symlinks = cli.copy_linkfile.value;
    sel.dereference_source = cli.dereference_src.value;
    sel.no_copy_empty_file = cli.no_emptyfile.value;
    sel.no_copy_empty_dir = cli.no_emptydir.value;
    sel.no_copy_dot_file = cli.no_dotfile.value;
    sel.no_copy_dot_dir = cli.no_dotdir.value;
    sel.copy_hidden = cli.copy_hidden.value;
    sel.check_archive = cli.archive_check.value;
    sel.preserve_win32_ro = cli.preserve_win_read_only.value;
    sel.recursive = cli.recursive.value;
    sel.verify_payload = cli.verify.value;
    sel.regex = cli.regex.value;
    sel.any_dirs = cli.anydirs.value;
    node.compression.enabled = cli.compress.value;
    t.no_sess_io = cli.no_send.value;

    const std::int32_t copy_mode = cli.copy_mode.value;
    if (copy_mode < 1 || copy_mode > 5) throw KyvException(options_owner);
    t.copy_mode = static_cast<CopyMode>(copy_mode - 1);
    if (copy_mode == copy_mode_diff_strict) {
        const auto& digests = properties.session.digests();
        const auto holds = [&](std::uint32_t code) {
            return std::find(digests.begin(), digests.end(), code) != digests.end();
        };
        if (holds(command::KyvTransferCommandProperties::parse_digest(L"MM32")))
            ivra::log_info(options_owner, L"MM32 will be removed from digest methods if you use DIFF_STRICT.");
        if (holds(command::KyvTransferCommandProperties::parse_digest(L"MM128")))
            ivra::log_info(options_owner, L"MM128 will be removed from digest methods if you use DIFF_STRICT.");
    }
    const std::int32_t overwrite = cli.overwrite.value;
    if (overwrite < 11 || overwrite > 15) throw KyvException(options_owner);
    t.overwrite_mode = static_cast<OverwriteMode>(overwrite - 11);
    const std::int32_t fail = cli.fail_action.value;
    if (fail == 23) throw ivra::IvraIllegalArgumentException(L"kyv::_prop::KyvTransferProperties");
    if (fail < 21 || fail > 22) throw KyvException(options_owner);
    t.fail_action = static_cast<FailAction>(fail - 21);

    properties.load_transport_from_cli(cli);
    const bool no_diskio = cli.no_diskio.has_value();
    node.no_app_io.enabled = no_diskio;
    node.no_app_io.num_files = 0;
    node.no_app_io.file_size = 0;
    if (no_diskio && cli.no_diskio_number_of_files() != 0) {
        node.no_app_io.num_files = cli.no_diskio_number_of_files();
        node.no_app_io.file_size = static_cast<std::int64_t>(cli.no_diskio_file_size());
    }
    node.no_app_io.max_transfer_time = cli.transfer_expire.value;
    node.no_app_io.flag2 = cli.reading_dev.value;
    node.no_app_io.flag3 = cli.reading_dev_via_mmap.value;

    load_credentials_from_cli(properties, cli);

    if (cli.resume) set_resume_file(cli, properties, cli.resume->value);
    if (cli.stat_log_file.assigned) properties.set_statistics_log_path(cli.stat_log_file.value);
    properties.host.set_output_file(!cli.kyv_out.value.empty(), cli.kyv_out.value);
    properties.set_operation_flag(cli.overwrite_als_temp_file.value);
    node.mcd = cli.mcd.assigned ? cli.mcd.value : -1;
    node.no_earlier_server_compat = cli.no_earlier_serv_compat.value;
    t.skip_kyv_file = !cli.no_skip_kyv_file.value;
    properties.transfer.quiet = cli.quiet.value;
    properties.transfer.progress = !cli.quiet.value;
    t.notify_ack_seq = !cli.quiet.value;
    t.fio = FileIoExtensions{};
}

}  // namespace kyv::kyvcopy
