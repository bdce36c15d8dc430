#include "ops/framework/op_messages.h"

#include <variant>

#include "base/exception.h"
#include "proto/struct/file_request_bodies.h"
#include "proto/struct/file_response_bodies.h"
#include "proto/struct/items.h"
#include "proto/struct/session_bodies.h"

namespace kyv::ops {

using namespace proto;
using msg::KyvpMessage;

namespace {

constexpr std::wstring_view owner = L"_kyv::driver::_session::KyvdRemoteOperationMessages";

template <class Body>
WireItem from_body(const Body& body) {
    return {.request_type = body.request_type,
            .option = body.option,
            .option2 = body.option2,
            .separator = body.separator,
            .path = ivra::Bytes(body.path.begin(), body.path.end())};
}

WireItem from_main(const FileRequestMain& main) {
    return std::visit(
        [](const auto& body) -> WireItem {
            using T = std::decay_t<decltype(body)>;
            if constexpr (std::is_same_v<T, FileRequestBody>) {
                throw KyvpException(std::wstring(owner), L"A file request without a remote operation's body.",
                                    Reason::none);
            } else {
                return from_body(body);
            }
        },
        main);
}

template <class Body>
Body to_body(const WireItem& item) {
    Body body;
    body.request_type = item.request_type;
    body.option = item.option;
    body.option2 = item.option2;
    body.separator = item.separator;
    body.path = Bytes(item.path.begin(), item.path.end());
    return body;
}

FileRequestMain main_of(std::uint8_t type, const WireItem& item) {
    switch (static_cast<BodyType>(type)) {
        case BodyType::remove_file_request:
            return to_body<RemoveFileRequestBody>(item);
        case BodyType::link_file_request:
            return to_body<LinkFileRequestBody>(item);
        case BodyType::rename_file_request:
            return to_body<RenameFileRequestBody>(item);
        case BodyType::make_directory_request:
            return to_body<MakeDirectoryRequestBody>(item);
        case BodyType::change_file_attributes_request:
            return to_body<ChangeFileAttributesRequestBody>(item);
        default:
            throw ivra::IvraIllegalArgumentException(std::wstring(owner), L"Not a remote operation's request body.");
    }
}

}  // namespace

std::vector<WireItem> read_file_request(const KyvpMessage& message) {
    std::vector<WireItem> items;
    if (const auto* single = message.get<msg::KyvpSingleFileRequestMessage>()) {
        WireItem item;
        bool main = false;
        for (const Body& b : single->bodies) {
            if (const auto* s = std::get_if<SourceIndicatorBody>(&b)) item.target_index = s->value;
            if (const auto* a = std::get_if<AbortBody>(&b)) item.reason = a->code;
            std::visit(
                [&](const auto& body) {
                    using T = std::decay_t<decltype(body)>;
                    if constexpr (std::is_constructible_v<FileRequestMain, T> && !std::is_same_v<T, FileRequestBody>) {
                        WireItem read = from_body(body);
                        read.target_index = item.target_index;
                        read.reason = item.reason;
                        item = std::move(read);
                        main = true;
                    }
                },
                b);
        }
        for (const Body& b : single->bodies) {
            if (const auto* s = std::get_if<SourceIndicatorBody>(&b)) item.target_index = s->value;
            if (const auto* a = std::get_if<AbortBody>(&b)) item.reason = a->code;
        }
        if (!main) throw KyvpException(std::wstring(owner), L"A file request without a request body.", Reason::none);
        item.file_number = single->file_sequence;
        items.push_back(std::move(item));
        return items;
    }
    const auto* multiple = message.get<msg::KyvpMultipleFileRequestMessage>();
    if (multiple == nullptr) throw KyvpException(std::wstring(owner), L"Not a file request.", Reason::none);
    for (const FileRequestItem& i : multiple->items) {
        if (!i.main) throw KyvpException(std::wstring(owner), L"A file request without a request body.", Reason::none);
        WireItem item = from_main(*i.main);
        item.file_number = i.indicator.value;
        item.target_index = i.source ? i.source->value : 0;
        item.reason = i.abort ? i.abort->code : 0;
        items.push_back(std::move(item));
    }
    return items;
}

FileRequestItem make_file_request_item(std::uint8_t body_type, const WireItem& item) {
    FileRequestItem i;
    i.indicator.value = item.file_number;
    if (item.target_index != 0 || item.with_source) i.source = SourceIndicatorBody{.value = item.target_index};
    i.main = main_of(body_type, item);
    if (item.reason != 0) i.abort = AbortBody{.code = item.reason};
    return i;
}

Msg make_file_request(std::uint8_t body_type, const std::vector<WireItem>& items) {
    msg::KyvpMultipleFileRequestMessage content;
    for (const WireItem& item : items) content.commit_item(make_file_request_item(body_type, item));
    return std::make_shared<KyvpMessage>(KyvpMessage::create(std::move(content)));
}

std::vector<WireAnswer> read_file_response(const KyvpMessage& message) {
    const auto answer = [](std::uint32_t number, std::uint8_t flags, std::optional<std::uint16_t> error) {
        if ((flags & FileResponse::flag_refused) != 0) return WireAnswer{number, error.value_or(0)};
        if ((flags & FileResponse::flag_accepted) != 0) return WireAnswer{number, 0};
        throw KyvpException(std::wstring(owner), L"A file response without an answer.", Reason::none);
    };
    std::vector<WireAnswer> answers;
    if (const auto* single = message.get<msg::KyvpSingleFileResponseMessage>()) {
        std::optional<std::uint16_t> error;
        for (const Body& b : single->bodies)
            if (const auto* e = std::get_if<ErrorBody>(&b)) error = e->code;
        answers.push_back(answer(single->file_sequence, single->record.flags, error));
        return answers;
    }
    const auto* multiple = message.get<msg::KyvpMultipleFileResponseMessage>();
    if (multiple == nullptr) throw KyvpException(std::wstring(owner), L"Not a file response.", Reason::none);
    for (const FileResponseItem& i : multiple->items) {
        answers.push_back(answer(i.indicator.value, i.response.response.flags,
                                 i.error ? std::optional<std::uint16_t>(i.error->code) : std::nullopt));
    }
    return answers;
}

Msg make_file_response(const std::vector<WireAnswer>& answers) {
    msg::KyvpMultipleFileResponseMessage content;
    for (const WireAnswer& a : answers) {
        FileResponseItem i;
        i.indicator.value = a.file_number;
        i.response.response.flags = a.reason == 0 ? FileResponse::flag_accepted : FileResponse::flag_refused;
        if (a.reason != 0) i.error = ErrorBody{.code = a.reason};
        content.commit_item(std::move(i));
    }
    return std::make_shared<KyvpMessage>(KyvpMessage::create(std::move(content)));
}

}  // namespace kyv::ops
