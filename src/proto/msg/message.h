// Protocol messages as plain values: the header (protocol header, message header, extension headers) and the
// content of one message kind. After the header every kind writes a fixed part, then its extension bodies:
//
//   Request, Response       first body type | flags | 00 00                                   then bodies
//   NOP                     first body type (0 or 126) | code | value (16)                    then Abort
//   Welcome                 first | 00 | 00 00 | session properties | encodings               then bodies
//   Hello                   first | flags | 00 | app type | packed 6/6/4 bits | 00 00 | options (32) | session
//                           properties | encodings                                            then bodies
//   multiple forms          first (the item type or 0) | 00 | 00 00 | 00 00 00 00              then the items
//   compressed              00 | 00 | 00 00 | 00 00 00 00 | the zlib stream
//   secure                  00 | 00 | 00 00 | 00 00 | trailer length T | IV, cipher text | T trailer bytes
//   single file request, single file sync request and response
//                           first | code | 00 00 | file sequence (32)                         then bodies
//   single file response    first | code | 00 00 | file sequence | 00 | file-response record   then bodies
//   single data chunk       first | descriptor (15) | bodies | header block | content
//   single text block       00 | text-block record
//   signal                  nothing: its code is the header's Reset extension header
//
// A message holds no reading state. A received message owns the buffer its byte views point into (`storage`);
// a message to send keeps its sender's content buffer alive the same way.
#pragma once

#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "proto/msg/byte_io.h"
#include "proto/struct/header.h"
#include "proto/struct/items.h"

namespace kyv::proto::msg {

using proto::Body;
using proto::BodyChain;
using proto::BodyType;
using proto::MessageHeader;

class KyvpMessage;

namespace kind {
inline constexpr std::uint8_t signal = 0;
inline constexpr std::uint8_t welcome = 1;
inline constexpr std::uint8_t hello = 2;
inline constexpr std::uint8_t request = 3;
inline constexpr std::uint8_t response = 33;
inline constexpr std::uint8_t single_file_request = 65;
inline constexpr std::uint8_t multiple_file_request = 66;
inline constexpr std::uint8_t single_file_sync_request = 67;
inline constexpr std::uint8_t multiple_file_sync_request = 68;
inline constexpr std::uint8_t single_data_chunk = 81;
inline constexpr std::uint8_t multiple_data_chunk = 82;
inline constexpr std::uint8_t single_text_block = 83;
inline constexpr std::uint8_t multiple_text_block = 84;
inline constexpr std::uint8_t single_file_response = 97;
inline constexpr std::uint8_t multiple_file_response = 98;
inline constexpr std::uint8_t single_file_sync_response = 99;
inline constexpr std::uint8_t multiple_file_sync_response = 100;
inline constexpr std::uint8_t nop = 113;
inline constexpr std::uint8_t compressed = 0x7E;
inline constexpr std::uint8_t secure = 0x7F;
}  // namespace kind

struct KyvpSignalMessage {
    static constexpr std::uint8_t kind = kind::signal;
    static constexpr std::wstring_view owner = L"_kyv::proto::msg::KyvSginalMessage";
    bool operator==(const KyvpSignalMessage&) const = default;
};

struct KyvpWelcomeMessage {
    static constexpr std::uint8_t kind = kind::welcome;
    static constexpr std::wstring_view owner = L"_kyv::proto::msg::KyvpWelcomeMessage";
    static constexpr std::wstring_view unknown_text = L"Unknown next message body on WelcomeMessage.";
    proto::SessionProperties properties;
    proto::EncodingList encodings;
    BodyChain bodies;  // Challenge (8), X509Credential (18) run, KeyExchange (16)

    // Only 65001, 12000, 1200, 1, 12001 and 1201; else KyvpMessageException "The given code page is not supported."
    void add_encoding(std::uint16_t code_page);
    // An index at or past the count: KyvpMessageException.
    std::uint16_t get_encoding_at(std::size_t index) const;
    // A new Challenge body with flag 0x01; word bit 0 when authentication is required.
    void set_challenge(bool authentication_required);
    // An empty KeyExchange body unless there is one.
    void add_key_exchange();
    bool operator==(const KyvpWelcomeMessage&) const = default;
};

struct KyvpHelloMessage {
    static constexpr std::uint8_t kind = kind::hello;
    static constexpr std::wstring_view owner = L"_kyv::proto::msg::KyvpHelloMessage";
    static constexpr std::wstring_view unknown_text = L"Unknown next message body on HelloMessage.";
    std::uint8_t flags = 0;
    std::uint8_t app_type = 0;
    std::uint8_t packed1 = 0;  // 6 bits
    std::uint8_t packed2 = 0;  // 6 bits
    std::uint8_t packed3 = 0;  // 4 bits
    std::uint32_t options = 0;
    proto::SessionProperties properties;
    proto::EncodingList encodings;
    BodyChain bodies;

