/*
 * Turns the command line into a server on the loopback interface and runs every accepted
 * connection through serve() on a detached thread. parse_options() gathers the settings, the
 * constructor makes the keys and the table of remote operations, and run() binds the listeners,
 * completes the list of offered channels and then starts the accept loops. Each loop wraps its
 * connection in a transport for serve(), which stacks port, login, request capture and transfer,
 * negotiates, and picks what to run by application type. Session threads share the server object:
 * the session counter and the cut flag are atomic, and output_ guards standard output.
 */
#include "test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "base/exception.h"
#include "confined_root.h"
#include "operation_services.h"
#include "ops/framework/server/serving_driver.h"
#include "platform/socket.h"
#include "proto/session/client_session.h"
#include "proto/session/secondary_channel.h"
#include "proto/session/session_properties.h"
#include "runtime/log.h"
#include "runtime/security/certificate.h"
#include "runtime/security/text_credential.h"
#include "runtime/text.h"
#include "transfer_service.h"
#include "transport/tcp_util.h"
#include "transport/ws_util.h"
#include "transport/zulk_util.h"
#include "zulk/ws_api.h"
#include "zulk/zulk_api.h"

namespace kyv::test_server {

using namespace kyv::proto;

namespace {

// The constructor uses this for both the host key and the exchange key. The raw key is not freed
// here after adopt(), and the null check comes first so that a failed generation ends in an
// exception instead of an empty key.
std::shared_ptr<const ivra::IvraPrivateKey> fresh_rsa(unsigned bits) {
    EVP_PKEY* key = EVP_RSA_gen(bits);
    if (!key) throw std::runtime_error("no RSA key could be made");
    return ivra::IvraPrivateKey::adopt(key);
}

// Binary mode keeps the bytes as they are on disk. An empty file gives an empty string, while one
// that cannot be opened raises the same exception type as a bad option, so parse_options() reports
// both alike.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::invalid_argument("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The view borrows the bytes of `text`, which must outlive it. Where parse_options() passes a
// temporary, that string lives until the call that reads the view has returned.
ivra::ByteView bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Empty pieces are kept: "pka,encrypted" gives two entries, "a," gives "a" and an empty one, and
// an empty text gives one empty entry. The loop test is <= so that a comma at the very end still
// yields its last piece.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = text.find(',', start);
        // Without a further comma, `comma` is npos and the length is far too large; substr() cuts
        // it at the end of the text, which gives the last piece.
        out.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

// The negotiation port that reports the sequence number of every secure message it reads.
// A server of bonded sessions lets every connection whose proof holds bind to its channel.
class ServingChannelHandler final : public KyvpSessionChannelDefaultHandler {
  public:
    // Agrees whatever the channel or option. serve() leaves this handler out under
    // --refuse-secondaries, and the default one then decides.
    bool can_bind_transport(KyvpSessionChannel&, const KyvpSecondaryChannelOption&) override { return true; }
};

// Forwards each call to the wrapped port and looks at what is read on the way through. Both
// receive calls must go through seen(), or messages read by one of them would be missing from the
// report. The port is held by reference and has to outlive this object, so serve() declares it
// first.
class ReportingPort final : public KyvpNegotiationPort {
  public:
    ReportingPort(KyvpNegotiationPort& inner, std::function<void(const std::string&)> report)
        : inner_(inner), report_(std::move(report)) {}
    bool is_loopback() const noexcept override { return inner_.is_loopback(); }
    bool is_protected_transport() const noexcept override { return inner_.is_protected_transport(); }
    void send(const Msg& m) override { inner_.send(m); }
    Msg receive(bool& end) override { return seen(inner_.receive(end)); }
    Msg receive_opening(std::uint8_t type, bool& end) override { return seen(inner_.receive_opening(type, end)); }
    void set_signal_handling(bool on) override { inner_.set_signal_handling(on); }
    BindingKind binding_kind() const override { return inner_.binding_kind(); }
    std::uint16_t binding_port() const override { return inner_.binding_port(); }

