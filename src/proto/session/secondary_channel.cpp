/*
 * Brings up the further connections of a session, in the connecting and in the accepting role. A
 * connecting channel runs connect, negotiate and setup_and_start inside start_sch, on its own
 * thread or the caller's. For an accepting one, the cluster is found by identifier in a
 * process-wide registry; bind_transport takes the connection and setup_bound_transport starts it.
 * An encrypted token with a MAC shows the accepting side that the peer holds the same key. busy_
 * and taken_, guarded by the channel's mutex, keep start, bind and shutdown apart, and the cluster
 * must be fixed before a connection is bound.
 */
#include "proto/session/secondary_channel.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

#include "base/exception.h"
#include "base/terminal_logger.h"
#include "proto/msg/message_kinds.h"
#include "proto/session/bonding_filter.h"
#include "proto/session/client_session.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/security/cipher.h"
#include "runtime/security/exception.h"
#include "runtime/security/key.h"
#include "runtime/security/mac.h"
#include "runtime/security/random.h"
#include "runtime/text.h"
#include "transport/connect.h"
#include "transport/io_exception.h"
#include "transport/tcp_util.h"
#include "transport/ws_connect.h"
#include "transport/ws_util.h"
#include "transport/zulk_util.h"

namespace kyv::proto {

namespace {

constexpr std::uint16_t reason_start_timeout = 0xBFFB;
constexpr std::chrono::milliseconds slice{16};

[[noreturn]] void mac_invalid() {
    throw KyvpException(std::wstring(KyvpSessionSecondaryChannelAuthenticationHandler::class_name), L"MAC is invalid.",
                        Reason::none);
}

}  // namespace

// The first matching kind wins, in the order zulk, WebSocket, TCP; no kind at all is an error. The
// connected handle goes to the util object, and that to the returned end point, which the caller
// owns.
std::unique_ptr<KyvtTxCtrlEndPoint> connect_secondary_default(const KyvpSecondaryChannelOption& option,
                                                              const std::wstring& host, std::uint32_t timeout_sec) {
    std::unique_ptr<KyvtTransportUtil> util;
    if (option.zulk) {
        const std::int32_t handle = KyvnEndPointUtility::connect_zulk(host, option.port, timeout_sec, option.zulk_port,
                                                                      L"", -1, -1, -1, false, 0, nullptr, nullptr);
        util = std::make_unique<KyvtZulkUtil>(handle, nullptr);
    } else if (option.websocket || option.secure_websocket) {
        // `secure` follows the websocket flag alone: websocket set gives false even beside
        // secure_websocket, and secure_websocket alone gives true.
        WebSocketConnectOptions o{.secure = !option.websocket, .ignore_name = true, .ignore_chain = true};
        const std::int32_t session =
            KyvnEndPointWebSocketUtility::connect(host, option.port, o, timeout_sec, nullptr, nullptr);
        util = std::make_unique<KyvtWebSocketUtil>(session, o.secure);
    } else if (option.tcp) {
        util = std::make_unique<KyvtSocketUtil>(
            KyvnEndPointUtility::connect_tcp(host, option.port, timeout_sec, 0, nullptr, nullptr));
    } else {
        throw ivra::IvraIllegalStateException(std::wstring(KyvpSessionSecondaryChannel::class_name),
                                              L"No transport kind is given for a secondary channel.");
    }
    return std::make_unique<KyvtTxCtrlEndPoint>(std::move(util));
}

// ---- proof ------------------------------------------------------------------------------------------------------

KyvpSessionSecondaryChannelAuthenticationHandler::KyvpSessionSecondaryChannelAuthenticationHandler() = default;
KyvpSessionSecondaryChannelAuthenticationHandler::~KyvpSessionSecondaryChannelAuthenticationHandler() = default;

// The first key_length bytes of the key material serve as AES key and as HMAC key; the rest is
// ignored. An empty token means that this side makes a random one, and a given token must have
// exactly token_length bytes. ready_ is set last, so a first setup that throws leaves query_mac
// returning an empty proof.
void KyvpSessionSecondaryChannelAuthenticationHandler::setup(ivra::ByteView key_material, std::size_t token_length,
                                                             ivra::ByteView token) {
    std::lock_guard lock(mutex_);
    if (key_material.size() < key_length) {
        throw ivra::IvraIllegalArgumentException(std::wstring(class_name), L"The key material is too short.");
    }
    shared_token_ = ivra::SecureBytes(token_length, 0);
    if (!token.empty()) {
        if (token.size() != token_length)
            throw ivra::IvraIllegalArgumentException(std::wstring(class_name), L"The token length differs.");
        std::copy(token.begin(), token.end(), shared_token_.begin());
    } else {
        ivra::random_bytes({shared_token_.data(), shared_token_.size()});
    }
    cipher_ = ivra::IvraCipher::get_instance(ivra::CipherTransformation::aes_cbc_pkcs5);
    key_ = std::make_unique<ivra::IvraSecretKey>(key_material.first(key_length), L"AES");
    mac_ = ivra::IvraMac::get_instance(L"HmacSHA256");
    mac_->init(*key_);
    ready_ = true;
    ivra::log_debug(class_name, L"setup done.");
}

bool KyvpSessionSecondaryChannelAuthenticationHandler::is_ready() const {
    std::lock_guard lock(const_cast<std::mutex&>(mutex_));
    return ready_;
}

// HMAC over the channel number, low byte first, and then the plain token: channel 258 (0x0102)
// goes in as 02 01. The number ties a MAC to one channel. mac_ is one shared object, so the caller
// must hold mutex_.
ivra::Bytes KyvpSessionSecondaryChannelAuthenticationHandler::compute_mac(std::uint16_t channel_no,
                                                                          ivra::ByteView plain) {
    mac_->reset();
    const std::uint8_t number[2] = {static_cast<std::uint8_t>(channel_no & 0xFF),
                                    static_cast<std::uint8_t>(channel_no >> 8)};
    mac_->update({number, 2});
    ivra::Bytes out(mac_length, 0);
    const std::size_t n = mac_->do_final(plain, {out.data(), out.size()});
    out.resize(n);
    return out;
}

// The token goes out as a fresh random IV followed by the AES-CBC ciphertext of the shared token,
// while the MAC is taken over the plain token. Before setup the proof is empty, and send_hello_msg
// then leaves it out.
KyvpSessionSecondaryChannelAuthenticationHandler::Proof KyvpSessionSecondaryChannelAuthenticationHandler::query_mac(
    std::uint16_t channel_no) {
    std::lock_guard lock(mutex_);
    Proof proof;
    if (!ready_) {
        ivra::log_info(class_name, L"Skipping querying MAC for connecting secondary channels.");
        return proof;
    }
    proof.mac = compute_mac(channel_no, {shared_token_.data(), shared_token_.size()});
    ivra::log_debug(class_name, L"query_mac gen_len=%llu", static_cast<unsigned long long>(proof.mac.size()));
    ivra::Bytes iv(block_size, 0);
    ivra::random_bytes({iv.data(), iv.size()});
    cipher_->init(ivra::CipherMode::encrypt, *key_, {iv.data(), iv.size()});
    proof.token.assign(block_size + shared_token_.size() + 2 * block_size, 0);
    std::copy(iv.begin(), iv.end(), proof.token.begin());
    ivra::MutableByteView out{proof.token.data() + block_size, proof.token.size() - block_size};
    std::size_t n = cipher_->update({shared_token_.data(), shared_token_.size()}, out);
    n += cipher_->do_final(out.subspan(n));
    // Lets a token length pass only if it is a whole number of blocks. With 16-byte AES blocks, 32
    // token bytes have 64 bytes of room and 48 of output, which leaves 16; 20 token bytes have 52
    // of room and 32 of output, and the 20 left raise the error.
    if (out.size() - n > block_size) {
        ivra::log_info_always(class_name, L"Internal error.");
        throw ivra::IvraStdException(std::wstring(class_name), L"Internal error.", 0);
    }
    proof.token.resize(block_size + n);
    return proof;
}

// Reverses query_mac: the first block of the token is the IV, the rest is decrypted, and the MAC
// is computed again over the result and compared with the given one. Wrong sizes raise
// IvraIllegalArgumentException; a failed decryption or comparison goes to mac_invalid.
void KyvpSessionSecondaryChannelAuthenticationHandler::validate_mac(std::uint16_t channel_no, ivra::ByteView token,
                                                                    ivra::ByteView mac) {
    std::lock_guard lock(mutex_);
    if (!ready_) {
        ivra::log_info(class_name, L"Skipping validation of MAC for connecting secondary channels.");
        mac_invalid();
    }
    if (token.size() < block_size || mac.size() != mac_length) {
        throw ivra::IvraIllegalArgumentException(std::wstring(class_name), L"The token or the MAC is malformed.");
    }
    ivra::SecureBytes plain(token.size(), 0);
    std::size_t n = 0;
    try {
        cipher_->init(ivra::CipherMode::decrypt, *key_, token.first(block_size));
        ivra::MutableByteView out{plain.data(), plain.size()};
        n = cipher_->update(token.subspan(block_size), out);
        n += cipher_->do_final(out.subspan(n));
    } catch (const ivra::IvraSecurityException&) {
        mac_invalid();  // a token enciphered with another key does not even unpad
    }
    // Takes just the n bytes without the padding, as query_mac computes its MAC over the unpadded
    // token.
    const ivra::Bytes expected = compute_mac(channel_no, {plain.data(), n});
    if (expected.size() != mac.size() || !std::equal(expected.begin(), expected.end(), mac.begin())) mac_invalid();
}

// ---- channel ----------------------------------------------------------------------------------------------------

KyvpSessionSecondaryChannel::KyvpSessionSecondaryChannel(KyvpSecondaryChannelOption option, KyvpStageSession& session,
                                                         std::uint16_t channel_no, bool server_role,
                                                         KyvpSessionSecondaryChannelCluster& cluster)
    : KyvpSessionChannel(channel_no, session, &cluster.channel_handler(), server_role),
      option_(std::move(option)),
      cluster_(cluster) {}

// The thread runs run() on this object, so it is torn down before the members it uses are
// destroyed.
KyvpSessionSecondaryChannel::~KyvpSessionSecondaryChannel() {
    thread_.teardown();
}

void KyvpSessionSecondaryChannel::start_thread() {
    try {
        thread_.start(this, L"_kyv::proto::KyvpSessionSecondaryChannel_thread");
    } catch (const ivra::IvraException& e) {
        ivra::log_info(class_name, L"%ls", e.message());
        throw;
    }
}

void KyvpSessionSecondaryChannel::stop_thread() {
    thread_.stop();
    thread_.join();
}

// Lets no exception out of the thread's body, where no caller could take it. start_over_ is set
// after success and failure alike, which ends a wait_for_started.
void KyvpSessionSecondaryChannel::run() {
    try {
        start_sch();
    } catch (const ivra::IvraException& e) {
        ivra::log_info(class_name, L"CH[%u] : %ls", unsigned{channel_no_}, e.message());
    } catch (const std::exception& e) {
        ivra::log_info_always(class_name, L"Unexpected std::exception was caught.%hs", e.what());
    } catch (...) {
        ivra::log_info_always(class_name, L"Unexpected something as exception was caught.");
    }
    start_over_ = true;
}

// Waiting for the idle state keeps a start from running beside a bind or a shutdown of the same
// channel. While busy_ is starting, mutex_ is free, so shutdown_sch can set taken_ and return at
// once; this method therefore looks at taken_ before the start, after connect and after negotiate,
// and clears up itself.
void KyvpSessionSecondaryChannel::start_sch() {
    {
        std::unique_lock lock(mutex_);
        busy_changed_.wait(lock, [&] { return busy_ == Busy::idle; });
        if (taken_) {
            ivra::log_debug(class_name, L"start skipped [cannot_acquired] (CH[%u]).", unsigned{channel_no_});
            start_over_ = true;
            return;
        }
        busy_ = Busy::starting;
    }
    // Needed on each way out after busy_ is set, or the threads waiting on busy_changed_ would not
    // go on.
    const auto idle = [&] {
        {
            std::lock_guard lock(mutex_);
            busy_ = Busy::idle;
        }
        busy_changed_.notify_all();
    };
    ivra::log_investigation(class_name, L"CH[%u] : start ...", unsigned{channel_no_});
    const auto is_taken = [&] {
        std::lock_guard lock(mutex_);
        return taken_;
    };
    try {
        connect();
        // The session may have ended while the connection was made: it is given up unused.
        if (is_taken()) {
            release_endpoint();
        } else {
            negotiate();
            // By now negotiate has started the channel through setup_and_start, so it needs the
            // full shutdown that shutdown_sch left to this method.
            if (is_taken()) shutdown(true);
        }
    } catch (...) {
        idle();
        start_over_ = true;
        throw;
    }
    idle();
    start_over_ = true;
    ivra::log_investigation(class_name, L"CH[%u] : negotiated.", unsigned{channel_no_});
}

// For the connecting role, with no end point yet. A failed or null connection is reported by
// on_connect_failed; if on_connected throws, the new connection is closed and dropped again.
void KyvpSessionSecondaryChannel::connect() {
    if (server_role_ || endpoint_ != nullptr) {
        throw ivra::IvraIllegalStateException(std::wstring(class_name), L"The channel cannot connect.");
    }
    const std::wstring host = option_.host.empty() ? cluster_.server_host : option_.host;
    // A connect that would retry without end keeps the session's end waiting: without a transport time-out it
    // gives up after connect_timeout_sec.
    std::uint32_t timeout = cluster_.get_transport_timeout();
    if (timeout == 0) timeout = connect_timeout_sec;
    KyvpSessionChannelHandler& h = require_handler();
    std::unique_ptr<KyvtTxCtrlEndPoint> endpoint;
    try {
        endpoint = cluster_.connector ? cluster_.connector(option_, host, timeout)
                                      : connect_secondary_default(option_, host, timeout);
        if (!endpoint) throw ivra::IvraIllegalStateException(std::wstring(class_name), L"No connection was made.");
    } catch (...) {
        h.on_connect_failed(*this);
        throw;
    }
    // Refers to the object, not to the pointer, so it stays valid when the unique_ptr is moved
    // into the member.
    const KyvtTxCtrlEndPoint& made = *endpoint;
    endpoint_ = endpoint.get();
    owned_endpoint_ = std::move(endpoint);
    try {
        h.on_connected(*this, made.get_tcp_socket(), made.get_zulk_socket(), made.get_websocket_socket());
    } catch (...) {
        release_endpoint();
        throw;
    }
}

// Drops the connection after a failed or abandoned start. The filter stages were created on the
// end point and go before it, and an IvraException in closing is ignored, since the object is
// given up anyway. Threads that work on the stages must have ended before this call.
void KyvpSessionSecondaryChannel::release_endpoint() {
    if (owned_endpoint_) {
        try {
            owned_endpoint_->close();
        } catch (const ivra::IvraException&) {
        }
    }
    sender_.reset();
    receiver_.reset();
    encrypter_.reset();
    decrypter_.reset();
    compressor_.reset();
    decompressor_.reset();
    endpoint_ = nullptr;
    owned_endpoint_.reset();
    negotiated_ = false;
}

// Names the session to join by its identifier, which must fit in 128 bytes, and adds the proof if
// the authentication handler is set up. Without a proof the channel number is left out too.
void KyvpSessionSecondaryChannel::send_hello_msg() {
    const ivra::ByteView id = cluster_.identifier().bytes();
    if (id.size() > 128) {
        throw ivra::IvraInsufficientBufferException(std::wstring(class_name), L"The session identifier is too long.",
                                                    id.size());
    }
    msg::KyvpHelloMessage hello;
    hello.app_type = 1;
    hello.encodings.code_pages.push_back(65001);
    SecondaryChannelRequestBody body;
    // The identifier goes in a 128-byte field, zero beyond its bytes; its size code names its own length.
    body.session_id.assign(id.begin(), id.end());
    const KyvpSessionSecondaryChannelAuthenticationHandler::Proof proof = cluster_.auth().query_mac(channel_no_);
    ivra::log_debug(class_name, L"send_hello_msg mac (encrypted=%llu[%02x], mac=%llu[%02x]).",
                    static_cast<unsigned long long>(proof.token.size()),
                    proof.token.empty() ? 0u : unsigned{proof.token[0]},
                    static_cast<unsigned long long>(proof.mac.size()), proof.mac.empty() ? 0u : unsigned{proof.mac[0]});
    if (!proof.token.empty() && !proof.mac.empty()) {
        body.channel = channel_no_;
        body.set_token(proof.token);
        body.set_mac(proof.mac);
    }
    hello.bodies.push_back(std::move(body));
    auto m = std::make_shared<KyvpMessage>(KyvpMessage::create(std::move(hello), true));
    m->prepare();
    endpoint_->send_hello(m);
}

// Takes over the primary's settings, waits for the server's welcome, sends the hello and reads
// until a response arrives. It ends with setup_and_start, so a normal return means that the
// channel is started. An IvraException up to the response is reported to the channel handler
// before the end point is released and the exception goes on.
void KyvpSessionSecondaryChannel::negotiate() {
    if (endpoint_ == nullptr) throw ivra::IvraIllegalStateException(std::wstring(class_name), L"No transport.");
    KyvpSessionChannelHandler& h = require_handler();
    try {
        // The connection takes the primary's time-out, bandwidth limits and statistics recording.
        set_transport_timeout(cluster_.get_transport_timeout());
        if (const KyvpSessionChannel* primary = cluster_.primary_channel()) {
            if (const auto& b = primary->bandwidth_settings()) {
                setup_bwmgt(b->conn_send, b->conn_recv, b->session_send, b->session_recv, b->load_management,
                            b->disable);
            }
            if (const KyvuStatisticsRecorderParameters* r = primary->recording_parameters()) {
                start_recording(primary->recording_interval(), *r);
            }
        }
        KyvpEndPointPort port(*endpoint_, false);
        bool end_of_stream = false;
        // The welcome comes before the hello; a null here is taken as the server turning the
        // connection away, hence server_busy.
        Msg welcome = port.receive_opening(0x81, end_of_stream);
        if (!welcome) {
            throw KyvpException(std::wstring(class_name),
                                L"No welcome message from the server was received. The server might refuse your "
                                L"request to connect subject to its admission control or access control list.",
                                Reason::server_busy);
        }
        send_hello_msg();
        Msg response;
        while (!response) {
            // Messages of another kind are passed over, and a null without end_of_stream is no
            // error: the loop asks again.
            Msg m = port.receive(end_of_stream);
            if (m && m->kind() == msg::kind::response) {
                response = m;
            } else if (!m && end_of_stream) {
                throw KyvtIOException(std::wstring(class_name), L"The transport was closed while negotiating.");
            }
        }
        // A refusal carries its reason in an Abort body: the channel fails before it joins the bond.
        if (const std::optional<std::uint16_t> reason = response->get_abort_reason(); reason && (*reason & 0x8000)) {
            // Reached only with bit 0x8000 set in the reason: 0xBFFB counts as a refusal, 0x0005
            // would let the negotiation go on.
            throw KyvpException(std::wstring(class_name), L"The server refused the secondary channel.",
                                Reason{*reason});
        }
        negotiated_ = true;
    } catch (const ivra::IvraException& e) {
        h.on_negotiate_failed(*this, e);
        release_endpoint();
        throw;
    } catch (...) {
        release_endpoint();
        throw;
    }
    try {
        h.on_negotiated(*this);
    } catch (...) {
        release_endpoint();
        throw;
    }
    setup_and_start();
}

// The common last part for both roles, after negotiate or setup_bound_transport has set
// negotiated_. An IvraException in setup and one in start are reported to different handler calls,
// and both release the end point before the exception goes on.
void KyvpSessionSecondaryChannel::setup_and_start() {
    KyvpSessionChannelHandler& h = require_handler();
    try {
        setup();
        h.on_setup(*this);
    } catch (const ivra::IvraException& e) {
        h.on_setup_failed(*this, e);
        release_endpoint();
        throw;
    }
    try {
        start();
    } catch (const ivra::IvraException& e) {
        h.on_start_failed(*this, e);
        // start may already have set threads going; they are stopped and joined first, because
        // release_endpoint destroys the stages.
        abort_threads();
        join_threads();
        release_endpoint();
        throw;
    }
    if (cluster_.content_off_primary) {
        if (auto* primary = dynamic_cast<KyvpSessionPrimaryChannel*>(cluster_.primary_channel())) {
            primary->disable_content_sending();
        }
    }
    // Set only now, when the chains are built and start has returned: record_statistics and
    // shutdown_sch take it as the sign that they may use the channel.
    started_ = true;
    h.on_started(*this);
}

// Builds one chain for each direction: sender, encrypter, compressor and receiver, decrypter,
// decompressor. Encryption and compression stages are made only if the settings ask for them, and
// the settings come from the session, so the channel does not agree on its own.
void KyvpSessionSecondaryChannel::setup() {
    if (endpoint_ == nullptr) throw ivra::IvraIllegalStateException(std::wstring(class_name), L"No transport.");
    sender_ = KyvpFilterStage::create(StageRole::sender, *endpoint_, session_, this);
    receiver_ = KyvpFilterStage::create(StageRole::receiver, *endpoint_, session_, this);
    const KyvpChannelSettings s = session_.channel_settings();
    apply_congestion_mode(s, class_name);
    // Cipher values 0 and 1 make no encryption stages, nor does another value with both flags off.
    // Otherwise an empty session key is an error, so the channel does not go on unencrypted.
    if (s.cipher != 0 && s.cipher != 1 && (s.header_encryption || s.content_encryption)) {
        ivra::SecureBytes key = session_.shared_key();
        if (key.empty()) throw KyvpException(std::wstring(class_name), L"No session key.", Reason::none);
        try {
            encrypter_ = sender_->create_encrypter(s.header_encryption, s.content_encryption, s.cipher, key,
                                                   s.digest_alg, s.integrity_check_disabled);
            decrypter_ = receiver_->create_decrypter(s.header_encryption, s.content_encryption, s.cipher, key,
                                                     s.digest_alg, s.integrity_check_disabled);
        } catch (const ivra::IvraSecurityException& e) {
            throw KyvpException(std::wstring(class_name), e);
        }
    }
    if (s.compress_alg == 0x80) {
        if (!s.header_compression && !s.content_compression) {
            static constexpr wchar_t text[] =
                L"Compression request will be ignored since neither header compression nor content compression are "
                L"specified.";
            KyvTerminalLogger::print(false, L"%ls", std::wstring(text));
            ivra::log_info(class_name, text);
        } else {
            // Each compression stage is made from the encryption stage if there is one, else from
            // the plain stage, so both directions stack alike.
            KyvpFilterStage& out = encrypter_ ? *encrypter_ : *sender_;
            KyvpFilterStage& in = decrypter_ ? *decrypter_ : *receiver_;
            compressor_ = out.create_compressor(s.header_compression, s.content_compression, s.compress_level);
            decompressor_ = in.create_decompressor(s.header_compression, s.content_compression);
        }
    }
    // Last, so that the bond gets the channel with its chains complete, and a setup that throws
    // earlier leaves the bond unchanged.
    cluster_.bonding().add_channel(*this);
    ivra::log_debug(class_name, L"setup done (ch=%u, %p, %p, %p, %p, %p, %p).", unsigned{channel_no_},
                    static_cast<void*>(sender_.get()), static_cast<void*>(receiver_.get()),
                    static_cast<void*>(encrypter_.get()), static_cast<void*>(decrypter_.get()),
                    static_cast<void*>(compressor_.get()), static_cast<void*>(decompressor_.get()));
}

// Polls, because the flags it waits for are set without a notification. `done` is asked first, so
// a time-out of 0 succeeds if the condition already holds and otherwise throws after one step of
// 16 ms. `text` is a log format that takes the channel number as its one %u.
void KyvpSessionSecondaryChannel::wait_until(const std::function<bool()>& done, std::uint32_t timeout_sec,
                                             std::wstring_view text) {
    const auto start = std::chrono::steady_clock::now();
    while (!done()) {
        std::this_thread::sleep_for(slice);
        if (std::chrono::steady_clock::now() - start >= std::chrono::seconds(timeout_sec)) {
            ivra::log_info(class_name, text, unsigned{channel_no_});
            throw KyvpException(std::wstring(class_name), L"A secondary channel did not come up in time.",
                                Reason{reason_start_timeout});
        }
    }
}

// A return means that the attempt is over, not that it succeeded: start_over_ is set after a
// failure too.
void KyvpSessionSecondaryChannel::wait_for_started(std::uint32_t timeout_sec) {
    // A failed start leaves nothing more to wait for.
    wait_until([&] { return started_.load() || start_over_.load(); }, timeout_sec,
               L"A transport timeout met in waiting for a secondary channel to start (CH=%u).");
}

// bound_ comes from bind_transport, started_ from the later setup_bound_transport. start_over_ is
// not looked at, so a bound channel whose setup fails is waited for until the time-out.
void KyvpSessionSecondaryChannel::wait_for_bound(std::uint32_t timeout_sec) {
    wait_until([&] { return bound_.load() && started_.load(); }, timeout_sec,
               L"A transport timeout met in waiting for a secondary channel to bind (CH=%u).");
}

void KyvpSessionSecondaryChannel::unbind_transport() {
    ivra::log_debug(class_name, L"unbind_transport skipped [no_use_process_sep].");
}

// Offers an accepted connection to this channel. False means that it is not taken here and the
// cluster may try the next channel; an exception, as for a wrong MAC, ends the cluster's search.
// The end point stays the caller's unless the bind succeeds. `unacquired` tells a channel already
// shut down from one that does not fit.
bool KyvpSessionSecondaryChannel::bind_transport(std::unique_ptr<KyvtEndPoint>& endpoint, std::uint16_t port,
                                                 std::uint16_t channel_no, ivra::ByteView token, ivra::ByteView mac,
                                                 bool& unacquired) {
    unacquired = false;
    if (!endpoint) throw ivra::IvraNullPointerException(std::wstring(class_name));
    if (token.empty() || mac.empty()) throw ivra::IvraIllegalArgumentException(std::wstring(class_name));
    if (!server_role_) throw ivra::IvraIllegalStateException(std::wstring(class_name), L"Not a server channel.");
    {
        std::unique_lock lock(mutex_);
        busy_changed_.wait(lock, [&] { return busy_ == Busy::idle; });
        if (taken_) {
            unacquired = true;
            ivra::log_debug(class_name, L"bind_transport skipped [cannot_acquired] (CH[%u]).", unsigned{channel_no_});
            return false;
        }
        // A channel_no of 0 accepts any number, so the port decides. For channel_no 2, channel 1
        // returns false here, and channel 2 goes on if it is unbound and has the port.
        if (bound_ || endpoint_ != nullptr || port != option_.port || (channel_no != 0 && channel_no != channel_no_))
            return false;
        // Marks the channel so that mutex_ can be free during the MAC check and the handler calls;
        // shutdown_sch waits until the state is idle again.
        busy_ = Busy::binding;
    }
    const auto idle = [&] {
        {
            std::lock_guard lock(mutex_);
            busy_ = Busy::idle;
        }
        busy_changed_.notify_all();
    };
    try {
        ivra::log_debug(class_name, L"bind_transport validation_mac_for_new_sch (ch=%u) ...", unsigned{channel_no_});
        // Checked with the channel's own number, because the argument may be 0, and before the
        // handler is asked anything.
        cluster_.auth().validate_mac(channel_no_, token, mac);
        KyvpSessionChannelHandler& h = require_handler();
        h.on_transport_bind_validated(*this);
        ivra::log_debug(class_name, L"bind_transport check_ability_to_bind (ch=%u) ...", unsigned{channel_no_});
        if (!h.can_bind_transport(*this, option_)) {
            idle();
            return false;
        }
        ivra::log_debug(class_name, L"bind_transport ok (ch=%u).", unsigned{channel_no_});
        owned_endpoint_ = std::move(endpoint);
        endpoint_ = owned_endpoint_.get();
        try {
            h.on_transport_bound(*this, option_);
        } catch (...) {
            endpoint = std::move(owned_endpoint_);  // the connection goes back to its caller
            endpoint_ = nullptr;
            throw;
        }
        ivra::log_debug(class_name, L"bind_transport sch_bound (ch=%u).", unsigned{channel_no_});
    } catch (...) {
        idle();
        throw;
    }
    // Set before idle(), so that a second bind waiting for the idle state finds the channel bound
    // and returns false.
    bound_ = true;
    idle();
    return true;
}

// The second step after bind_transport. False means another channel number; a channel that
// matches, also by 0, but has no connection bound raises an exception.
bool KyvpSessionSecondaryChannel::setup_bound_transport(std::uint16_t channel_no) {
    if (channel_no != 0 && channel_no != channel_no_) return false;
    if (!server_role_ || !bound_) {
        throw ivra::IvraIllegalStateException(std::wstring(class_name), L"The channel is not bound.");
    }
    ivra::log_debug(class_name, L"setup_bound_transport (ch=%u) ...", unsigned{channel_no_});
    if (auto* network = dynamic_cast<KyvtTxCtrlEndPoint*>(endpoint_)) network->set_close_on_destroy();
    require_handler().on_transport_timeout_set(*this, endpoint_->get_timeout());
    // The accepting role does not run negotiate, which sets this flag for the connecting one.
    negotiated_ = true;
    setup_and_start();
    ivra::log_debug(class_name, L"setup_bound_transport sch_setup (ch=%u).", unsigned{channel_no_});
    return true;
}

// Setting taken_ makes later starts and binds of this channel give up. A start in progress is not
// waited for, but a bind in progress is, so that its connection is in a settled state here.
void KyvpSessionSecondaryChannel::shutdown_sch() {
    {
        std::unique_lock lock(mutex_);
        taken_ = true;
        // A channel that is still connecting ends itself once it sees it was taken.
        if (busy_ == Busy::starting) return;
        busy_changed_.wait(lock, [&] { return busy_ == Busy::idle; });
        busy_ = Busy::shutting_down;
    }
    ivra::log_investigation(class_name, L"CH[%u] : shutdown ...", unsigned{channel_no_});
    if (started_.load()) {
        try {
            shutdown(true);
        } catch (const ivra::IvraException& e) {
            // Logged and not passed on, so that stop_all reaches the remaining channels.
            ivra::log_debug(class_name, L"%hs", e.what());
        }
    } else {
        ivra::log_debug(class_name, L"shutdown skipped [not_established] (CH[%u], %p).", unsigned{channel_no_},
                        static_cast<void*>(this));
    }
    {
        std::lock_guard lock(mutex_);
        busy_ = Busy::idle;
    }
    busy_changed_.notify_all();
    ivra::log_investigation(class_name, L"CH[%u] : shutdown.", unsigned{channel_no_});
}

// The thread is joined first, because a start still running on it can yet change started_. A
// channel that is not started is just marked finished, and a call on a finished one returns at
// once.
void KyvpSessionSecondaryChannel::join_sch() {
    thread_.join();
    if (is_finished()) return;  // joined before
    if (started_.load()) {
        join();
    } else {
        set_finished();
    }
}

// ---- cluster ----------------------------------------------------------------------------------------------------

namespace {

// The serving sessions of this process by identifier, for the secondary connections that name them. A binding
// holds only its own cluster's hold, so a slow bind keeps no other session from registering or ending.
struct Registry {
    std::mutex mutex;  // guards clusters
    std::map<ivra::Bytes, std::shared_ptr<KyvpSessionSecondaryChannelCluster::Hold>> clusters;
};
Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

KyvpSessionSecondaryChannelCluster::KyvpSessionSecondaryChannelCluster(ivra::ByteView identifier, bool server_role,
                                                                       KyvpStageSession& session,
                                                                       KyvpSessionChannelHandler& channel_handler,
                                                                       KyvpSessionChannelBondingFilter& bonding,
                                                                       std::uint32_t start_interval_ms)
    : identifier_(KyvpSessionIdentifier::create(identifier)),
      server_role_(server_role),
      session_(session),
      channel_handler_(channel_handler),
      bonding_(bonding),
      start_interval_ms_(start_interval_ms) {}

// The registry entry goes first, so that no new lookup finds this cluster. The threads are stopped
// before the channels are destroyed, since they use the cluster through cluster_.
KyvpSessionSecondaryChannelCluster::~KyvpSessionSecondaryChannelCluster() {
    unregister_for_binding();
    for (auto& c : channels_) c->stop_thread();
}

// Erasing the entry stops new lookups; the hold's mutex then waits for a binding that had already
// found it, and the null pointer turns away a later one. Called from within a with_registered
// callback for this cluster, it would lock that mutex twice on one thread. hold_ stays set, so a
// later register_for_binding does nothing.
void KyvpSessionSecondaryChannelCluster::unregister_for_binding() {
    if (!hold_) return;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        const ivra::ByteView id = identifier_->bytes();
        r.clusters.erase(ivra::Bytes(id.begin(), id.end()));
    }
    std::lock_guard lock(hold_->mutex);
    hold_->cluster = nullptr;
}

// Numbers run from 1, taken from the size before the insertion: with two channels present the next
// is 3. The list holds pointers, so the returned reference stays valid when it grows.
KyvpSessionSecondaryChannel& KyvpSessionSecondaryChannelCluster::add_channel(KyvpSecondaryChannelOption option) {
    if (fixed_ || channels_.size() >= max_channels) {
        throw ivra::IvraIllegalStateException(std::wstring(class_name), L"No channel can be added to the cluster.");
    }
    const auto number = static_cast<std::uint16_t>(channels_.size() + 1);
    channels_.push_back(
        std::make_unique<KyvpSessionSecondaryChannel>(std::move(option), session_, number, server_role_, *this));
    return *channels_.back();
}

// From here on add_channel refuses, so the list that bind and setup_bound walk no longer grows.
void KyvpSessionSecondaryChannelCluster::fix() {
    fixed_ = true;
    ivra::log_debug(class_name, L"fix_sch done.");
}

std::uint32_t KyvpSessionSecondaryChannelCluster::get_transport_timeout() const {
    KyvtEndPoint* primary = session_.primary_endpoint();
    return primary != nullptr ? primary->get_timeout() : 0;
}

// A limit of 1 or more starts at most limit - 1 channels, a smaller one starts all: with five
// channels, 4 starts three, 1 none and 0 five. In synchronous mode a channel that fails with an
// IvraException is logged and the next one tried. The result counts attempts, not running
// channels.
std::size_t KyvpSessionSecondaryChannelCluster::start_all_sch(bool synchronous, std::int32_t limit) {
    const std::size_t count =
        limit < 1 ? channels_.size() : std::min<std::size_t>(channels_.size(), static_cast<std::size_t>(limit - 1));
    ivra::log_debug(class_name, L"start_all_sch %d, max=%u, interval=%u msec ...", synchronous ? 1 : 0,
                    static_cast<unsigned>(count), start_interval_ms_);
    std::size_t n = 0;
    for (; n < count; ++n) {
        if (synchronous) {
            try {
                channels_[n]->start_sch();
            } catch (const ivra::IvraException& e) {
                ivra::log_info(class_name, L"%ls", e.message());
            }
        } else {
            channels_[n]->start_thread();
            // Spaces the starts without a wait after the last: three channels at 100 ms take two
            // pauses.
            if (start_interval_ms_ > 0 && n + 1 < count)
                std::this_thread::sleep_for(std::chrono::milliseconds(start_interval_ms_));
        }
    }
    started_count_ = n;
    ivra::log_debug(class_name, L"start_all_sch done (%d, start=%u).", synchronous ? 1 : 0, static_cast<unsigned>(n));
    return n;
}

// The time-out is counted anew for each channel in turn, so three channels with 10 s can take up
// to about 30 s; the first one that exceeds it throws.
void KyvpSessionSecondaryChannelCluster::wait_for_all_started(std::uint32_t timeout_sec) {
    ivra::log_debug(class_name, L"wait_for_all_sch_started max=%u ...", static_cast<unsigned>(started_count_));
    for (std::size_t i = 0; i < started_count_; ++i) channels_[i]->wait_for_started(timeout_sec);
    ivra::log_debug(class_name, L"wait_for_all_sch done (wait=%u).", static_cast<unsigned>(started_count_));
}

void KyvpSessionSecondaryChannelCluster::wait_for_all_bound(std::uint32_t timeout_sec) {
    for (auto& c : channels_) c->wait_for_bound(timeout_sec);
}

// `wait` is read as well as written, so the caller must give it a starting bound: with 500 ms
// given and channels due in 300 and 800 ms it ends at 300 ms.
bool KyvpSessionSecondaryChannelCluster::record_statistics(std::chrono::microseconds* wait, bool forced) {
    if (wait == nullptr) throw ivra::IvraNullPointerException(std::wstring(class_name));
    bool any = false;
    for (auto& c : channels_) {
        if (!c->is_started()) continue;  // its end point is set by the thread that started it
        std::chrono::microseconds next{0};
        // The call stands left of ||, so that it runs for each started channel even when an
        // earlier one has recorded.
        any = c->record_if_due(&next, forced) || any;
        *wait = std::min(*wait, next);
    }
    return any;
}

// Unregistering first keeps new bindings from coming in through the registry while the channels
// are shut down.
void KyvpSessionSecondaryChannelCluster::stop_all() {
    unregister_for_binding();
    for (auto& c : channels_) c->shutdown_sch();
}

void KyvpSessionSecondaryChannelCluster::join_all() {
    for (auto& c : channels_) c->join_sch();
}

// Channels are asked in order and the first that takes the connection is returned. `endpoint` is
// emptied only then; after an exception the caller still owns the connection.
KyvpSessionSecondaryChannel& KyvpSessionSecondaryChannelCluster::bind(std::unique_ptr<KyvtEndPoint>& endpoint,
                                                                      std::uint16_t port, std::uint16_t channel_no,
                                                                      ivra::ByteView token, ivra::ByteView mac) {
    if (!fixed_) throw ivra::IvraIllegalStateException(std::wstring(class_name), L"The cluster is not fixed.");
    std::uint8_t code = 0;
    for (auto& c : channels_) {
        bool unacquired = false;
        if (c->bind_transport(endpoint, port, channel_no, token, mac, unacquired)) return *c;
        code = unacquired ? 1 : 0;
    }
    throw KyvpSecondaryChannelBindException(std::wstring(class_name), code);
}

// Needs a bind before it. With 0 the first channel of the list is asked, which throws if it is not
// bound.
std::uint16_t KyvpSessionSecondaryChannelCluster::setup_bound(std::uint16_t channel_no) {
    if (!fixed_) throw ivra::IvraIllegalStateException(std::wstring(class_name), L"The cluster is not fixed.");
    for (auto& c : channels_) {
        if (c->setup_bound_transport(channel_no)) return c->get_channel_no();
    }
    throw KyvpSecondaryChannelBindException(std::wstring(class_name), 0);
}

void KyvpSessionSecondaryChannelCluster::mark_all_started() {
    started_usec_ =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    all_started_ = true;
}

// The pointer is filled in before the entry is published, so a lookup does not meet an empty hold.
// An entry with the same identifier is replaced.
void KyvpSessionSecondaryChannelCluster::register_for_binding() {
    if (hold_) return;
    hold_ = std::make_shared<Hold>();
    hold_->cluster = this;
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    const ivra::ByteView id = identifier_->bytes();
    r.clusters[ivra::Bytes(id.begin(), id.end())] = hold_;
}

// The registry lock covers the lookup only. The copied shared_ptr keeps the hold alive if the
// cluster unregisters meanwhile, and the hold's mutex then decides: either `use` runs to its end
// before the cluster can finish unregistering, or the pointer is null and the answer is false, as
// for an unknown identifier.
bool KyvpSessionSecondaryChannelCluster::with_registered(
    ivra::ByteView identifier, const std::function<void(KyvpSessionSecondaryChannelCluster&)>& use) {
    std::shared_ptr<Hold> hold;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        auto it = r.clusters.find(ivra::Bytes(identifier.begin(), identifier.end()));
        if (it == r.clusters.end()) return false;
        hold = it->second;
    }
    std::lock_guard lock(hold->mutex);
    if (hold->cluster == nullptr) return false;
    use(*hold->cluster);
    return true;
}

}  // namespace kyv::proto
