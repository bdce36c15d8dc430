#include "proto/struct/items.h"

#include <gtest/gtest.h>

#include "wire_bytes.h"

namespace kyv::proto {
namespace {

using testing::hex;
using testing::text_bytes;

// Writes the items into `wire` and reads them back from it; views in the result point into `wire`.
template <class Item>
std::vector<Item> round_trip(const std::vector<Item>& items, Bytes& wire) {
    const BodyChain chain = items_to_chain<Item>(items);
    wire.clear();
    WireWriter w = struct_writer(wire);
    write_chain(w, chain);
    WireReader r = struct_reader(wire);
    return chain_to_items<Item>(read_chain(r, first_type(chain)));
}

template <class Item>
std::vector<Item> round_trip(const std::vector<Item>& items) {
    Bytes wire;
    return round_trip(items, wire);
}

BodyChain read_bytes(const Bytes& bytes, BodyType first) {
    WireReader r = struct_reader(bytes);
    return read_chain(r, first);
}

TEST(Items, FileRequestItemsKeepTheirOrderAndInvariants) {
    FileRequestItem file{.indicator = {.value = 1}, .source = SourceIndicatorBody{.value = 0}};
    FileRequestBody request{.request_type = FileRequestBody::pre_confirm};
    request.set_path(text_bytes("a"), true, false, false, false);
    file.main = request;
    file.resume = FileResumeRequestBody{};
    file.stat = FileStatBody{};
    file.stat->set_value(7);
    file.directories.push_back({.flags = 0x80, .path = text_bytes("d")});
    file.extra_options.push_back({.option_word = FileRequestExtraOptionsBody::option_directory_enter});
    file.abort = AbortBody{.code = 0x9FFD};
    RemoveFileRequestBody remove{.request_type = 1};
    remove.set_path(text_bytes("gone"));
    FileRequestItem removal{.indicator = {.value = 2}, .main = remove};

    const std::vector<FileRequestItem> items{file, removal};
    const BodyChain chain = items_to_chain<FileRequestItem>(items);
    std::vector<BodyType> types;
    for (const Body& b : chain) types.push_back(type_of(b));
    EXPECT_EQ(types, (std::vector<BodyType>{BodyType::file_indicator, BodyType::source_indicator,
                                            BodyType::file_request, BodyType::file_resume_request, BodyType::file_stat,
                                            BodyType::directory_request, BodyType::file_request_extra_options,
                                            BodyType::abort, BodyType::file_indicator, BodyType::remove_file_request}));
    EXPECT_EQ(round_trip(items), items);

    FileRequestItem no_main{.indicator = {.value = 3}};
    EXPECT_THROW(items_to_chain<FileRequestItem>({&no_main, 1}), KyvpStructException);
    FileRequestItem stat_without_request{.indicator = {.value = 4}, .main = remove, .stat = FileStatBody{}};
    EXPECT_THROW(items_to_chain<FileRequestItem>({&stat_without_request, 1}), KyvpStructException);
    // The reader takes a file stat after any main body.
    const BodyChain accepted{FileIndicatorBody{.value = 4}, remove, FileStatBody{}};
    EXPECT_EQ(chain_to_items<FileRequestItem>(accepted).front().stat, FileStatBody{});
    // After the indicator comes a main body or the source index, nothing else.
    EXPECT_THROW(chain_to_items<FileRequestItem>({FileIndicatorBody{}, FileStatBody{}}), KyvpStructException);
    EXPECT_THROW(chain_to_items<FileRequestItem>({FileIndicatorBody{}, remove, ErrorBody{}}), KyvpStructException);
}

TEST(Items, ResponseAndSliceItemsTakeTheirOptionalBodiesInAnyOrder) {
    FileResponseItem accepted{.indicator = {.value = 5}, .response = {{.flags = FileResponse::flag_accepted}}};
    Bytes wire;
    EXPECT_EQ(round_trip<FileResponseItem>({accepted}, wire).front(), accepted);
    EXPECT_EQ(wire.size(), 32u);

    const Bytes any_order =
        hex("45000001 00000005"  // FileIndicator, next FileResponse
            "57040003 00020000 00000000 00000000 00000000 00000000"
            "7F060002 08000000 0100 000000000000"    // FileStat, next Error
            "4C000001 20030000"                      // Error, next FileResumeSpec
            "4C000002 00000000 00000000 00000000"    // FileResumeSpec, next FileResumeSpec again
            "00000002 00000000 00000000 00000009");  // the later one replaces the first
    const auto items = chain_to_items<FileResponseItem>(read_bytes(any_order, BodyType::file_indicator));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].error->code, 0x2003);
    EXPECT_EQ(items[0].resume->position, 9u);
    EXPECT_EQ(items[0].stat->value, 1);

    const Bytes slice =
        hex("4F040003 00000000 00000000 00000000 00000000 00000000"  // DataChunkSlice, no blocks, next FileOperation
            "48040001 00000000"                                      // FileOperation (pad count 4), next SourceInfo
            "48000001 00000001"                                      // SourceInfo, next SourceInfo again
            "00000001 00000002");
    const auto slices = chain_to_items<DataChunkSliceItem>(read_bytes(slice, BodyType::data_chunk_slice));
    ASSERT_EQ(slices.size(), 1u);
    EXPECT_TRUE(slices[0].file_operation);
    EXPECT_EQ(slices[0].source_info->value, 2u);
    EXPECT_TRUE(slices[0].slice.chunk.content.empty());
}

TEST(Items, SyncItemsInsistOnTheirSecondBody) {
    FileSyncRequestItem request{.indicator = {.value = 1}, .request = {.path = text_bytes("p")}};
    EXPECT_EQ(round_trip<FileSyncRequestItem>({request}).front(), request);
    FileSyncResponseItem response{.indicator = {.value = 1}, .error = ErrorBody{.code = 0xA001}};
    EXPECT_EQ(round_trip<FileSyncResponseItem>({response}).front(), response);

    EXPECT_THROW(chain_to_items<FileSyncRequestItem>({FileIndicatorBody{}, FileSyncResponseBody{}}),
                 KyvpStructException);
    EXPECT_THROW(chain_to_items<FileSyncResponseItem>({FileIndicatorBody{}, FileSyncRequestBody{}}),
                 KyvpStructException);
}

TEST(Items, DataChunkSlicesCarryTheirContentAsViews) {
    const Bytes content(1000, 0x42);
    DataChunkSliceItem item;
    item.slice.chunk.file_sequence = 9;
    item.slice.chunk.content = content;
    item.file_fin = FileFinBody{.fin = 1000};
    Bytes wire;
    const auto back = round_trip<DataChunkSliceItem>({item}, wire);
    ASSERT_EQ(back.size(), 1u);
    const ByteView view = back[0].slice.chunk.content;
    EXPECT_EQ(view.size(), 1000u);
    EXPECT_TRUE(view.data() >= wire.data() && view.data() + view.size() <= wire.data() + wire.size())
        << "the content points into the received bytes";
    EXPECT_EQ(chunk_content_length(100, 40), 60u);
    EXPECT_THROW(chunk_content_length(40, 100), KyvpStructException);
}

}  // namespace
}  // namespace kyv::proto
