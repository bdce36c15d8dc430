#include "cli/kyv/copy_options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "cli/kyv/copy_configuration.h"
#include "cli/kyv/copy_transfer.h"
#include "runtime/exception.h"
#include "runtime/text.h"

namespace kyv::kyvcopy {
namespace {

namespace fs = std::filesystem;

void apply(KyvCLITransferCommandProperties& p, std::initializer_list<const wchar_t*> options) {
    for (std::wstring_view o : options) {
        const std::size_t eq = o.find(L'=');
        const std::wstring name(o.substr(0, eq));
        const std::wstring value = eq == std::wstring_view::npos ? L"" : std::wstring(o.substr(eq + 1));
        p.set_option(name.c_str(), eq == std::wstring_view::npos ? nullptr : value.c_str());
    }
}

TEST(CopyOptions, TableWordsAndPorts) {
    EXPECT_EQ(copy_options().size(), 88u);
    EXPECT_STREQ(short_option_to_long(L'm'), L"copy-mode");
    EXPECT_STREQ(short_option_to_long(L'S'), L"follow-linkdir");
    KyvCLITransferCommandProperties p;
    apply(p, {L"copymode=diff_strict", L"overwrite=SYNC", L"failaction=skip", L"reading-dev", L"reading-dev-via-mmap",
              L"source-file-host=host:2000", L"port=3000", L"transfer-expire=4294967295", L"nocopydotfile"});
    EXPECT_EQ(p.copy_mode.value, 4);
    EXPECT_TRUE(p.is_copy_mode_set());
    EXPECT_EQ(p.overwrite.value, 15);
    EXPECT_EQ(p.fail_action.value, 22);
    EXPECT_FALSE(p.reading_dev.value);
    EXPECT_TRUE(p.reading_dev_via_mmap.value);
    EXPECT_EQ(p.remote_port->value, 2000);  // the port given with the host stays
    EXPECT_EQ(p.transfer_expire.value, 4294967295u);
    EXPECT_TRUE(p.no_dotfile.value);
    KyvCLITransferCommandProperties q;
    apply(q, {L"port=3000", L"source-file-host=host"});
    EXPECT_EQ(q.remote_port->value, 3000);
}

TEST(CopyOptions, Refusals) {
    const std::initializer_list<const wchar_t*> cases[] = {
        {L"fail-action=HALT_EX"},        {L"copy-mode=x"}, {L"source-file-host=a:1:2"},
        {L"transfer-expire=4294967296"}, {L"port=65536"},  {L"no-such"},
    };
    for (const auto& c : cases) {
        KyvCLITransferCommandProperties p;
        EXPECT_THROW(apply(p, c), ivra::IvraException) << ivra::text::to_utf8(*c.begin());
    }
}

class SourceList : public ::testing::Test {
  protected:
    void SetUp() override { path_ = fs::temp_directory_path() / ("kyv-list-" + std::to_string(::getpid()) + ".txt"); }
    void TearDown() override { fs::remove(path_); }
    void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
    std::wstring path() const { return ivra::text::from_utf8(path_.string()); }
    fs::path path_;
};

TEST_F(SourceList, LinesAreReadWhole) {
    const std::string long_name(9000, 'x');
    write("a\r\n" + long_name + "\nc");
    const auto list = create_from_file(path(), 874);
    ASSERT_EQ(list->size(), 3u);
    list->rewind();
    EXPECT_EQ(list->next().path, L"a");
    EXPECT_EQ(list->next().path.size(), 9000u);
    EXPECT_THROW(create_from_file(L"/no/such/list", 874), ivra::IvraFileNotFoundException);
    write("a\n\nc\n");
    EXPECT_THROW(create_from_file(path(), 874), ivra::IvraException);
}

TEST(CopyConfiguration, OwnKeys) {
    struct Case {
        const wchar_t* line;
        std::int32_t code;
    };
    const Case cases[] = {
        {L"AtomicLikeSaving yes RAND8 NONE", 0},
        {L"AtomicLikeSaving yes RAND17 NONE", 255},
        {L"AtomicLikeSaving yes x", 255},
        {L"MemoryTransferConcurrency 4 spin", 255},
        {L"MaxReadRate 0", 54},
        {L"MaxWriteRate 9EB", 0},
        {L"MaxReadRate 1000Ebit", 0},
        {L"AutoResumeTrials 2147483648", 255},
        {L"AutoResumeTrialInterval 4294967296", 54},
        {L"AutoResumeTrialInterval -1", 54},
        {L"UseProperCopyAndSync yes no", 71},
        {L"Include", 52},
    };
    for (const auto& c : cases) {
        KyvCLITransferConfigurationProperties config;
        config.apply_config_option(c.line);
        EXPECT_EQ(config.error().code, c.code) << ivra::text::to_utf8(c.line);
    }
    KyvCLITransferConfigurationProperties config;
    config.apply_config_option(L"AtomicLikeSaving yes RAND8 NONE");
    EXPECT_TRUE(
        config.print_text(1).starts_with(L" AtomicLikeSaving                 : yes RAND(8) NONE [threshold=0]\n"));
    config.apply_config_option(L"MaxWriteRate 9EB");
    config.apply_config_option(L"MaxReadRate 1000Ebit");
    EXPECT_NE(config.print_text(3).find(L" MaxReadRate                      : unlimited\n"
                                        L" MaxWriteRate                     : unlimited\n"),
              std::wstring::npos);
    config.apply_config_option(L"MemoryTransferConcurrency 4");
    EXPECT_EQ(config.memory_transfer_concurrency.wait_type, 2);
    EXPECT_EQ(config.memory_transfer_concurrency.expiration_in_nsec, 1u);
    EXPECT_EQ(KyvCLITransferConfigurationProperties::list_key_names().back(), L"AutoResumeTrialInterval");
}

using Props = command::KyvTransferCommandProperties;

// kyv hands the UDP target throughput on in bits per second, as it does the rate limits; 2^60 bytes and more are
// the largest signed 64-bit number.
TEST(CopyConfiguration, UdpTargetThroughputGoesOnInBits) {
    const struct {
        std::uint64_t bytes;
        std::uint64_t bits;
    } cases[] = {{1'250'000'000, 10'000'000'000}, {100, 800}, {1ull << 60, 0x7fff'ffff'ffff'ffff}};
    for (const auto& c : cases) {
        KyvCLITransferConfigurationProperties config;
        config.keys.udp_transport_target_throughput.assign(c.bytes);
        auto props = Props::create_inst();
        config.copy_to_command_properties(*props);
        EXPECT_EQ(props->settings.zulk_target_throughput, c.bits) << c.bytes;
    }
}

std::unique_ptr<Props> mapped(std::initializer_list<const wchar_t*> options,
                              std::initializer_list<const wchar_t*> operands = {L"src", L"dst"}) {
    KyvCLITransferCommandProperties cli;
    apply(cli, options);
    cli.sources = KyvUnicastPathList::create();
    const std::vector<const wchar_t*> ops(operands);
    for (std::size_t i = 0; i + 1 < ops.size(); ++i) cli.add_source_operand(ops[i]);
    cli.set_destination_operand(ops.back());
    auto props = Props::create_inst();
    KyvCLITransferConfigurationProperties config;
    config.copy_to_command_properties(*props);
    copy_to_command_properties(cli, *props);
    return props;
}

TEST(CopyTransfer, OptionToSettingsTable) {
    struct Row {
        std::initializer_list<const wchar_t*> options;
        std::function<bool(const Props&)> holds;
        const char* what;
    };
    // clang-format off
    const Row rows[] = {
        {{}, [](const Props& p) { const auto& t = p.settings.transfer; return t.copy_mode == CopyMode::all_copy && t.overwrite_mode == OverwriteMode::force && t.fail_action == FailAction::halt && t.skip_kyv_file && t.proper_cp_and_sync && !t.resuming && p.transfer.progress; }, "defaults"},
        {{L"permission"}, [](const Props& p) { return p.settings.transfer.preserve_permission; }, "-p"},
        {{L"recursive"}, [](const Props& p) { return p.settings.transfer.selection.recursive; }, "-R"},
        {{L"anydirs", L"regex", L"verify"}, [](const Props& p) { const auto& s = p.settings.transfer.selection; return s.any_dirs && s.regex && s.verify_payload; }, "-Y -g -y"},
        {{L"compress"}, [](const Props& p) { return p.settings.compression.enabled; }, "-z"},
        {{L"copy-linkfile", L"follow-linkdir", L"dereference-src"}, [](const Props& p) { const auto& s = p.settings.transfer.selection; return s.copy_symlinks && s.follow_symlinks && s.dereference_source; }, "-s -S -H"},
        {{L"no-emptyfile", L"no-emptydir", L"no-dotfile", L"no-dotdir"}, [](const Props& p) { const auto& s = p.settings.transfer.selection; return s.no_copy_empty_file && s.no_copy_empty_dir && s.no_copy_dot_file && s.no_copy_dot_dir; }, "-e -E -d -D"},
        {{L"copy-hidden", L"archive-check", L"preserve-win-read-only"}, [](const Props& p) { const auto& s = p.settings.transfer.selection; return s.copy_hidden && s.check_archive && s.preserve_win32_ro; }, "-I -A"},
        {{L"no-send"}, [](const Props& p) { return p.settings.transfer.no_sess_io; }, "-N"},
        {{L"copy-mode=DIFF", L"overwrite=RENAME", L"fail-action=SKIP"}, [](const Props& p) { const auto& t = p.settings.transfer; return t.copy_mode == CopyMode::diff && t.overwrite_mode == OverwriteMode::rename && t.fail_action == FailAction::skip; }, "-m -o -a"},
        {{L"no-diskio=10:1000", L"transfer-expire=5"}, [](const Props& p) { const auto& n = p.settings.no_app_io; return n.enabled && n.num_files == 10 && n.file_size == 1000 && n.max_transfer_time == 5; }, "-n"},
        {{L"no-diskio=0:1000"}, [](const Props& p) { const auto& n = p.settings.no_app_io; return n.enabled && n.num_files == 0 && n.file_size == 0; }, "-n 0:SIZE"},
        {{L"resume=r.out"}, [](const Props& p) { const auto& t = p.settings.transfer; return t.resuming && t.output_file == L"r.out" && t.integrity_check_on_resume; }, "-r"},
        {{L"resume=r.out", L"no-integrity-on-resume"}, [](const Props& p) { return !p.settings.transfer.integrity_check_on_resume; }, "--no-integrity-on-resume"},
        {{L"kyv-out=o.out"}, [](const Props& p) { return p.host.is_default_output_off() && p.host.get_output_file_name() == L"o.out"; }, "--kyv-out"},
        {{L"overwrite-als-temp-file"}, [](const Props& p) { return p.settings.ow_temp_file; }, "--overwrite-als-temp-file"},
        {{L"mcd=3"}, [](const Props& p) { return p.settings.mcd == 3; }, "--mcd"},
        {{L"no-skip-kyv-file"}, [](const Props& p) { return !p.settings.transfer.skip_kyv_file; }, "--no-skip-kyv-file"},
        {{L"quiet"}, [](const Props& p) { return p.transfer.quiet && !p.transfer.progress; }, "-q"},
    };
    // clang-format on
    for (const auto& row : rows) EXPECT_TRUE(row.holds(*mapped(row.options))) << row.what;
    const auto pull = mapped({}, {L"alice@srv:9:a", L":b", L"dst"});
    EXPECT_EQ(pull->settings.src_host, L"srv");
    EXPECT_EQ(pull->settings.src_port, 9);
    EXPECT_EQ(pull->settings.src_paths, (std::vector<std::wstring>{L"a", L"b"}));
    EXPECT_THROW(mapped({}, {L"h1:a", L"h2:b"}), ivra::IvraIllegalArgumentException);
}

}  // namespace
}  // namespace kyv::kyvcopy
