/*
 * Builds, measures and writes messages. Setters change a message's body chain in whatever order
 * the caller likes; prepare() then sorts the chain into the kind's write order, measures the
 * message and stores the length in the header. write() and encode() send the header as it stands,
 * so prepare() has to come before them, and again after a later change. Measuring and writing run
 * the same layout code through an Emitter, with a null sink for measuring, which keeps the two in
 * step. Struct errors raised on these paths are rethrown as message errors under the owner name of
 * the content.
 */
#include "proto/msg/message.h"

#include <algorithm>
#include <limits>

#include "proto/msg/message_kinds.h"
#include "runtime/log.h"

namespace kyv::proto::msg {
namespace {

using ivra::Bytes;
using ivra::WireWriter;

// Small parts are gathered in a scratch buffer; a content block goes to the sink as its own span. Without a sink
// the emitter only counts.
class Emitter {
  public:
    // The scratch buffer starts at the size of most messages' fixed parts and bodies, so that writing (or only
    // counting) a message takes one allocation rather than one each time the buffer doubles.
    explicit Emitter(ByteSink* sink) : sink_(sink), out_(proto::struct_writer(scratch_)) { scratch_.reserve(512); }
    // Bytes written here wait in the scratch buffer and are not part of the total until the next
    // flush.
    WireWriter& out() noexcept { return out_; }
    void span(ByteView bytes) {
        // Earlier small parts must reach the sink before this block, or the bytes would leave out
        // of order.
        flush();
        if (sink_ != nullptr && !bytes.empty()) sink_->write(bytes);
        total_ += bytes.size();
    }
    // Has to be the last call: whatever is still in the scratch buffer is neither sent nor counted
    // before it.
    std::size_t finish() {
        flush();
        return total_;
    }
    // Writes a body chain; when only counting, the content of a data chunk slice is counted, not copied.
    void chain(std::span<const proto::Body> bodies) {
        // With a sink the chain is written whole. Without one it is taken body by body, so that
        // slices and file stats can be measured on cheaper paths and only the other kinds are
        // really written to the scratch buffer.
        if (sink_ != nullptr) {
            proto::write_chain(out_, bodies);
            return;
        }
        for (const proto::Body& body : bodies) {
            if (const auto* slice = std::get_if<proto::DataChunkSliceBody>(&body)) {
                count_slice(*slice);
            } else if (const auto* stat = std::get_if<proto::FileStatBody>(&body)) {
                count_measured(*stat);
            } else {
                // The next type is passed as end for every body, whatever follows it, because only
                // the length of the result is used here.
                proto::write_body(out_, body, proto::BodyType::end);
            }
        }
    }

  private:
    // The slice written without its content (so that its descriptor is checked as in writing), then measured with
    // it: prefix, fields, blocks and padding, as write_body lays them out.
    void count_slice(const proto::DataChunkSliceBody& slice) {
        proto::DataChunkSliceBody shell = slice;
        shell.chunk.content = {};
        // The scratch buffer may already hold earlier parts, so the shell is measured from this
        // point. With 12 bytes waiting, a shell that brings the buffer to 32 and a content of 1000
        // bytes, raw is 32 - 12 + 1000 = 1020.
        const std::size_t start = scratch_.size();
        // Four bytes stand in for the body prefix; their values do not matter, as they are dropped
        // again below.
        out_.u8(0).u8(0).u16(0);
        shell.write(out_);
        const std::size_t raw = scratch_.size() - start + slice.chunk.content.size();
        // Takes the shell back out. Left in, it would be counted a second time by the next flush.
        scratch_.resize(start);
        if (raw > proto::body_raw_length_max) proto::detail::body_too_long(proto::DataChunkSliceBody::owner, raw);
        total_ += proto::padded(raw);
    }

    // A body that measures itself, counted without being written.
    template <class T>
    void count_measured(const T& body) {
        // The limit is checked here as well, since this path does not go through write_body.
        const std::size_t raw = body.raw_length();
        if (raw > proto::body_raw_length_max) proto::detail::body_too_long(T::owner, raw);
        total_ += proto::padded(raw);
    }

    void flush() {
        // Spares the sink an empty write when two spans follow each other directly.
        if (scratch_.empty()) return;
        if (sink_ != nullptr) sink_->write(scratch_);
        total_ += scratch_.size();
        scratch_.clear();
    }