    // The first code page; none: KyvpMessageException.
    std::uint16_t get_first_encoding() const;
    void set_compressor_flags(std::uint8_t flags);
    // The algorithm's low 7 bits must be 0 and the level below 2048, else KyvpStructException.
    void set_compressor(std::uint8_t algorithm, std::uint16_t level);
    void add_digest_alg(std::uint8_t id);
    // 0 without the body; an index at or past the count: KyvpMessageException.
    std::uint8_t get_digest_alg(std::size_t index) const;
    std::uint8_t get_cipher_alg(std::size_t index) const;
    void set_cipher_flags(std::uint8_t flags);
    void set_cipher_flags2(std::uint8_t flags);
    void add_cipher_alg(std::uint8_t suite);
    // A new ChallengeResponse body with option bit 0x01, and 0x80 when the user name is protected.
    void set_challenge_response(ByteView user_name, bool protected_user);
    // The protected-key response (0x80) and the data-key response (0x40).
    void set_key_exchange_resp(ByteView key, ByteView hash);
    void set_data_key_exchange_resp(std::uint16_t value, ByteView key, ByteView hash);
    void override_proto_ver(std::uint8_t version);
    void set_sch_channel_no(std::uint16_t channel);
    // 8 << n bytes, n from 0 to 7; another size: IvraIllegalArgumentException.
    void set_sch_session_id(ByteView session_id);
    void set_sch_token(ByteView token);
    void set_sch_mac(ByteView mac);
    bool operator==(const KyvpHelloMessage&) const = default;
};

struct KyvpRequestMessage {
    static constexpr std::uint8_t kind = kind::request;
    static constexpr std::wstring_view owner = L"_kyv::proto::msg::KyvpRequestMessage";
    static constexpr std::wstring_view unknown_text = L"Unknown next message body on RequestMessage.";
    static constexpr std::uint8_t flag_fin = 0x01;
    std::uint8_t flags = 0;
    BodyChain bodies;

    // ORs (a & 0x0F) << 12 | (b & 0x3F) << 4 | (c & 0x0F) into the Mode body.
    void set_mode(std::uint8_t a, std::uint8_t b, std::uint8_t c);
    // Appends a source path; past 65530 bytes of Source body the path is refused with KyvpMessageException and the
    // body stays as it was.
    void add_source_path(ByteView path);
    // The source list of the operation is complete (Source flag 0x80).
    void set_sources_supplied();
    // 0 without a Source body; an index past the list: KyvpMessageException.
    std::size_t get_source_path_length(std::size_t index) const;
    void set_destination_path(ByteView path);
    // Appends a path to the DestinationList; past 65530 bytes of body the path is refused with KyvpMessageException
    // and the body stays as it was.
    void add_destination_path(ByteView path);
    // The operation's paths are all sent (DestinationList flag 0x80).
    void set_destination_complete();
    // A new ChallengeResponse body with flag 0x02 and the response bytes.
    void set_challenge_response(ByteView response);
    void set_op_initiator_flag();
    void set_op_type(std::uint8_t type);
    void set_op_seq(std::uint16_t sequence);
    void set_op_options(std::uint32_t options);
    void set_module_control_flag();
    void set_module_control_code(std::uint8_t code);
    // The Fin body's flag 0x80 (it carries the exit code of the operation's command) and that code.
    void set_fin_flag();
    void set_fin_code(std::uint16_t code);
    bool operator==(const KyvpRequestMessage&) const = default;
};

struct KyvpResponseMessage {
    static constexpr std::uint8_t kind = kind::response;
    static constexpr std::wstring_view owner = L"_kyv::proto::msg::KyvpResponseMessage";
    static constexpr std::wstring_view unknown_text = L"Unknown next message body on ResponseMessage.";
    static constexpr std::uint8_t flag_positive = 0x01;
    static constexpr std::uint8_t flag_negotiation = 0x02;
    std::uint8_t flags = 0;
    BodyChain bodies;
    // The server's challenge, in a Challenge body of the second round (flag 0x02) that replaces any before.
    void set_challenge(ByteView challenge);
    bool operator==(const KyvpResponseMessage&) const = default;
};

struct KyvpNopMessage {
    static constexpr std::uint8_t kind = kind::nop;
    static constexpr std::wstring_view owner = L"_kyv::proto::msg::KyvpNopMessage";
    static constexpr std::uint8_t code_pause = 0x80;
    static constexpr std::uint8_t code_resume = 0x40;
    std::uint8_t code = 0;
    std::uint16_t value = 0;
    BodyChain bodies;  // at most an Abort body
    bool operator==(const KyvpNopMessage&) const = default;
};

// The deflated encoding of one message (a zlib stream).
struct KyvpCompressedMessage {
    static constexpr std::uint8_t kind = kind::compressed;
    static constexpr std::wstring_view owner = L"_kyv::proto::msg::KyvpCompressedMessage";
    ivra::Bytes data;
    // The message that was compressed, for the sender to complete; null on the receiving side.
    std::shared_ptr<KyvpMessage> plain;

