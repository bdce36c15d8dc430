/*
 * Turns the bytes of a stream into a message in two passes. Framing copies one message from a
 * ByteSource into a buffer, reading just enough of it to learn how long the next part is. Decoding
 * then parses that buffer through a WireReader and checks what the parts may be. read_message
 * gathers the header, picks a framer by its type and passes the buffer to decode_message, which
 * picks a decoder by kind. The two passes walk the same layout separately, so a change to the
 * layout of a specially framed kind has to be made in its framer and its decoder alike.
 */
#include "proto/msg/message_reader.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <thread>

#include "platform/fault.h"
#include "proto/msg/message_kinds.h"
#include "runtime/log.h"

namespace kyv::proto::msg {
namespace {

using ivra::Bytes;
using ivra::WireReader;

// Errors for a type that no decoder takes name this owner, since no content class is known at that
// point.
constexpr std::wstring_view endpoint_owner = L"_kyv::transport::KyvtTxCtrlEndPoint";
// The first read of a body; later reads double what is held, so a buffer grows only as bytes arrive.
constexpr std::size_t first_read = std::size_t{64} * 1024;

[[noreturn]] void message_error(std::wstring_view owner, std::wstring text = {}) {
    throw KyvpMessageException(std::wstring(owner), std::move(text));
}

// A structure error, or a value a structure refuses, becomes the message's error with it as the cause.
template <class Step>
auto as_message_error(std::wstring_view owner, Step&& step) {
    // Hands back whatever the step returns. Exceptions of other types pass through as they are, so
    // a KyvtIOException from a stream that ends inside the step still reaches the caller as one.
    try {
        return step();
    } catch (const KyvpStructException& e) {
        throw KyvpMessageException(std::wstring(owner), std::wstring{}, e);
    } catch (const ivra::IvraIllegalArgumentException& e) {
        throw KyvpMessageException(std::wstring(owner), std::wstring{}, e);
    }
}

void must_read(ByteSource& source, MutableByteView out, std::wstring_view owner) {
    if (!source.read_exact(out, false)) proto::end_of_stream(owner, 0, out.size());
}

std::uint16_t be16(const Bytes& b, std::size_t at) {
    // High byte first: the bytes 01 02 give 0x0102, or 258. The caller must already hold b[at +
    // 1].
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

// How a body grows: whether a failed allocation waits for memory (a data chunk's), whom that wait asks, and the
// INFO line of a stream that ends inside it (the data chunk's blocks).
struct Growth {
    // By default a failed allocation is final and a cut stream raises the ordinary end-of-stream
    // error; ChunkFramer::blocks sets all three fields.
    bool waits = false;
    filter::KyvpMessageIOFilterCallback* callback = nullptr;
    const wchar_t* cut_text = nullptr;
};

constexpr auto memory_wait = std::chrono::milliseconds(16);

// Resizes the buffer. A data chunk's buffer that cannot be had waits in 16 ms steps until it can, or until the
// callback says that the application has finished (KyvpStructException); any other raises IvraStdException.
void grow(Bytes& out, std::size_t size, const Growth& growth, std::wstring_view owner) {
    for (;;) {
        try {
            // An injected fault takes the same path as a real shortage, so the wait can be
            // exercised without using up memory.
            if (ivra::platform::take_fault(ivra::platform::Call::allocate) != 0) throw std::bad_alloc();
            out.resize(size);
            return;
        } catch (const std::bad_alloc& e) {
            if (!growth.waits) throw ivra::IvraStdException(std::wstring(owner), e);
            // The callback is asked before each sleep, so a finished application ends the wait at
            // the next step. Without a callback the loop goes on until the resize stops failing
            // with bad_alloc.
            if (growth.callback != nullptr && growth.callback->is_app_finished()) {
                proto::structure_error(proto::DataChunk::owner,
                                       L"The application finished while memory for a data chunk was short.");
            }
            std::this_thread::sleep_for(memory_wait);
        }
    }
}

// Appends n bytes from the source, growing the buffer as they arrive.
void read_growing(ByteSource& source, Bytes& out, std::size_t n, std::wstring_view owner, const Growth& growth = {}) {
    const std::size_t end = out.size() + n;
    while (out.size() < end) {
        const std::size_t at = out.size();
        // The step is the larger of first_read and what is already held, capped by what is still
        // wanted. For 200 KiB into an empty buffer the reads are 64, 64 and 72 KiB. Bytes of
        // earlier parts count as held, so a later part may start with a bigger step.
        const std::size_t step = std::min(end - at, std::max(first_read, at));
        grow(out, at + step, growth, owner);
        bool read = false;
        try {
            // The source can report the end in two ways, by an exception or by returning false.
            // With a cut_text both leave the same INFO line and end as KyvtIOException; without
            // one, false becomes the ordinary end-of-stream error, which names the size of this
            // step rather than n.
            read = source.read_exact(MutableByteView(out).subspan(at), false);
        } catch (const KyvtIOException&) {
            if (growth.cut_text != nullptr) ivra::log_info(proto::DataChunk::owner, growth.cut_text);
            throw;
        }
        if (!read) {
            if (growth.cut_text == nullptr) proto::end_of_stream(owner, 0, step);
            ivra::log_info(proto::DataChunk::owner, growth.cut_text);
            throw KyvtIOException(std::wstring(proto::DataChunk::owner));
        }
    }
}

// Reads a data-chunk message's parts from the stream within its declared length, so that a stream that ends in a
// chunk's header block or content says which. Both blocks grow as they arrive and wait for memory when short.
class ChunkFramer {
  public:
    // The limit is the body length that the header declares. No method takes out_ past it, so
    // limit_ - out_.size() cannot wrap.
    ChunkFramer(ByteSource& source, std::size_t limit, filter::KyvpMessageIOFilterCallback* callback)
        : source_(source), limit_(limit), callback_(callback) {}

    // Takes n bytes of the fixed parts and bodies; returns where they start.
    std::size_t take(std::size_t n, std::wstring_view owner) {
        // Checked before the buffer grows or the source is touched, so a part that does not fit
        // costs neither memory nor a read. The result is an offset and not a pointer, because a
        // later part may move the buffer.
        fits(n);
        const std::size_t at = out_.size();
        out_.resize(at + n);
        must_read(source_, MutableByteView(out_).subspan(at), owner);
        return at;
    }
    // The first byte of a single data chunk: none is "(p1)".
    void take_first(std::wstring_view owner) {
        // Has to be the first call on the framer, since it sets the size of the buffer to 1
        // instead of adding to it.
        fits(1);
        out_.resize(1);
        if (!source_.read_exact(out_, false)) {
            ivra::log_info(owner, L"Unexpected end of stream at receiving DataChunk (p1).");
            throw KyvtIOException(std::wstring(owner));
        }
    }
    // The header block of H bytes, then the content of C bytes.
    void blocks(std::size_t header_length, std::size_t content_length, std::wstring_view owner) {
        fits(header_length);
        read_growing(source_, out_, header_length, owner,
                     Growth{.waits = true,
                            .callback = callback_,
                            .cut_text = L"Unexpected end of stream at receiving DataChunk (p2)."});
        // The content can be checked only now, because the header block just read has used up part
        // of the limit.
        fits(content_length);
        read_growing(source_, out_, content_length, owner,
                     Growth{.waits = true,
                            .callback = callback_,
                            .cut_text = L"Unexpected end of stream at receiving DataChunk (p3)."});
    }
    // What the declared length holds after the last part; the decoder refuses it.
    Bytes finish(std::wstring_view owner) {
        // Reads nothing when the parts already fill the limit. The buffer is moved out, so this
        // has to be the last call on the framer.
        read_growing(source_, out_, limit_ - out_.size(), owner, Growth{.waits = true, .callback = callback_});
        return std::move(out_);
    }
    const Bytes& bytes() const noexcept { return out_; }
    std::size_t size() const noexcept { return out_.size(); }

  private:
    void fits(std::size_t n) const {
        // Compares with the room left rather than adding n to the size, so that no sum can
        // overflow. With a limit of 100 and 80 bytes held, 20 more fit and 21 do not.
        if (n > limit_ - out_.size()) {
            proto::structure_error(proto::DataChunk::owner,
                                   L"The message is shorter than the parts of its data chunk.");
        }
    }

    ByteSource& source_;
    const std::size_t limit_;
    filter::KyvpMessageIOFilterCallback* const callback_;
    Bytes out_;
};

// The prefix of a body at `at`: its next type (bit 7 refused) and its length in units (0 refused).
std::pair<std::uint8_t, std::uint16_t> body_prefix(const Bytes& b, std::size_t at, std::wstring_view owner) {
    if ((b[at] & 0x80) != 0) proto::structure_error(owner, L"Invalid next message body type.");
    // The length counts units of 8 bytes and includes this 4-byte prefix: 05 00 00 03 means that
    // type 5 follows and that this body has 24 bytes, 20 of them still to come. A length of 0 must
    // go no further, because the framers compute units * 8 - 4 from it, which would wrap to a huge
    // size.
    const std::uint16_t units = be16(b, at + 2);
    if (units == 0) proto::structure_error(owner, L"An extension body has a length of 0.");
    return {static_cast<std::uint8_t>(b[at] & 0x7F), units};
}

// A single data chunk: the first body type and the descriptor, the bodies, then the header block and the content.
Bytes frame_data_chunk(ByteSource& source, std::size_t limit, filter::KyvpMessageIOFilterCallback* callback) {
    constexpr std::wstring_view owner = KyvpSingleDataChunkMessage::owner;
    ChunkFramer f(source, limit, callback);
    f.take_first(owner);
    f.take(proto::DataChunk::descriptor_size, proto::DataChunk::owner);
    // The buffer now holds the first body type at 0 and the descriptor from 1, so the length of
    // the header block is in the descriptor's second and third bytes.
    const std::size_t header_length = be16(f.bytes(), 2);
    // Type 0 ends the chain. The types are followed but not judged here; read_bodies refuses those
    // that the kind does not accept.
    for (std::uint8_t type = f.bytes()[0]; type != 0;) {
        const std::size_t at = f.take(4, owner);
        const auto [next, units] = body_prefix(f.bytes(), at, owner);
        f.take(std::size_t{units} * 8 - 4, owner);
        type = next;
    }
    // Keeps the subtraction in the next call from wrapping. The content has no length of its own:
    // it is what the limit leaves. With a limit of 100, 20 bytes held and a header block of 30,
    // the content is 50 bytes; a header block of 90 is refused.
    if (header_length > limit - f.size()) {
        proto::structure_error(proto::DataChunk::owner, L"The message is shorter than the parts of its data chunk.");
    }
    f.blocks(header_length, limit - f.size() - header_length, owner);
    return f.finish(owner);
}

// A multiple data chunk: the fixed part, then body after body; a DataChunkSlice is read as its flags, descriptor and
// extra information, its header block, its content and its padding.
Bytes frame_data_chunks(ByteSource& source, std::size_t limit, filter::KyvpMessageIOFilterCallback* callback) {
    constexpr std::wstring_view owner = KyvpMultipleDataChunkMessage::owner;
    constexpr std::wstring_view slice_owner = proto::DataChunkSliceBody::owner;
    ChunkFramer f(source, limit, callback);
    f.take(8, owner);
    for (std::uint8_t type = f.bytes()[0]; type != 0;) {
        const std::size_t at = f.take(4, owner);
        const auto [next, units] = body_prefix(f.bytes(), at, owner);
        // The units count from the start of the prefix, so this is where the prefix of the next
        // body begins, whatever parts lie between.
        const std::size_t end = at + std::size_t{units} * 8;
        if (type != proto::code(BodyType::data_chunk_slice)) {
            f.take(end - f.size(), owner);
            type = next;
            continue;
        }
        // The second byte of the prefix gives the length of the padding, 0 to 255 bytes.
        const std::uint8_t pad = f.bytes()[at + 1];
        // The index is applied after take has grown the buffer, which works because bytes()
        // returns the container by reference and not a pointer into it.
        const std::uint8_t flags = f.bytes()[f.take(1, slice_owner)];
        f.take(proto::DataChunk::descriptor_size, proto::DataChunk::owner);
        // The flags are at at + 4 and the descriptor starts at at + 5, so this length is again in
        // the descriptor's second and third bytes.
        const std::size_t header_length = be16(f.bytes(), at + 6);
        if ((flags & proto::DataChunkSliceBody::flag_extra_info) != 0) {
            // The extra information is 4 bytes, or 8 when its first byte has flag_value set.
            const std::uint8_t info = f.bytes()[f.take(4, proto::DataChunkExtraInfo::owner)];
            if ((info & proto::DataChunkExtraInfo::flag_value) != 0) f.take(4, proto::DataChunkExtraInfo::owner);
        }
        // Adds on one side so that no subtraction can wrap, and so also catches a slice whose
        // declared end lies before the fixed parts just read. With 60 bytes left in the body, a
        // header block of 20 and a padding of 4, the content is 36 bytes.
        if (end < f.size() + header_length + pad) {
            proto::structure_error(slice_owner, L"The blocks of a data chunk slice run past its body.");
        }
        f.blocks(header_length, end - f.size() - header_length - pad, slice_owner);
        // Brings the size of the buffer to `end`, so that the next turn takes its prefix from the
        // right place.
        f.take(pad, slice_owner);
        type = next;
    }
    return f.finish(owner);
}

void need(WireReader& in, std::size_t n, std::wstring_view owner) {
    // The counterpart of must_read for bytes already in hand: the error can state how many are
    // left as well as how many are wanted.
    if (in.remaining() < n) proto::end_of_stream(owner, in.remaining(), n);
}

// Frames a Welcome or Hello by its structure, within the length it declares.
Bytes frame_by_structure(ByteSource& source, std::size_t fixed, std::size_t limit, std::wstring_view owner) {
    Bytes out;
    auto take = [&](std::size_t n) {
        // The declared length is a ceiling here, not a size: the parts may end below it, but none
        // may cross it.
        if (n > limit - out.size()) message_error(owner, L"The message runs past its declared length.");
        const std::size_t at = out.size();
        out.resize(at + n);
        must_read(source, MutableByteView(out).subspan(at), owner);
        return at;
    };
    // In both messages the fixed part starts with the type of the first body, which is needed only
    // after the properties and the encodings.
    const std::uint8_t first = out[take(fixed)];
    // The session properties take 12 bytes, with their flags in the fourth.
    const std::uint8_t flags = out[take(12) + 3];
    if ((flags & proto::SessionProperties::flag_modifiers) != 0) {
        // The list has no count: the record with flag_last ends it, so a set flag_modifiers means
        // at least one record. A record is 8 bytes and then two runs whose lengths stand at
        // offsets 4 and 6; lengths of 5 and 10 mean 15 more bytes. Each turn takes at least 8
        // bytes, so the limit stops a list that has no last record.
        for (;;) {
            const std::size_t at = take(8);
            const std::uint8_t modifier_flags = out[at];
            take(std::size_t{be16(out, at + 4)} + be16(out, at + 6));
            if ((modifier_flags & proto::EnvironmentModifierRecord::flag_last) != 0) break;
        }
    }
    // The encodings are a 16-bit count and then 2 bytes for each, so a count of 3 takes 6 more
    // bytes.
    take(std::size_t{be16(out, take(2))} * 2);
    for (std::uint8_t type = first; type != 0;) {
        const std::size_t at = take(4);
        if ((out[at] & 0x80) != 0) proto::structure_error(owner, L"Invalid next message body type.");
        const std::uint16_t units = be16(out, at + 2);
        if (units == 0) proto::structure_error(owner, L"An extension body has a length of 0.");
        take(std::size_t{units} * 8 - 4);
        // Read through the offset, as taking the rest of the body may have moved the buffer.
        type = out[at] & 0x7F;
    }
    // Stops after the last body and leaves any rest of the declared length unread. Reading on
    // would wait for bytes that the peer does not send, or take those of its next message.
    return out;
}

// The text for a body type that the content refuses: the class's own unknown_text where it
// declares one, found at compile time, or else an empty string.
template <class Content>
std::wstring unknown_text() {
    if constexpr (requires { Content::unknown_text; }) {
        return std::wstring(Content::unknown_text);
    } else {
        return {};
    }
}

// For the other kinds read_bodies keeps each body it meets, repeated or not.
template <class Content>
constexpr bool replaces_repeated_bodies =
    std::is_same_v<Content, KyvpHelloMessage> || std::is_same_v<Content, KyvpRequestMessage> ||
    std::is_same_v<Content, KyvpResponseMessage>;

// The kinds of which a negotiation message holds several: the two key-exchange responses, the attributes and
// modifiers, and the runs of the bundles.
constexpr bool is_listed(BodyType type) {
    using enum BodyType;
    return type == key_exchange_response || type == application_attribute || type == session_environment_modifier ||
           type == x509_credential || type == operation_extra_options || type == secondary_channel_option;
}

// Reads the chain that starts with `first`; each type must be one the kind accepts.
template <class Content>
BodyChain read_bodies(WireReader& in, std::uint8_t first) {
    constexpr auto& order = KindTraits<Content>::order;
    BodyChain chain;
    int key_exchanges = 0;
    for (auto type = static_cast<BodyType>(first); type != BodyType::end;) {
        // The list serves as a set here: a body may stand anywhere in the chain as long as its
        // type is listed.
        if (std::ranges::find(order, type) == std::end(order)) message_error(Content::owner, unknown_text<Content>());
        if (type == BodyType::key_exchange_response && ++key_exchanges > 2) {
            message_error(Content::owner, L"Unexpected key exchange response.");
        }
        // The prefix of a body names the type of the one after it, so read_body returns the body
        // and also sets the type for the following turn.
        BodyType next = BodyType::end;
        Body body = as_message_error(Content::owner, [&] { return proto::read_body(in, type, next); });
        // The negotiation messages hold one body of each single kind: one met again replaces the one before.
        if constexpr (replaces_repeated_bodies<Content>) {
            if (!is_listed(type)) {
                // Compared by the alternative that the variant holds, and only once the new body
                // has been read in full. The newcomer goes to the end, so a chain A, B, A' is kept
                // as B, A'.
                std::erase_if(chain, [&](const Body& b) { return b.index() == body.index(); });
            }
        }
        chain.push_back(std::move(body));
        type = next;
    }
    return chain;
}

// The branch is picked at compile time, so each content type compiles just its own layout. Most
// branches read a fixed part whose first byte is the type that read_bodies starts from.
template <class Content>
Content decode(WireReader& in) {
    constexpr std::wstring_view owner = Content::owner;
    Content m;
    if constexpr (std::is_same_v<Content, KyvpWelcomeMessage> || std::is_same_v<Content, KyvpHelloMessage>) {
        std::uint8_t first = 0;
        if constexpr (std::is_same_v<Content, KyvpWelcomeMessage>) {
            need(in, 4, owner);
            first = in.u8();
            in.skip(3);
        } else {
            need(in, 12, owner);
            first = in.u8();
            m.flags = in.u8();
            in.u8();
            m.app_type = in.u8();
            const std::uint16_t packed = in.u16();
            // Splits the 16 bits into 6, 6 and 4 from the top: 0x1234 gives 4, 35 and 4.
            m.packed1 = static_cast<std::uint8_t>(packed >> 10);
            m.packed2 = static_cast<std::uint8_t>(packed >> 4 & 0x3F);
            m.packed3 = static_cast<std::uint8_t>(packed & 0x0F);
            in.u16();
            m.options = in.u32();
        }
        as_message_error(owner, [&] {
            // The same order in which frame_by_structure takes them. The encodings have no offset
            // of their own; they start where the properties end.
            m.properties = proto::SessionProperties::read(in);
            m.encodings = proto::EncodingList::read(in);
        });
        m.bodies = read_bodies<Content>(in, first);
        if constexpr (std::is_same_v<Content, KyvpHelloMessage>) trace_message(m, first);
    } else if constexpr (std::is_same_v<Content, KyvpRequestMessage> || std::is_same_v<Content, KyvpResponseMessage>) {
        need(in, 4, owner);
        const std::uint8_t first = in.u8();
        m.flags = in.u8();
        in.u16();
        m.bodies = read_bodies<Content>(in, first);
        if constexpr (std::is_same_v<Content, KyvpResponseMessage>) {
            trace_message(m, first);
        } else {
            ivra::log_investigation(owner, L"[%02x][%02x]", first, m.flags);
        }
    } else if constexpr (std::is_same_v<Content, KyvpNopMessage>) {
        need(in, 4, owner);
        const std::uint8_t first = in.u8();
        m.code = in.u8();
        m.value = in.u16();
        m.bodies = read_bodies<Content>(in, first);
    } else if constexpr (std::is_same_v<Content, KyvpCompressedMessage> || std::is_same_v<Content, KyvpSecureMessage> ||
                         std::is_same_v<Content, KyvpSignalMessage>) {
        // A signal has no content; the two wrappers are decoded by decode_wrapper, which takes the buffer over.
    } else if constexpr (std::is_same_v<Content, KyvpSingleDataChunkMessage>) {
        // A body framed by read_message holds at least this byte, as take_first sees to it. The
        // check covers a direct call of decode_message with an empty body and reports it in the
        // same way.
        if (in.remaining() < 1) {
            ivra::log_info(owner, L"Unexpected end of stream at receiving DataChunk (p1).");
            throw KyvtIOException(std::wstring(owner));
        }
        const std::uint8_t first = in.u8();
        need(in, proto::DataChunk::descriptor_size, proto::DataChunk::owner);
        m.chunk = proto::DataChunk::read(in);
        // The bodies stand between the descriptor and the blocks, so the chunk is read in two
        // steps; header_length from the first then divides what remains into the two blocks.
        m.bodies = read_bodies<Content>(in, first);
        as_message_error(owner, [&] {
            m.chunk.read_blocks(in, proto::chunk_content_length(in.remaining(), m.chunk.header_length));
        });
    } else if constexpr (std::is_same_v<Content, KyvpSingleTextBlockMessage>) {
        need(in, 1, owner);
        // This message takes no extension bodies, so its first type has to be 0.
        if (in.u8() != 0) message_error(owner);
        need(in, 8, proto::TextBlock::owner);
        m.block = as_message_error(owner, [&] { return proto::TextBlock::read(in); });
    } else if constexpr (IsMultiple<Content>) {
        using Item = typename Content::item_type;
        need(in, 8, owner);
        const std::uint8_t first = in.u8();
        in.skip(7);
        // A chain has to start with the type that opens an item, while 0 gives an empty chain.
        // read_bodies would not notice a wrong start, as it checks that types are listed and not
        // where they stand.
        if (first != 0 && first != proto::code(Item::first)) message_error(owner, unknown_text<Content>());
        BodyChain chain = read_bodies<Content>(in, first);
        m.items = as_message_error(owner, [&] { return proto::chain_to_items<Item>(std::move(chain)); });
        ivra::log_investigation(owner, L"[%02x]", first);
    } else if constexpr (std::is_same_v<Content, KyvpSingleFileResponseMessage>) {
        need(in, 9, owner);
        const std::uint8_t first = in.u8();
        m.code = in.u8();
        in.u16();
        m.file_sequence = in.u32();
        in.u8();
        need(in, 15, L"_kyv::proto::msg::_struct::body::KyvpStructFileResponse");
        m.record = proto::FileResponse::read(in);
        m.bodies = read_bodies<Content>(in, first);
    } else {
        // The single-file kinds not handled above share this 8-byte part: the type, the code, 2
        // skipped bytes and the file sequence.
        need(in, 8, owner);
        const std::uint8_t first = in.u8();
        m.code = in.u8();
        in.u16();
        m.file_sequence = in.u32();
        m.bodies = read_bodies<Content>(in, first);
    }
    return m;
}

MessageContent decode_wrapper(std::uint8_t kind, Bytes& body) {
    const std::wstring_view owner = kind == kind::secure ? KyvpSecureMessage::owner : KyvpCompressedMessage::owner;
    WireReader in = proto::struct_reader(body);
    need(in, 8, owner);
    in.skip(6);
    // The trailer length is in the last 2 of the 8 bytes. It is read before the erase, since `in`
    // looks at the bytes that the erase shifts.
    const std::uint16_t trailer = in.u16();
    body.erase(body.begin(), body.begin() + 8);
    if (kind == kind::compressed) return KyvpCompressedMessage{.data = std::move(body)};
    // Keeps the split of the content valid: a body of 108 bytes has 100 of content, so a trailer
    // length of 100 passes and 101 is refused.
    if (trailer > body.size()) message_error(owner, L"The trailer of a secure message is longer than its content.");
    return KyvpSecureMessage{.trailer_length = trailer, .content = std::move(body)};
}

using Decoder = MessageContent (*)(WireReader&);
// Gives the decoders one signature by turning each content type into a MessageContent, so that
// decoder_of can return a plain function pointer.
template <class Content>
MessageContent decode_as(WireReader& in) {
    return decode<Content>(in);
}

// A null result stands for an unknown kind. The secure and compressed kinds are not listed because
// decode_message sends them to decode_wrapper first.
Decoder decoder_of(std::uint8_t kind) {
    switch (kind) {
        case kind::welcome:
            return &decode_as<KyvpWelcomeMessage>;
        case kind::hello:
            return &decode_as<KyvpHelloMessage>;
        case kind::request:
            return &decode_as<KyvpRequestMessage>;
        case kind::response:
            return &decode_as<KyvpResponseMessage>;
        case kind::nop:
            return &decode_as<KyvpNopMessage>;
        case kind::single_data_chunk:
            return &decode_as<KyvpSingleDataChunkMessage>;
        case kind::multiple_data_chunk:
            return &decode_as<KyvpMultipleDataChunkMessage>;
        case kind::single_text_block:
            return &decode_as<KyvpSingleTextBlockMessage>;
        case kind::multiple_text_block:
            return &decode_as<KyvpMultipleTextBlockMessage>;
        case kind::single_file_request:
            return &decode_as<KyvpSingleFileRequestMessage>;
        case kind::multiple_file_request:
            return &decode_as<KyvpMultipleFileRequestMessage>;
        case kind::single_file_response:
            return &decode_as<KyvpSingleFileResponseMessage>;
        case kind::multiple_file_response:
            return &decode_as<KyvpMultipleFileResponseMessage>;
        case kind::single_file_sync_request:
            return &decode_as<KyvpSingleFileSyncRequestMessage>;
        case kind::multiple_file_sync_request:
            return &decode_as<KyvpMultipleFileSyncRequestMessage>;
        case kind::single_file_sync_response:
            return &decode_as<KyvpSingleFileSyncResponseMessage>;
        case kind::multiple_file_sync_response:
            return &decode_as<KyvpMultipleFileSyncResponseMessage>;
        default:
            return nullptr;
    }
}

bool is_signal_type(std::uint8_t type) {
    // Only bits 7 and 0 decide; bits 1 to 6 may have any value.
    return (type & 0x81) == proto::message_type_signal;
}

}  // namespace

KyvpMessage decode_message(MessageHeader header, Bytes body) {
    const std::uint8_t type = header.type;
    if ((type & proto::message_type_normal) == 0) {
        if (!is_signal_type(type)) message_error(endpoint_owner, L"Unknown message.");
        // read_message reads whatever body the header of a signal declares, so the refusal happens
        // here.
        if (!body.empty()) message_error(KyvpSignalMessage::owner, L"A signal message carries no body.");
        return KyvpMessage(header, KyvpSignalMessage{});
    }
    const std::uint8_t kind = type & 0x7F;
    if (kind == kind::secure || kind == kind::compressed) {
        MessageContent content = decode_wrapper(kind, body);
        return KyvpMessage(header, std::move(content));
    }
    const Decoder decoder = decoder_of(kind);
    if (decoder == nullptr) message_error(endpoint_owner, L"Unknown message.");
    // The bytes get their final place before the reader is opened on them. Handing the pointer to
    // the message at the end does not move them, so its storage is the very buffer that was
    // decoded.
    auto storage = std::make_shared<Bytes>(std::move(body));
    WireReader in = proto::struct_reader(*storage);
    MessageContent content = decoder(in);
    KyvpMessage message(header, std::move(content));
    // A decoder stops where its layout ends, so whatever it left over is refused here. The message
    // is built first so that the error can name its owner.
    if (!in.empty()) {
        message_error(message.owner(),
                      L"The message holds " + std::to_wstring(in.remaining()) + L" bytes after its end.");
    }
    message.storage = std::move(storage);
    return message;
}

std::optional<KyvpMessage> read_message(ByteSource& source, filter::KyvpMessageIOFilterCallback* callback) {
    return as_message_error(MessageHeader::owner, [&]() -> std::optional<KyvpMessage> {
        Bytes head(12);
        // Only a false from this read means a clean end; once these 12 bytes are in, the end of
        // the stream is an error.
        if (!source.read_exact(head, true)) return std::nullopt;
        // The extension headers, each [flag | next type][length in 4-byte words][...]; there are six kinds at most.
        std::uint8_t next = head[11];
        for (int count = 0; next != 0; ++count) {
            if (count == 6) proto::structure_error(MessageHeader::owner, L"Too many extension headers.");
            const std::size_t at = head.size();
            // Each extension header takes two reads: 2 bytes to learn the length, then the rest.
            // The length includes those 2 bytes, so 2 words mean 8 bytes, of which the second read
            // brings 6. A length of 0 would make the later resize cut off the bytes just read.
            head.resize(at + 2);
            must_read(source, MutableByteView(head).subspan(at), MessageHeader::owner);
            const std::size_t words = head[at + 1];
            if (words == 0) proto::structure_error(MessageHeader::owner, L"An extension header has a length of 0.");
            head.resize(at + words * 4);
            must_read(source, MutableByteView(head).subspan(at + 2), MessageHeader::owner);
            next = head[at] & 0x7F;
        }
        WireReader in = proto::struct_reader(head);
        MessageHeader header = *MessageHeader::read(in);
        const std::size_t length = header.length();
        const std::size_t header_length = header.header_length();
        // Guards the subtractions below: a length of 100 with a header of 20 leaves 80 for the
        // body, while a length of 10 would wrap.
        if (length < header_length) {
            message_error(MessageHeader::owner,
                          L"The message length " + std::to_wstring(length) + L" is below the length of its header.");
        }
        Bytes body;
        if (header.type == (proto::message_type_normal | kind::welcome)) {
            body = frame_by_structure(source, 4, length - header_length, KyvpWelcomeMessage::owner);
        } else if (header.type == (proto::message_type_normal | kind::hello)) {
            body = frame_by_structure(source, 12, length - header_length, KyvpHelloMessage::owner);
        } else if (header.type == (proto::message_type_normal | kind::single_data_chunk)) {
            body = frame_data_chunk(source, length - header_length, callback);
        } else if (header.type == (proto::message_type_normal | kind::multiple_data_chunk)) {
            body = frame_data_chunks(source, length - header_length, callback);
        } else {
            // The other types, secure and compressed messages among them, are taken whole by the
            // declared length. With the default Growth a failed allocation raises at once instead
            // of waiting.
            read_growing(source, body, length - header_length, MessageHeader::owner);
        }
        return decode_message(header, std::move(body));
    });
}

KyvpMessage read_message(ByteView data) {
    BufferSource source(data);
    std::optional<KyvpMessage> message = read_message(source);
    // Empty data is an error here, whereas the stream overload returns nullopt for it.
    if (!message) proto::end_of_stream(MessageHeader::owner, 0, 12);
    // decode_message has already looked for bytes left inside the body; this finds bytes that
    // follow the message.
    if (source.remaining() != 0) {
        message_error(message->owner(),
                      L"The message holds " + std::to_wstring(source.remaining()) + L" bytes after its end.");
    }
    return std::move(*message);
}

}  // namespace kyv::proto::msg
