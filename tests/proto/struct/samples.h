// One filled instance of every body kind, for the round-trip and mutation tests.
#pragma once

#include "proto/struct/body_chain.h"
#include "wire_bytes.h"

namespace kyv::proto::testing {

inline BodyChain sample_bodies() {
    static const Bytes content = text_bytes("chunk content");
    BodyChain chain;
    SessionPropertiesResponseBody properties{.transport_word = 1, .session_buffer_size = 0x100000000};
    properties.session_id = Bytes(16, 0xAB);
    properties.add_option({.flags = 0x01 | 0x08 | 0x80, .port = 443, .zulk_port = 4000, .host = text_bytes("host")});
    properties.add_option({.flags = 0x02, .port = 80});
    chain.emplace_back(properties);
    chain.emplace_back(DestinationBody{.path = text_bytes("dest\\dir")});
    SourceBody source{.flags = SourceBody::flag_complete};
    source.add_path(text_bytes("abc"));
    source.add_path(text_bytes("defgh"));
    chain.emplace_back(source);
    chain.emplace_back(NoApplicationIOBody{.value32 = 7, .value64 = 0x0102030405060708, .extended = {{0x80, 9}}});
    chain.emplace_back(ChallengeOfferBody{.flags = 2, .word = 1, .first = text_bytes("challenge")});
    chain.emplace_back(ChallengeResponseBody{.flags = 0x81, .second = text_bytes("user")});
    chain.emplace_back(BlockCipherBody{.flags1 = 1, .flags2 = 2, .suites = {49, 50, 51}});
    chain.emplace_back(BlockCipherResponseBody{.flags1 = 1, .suite = 51});
    CompressorOfferBody compressor{.flags = 0xC0};
    compressor.set_compressor(0x80, 0x0400);
    chain.emplace_back(compressor);
    chain.emplace_back(CompressorResponseBody{.algorithm = 0x80, .level = 0x0002});
    chain.emplace_back(MessageDigestBody{.ids = {9, 18}});
    chain.emplace_back(MessageDigestResponseBody{.id = 9, .length_code = 63});
    chain.emplace_back(KeyExchangeBody{});
    KeyExchangeResponseBody key{.kind = 0x80, .key = Bytes(256, 0x11)};
    key.set_hash(Bytes(64, 0x22));
    chain.emplace_back(key);
    X509CredentialBody credential{.flags = 0x80, .encoded = text_bytes("cert")};
    credential.set_signature(text_bytes("abc"), text_bytes("sign!"));
    chain.emplace_back(credential);
    ProtocolVersionBody version;
    version.set_version(0x19);
    chain.emplace_back(version);
    chain.emplace_back(OperationIndicatorBody{.flags = 1, .operation = 1, .sequence = 3});
    chain.emplace_back(FinBody{.value8 = 1, .value16 = 2});
    chain.emplace_back(OperationOptionsBody{.options = 0x01020304});
    TransferExtraOptions transfer;
    transfer.set(TransferField::bwlimit, 1024);
    transfer.set(TransferField::min_size, 10);
    transfer.set_text(TransferField::backup_suffix, text_bytes("~"));
    transfer.set_filter_rule(3, 7, text_bytes("*.o"));
    transfer.set_owner_map({.flags = 1, .from = text_bytes("a"), .to = text_bytes("b")});
    transfer.set(TransferField::local_align, 4096);
    chain.emplace_back(OperationExtraOptionsBody{transfer});
    ChangeAttributesExtraOptions change;
    change.set_mode(0755);
    change.set_owner_name(text_bytes("own"));
    change.set_modifier({.first = 1, .second = 2, .fourth = 4, .raw = {1, 2, 3, 4, 5, 6, 7, 8}});
    chain.emplace_back(OperationExtraOptionsBody{change});
    chain.emplace_back(OperationExtraOptionsBody{RemoteOperationExtraOptions{.option = 5}});
    ApplicationAttributeBody attribute{.id = 70};
    attribute.set_value_as_uint16(0x1234);
    chain.emplace_back(attribute);
    chain.emplace_back(SessionEnvironmentModifierBody{
        {.flags = 0x41, .command = 1, .error_code = 3, .name = text_bytes("N"), .value = text_bytes("v")}});
    chain.emplace_back(OperationModuleControlBody{.flags = 0xC0, .code = 2, .value1 = 5, .value2 = 6});
    chain.emplace_back(SecondaryChannelOptionBody{{.flags = 0x80, .port = 22, .host = text_bytes("h")}});
    SecondaryChannelRequestBody secondary{.channel = 2, .session_id = Bytes(16, 1)};
    secondary.set_token(Bytes(48, 2));
    secondary.set_mac(Bytes(32, 3));
    chain.emplace_back(secondary);
    ModeBody mode;
    mode.set_mode(1, 2, 3);
    chain.emplace_back(mode);
    FileRequestBody request{.request_type = FileRequestBody::pre_confirm, .attribute_type = 0x80};
    request.set_path(text_bytes("a\\b.txt"), true, false, true, false);
    request.set_file_size(12345);
    request.set_mtime(67890);
    request.attribute = Bytes(10, 0x80);
    static const Bytes digest(32, 0x5A);  // the slice's header block views it
    request.set_digest(7, 31, digest);
    request.set_second_path(text_bytes("c"));
    chain.emplace_back(request);
    FileFinBody fin{.fin = 99};
    fin.set_digest(7, 32, digest);
    chain.emplace_back(fin);
    chain.emplace_back(FileIndicatorBody{.value = 42});
    chain.emplace_back(FileResponseBody{{.flags = 0x81, .value = 0x100000002}});
    chain.emplace_back(
        DirectoryRequestBody{.flags = 0x80, .attribute_type = 0x80, .path = text_bytes("d"), .attribute = Bytes(5, 7)});
    DataChunkSliceBody slice{.extra_info = DataChunkExtraInfo{}};
    slice.extra_info->set(5);
    slice.chunk.file_sequence = 42;
    slice.chunk.offset = 0x100000000;
    slice.chunk.set_header_block(7, ByteView(digest).first(8));
    slice.chunk.content = content;
    chain.emplace_back(slice);
    chain.emplace_back(DataChunkSourceInfoBody{.value = 3});
    FileSyncRequestBody sync{.path = text_bytes("some\\path!!")};
    sync.set_marker(1);
    chain.emplace_back(sync);
    chain.emplace_back(FileSyncResponseBody{});
    chain.emplace_back(FileResumeRequestBody{});
    chain.emplace_back(FileResumeSpecBody{.position = 0x1122334455});
    RemoveFileRequestBody remove{.request_type = 1, .option = 0x80, .option2 = 1};
    remove.set_path(text_bytes("remove\\this!!"));
    chain.emplace_back(remove);
    chain.emplace_back(SourceIndicatorBody{.value = 1});
    chain.emplace_back(FileOperationBody{});
    chain.emplace_back(TextBlockBody{{.flags = 0x40, .line_end = 0x80, .sequence = 9, .text = text_bytes("hello")}});
    DestinationListBody list;
    list.add_path(text_bytes("x"));
    chain.emplace_back(list);
    MakeDirectoryRequestBody mkdir{.request_type = 2};
    mkdir.set_path(text_bytes("new"));
    chain.emplace_back(mkdir);
    chain.emplace_back(PathBody{.option1 = 1, .option2 = 2, .path = text_bytes("p")});
    RenameFileRequestBody rename{.request_type = 1};
    rename.set_path(text_bytes("from"));
    chain.emplace_back(rename);
    LinkFileRequestBody link{.request_type = 1};
    link.set_path(text_bytes("target"));
    chain.emplace_back(link);
    ChangeFileAttributesRequestBody chattr{.request_type = 1, .option = 4};
    chattr.set_path(text_bytes("file with 13!"));
    chain.emplace_back(chattr);
    FileStatBody stat;
    stat.set_file_attribute(0x80, Bytes(6, 9));
    stat.set_analysis_info(2, text_bytes("xyz"));
    stat.set_value(0x0102);
    chain.emplace_back(stat);
    chain.emplace_back(FileRequestExtraOptionsBody{.option_word = 0x8000});
    chain.emplace_back(DataChunkExtraInfoBody{{.flags = 0x80}});
    chain.emplace_back(AbortBody{.code = 0x9FFD});
    chain.emplace_back(ErrorBody{.code = 0xA001});
    return chain;
}

}  // namespace kyv::proto::testing
