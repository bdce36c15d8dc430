// One filled message of every kind, shared by the sweep tests and the fuzz corpus.
#pragma once

#include <vector>

#include "proto/msg/message.h"

namespace kyv::test {

// Builds the messages one after another into a single vector, each with its own type's fields and
// some bodies, then prepares the whole set at the end. Values are fixed, so repeated calls give
// the same messages in the same order.
inline std::vector<proto::msg::KyvpMessage> sample_messages() {
    using namespace proto::msg;
    using namespace proto;
    // Static storage keeps these bytes alive after the function returns, which matters for a
    // message that refers to them through a ByteView instead of holding a copy. Making them plain
    // locals could leave such a view dangling.
    static const ivra::Bytes content(300, 0xC3);
    static const ivra::Bytes digest(32, 0xD1);
    std::vector<KyvpMessage> out;

    out.push_back(KyvpMessage::create_signal(0x9FFA, true));

    KyvpWelcomeMessage welcome;
    welcome.add_encoding(65001);
    welcome.add_encoding(1200);
    welcome.properties.session_buffer_size = 1 << 20;
    welcome.properties.modifiers.push_back({.command = 1, .name = {'A'}, .value = {'1', '2'}});
    // body_of gives a reference to the body of the named type in the list, so it can be assigned
    // whole, as here, or filled field by field.
    body_of<ChallengeOfferBody>(welcome.bodies) = {.flags = 0x01, .word = 1, .first = {1, 2, 3}};
    // emplace_back appends, so two bodies of the same type can stand side by side. Their lengths
    // (40 and 20) and fill bytes differ, so a swap or a merge of the two would show.
    welcome.bodies.emplace_back(X509CredentialBody{.flags = 0x80, .encoded = ivra::Bytes(40, 0x30)});
    welcome.bodies.emplace_back(X509CredentialBody{.flags = 0x80, .encoded = ivra::Bytes(20, 0x31)});
    welcome.bodies.emplace_back(KeyExchangeBody{});
    out.push_back(KyvpMessage::create(std::move(welcome), true));

    KyvpHelloMessage hello{.app_type = 2, .options = 0x10};
    hello.encodings.code_pages = {65001};
    body_of<BlockCipherBody>(hello.bodies).suites = {51, 39};
    body_of<MessageDigestBody>(hello.bodies).ids = {7, 9};
    body_of<ChallengeResponseBody>(hello.bodies) = {.flags = 0x01, .second = {'u', 's', 'e', 'r'}};
    // The two key exchange answers differ in kind, key and hash, so a reader that keeps just one
    // of them, or mixes up their order, gives a visibly different message.
    hello.bodies.emplace_back(KeyExchangeResponseBody{.kind = 0x40, .key = {1, 2}, .hash = {3}});
    hello.bodies.emplace_back(KeyExchangeResponseBody{.kind = 0x80, .key = {4, 5}, .hash = {6}});
    out.push_back(KyvpMessage::create(std::move(hello), true));

    KyvpRequestMessage request;
    body_of<DestinationBody>(request.bodies).path = {'/', 'd'};
    // The path is ten bytes of 0xC3, which is not valid UTF-8, so it survives only where paths are
    // carried as raw bytes.
    request.add_source_path(ivra::ByteView(content).first(10));
    request.set_mode(1, 2, 3);
    // Four different byte values make a wrong byte order visible: reversed, this would read
    // 0x04030201.
    body_of<OperationOptionsBody>(request.bodies).options = 0x01020304;
    body_of<FinBody>(request.bodies).value16 = 9;
    // The operation id lives in the header of the wrapping message, not in the request, so it can
    // be set only after create. It must also come before the prepare loop at the end.
    KyvpMessage request_message = KyvpMessage::create(std::move(request));
    request_message.header.set_operation_id(5);
    out.push_back(std::move(request_message));

    KyvpResponseMessage response{.flags = KyvpResponseMessage::flag_negotiation};
    body_of<ErrorBody>(response.bodies).code = 0x1234;
    body_of<BlockCipherResponseBody>(response.bodies).suite = 51;
    out.push_back(KyvpMessage::create(std::move(response), true));

    KyvpNopMessage nop{.code = KyvpNopMessage::code_resume};
    body_of<AbortBody>(nop.bodies).code = 0x9FFD;
    KyvpMessage nop_message = KyvpMessage::create(std::move(nop), true);
    nop_message.header.set_sequence(3);
    nop_message.header.set_ack(2);
    out.push_back(std::move(nop_message));

    // The data opens like a zlib stream but stops inside its first block, so this sample suits
    // encoding and reading, not inflating.
    out.push_back(KyvpMessage::create(KyvpCompressedMessage{.data = {0x78, 0x9C, 1, 2, 3}}, true));
    // The content is plain filler, not the output of a cipher, so this sample exercises the
    // framing and cannot be expected to decrypt.
    out.push_back(KyvpMessage::create(KyvpSecureMessage{.trailer_length = 8, .content = ivra::Bytes(40, 7)}, true));

    KyvpSingleDataChunkMessage chunk;
    chunk.chunk.file_sequence = 4;
    // This is 2^32, one more than 32 bits can hold. An offset cut to 32 bits anywhere on the way
    // would come back as 0.
    chunk.chunk.offset = 0x100000000;
    chunk.chunk.set_header_block(2, ivra::ByteView(digest));
    chunk.chunk.content = content;
    body_of<DataChunkExtraInfoBody>(chunk.bodies).info.set(5);
    body_of<FileFinBody>(chunk.bodies).set_digest(7, 32, digest);
    out.push_back(KyvpMessage::create(std::move(chunk)));

    KyvpMultipleDataChunkMessage chunks;
    // Each slice takes a different shape: slice 0 has empty content and no optional parts, slice 1
    // has 7 bytes with extra info and a 5-byte header block, and slice 2 has 14 bytes with a file
    // operation. The item is declared inside the loop so that optional parts don't carry over to
    // the next slice.
    for (std::uint32_t i = 0; i < 3; ++i) {
        DataChunkSliceItem item;
        item.slice.chunk.file_sequence = i;
        item.slice.chunk.content = ivra::ByteView(content).first(i * 7);
        if (i == 1) {
            item.slice.extra_info = DataChunkExtraInfo{.flags = 0x80};
            item.slice.chunk.set_header_block(2, ivra::ByteView(digest).first(5));
        }
        if (i == 2) item.file_operation = FileOperationBody{};
        chunks.commit_item(std::move(item));
    }
    out.push_back(KyvpMessage::create(std::move(chunks)));

    out.push_back(KyvpMessage::create(
        KyvpSingleTextBlockMessage{.block = {.flags = 0x40, .line_end = 0x80, .text = {'o', 'k'}}}));
    KyvpMultipleTextBlockMessage texts;
    texts.commit_item({.text = {.block = {.text = {'a'}}}});
    texts.commit_item({.text = {.block = {.text = {'b', 'c'}}}});
    out.push_back(KyvpMessage::create(std::move(texts)));

    KyvpSingleFileRequestMessage single_request{.file_sequence = 8};
    FileRequestBody file{.request_type = FileRequestBody::confirm};
    file.set_path({'f'}, false, false, false, false);
    file.set_file_size(77);
    single_request.bodies.emplace_back(std::move(file));
    single_request.bodies.emplace_back(DirectoryRequestBody{.flags = 0x80, .path = {'d'}});
    out.push_back(KyvpMessage::create(std::move(single_request)));

    KyvpMultipleFileRequestMessage requests;
    // Counting from 1 gives the items indicators 1 and 2 and the paths "p1" and "p2". Only the
    // second item carries an abort, so both the present and the absent case are covered.
    for (std::uint32_t i = 1; i <= 2; ++i) {
        FileRequestItem item{.indicator = {.value = i}};
        FileRequestBody body{.request_type = FileRequestBody::pre_confirm};
        // The cast is required, because a braced list of bytes refuses the narrowing from the
        // wider sum. The digit trick holds for i up to 9. The second flag is true here and false
        // in the single request above.
        body.set_path({'p', static_cast<std::uint8_t>('0' + i)}, false, true, false, false);
        item.main = std::move(body);
        item.directories.push_back({.path = {'x'}});
        if (i == 2) item.abort = AbortBody{.code = 0x8002};
        requests.commit_item(std::move(item));
    }
    out.push_back(KyvpMessage::create(std::move(requests)));

    KyvpSingleFileResponseMessage single_response{.file_sequence = 9, .record = {.flags = 0x01, .value = 42}};
    body_of<FileResumeSpecBody>(single_response.bodies).position = 1000;
    // The reference is taken after the resume body has been filled, since adding another body to
    // the list could move the existing ones and leave it dangling.
    FileStatBody& stat = body_of<FileStatBody>(single_response.bodies);
    stat.set_file_attribute(0x80, {1, 2, 3});
    stat.set_analysis_info(0x01, {4, 5, 6, 7, 8});
    stat.set_value(7);
    out.push_back(KyvpMessage::create(std::move(single_response)));

    KyvpMultipleFileResponseMessage responses;
    // The first item has an error and no stat, the second a stat and no error, so each optional
    // part is seen both present and absent.
    responses.commit_item(
        {.indicator = {.value = 1}, .response = {.response = {.flags = 0x02}}, .error = ErrorBody{.code = 0xA001}});
    FileStatBody attributes;
    attributes.set_file_attribute(0x80, {9});
    responses.commit_item(
        {.indicator = {.value = 2}, .response = {.response = {.flags = 0x01, .value = 5}}, .stat = attributes});
    out.push_back(KyvpMessage::create(std::move(responses)));

    KyvpSingleFileSyncRequestMessage sync_request{.file_sequence = 3};
    sync_request.bodies.emplace_back(FileSyncRequestBody{.path = {'s'}});
    out.push_back(KyvpMessage::create(std::move(sync_request)));

    KyvpMultipleFileSyncRequestMessage sync_requests;
    sync_requests.commit_item({.indicator = {.value = 1}, .request = {.path = {'q'}}});
    out.push_back(KyvpMessage::create(std::move(sync_requests)));

    KyvpSingleFileSyncResponseMessage sync_response{.file_sequence = 3};
    sync_response.bodies.emplace_back(FileSyncResponseBody{});
    sync_response.bodies.emplace_back(ErrorBody{.code = 2});
    out.push_back(KyvpMessage::create(std::move(sync_response)));

    KyvpMultipleFileSyncResponseMessage sync_responses;
    sync_responses.commit_item({.indicator = {.value = 1}, .error = ErrorBody{.code = 1}});
    out.push_back(KyvpMessage::create(std::move(sync_responses)));

    // Iterating by reference prepares the stored messages themselves, not copies. It runs last
    // because the header fields and bodies must be final by then.
    for (KyvpMessage& m : out) m.prepare();
    return out;
}

}  // namespace kyv::test
