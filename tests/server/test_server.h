// kyv-test-server: serves sessions side by side on the loopback interface, each on a thread of its own, with the
// product's server session, the login of server_login.h and dispatch on the Hello's application type.
//
//   kyv-test-server --root DIR --user NAME --password TEXT [--transport tcp|zulk|ws|wss] [--port N]
//                   [--version MAJOR.MINOR] [--challenge KIND,...] [--authorized-key FILE] [--max-tries N]
//                   [--exchange-bits N] [--choose-suite N] [--foreign-signature] [--repeat-bodies] [--send-keys]
//                   [--certificate FILE --certificate-key FILE] [--log-level LEVEL]
//                   [--send-as NAME=WIRE] [--hostile KIND] [--virtual-port N] [--cut-after N] [--cut-at-fin]
//                   [--channels N] [--secondary tcp|zulk|ws]... [--cut-secondary BYTES]
//                   [--await-secondaries] [--refuse-secondaries] [--stat-log-file PATH]
//                   [--block-sizes INIT_HEADER,INIT_CONTENT,MAX_HEADER,MAX_CONTENT] [--max-read-rate BITS]
//
// --send-keys puts the session's keys into the Response that ends a successful login, as a server does for a client
// that logged in by public key: a server that holds none yet makes them, the master key protected for the key the
// client logged in with (for a password login, for the server's exchange key, which the client cannot open)
// ("session N response keys sent").
//
// --repeat-bodies sends the answer to the Hello with its ProtocolVersion and Challenge bodies twice, a false copy
// first (version 7.7, the challenge's bytes inverted): a client that keeps the later copy logs in as ever.
//
// --channels N offers a transfer N connections on the server's own listener (the first is the primary); each
// --secondary KIND listens on one more port of that transport and offers one more connection there. A secondary
// connection joins the session its Hello names ("session N secondary bound", or "session N secondary refused
// reason=R"). --await-secondaries starts a bonded transfer only once every offered connection has joined (at most
// 30 s), so that each carries its share however late it connects; --refuse-secondaries lets none join, as the
// product's default channel handler does.
//
// --block-sizes and --max-read-rate are the server's own block sizes and disk read rate (bits per second) in a
// transfer. At the end of each transfer the server reports the content sizes of the data chunks that passed, each
// with its count, in the order they first came ("session N transfer chunk sizes 65536x12 163840x3").
//
// --stat-log-file PATH appends the application statistics row of every remote operation served to PATH.application
// (a header line first into an empty file), as a server's statistics log.
//
// --record-file PATH appends the serving side's record header of every remote operation (its option, destination and
// operand lines) to PATH; --server-log PATH appends its dated server log lines ("YYYY/MM/DD hh:mm:ss.uuuuuu PEER USER
// ...", local time) to PATH.
//
// "wss" listens with a fresh self-signed certificate for "localhost". DIR becomes the home and the current directory; a
// fresh bare host key is made at each start. --cut-after N cuts the TCP connection of the first transfer once N bytes
// of file content have passed, so that a retry finds the server whole; --cut-at-fin cuts it when the client's FIN
// Request of that transfer arrives, before the server answers it. The first line on standard output is "listening
// PORT"; then one line per event ("session N hello ...", "session N hello env cmd=C flags=F NAME=VALUE" for each
// environment modifier of the Hello, "session N hello attr type=T id=I bytes=HEX [text=TEXT]" for each of its
// application attributes, "session N request ...", "session N received secure inner=K
// counter=C", "session N login ok ...", "session N established app_type=A cipher=C
// compression=none|header|content|header+content code_page=P", "session N peer attr id=I text=TEXT|number=N" for
// each application attribute that the serving side took in, "session N end ..."). The server offers the code pages
// 65001 and 1200 and reads the user name and the paths in the one that the client chose.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/document_roots.h"
#include "base/statistics_parameters.h"
#include "driver/node_properties.h"
#include "hostile_mode.h"
#include "operation_services.h"
#include "proto/session/negotiation_port.h"
#include "proto/session/session_properties.h"
#include "server_login.h"

namespace kyv {
class KyvtTransportUtil;
class KyvtEndPoint;
}  // namespace kyv
namespace kyv::proto {
class KyvpSession;
}  // namespace kyv::proto

namespace kyv::test_server {

struct Options {
    std::wstring root;
    std::string transport = "tcp";
    std::uint16_t port = 0;
    std::uint16_t virtual_port = 0;  // --virtual-port: zulk sessions are taken on it instead of on the UDP port
    unsigned exchange_bits = 2048;
    std::string send_as;                    // --send-as NAME=WIRE: a transfer names NAME falsely as WIRE
    Hostility hostile = Hostility::none;    // --hostile KIND: a transfer misbehaves so (hostile_mode.h)
    bool report_requests = false;           // --report-requests: the path of each file request is reported
    std::uint64_t cut_after = 0;            // --cut-after N
    bool cut_at_fin = false;                // --cut-at-fin
    std::optional<BlockSizes> block_sizes;  // --block-sizes
    std::int64_t max_read_rate = -1;        // --max-read-rate
    unsigned channels = 1;
    std::uint64_t cut_secondary = 0;
    bool await_secondaries = false;
    bool refuse_secondaries = false;
    std::vector<std::string> secondaries;
    std::wstring stat_log_file;  // --stat-log-file
    std::string record_file;     // --record-file
    std::string server_log;      // --server-log
    LoginSettings login;
};

// Parses the command line; a bad one raises std::invalid_argument with the text to print.
Options parse_options(int argc, char** argv);

// What serves one application type once the session is established.
using Service = std::function<void(proto::KyvpSession&, KyvtEndPoint&)>;

class TestServer {
  public:
    explicit TestServer(Options options);
    // Listens, prints "listening PORT" and serves until the process ends.
    int run();

  private:
    // A bound listener: its port and the loop that accepts and serves its connections until the process ends.
    struct Listener {
        std::uint16_t port = 0;
        std::function<int()> loop;
    };
    std::optional<Listener> listen_tcp(std::uint16_t port);
    std::optional<Listener> listen_zulk(std::uint16_t port);
    std::optional<Listener> listen_websocket(std::uint16_t port, bool secure);
    std::optional<Listener> listen(const std::string& kind, std::uint16_t port);
    void announce();
    // `socket` is the TCP connection's descriptor (-1 for the other transports), for --cut-after.
    void serve(std::unique_ptr<KyvtTransportUtil> transport, proto::BindingKind kind, std::uint16_t port,
               int socket = -1);
    void report(unsigned session, const std::string& line);

    Options options_;
    // Every serving role is confined to the root: a path outside it, absolute or through "..", is refused.
    KyvdDocumentRoots roots_;
    std::atomic<unsigned> sessions_{0};
    std::vector<proto::KyvpSessionSecondaryChannelServiceProperties> services_offered_;
    std::map<std::uint8_t, Service> services_;
    std::unique_ptr<KyvuStatisticsRecorderDefaultParameters> statistics_;  // with --stat-log-file
    std::map<std::uint8_t, OperationService> operations_;                  // the remote operations
    std::mutex output_;
    std::atomic<bool> cut_done_{false};
};

}  // namespace kyv::test_server