  private:
    // An empty message, one of another kind or one without a body encoding passes unreported. The
    // message is handed on unchanged, and its report line comes before the session acts on it.
    Msg seen(Msg m) {
        if (m && m->kind() == msg::kind::secure && m->header.body_encoding) {
            report_("received secure inner=" + std::to_string(m->header.body_encoding->inner_kind) +
                    " counter=" + std::to_string(m->header.body_encoding->counter));
        }
        return m;
    }
    KyvpNegotiationPort& inner_;
    std::function<void(const std::string&)> report_;
};

// The log of a server started with --log-level: every entry on standard error, so the report on standard output
// stays as the tests read it.
class ErrorStreamSink final : public ivra::LogSink {
  public:
    void write(ivra::LogLevel, std::wstring_view text) override {
        const std::string line = ivra::text::to_utf8(std::wstring(text));
        std::fprintf(stderr, "%s\n", line.c_str());
    }
};

}  // namespace

// Options may come in any order, so checks that involve several of them wait until the loop is
// done. User, password, challenge and key files are held as plain strings until then and are
// turned into login settings at the end.
Options parse_options(int argc, char** argv) {
    Options o;
    std::string user, password, authorized, certificate, certificate_key;
    std::string challenge = "encrypted";
    bool challenge_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Moves `i` on to the value, so a branch must call it just once. The next argument is
        // taken whatever it looks like, even if it starts with two dashes.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
            return argv[++i];
        };
        if (a == "--root") {
            // The path is made absolute here, before run() changes the current directory, or a
            // relative root would be resolved from the wrong place. Normalizing works on the text
            // alone: "/a/b/../c" becomes "/a/c".
            o.root = ivra::text::from_system(std::filesystem::absolute(value()).lexically_normal().string());
        } else if (a == "--user") {
            user = value();
        } else if (a == "--password") {
            password = value();
        } else if (a == "--transport") {
            o.transport = value();
        } else if (a == "--port") {
            o.port = static_cast<std::uint16_t>(std::stoul(value()));
        } else if (a == "--version") {
            const std::string v = value();
            const auto dot = v.find('.');
            if (dot == std::string::npos) throw std::invalid_argument("--version takes MAJOR.MINOR");
            // Major and minor share one byte, the minor in the low three bits. "7.2" gives 7 << 3
            // | 2 = 58; the shift binds tighter than the or.
            o.login.version =
                static_cast<std::uint8_t>(std::stoul(v.substr(0, dot)) << 3 | std::stoul(v.substr(dot + 1)));
        } else if (a == "--challenge") {
            challenge = value();
            // Records that the challenge was chosen explicitly, since its text alone cannot tell
            // "encrypted" as given from "encrypted" as the default.
            challenge_given = true;
        } else if (a == "--authorized-key") {
            authorized = value();
        } else if (a == "--max-tries") {
            o.login.max_tries = std::stoi(value());
        } else if (a == "--exchange-bits") {
            o.exchange_bits = static_cast<unsigned>(std::stoul(value()));
        } else if (a == "--choose-suite") {
            o.login.force_suite = static_cast<std::uint8_t>(std::stoul(value()));
        } else if (a == "--foreign-signature") {
            o.login.foreign_signature = true;
        } else if (a == "--repeat-bodies") {
            o.login.repeat_bodies = true;
        } else if (a == "--send-keys") {
            o.login.send_keys = true;
        } else if (a == "--virtual-port") {
            o.virtual_port = static_cast<std::uint16_t>(std::stoul(value()));
        } else if (a == "--send-as") {
            o.send_as = value();
            // Checks just that a '=' is there; the text is stored whole and goes to the transfer
            // unsplit.
            if (o.send_as.find('=') == std::string::npos) throw std::invalid_argument("--send-as takes NAME=WIRE");
        } else if (a == "--report-requests") {
            o.report_requests = true;
        } else if (a == "--hostile") {
            const std::string word = value();
            const auto kind = hostility_named(word);
            if (!kind) throw std::invalid_argument("unknown hostile kind " + word);
            o.hostile = *kind;
        } else if (a == "--cut-after") {
            o.cut_after = std::stoull(value());
        } else if (a == "--cut-at-fin") {
            o.cut_at_fin = true;
        } else if (a == "--block-sizes") {
            const std::string text = value();
            std::uint64_t v[4] = {};
            // The casts match %llu, as std::uint64_t may be a different type of the same width.
            // Input such as "1,2,3" fills three values and is refused.
            if (std::sscanf(text.c_str(), "%llu,%llu,%llu,%llu", reinterpret_cast<unsigned long long*>(&v[0]),
                            reinterpret_cast<unsigned long long*>(&v[1]), reinterpret_cast<unsigned long long*>(&v[2]),
                            reinterpret_cast<unsigned long long*>(&v[3])) != 4)
                throw std::invalid_argument("--block-sizes takes four sizes");
            o.block_sizes =
                BlockSizes{.initial_header = v[0], .initial_content = v[1], .max_header = v[2], .max_content = v[3]};
        } else if (a == "--max-read-rate") {
            o.max_read_rate = std::stoll(value());
        } else if (a == "--channels") {
            o.channels = static_cast<unsigned>(std::stoul(value()));
            // The count includes the primary connection, so 1 means no extra channel on the main
            // listener and 0 would make no sense.
            if (o.channels < 1) throw std::invalid_argument("--channels takes 1 or more");
        } else if (a == "--await-secondaries") {
            o.await_secondaries = true;
        } else if (a == "--refuse-secondaries") {
            o.refuse_secondaries = true;
        } else if (a == "--cut-secondary") {
            o.cut_secondary = std::stoull(value());
        } else if (a == "--secondary") {
            // Each use of the option adds one listener, repeats included. The kind is stored
            // before it is checked, which does no harm because the exception abandons the whole
            // result. "wss" is accepted for the primary transport but not here.
            o.secondaries.push_back(value());
            const std::string& k = o.secondaries.back();
            if (k != "tcp" && k != "zulk" && k != "ws") throw std::invalid_argument("unknown transport " + k);
        } else if (a == "--log-level") {
            const ivra::LogLevel level = ivra::parse_log_level(ivra::text::from_utf8(value()));
            // Static because the log keeps being written after this function returns, and
            // set_log_sink() receives just its address. The level takes effect at once, while
            // later options are still being parsed.
            static ErrorStreamSink sink;
            ivra::set_log_sink(&sink);
            ivra::set_application_log_level(level);
        } else if (a == "--stat-log-file") {
            o.stat_log_file = ivra::text::from_utf8(value());
        } else if (a == "--record-file") {
            o.record_file = value();
        } else if (a == "--server-log") {
            o.server_log = value();
        } else if (a == "--certificate") {
            certificate = value();
        } else if (a == "--certificate-key") {
            certificate_key = value();
        } else {
            throw std::invalid_argument("unknown option " + a);
        }
    }
    // A missing password is allowed and stays an empty text.
    if (o.root.empty() || user.empty()) throw std::invalid_argument("--root and --user are required");
    if (o.transport != "tcp" && o.transport != "zulk" && o.transport != "ws" && o.transport != "wss")
        throw std::invalid_argument("unknown transport " + o.transport);
    // Both cuts shut down a socket descriptor, and listen_tcp() is the one listener that hands
    // serve() a descriptor; the others leave it at -1.
    if ((o.cut_after > 0 || o.cut_at_fin) && o.transport != "tcp")
        throw std::invalid_argument("--cut-after and --cut-at-fin need --transport tcp");
    User u{.name = ivra::text::from_utf8(user), .password = ivra::SecretText(ivra::text::from_utf8(password))};
    if (!authorized.empty()) {
        const std::string text = read_file(authorized);
        // The algorithm is found by trial: the first name under which the text yields a public key
        // wins, and the break keeps the same key from being added twice. An IvraException just
        // means that the next name is tried; other exceptions leave the function.
        for (const char* kind : {"RSA", "EC", "Ed25519", "EdDSA"}) {
            try {
                auto spec = ivra::IvraX509EncodedKeySpec::from_text_encoded(text);
                u.authorized_keys.push_back(
                    ivra::IvraKeyFactory::get_instance(ivra::text::from_utf8(kind))->generate_public(spec));
                break;
            } catch (const ivra::IvraException&) {
            }
        }
        if (u.authorized_keys.empty()) throw std::invalid_argument("no public key in " + authorized);
        // An authorized key puts "pka" in front of the default, so the list becomes "pka" then
        // "encrypted". With --challenge encrypted given as well, it stays "encrypted" alone.
        if (!challenge_given) challenge = "pka,encrypted";
    }
    o.login.users.push_back(std::move(u));
    o.login.challenge = split(challenge);
    if (!certificate.empty()) {
        // The chain keeps the order in which the factory returns the certificates, each as its
        // encoded bytes.
        for (const auto& c : ivra::IvraCertificateFactory::get_instance(L"X.509")->generate_certificates(
                 bytes_of(read_file(certificate)))) {
            const auto der = c->get_encoded();
            o.login.certificate_chain.emplace_back(der.begin(), der.end());
        }
        const std::string key = read_file(certificate_key);
        auto spec = ivra::IvraPKCS8EncodedKeySpec::from_text_encoded(key, {});
        // RSA is the one algorithm tried for this key, unlike the authorized key above.
        o.login.certificate_key = ivra::IvraKeyFactory::get_instance(L"RSA")->generate_private(spec);
    }
    return o;
}

