#include "api/node_settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "api/record_context.h"
#include "driver/transfer/common/compatible_log.h"
#include "platform/temp_dir.h"
#include "runtime/exception.h"
#include "runtime/text.h"

namespace kyv {
namespace {

using command::KyvTransferCommandProperties;
using Logger = driver::transfer::log::KyvdTransferVarskCompatibleLogger;

class NodeSettings : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(::chdir(dir.path().c_str()), 0); }
    _spi::NodeSetup convert(const KyvTransferCommandProperties& properties) {
        _spi::NodeSetup setup;
        _spi::setup_node_properties(properties, context.get(), setup);
        return setup;
    }
    kyv_test::TempDir dir;
    std::unique_ptr<_spi::KyvRecordContextImpl> context = _spi::KyvRecordContextImpl::create_inst({});
};

TEST_F(NodeSettings, CodesBecomeWordsAndNames) {
    KyvTransferCommandProperties p;
    p.session.transport = _prop::Transport::zulk;
    p.session.add_transport_encoding(3);
    p.session.add_digest(9);
    p.session.clear_ciphers();
    p.session.add_cipher(19);
    p.settings.transfer.transfer_switch_1 = true;
    p.settings.transfer.sync.exclude_size = {.same = true, .different = true};
    const auto setup = convert(p);
    EXPECT_EQ(setup.node.transport, TransportKind::zulk);
    EXPECT_EQ(setup.node.transport_encodings, (std::vector<std::wstring>{L"UTF8", L"UTF32"}));
    EXPECT_EQ(setup.node.digest_methods, (std::vector<std::wstring>{L"SHA256", L"SHA160", L"XXH3"}));
    EXPECT_EQ(setup.node.crypt_methods, std::vector<std::wstring>{L"AES256/GCM"});
    EXPECT_FALSE(setup.node.transfer.transfer_switch_1);  // a local copy's list cannot stay open
    EXPECT_FALSE(setup.node.transfer.sync.exclude_size.same);
    ASSERT_NE(setup.node.outlog_handler, nullptr);  // the run's record file "_kyv.out"
}

// The session's and the transfer's public members, set on the properties and carried by their clone, are what the
// node runs with.
TEST_F(NodeSettings, PublicMembersReachTheNodeThroughAClone) {
    auto p = KyvTransferCommandProperties::create_inst();
    p->session.transport = _prop::Transport::websocket;
    p->session.plain_websocket = true;
    p->session.ws_proxy = L"proxy:3128";
    p->session.wss_cipher_list = L"HIGH";
    p->session.udp_port = 5000;
    p->session.udp_congestion_control = L"FAIR";
    p->session.udp_mss = 1200;
    p->session.compress = true;
    p->session.compress_level = 6;
    p->session.use_agent = false;
    p->session.selected_identity = L"id_b";
    p->session.connections = 3;
    p->session.max_send_rate = 8000;
    p->session.password_prompts = 1;
    p->session.password = L"pw";
    p->transfer.preserve_times = true;
    p->transfer.preserve_perms = true;
    p->transfer.checksum = true;
    p->transfer.min_size = 10;
    p->transfer.max_delete = 2;
    p->transfer.delete_after = true;
    p->transfer.backup_dir = L"old";
    p->transfer.bwlimit = 64000;
    p->transfer.fio_pre_alloc_unit = 4096;
    p->transfer.no_disk_io = true;
    p->transfer.no_disk_io_file_count = 7;
    p->transfer.no_disk_io_file_size = 1024;
    p->session.spare_text_1 = L"kept";
    p->session.reserved_size = 9;
    const auto copy = p->clone();
    const auto setup = convert(dynamic_cast<const KyvTransferCommandProperties&>(*copy));
    const auto& n = setup.node;
    EXPECT_EQ(n.transport, TransportKind::websocket);
    EXPECT_TRUE(n.websocket.plain);
    EXPECT_EQ(n.websocket.proxy_text_1, L"proxy:3128");
    EXPECT_EQ(n.websocket.cipher_list, L"HIGH");
    EXPECT_EQ(n.zulk.port, 5000u);
    EXPECT_EQ(n.zulk.congestion_mode, L"FAIR");
    EXPECT_EQ(n.zulk.mss, 1200);
    EXPECT_TRUE(n.compression.enabled);
    EXPECT_EQ(n.compression.deflate_level, 6);
    EXPECT_FALSE(n.credentials.key_agent_auth);
    EXPECT_EQ(n.credentials.ident_select, L"id_b");
    EXPECT_EQ(n.mcd, 3);
    EXPECT_EQ(n.rates.send, 8000);
    EXPECT_EQ(n.credentials.password_prompts, 1u);
    EXPECT_EQ(n.credentials.password.view(), L"pw");
    EXPECT_TRUE(n.transfer.preserve.times);
    EXPECT_TRUE(n.transfer.preserve.perms);
    EXPECT_TRUE(n.transfer.sync.sync_checksum);
    EXPECT_EQ(n.transfer.sync.min_size, 10);
    EXPECT_EQ(n.transfer.entries.max_delete, 2);
    EXPECT_TRUE(n.transfer.sync.delete_after);
    EXPECT_EQ(n.transfer.write.backup_dir, L"old");
    EXPECT_EQ(n.transfer.bwlimit, 64000);
    EXPECT_EQ(n.transfer.fio.pre_alloc_unit, 4096);
    EXPECT_TRUE(n.no_app_io.enabled);
    EXPECT_EQ(n.no_app_io.num_files, 7u);
    EXPECT_EQ(n.no_app_io.file_size, 1024);
    // The clone is its own: the source changed afterwards leaves it alone.
    p->session.udp_port = 6000;
    p->transfer.min_size = 20;
    const auto& c = dynamic_cast<const KyvTransferCommandProperties&>(*copy);
    EXPECT_EQ(c.session.udp_port, 5000u);
    EXPECT_EQ(c.transfer.min_size, 10);
    EXPECT_EQ(c.session.spare_text_1, L"kept");
    EXPECT_EQ(c.session.reserved_size, 9u);
    // A part copied alone has its own store, and its members are bound to that one.
    const auto part = p->transfer.clone();
    p->transfer.no_disk_io_file_count = 8;
    EXPECT_EQ(part->no_disk_io_file_count, 7u);
}