    std::shared_ptr<KyvpMessage> take_plain_msg() noexcept { return std::move(plain); }
    bool operator==(const KyvpCompressedMessage& o) const { return data == o.data; }
};

// The enciphered encoding of one message: IV and cipher text, then a trailer of `trailer_length` bytes (the MAC).
struct KyvpSecureMessage {
    static constexpr std::uint8_t kind = kind::secure;
    static constexpr std::wstring_view owner = L"_kyv::proto::msg::KyvpSecureMessage";
    std::uint16_t trailer_length = 0;
    ivra::Bytes content;
    std::shared_ptr<KyvpMessage> plain;

    ByteView cipher_data() const noexcept { return ByteView(content).first(content.size() - trailer_length); }
    ByteView trailer() const noexcept { return ByteView(content).last(trailer_length); }
    std::shared_ptr<KyvpMessage> take_plain_msg() noexcept { return std::move(plain); }
    bool operator==(const KyvpSecureMessage& o) const {
        return trailer_length == o.trailer_length && content == o.content;
    }
};

struct KyvpSingleDataChunkMessage {
    static constexpr std::uint8_t kind = kind::single_data_chunk;
    static constexpr std::wstring_view owner = L"_kyv::proto::msg::KyvpSingleDataChunkMessage";
    proto::DataChunk chunk;
    BodyChain bodies;  // DataChunkSourceInfo (72), DataChunkExtraInfo (89), FileFin (67), FileOperation (79)
    bool operator==(const KyvpSingleDataChunkMessage&) const = default;
};

struct KyvpSingleTextBlockMessage {
    static constexpr std::uint8_t kind = kind::single_text_block;
    static constexpr std::wstring_view owner = L"_kyv::proto::msg::KyvpSingleTextBlockMessage";
    proto::TextBlock block;
    bool operator==(const KyvpSingleTextBlockMessage&) const = default;
};

struct KyvpSingleFileRequestMessage {
    static constexpr std::uint8_t kind = kind::single_file_request;
    static constexpr std::wstring_view owner = L"_kyv::proto::msg::KyvpSingleFileRequestMessage";
    static constexpr std::wstring_view unknown_text = L"Unknown next message body on KyvpSingleFileRequestMessage.";
    std::uint8_t code = 0;
    std::uint32_t file_sequence = 0;
    BodyChain bodies;
    bool operator==(const KyvpSingleFileRequestMessage&) const = default;
};

struct KyvpSingleFileResponseMessage {
    static constexpr std::uint8_t kind = kind::single_file_response;
    static constexpr std::wstring_view owner = L"_kyv::proto::msg::KyvpSingleFileResponseMessage";
    static constexpr std::wstring_view unknown_text = L"Unknown next message body on SingleFileResponseMessage.";
    std::uint8_t code = 0;
    std::uint32_t file_sequence = 0;
    proto::FileResponse record;
    BodyChain bodies;  // Error (127), FileResumeSpec (76), FileStat (87)
    bool operator==(const KyvpSingleFileResponseMessage&) const = default;
};

struct KyvpSingleFileSyncRequestMessage {
    static constexpr std::uint8_t kind = kind::single_file_sync_request;
    static constexpr std::wstring_view owner = L"_kyv::proto::msg::KyvpSingleFileSyncRequestMessage";
    static constexpr std::wstring_view unknown_text = L"Unknown next message body on KyvpSingleFileSyncRequestMessage.";
    std::uint8_t code = 0;
    std::uint32_t file_sequence = 0;
    BodyChain bodies;  // FileSyncRequest (73)
    bool operator==(const KyvpSingleFileSyncRequestMessage&) const = default;
};

struct KyvpSingleFileSyncResponseMessage {
    static constexpr std::uint8_t kind = kind::single_file_sync_response;
    static constexpr std::wstring_view owner = L"_kyv::proto::msg::KyvpSingleFileSyncResponseMessage";
    std::uint8_t code = 0;
    std::uint32_t file_sequence = 0;
    BodyChain bodies;  // FileSyncResponse (74), Error (127)
    bool operator==(const KyvpSingleFileSyncResponseMessage&) const = default;
};

// The multiple forms: an 8-byte fixed part naming the item type, then the items' bodies in one chain. Items are
// built whole and appended (commit_item); a reader walks `items`.
template <class Item, std::uint8_t Kind, const wchar_t* Owner, const wchar_t* Unknown>
struct KyvpMultipleMessage {
    static constexpr std::uint8_t kind = Kind;
    static constexpr std::wstring_view owner = Owner;
    static constexpr std::wstring_view unknown_text = Unknown;
    using item_type = Item;
    std::vector<Item> items;