// roots_ is built from options_.root, not from the moved-from parameter. This relies on options_
// being declared before roots_ in the class, because members are initialized in declaration order.
TestServer::TestServer(Options options)
    : options_(std::move(options)), roots_(confined_to(ivra::text::to_system(options_.root))) {
    options_.login.host_key = fresh_rsa(2048);
    options_.login.exchange_key = fresh_rsa(options_.exchange_bits);
    if (!options_.stat_log_file.empty()) {
        statistics_ = std::make_unique<KyvuStatisticsRecorderDefaultParameters>(options_.stat_log_file, false, L"");
        statistics_->application.enabled = true;
    }
    // Must follow the block above: the operations receive a raw pointer to the recorder, which is
    // null without --stat-log-file. operations_ is declared after statistics_ and so is destroyed
    // before it.
    operations_ = operation_services(roots_, statistics_.get(), options_.record_file, options_.server_log);
    // Each application type that the server runs is served here once the session is established; the transfer
    // joins the negotiation at the Hello (transfer_service.h).
}

// Session threads call this in parallel; the lock keeps a line and its flush together. The flush
// matters because standard output into a pipe is buffered, and a waiting reader would otherwise
// not see the event in time.
void TestServer::report(unsigned session, const std::string& line) {
    std::lock_guard lock(output_);
    std::printf("session %u %s\n", session, line.c_str());
    std::fflush(stdout);
}