TEST_F(NodeSettings, RefusesWhatNoNodeCanRun) {
    struct Case {
        void (*change)(KyvTransferCommandProperties&);
        const wchar_t* message;
    };
    for (auto [change, message] : {
             Case{[](auto& p) { p.settings.dst_host = L"a", p.settings.src_host = L"b"; },
                  L"Neither file transfer nor local copy."},
             Case{[](auto& p) { p.settings.transfer.copy_mode = static_cast<CopyMode>(5); }, L"Unknown copy mode."},
             Case{[](auto& p) { p.settings.transfer.overwrite_mode = static_cast<OverwriteMode>(9); },
                  L"Unknown overwrite mode."},
             Case{[](auto& p) { p.settings.transfer.fail_action = static_cast<FailAction>(3); },
                  L"Unknown fail action mode."},
             Case{[](auto& p) { p.session.transport = 4; }, L"Unknown transport protocol."},
         }) {
        KyvTransferCommandProperties p;
        change(p);
        try {
            convert(p);
            ADD_FAILURE() << "accepted: " << ivra::text::to_utf8(message);
        } catch (const ivra::IvraIllegalArgumentException& e) {
            EXPECT_EQ(e.message(), message);
        }
    }
}

TEST_F(NodeSettings, CompatibleLogCategoriesAndProgressFlags) {
    KyvTransferCommandProperties p;
    p.settings.transfer.varsk_compatible = true;
    p.settings.transfer.compatible.verbosity = 2;
    p.transfer.stats = true;
    p.transfer.progress = true;
    p.transfer.info = L"skip";
    EXPECT_EQ(_spi::compatible_info_text(p), L"vv,stats3,flist2,name,progress,skip");
    const auto setup = convert(p);
    EXPECT_TRUE(setup.compatible_log);
    EXPECT_TRUE(setup.node.transfer.notify_ack_seq);  // progress asked for
}

// With "-", "!" or a file that cannot be opened the compatible log still shows errors, -v and progress on the
// console.
TEST_F(NodeSettings, CompatibleLogIsInstalledWithoutItsFile) {
    for (const wchar_t* file : {L"-", L"!", L"/nonexistent/dir/log"}) {
        Logger::destroy();
        KyvTransferCommandProperties p;
        p.settings.transfer.varsk_compatible = true;
        p.settings.transfer.compatible.compat_log_path = file;
        convert(p);
        EXPECT_TRUE(Logger::exists()) << ivra::text::to_utf8(file);
    }
}

// Resuming: the previous record's header must name the same sources and destination.
TEST_F(NodeSettings, ResumeHeaderMustMatchTheRun) {
    // Resumes a copy of `sources` to "d" from a record that opens with `header`.
    const auto check = [&](const std::string& header, std::vector<std::wstring> sources, bool passes) {
        std::ofstream(dir / "_kyv.in") << header << "OK 0000 FT 00000001 0 a/x\n";
        KyvTransferCommandProperties p;
        p.settings.src_paths = std::move(sources);
        p.settings.dst_path = L"d";
        p.settings.transfer.resuming = true;
        p.settings.transfer.output_file = L"_kyv.in";
        auto setup = convert(p);
        if (passes) {
            EXPECT_NO_THROW(_spi::load_resume_info(setup)) << header;
        } else {
            EXPECT_THROW(_spi::load_resume_info(setup), ivra::IvraIllegalArgumentException) << header;
        }
    };
    struct Case {
        const char* header;
        bool passes;
    };
    for (auto [header, passes] : {
             Case{"SRC0 a\nSRC1 b\nDST d\n", true},
             Case{"OPT copy-mode ALLCOPY\nTRANSFER 1\nSRC0 a\nSRC1 b\nDST d\n", true},
             Case{"TRANSFER 1\nTRANSFER 2\nSRC0 a\nSRC1 b\nDST d\n", false}, Case{"SRC1 a\nSRC1 b\nDST d\n", false},
             Case{"SRC0 a\nSRC1 b\nDST d\nDST e\n", false},
             Case{"SRC0 a\nSRC1 b\nDST d\nSRC0 a\nSRC1 b\n", true},  // the sending side's own source lines
             Case{"SRC0 a\nSRC1 b\nDST d\nSRC1 z\n", false}, Case{"SRC0 a\nSRC1 b\n", false},
             Case{"SRC0 A\nSRC1 b\nDST d\n", false},  // paths compare exactly
         }) {
        check(header, {L"a", L"b"}, passes);
    }
    // The sending side names a relative source by the path it resolved.
    const std::string resolved = std::filesystem::current_path().string();
    check("SRC0 a\nSRC1 b/\nDST d\nSRC0 " + resolved + "/a\nSRC1 " + resolved + "/b\n", {L"a", L"b/"}, true);
    check("SRC0 a\nSRC1 b/\nDST d\nSRC0 " + resolved + "/b\n", {L"a", L"b/"}, false);
}

}  // namespace
}  // namespace kyv
