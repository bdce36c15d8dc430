// The items of the multiple messages. A multiple message's chain is a run of items, each opened by its own body
// type (FileIndicator, DataChunkSlice, TextBlock); an item is a plain value that knows its bodies' order. One
// template reads a chain into items and writes items into a chain.
#pragma once

#include <optional>
#include <variant>
#include <vector>

#include "proto/struct/body_chain.h"

namespace kyv::proto {

// The main request body of a file-request item: a transfer entry or one of the remote operations.
using FileRequestMain = std::variant<FileRequestBody, RemoveFileRequestBody, MakeDirectoryRequestBody,
                                     RenameFileRequestBody, LinkFileRequestBody, ChangeFileAttributesRequestBody>;

// One entry offered by the sending side, in chain order: 68, 78?, main, 75?, 87?, 70*, 88*, 126?.
struct FileRequestItem {
    static constexpr BodyType first = BodyType::file_indicator;
    static constexpr std::wstring_view owner = L"_kyv::proto::msg::_struct::body::KyvpStructFileRequestExtensionBundle";
    FileIndicatorBody indicator;
    std::optional<SourceIndicatorBody> source;
    std::optional<FileRequestMain> main;
    std::optional<FileResumeRequestBody> resume;
    std::optional<FileStatBody> stat;
    std::vector<DirectoryRequestBody> directories;
    std::vector<FileRequestExtraOptionsBody> extra_options;
    std::optional<AbortBody> abort;

    // Without a main body, or with a resume request or file stat but no FileRequest: KyvpStructException.
    void append_to(BodyChain& chain) const;
    static FileRequestItem take(std::span<Body>& rest);
    bool operator==(const FileRequestItem&) const = default;
};

// One answer of the receiving side: 68, 69, then 127, 76, 78, 87 in any order (a later one replaces).
struct FileResponseItem {
    static constexpr BodyType first = BodyType::file_indicator;
    static constexpr std::wstring_view owner =
        L"_kyv::proto::msg::_struct::body::KyvpStructFileResponseExtensionBundle";
    FileIndicatorBody indicator;
    FileResponseBody response;
    std::optional<ErrorBody> error;
    std::optional<FileResumeSpecBody> resume;
    std::optional<SourceIndicatorBody> source;
    std::optional<FileStatBody> stat;

    void append_to(BodyChain& chain) const;
    static FileResponseItem take(std::span<Body>& rest);
    bool operator==(const FileResponseItem&) const = default;
};

// 68, 73, 126?
struct FileSyncRequestItem {
    static constexpr BodyType first = BodyType::file_indicator;
    static constexpr std::wstring_view owner =
        L"_kyv::proto::msg::_struct::body::KyvpStructFileSyncRequestExtensionBundle";
    FileIndicatorBody indicator;
    FileSyncRequestBody request;
    std::optional<AbortBody> abort;

    void append_to(BodyChain& chain) const;
    static FileSyncRequestItem take(std::span<Body>& rest);
    bool operator==(const FileSyncRequestItem&) const = default;
};

// 68, 74, 127*
struct FileSyncResponseItem {
    static constexpr BodyType first = BodyType::file_indicator;
    static constexpr std::wstring_view owner =
        L"_kyv::proto::msg::_struct::body::KyvpStructFileSyncResponseExtensionBundle";
    FileIndicatorBody indicator;
    FileSyncResponseBody response;
    std::optional<ErrorBody> error;

    void append_to(BodyChain& chain) const;
    static FileSyncResponseItem take(std::span<Body>& rest);
    bool operator==(const FileSyncResponseItem&) const = default;
};

// 71, then 72, 67, 79 in any order on reading (a later one replaces) and in that order on writing.
struct DataChunkSliceItem {
    static constexpr BodyType first = BodyType::data_chunk_slice;
    static constexpr std::wstring_view owner =
        L"_kyv::proto::msg::_struct::body::KyvpStructDataChunkSliceExtensionBundle";
    DataChunkSliceBody slice;
    std::optional<DataChunkSourceInfoBody> source_info;
    std::optional<FileFinBody> file_fin;
    std::optional<FileOperationBody> file_operation;

    void append_to(BodyChain& chain) const;
    static DataChunkSliceItem take(std::span<Body>& rest);
    bool operator==(const DataChunkSliceItem&) const = default;
};

// 80: a multiple text-block message carries one TextBlock body per block.
struct TextBlockItem {
    static constexpr BodyType first = BodyType::text_block;
    static constexpr std::wstring_view owner = TextBlockBody::owner;
    TextBlockBody text;

    void append_to(BodyChain& chain) const { chain.emplace_back(text); }
    static TextBlockItem take(std::span<Body>& rest);
    bool operator==(const TextBlockItem&) const = default;
};

// The bytes that one item adds to a multiple message: a chain's length is the sum of its bodies'.
template <class Item>
std::size_t item_length(const Item& item) {
    BodyChain chain;
    item.append_to(chain);
    return chain_length(chain);
}

template <class Item>
BodyChain items_to_chain(std::span<const Item> items) {
    BodyChain chain;
    for (const Item& item : items) item.append_to(chain);
    return chain;
}

// Splits a chain into its items; a chain that does not consist of whole items raises KyvpStructException.
template <class Item>
std::vector<Item> chain_to_items(BodyChain chain) {
    std::vector<Item> items;
    std::span<Body> rest(chain);
    while (!rest.empty()) {
        if (type_of(rest.front()) != Item::first) {
            structure_error(Item::owner, L"An item does not begin with its opening body.");
        }
        items.push_back(Item::take(rest));
    }
    return items;
}

}  // namespace kyv::proto