    void commit_item(Item item) { items.push_back(std::move(item)); }
    std::size_t get_item_count() const noexcept { return items.size(); }
    // The sizes of the files that the items' FileRequest bodies announce.
    std::uint64_t get_total_file_size() const requires std::is_same_v<Item, proto::FileRequestItem> {
        std::uint64_t total = 0;
        for (const Item& item : items) {
            if (item.main) {
                if (const auto* file = std::get_if<proto::FileRequestBody>(&*item.main)) total += file->file_size;
            }
        }
        return total;
    }
    bool operator==(const KyvpMultipleMessage&) const = default;
};

namespace names {
inline constexpr wchar_t multiple_file_request[] = L"_kyv::proto::msg::KyvpMultipleFileRequestMessage";
inline constexpr wchar_t multiple_file_request_unknown[] = L"Unknown next message body on MultipleFileRequestMessage.";
inline constexpr wchar_t multiple_file_response[] = L"_kyv::proto::msg::KyvpMultipleFileResponseMessage";
inline constexpr wchar_t multiple_file_response_unknown[] =
    L"Unknown next message body on MultipleFileResponseMessage.";
inline constexpr wchar_t multiple_file_sync_request[] = L"_kyv::proto::msg::KyvpMultipleFileSyncRequestMessage";
inline constexpr wchar_t multiple_file_sync_response[] = L"_kyv::proto::msg::KyvpMultipleFileSyncResponseMessage";
inline constexpr wchar_t multiple_data_chunk[] = L"_kyv::proto::msg::KyvpMultipleDataChunkMessage";
inline constexpr wchar_t multiple_data_chunk_unknown[] = L"Unknown next message body on MultipleDataChunkMessage.";
inline constexpr wchar_t multiple_text_block[] = L"_kyv::proto::msg::KyvpMultipleTextBlockMessage";
inline constexpr wchar_t multiple_text_block_unknown[] = L"Unknown next message body on MultipleTextBlockMessage.";
inline constexpr wchar_t no_text[] = L"";
}  // namespace names

using KyvpMultipleFileRequestMessage =
    KyvpMultipleMessage<proto::FileRequestItem, kind::multiple_file_request, names::multiple_file_request,
                        names::multiple_file_request_unknown>;
using KyvpMultipleFileResponseMessage =
    KyvpMultipleMessage<proto::FileResponseItem, kind::multiple_file_response, names::multiple_file_response,
                        names::multiple_file_response_unknown>;
using KyvpMultipleFileSyncRequestMessage =
    KyvpMultipleMessage<proto::FileSyncRequestItem, kind::multiple_file_sync_request, names::multiple_file_sync_request,
                        names::no_text>;
using KyvpMultipleFileSyncResponseMessage =
    KyvpMultipleMessage<proto::FileSyncResponseItem, kind::multiple_file_sync_response,
                        names::multiple_file_sync_response, names::no_text>;
using KyvpMultipleDataChunkMessage =
    KyvpMultipleMessage<proto::DataChunkSliceItem, kind::multiple_data_chunk, names::multiple_data_chunk,
                        names::multiple_data_chunk_unknown>;
using KyvpMultipleTextBlockMessage =
    KyvpMultipleMessage<proto::TextBlockItem, kind::multiple_text_block, names::multiple_text_block,
                        names::multiple_text_block_unknown>;

using MessageContent =
    std::variant<KyvpSignalMessage, KyvpWelcomeMessage, KyvpHelloMessage, KyvpRequestMessage, KyvpResponseMessage,
                 KyvpNopMessage, KyvpCompressedMessage, KyvpSecureMessage, KyvpSingleDataChunkMessage,
                 KyvpMultipleDataChunkMessage, KyvpSingleTextBlockMessage, KyvpMultipleTextBlockMessage,
                 KyvpSingleFileRequestMessage, KyvpMultipleFileRequestMessage, KyvpSingleFileResponseMessage,
                 KyvpMultipleFileResponseMessage, KyvpSingleFileSyncRequestMessage, KyvpMultipleFileSyncRequestMessage,
                 KyvpSingleFileSyncResponseMessage, KyvpMultipleFileSyncResponseMessage>;

class KyvpMessage {
  public:
    // A new message around a fresh header; `session_level` sets the protocol-header flag 0x80. The type byte is
    // 0x80 | kind and the header's kind the content's (a wrapper's header keeps the kind it was given).
    template <class Content>
    static KyvpMessage create(Content content, bool session_level = false) {
        return KyvpMessage(MessageHeader::create(session_level), MessageContent(std::move(content)));
    }
    // A signal carrying a reset or abort code in its Reset extension header.
    static KyvpMessage create_signal(std::uint16_t code, bool session_level);
    // Around a received header and decoded content.
    KyvpMessage(MessageHeader header, MessageContent content);

