#include <gtest/gtest.h>

#include "hex.h"
#include "proto/msg/message_reader.h"
#include "runtime/log_capture.h"

namespace kyv::proto::msg {
namespace {

using ivra::Bytes;
using test::hex;
using test::to_hex;

Bytes prepared(KyvpMessage message) {
    message.prepare();
    return message.encode();
}

TEST(MessageVectors, FixedMessagesEncodeToTheirBytes) {
    KyvpMessage pause = KyvpMessage::create(KyvpNopMessage{.code = KyvpNopMessage::code_pause}, false);
    KyvpMessage signal = KyvpMessage::create_signal(0x9FFD, true);
    KyvpMessage fin_request = KyvpMessage::create(KyvpRequestMessage{.flags = KyvpRequestMessage::flag_fin}, true);
    KyvpMessage fin_response = KyvpMessage::create(KyvpResponseMessage{.flags = 0x01}, true);
    struct Case {
        KyvpMessage* message;
        const char* bytes;
    } cases[] = {
        {&pause, "13190000 F1000010 00000000 00800000"},
        {&signal, "13190080 01000010 0000007F 00019FFD"},
        {&fin_request, "13190080 83000010 00000000 00010000"},
        {&fin_response, "13190080 A1000010 00000000 00010000"},
    };
    for (const Case& c : cases) {
        const Bytes bytes = prepared(*c.message);
        EXPECT_EQ(to_hex(bytes), to_hex(hex(c.bytes)));
        KyvpMessage back = read_message(bytes);
        EXPECT_EQ(back.header.type, c.message->header.type);
        EXPECT_EQ(back.content, c.message->content);
    }
    EXPECT_EQ(read_message(hex("13190080 01000010 0000007F 00019FFD")).header.reset->value, 0x9FFD);
}

// A source that fails the test when asked for more than it holds: the reader must not wait for bytes the peer
// never sends.
class ExactSource final : public ByteSource {
  public:
    explicit ExactSource(Bytes data) : data_(std::move(data)), source_(data_) {}
    bool read_exact(MutableByteView out, bool start) override {
        if (out.size() > source_.remaining() && source_.remaining() != 0) ADD_FAILURE() << "read past the message";
        return source_.read_exact(out, start);
    }
    std::size_t read_some(MutableByteView out) override { return source_.read_some(out); }
    std::size_t remaining() const { return source_.remaining(); }