    ByteSink* sink_;
    // Declared before out_, which is bound to it in the constructor; members are built in the
    // order of their declaration.
    Bytes scratch_;
    WireWriter out_;
    std::size_t total_ = 0;
};

// Runs a step and returns its result. A KyvpStructException becomes a KyvpMessageException with an
// empty text and the struct error as its cause; exceptions of unrelated types pass through
// unchanged.
template <class Step>
auto as_message_error(std::wstring_view owner, Step&& step) {
    try {
        return step();
    } catch (const KyvpStructException& e) {
        throw KyvpMessageException(std::wstring(owner), std::wstring{}, e);
    }
}

// The type code of the chain's first body, which goes into the message's fixed part. It depends on
// the order of the chain, so it is right for the wire only after prepare() has sorted the bodies.
std::uint8_t first_code(const BodyChain& chain) {
    return proto::code(proto::first_type(chain));
}

template <class Content>
void write_fixed_and_bodies(const Content& m, Emitter& e) {
    // This one function serves both the counting and the writing pass. A field added to a branch
    // is therefore measured and written together, and the branches must not depend on which pass
    // is running.
    WireWriter& out = e.out();
    if constexpr (std::is_same_v<Content, KyvpSignalMessage>) {
        // The header is the whole message.
    } else if constexpr (std::is_same_v<Content, KyvpWelcomeMessage>) {
        out.u8(first_code(m.bodies)).u8(0).u16(0);
        m.properties.write(out);
        m.encodings.write(out);
        e.chain(m.bodies);
    } else if constexpr (std::is_same_v<Content, KyvpHelloMessage>) {
        out.u8(first_code(m.bodies)).u8(m.flags).u8(0).u8(m.app_type);
        // Three values share 16 bits: packed1 in the top six, packed2 in the next six, packed3 in
        // the low four. The values 1, 2 and 3 give 0x0400 | 0x0020 | 0x0003 = 0x0423. Higher bits
        // of a value are masked off, so they cannot spill into its neighbour.
        out.u16(static_cast<std::uint16_t>((m.packed1 & 0x3F) << 10 | (m.packed2 & 0x3F) << 4 | (m.packed3 & 0x0F)));
        out.u16(0).u32(m.options);
        m.properties.write(out);
        m.encodings.write(out);
        e.chain(m.bodies);
        trace_message(m, first_code(m.bodies));
    } else if constexpr (std::is_same_v<Content, KyvpRequestMessage>) {
        out.u8(first_code(m.bodies)).u8(m.flags).u16(0);
        e.chain(m.bodies);
        ivra::log_investigation(Content::owner, L"[%02x][%02x]", first_code(m.bodies), m.flags);
    } else if constexpr (std::is_same_v<Content, KyvpResponseMessage>) {
        out.u8(first_code(m.bodies)).u8(m.flags).u16(0);
        e.chain(m.bodies);
        trace_message(m, first_code(m.bodies));
    } else if constexpr (std::is_same_v<Content, KyvpNopMessage>) {
        out.u8(first_code(m.bodies)).u8(m.code).u16(m.value);
        e.chain(m.bodies);
    } else if constexpr (std::is_same_v<Content, KyvpCompressedMessage>) {
        out.u32(0).u32(0);
        // The data goes out as its own span and is not copied into the scratch buffer.
        e.span(m.data);
    } else if constexpr (std::is_same_v<Content, KyvpSecureMessage>) {
        out.u32(0).u16(0).u16(m.trailer_length);
        e.span(m.content);
    } else if constexpr (std::is_same_v<Content, KyvpSingleDataChunkMessage>) {
        out.u8(first_code(m.bodies));
        // The chunk's own fields come before the bodies, while its header block and content follow
        // after them as separate spans.
        m.chunk.write(out);
        e.chain(m.bodies);
        e.span(m.chunk.header_block);
        e.span(m.chunk.content);
    } else if constexpr (std::is_same_v<Content, KyvpSingleTextBlockMessage>) {
        out.u8(0);
        m.block.write(out);
    } else if constexpr (std::is_same_v<Content, KyvpSingleFileResponseMessage>) {
        out.u8(first_code(m.bodies)).u8(m.code).u16(0).u32(m.file_sequence).u8(0);
        m.record.write(out);
        e.chain(m.bodies);
    } else if constexpr (IsMultiple<Content>) {
        // The items are turned into a temporary chain, so that they are written by the same code
        // as ordinary bodies. The chain is used up before the branch ends.
        const BodyChain chain = proto::items_to_chain<typename Content::item_type>(m.items);
        out.u8(first_code(chain)).u8(0).u16(0).u32(0);
        e.chain(chain);
        ivra::log_investigation(Content::owner, L"[%02x]", first_code(chain));
    } else {
        // The single file request and the single file sync request and response.
        out.u8(first_code(m.bodies)).u8(m.code).u16(0).u32(m.file_sequence);
        e.chain(m.bodies);
    }
}

// Where a part of a message lies, for its trace; null when absent.
template <class T>
const void* part(const BodyChain& chain) {
    return proto::find_body<T>(chain);
}

// The rank of a body in its kind's write order; of two key-exchange responses the protected key goes first.
template <class Content>
std::size_t rank_of(const Body& body) {
    constexpr auto& order = KindTraits<Content>::order;
    const BodyType type = proto::type_of(body);
    const auto at = static_cast<std::size_t>(std::ranges::find(order, type) - std::begin(order));
    // Ranks are doubled to leave an odd slot after each type. If the key-exchange response is at
    // position 5, the master one ranks 10, the other 11 and the next type 12. A type missing from
    // the order gets the position past its end and so sorts last.
    std::size_t rank = at * 2;
    if (const auto* response = std::get_if<proto::KeyExchangeResponseBody>(&body)) {
        if (response->kind != proto::KeyExchangeResponseBody::kind_master) ++rank;
    }
    return rank;
}

// Tells at compile time whether a kind's write order lists a body type; a kind without an order
// accepts none.
template <class Content>
constexpr bool accepts(BodyType type) {
    if constexpr (HasBodyOrder<Content>) {
        return std::ranges::find(KindTraits<Content>::order, type) != std::end(KindTraits<Content>::order);
    } else {
        return false;
    }
}

// The Welcome and the Hello declare their encoding list as 2 or 4 bytes longer than they write it; peers rely on
// that length, and readers parse the list by its count.
std::size_t declared_extra(const proto::EncodingList& encodings) {
    // The list takes two bytes and two more for each code page, so e is even and the result is 2
    // or 4, never 0. One code page gives e = 4 and 4 extra bytes; two give e = 6 and 2 extra.
    const std::size_t e = 2 + 2 * encodings.code_pages.size();
    return 4 - e % 4;
}

}  // namespace

void trace_message(const KyvpHelloMessage& m, std::uint8_t first) {
    ivra::log_investigation(KyvpHelloMessage::owner, L"[%02x][%02x][%02x][%02x][%02x][%02x][%08x]", first, m.flags,
                            m.app_type, m.packed1, m.packed2, m.packed3, m.options);
}

void trace_message(const KyvpResponseMessage& m, std::uint8_t first) {
    // The nine body searches below are arguments and would run even if the line were then dropped,
    // so they are skipped early.
    if (!ivra::investigation_enabled()) return;
    const BodyChain& c = m.bodies;
    ivra::log_investigation(KyvpResponseMessage::owner, L"[%02x][%02x][%p][%p][%p][%p][%p][%p][%p][%p][%p]", first,
                            m.flags, part<proto::SessionPropertiesResponseBody>(c), part<proto::ChallengeOfferBody>(c),
                            part<proto::BlockCipherResponseBody>(c), part<proto::CompressorResponseBody>(c),
                            part<proto::MessageDigestResponseBody>(c), part<proto::ErrorBody>(c),
                            part<proto::AbortBody>(c), part<proto::ProtocolVersionBody>(c),
                            part<proto::SecondaryChannelOptionBody>(c));
}

KyvpMessage::KyvpMessage(MessageHeader h, MessageContent c) : header(h), content(std::move(c)) {
    // The header given may not match the content, so its type and inner kind are brought into line
    // before the message can be used.
    stamp();
}

KyvpMessage KyvpMessage::create_signal(std::uint16_t code, bool session_level) {
    MessageHeader header = MessageHeader::create(session_level);
    // The code is set before the message is built, because stamp() only checks the type of a
    // signal's header and does not set it.
    header.set_reset_code(code);
    return KyvpMessage(header, KyvpSignalMessage{});
}

void KyvpMessage::stamp() {
    std::visit(
        [&]<class T>(const T&) {
            if constexpr (std::is_same_v<T, KyvpSignalMessage>) {
                // Only the top and the lowest bit of the type are compared; the bits between them
                // may hold anything.
                if ((header.type & 0x81) != proto::message_type_signal) {
                    throw ivra::IvraIllegalArgumentException(std::wstring(T::owner),
                                                             L"The header is not one of a signal message.");
                }
                header.inner_kind = 0;
            } else {
                header.type = static_cast<std::uint8_t>(proto::message_type_normal | T::kind);
                // Compressed and secure contents wrap another message, so their inner_kind stays
                // as the header brought it and is not overwritten with their own kind.
                if constexpr (T::kind != kind::compressed && T::kind != kind::secure) header.inner_kind = T::kind;
            }
        },
        content);
}

std::wstring_view KyvpMessage::owner() const {
    return std::visit([]<class T>(const T&) { return T::owner; }, content);
}

BodyChain* KyvpMessage::bodies() {
    return std::visit(
        []<class T>(T& m) -> BodyChain* {
            // Picks out the content types that have a bodies member at compile time; for the
            // others the caller gets null and must check for it.
            if constexpr (requires { m.bodies; }) {
                return &m.bodies;
            } else {
                return nullptr;
            }
        },
        content);
}

const BodyChain* KyvpMessage::bodies() const {
    // The const_cast only serves to reach the overload above, which changes nothing, and the
    // result is const again.
    return const_cast<KyvpMessage*>(this)->bodies();
}

void KyvpMessage::set_abort_reason(std::uint16_t reason) {
    const bool takes_abort =
        std::visit([]<class T>(const T&) { return !IsMultiple<T> && accepts<T>(BodyType::abort); }, content);
    // Two conditions must hold: the kind's write order lists the abort body and the content has a
    // chain to put it in. Kinds made of several items are refused even if their order lists it.
    BodyChain* chain = bodies();
    if (!takes_abort || chain == nullptr) {
        throw ivra::IvraIllegalStateException(std::wstring(owner()), L"This message carries no abort reason.");
    }
    body_of<proto::AbortBody>(*chain).code = reason;
}

// Empty both for a content without a body chain and for a chain without an abort body, so a reason
// of 0 can be told from no reason.
std::optional<std::uint16_t> KyvpMessage::get_abort_reason() const {
    const BodyChain* chain = bodies();
    if (chain == nullptr) return std::nullopt;
    if (const auto* abort = proto::find_body<proto::AbortBody>(*chain)) return abort->code;
    return std::nullopt;
}

std::uint32_t KyvpMessage::prepare() {
    return as_message_error(owner(), [&] {
        std::visit(
            [&]<class T>(T& m) {
                if constexpr (requires { m.properties; }) {
                    if (!m.properties.modifiers.empty()) {
                        m.properties.flags |= proto::SessionProperties::flag_modifiers;
                        // The flag marks the end of the modifier list, so it is set here, when the
                        // list is complete, and not while modifiers are being added.
                        m.properties.modifiers.back().flags |= proto::EnvironmentModifierRecord::flag_last;
                    }
                }
                if constexpr (requires { m.bodies; }) {
                    // The sort is stable, so bodies of equal rank keep the order in which they
                    // were added. It has to come before writing because the fixed part names the
                    // first body.
                    std::ranges::stable_sort(m.bodies, {}, [](const Body& b) { return rank_of<T>(b); });
                }
            },
            content);
        // Cleared before measuring, so that one left by an earlier call has no part in the new
        // length.
        header.jumbo_frame.reset();
        const std::size_t length = get_encoded_length();
        // Checked before the cast below, which would otherwise cut the length to its low 32 bits.
        if (length > std::numeric_limits<std::uint32_t>::max()) {
            throw KyvpMessageException(std::wstring(owner()), L"The message is longer than a message can be.");
        }
        return header.set_length(static_cast<std::uint32_t>(length));
    });
}

std::size_t KyvpMessage::get_encoded_length() const {
    return as_message_error(owner(), [&] {
        // The counting pass also runs the trace calls in write_fixed_and_bodies. The pause covers
        // them, as a message that is prepared and then written would otherwise be traced twice.
        const ivra::InvestigationPause measuring;
        Emitter counter(nullptr);
        std::size_t extra = 0;
        std::visit(
            [&]<class T>(const T& m) {
                write_fixed_and_bodies(m, counter);
                // The extra bytes are added to the length only and never written, so a Hello or
                // Welcome declares more than it sends.
                if constexpr (requires { m.encodings; }) extra = declared_extra(m.encodings);
            },
            content);
        return header.header_length() + counter.finish() + extra;
    });
}

void KyvpMessage::write(ByteSink& sink) const {
    as_message_error(owner(), [&] {
        Emitter emitter(&sink);
        // The header goes through the same emitter as the fixed part, so both can reach the sink
        // in one write.
        header.write(emitter.out());
        std::visit([&](const auto& m) { write_fixed_and_bodies(m, emitter); }, content);
        emitter.finish();
    });
}

ivra::Bytes KyvpMessage::encode() const {
    Bytes out;
    BufferSink sink(out);
    write(sink);
    return out;
}

// Codes are kept in the order of the calls, which is the order get_encoding_at() indexes, and
// repeats are not filtered out. A refused code leaves the list as it was.
void KyvpWelcomeMessage::add_encoding(std::uint16_t code_page) {
    switch (code_page) {
        case 65001:
        case 12000:
        case 1200:
        case 1:
        case 12001:
        case 1201:
            encodings.code_pages.push_back(code_page);
            return;
        default:
            throw KyvpMessageException(std::wstring(owner), L"The given code page is not supported.");
    }
}

std::uint16_t KyvpWelcomeMessage::get_encoding_at(std::size_t index) const {
    return as_message_error(owner, [&] { return encodings.get_encoding_at(index); });
}

void KyvpWelcomeMessage::set_challenge(bool authentication_required) {
    // An earlier offer is removed first, so a repeated call replaces it and does not add a second
    // one. The word is 1 when authentication is required and 0 otherwise.
    std::erase_if(bodies, [](const Body& b) { return std::holds_alternative<proto::ChallengeOfferBody>(b); });
    bodies.emplace_back(proto::ChallengeOfferBody{.flags = proto::ChallengeOfferBody::flag_opening,
                                                  .word = std::uint16_t{authentication_required}});
}

void KyvpResponseMessage::set_challenge(ByteView challenge) {
    std::erase_if(bodies, [](const Body& b) { return std::holds_alternative<proto::ChallengeOfferBody>(b); });
    // The second-round offer carries the challenge bytes themselves, copied into the body, where
    // the Welcome's opening offer carries only a word.
    bodies.emplace_back(proto::ChallengeOfferBody{.flags = proto::ChallengeOfferBody::flag_second_round,
                                                  .first = Bytes(challenge.begin(), challenge.end())});
}

void KyvpWelcomeMessage::add_key_exchange() {
    // Called for its effect on the chain alone; no field is set.
    body_of<proto::KeyExchangeBody>(bodies);
}

std::uint16_t KyvpHelloMessage::get_first_encoding() const {
    return as_message_error(owner, [&] { return encodings.get_encoding_at(0); });
}

void KyvpHelloMessage::set_compressor_flags(std::uint8_t bits) {
    body_of<proto::CompressorOfferBody>(bodies).flags |= bits;
}

void KyvpHelloMessage::set_compressor(std::uint8_t algorithm, std::uint16_t level) {
    body_of<proto::CompressorOfferBody>(bodies).set_compressor(algorithm, level);
}

void KyvpHelloMessage::add_digest_alg(std::uint8_t id) {
    body_of<proto::MessageDigestBody>(bodies).ids.push_back(id);
}

// A Hello without a digest body gives 0, but an index past the end of a body that is there raises
// an error, even index 0 on an empty list.
std::uint8_t KyvpHelloMessage::get_digest_alg(std::size_t index) const {
    const auto* body = proto::find_body<proto::MessageDigestBody>(bodies);
    if (body == nullptr) return 0;
    if (index >= body->ids.size()) {
        // The struct error is built by hand so that the caller sees the same pair of message error
        // and cause that as_message_error gives.
        const KyvpStructException cause(std::wstring(proto::MessageDigestBody::owner),
                                        L"The given index for finding an algorithm of digest is over the number of "
                                        L"them saved.");
        throw KyvpMessageException(std::wstring(owner), std::wstring{}, cause);
    }
    return body->ids[index];
}

std::uint8_t KyvpHelloMessage::get_cipher_alg(std::size_t index) const {
    const auto* body = proto::find_body<proto::BlockCipherBody>(bodies);
    if (body == nullptr) return 0;
    if (index >= body->suites.size()) {
        const KyvpStructException cause(std::wstring(proto::BlockCipherBody::owner),
                                        L"The given index for finding a transformation for cipher is over the "
                                        L"number of them saved.");
        throw KyvpMessageException(std::wstring(owner), std::wstring{}, cause);
    }
    return body->suites[index];
}

void KyvpHelloMessage::set_cipher_flags(std::uint8_t bits) {
    // Bits are added to those already set, so repeated calls accumulate and none can be cleared
    // this way.
    body_of<proto::BlockCipherBody>(bodies).flags1 |= bits;
}

void KyvpHelloMessage::set_cipher_flags2(std::uint8_t bits) {
    body_of<proto::BlockCipherBody>(bodies).flags2 |= bits;
}

void KyvpHelloMessage::add_cipher_alg(std::uint8_t suite) {
    body_of<proto::BlockCipherBody>(bodies).suites.push_back(suite);
}

void KyvpHelloMessage::set_challenge_response(ByteView user_name, bool protected_user) {
    std::erase_if(bodies, [](const Body& b) { return std::holds_alternative<proto::ChallengeResponseBody>(b); });
    proto::ChallengeResponseBody body{.flags = proto::ChallengeResponseBody::flag_opening};
    if (protected_user) body.flags |= proto::ChallengeResponseBody::flag_protected_user;
    // The opening response puts the user name in the second field; the second-round response of a
    // request uses the first.
    body.second.assign(user_name.begin(), user_name.end());
    bodies.emplace_back(std::move(body));
}

namespace {
// Finds the response by its kind, not only by its type, so that a master and a data response can
// stand in one chain. The reference holds only until the chain next grows.
proto::KeyExchangeResponseBody& key_exchange_response(BodyChain& chain, std::uint8_t kind) {
    for (Body& b : chain) {
        if (auto* r = std::get_if<proto::KeyExchangeResponseBody>(&b); r != nullptr && r->kind == kind) return *r;
    }
    return std::get<proto::KeyExchangeResponseBody>(chain.emplace_back(proto::KeyExchangeResponseBody{.kind = kind}));
}
}  // namespace

void KyvpHelloMessage::set_key_exchange_resp(ByteView key, ByteView hash) {
    auto& body = key_exchange_response(bodies, proto::KeyExchangeResponseBody::kind_master);
    // The body may come from an earlier call, so each field is set anew, the parameter included.
    body.parameter = 0;
    body.key.assign(key.begin(), key.end());
    body.set_hash(ivra::Bytes(hash.begin(), hash.end()));
}

void KyvpHelloMessage::set_data_key_exchange_resp(std::uint16_t value, ByteView key, ByteView hash) {
    auto& body = key_exchange_response(bodies, proto::KeyExchangeResponseBody::kind_data);
    body.parameter = value;
    body.key.assign(key.begin(), key.end());
    body.set_hash(ivra::Bytes(hash.begin(), hash.end()));
}

void KyvpHelloMessage::override_proto_ver(std::uint8_t version) {
    body_of<proto::ProtocolVersionBody>(bodies).set_version(version);
}

void KyvpHelloMessage::set_sch_channel_no(std::uint16_t channel) {
    body_of<proto::SecondaryChannelRequestBody>(bodies).channel = channel;
}

void KyvpHelloMessage::set_sch_session_id(ByteView session_id) {
    // The size is clamped before the cast; a plain cast would turn 65552 bytes into 16. The result
    // is not used, and the call comes first so that an exception from it leaves the chain
    // untouched.
    proto::size_to_exponent(static_cast<std::uint16_t>(std::min<std::size_t>(session_id.size(), 0xFFFF)));
    body_of<proto::SecondaryChannelRequestBody>(bodies).session_id.assign(session_id.begin(), session_id.end());
}

void KyvpHelloMessage::set_sch_token(ByteView token) {
    // The channel, session id, token and MAC setters all fill the same body and may be called in
    // any order.
    body_of<proto::SecondaryChannelRequestBody>(bodies).set_token(ivra::Bytes(token.begin(), token.end()));
}

void KyvpHelloMessage::set_sch_mac(ByteView mac) {
    body_of<proto::SecondaryChannelRequestBody>(bodies).set_mac(ivra::Bytes(mac.begin(), mac.end()));
}

void KyvpRequestMessage::set_sources_supplied() {
    body_of<proto::SourceBody>(bodies).flags |= proto::SourceBody::flag_complete;
}

std::size_t KyvpRequestMessage::get_source_path_length(std::size_t index) const {
    const auto* source = proto::find_body<proto::SourceBody>(bodies);
    // No source body reads as length 0, while a struct error for the index reaches the caller as a
    // message error.
    if (source == nullptr) return 0;
    return as_message_error(owner, [&] { return source->get_path_length(index); });
}

void KyvpRequestMessage::set_destination_path(ByteView path) {
    // Replaces the single destination path. The list filled by add_destination_path() is a body of
    // its own, and neither touches the other.
    body_of<proto::DestinationBody>(bodies).path.assign(path.begin(), path.end());
}

void KyvpRequestMessage::set_challenge_response(ByteView response) {
    std::erase_if(bodies, [](const Body& b) { return std::holds_alternative<proto::ChallengeResponseBody>(b); });
    bodies.emplace_back(proto::ChallengeResponseBody{.flags = proto::ChallengeResponseBody::flag_second_round,
                                                     .first = ivra::Bytes(response.begin(), response.end())});
}

void KyvpRequestMessage::set_op_initiator_flag() {
    // The initiator flag, type and sequence share one body, so each setter leaves the other two
    // fields alone; the options have a separate body.
    body_of<proto::OperationIndicatorBody>(bodies).flags |= proto::OperationIndicatorBody::flag_initiator;
}

void KyvpRequestMessage::set_op_type(std::uint8_t type) {
    body_of<proto::OperationIndicatorBody>(bodies).operation = type;
}

void KyvpRequestMessage::set_op_seq(std::uint16_t sequence) {
    body_of<proto::OperationIndicatorBody>(bodies).sequence = sequence;
}

void KyvpRequestMessage::set_op_options(std::uint32_t options) {
    body_of<proto::OperationOptionsBody>(bodies).options = options;
}

void KyvpRequestMessage::set_module_control_flag() {
    body_of<proto::OperationModuleControlBody>(bodies).flags |= proto::OperationModuleControlBody::flag_finished;
}

void KyvpRequestMessage::set_module_control_code(std::uint8_t code) {
    body_of<proto::OperationModuleControlBody>(bodies).code = code;
}

void KyvpRequestMessage::set_fin_flag() {
    body_of<proto::FinBody>(bodies).value8 |= proto::FinBody::flag_exit_code;
}

void KyvpRequestMessage::set_fin_code(std::uint16_t code) {
    // Sets the code without its flag; set_fin_flag() marks the exit code as present and has to be
    // called as well.
    body_of<proto::FinBody>(bodies).value16 = code;
}

void KyvpRequestMessage::set_mode(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
    body_of<proto::ModeBody>(bodies).set_mode(a, b, c);
}

void KyvpRequestMessage::add_source_path(ByteView path) {
    // Paths are appended in the order of the calls, and that order gives the index for
    // get_source_path_length().
    as_message_error(owner,
                     [&] { body_of<proto::SourceBody>(bodies).add_path(ivra::Bytes(path.begin(), path.end())); });
}

void KyvpRequestMessage::add_destination_path(ByteView path) {
    as_message_error(
        owner, [&] { body_of<proto::DestinationListBody>(bodies).add_path(ivra::Bytes(path.begin(), path.end())); });
}

void KyvpRequestMessage::set_destination_complete() {
    // Marks the list in DestinationListBody, not the single path of DestinationBody.
    body_of<proto::DestinationListBody>(bodies).flags |= proto::DestinationListBody::flag_complete;
}

}  // namespace kyv::proto::msg
