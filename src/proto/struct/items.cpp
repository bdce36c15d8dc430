#include "proto/struct/items.h"

namespace kyv::proto {
namespace {

// Moves the front body out when it is of kind T.
template <class T>
std::optional<T> take_if(std::span<Body>& rest) {
    if (rest.empty()) return std::nullopt;
    T* body = std::get_if<T>(&rest.front());
    if (body == nullptr) return std::nullopt;
    std::optional<T> taken(std::move(*body));
    rest = rest.subspan(1);
    return taken;
}

template <class T>
T take_required(std::span<Body>& rest, std::wstring_view owner) {
    std::optional<T> body = take_if<T>(rest);
    if (!body) structure_error(owner, L"An item lacks a body it needs.");
    return std::move(*body);
}

template <class... T>
std::optional<FileRequestMain> take_main(std::span<Body>& rest, std::variant<T...>*) {
    std::optional<FileRequestMain> main;
    ((main ? void() : [&] {
        if (auto body = take_if<T>(rest)) main.emplace(std::move(*body));
    }()),
     ...);
    return main;
}

}  // namespace

void FileRequestItem::append_to(BodyChain& chain) const {
    if (!main) structure_error(owner, L"A file item has no request body.");
    const bool file_request = std::holds_alternative<FileRequestBody>(*main);
    if ((resume || stat) && !file_request) {
        structure_error(owner, L"A resume request or file stat needs a file request body.");
    }
    chain.emplace_back(indicator);
    if (source) chain.emplace_back(*source);
    std::visit([&](const auto& b) { chain.emplace_back(b); }, *main);
    if (resume) chain.emplace_back(*resume);
    if (stat) chain.emplace_back(*stat);
    for (const auto& d : directories) chain.emplace_back(d);
    for (const auto& o : extra_options) chain.emplace_back(o);
    if (abort) chain.emplace_back(*abort);
}

FileRequestItem FileRequestItem::take(std::span<Body>& rest) {
    FileRequestItem item{.indicator = take_required<FileIndicatorBody>(rest, owner)};
    item.source = take_if<SourceIndicatorBody>(rest);
    item.main = take_main(rest, static_cast<FileRequestMain*>(nullptr));
    if (!item.main) structure_error(owner, L"A file item has no request body.");
    item.resume = take_if<FileResumeRequestBody>(rest);
    item.stat = take_if<FileStatBody>(rest);
    while (auto d = take_if<DirectoryRequestBody>(rest)) item.directories.push_back(std::move(*d));
    while (auto o = take_if<FileRequestExtraOptionsBody>(rest)) item.extra_options.push_back(*o);
    item.abort = take_if<AbortBody>(rest);
    return item;
}

void FileResponseItem::append_to(BodyChain& chain) const {
    chain.emplace_back(indicator);
    chain.emplace_back(response);
    if (error) chain.emplace_back(*error);
    if (resume) chain.emplace_back(*resume);
    if (source) chain.emplace_back(*source);
    if (stat) chain.emplace_back(*stat);
}

FileResponseItem FileResponseItem::take(std::span<Body>& rest) {
    FileResponseItem item{.indicator = take_required<FileIndicatorBody>(rest, owner),
                          .response = take_required<FileResponseBody>(rest, owner)};
    for (bool more = true; more;) {
        more = false;
        if (auto b = take_if<ErrorBody>(rest)) item.error = b, more = true;
        if (auto b = take_if<FileResumeSpecBody>(rest)) item.resume = b, more = true;
        if (auto b = take_if<SourceIndicatorBody>(rest)) item.source = b, more = true;
        if (auto b = take_if<FileStatBody>(rest)) item.stat = std::move(b), more = true;
    }
    return item;
}

void FileSyncRequestItem::append_to(BodyChain& chain) const {
    chain.emplace_back(indicator);
    chain.emplace_back(request);
    if (abort) chain.emplace_back(*abort);
}

FileSyncRequestItem FileSyncRequestItem::take(std::span<Body>& rest) {
    FileSyncRequestItem item{.indicator = take_required<FileIndicatorBody>(rest, owner)};
    std::optional<FileSyncRequestBody> request = take_if<FileSyncRequestBody>(rest);
    if (!request) {
        ivra::log_info_always(owner, L"Internal error.");
        structure_error(owner);
    }
    item.request = std::move(*request);
    item.abort = take_if<AbortBody>(rest);
    return item;
}

void FileSyncResponseItem::append_to(BodyChain& chain) const {
    chain.emplace_back(indicator);
    chain.emplace_back(response);
    if (error) chain.emplace_back(*error);
}

FileSyncResponseItem FileSyncResponseItem::take(std::span<Body>& rest) {
    FileSyncResponseItem item{.indicator = take_required<FileIndicatorBody>(rest, owner),
                              .response = take_required<FileSyncResponseBody>(rest, owner)};
    while (auto e = take_if<ErrorBody>(rest)) item.error = e;
    return item;
}

void DataChunkSliceItem::append_to(BodyChain& chain) const {
    chain.emplace_back(slice);
    if (source_info) chain.emplace_back(*source_info);
    if (file_fin) chain.emplace_back(*file_fin);
    if (file_operation) chain.emplace_back(*file_operation);
}

DataChunkSliceItem DataChunkSliceItem::take(std::span<Body>& rest) {
    DataChunkSliceItem item{.slice = take_required<DataChunkSliceBody>(rest, owner)};
    for (bool more = true; more;) {
        more = false;
        if (auto b = take_if<DataChunkSourceInfoBody>(rest)) item.source_info = b, more = true;
        if (auto b = take_if<FileFinBody>(rest)) item.file_fin = std::move(b), more = true;
        if (auto b = take_if<FileOperationBody>(rest)) item.file_operation = b, more = true;
    }
    return item;
}

TextBlockItem TextBlockItem::take(std::span<Body>& rest) {
    return {take_required<TextBlockBody>(rest, owner)};
}

}  // namespace kyv::proto
