#include "driver/transfer/session/option_exchange.h"

#include <gtest/gtest.h>

#include "base/exception.h"
#include "base/protocol_version.h"
#include "proto/struct/body.h"

namespace kyv::driver::transfer::session {
namespace {

using proto::TransferExtraOptions;
using proto::TransferField;

const KyvdStringConverter converter(L"UTF-8", 65001);

// The client's option record as the operation handler builds it: sizes unset, no bandwidth limit.
OptionRecord client_record() {
    OptionRecord r;
    r.transfer.sync.min_size = -1;
    r.transfer.sync.max_size = -1;
    r.transfer.entries.max_delete = -1;
    return r;
}

// ksync's comparison settings: by default include same and different sizes and exclude identical time and size;
// -c adds the checksum, --size-only keeps only "size different".
TEST(OptionExchange, ComparisonWordOfKsync) {
    struct Case {
        const char* name;
        bool checksum;
        bool size_only;
        std::uint16_t w1;
    };
    for (const Case& c : {Case{"default", false, false, 0x0D00}, Case{"-c", true, false, 0x0D80},
                          Case{"--size-only", false, true, 0x0400}}) {
        OptionRecord r = client_record();
        r.transfer.sync_ex = true;
        r.transfer.sync.include_size = {.same = !c.size_only, .different = true};
        r.transfer.sync.sync_ex_ms = !c.size_only;
        r.transfer.sync.sync_checksum = c.checksum;
        const auto entries = write_request_options(r, converter);
        ASSERT_EQ(entries.size(), 1u) << c.name;
        const auto& options = std::get<TransferExtraOptions>(entries[0].options);
        EXPECT_EQ(options.words[1], c.w1) << c.name;
        EXPECT_EQ(options.words[0], 0x0001) << c.name;
    }
}

TEST(OptionExchange, ModeWordOfKyv) {
    // kyv -m DIFF -o CONFIRM -a SKIP
    EXPECT_EQ(mode_body_word(CopyMode::diff, OverwriteMode::confirm, FailAction::skip), 0x2011);
    EXPECT_EQ(mode_body_word(CopyMode::all_copy, OverwriteMode::force, FailAction::halt), 0x0000);
    EXPECT_EQ(mode_body_word(CopyMode::sync, OverwriteMode::sync, FailAction::halt_ex), 0x4042);
}

TEST(OptionExchange, RequestBytesAreFixed) {
    OptionRecord r = client_record();
    r.transfer.sync.delete_before = true;  // a sync_ex2 group: marks the extension word
    r.transfer.entries.max_delete = 5;
    auto entries = write_request_options(r, converter);
    EXPECT_TRUE(r.transfer.varsk_compatible);
    ivra::Bytes bytes;
    proto::WireWriter out(bytes);
    std::get<TransferExtraOptions>(entries[0].options).write(out);
    // W0 0x0002 (extension), W3 0x1000 (del) | 0x0002 (max-delete); then field 3, field 18, field 21 in order.
    const ivra::Bytes expected = {0x00, 0x02, 0, 0, 0, 0, 0x10, 0x02, 0, 0, 0,    0,    0,    0,
                                  0,    0,    0, 0, 0, 0, 0,    0,    0, 0, 0,    0,    0,    0,
                                  0,    0,    0, 0, 0, 0, 0,    5,    0, 0, 0x80, 0x00, 0x40, 0x00};
    ASSERT_GE(bytes.size(), expected.size());
    EXPECT_EQ(ivra::Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(expected.size())), expected);
}

// The temporary-file bits of the rw word (W7 0x0800) do not make a copy program's Request look like ksync's: only
// the rw flags 0xe000 mark the extension (W0 0x0002).
TEST(OptionExchange, TemporaryFileBitsMarkNoExtension) {
    OptionRecord r = client_record();
    r.als.enabled = true;
    auto entries = write_request_options(r, converter);
    EXPECT_FALSE(r.transfer.varsk_compatible);
    ivra::Bytes bytes;
    proto::WireWriter out(bytes);
    std::get<TransferExtraOptions>(entries[0].options).write(out);
    ASSERT_GE(bytes.size(), 16u);
    EXPECT_EQ(bytes[0], 0x00);
    EXPECT_EQ(bytes[1] & 0x02, 0x00) << "W0 carries the extension mark";
    EXPECT_EQ(bytes[14] & 0x08, 0x08) << "W7 lacks the rw word";
}

// Every option that travels in the Request comes out on the answering side as it went in, with the file-I/O
// sides swapped.
TEST(OptionExchange, RequestRoundTrip) {
    OptionRecord r = client_record();
    auto& t = r.transfer;
    t.sync_ex = true;
    t.skip_kyv_file = t.no_cdir_by_sdir_name = t.integrity_check_on_resume = true;
    r.fix_current_amount_on_resume = r.file_filter_handler = true;
    t.sync.include_time = {.newer = true, .older = true};
    t.sync.sync_and = t.sync.sync_checksum = true;
    t.sync.exclude_time = {.same = true};
    t.sync.exclude_time_and_size = {.newer_other_size = true, .older_same_size = true};
    t.sync.mod_win = 2;
    t.sync.min_size = 0;
    t.sync.max_size = 1 << 20;
    t.sync.no_exist = t.sync.delete_extraneous = t.sync.delete_after = t.sync.force = true;
    t.entries.safe_links = t.entries.specials = t.entries.dirs = t.entries.no_implied_dirs = true;
    t.entries.one_file_system = 2;
    t.entries.max_delete = 0;
    t.bwlimit = 8'000'000;
    t.write.backup = t.write.inplace = t.write.whole_file = t.write.links = t.write.keep_dirlinks = true;
    t.write.backup_dir = L"bak";
    t.write.backup_suffix = L"~";
    t.preserve.perms = t.preserve.times_any = t.preserve.executability = t.preserve.group = true;
    t.preserve.omit_link_times = true;
    t.mode_owner_group.mode_switches[2] = true;
    t.mode_owner_group.mode_values[2] = 0755;
    t.mode_owner_group.owner = {.by_id = true, .by_name = false, .id = 1001, .name = L""};
    t.mode_owner_group.group = {.by_id = false, .by_name = true, .id = 0, .name = L"staff"};
    t.pattern_in_d = L"in*";
    t.files_from = L":list.txt";
    t.files_from_src_dir = L"src";
    t.fio = {.direct = true,
             .laio = true,
             .local = true,
             .remote = false,
             .dynamic = true,
             .local_align = 4096,
             .remote_align = 512,
             .align_io_threshold = 65536,
             .max_events = 32,
             .pre_alloc = 1,
             .pre_alloc_unit = 1 << 16};
    r.num_of_sources = 3;
    r.given_path = GivenPathInfo{.is_source = true, .exists = true, .is_directory = false, .path = L"a/b"};
    r.als = {.enabled = true,
             .prefix = L".t",
             .suffix = L".x",
             .prefix_num = 4,
             .suffix_num = 2,
             .temp_dir = L"tmp",
             .part_dir = L"part",
             .threshold = 100,
             .keep_on_abort = true};
    r.filter_rules = {{1, 0, L"- *.o"}, {2, 7, L"+ keep"}};
    r.owner_maps = {{OwnerMapRecord::flag_owner, L"alice", L"bob"}};

    auto entries = write_request_options(r, converter);
    EXPECT_EQ(entries.size(), 2u);  // the second filter rule opens an entry
    OptionRecord received = client_record();
    EXPECT_FALSE(read_request_options(entries, received, converter, false));

    OptionRecord expected = r;
    std::swap(expected.transfer.fio.local, expected.transfer.fio.remote);
    std::swap(expected.transfer.fio.local_align, expected.transfer.fio.remote_align);
    EXPECT_TRUE(expected.transfer.varsk_compatible);
    EXPECT_TRUE(expected.flt_count_present);
    EXPECT_EQ(received, expected);
}

// An owner or group name asked for by name goes with its presence bit even when it is empty, as an empty text.
TEST(OptionExchange, AnEmptyOwnerOrGroupNameKeepsItsPresenceBit) {
    OptionRecord r = client_record();
    r.transfer.mode_owner_group.owner = {.by_name = true, .name = L""};
    r.transfer.mode_owner_group.group = {.by_name = true, .name = L""};
    const auto entries = write_request_options(r, converter);
    ASSERT_EQ(entries.size(), 1u);
    const auto& options = std::get<TransferExtraOptions>(entries[0].options);
    EXPECT_EQ(options.words[8] & 0x0005, 0x0005);
    EXPECT_TRUE(options.has(TransferField::owner_name));
    EXPECT_TRUE(options.text(TransferField::owner_name).empty());
    OptionRecord received = client_record();
    read_request_options(entries, received, converter, false);
    EXPECT_TRUE(received.transfer.mode_owner_group.owner.by_name);
    EXPECT_TRUE(received.transfer.mode_owner_group.group.by_name);
    EXPECT_EQ(received.transfer.mode_owner_group.owner.name, L"");
}

TEST(OptionExchange, MapsModifiersAndRulesOpenNewEntries) {
    OptionRecord r = client_record();
    r.owner_maps = {{0x8000, L"a", L"1"}, {0x8000, L"b", L"2"}, {0x8000, L"c", L"3"}};
    r.group_maps = {{0x4000, L"g", L"10"}};
    r.mode_modifiers = {proto::ModeModifierWire{.first = 1}, proto::ModeModifierWire{.first = 2}};
    r.transfer.skip_kyv_file = true;
    auto entries = write_request_options(r, converter);
    // Three owner maps need three entries; the group map and the first modifier share the third, the second
    // modifier opens a fourth.
    ASSERT_EQ(entries.size(), 4u);
    const auto& third = std::get<TransferExtraOptions>(entries[2].options);
    EXPECT_TRUE(third.has(TransferField::group_map));
    EXPECT_EQ(third.mode_modifier().first, 1);
    OptionRecord received = client_record();
    read_request_options(entries, received, converter, false);
    EXPECT_EQ(received.owner_maps, r.owner_maps);
    EXPECT_EQ(received.mode_modifiers, r.mode_modifiers);
    EXPECT_TRUE(received.transfer.skip_kyv_file);
}

TEST(OptionExchange, RequestRefusals) {
    auto reason_of = [](const std::vector<proto::OperationExtraOptionsBody>& entries, bool own_als) {
        OptionRecord received;
        try {
            read_request_options(entries, received, converter, own_als);
        } catch (const KyvpException& e) {
            return static_cast<int>(e.get_code());
        }
        return -1;
    };
    OptionRecord maps = client_record();
    maps.owner_maps = {{0x4000, L"a", L"b"}};  // an owner map without its owner bit
    EXPECT_EQ(reason_of(write_request_options(maps, converter), false), 0);
    OptionRecord als = client_record();
    als.als.enabled = true;
    EXPECT_EQ(reason_of(write_request_options(als, converter), true), 0);
    EXPECT_EQ(reason_of(write_request_options(als, converter), false), -1);
    EXPECT_EQ(reason_of({proto::OperationExtraOptionsBody{.options = proto::RemoteOperationExtraOptions{}}}, false), 0);
}

ResponseAnswer answer_of(OptionRecord answer) {
    return read_response_options(write_response_options(answer, converter), converter);
}

TEST(OptionExchange, ResponseEchoComesBackInClientTerms) {
    OptionRecord server;
    server.transfer.fio = {.direct = true, .local = false, .remote = true, .local_align = 0, .remote_align = 4096};
    server.transfer.skip_kyv_file = true;
    const ResponseAnswer answer = answer_of(server);
    // The server's remote is the client's local.
    EXPECT_TRUE(answer.confirmed.transfer.fio.local);
    EXPECT_FALSE(answer.confirmed.transfer.fio.remote);
    EXPECT_EQ(answer.confirmed.transfer.fio.local_align, 4096u);
    EXPECT_TRUE(answer.confirmed.transfer.skip_kyv_file);
    EXPECT_TRUE(write_response_options(OptionRecord{}, converter).empty());
}

TEST(OptionExchange, ReductionsLowerWhatIsNotConfirmed) {
    OptionRecord own = client_record();
    own.transfer.skip_kyv_file = own.transfer.integrity_check_on_resume = own.fix_current_amount_on_resume = true;
    own.transfer.fio = {.direct = true, .laio = true, .local_align = 4096, .max_events = 8, .pre_alloc = 1};
    OptionRecord server;
    server.transfer.fio.direct = true;
    server.transfer.integrity_check_on_resume = true;
    std::vector<std::wstring> told;
    reduce_by_response(own, answer_of(server), false, [&](const std::wstring& m) { told.push_back(m); });
    EXPECT_FALSE(own.transfer.skip_kyv_file);
    EXPECT_TRUE(own.transfer.integrity_check_on_resume);
    EXPECT_FALSE(own.fix_current_amount_on_resume);
    EXPECT_TRUE(own.transfer.fio.direct);
    EXPECT_FALSE(own.transfer.fio.laio);
    EXPECT_EQ(own.transfer.fio.local_align, 0u);
    EXPECT_EQ(own.transfer.fio.max_events, 0u);
    const std::vector<std::wstring> expected = {
        L"Skipping files such as .kyv.out will be disabled since the server dose not support this function.",
        L"Linux asyncLinux I/O will be disabled since the server dose not support this function.",
        L"Local alignment on extension I/O will be disabled or changed from the server response.",
    };
    EXPECT_EQ(told, expected);  // no messages about the laio values once laio is off
}

TEST(OptionExchange, ResponseFailures) {
    auto reason_of = [](OptionRecord own, OptionRecord server, bool own_als) {
        try {
            reduce_by_response(own, answer_of(server), own_als, {});
        } catch (const KyvpException& e) {
            return static_cast<int>(e.get_code());
        }
        return -1;
    };
    OptionRecord sync_ex2;
    sync_ex2.transfer.varsk_compatible = true;
    OptionRecord unmarked;
    unmarked.transfer.skip_kyv_file = true;
    EXPECT_EQ(reason_of(sync_ex2, unmarked, false), 0xBFF8);
    EXPECT_EQ(reason_of(sync_ex2, sync_ex2, false), -1);

    OptionRecord ahead;
    ahead.transfer.ahead_listing = true;
    ahead.fix_current_amount_on_resume = true;
    EXPECT_EQ(reason_of(ahead, unmarked, false), 0xBFF8);

    OptionRecord server_als;
    server_als.als = {.enabled = true, .prefix = L".tmp"};
    EXPECT_EQ(reason_of(OptionRecord{}, server_als, true), 0x9009);
    EXPECT_EQ(reason_of(OptionRecord{}, server_als, false), -1);
}

// A client without temporary-file settings of its own adopts the server's, but only names that stay beside the
// destination file.
TEST(OptionExchange, ServerTemporaryFileSettingsStayInside) {
    struct Case {
        std::wstring prefix, suffix, temp_dir, part_dir;
        bool accepted;
    };
    for (const Case& c : {Case{L".t", L"~", L"tmp", L"part/sub", true}, Case{L"../x", L"", L"", L"", false},
                          Case{L"", L"a\\b", L"", L"", false}, Case{L"", L"", L"/etc", L"", false},
                          Case{L"", L"", L"", L"a/../../b", false}, Case{L"", L"", L"..", L"", false}}) {
        OptionRecord server;
        server.als = {.enabled = true,
                      .prefix = c.prefix,
                      .suffix = c.suffix,
                      .temp_dir = c.temp_dir,
                      .part_dir = c.part_dir,
                      .threshold = 7};
        OptionRecord own;
        bool accepted = true;
        try {
            reduce_by_response(own, answer_of(server), false, {});
        } catch (const KyvpException& e) {
            EXPECT_EQ(e.get_code(), Reason::negotiation_failed);
            accepted = false;
        }
        EXPECT_EQ(accepted, c.accepted) << c.prefix << c.suffix << c.temp_dir << c.part_dir;
        if (accepted) {
            EXPECT_TRUE(own.als.enabled);
            EXPECT_EQ(own.als.part_dir, c.part_dir);
            EXPECT_EQ(own.als.threshold, 7);
        }
    }
}

TEST(OptionExchange, ResponseSourcesOnlyWhenAsked) {
    EXPECT_EQ(accept_response_sources(true, {L"a", L"b/c"}), (std::vector<std::wstring>{L"a", L"b/c"}));
    EXPECT_TRUE(accept_response_sources(false, {}).empty());
    EXPECT_THROW(accept_response_sources(false, {L"a"}), KyvpException);
    for (const wchar_t* path : {L"/etc/passwd", L"../up", L"a/../../b", L"C:x", L"\\root", L""}) {
        EXPECT_THROW(accept_response_sources(true, {path}), KyvpException) << path;
    }
}

TEST(OptionExchange, ModeAbortsAndVersions) {
    EXPECT_EQ(request_mode_abort(FailAction::halt_ex, make_proto_ver(1, 0)), Reason::negotiation_failed);
    EXPECT_EQ(request_mode_abort(FailAction::halt_ex, make_proto_ver(0, 7)), Reason::negotiation_failed);
    EXPECT_EQ(request_mode_abort(FailAction::halt_ex, make_proto_ver(1, 1)), Reason::none);
    EXPECT_EQ(request_mode_abort(FailAction::skip, make_proto_ver(1, 0)), Reason::none);
    EXPECT_EQ(received_mode_abort(4, 4, 1), Reason::none);
    EXPECT_EQ(received_mode_abort(4, 4, 2), Reason::negotiation_failed);  // HALT_EX is not answered
    EXPECT_EQ(received_mode_abort(5, 0, 0), Reason::negotiation_failed);
    EXPECT_EQ(received_mode_abort(0, 5, 0), Reason::negotiation_failed);
}

}  // namespace
}  // namespace kyv::driver::transfer::session