    MessageHeader header;
    MessageContent content;
    // The buffer the content's views point into, kept alive with the message.
    std::shared_ptr<const void> storage;
    // Set by the queues that create operation messages; not interpreted by the message.
    std::uint8_t send_class = 0;

    std::uint8_t kind() const noexcept { return header.kind(); }
    std::wstring_view owner() const;
    template <class T>
    T* get() noexcept {
        return std::get_if<T>(&content);
    }
    template <class T>
    const T* get() const noexcept {
        return std::get_if<T>(&content);
    }
    // The body chain of the kinds that carry one directly; null for the others.
    BodyChain* bodies();
    const BodyChain* bodies() const;

    // Puts the reason into the Abort body (126), created when absent. A kind that carries no Abort body of its
    // own raises IvraIllegalStateException.
    void set_abort_reason(std::uint16_t reason);
    std::optional<std::uint16_t> get_abort_reason() const;

    // Orders the bodies as the kind writes them and stores the length in the header (adding a JumboFrame
    // header from 0x10000 bytes on); returns the length. A body or message that does not fit its length fields is
    // refused with KyvpMessageException.
    std::uint32_t prepare();
    // Every byte from the protocol header to the last byte of the body, as written.
    std::size_t get_encoded_length() const;
    // Writes the message; content blocks go to the sink as spans of their own buffers.
    void write(ByteSink& sink) const;
    ivra::Bytes encode() const;

  private:
    void stamp();
};

// The investigation lines of a Hello and of a Response, written after each is written or read: the preamble's
// values (and for a Response where its negotiation parts lie, null when absent).
void trace_message(const KyvpHelloMessage& hello, std::uint8_t first_body_type);
void trace_message(const KyvpResponseMessage& response, std::uint8_t first_body_type);

// The first body of a kind in a chain, created at the end when absent.
template <class T>
T& body_of(BodyChain& chain) {
    for (Body& body : chain) {
        if (T* found = std::get_if<T>(&body)) return *found;
    }
    return std::get<T>(chain.emplace_back(T{}));
}

}  // namespace kyv::proto::msg