  private:
    Bytes data_;
    BufferSource source_;
};

TEST(MessageVectors, WelcomeDeclaresFourBytesMoreThanItSendsAndIsReadByStructure) {
    KyvpWelcomeMessage welcome;
    welcome.add_encoding(65001);
    KyvpMessage message = KyvpMessage::create(std::move(welcome), true);
    EXPECT_EQ(message.prepare(), 36u);
    const Bytes bytes = message.encode();
    ASSERT_EQ(bytes.size(), 32u);
    EXPECT_EQ(to_hex(bytes), to_hex(hex("13190080 81000024 00000000 00000000 00000000 00000000 00000000 0001FDE9")));

    ExactSource source(bytes);
    std::optional<KyvpMessage> back = read_message(source);
    ASSERT_TRUE(back);
    EXPECT_EQ(source.remaining(), 0u);
    EXPECT_EQ(back->get<KyvpWelcomeMessage>()->encodings.code_pages, std::vector<std::uint16_t>{65001});
    EXPECT_THROW(KyvpWelcomeMessage{}.add_encoding(932), KyvpMessageException);
}

TEST(MessageVectors, HelloWithTwoEncodingsDeclaresTwoMore) {
    KyvpHelloMessage hello{.app_type = 1, .packed1 = 0x3F, .packed2 = 1, .packed3 = 0xF, .options = 0x01020304};
    hello.encodings.code_pages = {65001, 1200};
    body_of<proto::AbortBody>(hello.bodies).code = 0x9009;
    body_of<proto::ProtocolVersionBody>(hello.bodies).set_version(0x19);
    KyvpMessage message = KyvpMessage::create(std::move(hello), true);
    message.set_abort_reason(0x9008);
    const std::uint32_t declared = message.prepare();
    const Bytes bytes = message.encode();
    EXPECT_EQ(declared, bytes.size() + 2);
    ExactSource source(bytes);
    std::optional<KyvpMessage> back = read_message(source);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->content, message.content);
    EXPECT_EQ(back->get_abort_reason(), 0x9008);
}

TEST(MessageVectors, SingleDataChunkTakesAJumboFrameFrom65536Bytes) {
    const Bytes content(65508, 0x5A);
    for (const std::size_t size : {std::size_t{65508}, std::size_t{65507}}) {
        KyvpSingleDataChunkMessage chunk;
        chunk.chunk.file_sequence = 1;
        chunk.chunk.content = ByteView(content).first(size);
        const Bytes bytes = prepared(KyvpMessage::create(std::move(chunk)));
        if (size == 65508) {
            EXPECT_EQ(bytes.size(), 65540u);
            EXPECT_EQ(to_hex(ByteView(bytes).first(16)),
                      "13190000D1000004000000010001000"
                      "1");
        } else {
            EXPECT_EQ(bytes.size(), 65535u);
            EXPECT_EQ(to_hex(ByteView(bytes).first(8)), "13190000D100FFFF");
        }
        KyvpMessage back = read_message(bytes);
        EXPECT_EQ(back.get<KyvpSingleDataChunkMessage>()->chunk.content.size(), size);
        EXPECT_EQ(back.get<KyvpSingleDataChunkMessage>()->chunk.file_sequence, 1u);
    }
}

TEST(MessageReader, RejectsWhatTheKindDoesNotAccept) {
    struct Case {
        const char* bytes;
        const wchar_t* text;
    } cases[] = {
        // A Request whose chain names a SessionPropertiesResponse body.
        {"13190080 83000010 00000000 02000000", L"Unknown next message body on RequestMessage."},
        // A multiple text block whose first type is 81.
        {"13190000 D4000014 00000000 51000000 00000000", L"Unknown next message body on MultipleTextBlockMessage."},
        // A NOP naming a Destination body.
        {"13190000 F1000010 00000000 05000000", L""},
        // A type byte with bit 7 clear that is not a signal.
        {"13190000 02000010 0000007F 00019FFD", L"Unknown message."},
        // A signal that carries bytes.
        {"13190080 01000014 0000007F 00019FFD 00000000", L"A signal message carries no body."},
        // Bytes after the end of a NOP.
        {"13190000 F1000014 00000000 00800000 00000000", L"The message holds 4 bytes after its end."},
        // A length below the header's.
        {"13190000 F1000008 00000000 00800000", L"The message length 8 is below the length of its header."},
    };
    for (const Case& c : cases) {
        try {
            read_message(hex(c.bytes));
            ADD_FAILURE() << c.bytes;
        } catch (const KyvpMessageException& e) {
            EXPECT_EQ(e.message(), c.text) << c.bytes;
        }
    }
}

TEST(MessageReader, ShortStreamsRaiseTheTransportException) {
    // A 3-byte preamble where the NOP needs 4, and a data chunk that declares 4 GiB and sends 20 bytes.
    for (const char* bytes : {"13190000 F100000F 00000000 008000", "13190000 D100FFFF 00000001 0001FFFF 00"}) {
        EXPECT_THROW(read_message(hex(bytes)), KyvtIOException) << bytes;
    }
}

TEST(MessageReader, EndOfStreamBetweenMessagesIsNoMessage) {
    BufferSource empty({});
    EXPECT_FALSE(read_message(empty));
}

TEST(MessagePrepare, OrdersBodiesAsTheKindWritesThem) {
    KyvpRequestMessage request;
    request.set_mode(0x1F, 0xFF, 0xFF);
    body_of<proto::OperationIndicatorBody>(request.bodies).sequence = 7;
    KyvpMessage message = KyvpMessage::create(std::move(request));
    message.set_abort_reason(0x8001);
    message.prepare();
    const BodyChain& chain = *message.bodies();
    ASSERT_EQ(chain.size(), 3u);
    EXPECT_EQ(proto::type_of(chain[0]), BodyType::abort);
    EXPECT_EQ(proto::type_of(chain[1]), BodyType::operation_indicator);
    EXPECT_EQ(proto::type_of(chain[2]), BodyType::mode);
    EXPECT_EQ(std::get<proto::ModeBody>(chain[2]).mode, 0xF3FF);
    const Bytes bytes = message.encode();
    EXPECT_EQ(bytes[12], 126);  // first body type
    EXPECT_EQ(read_message(bytes).content, message.content);
}

// Measuring an item or a message encodes it without a trace: each body's line appears once, when it is written.
TEST(MessagePrepare, MeasuringLeavesNoTrace) {
    proto::FileRequestItem item{.indicator = {.value = 1}, .main = proto::FileRequestBody{.request_type = 1}};
    kyv_test::LogCapture log;
    ivra::set_investigation(true);
    const std::size_t length = proto::item_length(item);
    KyvpMultipleFileRequestMessage request;
    request.commit_item(item);
    KyvpMessage message = KyvpMessage::create(std::move(request));
    message.prepare();
    const Bytes bytes = message.encode();
    ivra::set_investigation(false);
    EXPECT_EQ(length, 24u);  // one unit of FileIndicator, two of FileRequest
    std::size_t traced = 0;
    for (const std::wstring& line : log.lines()) {
        traced += line.find(L"KyvpStructFileRequestExtensionBody:") != std::wstring::npos;
    }
    EXPECT_EQ(traced, 1u);
    EXPECT_EQ(read_message(bytes).content, message.content);
}

// A negotiation message holds one body of each single kind: one that arrives twice leaves the later in force, while
// the kinds that come in lists keep every entry.
TEST(MessageReader, ARepeatedSingleBodyReplacesTheEarlierOne) {
    const auto sent = [](KyvpMessage m) {
        m.prepare();
        return read_message(m.encode());
    };
    KyvpHelloMessage hello;
    hello.encodings.code_pages = {65001};
    hello.bodies.emplace_back(proto::CompressorOfferBody{.algorithm = 0x80, .level = 1});
    hello.bodies.emplace_back(proto::CompressorOfferBody{.algorithm = 0x80, .level = 2});
    hello.bodies.emplace_back(proto::ApplicationAttributeBody{.id = 1});
    hello.bodies.emplace_back(proto::ApplicationAttributeBody{.id = 2});
    const KyvpMessage read_hello = sent(KyvpMessage::create(std::move(hello), true));
    const auto* h = read_hello.get<KyvpHelloMessage>();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(proto::find_bodies<proto::CompressorOfferBody>(h->bodies).size(), 1u);
    EXPECT_EQ(proto::find_body<proto::CompressorOfferBody>(h->bodies)->level, 2);
    EXPECT_EQ(proto::find_bodies<proto::ApplicationAttributeBody>(h->bodies).size(), 2u);

    KyvpRequestMessage request;
    request.bodies.emplace_back(proto::AbortBody{.code = 0x9009});
    request.bodies.emplace_back(proto::AbortBody{.code = 0x9008});
    const KyvpMessage read_request = sent(KyvpMessage::create(std::move(request)));
    EXPECT_EQ(read_request.get_abort_reason().value_or(0), 0x9008);

    KyvpResponseMessage response;
    response.bodies.emplace_back(proto::AbortBody{.code = 0x9009});
    response.bodies.emplace_back(proto::AbortBody{.code = 0xA001});
    const KyvpMessage read_response = sent(KyvpMessage::create(std::move(response)));
    EXPECT_EQ(read_response.get_abort_reason().value_or(0), 0xA001);
}

TEST(MessagePrepare, RefusesAListPathPastTheLimit) {
    KyvpRequestMessage request;
    const Bytes path(40000, 'a');
    request.add_source_path(path);
    EXPECT_THROW(request.add_source_path(path), KyvpMessageException);
    EXPECT_EQ(proto::find_body<proto::SourceBody>(request.bodies)->paths.size(), 1u);
    request.add_destination_path(path);
    EXPECT_THROW(request.add_destination_path(path), KyvpMessageException);
    const auto* list = proto::find_body<proto::DestinationListBody>(request.bodies);
    EXPECT_EQ(list->paths.size(), 1u);
    EXPECT_EQ(list->flags, 0);
    request.set_destination_complete();
    EXPECT_EQ(list->flags, 0x80);
}

// The Fin body with the exit code of the operation's command: flag 0x80, then the code.
TEST(MessagePrepare, TheFinBodyCarriesTheExitCodeUnderItsFlag) {
    KyvpRequestMessage request;
    request.set_fin_code(0x0102);
    request.set_fin_flag();
    ASSERT_EQ(request.bodies.size(), 1u);
    EXPECT_EQ(std::get<proto::FinBody>(request.bodies[0]), (proto::FinBody{.value8 = 0x80, .value16 = 0x0102}));
}

}  // namespace
}  // namespace kyv::proto::msg