// A failure to enter the root or to bind a listener returns 1 before anything is printed on
// standard output. Otherwise the calling thread goes on to run the primary accept loop.
int TestServer::run() {
    const std::string root = ivra::text::to_system(options_.root);
    if (::chdir(root.c_str()) != 0) {
        std::fprintf(stderr, "kyv-test-server: cannot enter %s\n", root.c_str());
        return 1;
    }
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("USERPROFILE", root.c_str(), 1);
    std::optional<Listener> primary = listen(options_.transport, options_.port);
    if (!primary) return 1;
    // With port 0 the real port is known only after binding. It is stored back because the channel
    // offer and announce() both read it from the options.
    options_.port = primary->port;
    const auto offer = [](const std::string& kind, std::uint16_t port, unsigned channels) {
        KyvpSessionSecondaryChannelServiceProperties s;
        s.channels = static_cast<std::uint16_t>(channels);
        s.port = port;
        s.tcp = kind == "tcp";
        s.zulk = kind == "zulk";
        s.zulk_port = s.zulk ? port : 0;
        s.websocket = kind == "ws";
        s.secure_websocket = kind == "wss";
        return s;
    };
    // A server without extra channels offers nothing. --channels 3 gives one entry with 3
    // channels; --channels 1 with --secondary tcp gives two entries of one channel each, the
    // primary listener first.
    if (options_.channels > 1 || !options_.secondaries.empty()) {
        services_offered_.push_back(offer(options_.transport, options_.port, options_.channels));
    }
    std::vector<Listener> others;
    for (const std::string& kind : options_.secondaries) {
        // Port 0 lets the system pick a free port, which the offer then tells the client.
        std::optional<Listener> l = listen(kind, 0);
        if (!l) return 1;
        services_offered_.push_back(offer(kind, l->port, 1));
        others.push_back(std::move(*l));
    }
    // The loops start once services_offered_ is complete, because sessions copy it without a lock.
    // Each thread gets its own copy of the loop and does not depend on `others`.
    for (Listener& l : others) std::thread(l.loop).detach();
    // The primary listener is already bound, so a client that connects as soon as it reads the
    // port waits in the queue until the loop accepts it.
    announce();
    return primary->loop();
}

