// The option-to-settings table: each row gives options and what they must set in the transfer's properties.
#include "cli/ksync/sync_transfer.h"

#include <gtest/gtest.h>

#include <functional>

#include "runtime/exception.h"
#include "runtime/text.h"

namespace kyv::ksync {
namespace {

using Props = command::KyvTransferCommandProperties;

std::unique_ptr<Props> mapped(std::initializer_list<const wchar_t*> options,
                              std::initializer_list<const wchar_t*> operands = {L"src/", L"dst"}) {
    KyvCLISynchronizeCommandProperties cli;
    for (std::wstring_view o : options) {
        const std::size_t eq = o.find(L'=');
        const std::wstring name(o.substr(0, eq));
        const std::wstring value = eq == std::wstring_view::npos ? L"" : std::wstring(o.substr(eq + 1));
        cli.set_option(name.c_str(), eq == std::wstring_view::npos ? nullptr : value.c_str());
    }
    cli.sources = KyvUnicastPathList::create();
    const std::vector<const wchar_t*> ops(operands);
    for (std::size_t i = 0; i + 1 < ops.size(); ++i) cli.add_source(ops[i]);
    cli.set_destination(ops.back());
    auto props = Props::create_inst();
    KyvCLISynchronizeConfigurationProperties config;
    load_transfer_configuration(config, *props);
    load_transfer_properties(cli, *props);
    return props;
}

struct Row {
    std::initializer_list<const wchar_t*> options;
    std::function<bool(const Props&)> holds;
    const char* what;
};

TEST(SyncTransfer, OptionToSettingsTable) {
    // clang-format off
    const Row rows[] = {
        {{}, [](const Props& p) { const auto& t = p.settings.transfer; return t.sync_ex && t.varsk_compatible && !t.selection.recursive && t.sync.sync_ex_ms && t.sync.include_size.same && t.sync.include_size.different && t.sync.max_size == -1 && t.entries.max_delete == -1 && p.settings.runtime_limit == -1 && p.settings.als.enabled && p.settings.als.prefix == L"." && p.settings.als.suffix == L"RAND" && t.proper_cp_and_sync; }, "defaults"},
        {{L"archive"}, [](const Props& p) { const auto& t = p.settings.transfer; return t.selection.recursive && t.preserve.perms && t.preserve.times && t.preserve.owner && t.preserve.group && t.entries.devices && t.entries.specials && t.write.links && t.write.links_2 && !t.preserve.executability && !t.preserve.atimes && t.preserve_permission; }, "-a"},
        {{L"recursive"}, [](const Props& p) { return p.settings.transfer.selection.recursive; }, "-r"},
        {{L"archive", L"files-from=list"}, [](const Props& p) { return !p.settings.transfer.selection.recursive && p.settings.transfer.files_from == L"list" && p.settings.transfer.entries.relative && p.settings.transfer.entries.dirs; }, "-a with --files-from"},
        {{L"checksum"}, [](const Props& p) { return p.settings.transfer.sync.sync_checksum; }, "-c"},
        {{L"size-only", L"checksum"}, [](const Props& p) { const auto& s = p.settings.transfer.sync; return !s.sync_checksum && !s.sync_ex_ms && !s.include_size.same; }, "--size-only"},
        {{L"update", L"ignore-times", L"checksum"}, [](const Props& p) { const auto& s = p.settings.transfer.sync; return s.include_time.newer && s.include_time.same && !s.include_size.same && !s.include_size.different && !s.exclude_time.older && !s.sync_checksum && !s.sync_ex_ms; }, "-u -I"},
        {{L"update"}, [](const Props& p) { return p.settings.transfer.sync.exclude_time.older; }, "-u"},
        {{L"ignore-times"}, [](const Props& p) { return !p.settings.transfer.sync.sync_ex_ms; }, "-I"},
        {{L"modify-window=2"}, [](const Props& p) { return p.settings.transfer.sync.mod_win == 2; }, "-@"},
        {{L"existing"}, [](const Props& p) { return p.settings.transfer.sync.no_new; }, "--existing"},
        {{L"ignore-existing"}, [](const Props& p) { return p.settings.transfer.sync.no_exist; }, "--ignore-existing"},
        {{L"max-size=1K", L"min-size=10"}, [](const Props& p) { return p.settings.transfer.sync.max_size == 1024 && p.settings.transfer.sync.min_size == 10; }, "--max-size --min-size"},
        {{L"prune-empty-dirs"}, [](const Props& p) { return p.settings.transfer.selection.no_copy_empty_dir; }, "-m"},
        {{L"one-file-system"}, [](const Props& p) { return p.settings.transfer.entries.one_file_system == 1; }, "-x"},
        {{L"recursive", L"delete"}, [](const Props& p) { const auto& s = p.settings.transfer.sync; return s.delete_extraneous && s.delete_during; }, "--delete"},
        {{L"recursive", L"delete-after"}, [](const Props& p) { return p.settings.transfer.sync.delete_after; }, "--delete-after"},
        {{L"recursive", L"delete-before"}, [](const Props& p) { return p.settings.transfer.sync.delete_before; }, "--delete-before"},
        {{L"recursive", L"delete-delay"}, [](const Props& p) { return p.settings.transfer.sync.delete_delay; }, "--delete-delay"},
        {{L"dirs", L"delete-excluded"}, [](const Props& p) { return p.settings.transfer.sync.delete_excluded && p.settings.transfer.sync.delete_extraneous; }, "--delete-excluded"},
        {{L"force"}, [](const Props& p) { return p.settings.transfer.sync.force; }, "--force"},
        {{L"max-delete=-3"}, [](const Props& p) { return p.settings.transfer.entries.max_delete == 0; }, "--max-delete"},
        {{L"bwlimit=1"}, [](const Props& p) { return p.settings.transfer.bwlimit == 8192 && p.settings.rates.send == 8192 && p.settings.rates.recv == 8192; }, "--bwlimit"},
        {{L"stop-after=2"}, [](const Props& p) { return p.settings.runtime_limit == 120; }, "--stop-after"},
        {{L"stop-after=2000000000"}, [](const Props& p) { return p.settings.runtime_limit == 2147483647; }, "an overlarge --stop-after saturates"},
        {{L"stop-at=23:59"}, [](const Props& p) { return p.settings.run_until.has_value(); }, "--stop-at"},
        {{L"relative", L"no-implied-dirs"}, [](const Props& p) { return p.settings.transfer.entries.relative && p.settings.transfer.entries.no_implied_dirs; }, "-R --no-implied-dirs"},
        {{L"backup", L"backup-dir=old", L"suffix=.bak"}, [](const Props& p) { const auto& w = p.settings.transfer.write; return w.backup && w.backup_dir == L"old" && w.backup_suffix == L".bak"; }, "-b --backup-dir --suffix"},
        {{L"inplace"}, [](const Props& p) { return p.settings.transfer.write.inplace && !p.settings.als.enabled && p.settings.als.prefix == L"NONE"; }, "--inplace"},
        {{L"partial-dir=.part"}, [](const Props& p) { return p.settings.transfer.write.partial && p.settings.als.part_dir == L".part" && p.settings.als.keep_on_abort; }, "--partial-dir"},
        {{L"-P"}, [](const Props& p) { return p.settings.transfer.write.partial && p.transfer.progress; }, "-P"},
        {{L"temp-dir=/tmp/x"}, [](const Props& p) { return p.settings.als.temp_dir == L"/tmp/x"; }, "-T"},
        {{L"whole-file"}, [](const Props& p) { return p.settings.transfer.write.whole_file; }, "-W"},
        {{L"-D"}, [](const Props& p) { return p.settings.transfer.entries.devices && p.settings.transfer.entries.specials; }, "-D"},
        {{L"links"}, [](const Props& p) { return p.settings.transfer.write.links; }, "-l"},
        {{L"copy-links"}, [](const Props& p) { const auto& s = p.settings.transfer.selection; return s.copy_symlinks && s.follow_symlinks; }, "-L"},
        {{L"copy-dirlinks"}, [](const Props& p) { const auto& s = p.settings.transfer.selection; return !s.copy_symlinks && s.follow_symlinks; }, "-k"},
        {{L"copy-unsafe-links", L"safe-links", L"keep-dirlinks"}, [](const Props& p) { const auto& t = p.settings.transfer; return t.write.copy_unsafe_links && t.entries.safe_links && t.write.keep_dirlinks; }, "link kinds"},
        {{L"perms"}, [](const Props& p) { return p.settings.transfer.preserve.perms && p.settings.transfer.preserve_permission; }, "-p"},
        {{L"executability"}, [](const Props& p) { return p.settings.transfer.preserve.executability; }, "-E"},
        {{L"times", L"omit-dir-times", L"omit-link-times"}, [](const Props& p) { const auto& a = p.settings.transfer.preserve; return a.times && a.times_any && a.omit_dir_times && a.omit_link_times; }, "-t -O -J"},
        {{L"owner", L"group", L"numeric-ids"}, [](const Props& p) { const auto& a = p.settings.transfer.preserve; return a.owner && a.group && !a.map_ids_by_name; }, "-o -g --numeric-ids"},
        {{L"chown=alice:staff"}, [](const Props& p) { const auto& m = p.settings.transfer.mode_owner_group; return m.owner_map == L"*:alice" && m.group_map == L"*:staff" && p.settings.transfer.preserve.owner && p.settings.transfer.preserve.group; }, "--chown"},
        {{L"usermap=a:b"}, [](const Props& p) { return p.settings.transfer.mode_owner_group.owner_map == L"a:b" && p.settings.transfer.preserve.owner; }, "--usermap"},
        {{L"chmod=go-w"}, [](const Props& p) { return p.settings.transfer.mode_owner_group.mode_modifiers == L"go-w"; }, "--chmod"},
        {{L"super"}, [](const Props& p) { return p.settings.transfer.entries.super; }, "--super"},
        {{L"exclude=*.o", L"kyv-exclude"}, [](const Props& p) { return p.settings.transfer.filter_rules.size() == 5 && p.transfer.tool_file_exclusion_count == 1; }, "--exclude --kyv-exclude"},
        {{L"compress", L"compress-level=3"}, [](const Props& p) { const auto& c = p.settings.compression; return c.enabled && c.header && c.content && c.deflate_level == 3; }, "-z"},
        {{L"mcd=4"}, [](const Props& p) { return p.settings.mcd == 4; }, "--mcd"},
        {{L"dry-run"}, [](const Props& p) { return p.settings.no_app_io.enabled && p.settings.no_app_io.num_files == 0; }, "-n"},
        {{L"dry-run-spec=10:1048576"}, [](const Props& p) { return p.settings.no_app_io.num_files == 10 && p.settings.no_app_io.file_size == 1048576; }, "--dry-run-spec"},
        {{L"verbose", L"verbose"}, [](const Props& p) { return p.settings.transfer.compatible.verbosity == 2; }, "-vv"},
        {{L"itemize-changes"}, [](const Props& p) { return p.settings.transfer.compatible.out_format == L"%i %n%L" && p.transfer.info == L"name"; }, "-i"},
        {{L"itemize-changes", L"out-format=X"}, [](const Props& p) { return p.settings.transfer.compatible.out_format == L"X"; }, "--out-format"},
        {{L"quiet", L"stats", L"human-readable", L"progress", L"info=flist", L"debug=del"}, [](const Props& p) { const auto& o = p.transfer; return o.quiet && o.stats && o.human_readable && o.progress && o.info == L"flist" && o.debug == L"del"; }, "what is printed"},
        {{L"log-file=t.log"}, [](const Props& p) { return p.settings.transfer.compatible.compat_log_path == L"t.log"; }, "--log-file"},
        {{L"password=pw"}, [](const Props& p) { return p.settings.credentials.password == ivra::SecretText(L"pw"); }, "--password"},
        {{L"no-agent", L"ident-select=k"}, [](const Props& p) { return !p.settings.credentials.key_agent_auth && p.settings.credentials.ident_select == L"k"; }, "--no-agent --ident-select"},
    };
    // clang-format on
    for (const auto& row : rows) {
        const auto props = mapped(row.options);
        EXPECT_TRUE(row.holds(*props)) << row.what;
    }
}

TEST(SyncTransfer, EndsAndRefusals) {
    const auto push = mapped({}, {L"a", L"b", L"host:7000:dst"});
    EXPECT_EQ(push->settings.dst_host, L"host");
    EXPECT_EQ(push->settings.dst_port, 7000);
    EXPECT_EQ(push->settings.src_paths, (std::vector<std::wstring>{L"a", L"b"}));
    EXPECT_EQ(push->settings.dst_path, L"dst");
    const auto local = mapped({});
    EXPECT_TRUE(local->settings.host.empty());
    EXPECT_TRUE(local->settings.src_host.empty() && local->settings.dst_host.empty());
    EXPECT_THROW(mapped({L"delete"}), ivra::IvraIllegalArgumentException);
    EXPECT_NO_THROW(mapped({L"archive", L"files-from=x", L"delete"}));  // --files-from implies --dirs
    EXPECT_NO_THROW(mapped({L"archive", L"delete"}));
    EXPECT_THROW(mapped({}, {L"h1:a", L"h2:b"}), ivra::IvraIllegalArgumentException);
}

}  // namespace
}  // namespace kyv::ksync