namespace kyv::proto::msg {
namespace {

TEST(MessageLimits, BodiesAndLengthsThatDoNotFitAreRefused) {
    const Bytes content(65536, 1);
    KyvpMultipleDataChunkMessage chunks;
    proto::DataChunkSliceItem slice;
    slice.slice.chunk.content = content;
    chunks.commit_item(std::move(slice));
    KyvpMessage big_slice = KyvpMessage::create(std::move(chunks));
    EXPECT_THROW(big_slice.prepare(), KyvpMessageException);

    KyvpSingleFileRequestMessage request;
    request.bodies.emplace_back(proto::DirectoryRequestBody{.path = Bytes(40000, 'p'), .attribute = Bytes(30000, 0)});
    KyvpMessage big_directory = KyvpMessage::create(std::move(request));
    EXPECT_THROW(big_directory.prepare(), KyvpMessageException);

    struct Case {
        const char* bytes;
        bool io;  // KyvtIOException, else KyvpMessageException
    } cases[] = {
        // A secure message whose trailer length passes its content.
        {"13190080 FF000018 00000000 00000000 00000010 01020304", false},
        // A compressed message shorter than its fixed part.
        {"13190080 FE000010 00000000 00000000", true},
        // A data chunk whose header block runs past the message.
        {"13190000 D1000020 00000000 0001FFFF 00000000 00000000 00000000 00000000", false},
        // A body whose length runs past the message.
        {"13190080 83000018 00000000 05000000 00000010 00000000", false},
    };
    for (const Case& c : cases) {
        if (c.io) {
            EXPECT_THROW(read_message(hex(c.bytes)), KyvtIOException) << c.bytes;
        } else {
            EXPECT_THROW(read_message(hex(c.bytes)), KyvpMessageException) << c.bytes;
        }
    }
}

}  // namespace
}  // namespace kyv::proto::msg