// Any other name falls through to TCP; parse_options() has already refused unknown ones.
std::optional<TestServer::Listener> TestServer::listen(const std::string& kind, std::uint16_t port) {
    if (kind == "zulk") return listen_zulk(port);
    if (kind == "ws" || kind == "wss") return listen_websocket(port, kind == "wss");
    return listen_tcp(port);
}

namespace {

// A self-signed certificate for "localhost" and its key, written into `folder` for the TLS listener.
void make_tls_files(const std::string& certificate, const std::string& key) {
    EVP_PKEY* pkey = EVP_RSA_gen(2048);
    X509* c = X509_new();
    // The version field counts from zero, so 2 stands for X.509 version 3.
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), 1);
    // Valid from one hour ago, so that a slightly slow clock does not see it as not yet valid,
    // until 24 hours from now.
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 86400);
    // Points into the certificate, so the entry added below changes the certificate itself and the
    // name is not freed separately.
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    X509_set_issuer_name(c, name);
    X509_set_pubkey(c, pkey);
    // Signing comes last, since the signature covers all the fields set above. Issuer and subject
    // are the same name and the key signs itself, which makes the certificate self-signed.
    X509_sign(c, pkey, EVP_sha256());
    FILE* out = std::fopen(certificate.c_str(), "w");
    if (out) {
        PEM_write_X509(out, c);
        std::fclose(out);
    }
    out = std::fopen(key.c_str(), "w");
    if (out) {
        PEM_write_PrivateKey(out, pkey, nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(out);
    }
    X509_free(c);
    EVP_PKEY_free(pkey);
}

}  // namespace

// For "wss" the certificate and key are written into the root under fixed names, replacing those
// of an earlier start. For "ws" null paths are passed instead, and no files are made.
std::optional<TestServer::Listener> TestServer::listen_websocket(std::uint16_t port, bool secure) {
    std::string certificate, key;
    if (secure) {
        certificate = ivra::text::to_system(options_.root) + "/.test-server-tls.crt";
        key = ivra::text::to_system(options_.root) + "/.test-server-tls.key";
        make_tls_files(certificate, key);
    }
    // Shared by the accept loop's copies: the listener lives as long as one of them may still accept.
    std::shared_ptr<zulk::WsListener> listener =
        zulk::zulk_ws_listen("127.0.0.1", port, secure ? certificate.c_str() : nullptr, secure ? key.c_str() : nullptr);
    if (!listener) {
        std::fprintf(stderr, "kyv-test-server: cannot listen on WebSocket\n");
        return std::nullopt;
    }
    const std::uint16_t bound = zulk::zulk_ws_listen_port(listener.get());
    return Listener{bound, [this, listener, secure, bound]() -> int {
                        for (;;) {
                            const int accepted = zulk::zulk_ws_accept(listener.get(), 0);
                            if (accepted < 0) continue;
                            // Everything the thread needs is captured by value, as the loop goes
                            // straight on to the next connection.
                            std::thread([this, accepted, secure, bound] {
                                serve(std::make_unique<KyvtWebSocketUtil>(accepted, secure), BindingKind::websocket,
                                      bound);
                            }).detach();
                        }
                    }};
}

void TestServer::announce() {
    std::lock_guard lock(output_);
    std::printf("listening %u\n", unsigned(options_.port));
    std::fflush(stdout);
}