namespace kyv::proto::msg {
namespace {

std::vector<BodyType> chain_types(const KyvpMessage& message) {
    std::vector<BodyType> types;
    for (const Body& body : *message.bodies()) types.push_back(proto::type_of(body));
    return types;
}

TEST(MessageSetters, HelloAndRequestBuildTheirChains) {
    KyvpHelloMessage hello;
    hello.encodings.code_pages = {65001};
    hello.override_proto_ver(0x19);
    hello.set_data_key_exchange_resp(3, Bytes{1}, Bytes{2});
    hello.set_key_exchange_resp(Bytes{4}, Bytes{5});
    hello.add_cipher_alg(51);
    hello.add_digest_alg(7);
    hello.set_compressor_flags(0x80);
    EXPECT_THROW(hello.set_compressor(0x01, 0), KyvpStructException);
    hello.set_challenge_response(Bytes{'u'}, true);
    hello.set_sch_session_id(Bytes(128, 9));
    EXPECT_THROW(hello.set_sch_session_id(Bytes(100, 9)), ivra::IvraIllegalArgumentException);
    EXPECT_EQ(hello.get_first_encoding(), 65001);
    EXPECT_EQ(hello.get_cipher_alg(0), 51);
    EXPECT_EQ(hello.get_digest_alg(0), 7);
    EXPECT_THROW(hello.get_digest_alg(1), KyvpMessageException);
    KyvpMessage message = KyvpMessage::create(std::move(hello), true);
    message.set_abort_reason(0x9009);
    message.prepare();
    using enum BodyType;
    EXPECT_EQ(chain_types(message),
              (std::vector{challenge_response, block_cipher, compressor, message_digest, key_exchange_response,
                           key_exchange_response, abort, protocol_version, secondary_channel_request}));
    const auto& chain = *message.bodies();
    EXPECT_EQ(std::get<proto::KeyExchangeResponseBody>(chain[4]).kind, 0x80);
    EXPECT_EQ(std::get<proto::KeyExchangeResponseBody>(chain[5]).kind, 0x40);
    EXPECT_EQ(read_message(message.encode()).encode(), message.encode());

    KyvpRequestMessage request;
    EXPECT_EQ(request.get_source_path_length(0), 0u);
    request.set_destination_path(Bytes{'d'});
    request.add_source_path(Bytes{'s', 's'});
    request.set_sources_supplied();
    request.set_op_initiator_flag();
    request.set_op_type(4);
    request.set_op_seq(2);
    request.set_module_control_flag();
    request.set_module_control_code(7);
    EXPECT_EQ(request.get_source_path_length(0), 2u);
    EXPECT_THROW(request.get_source_path_length(1), KyvpMessageException);
    KyvpMessage request_message = KyvpMessage::create(std::move(request));
    request_message.prepare();
    EXPECT_EQ(chain_types(request_message),
              (std::vector{destination, source, operation_indicator, operation_module_control}));
    const KyvpMessage back = read_message(request_message.encode());
    KyvpMultipleFileRequestMessage files;
    EXPECT_EQ(files.get_item_count(), 0u);
    for (std::uint64_t size : {10, 32}) {
        proto::FileRequestBody file;
        file.set_file_size(size);
        files.commit_item({.main = std::move(file)});
    }
    files.commit_item({.main = proto::RemoveFileRequestBody{}});
    EXPECT_EQ(files.get_item_count(), 3u);
    EXPECT_EQ(files.get_total_file_size(), 42u);
    EXPECT_EQ(proto::find_body<proto::SourceBody>(*back.bodies())->flags & 0x80, 0x80);
    EXPECT_EQ(proto::find_body<proto::OperationIndicatorBody>(*back.bodies())->flags, 0x01);

    KyvpResponseMessage response;
    response.set_challenge(Bytes{7});
    response.set_challenge(Bytes{0xAA, 0xBB});  // replaces the first
    ASSERT_EQ(response.bodies.size(), 1u);
    EXPECT_EQ(std::get<proto::ChallengeOfferBody>(response.bodies[0]),
              (proto::ChallengeOfferBody{.flags = 0x02, .first = {0xAA, 0xBB}}));
}

}  // namespace
}  // namespace kyv::proto::msg