std::optional<TestServer::Listener> TestServer::listen_tcp(std::uint16_t port) {
    namespace platform = ivra::platform;
    int error = 0;
    // std::function copies its callable, so the listening socket is shared between the copies and
    // stays open while one of them exists.
    auto listener = std::make_shared<platform::Socket>(platform::listen_on("127.0.0.1", port, 16, error));
    if (!listener->valid()) {
        std::fprintf(stderr, "kyv-test-server: cannot listen (errno %d)\n", error);
        return std::nullopt;
    }
    platform::SocketAddress bound;
    platform::local_address(listener->fd(), bound);
    const std::uint16_t at = bound.port();
    return Listener{at, [this, listener, at]() -> int {
                        for (;;) {
                            int e = 0;
                            platform::Socket connection = platform::accept_connection(listener->fd(), e);
                            if (!connection.valid()) {
                                // An interrupted accept ends the loop with 0, which for the
                                // primary listener is also the result of run(). Other errors are
                                // retried.
                                if (e == EINTR) return 0;
                                continue;
                            }
                            // Read before the connection is moved into the thread. serve() may
                            // shut this descriptor down but does not own it; the transport holds
                            // the socket.
                            const int socket = connection.fd();
                            // The lambda is mutable so that the connection can be moved out of it
                            // into the transport.
                            std::thread([this, at, socket, c = std::move(connection)]() mutable {
                                serve(std::make_unique<KyvtSocketUtil>(std::move(c)), BindingKind::tcp, at, socket);
                            }).detach();
                        }
                    }};
}

// The zulk instance listens on one UDP port, and its sessions on the virtual port of the same number (or on
// the one --virtual-port names).
std::optional<TestServer::Listener> TestServer::listen_zulk(std::uint16_t port) {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(1);
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    zulk::ZulkInstance* instance = zulk::zulk_api_init_instance(1, reinterpret_cast<const sockaddr*>(&any), 0);
    sockaddr_in local = any;
    local.sin_port = htons(port);
    if (!instance || zulk::zulk_api_bind(instance, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        std::fprintf(stderr, "kyv-test-server: cannot bind the zulk instance\n");
        return std::nullopt;
    }
    const std::uint16_t at = zulk::zulk_api_local_port(instance);
    const int listener = zulk::zulk_api_socket(instance);
    // A zulk session names the virtual port as its own, the same at both ends.
    const std::uint16_t virtual_port = options_.virtual_port != 0 ? options_.virtual_port : at;
    if (listener < 0 || zulk::zulk_api_listen(listener, virtual_port, 16) != 0) {
        std::fprintf(stderr, "kyv-test-server: cannot listen on zulk\n");
        return std::nullopt;
    }
    // The listener carries the UDP port, the sessions the virtual one. With UDP port 40000 and
    // --virtual-port 33001, "listening 40000" is printed while serve() gets 33001.
    return Listener{at, [this, listener, virtual_port]() -> int {
                        for (;;) {
                            const int accepted = zulk::zulk_api_accept(listener);
                            if (accepted <= 0) continue;
                            std::thread([this, accepted, virtual_port] {
                                serve(std::make_unique<KyvtZulkUtil>(accepted, nullptr), BindingKind::zulk,
                                      virtual_port);
                            }).detach();
                        }
                    }};
}

// Runs one connection from its first message to its closing report. The objects here hold
// references to each other, so their order is also their lifetime: what the handler points to is
// declared outside the try block, and the session that takes over the handler lives inside it.
void TestServer::serve(std::unique_ptr<KyvtTransportUtil> transport, BindingKind kind, std::uint16_t at, int socket) {
    // The atomic increment gives each connection its own number, from 1. Secondary connections are
    // counted too.
    const unsigned number = ++sessions_;
    // A secondary connection hands its end point to the session it joins.
    std::unique_ptr<KyvtEndPoint> owned = std::make_unique<KyvtTxCtrlEndPoint>(std::move(transport));
    // Refers to the object and not to `owned`, so it stays valid if the pointer is moved
    // elsewhere.
    KyvtTxCtrlEndPoint& endpoint = static_cast<KyvtTxCtrlEndPoint&>(*owned);
    KyvpEndPointPort port(endpoint, kind, at);
    const auto say = [this, number](const std::string& line) { report(number, line); };
    ReportingPort reporting(port, say);
    auto properties = std::make_unique<KyvpSessionProperties>();
    properties->encodings = {65001, 1200};
    properties->digest_algs = {7, 8, 9, 4, 1};
    properties->ciphers = {49, 50, 51, 41, 45, 37, 25, 29, 2, 4, 8, 1};
    properties->max_auth_tries = options_.login.max_tries;
    properties->set_home_dir(options_.root);
    properties->curdir = options_.root;  // relative paths of a transfer start at the root
    properties->sch_services = services_offered_;
    auto security = std::make_unique<ServerSecurity>();
    // The login takes its reference to the security object before ownership moves to the handler
    // in the next step; afterwards `security` and `properties` are empty and are reached through
    // the handler.
    ServerLogin login(options_.login, *security, say);
    auto handler = KyvpSessionHandler::create_server(std::move(properties), std::move(security));
    if (!options_.refuse_secondaries) handler->set_channel_handler(std::make_unique<ServingChannelHandler>());
    login.attach(*handler);
    handler->attach_port(&reporting);
    OperationRequestCapture capture(login);
    capture.set_checks(operation_request_checks(roots_));
    // A remote operation negotiates with the session from the Hello on, as a transfer does; it outlives the session.
    std::unique_ptr<KyvpSessionOperationHandler> served_op;
    // Captures the raw handler pointer because the unique_ptr is moved into the server session
    // before the Hello is read. A reference to `handler` would find it empty by then.
    capture.set_on_hello([&, session_handler = handler.get()](std::uint8_t type) {
        // Loads one operation at most, and none for types outside operations_, such as transfers.
        if (served_op || !operations_.contains(type)) return;
        served_op = ops::server::ServedOperation::create_handler(session_handler->properties());
        session_handler->load_op(*served_op);
    });
    TransferNegotiation::Cut cut;
    if (options_.cut_after > 0 && socket >= 0) {
        // Only the first transfer is cut; shutting the socket down leaves its descriptor to its owner.
        cut = {options_.cut_after, [this, socket] {
                   // The flag belongs to the server, not to the session. The first caller gets
                   // false from exchange() and cuts; a retry on a new connection gets true,
                   // returns false and runs through.
                   if (cut_done_.exchange(true)) return false;
                   ::shutdown(socket, SHUT_RDWR);
                   return true;
               }};
    }
    // --cut-at-fin: the answer to the client's FIN never leaves, as if the server died right before it. The cut
    // waits for the server's own FIN to leave; an answer made before that goes, and the cut follows that FIN.
    struct FinCut final : KyvpMessageEventListener {
        // Empty unless --cut-at-fin applies. It is swapped for null before being called, so the
        // cut happens once even if both events would trigger it.
        std::function<void()> cut;
        // These remember which came first, the server's FIN or its answer to the client's.
        std::atomic<bool> fin_sent{false}, answered{false};
        static const proto::msg::KyvpMessage* message(const KyvpMessageEvent* e) {
            return reinterpret_cast<const proto::msg::KyvpMessage*>(e->message);
        }
        void on_msg_prepared(KyvpMessageEvent* e) override {
            // A positive Response without bodies is taken as the answer to a FIN; other messages
            // pass untouched.
            const auto* response = message(e)->get<proto::msg::KyvpResponseMessage>();
            if (response == nullptr || response->flags != proto::msg::KyvpResponseMessage::flag_positive ||
                !response->bodies.empty()) {
                return;
            }
            // If the server's FIN is already out, the connection is cut before this answer leaves.
            // If not, the answer goes and on_msg_sent() makes the cut after the FIN.
            if (fin_sent.load()) {
                if (cut) std::exchange(cut, nullptr)();
            } else {
                answered = true;
            }
        }
        void on_msg_sent(KyvpMessageEvent* e) override {
            const auto* request = message(e)->get<proto::msg::KyvpRequestMessage>();
            // FIN is one bit among the request's flags, so it is masked out instead of compared as
            // a whole.
            if (request == nullptr || (request->flags & proto::msg::KyvpRequestMessage::flag_fin) == 0) return;
            fin_sent = true;
            if (answered.load() && cut) std::exchange(cut, nullptr)();
        }
    } fin_cut;
    if (options_.cut_at_fin && socket >= 0) {
        fin_cut.cut = [socket] { ::shutdown(socket, SHUT_RDWR); };
        // The handler keeps a plain pointer, which holds because fin_cut outlives the session that
        // takes the handler over.
        handler->set_message_listener(&fin_cut);
    }
    TransferNegotiation transfer(capture, *handler, options_.root, roots_, options_.send_as, std::move(cut));
    // These settings have to be in place before negotiate(), as the transfer takes part from the
    // Hello on.
    transfer.set_hostility(options_.hostile);
    if (options_.report_requests) transfer.report_requests();
    if (options_.block_sizes) transfer.set_block_sizes(*options_.block_sizes);
    transfer.set_max_read_rate(options_.max_read_rate);
    transfer.cut_secondary_after(options_.cut_secondary);
    if (options_.await_secondaries) transfer.await_secondaries();
    try {
        KyvpServerSession server(std::move(handler), reporting, &transfer);
        server.offer_endpoint(owned);
        // Returns for a primary connection that logged in. A secondary one leaves by exception
        // instead, whether it was bound or refused, and so skips the dispatch below.
        std::unique_ptr<KyvpSession> session = server.negotiate();
        const KyvpSessionProperties& p = session->handler().properties();
        const std::uint8_t type = p.app_type;
        std::string compression = p.header_compression ? "header" : "";
        // Both kinds give "header+content", one alone gives its own name, and neither leaves the
        // text empty, which is printed as "none".
        if (p.content_compression) compression += compression.empty() ? "content" : "+content";
        say("established app_type=" + std::to_string(type) + " cipher=" + std::to_string(p.cipher) + " compression=" +
            (compression.empty() ? "none" : compression) + " code_page=" + std::to_string(p.transport_encoding));
        // What the serving side took from the client's application attributes.
        for (const ApplicationAttribute& a : p.peer_attrs.attributes()) {
            const auto* text = std::get_if<std::wstring>(&a.value);
            say("peer attr id=" + std::to_string(a.id) + " " +
                (text != nullptr ? "text=" + ivra::text::to_utf8(*text)
                                 : "number=" + std::to_string(std::get<std::uint64_t>(a.value))));
        }
        // Refusal is tested first so that a refused request is reported and not run. The tables
        // are searched only if the session is no transfer.
        if (capture.refused() != 0) {
            char text[48];
            std::snprintf(text, sizeof text, "operation %u refused reason=%04x", unsigned{type},
                          unsigned{capture.refused()});
            say(text);
        } else if (transfer.is_transfer()) {
            transfer.serve(*session, endpoint, say);
        } else if (auto service = services_.find(type); service != services_.end()) {
            service->second(*session, endpoint);
        } else if (auto operation = operations_.find(type); operation != operations_.end()) {
            operation->second(*session, endpoint, capture.request(), say);
        } else {
            say("app_type " + std::to_string(type) + " not served");
        }
    } catch (const KyvpSecondaryChannelBoundException& e) {
        // Code 0 means that the channel joined its session. The cast keeps the low 16 bits, so the
        // reason fits four hex digits: 5 is printed as 0005.
        const auto result = unsigned(static_cast<std::uint16_t>(e.get_code()));
        char text[48];
        if (result == 0) {
            std::snprintf(text, sizeof text, "secondary bound");
        } else {
            std::snprintf(text, sizeof text, "secondary refused reason=%04x", result);
        }
        say(text);
        return;
    } catch (const KyvpException& e) {
        char text[32];
        std::snprintf(text, sizeof text, "end reason=%04x", unsigned(static_cast<std::uint16_t>(e.get_code())));
        say(text);
        return;
    } catch (const std::exception& e) {
        // This runs on a detached thread, where an escaping exception would end the process and
        // all other sessions with it.
        say(std::string("end failure ") + e.what());
        return;
    }
    // Reached after normal service as well as after a refused or unserved type. The catch blocks
    // return first, so a session gets one closing line.
    say("end");
}

}  // namespace kyv::test_server