namespace kyv::proto::msg {
namespace {

// Three negotiation messages with bodies, byte for byte as their layouts give them. The comments name each part.
TEST(MessageVectors, NegotiationMessagesWithBodiesEncodeToTheirBytes) {
    KyvpRequestMessage request{.flags = KyvpRequestMessage::flag_fin};
    request.set_destination_path(Bytes{'/', 'd'});
    request.add_source_path(Bytes{'a', 'b'});
    request.set_sources_supplied();
    request.set_op_initiator_flag();
    request.set_op_type(1);
    request.set_op_seq(2);
    request.set_mode(4, 3, 2);
    request.set_op_options(0x00010002);
    KyvpMessage request_message = KyvpMessage::create(std::move(request));
    request_message.set_abort_reason(0x9009);

    KyvpHelloMessage hello{.app_type = 6, .options = 0x00000003};
    hello.properties.transport_setting = 0x0002;
    hello.properties.flags = proto::SessionProperties::flag_wait_secondary;
    hello.properties.session_buffer_size = 0x100000200;
    hello.encodings.code_pages = {1200};
    hello.override_proto_ver(0x12);
    hello.add_digest_alg(1);
    hello.add_digest_alg(4);
    hello.set_compressor(0x80, 0x0001);
    hello.set_compressor_flags(0xC0);
    hello.set_challenge_response(Bytes{'a', 'l'}, false);
    KyvpMessage hello_message = KyvpMessage::create(std::move(hello), true);

    KyvpResponseMessage response{.flags = KyvpResponseMessage::flag_negotiation | KyvpResponseMessage::flag_positive};
    body_of<proto::ProtocolVersionBody>(response.bodies).set_version(0x19);
    body_of<proto::ErrorBody>(response.bodies).code = 0x1234;
    body_of<proto::MessageDigestResponseBody>(response.bodies).set(7, 256);
    body_of<proto::CompressorResponseBody>(response.bodies) = {.flags = 0xC0, .algorithm = 0x80, .level = 0x0001};
    body_of<proto::BlockCipherResponseBody>(response.bodies) = {.flags1 = 0xC0, .suite = 51};
    response.set_challenge(Bytes{0xAA, 0xBB});
    body_of<proto::SessionPropertiesResponseBody>(response.bodies) = {.transport_word = 1,
                                                                      .session_buffer_size = 0x100000};
    KyvpMessage response_message = KyvpMessage::create(std::move(response), true);
    response_message.set_abort_reason(0x9009);

    struct Case {
        KyvpMessage* message;
        std::uint32_t declared;
        const char* bytes;
    } cases[] = {
        {&request_message, 80,
         "13190000 83000050 00000000"            // protocol header (operation level), message header: 80 bytes
         " 05010000"                             // first body Destination, flag FIN
         " 06060002 00000002 2F640000 00000000"  // Destination "/d": raw 10, pad 6, next Source
         " 7E020002 81000000 00000002 61620000"  // Source: a path follows | complete, "ab": raw 14, next Abort
         " 14000001 90090000"                    // Abort 0x9009, next OperationIndicator
         " 41000001 01010002"                    // initiator, transfer, sequence 2, next Mode
         " 16000001 40320000"                    // copy 4 << 12 | overwrite 3 << 4 | fail 2, next OperationOptions
         " 00000001 02000100"},                  // the option word in little-endian order, last body
        {&hello_message, 84,                     // declares 4 more than it writes: E = 2 + 2 + 40 is a multiple of 4
         "13190080 82000054 00000000"
         " 09000006 00000000 00000003"           // first body ChallengeResponse, app type 6, option word
         " 00020004 00000001 00000200"           // transport word 2, wait for secondaries, buffer 0x100000200
         " 000104B0"                             // one code page: 1200
         " 0C020002 01000000 00000002 616C0000"  // opening round, no first block, user "al"; next Compressor
         " 0E000001 C0800001"                    // flags C0, deflate, default level; next MessageDigest
         " 13000001 00020104"                    // ids 1 and 4: raw 8, no padding; next ProtocolVersion
         " 00000001 80001200"},                  // version 2.2 given, last body
        {&response_message, 96,
         "13190080 A1000060 00000000"
         " 02030000"                             // first body SessionPropertiesResponse; negotiation, positive
         " 08000002 00010000 00000000 00100000"  // transport word 1, buffer 1 MiB; next Challenge
         " 0B020002 02000000 00020000 AABB0000"  // second round, challenge AA BB; next BlockCipherResponse
         " 0D000001 C0000033"                    // flags C0 00, suite 51; next CompressorResponse
         " 0F000001 C0800001"                    // next MessageDigestResponse
         " 7F000001 0000071F"                    // SHA256, 32 bytes; next Error
         " 7E000001 12340000"                    // Error before Abort
         " 13000001 90090000"                    // next ProtocolVersion
         " 00000001 80001900"},                  // version 3.1 given, last body
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.message->prepare(), c.declared) << c.bytes;
        const Bytes bytes = c.message->encode();
        EXPECT_EQ(to_hex(bytes), to_hex(hex(c.bytes)));
        ExactSource source(bytes);
        std::optional<KyvpMessage> back = read_message(source);
        ASSERT_TRUE(back) << c.bytes;
        EXPECT_EQ(source.remaining(), 0u);
        EXPECT_EQ(back->content, c.message->content) << c.bytes;
    }
}

}  // namespace
}  // namespace kyv::proto::msg

namespace kyv::proto::msg {
namespace {

// A Hello traces its preamble's values, and a Response where its negotiation parts lie, when each is written and
// when it is read.
TEST(MessageTrace, HelloAndResponseTraceTheirPreambles) {
    KyvpHelloMessage hello{.app_type = 6, .packed1 = 1, .packed2 = 2, .packed3 = 3, .options = 0x80000003};
    hello.encodings.code_pages = {65001};
    hello.override_proto_ver(0x19);
    KyvpMessage hello_message = KyvpMessage::create(std::move(hello), true);
    KyvpResponseMessage response{.flags = KyvpResponseMessage::flag_negotiation};
    body_of<proto::ErrorBody>(response.bodies).code = 0x1234;
    KyvpMessage response_message = KyvpMessage::create(std::move(response), true);
    for (KyvpMessage* m : {&hello_message, &response_message}) m->prepare();

    kyv_test::LogCapture log;
    ivra::set_investigation(true);
    read_message(hello_message.encode());
    read_message(response_message.encode());
    ivra::set_investigation(false);
    std::vector<std::wstring> hellos, responses;
    for (const std::wstring& line : log.lines()) {
        if (line.find(L"KyvpHelloMessage:") != std::wstring::npos) hellos.push_back(line);
        if (line.find(L"KyvpResponseMessage:") != std::wstring::npos) responses.push_back(line);
    }
    ASSERT_EQ(hellos.size(), 2u);  // written, then read
    for (const std::wstring& line : hellos) EXPECT_TRUE(line.ends_with(L"[13][00][06][01][02][03][80000003]")) << line;
    ASSERT_EQ(responses.size(), 2u);
    for (const std::wstring& line : responses) {
        const std::size_t at = line.find(L"[7f][02][");
        ASSERT_NE(at, std::wstring::npos) << line;
        EXPECT_EQ(std::count(line.begin() + at, line.end(), L'['), 11) << line;
    }
}

// The listing's last Request: its one path in a complete DestinationList (flags 0x81: complete, a path follows; the
// path "ab" and two pad bytes), then the Fin body with flag 0x80 and exit code 0x0102, whatever order the setters ran.
TEST(MessageVectors, ARequestWritesItsDestinationListAndFinInWireOrder) {
    KyvpRequestMessage request;
    request.set_fin_code(0x0102);
    request.set_fin_flag();
    request.add_destination_path(Bytes{'a', 'b'});
    request.set_destination_complete();
    const Bytes bytes = prepared(KyvpMessage::create(request, false));
    EXPECT_EQ(to_hex(bytes), to_hex(hex("13190000 83000028 00000000 51000000 "
                                        "15020002 81000000 00000002 61620000 "
                                        "00000001 80000102")));
    const KyvpMessage back = read_message(bytes);
    const auto& read = *back.get<KyvpRequestMessage>();
    EXPECT_EQ(proto::find_body<proto::FinBody>(read.bodies)->value16, 0x0102);
    EXPECT_EQ(proto::find_body<proto::DestinationListBody>(read.bodies)->paths, std::vector<Bytes>{Bytes({'a', 'b'})});
}

}  // namespace
}  // namespace kyv::proto::msg
